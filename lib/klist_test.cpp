// Iteration-safe lists: walkers past deleted nodes, release timing and the
// owner's callbacks.
#include <zelvo/klist.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

struct item {
  klist_node node;
  char name;
};

// The names of items as the callbacks saw them.
char got[16], put[16];
int ngot, nput;

item* to_item(klist_node* n) { return container_of(n, item, node); }
void record_get(klist_node* n) { got[ngot++] = to_item(n)->name; }
void record_put(klist_node* n) { put[nput++] = to_item(n)->name; }

struct fixture {
  klist list;
  item items[4] = {{{}, 'a'}, {{}, 'b'}, {{}, 'c'}, {{}, 'd'}};
  fixture() {
    ngot = nput = 0;
    for (auto& g : got) g = 0;
    for (auto& p : put) p = 0;
    klist_init(&list, record_get, record_put);
    for (int i = 0; i < 3; i++) klist_add_tail(&items[i].node, &list);
  }
  // The names a fresh walk returns.
  void walk(char* out) {
    klist_iter it;
    klist_iter_init(&list, &it);
    while (klist_node* n = klist_next(&it)) *out++ = to_item(n)->name;
    *out = 0;
    klist_iter_exit(&it);
  }
};

KTEST(klist, adds_at_every_place_and_call_get) {
  fixture f;
  char names[8];
  klist_add_head(&f.items[3].node, &f.list);
  f.walk(names);
  KEXPECT_STREQ(names, "dabc");
  KEXPECT_STREQ(got, "abcd");
  klist_del(&f.items[3].node);
  klist_add_after(&f.items[3].node, &f.items[0].node);
  f.walk(names);
  KEXPECT_STREQ(names, "adbc");
  klist_del(&f.items[3].node);
  klist_add_before(&f.items[3].node, &f.items[0].node);
  f.walk(names);
  KEXPECT_STREQ(names, "dabc");
  KEXPECT_STREQ(put, "dd");
}

KTEST(klist, a_node_deleted_under_a_walker_stays_until_the_walker_moves_on) {
  fixture f;
  klist_iter it;
  klist_iter_init(&f.list, &it);
  klist_next(&it);
  KEXPECT(klist_next(&it) == &f.items[1].node);
  klist_del(&f.items[1].node);
  KEXPECT_EQ(nput, 0);
  KEXPECT_EQ(klist_node_attached(&f.items[1].node), 1);
  char names[8];
  f.walk(names);
  KEXPECT_STREQ(names, "ac");  // other walkers skip it

  KEXPECT(klist_next(&it) == &f.items[2].node);  // its successor, still linked
  KEXPECT_STREQ(put, "b");
  KEXPECT_EQ(klist_node_attached(&f.items[1].node), 0);
  KEXPECT(klist_next(&it) == nullptr);
  klist_iter_exit(&it);
  KEXPECT_STREQ(put, "b");
}

KTEST(klist, a_list_of_dead_nodes_walks_empty_and_exits_release_them) {
  fixture f;
  klist_iter held[3];
  for (int i = 0; i < 3; i++) {
    klist_iter_init_node(&f.list, &held[i], &f.items[i].node);
    klist_del(&f.items[i].node);
  }
  char names[8];
  f.walk(names);
  KEXPECT_STREQ(names, "");
  KEXPECT_EQ(nput, 0);
  klist_iter_exit(&held[1]);
  KEXPECT_STREQ(put, "b");
  klist_iter_exit(&held[1]);  // a second exit drops nothing
  KEXPECT(klist_next(&held[0]) == nullptr);
  klist_iter_exit(&held[2]);
  KEXPECT_STREQ(put, "bac");
  KEXPECT(list_empty(&f.list.k_list));
}

KTEST(klist, walk_from_a_node_and_remove_without_walkers) {
  fixture f;
  klist_iter it;
  klist_iter_init_node(&f.list, &it, &f.items[0].node);
  KEXPECT(klist_next(&it) == &f.items[1].node);  // not the starting node again
  klist_iter_exit(&it);

  klist_remove(&f.items[1].node);  // nobody holds it: no wait
  KEXPECT_STREQ(put, "b");
  KEXPECT_EQ(klist_node_attached(&f.items[1].node), 0);
  char names[8];
  f.walk(names);
  KEXPECT_STREQ(names, "ac");
}

}  // namespace
}  // namespace zelvo
