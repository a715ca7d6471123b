// Notifier chains: order, stopping, counting and changes during a walk.
#include <zelvo/ktest.h>
#include <zelvo/notifier.h>

namespace zelvo {
namespace {

int calls[8];
int ncalls;

struct tagged_block {
  notifier_block nb;
  int tag;
  int result;
};

int record(notifier_block* nb, u32, void*) {
  auto* t = reinterpret_cast<tagged_block*>(nb);
  calls[ncalls++] = t->tag;
  return t->result;
}

KTEST(notifier, equal_priorities_keep_registration_order_after_higher_ones) {
  raw_notifier_head head = {};
  tagged_block a = {{record, nullptr, 0}, 1, NOTIFY_OK}, b = {{record, nullptr, 10}, 2, NOTIFY_OK},
               c = {{record, nullptr, 0}, 3, NOTIFY_OK};
  raw_notifier_chain_register(&head, &a.nb);
  raw_notifier_chain_register(&head, &b.nb);
  raw_notifier_chain_register(&head, &c.nb);
  ncalls = 0;
  KEXPECT_EQ(raw_notifier_call_chain(&head, 5, nullptr), NOTIFY_OK);
  KEXPECT_EQ(ncalls, 3);
  KEXPECT_EQ(calls[0], 2);
  KEXPECT_EQ(calls[1], 1);
  KEXPECT_EQ(calls[2], 3);
}

KTEST(notifier, stop_limit_and_empty_chain) {
  atomic_notifier_head head = {};
  int count = 0;
  KEXPECT_EQ(__atomic_notifier_call_chain(&head, 0, nullptr, -1, &count), NOTIFY_DONE);
  KEXPECT_EQ(count, 0);

  tagged_block a = {{record, nullptr, 3}, 1, NOTIFY_OK}, b = {{record, nullptr, 2}, 2, NOTIFY_STOP},
               c = {{record, nullptr, 1}, 3, NOTIFY_OK};
  atomic_notifier_chain_register(&head, &a.nb);
  atomic_notifier_chain_register(&head, &b.nb);
  atomic_notifier_chain_register(&head, &c.nb);
  ncalls = 0;
  KEXPECT_EQ(atomic_notifier_call_chain(&head, 0, nullptr), 0x8001);
  KEXPECT_EQ(ncalls, 2);

  b.result = NOTIFY_OK;
  count = 0;
  __atomic_notifier_call_chain(&head, 0, nullptr, 2, &count);
  KEXPECT_EQ(count, 2);

  tagged_block never = {{record, nullptr, 0}, 9, NOTIFY_OK};
  KEXPECT_EQ(atomic_notifier_chain_unregister(&head, &never.nb), -2);
  KEXPECT_EQ(atomic_notifier_chain_unregister(&head, &b.nb), 0);
  ncalls = 0;
  atomic_notifier_call_chain(&head, 0, nullptr);
  KEXPECT_EQ(ncalls, 2);
}

blocking_notifier_head self_head;

int unregister_self(notifier_block* nb, u32, void*) {
  calls[ncalls++] = 0;
  blocking_notifier_chain_unregister(&self_head, nb);
  return NOTIFY_OK;
}

KTEST(notifier, a_callback_may_unregister_itself_and_cond_register_adds_once) {
  self_head = {};
  notifier_block self = {unregister_self, nullptr, 5};
  tagged_block after = {{record, nullptr, 1}, 7, NOTIFY_OK};
  blocking_notifier_chain_register(&self_head, &self);
  blocking_notifier_chain_register(&self_head, &after.nb);
  ncalls = 0;
  blocking_notifier_call_chain(&self_head, 0, nullptr);
  KEXPECT_EQ(ncalls, 2);
  KEXPECT_EQ(calls[1], 7);
  ncalls = 0;
  blocking_notifier_call_chain(&self_head, 0, nullptr);
  KEXPECT_EQ(ncalls, 1);

  KEXPECT_EQ(blocking_notifier_chain_cond_register(&self_head, &after.nb), 0);
  ncalls = 0;
  blocking_notifier_call_chain(&self_head, 0, nullptr);
  KEXPECT_EQ(ncalls, 1);
}

int die_seen_trap;

int die_observer(notifier_block*, u32, void* data) {
  die_seen_trap = static_cast<die_event_args*>(data)->trapnr;
  return NOTIFY_STOP;
}

KTEST(notifier, die_chain_passes_the_event_record) {
  notifier_block nb = {die_observer, nullptr, 0};
  register_die_notifier(&nb);
  KEXPECT_EQ(notify_die(1, "oops", nullptr, 0, 12, 11), NOTIFY_STOP);
  KEXPECT_EQ(die_seen_trap, 12);
  KEXPECT_EQ(unregister_die_notifier(&nb), 0);
}

}  // namespace
}  // namespace zelvo
