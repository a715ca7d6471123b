// Walks of radix trees: chunked iteration, gang lookups, range tagging,
// hole searches and reverse lookup. All of them but range tagging may run
// under RCU beside a writer.
#include <zelvo/radix_tree.h>

#include "radix_tree_internal.h"

namespace zelvo {

using namespace radix_tree_detail;

namespace {

inline constexpr u64 INDEX_LIMIT = u64{1} << 32;  // past the last index

// Whether slot offset of node is a hole for this walk.
bool is_hole(const radix_tree_node* node, u32 offset, u32 flags) {
  if (flags & RADIX_TREE_ITER_TAGGED) return !tag_get(node, flags & RADIX_TREE_ITER_TAG_MASK, offset);
  return !rcu_dereference(const_cast<radix_tree_node*>(node)->slots[offset]);
}

// The next non-hole slot of node after offset, or RADIX_TREE_MAP_SIZE.
u32 next_non_hole(const radix_tree_node* node, u32 offset, u32 flags) {
  while (++offset < RADIX_TREE_MAP_SIZE && is_hole(node, offset, flags)) {
  }
  return offset;
}

// The tag bits of a leaf from offset on; a chunk that starts in the first
// word is clipped to 32 slots.
void load_chunk_tags(radix_tree_iter* iter, const radix_tree_node* leaf, u32 tag, u32 offset) {
  u32 word = offset / 32, bit = offset % 32;
  iter->tags = leaf->tags[tag][word] >> bit;
  if (word < RADIX_TREE_TAG_LONGS - 1) {
    if (bit) iter->tags |= leaf->tags[tag][word + 1] << (32 - bit);
    iter->next_index = iter->index + 32;
  }
}

}  // namespace

void** radix_tree_next_chunk(radix_tree* root, radix_tree_iter* iter, u32 flags) {
  u32 tag = flags & RADIX_TREE_ITER_TAG_MASK;
  if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag)) return nullptr;
  u64 index = iter->next_index;
  if (!index && iter->index) return nullptr;  // wrapped past the last index

  radix_tree_node* top = rcu_dereference(root->rnode);
  if (!radix_tree_is_indirect_ptr(top)) {
    if (!top || index) return nullptr;
    iter->index = 0;
    iter->next_index = 1;
    iter->tags = 1;
    return reinterpret_cast<void**>(&root->rnode);
  }
  top = indirect_to_ptr(top);

restart:
  u32 shift = (top->height - 1) * RADIX_TREE_MAP_SHIFT;
  if (top->height > RADIX_TREE_MAX_PATH || (index >> shift) >= RADIX_TREE_MAP_SIZE) return nullptr;
  radix_tree_node* node = top;
  u32 offset = static_cast<u32>(index >> shift);
  for (;;) {
    if (is_hole(node, offset, flags)) {
      if (flags & RADIX_TREE_ITER_CONTIG) return nullptr;
      offset = next_non_hole(node, offset, flags);
      u64 span = u64{1} << shift;
      index = (index & ~(span * RADIX_TREE_MAP_SIZE - 1)) + offset * span;
      if (index >= INDEX_LIMIT) return nullptr;
      if (offset == RADIX_TREE_MAP_SIZE) goto restart;
    }
    if (!shift) break;
    void* child = rcu_dereference(node->slots[offset]);
    if (!child) goto restart;
    node = static_cast<radix_tree_node*>(child);
    shift -= RADIX_TREE_MAP_SHIFT;
    offset = slot_offset(static_cast<u32>(index), shift);
  }

  iter->index = static_cast<u32>(index);
  iter->next_index = (static_cast<u32>(index) | RADIX_TREE_MAP_MASK) + 1;
  if (flags & RADIX_TREE_ITER_TAGGED) load_chunk_tags(iter, node, tag, offset);
  return &node->slots[offset];
}

u32 radix_tree_gang_lookup(radix_tree* root, void** results, u32 first_index, u32 max_items) {
  if (!max_items) return 0;
  u32 found = 0;
  radix_tree_iter iter;
  void** slot;
  radix_tree_for_each_slot(slot, root, &iter, first_index) {
    results[found] = indirect_to_ptr(rcu_dereference(*slot));
    if (results[found] && ++found == max_items) break;
  }
  return found;
}

u32 radix_tree_gang_lookup_slot(radix_tree* root, void*** results, u32* indices, u32 first_index, u32 max_items) {
  if (!max_items) return 0;
  u32 found = 0;
  radix_tree_iter iter;
  void** slot;
  radix_tree_for_each_slot(slot, root, &iter, first_index) {
    results[found] = slot;
    if (indices) indices[found] = iter.index;
    if (++found == max_items) break;
  }
  return found;
}

u32 radix_tree_gang_lookup_tag(radix_tree* root, void** results, u32 first_index, u32 max_items, u32 tag) {
  if (!max_items || tag >= RADIX_TREE_MAX_TAGS) return 0;
  u32 found = 0;
  radix_tree_iter iter;
  void** slot;
  radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
    results[found] = indirect_to_ptr(rcu_dereference(*slot));
    if (results[found] && ++found == max_items) break;
  }
  return found;
}

u32 radix_tree_gang_lookup_tag_slot(radix_tree* root, void*** results, u32 first_index, u32 max_items, u32 tag) {
  if (!max_items || tag >= RADIX_TREE_MAX_TAGS) return 0;
  u32 found = 0;
  radix_tree_iter iter;
  void** slot;
  radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
    results[found] = slot;
    if (++found == max_items) break;
  }
  return found;
}

u32 radix_tree_range_tag_if_tagged(radix_tree* root, u32* first_indexp, u32 last_index, u32 nr_to_tag, u32 iftag,
                                   u32 settag) {
  u32 height = root->height;
  if (iftag >= RADIX_TREE_MAX_TAGS || settag >= RADIX_TREE_MAX_TAGS) return 0;
  if (last_index > maxindex(height)) last_index = maxindex(height);
  u64 index = *first_indexp;
  if (index > last_index || !nr_to_tag) return 0;
  if (!root_tag_get(root, iftag)) {
    *first_indexp = last_index + 1;
    return 0;
  }
  if (height == 0) {
    *first_indexp = last_index + 1;
    root_tag_set(root, settag);
    return 1;
  }

  u32 tagged = 0;
  u32 shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
  radix_tree_node* node = indirect_to_ptr(root->rnode);
  // The lowest ancestor whose tag for the current path may still be clear.
  radix_tree_node* untagged_parent = nullptr;
  for (;;) {
    u32 offset = slot_offset(static_cast<u32>(index), shift);
    if (node->slots[offset] && tag_get(node, iftag, offset)) {
      if (shift) {
        untagged_parent = node;
        node = static_cast<radix_tree_node*>(node->slots[offset]);
        shift -= RADIX_TREE_MAP_SHIFT;
        continue;
      }
      tag_set(node, settag, offset);
      tagged++;
      // Tags the ancestors until one already has the tag; after that, the
      // path is tagged until the walk descends into another child.
      u32 up = static_cast<u32>(index);
      for (radix_tree_node* p = untagged_parent; p; p = p->parent) {
        up >>= RADIX_TREE_MAP_SHIFT;
        if (tag_get(p, settag, up & RADIX_TREE_MAP_MASK)) break;
        tag_set(p, settag, up & RADIX_TREE_MAP_MASK);
      }
      untagged_parent = nullptr;
    }
    // On to the next slot at this level, climbing out of finished nodes.
    index = ((index >> shift) + 1) << shift;
    if (index > last_index || index >= INDEX_LIMIT || tagged >= nr_to_tag) break;
    while (slot_offset(static_cast<u32>(index), shift) == 0) {
      node = node->parent;
      shift += RADIX_TREE_MAP_SHIFT;
    }
  }
  if (tagged) root_tag_set(root, settag);
  *first_indexp = static_cast<u32>(index);
  return tagged;
}

u32 radix_tree_next_hole(radix_tree* root, u32 index, u32 max_scan) {
  for (u32 i = 0; i < max_scan; i++) {
    if (!radix_tree_lookup(root, index)) break;
    if (++index == 0) break;
  }
  return index;
}

u32 radix_tree_prev_hole(radix_tree* root, u32 index, u32 max_scan) {
  for (u32 i = 0; i < max_scan; i++) {
    if (!radix_tree_lookup(root, index)) break;
    if (index-- == 0) break;
  }
  return index;
}

u32 radix_tree_locate_item(radix_tree* root, void* item) {
  radix_tree_iter iter;
  void** slot;
  rcu_read_lock();
  radix_tree_for_each_slot(slot, root, &iter, 0) {
    if (rcu_dereference(*slot) == item) {
      rcu_read_unlock();
      return iter.index;
    }
  }
  rcu_read_unlock();
  return ~0u;
}

}  // namespace zelvo
