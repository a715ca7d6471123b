// Lock-less lists: a singly linked stack whose head changes only by
// compare-and-exchange, so that any CPU or interrupt handler may push
// without a lock. Nodes are taken off by one consumer at a time.
#pragma once

namespace zelvo {

struct llist_node {
  llist_node* next;
};

struct llist_head {
  llist_node* first;
};

// Pushes the chain new_first..new_last; true when the list was empty.
bool llist_add_batch(llist_node* new_first, llist_node* new_last, llist_head* head);
// Pops the first node, or null for an empty list.
llist_node* llist_del_first(llist_head* head);

}  // namespace zelvo
