// Node and tag helpers shared by the radix tree's update and walk code.
#pragma once

#include <zelvo/bitmap.h>
#include <zelvo/radix_tree.h>

namespace zelvo {

// The largest index a tree of each height covers.
extern u32 height_to_maxindex[RADIX_TREE_MAX_PATH + 1];

namespace radix_tree_detail {

inline constexpr gfp_t ROOT_GFP_MASK = (1u << RADIX_TREE_ROOT_TAG_SHIFT) - 1;

inline u32 maxindex(u32 height) { return height_to_maxindex[height]; }

inline radix_tree_node* indirect_to_ptr(const void* ptr) {
  return reinterpret_cast<radix_tree_node*>(reinterpret_cast<uintptr_t>(ptr) & ~RADIX_TREE_INDIRECT_PTR);
}
inline radix_tree_node* ptr_to_indirect(radix_tree_node* node) {
  return reinterpret_cast<radix_tree_node*>(reinterpret_cast<uintptr_t>(node) | RADIX_TREE_INDIRECT_PTR);
}

inline void tag_set(radix_tree_node* node, u32 tag, u32 offset) { __set_bit(offset, node->tags[tag]); }
inline void tag_clear(radix_tree_node* node, u32 tag, u32 offset) { __clear_bit(offset, node->tags[tag]); }
inline bool tag_get(const radix_tree_node* node, u32 tag, u32 offset) { return test_bit(offset, node->tags[tag]); }
inline bool any_tag_set(const radix_tree_node* node, u32 tag) {
  for (u32 word : node->tags[tag])
    if (word) return true;
  return false;
}

inline gfp_t root_tag_bit(u32 tag) { return 1u << (RADIX_TREE_ROOT_TAG_SHIFT + tag); }
inline void root_tag_set(radix_tree* root, u32 tag) { root->gfp_mask |= root_tag_bit(tag); }
inline void root_tag_clear(radix_tree* root, u32 tag) { root->gfp_mask &= ~root_tag_bit(tag); }
inline void root_tag_clear_all(radix_tree* root) { root->gfp_mask &= ROOT_GFP_MASK; }
inline bool root_tag_get(const radix_tree* root, u32 tag) { return root->gfp_mask & root_tag_bit(tag); }

inline u32 slot_offset(u32 index, u32 shift) { return shift >= 32 ? 0 : (index >> shift) & RADIX_TREE_MAP_MASK; }

}  // namespace radix_tree_detail
}  // namespace zelvo
