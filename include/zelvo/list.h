// Circular doubly linked lists with a head, embedded in their elements.
#pragma once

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

// Takes item out of its list and leaves it pointing to itself.
inline void list_del_init(list_head* item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
  INIT_LIST_HEAD(item);
}

// The element that embeds a list link.
#define list_entry(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - __builtin_offsetof(type, member))

}  // namespace zelvo
