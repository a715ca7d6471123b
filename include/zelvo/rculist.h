// Lists and hash lists that readers walk under RCU while one writer
// (holding the list's lock) changes them.
#pragma once

#include <zelvo/list.h>
#include <zelvo/rcupdate.h>

namespace zelvo {

// Publishes item between prev and next once its own links are complete.
inline void __list_add_rcu(list_head* item, list_head* prev, list_head* next) {
  item->next = next;
  item->prev = prev;
  rcu_assign_pointer(prev->next, item);
  next->prev = item;
}
inline void list_add_rcu(list_head* item, list_head* head) { __list_add_rcu(item, head, head->next); }
inline void list_add_tail_rcu(list_head* item, list_head* head) { __list_add_rcu(item, head->prev, head); }

// Unlinks item; a reader standing on it still finds its way on, so item may
// only be reused after a grace period.
inline void list_del_rcu(list_head* item) {
  item->next->prev = item->prev;
  __atomic_store_n(&item->prev->next, item->next, __ATOMIC_RELAXED);
  item->prev = nullptr;
}

// Publishes node at the head: its links are complete before readers can
// reach it.
inline void hlist_add_head_rcu(hlist_node* node, hlist_head* head) {
  hlist_node* first = head->first;
  node->next = first;
  node->pprev = &head->first;
  rcu_assign_pointer(head->first, node);
  if (first) first->pprev = &node->next;
}

// Unlinks node; a reader standing on it still finds the rest of the chain,
// so node may only be reused after a grace period.
inline void hlist_del_rcu(hlist_node* node) {
  __hlist_del(node);
  node->pprev = nullptr;
}

// Puts nw in old's place; readers see either one.
inline void hlist_replace_rcu(hlist_node* old, hlist_node* nw) {
  hlist_node* next = old->next;
  nw->next = next;
  nw->pprev = old->pprev;
  rcu_assign_pointer(*nw->pprev, nw);
  if (next) next->pprev = &nw->next;
  old->pprev = nullptr;
}

}  // namespace zelvo

// Walks a list under RCU.
#define list_for_each_entry_rcu(pos, head, member)                                                \
  for (pos = list_entry(rcu_dereference((head)->next), __typeof__(*pos), member); &pos->member != (head); \
       pos = list_entry(rcu_dereference(pos->member.next), __typeof__(*pos), member))

// Walks a hash list under RCU.
#define hlist_for_each_entry_rcu(pos, head, member)                                          \
  for (::zelvo::hlist_node* _hn = rcu_dereference((head)->first);                            \
       _hn && ((pos = hlist_entry(_hn, __typeof__(*pos), member)), true); _hn = rcu_dereference(_hn->next))
