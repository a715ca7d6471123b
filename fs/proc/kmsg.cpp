// /proc/kmsg: the kernel log, read destructively through the syslog
// actions on behalf of a file.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/poll.h>
#include <zelvo/proc_fs.h>
#include <zelvo/read_write.h>
#include <zelvo/syslog.h>
#include <zelvo/utility.h>

#include "internal.h"

namespace zelvo {

// The queue of readers of the kernel log (the printk core's).
extern waitqueue_head log_wait;

namespace {

constexpr u32 O_NONBLOCK_FLAG = 0x80;
constexpr u32 POLL_READABLE = 0x41;

int kmsg_open(inode*, file*) { return do_syslog(SYSLOG_ACTION_OPEN, 0, 0, true); }

int kmsg_release(inode*, file*) {
  do_syslog(SYSLOG_ACTION_CLOSE, 0, 0, true);
  return 0;
}

ssize_t kmsg_read(file* f, u32 buf, size_t count, s64*) {
  if ((f->f_flags & O_NONBLOCK_FLAG) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, 0, 0, true)) return -EAGAIN;
  return do_syslog(SYSLOG_ACTION_READ, buf, static_cast<s32>(min<size_t>(count, 0x7FFFFFFF)), true);
}

// New records are announced on the log's queue.
u32 kmsg_poll(file* f, poll_table* wait) {
  poll_wait(f, &log_wait, wait);
  return do_syslog(SYSLOG_ACTION_SIZE_UNREAD, 0, 0, true) ? POLL_READABLE : 0;
}

const file_operations proc_kmsg_operations = {
    .llseek = generic_file_llseek,
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

}  // namespace

int proc_kmsg_init() {
  proc_create("kmsg", 0400, nullptr, &proc_kmsg_operations);
  return 0;
}
device_initcall(proc_kmsg_init);

}  // namespace zelvo
