// Circular doubly linked lists with a head, embedded in their elements.
#pragma once

#include <stddef.h>

// The record of the given type whose member is at ptr.
#define container_of(ptr, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

namespace zelvo {

struct list_head {
  list_head* next;
  list_head* prev;
};

inline void INIT_LIST_HEAD(list_head* list) {
  list->next = list;
  list->prev = list;
}

inline bool list_empty(const list_head* head) { return head->next == head; }

// Inserts item just before head: at the list's end.
inline void list_add_tail(list_head* item, list_head* head) {
  list_head* last = head->prev;
  item->next = head;
  item->prev = last;
  last->next = item;
  head->prev = item;
}

// Inserts item just after head: at the list's start.
inline void list_add(list_head* item, list_head* head) {
  list_head* first = head->next;
  item->next = first;
  item->prev = head;
  first->prev = item;
  head->next = item;
}

// Unlinks item and leaves it self-linked (empty).
// Unlinks item; its links are cleared, so a second unlink faults at once.
inline void list_del(list_head* item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
  item->next = item->prev = nullptr;
}

// Moves item to the front or the back of another list.
inline void list_move(list_head* item, list_head* head) {
  list_del(item);
  list_add(item, head);
}
inline void list_move_tail(list_head* item, list_head* head) {
  list_del(item);
  list_add_tail(item, head);
}

inline void list_del_init(list_head* item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
  INIT_LIST_HEAD(item);
}


// Lists with a one-pointer head (hash buckets): the head points at the first
// node, each node's pprev at the pointer that points at it.
struct hlist_node {
  hlist_node* next;
  hlist_node** pprev;
};

struct hlist_head {
  hlist_node* first;
};

inline void INIT_HLIST_HEAD(hlist_head* head) { head->first = nullptr; }
inline void INIT_HLIST_NODE(hlist_node* node) {
  node->next = nullptr;
  node->pprev = nullptr;
}
inline bool hlist_unhashed(const hlist_node* node) { return !node->pprev; }
inline bool hlist_empty(const hlist_head* head) { return !__atomic_load_n(&head->first, __ATOMIC_RELAXED); }

inline void hlist_add_head(hlist_node* node, hlist_head* head) {
  hlist_node* first = head->first;
  node->next = first;
  if (first) first->pprev = &node->next;
  head->first = node;
  node->pprev = &head->first;
}

inline void __hlist_del(hlist_node* node) {
  hlist_node* next = node->next;
  hlist_node** pprev = node->pprev;
  __atomic_store_n(pprev, next, __ATOMIC_RELAXED);
  if (next) next->pprev = pprev;
}

inline void hlist_del_init(hlist_node* node) {
  if (hlist_unhashed(node)) return;
  __hlist_del(node);
  INIT_HLIST_NODE(node);
}

// Moves every entry of list to the front of head and empties list.
inline void list_splice_init(list_head* list, list_head* head) {
  if (list_empty(list)) return;
  list_head* first = list->next;
  list_head* last = list->prev;
  list_head* at = head->next;
  first->prev = head;
  head->next = first;
  last->next = at;
  at->prev = last;
  INIT_LIST_HEAD(list);
}

}  // namespace zelvo

#define list_entry(ptr, type, member) container_of(ptr, type, member)

// Walks the records of a list; pos is the loop variable's record pointer.
#define list_for_each_entry(pos, head, member)                                       \
  for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)

// Walks the records of a hash list; pos is the loop variable's record pointer.
#define hlist_for_each_entry(pos, head, member)                                              \
  for (::zelvo::hlist_node* _hn = (head)->first;                                             \
       _hn && ((pos = hlist_entry(_hn, __typeof__(*pos), member)), true); _hn = _hn->next)

#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)

// Walks a list whose current entry may be unlinked on the way.
#define list_for_each_entry_safe(pos, n, head, member)                                         \
  for (pos = list_entry((head)->next, __typeof__(*pos), member),                               \
      n = list_entry(pos->member.next, __typeof__(*pos), member);                              \
       &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

// Walks a hash list whose current entry may be unlinked on the way.
#define hlist_for_each_entry_safe(pos, n, head, member)                                                 \
  for (pos = (head)->first ? hlist_entry((head)->first, __typeof__(*pos), member) : nullptr;            \
       pos && ((n = pos->member.next), true);                                                           \
       pos = n ? hlist_entry(n, __typeof__(*pos), member) : nullptr)
