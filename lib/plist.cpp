// Priority-sorted lists.
#include <zelvo/bug.h>
#include <zelvo/plist.h>

namespace zelvo {

namespace {

plist_node* node_of_prio_link(list_head* link) { return list_entry(link, plist_node, prio_list); }

}  // namespace

void plist_add(plist_node* node, plist_head* head) {
  WARN_ON(node->node_list.next != &node->node_list);
  WARN_ON(node->prio_list.next != &node->prio_list);

  list_head* node_next = &head->node_list;
  if (plist_head_empty(head)) {
    list_add_tail(&node->node_list, node_next);
    return;
  }

  plist_node* first = plist_first(head);
  plist_node* iter = first;
  plist_node* prev = nullptr;
  do {
    if (node->prio < iter->prio) {
      node_next = &iter->node_list;
      break;
    }
    prev = iter;
    iter = node_of_prio_link(iter->prio_list.next);
  } while (iter != first);

  // A new priority value: the node represents it in the ring, just before
  // the representative the walk stopped at.
  if (!prev || prev->prio != node->prio) list_add_tail(&node->prio_list, &iter->prio_list);
  list_add_tail(&node->node_list, node_next);
}

void plist_del(plist_node* node, plist_head* head) {
  if (!list_empty(&node->prio_list)) {
    if (node->node_list.next != &head->node_list) {
      plist_node* next = list_entry(node->node_list.next, plist_node, node_list);
      // The next node of the same priority takes over the representative role.
      if (list_empty(&next->prio_list)) list_add(&next->prio_list, &node->prio_list);
    }
    list_del_init(&node->prio_list);
  }
  list_del_init(&node->node_list);
}

}  // namespace zelvo
