// Radix trees. A tree of height H resolves the index 6 bits per level, the
// top node taking the highest bits; a tree holding only index 0 keeps the
// item in the root pointer and needs no node. New nodes and items are
// published with a store barrier once complete, and nodes are freed only
// after a grace period, so that readers under RCU need no lock.
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/config.h>
#include <zelvo/errno.h>
#include <zelvo/radix_tree.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

#include "radix_tree_internal.h"

namespace zelvo {

u32 height_to_maxindex[RADIX_TREE_MAX_PATH + 1];

using namespace radix_tree_detail;

namespace {

kmem_cache* radix_tree_node_cachep;

struct radix_tree_preloads {
  u32 nr;
  radix_tree_node* nodes[RADIX_TREE_PRELOAD_SIZE];
};
radix_tree_preloads preloads[NR_CPUS];

// A zero-filled node: from this CPU's reserve when the root's flags cannot
// sleep, else (or when the reserve is empty) from the cache.
radix_tree_node* node_alloc(radix_tree* root) {
  gfp_t gfp_mask = root->gfp_mask & ROOT_GFP_MASK;
  radix_tree_node* node = nullptr;
  if (!(gfp_mask & __GFP_WAIT)) {
    radix_tree_preloads* rtp = &preloads[smp_processor_id()];
    if (rtp->nr) {
      node = rtp->nodes[--rtp->nr];
      rtp->nodes[rtp->nr] = nullptr;
    }
  }
  if (!node) node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
  BUG_ON(radix_tree_is_indirect_ptr(node));
  return node;
}

radix_tree_node* node_of_rcu(rcu_head* head) {
  return reinterpret_cast<radix_tree_node*>(reinterpret_cast<char*>(head) - __builtin_offsetof(radix_tree_node, rcu_head));
}

// Slot 0, its tags and the count are the only fields a freed node can still
// have set: clearing them keeps every node in the cache zero-filled.
void node_rcu_free(rcu_head* head) {
  radix_tree_node* node = node_of_rcu(head);
  for (u32 tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) tag_clear(node, tag, 0);
  node->slots[0] = nullptr;
  node->count = 0;
  kmem_cache_free(radix_tree_node_cachep, node);
}

void node_free(radix_tree_node* node) { call_rcu(&node->rcu_head, node_rcu_free); }

void node_ctor(void* node) { memset(node, 0, sizeof(radix_tree_node)); }

// Adds levels at the top until the tree covers index.
int extend(radix_tree* root, u32 index) {
  u32 height = root->height + 1;
  while (index > maxindex(height)) height++;
  if (!root->rnode) {
    root->height = height;
    return 0;
  }
  do {
    u32 newheight = root->height + 1;
    radix_tree_node* node = node_alloc(root);
    if (!node) return -ENOMEM;
    for (u32 tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      if (root_tag_get(root, tag)) tag_set(node, tag, 0);
    node->height = newheight;
    node->count = 1;
    node->parent = nullptr;
    void* old = root->rnode;
    if (newheight > 1) {
      old = indirect_to_ptr(old);
      static_cast<radix_tree_node*>(old)->parent = node;
    }
    node->slots[0] = old;
    rcu_assign_pointer(root->rnode, ptr_to_indirect(node));
    root->height = newheight;
  } while (height > root->height);
  return 0;
}

// While the top node holds only slot 0, its child becomes the top.
void shrink(radix_tree* root) {
  while (root->height > 0) {
    radix_tree_node* top = indirect_to_ptr(root->rnode);
    if (top->count != 1 || !top->slots[0]) break;
    void* child = top->slots[0];
    if (root->height > 1) {
      static_cast<radix_tree_node*>(child)->parent = nullptr;
      child = ptr_to_indirect(static_cast<radix_tree_node*>(child));
    }
    rcu_assign_pointer(root->rnode, static_cast<radix_tree_node*>(child));
    root->height--;
    // A reader still on the old top finds a marked pointer there and
    // restarts from the root, rather than taking an item from a dying node.
    if (root->height == 0) top->slots[0] = ptr_to_indirect(static_cast<radix_tree_node*>(top->slots[0]));
    node_free(top);
  }
}

void* lookup_element(radix_tree* root, u32 index, bool want_slot) {
  radix_tree_node* node = rcu_dereference(root->rnode);
  if (!node) return nullptr;
  if (!radix_tree_is_indirect_ptr(node)) {
    if (index > 0) return nullptr;
    return want_slot ? static_cast<void*>(&root->rnode) : node;
  }
  node = indirect_to_ptr(node);
  u32 height = node->height;  // the root's height may be changing under us
  if (height > RADIX_TREE_MAX_PATH || index > maxindex(height)) return nullptr;
  void** slot;
  for (u32 shift = (height - 1) * RADIX_TREE_MAP_SHIFT;; shift -= RADIX_TREE_MAP_SHIFT) {
    slot = &node->slots[slot_offset(index, shift)];
    void* next = rcu_dereference(*slot);
    if (!next) return nullptr;
    if (!shift) return want_slot ? static_cast<void*>(slot) : indirect_to_ptr(next);
    node = static_cast<radix_tree_node*>(next);
  }
}

void check_tag(u32 tag) { BUG_ON(tag >= RADIX_TREE_MAX_TAGS); }

}  // namespace

void radix_tree_init() {
  if (radix_tree_node_cachep) return;
  radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                             SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, node_ctor);
  for (u32 height = 0; height <= RADIX_TREE_MAX_PATH; height++) {
    u32 bits = height * RADIX_TREE_MAP_SHIFT;
    height_to_maxindex[height] = bits >= 32 ? ~0u : (1u << bits) - 1;
  }
}

int radix_tree_preload(gfp_t gfp_mask) {
  radix_tree_preloads* rtp = &preloads[smp_processor_id()];
  while (rtp->nr < RADIX_TREE_PRELOAD_SIZE) {
    auto* node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
    if (!node) return -ENOMEM;
    rtp = &preloads[smp_processor_id()];
    if (rtp->nr < RADIX_TREE_PRELOAD_SIZE) rtp->nodes[rtp->nr++] = node;
    else kmem_cache_free(radix_tree_node_cachep, node);
  }
  return 0;
}

int radix_tree_insert(radix_tree* root, u32 index, void* item) {
  BUG_ON(radix_tree_is_indirect_ptr(item));
  if (index > maxindex(root->height)) {
    int error = extend(root, index);
    if (error) return error;
  }

  radix_tree_node* node = nullptr;
  radix_tree_node* slot = indirect_to_ptr(root->rnode);
  u32 offset = 0;
  for (u32 height = root->height; height > 0; height--) {
    if (!slot) {
      slot = node_alloc(root);
      if (!slot) return -ENOMEM;
      slot->height = height;
      slot->parent = node;
      if (node) {
        rcu_assign_pointer(node->slots[offset], static_cast<void*>(slot));
        node->count++;
      } else {
        rcu_assign_pointer(root->rnode, ptr_to_indirect(slot));
      }
    }
    offset = slot_offset(index, (height - 1) * RADIX_TREE_MAP_SHIFT);
    node = slot;
    slot = static_cast<radix_tree_node*>(node->slots[offset]);
  }
  if (slot) return -EEXIST;

  if (node) {
    node->count++;
    rcu_assign_pointer(node->slots[offset], item);
    BUG_ON(tag_get(node, 0, offset));
    BUG_ON(tag_get(node, 1, offset));
  } else {
    rcu_assign_pointer(root->rnode, static_cast<radix_tree_node*>(item));
    BUG_ON(root_tag_get(root, 0));
    BUG_ON(root_tag_get(root, 1));
  }
  return 0;
}

void* radix_tree_lookup(radix_tree* root, u32 index) { return lookup_element(root, index, false); }

void** radix_tree_lookup_slot(radix_tree* root, u32 index) {
  return static_cast<void**>(lookup_element(root, index, true));
}

void* radix_tree_tag_set(radix_tree* root, u32 index, u32 tag) {
  check_tag(tag);
  u32 height = root->height;
  BUG_ON(index > maxindex(height));
  radix_tree_node* slot = indirect_to_ptr(root->rnode);
  for (; height > 0; height--) {
    u32 offset = slot_offset(index, (height - 1) * RADIX_TREE_MAP_SHIFT);
    if (!tag_get(slot, tag, offset)) tag_set(slot, tag, offset);
    slot = static_cast<radix_tree_node*>(slot->slots[offset]);
    BUG_ON(!slot);
  }
  if (slot && !root_tag_get(root, tag)) root_tag_set(root, tag);
  return slot;
}

namespace {

// The item at index in a tree of the given height (at least 1), with the
// leaf node that holds it and its offset there; null when there is none.
radix_tree_node* descend(radix_tree* root, u32 index, u32 height, radix_tree_node** node, u32* offset) {
  radix_tree_node* slot = indirect_to_ptr(root->rnode);
  for (; height > 0; height--) {
    if (!slot) return nullptr;
    *offset = slot_offset(index, (height - 1) * RADIX_TREE_MAP_SHIFT);
    *node = slot;
    slot = static_cast<radix_tree_node*>(slot->slots[*offset]);
  }
  return slot;
}

}  // namespace

void* radix_tree_tag_clear(radix_tree* root, u32 index, u32 tag) {
  check_tag(tag);
  u32 height = root->height;
  if (index > maxindex(height)) return nullptr;
  radix_tree_node* node = nullptr;
  u32 offset = 0;
  radix_tree_node* slot = descend(root, index, height, &node, &offset);
  if (!slot) return nullptr;

  // Clears upwards while the node has no other slot with the tag.
  for (; node; node = node->parent) {
    if (!tag_get(node, tag, offset)) return slot;
    tag_clear(node, tag, offset);
    if (any_tag_set(node, tag)) return slot;
    index >>= RADIX_TREE_MAP_SHIFT;
    offset = index & RADIX_TREE_MAP_MASK;
  }
  root_tag_clear(root, tag);
  return slot;
}

int radix_tree_tag_get(radix_tree* root, u32 index, u32 tag) {
  check_tag(tag);
  if (!root_tag_get(root, tag)) return 0;
  radix_tree_node* node = rcu_dereference(root->rnode);
  if (!node) return 0;
  if (!radix_tree_is_indirect_ptr(node)) return index == 0;
  node = indirect_to_ptr(node);
  u32 height = node->height;
  if (height > RADIX_TREE_MAX_PATH || index > maxindex(height)) return 0;
  for (u32 shift = (height - 1) * RADIX_TREE_MAP_SHIFT;; shift -= RADIX_TREE_MAP_SHIFT) {
    u32 offset = slot_offset(index, shift);
    if (!tag_get(node, tag, offset)) return 0;
    if (!shift) return 1;
    node = static_cast<radix_tree_node*>(rcu_dereference(node->slots[offset]));
    if (!node) return 0;
  }
}

int radix_tree_tagged(radix_tree* root, u32 tag) {
  check_tag(tag);
  return root_tag_get(root, tag);
}

void* radix_tree_delete(radix_tree* root, u32 index) {
  u32 height = root->height;
  if (index > maxindex(height)) return nullptr;
  if (height == 0) {
    void* item = root->rnode;
    root_tag_clear_all(root);
    RCU_INIT_POINTER(root->rnode, nullptr);
    return item;
  }

  radix_tree_node* node = nullptr;
  u32 offset = 0;
  radix_tree_node* slot = descend(root, index, height, &node, &offset);
  if (!slot) return nullptr;

  for (u32 tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
    if (tag_get(node, tag, offset)) radix_tree_tag_clear(root, index, tag);

  // Empties the slot, then frees each node left empty once its parent's slot
  // no longer points to it.
  radix_tree_node* to_free = nullptr;
  for (; node; node = node->parent) {
    RCU_INIT_POINTER(node->slots[offset], nullptr);
    node->count--;
    if (to_free) node_free(to_free);
    if (node->count) {
      if (node == indirect_to_ptr(root->rnode)) shrink(root);
      return slot;
    }
    to_free = node;
    index >>= RADIX_TREE_MAP_SHIFT;
    offset = index & RADIX_TREE_MAP_MASK;
  }
  root_tag_clear_all(root);
  root->height = 0;
  RCU_INIT_POINTER(root->rnode, nullptr);
  if (to_free) node_free(to_free);
  return slot;
}

}  // namespace zelvo
