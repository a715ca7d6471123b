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

}  // namespace zelvo

#define list_entry(ptr, type, member) container_of(ptr, type, member)

// Walks the records of a list; pos is the loop variable's record pointer.
#define list_for_each_entry(pos, head, member)                                       \
  for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_entry(pos->member.next, __typeof__(*pos), member))
