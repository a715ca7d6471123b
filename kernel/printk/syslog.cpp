// The syslog system call: one shared read position over the kernel log for
// every syslog reader, the read-all window from the clear mark, and the
// console-level actions.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/syslog.h>
#include <zelvo/wait.h>

#include "printk_internal.h"

namespace zelvo {

int dmesg_restrict;

namespace {

// Flags of the last record syslog read, and the bytes of the current record
// a partial read has already returned.
u8 syslog_prev;
size_t syslog_partial;

// The console level saved by the console-off action; -1 when none is.
int saved_console_loglevel = -1;

// One record with its syslog prefix.
constexpr size_t SYSLOG_TEXT_SIZE = 1024;

// Moves the shared position to the oldest record when the writer overwrote
// it. The caller holds logbuf_lock.
void syslog_catch_up() {
  if (syslog_seq < log_first_seq) {
    syslog_seq = log_first_seq;
    syslog_idx = log_first_idx;
    syslog_prev = 0;
    syslog_partial = 0;
  }
}

bool cap_syslog_or_admin() {
  if (capable(CAP_SYSLOG)) return true;
  if (!capable(CAP_SYS_ADMIN)) return false;
  static bool warned;
  if (!warned) {
    warned = true;
    task_struct* tsk = get_current();
    printk(KERN_WARNING "%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
           tsk->comm, tsk->pid);
  }
  return true;
}

int check_syslog_permissions(s32 type, bool from_file) {
  // /proc/kmsg checked its caller at open.
  if (from_file && type != SYSLOG_ACTION_OPEN) return 0;
  bool restricted = dmesg_restrict || (type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER);
  if (restricted && !cap_syslog_or_admin()) return -EPERM;
  return 0;
}

// Takes the next piece of the log at the shared position into text: a whole
// record when it fits into room, its first room bytes only when nothing was
// copied yet in this read, else nothing. Returns the piece's length and
// where it starts in text.
size_t take_syslog_piece(char* text, size_t room, bool copied_some, size_t* skip) {
  spin_irqsave_guard guard(&logbuf_lock);
  syslog_catch_up();
  if (syslog_seq == log_next_seq) return 0;
  *skip = syslog_partial;
  log_record* msg = log_from_idx(syslog_idx);
  size_t n = msg_print_text(msg, syslog_prev, true, text, SYSLOG_TEXT_SIZE);
  if (n - syslog_partial <= room) {
    syslog_idx = log_next(syslog_idx);
    syslog_seq++;
    syslog_prev = msg->flags();
    n -= syslog_partial;
    syslog_partial = 0;
    return n;
  }
  if (copied_some) return 0;
  syslog_partial += room;
  return room;
}

s32 syslog_print(u32 buf, s32 size) {
  char* text = static_cast<char*>(kmalloc(SYSLOG_TEXT_SIZE, GFP_KERNEL));
  if (!text) return -ENOMEM;
  s32 len = 0;
  while (size > 0) {
    size_t skip = 0;
    size_t n = take_syslog_piece(text, static_cast<size_t>(size), len > 0, &skip);
    if (!n) break;
    if (copy_to_user(buf, text + skip, static_cast<u32>(n))) {
      if (!len) len = -EFAULT;
      break;
    }
    len += static_cast<s32>(n);
    size -= static_cast<s32>(n);
    buf += static_cast<u32>(n);
  }
  kfree(text);
  return len;
}

// Moves (seq, idx) past the oldest records until the prefixed text of the
// rest up to end fits into room.
void skip_to_fit(u64* seq, u32* idx, u64 end, size_t room) {
  size_t total = 0;
  u32 i = *idx;
  u8 prev = 0;
  for (u64 s = *seq; s < end; ++s, i = log_next(i)) {
    log_record* msg = log_from_idx(i);
    total += msg_print_text(msg, prev, true, nullptr, 0);
    prev = msg->flags();
  }
  for (prev = 0; total > room && *seq < end; ++*seq, *idx = log_next(*idx)) {
    log_record* msg = log_from_idx(*idx);
    total -= msg_print_text(msg, prev, true, nullptr, 0);
    prev = msg->flags();
  }
}

// Copies the newest whole records from the clear mark on that fit into
// size bytes; the lock is dropped around each copy to the user, and a
// writer overwriting the records meanwhile moves the copy to the oldest.
s32 syslog_copy_window(char* text, u32 buf, s32 size) {
  spin_irqsave_guard guard(&logbuf_lock);
  if (clear_seq < log_first_seq) {
    clear_seq = log_first_seq;
    clear_idx = log_first_idx;
  }
  u64 seq = clear_seq;
  u32 idx = clear_idx;
  size_t room = static_cast<size_t>(size);
  skip_to_fit(&seq, &idx, log_next_seq, room);
  u64 end = log_next_seq;
  s32 len = 0;
  for (u8 prev = 0; seq < end;) {
    log_record* msg = log_from_idx(idx);
    size_t n = msg_print_text(msg, prev, true, text, SYSLOG_TEXT_SIZE);
    // After a catch-up the records may no longer fit: never write past
    // the caller's buffer.
    if (static_cast<size_t>(len) + n > room) break;
    idx = log_next(idx);
    seq++;
    prev = msg->flags();
    spin_unlock_irq(&logbuf_lock);
    bool fault = copy_to_user(buf + static_cast<u32>(len), text, static_cast<u32>(n)) != 0;
    spin_lock_irq(&logbuf_lock);
    if (fault) return -EFAULT;
    len += static_cast<s32>(n);
    if (seq < log_first_seq) {
      seq = log_first_seq;
      idx = log_first_idx;
      prev = 0;
    }
  }
  return len;
}

void move_clear_mark_to_end() {
  spin_irqsave_guard guard(&logbuf_lock);
  clear_seq = log_next_seq;
  clear_idx = log_next_idx;
}

s32 syslog_print_all(u32 buf, s32 size, bool clear) {
  s32 len = 0;
  if (buf) {
    char* text = static_cast<char*>(kmalloc(SYSLOG_TEXT_SIZE, GFP_KERNEL));
    if (!text) return -ENOMEM;
    len = syslog_copy_window(text, buf, size);
    kfree(text);
  }
  if (clear && len >= 0) move_clear_mark_to_end();
  return len;
}

s32 check_read_buffer(u32 buf, s32 len) {
  if (!buf || len < 0) return -EINVAL;
  if (!len) return 0;
  if (!access_ok(buf, static_cast<u32>(len))) return -EFAULT;
  return 1;
}

s32 unread_size(bool from_file) {
  spin_irqsave_guard guard(&logbuf_lock);
  syslog_catch_up();
  if (from_file) return static_cast<s32>(log_next_idx - syslog_idx);
  u64 seq = syslog_seq;
  u32 idx = syslog_idx;
  u8 prev = syslog_prev;
  size_t total = 0;
  for (; seq < log_next_seq; ++seq, idx = log_next(idx)) {
    log_record* msg = log_from_idx(idx);
    total += msg_print_text(msg, prev, true, nullptr, 0);
    prev = msg->flags();
  }
  return static_cast<s32>(total - syslog_partial);
}

s32 syslog_read(u32 buf, s32 len) {
  s32 ok = check_read_buffer(buf, len);
  if (ok <= 0) return ok;
  int error = wait_event_interruptible(&log_wait, [] { return syslog_seq != log_next_seq; });
  if (error) return error;
  return syslog_print(buf, len);
}

s32 syslog_console_level(s32 level) {
  if (level < 1 || level > 8) return -EINVAL;
  if (level < minimum_console_loglevel) level = minimum_console_loglevel;
  console_loglevel = level;
  saved_console_loglevel = -1;
  return 0;
}

}  // namespace

s32 do_syslog(s32 type, u32 buf, s32 len, bool from_file) {
  s32 error = check_syslog_permissions(type, from_file);
  if (error) return error;
  switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
      return 0;
    case SYSLOG_ACTION_READ:
      return syslog_read(buf, len);
    case SYSLOG_ACTION_READ_ALL:
    case SYSLOG_ACTION_READ_CLEAR: {
      s32 ok = check_read_buffer(buf, len);
      if (ok <= 0) return ok;
      return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    }
    case SYSLOG_ACTION_CLEAR:
      return syslog_print_all(0, 0, true);
    case SYSLOG_ACTION_CONSOLE_OFF:
      if (saved_console_loglevel == -1) saved_console_loglevel = console_loglevel;
      console_loglevel = minimum_console_loglevel;
      return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
      if (saved_console_loglevel != -1) {
        console_loglevel = saved_console_loglevel;
        saved_console_loglevel = -1;
      }
      return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
      return syslog_console_level(len);
    case SYSLOG_ACTION_SIZE_UNREAD:
      return unread_size(from_file);
    case SYSLOG_ACTION_SIZE_BUFFER:
      return static_cast<s32>(log_buf_len);
    default:
      return -EINVAL;
  }
}

s32 sys_syslog(s32 type, u32 buf, s32 len) { return do_syslog(type, buf, len, false); }

}  // namespace zelvo
