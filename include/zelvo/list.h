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

}  // namespace zelvo
