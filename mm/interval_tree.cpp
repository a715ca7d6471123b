// The interval tree of a file mapping's shared linear areas: a red-black
// tree ordered by each area's first page offset, in which every node also
// keeps the largest last page offset of its subtree, so that an overlap
// query visits only subtrees that can hold a match.
#include <zelvo/mm.h>
#include <zelvo/rbtree_augmented.h>

namespace zelvo {

namespace {

vm_area_struct* vma_of(rb_node* rb) {
  return rb ? reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(rb) -
                                                offsetof(vm_area_struct, shared.linear.rb))
            : nullptr;
}
u32 start_of(const vm_area_struct* v) { return v->vm_pgoff; }
u32 last_of(const vm_area_struct* v) { return v->vm_pgoff + vma_pages(v) - 1; }
u32& subtree_last(vm_area_struct* v) { return v->shared.linear.rb_subtree_last; }
rb_node* rb_of(vm_area_struct* v) { return &v->shared.linear.rb; }

u32 compute_subtree_last(vm_area_struct* node) {
  u32 max = last_of(node);
  rb_node* rb = rb_of(node);
  if (rb->rb_left && subtree_last(vma_of(rb->rb_left)) > max) max = subtree_last(vma_of(rb->rb_left));
  if (rb->rb_right && subtree_last(vma_of(rb->rb_right)) > max) max = subtree_last(vma_of(rb->rb_right));
  return max;
}

void propagate(rb_node* rb, rb_node* stop) {
  while (rb != stop) {
    vm_area_struct* node = vma_of(rb);
    u32 last = compute_subtree_last(node);
    if (subtree_last(node) == last) break;
    subtree_last(node) = last;
    rb = rb_parent(rb);
  }
}
void copy(rb_node* old_node, rb_node* new_node) { subtree_last(vma_of(new_node)) = subtree_last(vma_of(old_node)); }
void rotate(rb_node* old_node, rb_node* new_node) {
  subtree_last(vma_of(new_node)) = subtree_last(vma_of(old_node));
  subtree_last(vma_of(old_node)) = compute_subtree_last(vma_of(old_node));
}
const rb_augment_callbacks callbacks = {propagate, copy, rotate};

// The leftmost node under node that overlaps [start, last], or null.
vm_area_struct* subtree_search(vm_area_struct* node, u32 start, u32 last) {
  for (;;) {
    rb_node* rb = rb_of(node);
    if (rb->rb_left) {
      vm_area_struct* left = vma_of(rb->rb_left);
      if (start <= subtree_last(left)) {
        node = left;
        continue;
      }
    }
    if (start_of(node) <= last) {
      if (start <= last_of(node)) return node;
      if (rb->rb_right) {
        node = vma_of(rb->rb_right);
        if (start <= subtree_last(node)) continue;
      }
    }
    return nullptr;
  }
}

}  // namespace

void vma_interval_tree_insert(vm_area_struct* node, rb_root* root) {
  rb_node** link = &root->rb_node;
  rb_node* parent = nullptr;
  u32 start = start_of(node), last = last_of(node);
  while (*link) {
    parent = *link;
    vm_area_struct* p = vma_of(parent);
    if (subtree_last(p) < last) subtree_last(p) = last;
    link = start < start_of(p) ? &parent->rb_left : &parent->rb_right;
  }
  subtree_last(node) = last;
  rb_link_node(rb_of(node), parent, link);
  rb_insert_augmented(rb_of(node), root, &callbacks);
}

void vma_interval_tree_remove(vm_area_struct* node, rb_root* root) {
  rb_erase_augmented(rb_of(node), root, &callbacks);
}

vm_area_struct* vma_interval_tree_iter_first(rb_root* root, u32 start, u32 last) {
  if (!root->rb_node) return nullptr;
  vm_area_struct* node = vma_of(root->rb_node);
  if (subtree_last(node) < start) return nullptr;
  return subtree_search(node, start, last);
}

vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* node, u32 start, u32 last) {
  rb_node* rb = rb_of(node)->rb_right;
  for (;;) {
    if (rb) {
      vm_area_struct* right = vma_of(rb);
      if (start <= subtree_last(right)) return subtree_search(right, start, last);
    }
    // Climb until arriving from a left child.
    rb_node* prev;
    do {
      prev = rb_of(node);
      rb = rb_parent(prev);
      if (!rb) return nullptr;
      node = vma_of(rb);
      rb = rb_of(node)->rb_right;
    } while (prev == rb);
    if (last < start_of(node)) return nullptr;
    if (start <= last_of(node)) return node;
  }
}

}  // namespace zelvo
