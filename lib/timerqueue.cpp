// Timer queues.
#include <zelvo/bug.h>
#include <zelvo/timerqueue.h>

namespace zelvo {

namespace {

timerqueue_node* timer_of(rb_node* n) { return n ? rb_entry(n, timerqueue_node, node) : nullptr; }

}  // namespace

void timerqueue_add(timerqueue_head* head, timerqueue_node* node) {
  WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

  rb_node** link = &head->head.rb_node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    // Equal expiries go right, so they stay in the order they were added.
    link = ktime_before(node->expires, timer_of(parent)->expires) ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&node->node, parent, link);
  rb_insert_color(&node->node, &head->head);

  if (!head->next || ktime_before(node->expires, head->next->expires)) head->next = node;
}

void timerqueue_del(timerqueue_head* head, timerqueue_node* node) {
  // Erasing a node that is in no tree would write through its stale links
  // into whatever they point at: warn and leave the queue alone.
  if (WARN_ON_ONCE(RB_EMPTY_NODE(&node->node))) return;

  if (head->next == node) head->next = timer_of(rb_next(&node->node));
  rb_erase(&node->node, &head->head);
  RB_CLEAR_NODE(&node->node);
}

timerqueue_node* timerqueue_iterate_next(timerqueue_node* node) {
  return node ? timer_of(rb_next(&node->node)) : nullptr;
}

}  // namespace zelvo
