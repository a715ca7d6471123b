#include <zelvo/ktest.h>
#include <zelvo/rbtree_augmented.h>

namespace zelvo {
namespace {

struct item {
  rb_node node;
  int key;
  int subtree_size;  // summary kept by the augmented tree
};

item* item_of(rb_node* n) { return n ? rb_entry(n, item, node) : nullptr; }

void insert(rb_root* root, item* it, const rb_augment_callbacks* cb = nullptr) {
  rb_node** link = &root->rb_node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    link = it->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&it->node, parent, link);
  if (cb) {
    it->subtree_size = 1;
    for (rb_node* p = parent; p; p = rb_parent(p)) item_of(p)->subtree_size++;
    rb_insert_augmented(&it->node, root, cb);
  } else {
    rb_insert_color(&it->node, root);
  }
}

int size_of(rb_node* n) { return n ? item_of(n)->subtree_size : 0; }
int compute_size(rb_node* n) { return 1 + size_of(n->rb_left) + size_of(n->rb_right); }

void size_propagate(rb_node* n, rb_node* stop) {
  for (; n != stop && n; n = rb_parent(n)) item_of(n)->subtree_size = compute_size(n);
}
void size_copy(rb_node* o, rb_node* n) { item_of(n)->subtree_size = item_of(o)->subtree_size; }
void size_rotate(rb_node* o, rb_node* n) {
  item_of(n)->subtree_size = item_of(o)->subtree_size;
  item_of(o)->subtree_size = compute_size(o);
}
const rb_augment_callbacks size_callbacks = {size_propagate, size_copy, size_rotate};

// Checks the red-black invariants, parent links and order; returns the black
// height, or -1 on a violation.
int check_subtree(rb_node* n, rb_node* parent, bool augmented) {
  if (!n) return 1;
  if (rb_parent(n) != parent) return -1;
  if (rb_is_red(n) && parent && rb_is_red(parent)) return -1;
  if (n->rb_left && item_of(n->rb_left)->key > item_of(n)->key) return -1;
  if (n->rb_right && item_of(n->rb_right)->key < item_of(n)->key) return -1;
  if (augmented && item_of(n)->subtree_size != compute_size(n)) return -1;
  int l = check_subtree(n->rb_left, n, augmented), r = check_subtree(n->rb_right, n, augmented);
  if (l < 0 || l != r) return -1;
  return l + (rb_is_black(n) ? 1 : 0);
}

bool valid(rb_root* root, bool augmented = false) {
  if (root->rb_node && !rb_is_black(root->rb_node)) return false;
  return check_subtree(root->rb_node, nullptr, augmented) > 0;
}

KTEST(rbtree, three_keys_in_order) {
  rb_root root{};
  item it[3] = {{{}, 1, 0}, {{}, 2, 0}, {{}, 3, 0}};
  for (auto& i : it) insert(&root, &i);
  KEXPECT_EQ(root.rb_node, &it[1].node);
  KEXPECT(rb_is_black(&it[1].node));
  KEXPECT(rb_is_red(&it[0].node) && rb_is_red(&it[2].node));
  rb_node* n = rb_first(&root);
  for (int k = 1; k <= 3; ++k, n = rb_next(n)) KEXPECT_EQ(item_of(n)->key, k);
  KEXPECT(n == nullptr);
  KEXPECT_EQ(item_of(rb_last(&root))->key, 3);
  KEXPECT(rb_prev(rb_first(&root)) == nullptr);

  rb_erase(&it[1].node, &root);  // the top: its successor 3 takes its place
  KEXPECT_EQ(root.rb_node, &it[2].node);
  KEXPECT(rb_is_black(&it[2].node));
  KEXPECT_EQ(it[2].node.rb_left, &it[0].node);
  KEXPECT(rb_is_red(&it[0].node));
  KEXPECT(valid(&root));
}

KTEST(rbtree, detached_node_and_replacement) {
  item lone{{}, 9, 0};
  RB_CLEAR_NODE(&lone.node);
  KEXPECT(RB_EMPTY_NODE(&lone.node));
  KEXPECT(rb_next(&lone.node) == nullptr);
  KEXPECT(rb_prev(&lone.node) == nullptr);

  rb_root root{};
  item it[3] = {{{}, 1, 0}, {{}, 2, 0}, {{}, 3, 0}};
  for (auto& i : it) insert(&root, &i);
  item twin{{}, 2, 0};
  rb_replace_node(&it[1].node, &twin.node, &root);
  KEXPECT_EQ(root.rb_node, &twin.node);
  KEXPECT_EQ(rb_parent(&it[0].node), &twin.node);
  KEXPECT_EQ(rb_parent(&it[2].node), &twin.node);
  KEXPECT(valid(&root));
}

// A long random sequence of inserts and erases checked against a sorted
// array of the keys present; the plain and the augmented variants.
void random_model(bool augmented) {
  constexpr int N = 512;
  static item pool[N];
  static bool present[N];
  rb_root root{};
  for (int i = 0; i < N; ++i) {
    pool[i] = item{{}, i, 0};
    present[i] = false;
  }
  ktest::test_random rng{augmented ? 12345u : 777u};
  int count = 0;
  for (int step = 0; step < 20000; ++step) {
    int k = static_cast<int>(rng.next(N));
    if (present[k]) {
      if (augmented) rb_erase_augmented(&pool[k].node, &root, &size_callbacks);
      else rb_erase(&pool[k].node, &root);
      present[k] = false;
      --count;
    } else {
      insert(&root, &pool[k], augmented ? &size_callbacks : nullptr);
      present[k] = true;
      ++count;
    }
    if (step % 97 == 0 && !KEXPECT(valid(&root, augmented))) return;
  }
  KEXPECT(valid(&root, augmented));
  if (augmented) KEXPECT_EQ(size_of(root.rb_node), count);
  int expect = 0;
  for (rb_node* n = rb_first(&root); n; n = rb_next(n)) {
    while (!present[expect]) ++expect;
    if (!KEXPECT_EQ(item_of(n)->key, expect)) return;
    ++expect;
  }
  for (rb_node* n = rb_last(&root); n; n = rb_prev(n)) --count;
  KEXPECT_EQ(count, 0);
}

KTEST(rbtree, random_inserts_and_erases_match_a_sorted_model) { random_model(false); }
KTEST(rbtree, augmented_summary_survives_random_changes) { random_model(true); }

}  // namespace
}  // namespace zelvo
