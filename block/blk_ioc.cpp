// I/O contexts: created lazily for a task, shared by threads cloned with
// CLONE_IO, and freed when the last reference goes.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/iocontext.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

kmem_cache* iocontext_cachep;

// Per-queue records are destroyed by their queue before the context can
// go (nothing attaches them yet), so the release only frees the context.
void ioc_release_fn(work_struct* work) {
  io_context* ioc = container_of(work, io_context, release_work);
  kmem_cache_free(iocontext_cachep, ioc);
}

void ioc_exit_icq(io_cq* icq) {
  if (icq->flags & ICQ_EXITED) return;
  icq->flags |= ICQ_EXITED;
}

}  // namespace

int blk_ioc_init() {
  if (!iocontext_cachep) iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, SLAB_PANIC, nullptr);
  return 0;
}

int create_task_io_context(task_struct* task, u32 gfp_flags, int) {
  auto* ioc = static_cast<io_context*>(kmem_cache_zalloc(iocontext_cachep, gfp_flags));
  if (!ioc) return -ENOMEM;
  atomic_set(&ioc->refcount, 1);
  atomic_set(&ioc->active_ref, 1);
  atomic_set(&ioc->nr_tasks, 1);
  spin_lock_init(&ioc->lock);
  INIT_HLIST_HEAD(&ioc->icq_list);
  INIT_WORK(&ioc->release_work, ioc_release_fn);

  // Another path may have installed a context meanwhile, and an exiting
  // task other than the caller must not get a new one it would leak.
  task_lock(task);
  if (!task->io_context && (task == get_current() || !(task->flags & TASK_F_EXITING)))
    task->io_context = ioc;
  else
    kmem_cache_free(iocontext_cachep, ioc);
  int ret = task->io_context ? 0 : -EBUSY;
  task_unlock(task);
  return ret;
}

io_context* get_task_io_context(task_struct* task, u32 gfp_flags, int node) {
  for (;;) {
    task_lock(task);
    if (io_context* ioc = task->io_context) {
      get_io_context(ioc);
      task_unlock(task);
      return ioc;
    }
    task_unlock(task);
    if (create_task_io_context(task, gfp_flags, node)) return nullptr;
  }
}

void get_io_context(io_context* ioc) {
  BUG_ON(atomic_read(&ioc->refcount) <= 0);
  atomic_inc(&ioc->refcount);
}

void put_io_context(io_context* ioc) {
  if (!ioc) return;
  BUG_ON(atomic_read(&ioc->refcount) <= 0);
  if (atomic_dec_return(&ioc->refcount) != 0) return;
  u32 flags = spin_lock_irqsave(&ioc->lock);
  bool has_icqs = !hlist_empty(&ioc->icq_list);
  spin_unlock_irqrestore(&ioc->lock, flags);
  if (has_icqs)
    schedule_work(&ioc->release_work);
  else
    kmem_cache_free(iocontext_cachep, ioc);
}

void put_io_context_active(io_context* ioc) {
  if (atomic_dec_return(&ioc->active_ref) == 0) {
    u32 flags = spin_lock_irqsave(&ioc->lock);
    io_cq* icq;
    hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) ioc_exit_icq(icq);
    spin_unlock_irqrestore(&ioc->lock, flags);
  }
  put_io_context(ioc);
}

void exit_io_context(task_struct* task) {
  task_lock(task);
  io_context* ioc = task->io_context;
  task->io_context = nullptr;
  task_unlock(task);
  if (!ioc) return;
  atomic_dec_return(&ioc->nr_tasks);
  put_io_context_active(ioc);
}

int copy_io(unsigned long clone_flags, task_struct* child) {
  task_struct* parent = get_current();
  io_context* ioc = parent->io_context;
  child->io_context = nullptr;
  if (!ioc) return 0;
  if (clone_flags & CLONE_IO) {
    atomic_inc(&ioc->refcount);
    atomic_inc(&ioc->active_ref);
    atomic_inc(&ioc->nr_tasks);
    child->io_context = ioc;
    return 0;
  }
  if (ioc->ioprio) {
    io_context* fresh = get_task_io_context(child, GFP_KERNEL, -1);
    if (!fresh) return -ENOMEM;
    fresh->ioprio = ioc->ioprio;
    put_io_context(fresh);
  }
  return 0;
}

subsys_initcall(blk_ioc_init);

}  // namespace zelvo
