// Priority-sorted lists: ascending priority, equal priorities in the order
// they were added. Besides the list of all nodes, the first node of each
// priority (its representative) is linked into a ring of the distinct
// priorities, so that insertion walks priorities, not nodes.
#pragma once

#include <zelvo/list.h>

namespace zelvo {

struct plist_node {
  int prio;
  list_head prio_list;  // ring of representatives; points to itself otherwise
  list_head node_list;  // every node, in order
};

struct plist_head {
  list_head node_list;
};

inline void plist_head_init(plist_head* head) { INIT_LIST_HEAD(&head->node_list); }

inline void plist_node_init(plist_node* node, int prio) {
  node->prio = prio;
  INIT_LIST_HEAD(&node->prio_list);
  INIT_LIST_HEAD(&node->node_list);
}

inline bool plist_head_empty(const plist_head* head) { return list_empty(&head->node_list); }

// The node of lowest priority value (the first added among equals); the list
// must not be empty.
inline plist_node* plist_first(const plist_head* head) {
  return list_entry(head->node_list.next, plist_node, node_list);
}

// The node of highest priority value (the last added among equals); the
// list must not be empty.
inline plist_node* plist_last(const plist_head* head) {
  return list_entry(head->node_list.prev, plist_node, node_list);
}

void plist_add(plist_node* node, plist_head* head);
void plist_del(plist_node* node, plist_head* head);

}  // namespace zelvo
