#include <zelvo/ktest.h>
#include <zelvo/plist.h>

namespace zelvo {
namespace {

// The priorities in node order, and the representatives' priorities in ring
// order from the first node, as short strings of digits.
void describe(plist_head* head, char* nodes, char* reps) {
  int n = 0;
  for (list_head* l = head->node_list.next; l != &head->node_list; l = l->next)
    nodes[n++] = static_cast<char>('0' + list_entry(l, plist_node, node_list)->prio);
  nodes[n] = 0;
  n = 0;
  if (!plist_head_empty(head)) {
    plist_node* first = plist_first(head);
    plist_node* r = first;
    do {
      reps[n++] = static_cast<char>('0' + r->prio);
      r = list_entry(r->prio_list.next, plist_node, prio_list);
    } while (r != first && n < 16);
  }
  reps[n] = 0;
}

KTEST(plist, orders_by_priority_then_arrival) {
  plist_head head;
  plist_head_init(&head);
  plist_node a, b, c, d;
  plist_node_init(&a, 5);
  plist_node_init(&b, 3);
  plist_node_init(&c, 5);
  plist_node_init(&d, 7);
  plist_node* order[] = {&a, &b, &c, &d};
  for (plist_node* n : order) plist_add(n, &head);

  char nodes[16], reps[16];
  describe(&head, nodes, reps);
  KEXPECT_STREQ(nodes, "3557");
  KEXPECT_STREQ(reps, "357");
  KEXPECT(plist_first(&head) == &b);
  KEXPECT(a.prio_list.next != &a.prio_list);  // a represents 5
  KEXPECT(c.prio_list.next == &c.prio_list);

  plist_del(&a, &head);
  describe(&head, nodes, reps);
  KEXPECT_STREQ(nodes, "357");
  KEXPECT_STREQ(reps, "357");
  KEXPECT(c.prio_list.next != &c.prio_list);  // c took over
  KEXPECT(a.node_list.next == &a.node_list && a.prio_list.next == &a.prio_list);

  // Removing the first node hands the first place to the next priority.
  plist_del(&b, &head);
  plist_del(&d, &head);
  describe(&head, nodes, reps);
  KEXPECT_STREQ(nodes, "5");
  KEXPECT_STREQ(reps, "5");
  plist_del(&c, &head);
  KEXPECT(plist_head_empty(&head));
}

KTEST(plist, lower_priority_than_all_becomes_first_representative) {
  plist_head head;
  plist_head_init(&head);
  plist_node n[5];
  const int prios[] = {4, 4, 2, 9, 1};
  for (int i = 0; i < 5; i++) {
    plist_node_init(&n[i], prios[i]);
    plist_add(&n[i], &head);
  }
  char nodes[16], reps[16];
  describe(&head, nodes, reps);
  KEXPECT_STREQ(nodes, "12449");
  KEXPECT_STREQ(reps, "1249");
  KEXPECT(plist_first(&head) == &n[4]);
}

}  // namespace
}  // namespace zelvo
