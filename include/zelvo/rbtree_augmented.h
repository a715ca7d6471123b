// Red-black trees that keep a per-node summary of each subtree (largest gap,
// interval end). The owner supplies the callbacks and uses the augmented
// insert and erase below.
#pragma once

#include <zelvo/rbtree.h>

namespace zelvo {

struct rb_augment_callbacks {
  // Recomputes the summary of node and its ancestors up to, not including, stop.
  void (*propagate)(rb_node* node, rb_node* stop);
  // Gives new_node the summary of old_node.
  void (*copy)(rb_node* old_node, rb_node* new_node);
  // After a rotation in which new_node took old_node's place.
  void (*rotate)(rb_node* old_node, rb_node* new_node);
};

void __rb_insert_augmented(rb_node* node, rb_root* root, void (*rotate)(rb_node*, rb_node*));
void __rb_erase_color(rb_node* parent, rb_root* root, void (*rotate)(rb_node*, rb_node*));

inline void rb_insert_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* cb) {
  __rb_insert_augmented(node, root, cb->rotate);
}

// Unlinks node and returns where rebalancing must start (null when none).
rb_node* __rb_erase_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* cb);

inline void rb_erase_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* cb) {
  rb_node* rebalance = __rb_erase_augmented(node, root, cb);
  if (rebalance) __rb_erase_color(rebalance, root, cb->rotate);
}

}  // namespace zelvo
