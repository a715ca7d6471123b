// Lock-less list pushes and pops.
//
// The compare-and-exchange is the compiler's atomic one: load-linked and
// store-conditional on the board, with full ordering.
#include <zelvo/llist.h>

namespace zelvo {

namespace {

bool compare_exchange(llist_node** where, llist_node** expected, llist_node* desired) {
  return __atomic_compare_exchange_n(where, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace

bool llist_add_batch(llist_node* new_first, llist_node* new_last, llist_head* head) {
  llist_node* first = __atomic_load_n(&head->first, __ATOMIC_RELAXED);
  do new_last->next = first;
  while (!compare_exchange(&head->first, &first, new_first));
  return first == nullptr;
}

// Safe against concurrent pushes; two concurrent removers could see a node
// that was popped and pushed again in between, hence one consumer at a time.
llist_node* llist_del_first(llist_head* head) {
  llist_node* entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
  while (entry && !compare_exchange(&head->first, &entry, entry->next)) {
  }
  return entry;
}

}  // namespace zelvo
