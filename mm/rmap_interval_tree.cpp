// The interval tree of an anon_vma's links: a red-black tree ordered by the
// start of each link's page-offset interval, in which every node also keeps
// the largest interval end of its subtree, so that an overlap query visits
// only subtrees that can hold a match.
#include <zelvo/rbtree_augmented.h>
#include <zelvo/rmap.h>

namespace zelvo {

namespace {

anon_vma_chain* chain_of(rb_node* rb) {
  return rb ? reinterpret_cast<anon_vma_chain*>(reinterpret_cast<char*>(rb) - offsetof(anon_vma_chain, rb))
            : nullptr;
}
u32 start_of(const anon_vma_chain* c) { return c->vma->vm_pgoff; }
u32 last_of(const anon_vma_chain* c) { return c->vma->vm_pgoff + vma_pages(c->vma) - 1; }

u32 compute_subtree_last(anon_vma_chain* node) {
  u32 max = last_of(node);
  if (node->rb.rb_left && chain_of(node->rb.rb_left)->rb_subtree_last > max)
    max = chain_of(node->rb.rb_left)->rb_subtree_last;
  if (node->rb.rb_right && chain_of(node->rb.rb_right)->rb_subtree_last > max)
    max = chain_of(node->rb.rb_right)->rb_subtree_last;
  return max;
}

void propagate(rb_node* rb, rb_node* stop) {
  while (rb != stop) {
    anon_vma_chain* node = chain_of(rb);
    u32 last = compute_subtree_last(node);
    if (node->rb_subtree_last == last) break;
    node->rb_subtree_last = last;
    rb = rb_parent(rb);
  }
}
void copy(rb_node* old_node, rb_node* new_node) {
  chain_of(new_node)->rb_subtree_last = chain_of(old_node)->rb_subtree_last;
}
void rotate(rb_node* old_node, rb_node* new_node) {
  chain_of(new_node)->rb_subtree_last = chain_of(old_node)->rb_subtree_last;
  chain_of(old_node)->rb_subtree_last = compute_subtree_last(chain_of(old_node));
}
const rb_augment_callbacks callbacks = {propagate, copy, rotate};

// The leftmost node under node that overlaps [start, last], or null.
anon_vma_chain* subtree_search(anon_vma_chain* node, u32 start, u32 last) {
  for (;;) {
    if (node->rb.rb_left) {
      anon_vma_chain* left = chain_of(node->rb.rb_left);
      if (start <= left->rb_subtree_last) {
        node = left;
        continue;
      }
    }
    if (start_of(node) <= last) {
      if (start <= last_of(node)) return node;
      if (node->rb.rb_right) {
        node = chain_of(node->rb.rb_right);
        if (start <= node->rb_subtree_last) continue;
      }
    }
    return nullptr;
  }
}

}  // namespace

void anon_vma_interval_tree_insert(anon_vma_chain* node, rb_root* root) {
  rb_node** link = &root->rb_node;
  rb_node* parent = nullptr;
  u32 start = start_of(node), last = last_of(node);
  while (*link) {
    parent = *link;
    anon_vma_chain* p = chain_of(parent);
    if (p->rb_subtree_last < last) p->rb_subtree_last = last;
    link = start < start_of(p) ? &parent->rb_left : &parent->rb_right;
  }
  node->rb_subtree_last = last;
  rb_link_node(&node->rb, parent, link);
  rb_insert_augmented(&node->rb, root, &callbacks);
}

void anon_vma_interval_tree_remove(anon_vma_chain* node, rb_root* root) {
  rb_erase_augmented(&node->rb, root, &callbacks);
}

anon_vma_chain* anon_vma_interval_tree_iter_first(rb_root* root, u32 start, u32 last) {
  if (!root->rb_node) return nullptr;
  anon_vma_chain* node = chain_of(root->rb_node);
  if (node->rb_subtree_last < start) return nullptr;
  return subtree_search(node, start, last);
}

anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* node, u32 start, u32 last) {
  rb_node* rb = node->rb.rb_right;
  for (;;) {
    if (rb) {
      anon_vma_chain* right = chain_of(rb);
      if (start <= right->rb_subtree_last) return subtree_search(right, start, last);
    }
    // Climb until arriving from a left child.
    rb_node* prev;
    do {
      prev = &node->rb;
      rb = rb_parent(prev);
      if (!rb) return nullptr;
      node = chain_of(rb);
      rb = node->rb.rb_right;
    } while (prev == rb);
    if (last < start_of(node)) return nullptr;
    if (start <= last_of(node)) return node;
  }
}

}  // namespace zelvo
