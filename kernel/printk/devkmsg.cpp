// /dev/kmsg: each read returns one log record in a structured form
// ("facility*8+level,sequence,microseconds,flag;text" with unprintable
// bytes escaped, then the dictionary as indented lines); each write becomes
// one log message. Every reader has a position of its own in the ring.
// The memory-devices driver registers the node with kmsg_fops.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/uio.h>
#include <zelvo/wait.h>

#include "printk_internal.h"

namespace zelvo {

namespace {

constexpr u32 O_ACCMODE_MASK = 3, O_WRONLY_MODE = 1;
constexpr u32 O_NONBLOCK_FLAG = 0x80;
constexpr u32 POLL_READABLE = 0x41;      // POLLIN | POLLRDNORM
constexpr u32 POLL_ERROR_INVALID = 0x28;  // POLLERR | POLLNVAL
constexpr int SEEK_SET = 0, SEEK_END = 2, SEEK_DATA = 3;
// Room for the header and one record with every text byte escaped, and a
// dictionary as long again.
constexpr size_t DEVKMSG_BUF_SIZE = 64 + 2 * 4 * LOG_LINE_MAX;

struct devkmsg_user {
  u64 seq;
  u32 idx;
  u8 prev;
  mutex lock;
  char buf[DEVKMSG_BUF_SIZE];
};

// Appends to a bounded buffer; what does not fit is dropped.
struct text_out {
  char* buf;
  size_t size;
  size_t len = 0;
  void put(char c) {
    if (len < size) buf[len] = c;
    ++len;
  }
  void put_escaped(const char* s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      u8 c = static_cast<u8>(s[i]);
      if (c < ' ' || c > '~' || c == '\\') {
        put('\\');
        put('x');
        put(hex[c >> 4]);
        put(hex[c & 0xf]);
      } else {
        put(static_cast<char>(c));
      }
    }
  }
};

char cont_marker(u8 flags, u8 prev) {
  if ((flags & LOGREC_CONT) && !(prev & LOGREC_CONT)) return 'c';
  if ((flags & LOGREC_CONT) || ((prev & LOGREC_CONT) && !(flags & LOGREC_PREFIX))) return '+';
  return '-';
}

// Formats the record into the reader's buffer; the length it needs.
size_t devkmsg_format(devkmsg_user* user, log_record* msg) {
  text_out out{user->buf, sizeof(user->buf)};
  out.len = static_cast<size_t>(snprintf(user->buf, sizeof(user->buf), "%u,%llu,%llu,%c;",
                                         (static_cast<u32>(msg->facility) << 3) | msg->level(),
                                         static_cast<unsigned long long>(user->seq),
                                         static_cast<unsigned long long>(msg->ts_nsec / 1000),
                                         cont_marker(msg->flags(), user->prev)));
  user->prev = msg->flags();
  out.put_escaped(msg->text(), msg->text_len);
  out.put('\n');
  if (msg->dict_len) {
    const char* dict = msg->dict();
    bool line = false;
    for (size_t i = 0; i < msg->dict_len; ++i) {
      if (!line) {
        out.put(' ');
        line = true;
      }
      if (dict[i] == 0) {
        out.put('\n');
        line = false;
      } else {
        out.put_escaped(&dict[i], 1);
      }
    }
    out.put('\n');
  }
  return out.len;
}

devkmsg_user* reader_of(file* f) { return static_cast<devkmsg_user*>(f->private_data); }

}  // namespace

int devkmsg_open(inode*, file* f) {
  if ((f->f_flags & O_ACCMODE_MASK) == O_WRONLY_MODE) return 0;
  auto* user = static_cast<devkmsg_user*>(kmalloc(sizeof(devkmsg_user), GFP_KERNEL));
  if (!user) return -ENOMEM;
  mutex_init(&user->lock);
  spin_lock_irq(&logbuf_lock);
  user->idx = log_first_idx;
  user->seq = log_first_seq;
  user->prev = 0;
  spin_unlock_irq(&logbuf_lock);
  f->private_data = user;
  return 0;
}

int devkmsg_release(inode*, file* f) {
  kfree(reader_of(f));
  f->private_data = nullptr;
  return 0;
}

ssize_t devkmsg_read(file* f, u32 buf, size_t count, s64*) {
  devkmsg_user* user = reader_of(f);
  if (!user) return -EBADF;
  if (mutex_lock_interruptible(&user->lock)) return -EINTR;
  ssize_t ret;
  spin_lock_irq(&logbuf_lock);
  while (user->seq == log_next_seq) {
    if (f->f_flags & O_NONBLOCK_FLAG) {
      spin_unlock_irq(&logbuf_lock);
      mutex_unlock(&user->lock);
      return -EAGAIN;
    }
    spin_unlock_irq(&logbuf_lock);
    ret = wait_event_interruptible(&log_wait, [user] { return user->seq != log_next_seq; });
    if (ret) {
      mutex_unlock(&user->lock);
      return ret;
    }
    spin_lock_irq(&logbuf_lock);
  }
  if (user->seq < log_first_seq) {
    // The record was overwritten: report the loss once, then go on.
    user->idx = log_first_idx;
    user->seq = log_first_seq;
    spin_unlock_irq(&logbuf_lock);
    mutex_unlock(&user->lock);
    return -EPIPE;
  }
  size_t len = devkmsg_format(user, log_from_idx(user->idx));
  user->idx = log_next(user->idx);
  user->seq++;
  spin_unlock_irq(&logbuf_lock);
  if (len > count || len > sizeof(user->buf)) {
    ret = -EINVAL;
  } else if (copy_to_user(buf, user->buf, static_cast<u32>(len))) {
    ret = -EFAULT;
  } else {
    ret = static_cast<ssize_t>(len);
  }
  mutex_unlock(&user->lock);
  return ret;
}

ssize_t devkmsg_writev(kiocb*, const iovec* iv, unsigned long count, s64) {
  size_t len = 0;
  for (unsigned long i = 0; i < count; ++i) {
    len += iv[i].iov_len;
    if (len > LOG_LINE_MAX) return -EINVAL;
  }
  char* buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  char* line = buf;
  for (unsigned long i = 0; i < count; ++i) {
    if (copy_from_user(line, iv[i].iov_base, iv[i].iov_len)) {
      kfree(buf);
      return -EFAULT;
    }
    line += iv[i].iov_len;
  }
  *line = 0;
  int level = default_message_loglevel;
  int facility = 1;  // user messages
  line = buf;
  if (line[0] == '<') {
    char* end = nullptr;
    unsigned long u = simple_strtoul(line + 1, &end, 10);
    if (end && end != line + 1 && *end == '>') {
      level = static_cast<int>(u & 7);
      if (u >> 3) facility = static_cast<int>(u >> 3);
      line = end + 1;
    }
  }
  printk_emit(facility, level, nullptr, 0, "%s", line);
  kfree(buf);
  return static_cast<ssize_t>(len);
}

s64 devkmsg_llseek(file* f, s64 offset, int whence) {
  devkmsg_user* user = reader_of(f);
  if (!user) return -EBADF;
  if (offset) return -ESPIPE;
  s64 ret = 0;
  spin_lock_irq(&logbuf_lock);
  switch (whence) {
    case SEEK_SET:
      user->idx = log_first_idx;
      user->seq = log_first_seq;
      break;
    case SEEK_DATA:
      user->idx = clear_idx;
      user->seq = clear_seq;
      break;
    case SEEK_END:
      user->idx = log_next_idx;
      user->seq = log_next_seq;
      break;
    default:
      ret = -EINVAL;
  }
  spin_unlock_irq(&logbuf_lock);
  return ret;
}

// New records are announced on log_wait.
u32 devkmsg_poll(file* f, poll_table* wait) {
  devkmsg_user* user = reader_of(f);
  if (!user) return POLL_ERROR_INVALID;
  poll_wait(f, &log_wait, wait);
  spin_lock_irq(&logbuf_lock);
  u32 ret = user->seq < log_next_seq ? POLL_READABLE : 0;
  spin_unlock_irq(&logbuf_lock);
  return ret;
}

const file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .aio_write = devkmsg_writev,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};

}  // namespace zelvo
