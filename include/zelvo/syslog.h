// The syslog system call: reading and clearing the kernel log and setting
// the console level from user space (also behind /proc/kmsg).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

enum syslog_action : s32 {
  SYSLOG_ACTION_CLOSE = 0,
  SYSLOG_ACTION_OPEN = 1,
  SYSLOG_ACTION_READ = 2,
  SYSLOG_ACTION_READ_ALL = 3,
  SYSLOG_ACTION_READ_CLEAR = 4,
  SYSLOG_ACTION_CLEAR = 5,
  SYSLOG_ACTION_CONSOLE_OFF = 6,
  SYSLOG_ACTION_CONSOLE_ON = 7,
  SYSLOG_ACTION_CONSOLE_LEVEL = 8,
  SYSLOG_ACTION_SIZE_UNREAD = 9,
  SYSLOG_ACTION_SIZE_BUFFER = 10,
};

// When set, every syslog action needs the log capability.
extern int dmesg_restrict;

// Performs one action on the user buffer buf of len bytes; from_file is set
// for /proc/kmsg, whose open was already checked. Bytes, a value or a
// negative error.
s32 do_syslog(s32 type, u32 buf, s32 len, bool from_file);
s32 sys_syslog(s32 type, u32 buf, s32 len);

}  // namespace zelvo
