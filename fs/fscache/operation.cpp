// Operations on objects: shared and exclusive submission, starting,
// completing, cancelling and releasing them (with a deferred release when
// the object's lock is busy), and their processing on "fscache_operation".
#include <asm/traps.h>
#include <zelvo/module.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "internal.h"

namespace zelvo {

atomic_t fscache_op_debug_id;

namespace {

u32 op_type(const fscache_operation* op) { return op->flags & FSCACHE_OP_TYPE; }

// Starts an operation (object's lock held).
void fscache_run_op(fscache_object* object, fscache_operation* op) {
  FSCACHE_ASSERTCMP(op->state, ==, FSCACHE_OP_ST_PENDING);
  op->state = FSCACHE_OP_ST_IN_PROGRESS;
  object->n_in_progress++;
  fscache_clear_and_wake(FSCACHE_OP_WAITING, &op->flags);
  if (op->processor) fscache_enqueue_operation(op);
}

void check_submission(fscache_object* object, fscache_operation* op) {
  FSCACHE_ASSERTCMP(op->state, ==, FSCACHE_OP_ST_INITIALISED);
  FSCACHE_ASSERTCMP(atomic_read(&op->usage), >, 0);
  FSCACHE_ASSERTCMP(object->n_ops, >=, object->n_in_progress);
  FSCACHE_ASSERTCMP(object->n_ops, >=, object->n_exclusive);
  FSCACHE_ASSERT(list_empty(&op->pend_link));
}

void queue_pending(fscache_object* object, fscache_operation* op) {
  atomic_inc(&op->usage);
  list_add_tail(&op->pend_link, &object->pending_ops);
}

// Records the operation on the object and counts it; then it waits on the
// pending list, or joins it and starts what can run, or runs at once.
void place_op(fscache_object* object, fscache_operation* op, bool exclusive, bool must_wait) {
  op->object = object;
  object->n_ops++;
  if (exclusive) object->n_exclusive++;
  if (must_wait) {
    queue_pending(object, op);
  } else if (!list_empty(&object->pending_ops)) {
    queue_pending(object, op);
    fscache_start_operations(object);
  } else {
    fscache_run_op(object, op);
  }
}

// Once per boot: what an object that should not get work looked like.
void report_unexpected_submission(fscache_object* object, fscache_operation* op, u32 ostate) {
  static bool once;
  if (once) return;
  once = true;
  const char* comm = get_current()->comm;
  printk(KERN_DEBUG "[%-6.6s] unexpected submission OP%x [OBJ%x %s]\n", comm, op->debug_id, object->debug_id,
         fscache_object_states[object->state]);
  printk(KERN_DEBUG "[%-6.6s] objstate=%s [%s]\n", comm, fscache_object_states[object->state],
         fscache_object_states[ostate]);
  printk(KERN_DEBUG "[%-6.6s] objflags=%lx\n", comm, static_cast<unsigned long>(object->flags));
  printk(KERN_DEBUG "[%-6.6s] objevent=%lx [%lx]\n", comm, static_cast<unsigned long>(object->events),
         static_cast<unsigned long>(object->event_mask));
  printk(KERN_DEBUG "[%-6.6s] ops=%u inp=%u exc=%u\n", comm, object->n_ops, object->n_in_progress,
         object->n_exclusive);
  if (!list_empty(&object->pending_ops)) {
    u32 n = 0;
    fscache_operation* p;
    list_for_each_entry(p, &object->pending_ops, pend_link) {
      FSCACHE_ASSERT(p->object == object);
      printk(KERN_DEBUG "[%-6.6s] %p %p\n", comm, reinterpret_cast<void*>(p->processor),
             reinterpret_cast<void*>(p->release));
      n++;
    }
    printk(KERN_DEBUG "[%-6.6s] n=%u\n", comm, n);
  }
  dump_stack();
}

}  // namespace

void fscache_operation_init(fscache_operation* op, fscache_operation_processor_t processor,
                            fscache_operation_release_t release) {
  INIT_WORK(&op->work, fscache_op_work_func);
  atomic_set(&op->usage, 1);
  op->state = FSCACHE_OP_ST_INITIALISED;
  op->debug_id = static_cast<u32>(atomic_add_return(1, &fscache_op_debug_id));
  op->processor = processor;
  op->release = release;
  INIT_LIST_HEAD(&op->pend_link);
}

void fscache_enqueue_operation(fscache_operation* op) {
  FSCACHE_ASSERT(list_empty(&op->pend_link));
  FSCACHE_ASSERT(op->processor != nullptr);
  FSCACHE_ASSERT(fscache_object_is_available(op->object));
  FSCACHE_ASSERTCMP(atomic_read(&op->usage), >, 0);
  FSCACHE_ASSERTCMP(op->state, ==, FSCACHE_OP_ST_IN_PROGRESS);
  switch (op_type(op)) {
    case FSCACHE_OP_ASYNC:
      atomic_inc(&op->usage);
      if (!queue_work(fscache_op_wq, &op->work)) fscache_put_operation(op);
      break;
    case FSCACHE_OP_MYTHREAD:
      break;
    default:
      printk(KERN_ERR "FS-Cache: Unexpected op type %lx", static_cast<unsigned long>(op->flags));
      BUG();
  }
}

int fscache_submit_exclusive_op(fscache_object* object, fscache_operation* op) {
  spin_lock(&object->lock);
  check_submission(object, op);
  op->state = FSCACHE_OP_ST_PENDING;
  int ret = 0;
  if (fscache_object_is_active(object)) {
    place_op(object, op, true, object->n_in_progress > 0);
    // A new write operation must be issued after this one.
    fscache_clear_bit(FSCACHE_OBJECT_PENDING_WRITE, &object->flags);
  } else if (object->state == FSCACHE_OBJECT_CREATING) {
    place_op(object, op, true, true);
  } else {
    FSCACHE_ASSERT(fscache_cache_state_ioerror(object->cache));
    ret = -EIO;
  }
  spin_unlock(&object->lock);
  return ret;
}

int fscache_submit_op(fscache_object* object, fscache_operation* op) {
  spin_lock(&object->lock);
  check_submission(object, op);
  u32 ostate = object->state;
  op->state = FSCACHE_OP_ST_PENDING;
  int ret = 0;
  if (fscache_object_is_active(object)) {
    place_op(object, op, false, object->n_exclusive > 0);
  } else if (object->state == FSCACHE_OBJECT_CREATING) {
    place_op(object, op, false, true);
  } else if (object->state == FSCACHE_OBJECT_DYING || object->state == FSCACHE_OBJECT_LC_DYING ||
             object->state == FSCACHE_OBJECT_WITHDRAWING) {
    op->state = FSCACHE_OP_ST_CANCELLED;
    ret = -ENOBUFS;
  } else {
    if (!fscache_cache_state_ioerror(object->cache)) {
      report_unexpected_submission(object, op, ostate);
      FSCACHE_ASSERT(!fscache_object_is_active(object));
    }
    op->state = FSCACHE_OP_ST_CANCELLED;
    ret = -ENOBUFS;
  }
  spin_unlock(&object->lock);
  return ret;
}

void fscache_abort_object(fscache_object* object) { fscache_raise_event(object, FSCACHE_OBJECT_EV_ERROR); }

void fscache_start_operations(fscache_object* object) {
  bool stop = false;
  while (!list_empty(&object->pending_ops) && !stop) {
    fscache_operation* op = list_entry(object->pending_ops.next, fscache_operation, pend_link);
    if (fscache_test_bit(FSCACHE_OP_EXCLUSIVE, &op->flags)) {
      if (object->n_in_progress > 0) break;
      stop = true;
    }
    list_del_init(&op->pend_link);
    fscache_run_op(object, op);
    // The pending list's reference; the submitter still holds one.
    fscache_put_operation(op);
  }
  FSCACHE_ASSERTCMP(object->n_in_progress, <=, object->n_ops);
}

void fscache_op_complete(fscache_operation* op, bool cancelled) {
  fscache_object* object = op->object;
  FSCACHE_ASSERTCMP(op->state, ==, FSCACHE_OP_ST_IN_PROGRESS);
  FSCACHE_ASSERTCMP(object->n_in_progress, >, 0);
  bool exclusive = fscache_test_bit(FSCACHE_OP_EXCLUSIVE, &op->flags);
  if (exclusive) {
    FSCACHE_ASSERTCMP(object->n_exclusive, >, 0);
    FSCACHE_ASSERTCMP(object->n_in_progress, ==, 1);
  }
  spin_lock(&object->lock);
  op->state = cancelled ? FSCACHE_OP_ST_CANCELLED : FSCACHE_OP_ST_COMPLETE;
  if (exclusive) object->n_exclusive--;
  if (--object->n_in_progress == 0) fscache_start_operations(object);
  spin_unlock(&object->lock);
}

int fscache_cancel_op(fscache_operation* op, void (*do_cancel)(fscache_operation*)) {
  fscache_object* object = op->object;
  FSCACHE_ASSERTCMP(op->state, >=, FSCACHE_OP_ST_PENDING);
  FSCACHE_ASSERTCMP(op->state, !=, FSCACHE_OP_ST_CANCELLED);
  FSCACHE_ASSERTCMP(atomic_read(&op->usage), >, 0);
  spin_lock(&object->lock);
  int ret = -EBUSY;
  if (op->state == FSCACHE_OP_ST_PENDING) {
    FSCACHE_ASSERT(!list_empty(&op->pend_link));
    list_del_init(&op->pend_link);
    if (do_cancel) do_cancel(op);
    op->state = FSCACHE_OP_ST_CANCELLED;
    if (fscache_test_bit(FSCACHE_OP_EXCLUSIVE, &op->flags)) object->n_exclusive--;
    fscache_clear_and_wake(FSCACHE_OP_WAITING, &op->flags);
    fscache_put_operation(op);
    ret = 0;
  }
  spin_unlock(&object->lock);
  return ret;
}

void fscache_cancel_all_ops(fscache_object* object) {
  spin_lock(&object->lock);
  while (!list_empty(&object->pending_ops)) {
    fscache_operation* op = list_entry(object->pending_ops.next, fscache_operation, pend_link);
    list_del_init(&op->pend_link);
    FSCACHE_ASSERTCMP(op->state, ==, FSCACHE_OP_ST_PENDING);
    op->state = FSCACHE_OP_ST_CANCELLED;
    if (fscache_test_bit(FSCACHE_OP_EXCLUSIVE, &op->flags)) object->n_exclusive--;
    fscache_clear_and_wake(FSCACHE_OP_WAITING, &op->flags);
    fscache_put_operation(op);
    spin_unlock(&object->lock);
    cond_resched();
    spin_lock(&object->lock);
  }
  spin_unlock(&object->lock);
}

void fscache_put_operation(fscache_operation* op) {
  FSCACHE_ASSERTCMP(atomic_read(&op->usage), >, 0);
  if (atomic_dec_return(&op->usage) > 0) return;
  FSCACHE_ASSERT(op->state == FSCACHE_OP_ST_COMPLETE || op->state == FSCACHE_OP_ST_CANCELLED);
  op->state = FSCACHE_OP_ST_DEAD;
  if (op->release) {
    op->release(op);
    op->release = nullptr;
  }
  fscache_object* object = op->object;
  if (!object) {  // never submitted
    kfree(op);
    return;
  }
  if (fscache_test_bit(FSCACHE_OP_DEC_READ_CNT, &op->flags) && atomic_dec_return(&object->n_reads) == 0) {
    fscache_cookie* cookie = object->cookie;
    if (cookie) fscache_clear_and_wake(FSCACHE_COOKIE_WAITING_ON_READS, &cookie->flags);
  }
  // The object's lock may be held by the path that dropped this last
  // reference: then the cache's work finishes the release.
  if (!spin_trylock(&object->lock)) {
    fscache_cache* cache = object->cache;
    spin_lock(&cache->op_gc_list_lock);
    list_add_tail(&op->pend_link, &cache->op_gc_list);
    spin_unlock(&cache->op_gc_list_lock);
    schedule_work(&cache->op_gc);
    return;
  }
  FSCACHE_ASSERTCMP(object->n_ops, >, 0);
  if (--object->n_ops == 0) fscache_raise_event(object, FSCACHE_OBJECT_EV_CLEARED);
  spin_unlock(&object->lock);
  kfree(op);
}

void fscache_operation_gc(work_struct* work) {
  fscache_cache* cache = container_of(work, fscache_cache, op_gc);
  int count = 0;
  for (;;) {
    spin_lock(&cache->op_gc_list_lock);
    if (list_empty(&cache->op_gc_list)) {
      spin_unlock(&cache->op_gc_list_lock);
      break;
    }
    fscache_operation* op = list_entry(cache->op_gc_list.next, fscache_operation, pend_link);
    list_del(&op->pend_link);
    spin_unlock(&cache->op_gc_list_lock);
    fscache_object* object = op->object;
    spin_lock(&object->lock);
    FSCACHE_ASSERTCMP(atomic_read(&op->usage), ==, 0);
    FSCACHE_ASSERTCMP(op->state, ==, FSCACHE_OP_ST_DEAD);
    FSCACHE_ASSERTCMP(object->n_ops, >, 0);
    if (--object->n_ops == 0) fscache_raise_event(object, FSCACHE_OBJECT_EV_CLEARED);
    spin_unlock(&object->lock);
    kfree(op);
    if (++count > 20) break;
  }
  if (!list_empty(&cache->op_gc_list)) schedule_work(&cache->op_gc);
}

void fscache_op_work_func(work_struct* work) {
  fscache_operation* op = container_of(work, fscache_operation, work);
  FSCACHE_ASSERT(op->processor != nullptr);
  op->processor(op);
  fscache_put_operation(op);
}

EXPORT_SYMBOL(fscache_operation_init);
EXPORT_SYMBOL(fscache_enqueue_operation);
EXPORT_SYMBOL(fscache_op_complete);
EXPORT_SYMBOL(fscache_put_operation);

}  // namespace zelvo
