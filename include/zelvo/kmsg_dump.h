// Log dumpers: drivers that save the kernel log when the system goes down
// (a panic, an oops, a restart).
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

enum kmsg_dump_reason {
  KMSG_DUMP_UNDEF = 0,  // as a dumper's maximum: every reason
  KMSG_DUMP_PANIC = 1,
  KMSG_DUMP_OOPS = 2,
  KMSG_DUMP_EMERG = 3,
  KMSG_DUMP_RESTART = 4,
  KMSG_DUMP_HALT = 5,
  KMSG_DUMP_POWEROFF = 6,
};

struct kmsg_dumper {
  list_head list;
  void (*dump)(kmsg_dumper* dumper, kmsg_dump_reason reason);
  kmsg_dump_reason max_reason;
  bool active;      // its dump operation is running
  bool registered;
  // The window it reads: current record, and the record after its end.
  u32 cur_idx;
  u32 next_idx;
  u64 cur_seq;
  u64 next_seq;
};

// 0, -EINVAL without a dump operation, -EBUSY when already registered.
int kmsg_dump_register(kmsg_dumper* dumper);
// 0 or -EINVAL when not registered; returns once no dump of it can still run.
int kmsg_dump_unregister(kmsg_dumper* dumper);
// Hands the log to every registered dumper that wants this reason.
void kmsg_dump(kmsg_dump_reason reason);

// Reading, for dump operations (only while the dumper is active). The
// "nolock" forms expect the caller to hold the log buffer's lock.
bool kmsg_dump_get_line_nolock(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len);
bool kmsg_dump_get_line(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len);
bool kmsg_dump_get_buffer(kmsg_dumper* dumper, bool syslog, char* buf, size_t size, size_t* len);
void kmsg_dump_rewind_nolock(kmsg_dumper* dumper);
void kmsg_dump_rewind(kmsg_dumper* dumper);

}  // namespace zelvo
