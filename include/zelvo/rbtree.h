// Red-black trees whose nodes are embedded in their owners. Owners search
// and link themselves; the tree code only rebalances, erases and walks.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct rb_node {
  // The parent's address with the colour in bit 0 (0 red, 1 black).
  uintptr_t __rb_parent_color;
  rb_node* rb_right;
  rb_node* rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
  rb_node* rb_node;
};

inline constexpr uintptr_t RB_RED = 0;
inline constexpr uintptr_t RB_BLACK = 1;

inline rb_node* rb_parent(const rb_node* n) { return reinterpret_cast<rb_node*>(n->__rb_parent_color & ~uintptr_t{3}); }
inline bool rb_is_black(const rb_node* n) { return n->__rb_parent_color & RB_BLACK; }
inline bool rb_is_red(const rb_node* n) { return !rb_is_black(n); }

inline bool RB_EMPTY_ROOT(const rb_root* root) { return root->rb_node == nullptr; }

// A node whose parent word holds its own address is in no tree.
inline bool RB_EMPTY_NODE(const rb_node* n) { return n->__rb_parent_color == reinterpret_cast<uintptr_t>(n); }
inline void RB_CLEAR_NODE(rb_node* n) { n->__rb_parent_color = reinterpret_cast<uintptr_t>(n); }

// Links node as a red leaf under parent, in the child slot *link.
inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** link) {
  node->__rb_parent_color = reinterpret_cast<uintptr_t>(parent);
  node->rb_left = node->rb_right = nullptr;
  *link = node;
}

void rb_insert_color(rb_node* node, rb_root* root);
void rb_erase(rb_node* node, rb_root* root);

rb_node* rb_first(const rb_root* root);
rb_node* rb_last(const rb_root* root);
rb_node* rb_next(const rb_node* node);
rb_node* rb_prev(const rb_node* node);

void rb_replace_node(rb_node* victim, rb_node* replacement, rb_root* root);

// Frees every node of a tree, children before their parent and without
// rebalancing, and leaves the tree empty: for dropping a whole tree at once.
template <typename FreeNode>
void rb_free_all(rb_root* root, FreeNode free_node) {
  rb_node* n = root->rb_node;
  while (n) {
    if (n->rb_left) {
      n = n->rb_left;
      continue;
    }
    if (n->rb_right) {
      n = n->rb_right;
      continue;
    }
    rb_node* parent = rb_parent(n);
    if (parent) {
      if (parent->rb_left == n) parent->rb_left = nullptr;
      else parent->rb_right = nullptr;
    }
    free_node(n);
    n = parent;
  }
  root->rb_node = nullptr;
}

// The owner of an embedded node.
#define rb_entry(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - __builtin_offsetof(type, member))

}  // namespace zelvo
