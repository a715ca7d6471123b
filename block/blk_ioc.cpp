// I/O contexts: created lazily for a task, shared by threads cloned with
// CLONE_IO, and freed when the last reference goes.
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/elevator.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/iocontext.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

kmem_cache* iocontext_cachep;

void icq_free_icq_rcu(rcu_head* head) {
  io_cq* icq = container_of(head, io_cq, rcu);
  kmem_cache_free(icq->free_cache, icq);
}

// Runs the scheduler's exit hook once per record.
void ioc_exit_icq(io_cq* icq) {
  if (icq->flags & ICQ_EXITED) return;
  elevator_type* et = icq->q->elevator->type;
  if (et->elevator_exit_icq_fn) et->elevator_exit_icq_fn(icq);
  icq->flags |= ICQ_EXITED;
}

// Unlinks and frees a record; both its context's and its queue's locks
// are held.
void ioc_destroy_icq(io_cq* icq) {
  io_context* ioc = icq->ioc;
  blkdev_queue* q = icq->q;
  radix_tree_delete(&ioc->icq_tree, static_cast<u32>(q->id));
  hlist_del_init(&icq->ioc_node);
  list_del_init(&icq->q_node);
  if (__atomic_load_n(&ioc->icq_hint, __ATOMIC_RELAXED) == icq) __atomic_store_n(&ioc->icq_hint, nullptr, __ATOMIC_RELEASE);
  ioc_exit_icq(icq);
  icq->free_cache = q->elevator->type->icq_cache;
  call_rcu(&icq->rcu, icq_free_icq_rcu);
}

// The last reference went while records were left. The queue lock comes
// before the context lock, so from here it may only be tried.
void ioc_release_fn(work_struct* work) {
  io_context* ioc = container_of(work, io_context, release_work);
  u32 flags = spin_lock_irqsave(&ioc->lock);
  while (!hlist_empty(&ioc->icq_list)) {
    io_cq* icq = hlist_entry(ioc->icq_list.first, io_cq, ioc_node);
    spinlock* qlock = icq->q->queue_lock;
    if (spin_trylock(qlock)) {
      ioc_destroy_icq(icq);
      spin_unlock(qlock);
    } else {
      spin_unlock_irqrestore(&ioc->lock, flags);
      flags = spin_lock_irqsave(&ioc->lock);
    }
  }
  spin_unlock_irqrestore(&ioc->lock, flags);
  kmem_cache_free(iocontext_cachep, ioc);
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
  INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC | __GFP_HIGH);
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
  if (atomic_dec_return(&ioc->active_ref) != 0) {
    put_io_context(ioc);
    return;
  }
  // Nobody issues I/O through it any more: let each scheduler drop its
  // state. The queue lock may only be tried here; on failure start over.
  u32 flags = spin_lock_irqsave(&ioc->lock);
retry:
  io_cq* icq;
  hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) {
    if (icq->flags & ICQ_EXITED) continue;
    spinlock* qlock = icq->q->queue_lock;
    if (!spin_trylock(qlock)) {
      spin_unlock_irqrestore(&ioc->lock, flags);
      flags = spin_lock_irqsave(&ioc->lock);
      goto retry;
    }
    ioc_exit_icq(icq);
    spin_unlock(qlock);
  }
  spin_unlock_irqrestore(&ioc->lock, flags);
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

io_cq* ioc_lookup_icq(io_context* ioc, blkdev_queue* q) {
  rcu_read_lock();
  io_cq* icq = __atomic_load_n(&ioc->icq_hint, __ATOMIC_ACQUIRE);
  if (!icq || icq->q != q) {
    icq = static_cast<io_cq*>(radix_tree_lookup(&ioc->icq_tree, static_cast<u32>(q->id)));
    if (icq && icq->q == q) __atomic_store_n(&ioc->icq_hint, icq, __ATOMIC_RELEASE);
    else icq = nullptr;
  }
  rcu_read_unlock();
  return icq;
}

io_cq* ioc_create_icq(io_context* ioc, blkdev_queue* q, u32 gfp_mask) {
  elevator_type* et = q->elevator->type;
  auto* icq = static_cast<io_cq*>(kmem_cache_zalloc(et->icq_cache, gfp_mask));
  if (!icq) return nullptr;
  if (radix_tree_preload(gfp_mask) < 0) {
    kmem_cache_free(et->icq_cache, icq);
    return nullptr;
  }
  icq->q = q;
  icq->ioc = ioc;
  INIT_LIST_HEAD(&icq->q_node);
  INIT_HLIST_NODE(&icq->ioc_node);

  spin_lock_irq(q->queue_lock);
  spin_lock(&ioc->lock);
  if (radix_tree_insert(&ioc->icq_tree, static_cast<u32>(q->id), icq) == 0) {
    hlist_add_head(&icq->ioc_node, &ioc->icq_list);
    list_add(&icq->q_node, &q->icq_list);
    if (et->elevator_init_icq_fn) et->elevator_init_icq_fn(icq);
  } else {
    // Another path linked a record for this queue meanwhile.
    kmem_cache_free(et->icq_cache, icq);
    icq = ioc_lookup_icq(ioc, q);
    if (!icq) printk(KERN_ERR "cfq: icq link failed!\n");
  }
  spin_unlock(&ioc->lock);
  spin_unlock_irq(q->queue_lock);
  radix_tree_preload_end();
  return icq;
}

void ioc_clear_queue(blkdev_queue* q) {
  while (!list_empty(&q->icq_list)) {
    io_cq* icq = container_of(q->icq_list.next, io_cq, q_node);
    io_context* ioc = icq->ioc;
    spin_lock(&ioc->lock);
    ioc_destroy_icq(icq);
    spin_unlock(&ioc->lock);
  }
}

subsys_initcall(blk_ioc_init);

}  // namespace zelvo
