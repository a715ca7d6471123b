// The per-queue records that a scheduler keeps in an I/O context: one per
// context and queue, found again by lookup, exited once, and destroyed when
// the queue clears them.
#include <zelvo/iocontext.h>
#include <zelvo/ktest.h>
#include <zelvo/radix_tree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>

#include "blk_test_disk.h"

namespace zelvo {
namespace {

int inits, exits;
void count_init(io_cq*) { inits++; }
void count_exit(io_cq*) { exits++; }

// The test disk's scheduler with per-context records of the plain head
// size and counting hooks.
struct icq_scheduler {
  blk_test::ram_disk rd{64, "icq0"};
  elevator_type type;
  elevator_type* saved;
  icq_scheduler() {
    blk_ioc_init();
    radix_tree_init();
    saved = rd.q->elevator->type;
    type = *saved;
    type.icq_cache = kmem_cache_create("test_io_cq", sizeof(io_cq), 0, 0, nullptr);
    type.elevator_init_icq_fn = count_init;
    type.elevator_exit_icq_fn = count_exit;
    rd.q->elevator->type = &type;
    inits = exits = 0;
  }
  ~icq_scheduler() {
    rd.q->elevator->type = saved;
    rcu_barrier();
    kmem_cache_destroy(type.icq_cache);
  }
};

KTEST(blk_ioc, one_record_per_context_and_queue_until_the_queue_clears_it) {
  icq_scheduler s;
  io_context* ioc = get_task_io_context(get_current(), GFP_KERNEL, -1);
  KASSERT(ioc != nullptr);
  KEXPECT(ioc_lookup_icq(ioc, s.rd.q) == nullptr);
  io_cq* icq = ioc_create_icq(ioc, s.rd.q, GFP_KERNEL);
  KASSERT(icq != nullptr);
  KEXPECT(icq->q == s.rd.q && icq->ioc == ioc);
  KEXPECT(ioc_create_icq(ioc, s.rd.q, GFP_KERNEL) == icq);  // linked already: the same record
  KEXPECT_EQ(inits, 1);
  ioc->icq_hint = nullptr;
  KEXPECT(ioc_lookup_icq(ioc, s.rd.q) == icq);  // through the tree
  KEXPECT(ioc->icq_hint == icq);

  spin_lock_irq(s.rd.q->queue_lock);
  ioc_clear_queue(s.rd.q);
  spin_unlock_irq(s.rd.q->queue_lock);
  KEXPECT_EQ(exits, 1);
  KEXPECT(ioc_lookup_icq(ioc, s.rd.q) == nullptr);
  KEXPECT(ioc->icq_hint == nullptr);
  KEXPECT(hlist_empty(&ioc->icq_list));
  put_io_context(ioc);
}

// The last active user exits the records without destroying them; the
// queue's clearing later runs the exit hook no second time.
KTEST(blk_ioc, last_active_user_exits_records_once) {
  icq_scheduler s;
  task_struct* me = get_current();
  io_context* saved = me->io_context;
  me->io_context = nullptr;
  io_context* ioc = get_task_io_context(me, GFP_KERNEL, -1);
  KASSERT(ioc != nullptr);
  KASSERT(ioc_create_icq(ioc, s.rd.q, GFP_KERNEL) != nullptr);
  exit_io_context(me);  // the task's active reference: the records exit
  KEXPECT_EQ(exits, 1);
  KEXPECT(ioc_lookup_icq(ioc, s.rd.q) != nullptr);
  spin_lock_irq(s.rd.q->queue_lock);
  ioc_clear_queue(s.rd.q);
  spin_unlock_irq(s.rd.q->queue_lock);
  KEXPECT_EQ(exits, 1);
  put_io_context(ioc);
  me->io_context = saved;
}

}  // namespace
}  // namespace zelvo
