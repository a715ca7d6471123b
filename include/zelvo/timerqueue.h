// Timer queues: a red-black tree of expiry times that keeps its earliest
// node at hand.
#pragma once

#include <zelvo/ktime.h>
#include <zelvo/rbtree.h>

namespace zelvo {

struct timerqueue_node {
  rb_node node;
  ktime_t expires;
};

struct timerqueue_head {
  rb_root head;
  timerqueue_node* next;  // earliest expiry, null when empty
};

inline void timerqueue_init_head(timerqueue_head* head) {
  head->head.rb_node = nullptr;
  head->next = nullptr;
}

// New nodes are marked as in no tree.
inline void timerqueue_init(timerqueue_node* node) { RB_CLEAR_NODE(&node->node); }

inline timerqueue_node* timerqueue_getnext(const timerqueue_head* head) { return head->next; }

void timerqueue_add(timerqueue_head* head, timerqueue_node* node);
void timerqueue_del(timerqueue_head* head, timerqueue_node* node);
// The next node in expiry order, or null (also for a null node).
timerqueue_node* timerqueue_iterate_next(timerqueue_node* node);

}  // namespace zelvo
