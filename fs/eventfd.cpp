// eventfd: a counter behind a file. Reads take the whole count (or one in
// semaphore mode) and sleep at zero; writes add and sleep while the sum
// would reach all ones; kernel users add from any context and saturate.
#include <asm/uaccess.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/eventfd.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/poll.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

constexpr u64 ULLONG_MAX_VALUE = ~0ull;

void eventfd_free(kref* k) { kfree(container_of(k, eventfd_ctx, kref)); }

// The amount a read takes: everything, or one in semaphore mode.
u64 eventfd_ctx_do_read(eventfd_ctx* ctx) {
  u64 n = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
  ctx->count -= n;
  return n;
}

// Sleeps under the queue's lock (dropped while asleep) until ready()
// holds; 0, or -ERESTARTSYS when a signal comes first.
template <typename Ready> int wait_locked(waitqueue_head* q, Ready ready) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  list_add(&wait.task_list, &q->task_list);
  int res;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (ready()) {
      res = 0;
      break;
    }
    if (signal_pending(get_current())) {
      res = -ERESTARTSYS;
      break;
    }
    spin_unlock_irq(&q->lock);
    schedule();
    spin_lock_irq(&q->lock);
  }
  list_del_init(&wait.task_list);
  __set_current_state(TASK_RUNNING);
  return res;
}

int eventfd_release(inode*, file* f) {
  auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
  wake_up_poll(&ctx->wqh, POLLHUP);
  eventfd_ctx_put(ctx);
  return 0;
}

u32 eventfd_poll(file* f, poll_table* wait) {
  auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
  poll_wait(f, &ctx->wqh, wait);
  u32 events = 0;
  u32 flags = spin_lock_irqsave(&ctx->wqh.lock);
  if (ctx->count > 0) events |= POLLIN;
  if (ctx->count == ULLONG_MAX_VALUE) events |= POLLERR;
  if (ULLONG_MAX_VALUE - 1 > ctx->count) events |= POLLOUT;
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return events;
}

ssize_t eventfd_read(file* f, u32 buf, size_t count, s64*) {
  if (count < sizeof(u64)) return -EINVAL;
  u64 cnt;
  int res = eventfd_ctx_read(static_cast<eventfd_ctx*>(f->private_data), f->f_flags & O_NONBLOCK, &cnt);
  if (res < 0) return res;
  return copy_to_user(buf, &cnt, sizeof cnt) ? -EFAULT : static_cast<ssize_t>(sizeof cnt);
}

ssize_t eventfd_write(file* f, u32 buf, size_t count, s64*) {
  auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
  if (count < sizeof(u64)) return -EINVAL;
  u64 ucnt;
  if (copy_from_user(&ucnt, buf, sizeof ucnt)) return -EFAULT;
  if (ucnt == ULLONG_MAX_VALUE) return -EINVAL;
  spin_lock_irq(&ctx->wqh.lock);
  auto fits = [&] { return ULLONG_MAX_VALUE - ctx->count > ucnt; };
  ssize_t res = -EAGAIN;
  if (fits()) {
    res = sizeof ucnt;
  } else if (!(f->f_flags & O_NONBLOCK)) {
    int err = wait_locked(&ctx->wqh, fits);
    res = err ? err : static_cast<ssize_t>(sizeof ucnt);
  }
  if (res > 0) {
    ctx->count += ucnt;
    if (waitqueue_active(&ctx->wqh)) wake_up_locked_poll(&ctx->wqh, POLLIN);
  }
  spin_unlock_irq(&ctx->wqh.lock);
  return res;
}

int eventfd_show_fdinfo(seq_file* m, file* f) {
  auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
  spin_lock_irq(&ctx->wqh.lock);
  u64 count = ctx->count;
  spin_unlock_irq(&ctx->wqh.lock);
  return seq_printf(m, "eventfd-count: %16llx\n", static_cast<unsigned long long>(count));
}

const file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

}  // namespace

u64 eventfd_signal(eventfd_ctx* ctx, u64 n) {
  u32 flags = spin_lock_irqsave(&ctx->wqh.lock);
  if (ULLONG_MAX_VALUE - ctx->count < n) n = ULLONG_MAX_VALUE - ctx->count;
  ctx->count += n;
  if (waitqueue_active(&ctx->wqh)) wake_up_locked_poll(&ctx->wqh, POLLIN);
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return n;
}

eventfd_ctx* eventfd_ctx_get(eventfd_ctx* ctx) {
  kref_get(&ctx->kref);
  return ctx;
}

void eventfd_ctx_put(eventfd_ctx* ctx) { kref_put(&ctx->kref, eventfd_free); }

int eventfd_ctx_read(eventfd_ctx* ctx, int no_wait, u64* cnt) {
  spin_lock_irq(&ctx->wqh.lock);
  int res = -EAGAIN;
  if (ctx->count > 0) {
    res = 0;
  } else if (!no_wait) {
    res = wait_locked(&ctx->wqh, [&] { return ctx->count > 0; });
  }
  if (!res) {
    *cnt = eventfd_ctx_do_read(ctx);
    if (waitqueue_active(&ctx->wqh)) wake_up_locked_poll(&ctx->wqh, POLLOUT);
  }
  spin_unlock_irq(&ctx->wqh.lock);
  return res;
}

int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, waitqueue_entry* wait, u64* cnt) {
  u32 flags = spin_lock_irqsave(&ctx->wqh.lock);
  *cnt = ctx->count ? eventfd_ctx_do_read(ctx) : 0;
  list_del_init(&wait->task_list);
  if (*cnt != 0 && waitqueue_active(&ctx->wqh)) wake_up_locked_poll(&ctx->wqh, POLLOUT);
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return *cnt != 0 ? 0 : -EAGAIN;
}

eventfd_ctx* eventfd_ctx_fileget(file* f) {
  if (f->f_op != &eventfd_fops) return static_cast<eventfd_ctx*>(ERR_PTR(-EINVAL));
  return eventfd_ctx_get(static_cast<eventfd_ctx*>(f->private_data));
}

file* eventfd_fget(int fd) {
  file* f = fget(static_cast<u32>(fd));
  if (!f) return static_cast<file*>(ERR_PTR(-EBADF));
  if (f->f_op != &eventfd_fops) {
    fput(f);
    return static_cast<file*>(ERR_PTR(-EINVAL));
  }
  return f;
}

eventfd_ctx* eventfd_ctx_fdget(int fd) {
  file* f = eventfd_fget(fd);
  if (IS_ERR(f)) return static_cast<eventfd_ctx*>(static_cast<void*>(f));
  eventfd_ctx* ctx = eventfd_ctx_get(static_cast<eventfd_ctx*>(f->private_data));
  fput(f);
  return ctx;
}

file* eventfd_file_create(u32 count, u32 flags) {
  if (flags & ~(EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) return static_cast<file*>(ERR_PTR(-EINVAL));
  auto* ctx = static_cast<eventfd_ctx*>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
  if (!ctx) return static_cast<file*>(ERR_PTR(-ENOMEM));
  kref_init(&ctx->kref);
  init_waitqueue_head(&ctx->wqh);
  ctx->count = count;
  ctx->flags = flags;
  file* f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & (EFD_NONBLOCK | EFD_CLOEXEC)));
  if (IS_ERR(f)) eventfd_free(&ctx->kref);
  return f;
}

s32 sys_eventfd2(u32 count, u32 flags) {
  int fd = get_unused_fd_flags(flags & (EFD_NONBLOCK | EFD_CLOEXEC));
  if (fd < 0) return fd;
  file* f = eventfd_file_create(count, flags);
  if (IS_ERR(f)) {
    put_unused_fd(static_cast<u32>(fd));
    return static_cast<s32>(PTR_ERR(f));
  }
  fd_install(static_cast<u32>(fd), f);
  return fd;
}

s32 sys_eventfd(u32 count) { return sys_eventfd2(count, 0); }

}  // namespace zelvo
