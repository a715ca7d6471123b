#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/radix_tree.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

struct item_pool {
  u32 cells[64];
  void* operator[](int i) { return &cells[i]; }
};
item_pool items;

struct tree_fixture {
  radix_tree root;
  explicit tree_fixture(gfp_t gfp = GFP_KERNEL) {
    radix_tree_init();
    INIT_RADIX_TREE(&root, gfp);
  }
  ~tree_fixture() {
    void** slots[16];
    u32 indices[16];
    while (u32 n = radix_tree_gang_lookup_slot(&root, slots, indices, 0, 16))
      for (u32 i = 0; i < n; i++) radix_tree_delete(&root, indices[i]);
    rcu_barrier();
  }
  radix_tree_node* top() { return reinterpret_cast<radix_tree_node*>(reinterpret_cast<uintptr_t>(root.rnode) & ~uintptr_t{1}); }
};

KTEST(radix_tree, index_zero_lives_in_the_root) {
  tree_fixture t;
  KEXPECT_EQ(radix_tree_insert(&t.root, 0, items[0]), 0);
  KEXPECT_EQ(t.root.height, 0u);
  KEXPECT(t.root.rnode == items[0]);
  KEXPECT(radix_tree_lookup_slot(&t.root, 0) == reinterpret_cast<void**>(&t.root.rnode));
  KEXPECT(radix_tree_lookup(&t.root, 1) == nullptr);
  KEXPECT_EQ(radix_tree_insert(&t.root, 0, items[1]), -EEXIST);

  KEXPECT_EQ(radix_tree_insert(&t.root, 1, items[1]), 0);
  KEXPECT_EQ(t.root.height, 1u);
  KEXPECT(radix_tree_is_indirect_ptr(t.root.rnode));
  KEXPECT(t.top()->slots[0] == items[0] && t.top()->slots[1] == items[1]);
  KEXPECT_EQ(t.top()->count, 2u);

  // Shrinking back to height 0 leaves a marked pointer in the old top for
  // readers still on it; the node itself waits for the grace period.
  radix_tree_node* old_top = t.top();
  KEXPECT(radix_tree_delete(&t.root, 1) == items[1]);
  KEXPECT_EQ(t.root.height, 0u);
  KEXPECT(t.root.rnode == items[0]);
  KEXPECT(radix_tree_is_indirect_ptr(old_top->slots[0]));
  rcu_barrier();
  KEXPECT(radix_tree_delete(&t.root, 0) == items[0]);
  KEXPECT(t.root.rnode == nullptr);
}

KTEST(radix_tree, grows_to_six_levels_and_shrinks) {
  tree_fixture t;
  KEXPECT_EQ(radix_tree_insert(&t.root, 0xffffffff, items[0]), 0);
  KEXPECT_EQ(t.root.height, 6u);
  int nodes = 0;
  radix_tree_node* n = t.top();
  for (u32 h = 6; n; h--, nodes++) {
    KEXPECT_EQ(n->height, h);
    n = h > 1 ? static_cast<radix_tree_node*>(n->slots[(0xffffffffu >> ((h - 1) * 6)) & 63]) : nullptr;
  }
  KEXPECT_EQ(nodes, 6);
  KEXPECT(radix_tree_lookup(&t.root, 0xffffffff) == items[0]);
  KEXPECT(radix_tree_delete(&t.root, 0xffffffff) == items[0]);
  KEXPECT_EQ(t.root.height, 0u);
  KEXPECT(t.root.rnode == nullptr);

  KEXPECT_EQ(radix_tree_insert(&t.root, 5, items[5]), 0);
  KEXPECT_EQ(radix_tree_insert(&t.root, 64, items[6]), 0);
  KEXPECT_EQ(t.root.height, 2u);
  KEXPECT(radix_tree_delete(&t.root, 64) == items[6]);
  KEXPECT_EQ(t.root.height, 1u);
  KEXPECT(radix_tree_delete(&t.root, 64) == nullptr);
  KEXPECT(radix_tree_delete(&t.root, 1 << 20) == nullptr);
  KEXPECT(radix_tree_delete(&t.root, 5) == items[5]);
  KEXPECT_EQ(t.root.height, 0u);
  KEXPECT(t.root.rnode == nullptr);
}

KTEST(radix_tree, tags_summarise_up_to_the_root) {
  tree_fixture t;
  KEXPECT_EQ(radix_tree_insert(&t.root, 70, items[0]), 0);
  KEXPECT_EQ(radix_tree_insert(&t.root, 3, items[1]), 0);
  KEXPECT(radix_tree_tag_set(&t.root, 70, 0) == items[0]);
  KEXPECT(radix_tree_tagged(&t.root, 0));
  KEXPECT(!radix_tree_tagged(&t.root, 1));
  KEXPECT(radix_tree_tag_set(&t.root, 3, 0) == items[1]);
  KEXPECT(radix_tree_tag_clear(&t.root, 70, 0) == items[0]);
  KEXPECT(radix_tree_tagged(&t.root, 0));  // 3 still has it
  KEXPECT_EQ(radix_tree_tag_get(&t.root, 70, 0), 0);
  KEXPECT_EQ(radix_tree_tag_get(&t.root, 3, 0), 1);
  KEXPECT(radix_tree_tag_clear(&t.root, 4, 0) == nullptr);
  KEXPECT(radix_tree_tag_clear(&t.root, 1 << 30, 0) == nullptr);

  // Deleting the last tagged item takes the tag off the root.
  radix_tree_tag_set(&t.root, 70, 2);
  KEXPECT(radix_tree_delete(&t.root, 3) == items[1]);
  KEXPECT(!radix_tree_tagged(&t.root, 0));
  KEXPECT(radix_tree_tagged(&t.root, 2));
  KEXPECT(radix_tree_delete(&t.root, 70) == items[0]);
  KEXPECT(!radix_tree_tagged(&t.root, 2));
  // A fresh item at the same index starts untagged.
  KEXPECT_EQ(radix_tree_insert(&t.root, 70, items[0]), 0);
  KEXPECT_EQ(radix_tree_tag_get(&t.root, 70, 2), 0);
}

KTEST(radix_tree, gang_lookups_and_iteration) {
  tree_fixture t;
  const u32 idx[] = {1, 12, 13, 500, 501};
  for (int i = 0; i < 5; i++) KEXPECT_EQ(radix_tree_insert(&t.root, idx[i], items[i]), 0);
  void* found[8];
  KEXPECT_EQ(radix_tree_gang_lookup(&t.root, found, 10, 3), 3u);
  KEXPECT(found[0] == items[1] && found[1] == items[2] && found[2] == items[3]);
  KEXPECT_EQ(radix_tree_gang_lookup(&t.root, found, 10, 0), 0u);
  KEXPECT_EQ(radix_tree_gang_lookup(&t.root, found, 502, 8), 0u);

  void** slots[8];
  u32 indices[8];
  KEXPECT_EQ(radix_tree_gang_lookup_slot(&t.root, slots, indices, 0, 8), 5u);
  KEXPECT_EQ(indices[3], 500u);
  KEXPECT(*slots[3] == items[3]);

  radix_tree_tag_set(&t.root, 13, 1);
  radix_tree_tag_set(&t.root, 501, 1);
  KEXPECT_EQ(radix_tree_gang_lookup_tag(&t.root, found, 0, 8, 1), 2u);
  KEXPECT(found[0] == items[2] && found[1] == items[4]);
  KEXPECT_EQ(radix_tree_gang_lookup_tag_slot(&t.root, slots, 14, 8, 1), 1u);
  KEXPECT(*slots[0] == items[4]);
  KEXPECT_EQ(radix_tree_gang_lookup_tag(&t.root, found, 0, 8, 0), 0u);

  // A contiguous walk stops at the first hole.
  radix_tree_iter iter;
  void** slot;
  u32 run = 0;
  radix_tree_for_each_contig(slot, &t.root, &iter, 12) run++;
  KEXPECT_EQ(run, 2u);

  KEXPECT_EQ(radix_tree_locate_item(&t.root, items[3]), 500u);
  KEXPECT_EQ(radix_tree_locate_item(&t.root, items[9]), ~0u);
}

KTEST(radix_tree, range_tagging_in_batches) {
  tree_fixture t;
  const u32 idx[] = {2, 100, 4100, 300000};
  for (int i = 0; i < 4; i++) {
    KEXPECT_EQ(radix_tree_insert(&t.root, idx[i], items[i]), 0);
    radix_tree_tag_set(&t.root, idx[i], 0);
  }
  KEXPECT_EQ(radix_tree_insert(&t.root, 101, items[9]), 0);  // untagged: skipped
  u32 first = 0;
  KEXPECT_EQ(radix_tree_range_tag_if_tagged(&t.root, &first, ~0u, 2, 0, 2), 2u);
  KEXPECT(first > 100 && first <= 4100);
  KEXPECT_EQ(radix_tree_tag_get(&t.root, 100, 2), 1);
  KEXPECT_EQ(radix_tree_tag_get(&t.root, 4100, 2), 0);
  KEXPECT_EQ(radix_tree_range_tag_if_tagged(&t.root, &first, ~0u, 4096, 0, 2), 2u);
  void* found[8];
  KEXPECT_EQ(radix_tree_gang_lookup_tag(&t.root, found, 0, 8, 2), 4u);
  KEXPECT_EQ(radix_tree_tag_get(&t.root, 101, 2), 0);

  u32 again = 0;
  KEXPECT_EQ(radix_tree_range_tag_if_tagged(&t.root, &again, 50, 10, 1, 2), 0u);  // tag 1 unused
  KEXPECT_EQ(again, 51u);
}

KTEST(radix_tree, holes) {
  tree_fixture t;
  for (u32 i = 7; i <= 9; i++) radix_tree_insert(&t.root, i, items[i]);
  KEXPECT_EQ(radix_tree_next_hole(&t.root, 7, 10), 10u);
  KEXPECT_EQ(radix_tree_next_hole(&t.root, 7, 2), 9u);
  KEXPECT_EQ(radix_tree_prev_hole(&t.root, 9, 10), 6u);
  KEXPECT_EQ(radix_tree_next_hole(&t.root, 3, 10), 3u);
  radix_tree_insert(&t.root, 0, items[0]);
  radix_tree_insert(&t.root, 0xffffffff, items[1]);
  KEXPECT_EQ(radix_tree_prev_hole(&t.root, 0, 5), ~0u);
  KEXPECT_EQ(radix_tree_next_hole(&t.root, 0xffffffff, 5), 0u);
}

KTEST(radix_tree, preloaded_insert_without_sleeping) {
  tree_fixture t(GFP_ATOMIC);
  KEXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0);
  KEXPECT_EQ(radix_tree_insert(&t.root, 0x80000000u, items[0]), 0);
  radix_tree_preload_end();
  KEXPECT(radix_tree_lookup(&t.root, 0x80000000u) == items[0]);
}

// Random inserts, deletes and tag changes over three ranges of indices (low,
// across 2^24 and at the very top) against an array of what each index
// holds; the tree's structure, summaries and walks are checked as it goes.
struct model {
  static constexpr int N = 3000;
  u32 index[N];
  bool present[N];
  u8 tags[N];
  u32 cell[N];
  void* item(int k) { return &cell[k]; }
};
model m;

// Returns the tags found below node, or -1 on a violation.
int check_node(radix_tree_node* node, u32 height, radix_tree_node* parent, int* items_seen) {
  if (node->height != height || node->parent != parent) return -1;
  int tags_below = 0;
  u32 used = 0;
  for (u32 i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
    void* s = node->slots[i];
    int here = 0;
    for (u32 t = 0; t < RADIX_TREE_MAX_TAGS; t++)
      if ((node->tags[t][i / 32] >> (i % 32)) & 1) here |= 1 << t;
    if (!s) {
      if (here) return -1;
      continue;
    }
    used++;
    if (height > 1) {
      int below = check_node(static_cast<radix_tree_node*>(s), height - 1, node, items_seen);
      if (below < 0 || below != here) return -1;
    } else {
      int k = static_cast<int>(static_cast<u32*>(s) - m.cell);
      if (k < 0 || k >= model::N || !m.present[k] || m.tags[k] != here) return -1;
      ++*items_seen;
    }
    tags_below |= here;
  }
  return used == node->count ? tags_below : -1;
}

bool tree_matches_model(radix_tree* root, int present) {
  int seen = 0, tags = 0;
  if (radix_tree_is_indirect_ptr(root->rnode)) {
    radix_tree_node* top = reinterpret_cast<radix_tree_node*>(reinterpret_cast<uintptr_t>(root->rnode) & ~uintptr_t{1});
    tags = check_node(top, root->height, nullptr, &seen);
    if (tags < 0) return false;
  } else if (root->rnode) {
    return false;  // index 0 is not in the model's ranges
  }
  for (u32 t = 0; t < RADIX_TREE_MAX_TAGS; t++)
    if (!!radix_tree_tagged(root, t) != !!(tags & (1 << t))) return false;
  return seen == present;
}

KTEST(radix_tree, random_changes_match_a_model) {
  struct range {
    u32 base, size;
  };
  static const range ranges[] = {{1, 1000}, {(1u << 24) - 500, 1000}, {0xffffffff - 999, 1000}};
  int k = 0;
  for (const range& r : ranges)
    for (u32 i = 0; i < r.size; i++, k++) {
      m.index[k] = r.base + i;
      m.present[k] = false;
      m.tags[k] = 0;
    }
  tree_fixture t;
  ktest::test_random rng{4321};
  int present = 0;
  for (int step = 0; step < 40000; step++) {
    k = static_cast<int>(rng.next(model::N));
    u32 index = m.index[k];
    switch (rng.next(4)) {
      case 0:
      case 1:
        if (!KEXPECT_EQ(radix_tree_insert(&t.root, index, m.item(k)), m.present[k] ? -EEXIST : 0)) return;
        if (!m.present[k]) present++;
        m.present[k] = true;
        break;
      case 2:
        if (!KEXPECT(radix_tree_delete(&t.root, index) == (m.present[k] ? m.item(k) : nullptr))) return;
        if (m.present[k]) present--;
        m.present[k] = false;
        m.tags[k] = 0;
        break;
      default: {
        u32 tag = rng.next(RADIX_TREE_MAX_TAGS);
        if (m.present[k] && rng.next(2)) {
          radix_tree_tag_set(&t.root, index, tag);
          m.tags[k] |= static_cast<u8>(1 << tag);
        } else {
          KEXPECT(radix_tree_tag_clear(&t.root, index, tag) == (m.present[k] ? m.item(k) : nullptr));
          m.tags[k] &= static_cast<u8>(~(1 << tag));
        }
        if (!KEXPECT_EQ(radix_tree_tag_get(&t.root, index, tag), (m.tags[k] >> tag) & 1)) return;
      }
    }
    if (step % 1000 == 0) {
      if (!KEXPECT(tree_matches_model(&t.root, present))) return;
      rcu_barrier();
    }
  }
  KEXPECT(tree_matches_model(&t.root, present));

  // Gang lookups, plain and by tag, walk the model's order.
  for (u32 tag = 0; tag <= RADIX_TREE_MAX_TAGS; tag++) {
    void* found[37];
    u32 from = 0;
    int expect = 0;
    for (;;) {
      u32 n = tag == RADIX_TREE_MAX_TAGS ? radix_tree_gang_lookup(&t.root, found, from, 37)
                                         : radix_tree_gang_lookup_tag(&t.root, found, from, 37, tag);
      for (u32 i = 0; i < n; i++) {
        while (expect < model::N &&
               !(m.present[expect] && (tag == RADIX_TREE_MAX_TAGS || (m.tags[expect] >> tag) & 1)))
          expect++;
        if (!KEXPECT(expect < model::N && found[i] == m.item(expect))) return;
        from = m.index[expect] + 1;
        expect++;
      }
      if (n < 37 || from == 0) break;
    }
    while (expect < model::N && !(m.present[expect] && (tag == RADIX_TREE_MAX_TAGS || (m.tags[expect] >> tag) & 1)))
      expect++;
    KEXPECT_EQ(expect, model::N);
  }
}

}  // namespace
}  // namespace zelvo
