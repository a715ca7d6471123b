// Red-black tree rebalancing, erase and ordered walks.
#include <zelvo/rbtree_augmented.h>

namespace zelvo {

namespace {

uintptr_t pc_word(rb_node* parent, uintptr_t colour) { return reinterpret_cast<uintptr_t>(parent) | colour; }
uintptr_t colour_of(const rb_node* n) { return n->__rb_parent_color & 1; }

void set_parent(rb_node* n, rb_node* parent) { n->__rb_parent_color = pc_word(parent, colour_of(n)); }
void set_parent_color(rb_node* n, rb_node* parent, uintptr_t colour) { n->__rb_parent_color = pc_word(parent, colour); }
void set_black(rb_node* n) { n->__rb_parent_color |= RB_BLACK; }
rb_node* red_parent(rb_node* red) { return reinterpret_cast<rb_node*>(red->__rb_parent_color); }

// Points parent's slot that held old_child (or the root) at new_child.
void change_child(rb_node* old_child, rb_node* new_child, rb_node* parent, rb_root* root) {
  if (!parent) root->rb_node = new_child;
  else if (parent->rb_left == old_child) parent->rb_left = new_child;
  else parent->rb_right = new_child;
}

// new_node takes old_node's place and parent-and-colour word; old_node
// becomes new_node's child with the given colour.
void rotate_set_parents(rb_node* old_node, rb_node* new_node, rb_root* root, uintptr_t colour) {
  rb_node* parent = rb_parent(old_node);
  new_node->__rb_parent_color = old_node->__rb_parent_color;
  set_parent_color(old_node, new_node, colour);
  change_child(old_node, new_node, parent, root);
}

void no_rotate(rb_node*, rb_node*) {}

// The two mirror images of each rebalancing case differ only in which child
// is which. Side::in is the child on the side the case is about, Side::out
// the other one.
struct right_side;
struct left_side {
  using mirror = right_side;
  static rb_node*& in(rb_node* n) { return n->rb_left; }
  static rb_node*& out(rb_node* n) { return n->rb_right; }
};
struct right_side {
  using mirror = left_side;
  static rb_node*& in(rb_node* n) { return n->rb_right; }
  static rb_node*& out(rb_node* n) { return n->rb_left; }
};

using rotate_fn = void (*)(rb_node*, rb_node*);

// One step of insert rebalancing for a red node under a red parent that is
// its grandparent's Side::in child. Returns true when the tree is balanced.
template <typename Side>
bool insert_fixup(rb_node*& node, rb_node*& parent, rb_node* gparent, rb_root* root, rotate_fn rotate) {
  rb_node* uncle = Side::out(gparent);
  if (uncle && rb_is_red(uncle)) {
    set_parent_color(uncle, gparent, RB_BLACK);
    set_parent_color(parent, gparent, RB_BLACK);
    node = gparent;
    parent = rb_parent(node);
    set_parent_color(node, parent, RB_RED);
    return false;
  }
  rb_node* tmp = Side::out(parent);
  if (node == tmp) {  // node is on the inside: rotate it above its parent
    tmp = Side::in(node);
    Side::out(parent) = tmp;
    Side::in(node) = parent;
    if (tmp) set_parent_color(tmp, parent, RB_BLACK);
    set_parent_color(parent, node, RB_RED);
    rotate(parent, node);
    parent = node;
    tmp = Side::out(node);
  }
  // Rotate the parent above the grandparent.
  Side::in(gparent) = tmp;
  Side::out(parent) = gparent;
  if (tmp) set_parent_color(tmp, gparent, RB_BLACK);
  rotate_set_parents(gparent, parent, root, RB_RED);
  rotate(gparent, parent);
  return true;
}

void insert(rb_node* node, rb_root* root, rotate_fn rotate) {
  rb_node* parent = red_parent(node);
  for (;;) {
    if (!parent) {
      set_parent_color(node, nullptr, RB_BLACK);
      return;
    }
    if (rb_is_black(parent)) return;
    rb_node* gparent = red_parent(parent);
    bool done = parent == gparent->rb_left ? insert_fixup<left_side>(node, parent, gparent, root, rotate)
                                           : insert_fixup<right_side>(node, parent, gparent, root, rotate);
    if (done) return;
  }
}

// One step of erase rebalancing when parent's Side::in subtree lost a black
// level. Returns the next parent to fix, or null when the tree is balanced.
template <typename Side>
rb_node* erase_fixup(rb_node* parent, rb_root* root, rotate_fn rotate) {
  rb_node* sibling = Side::out(parent);
  if (rb_is_red(sibling)) {
    rb_node* tmp1 = Side::in(sibling);
    Side::out(parent) = tmp1;
    Side::in(sibling) = parent;
    set_parent_color(tmp1, parent, RB_BLACK);
    rotate_set_parents(parent, sibling, root, RB_RED);
    rotate(parent, sibling);
    sibling = tmp1;
  }
  rb_node* tmp1 = Side::out(sibling);
  if (!tmp1 || rb_is_black(tmp1)) {
    rb_node* tmp2 = Side::in(sibling);
    if (!tmp2 || rb_is_black(tmp2)) {
      set_parent_color(sibling, parent, RB_RED);
      if (rb_is_red(parent)) {
        set_black(parent);
        return nullptr;
      }
      return parent;  // the whole subtree lost a level: go up
    }
    // The sibling's inner child is red: rotate it above the sibling.
    tmp1 = Side::out(tmp2);
    Side::in(sibling) = tmp1;
    Side::out(tmp2) = sibling;
    Side::out(parent) = tmp2;
    if (tmp1) set_parent_color(tmp1, sibling, RB_BLACK);
    rotate(sibling, tmp2);
    tmp1 = sibling;
    sibling = tmp2;
  }
  // Rotate the sibling above the parent.
  rb_node* tmp2 = Side::in(sibling);
  Side::out(parent) = tmp2;
  Side::in(sibling) = parent;
  set_parent_color(tmp1, sibling, RB_BLACK);
  if (tmp2) set_parent(tmp2, parent);
  rotate_set_parents(parent, sibling, root, RB_BLACK);
  rotate(parent, sibling);
  return nullptr;
}

// Restores the black height after one side of parent lost a black level.
void erase_color(rb_node* parent, rb_root* root, rotate_fn rotate) {
  rb_node* node = nullptr;
  while (parent) {
    rb_node* up = node != parent->rb_right ? erase_fixup<left_side>(parent, root, rotate)
                                           : erase_fixup<right_side>(parent, root, rotate);
    if (!up) return;
    node = up;
    parent = rb_parent(node);
  }
}

void no_propagate(rb_node*, rb_node*) {}
void no_copy(rb_node*, rb_node*) {}
const rb_augment_callbacks no_augment = {no_propagate, no_copy, no_rotate};

}  // namespace

rb_node* __rb_erase_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* cb) {
  rb_node* child = node->rb_right;
  rb_node* tmp = node->rb_left;
  rb_node* parent;
  rb_node* rebalance;
  uintptr_t pc;

  if (!tmp) {
    // At most one (right) child: it takes the node's place.
    pc = node->__rb_parent_color;
    parent = reinterpret_cast<rb_node*>(pc & ~uintptr_t{3});
    change_child(node, child, parent, root);
    if (child) {
      child->__rb_parent_color = pc;
      rebalance = nullptr;
    } else {
      rebalance = (pc & RB_BLACK) ? parent : nullptr;
    }
    tmp = parent;
  } else if (!child) {
    // Only a left child: it is red and takes the node's place and word.
    pc = node->__rb_parent_color;
    tmp->__rb_parent_color = pc;
    parent = reinterpret_cast<rb_node*>(pc & ~uintptr_t{3});
    change_child(node, tmp, parent, root);
    rebalance = nullptr;
    tmp = parent;
  } else {
    rb_node* successor = child;
    rb_node* child2;
    tmp = child->rb_left;
    if (!tmp) {
      // The right child is the successor and keeps its right subtree.
      parent = successor;
      child2 = successor->rb_right;
      cb->copy(node, successor);
    } else {
      do {
        parent = successor;
        successor = tmp;
        tmp = tmp->rb_left;
      } while (tmp);
      child2 = successor->rb_right;
      parent->rb_left = child2;
      successor->rb_right = child;
      set_parent(child, successor);
      cb->copy(node, successor);
      cb->propagate(parent, successor);
    }
    tmp = node->rb_left;
    successor->rb_left = tmp;
    set_parent(tmp, successor);

    pc = node->__rb_parent_color;
    tmp = reinterpret_cast<rb_node*>(pc & ~uintptr_t{3});
    change_child(node, successor, tmp, root);
    if (child2) {
      successor->__rb_parent_color = pc;
      set_parent_color(child2, parent, RB_BLACK);
      rebalance = nullptr;
    } else {
      uintptr_t pc2 = successor->__rb_parent_color;
      successor->__rb_parent_color = pc;
      rebalance = (pc2 & RB_BLACK) ? parent : nullptr;
    }
    tmp = successor;
  }
  cb->propagate(tmp, nullptr);
  return rebalance;
}

void rb_insert_color(rb_node* node, rb_root* root) { insert(node, root, no_rotate); }

void __rb_insert_augmented(rb_node* node, rb_root* root, void (*rotate)(rb_node*, rb_node*)) {
  insert(node, root, rotate);
}

void __rb_erase_color(rb_node* parent, rb_root* root, void (*rotate)(rb_node*, rb_node*)) {
  erase_color(parent, root, rotate);
}

void rb_erase(rb_node* node, rb_root* root) {
  rb_node* rebalance = __rb_erase_augmented(node, root, &no_augment);
  if (rebalance) erase_color(rebalance, root, no_rotate);
}

namespace {

// The last node in direction Side::in below n.
template <typename Side> rb_node* extreme(rb_node* n) {
  if (!n) return nullptr;
  while (Side::in(n)) n = Side::in(n);
  return n;
}

// The in-order neighbour in direction Side::in.
template <typename Side> rb_node* neighbour(const rb_node* node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (rb_node* n = Side::in(const_cast<rb_node*>(node))) return extreme<typename Side::mirror>(n);
  rb_node* parent;
  while ((parent = rb_parent(node)) && node == Side::in(parent)) node = parent;
  return parent;
}

}  // namespace

rb_node* rb_first(const rb_root* root) { return extreme<left_side>(root->rb_node); }
rb_node* rb_last(const rb_root* root) { return extreme<right_side>(root->rb_node); }
rb_node* rb_next(const rb_node* node) { return neighbour<right_side>(node); }
rb_node* rb_prev(const rb_node* node) { return neighbour<left_side>(node); }

void rb_replace_node(rb_node* victim, rb_node* replacement, rb_root* root) {
  rb_node* parent = rb_parent(victim);
  change_child(victim, replacement, parent, root);
  if (victim->rb_left) set_parent(victim->rb_left, replacement);
  if (victim->rb_right) set_parent(victim->rb_right, replacement);
  *replacement = *victim;
}

}  // namespace zelvo
