// Radix trees: a map from 32-bit indices to item pointers in 64-slot nodes,
// with three tags per item summarised up the tree, so that tagged items are
// found without visiting untagged ones.
//
// One writer at a time per tree, under the owner's lock; lookups, tag reads,
// iteration and gang lookups need only an RCU read-side section.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/rcupdate.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 RADIX_TREE_MAP_SHIFT = 6;
inline constexpr u32 RADIX_TREE_MAP_SIZE = 1u << RADIX_TREE_MAP_SHIFT;
inline constexpr u32 RADIX_TREE_MAP_MASK = RADIX_TREE_MAP_SIZE - 1;
inline constexpr u32 RADIX_TREE_MAX_TAGS = 3;
inline constexpr u32 RADIX_TREE_TAG_LONGS = RADIX_TREE_MAP_SIZE / 32;
inline constexpr u32 RADIX_TREE_MAX_PATH = 6;
// Enough for one insertion: extension to the full height and a full path.
inline constexpr u32 RADIX_TREE_PRELOAD_SIZE = RADIX_TREE_MAX_PATH * 2 - 1;

// Bit 0 of the root pointer marks a node (the tree has height 1 or more);
// without it the root pointer is the item of index 0. Items have bit 0 clear.
inline constexpr uintptr_t RADIX_TREE_INDIRECT_PTR = 1;

// Bits 0-24 of a root's gfp_mask are the allocation flags for its nodes;
// bits 25-27 are the root tags.
inline constexpr u32 RADIX_TREE_ROOT_TAG_SHIFT = 25;

struct radix_tree_node {
  u32 height;  // 1 for a leaf node
  u32 count;   // slots in use
  union {
    radix_tree_node* parent;
    rcu_head rcu_head;  // once the node is on its way out
  };
  void* slots[RADIX_TREE_MAP_SIZE];
  u32 tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

struct radix_tree {
  u32 height;
  gfp_t gfp_mask;
  radix_tree_node* rnode;
};

inline void INIT_RADIX_TREE(radix_tree* root, gfp_t mask) {
  root->height = 0;
  root->gfp_mask = mask;
  root->rnode = nullptr;
}

inline bool radix_tree_is_indirect_ptr(const void* ptr) {
  return reinterpret_cast<uintptr_t>(ptr) & RADIX_TREE_INDIRECT_PTR;
}

void radix_tree_init();

// Fills this CPU's reserve of nodes, so that an insertion with a root whose
// flags cannot sleep succeeds under a spinlock. 0 or -ENOMEM.
int radix_tree_preload(gfp_t gfp_mask);
// Ends the section that radix_tree_preload began; the kernel is not
// preemptive, so there is nothing to undo.
inline void radix_tree_preload_end() {}

int radix_tree_insert(radix_tree* root, u32 index, void* item);
void* radix_tree_lookup(radix_tree* root, u32 index);
void** radix_tree_lookup_slot(radix_tree* root, u32 index);
void* radix_tree_delete(radix_tree* root, u32 index);

void* radix_tree_tag_set(radix_tree* root, u32 index, u32 tag);
void* radix_tree_tag_clear(radix_tree* root, u32 index, u32 tag);
int radix_tree_tag_get(radix_tree* root, u32 index, u32 tag);
int radix_tree_tagged(radix_tree* root, u32 tag);

u32 radix_tree_gang_lookup(radix_tree* root, void** results, u32 first_index, u32 max_items);
u32 radix_tree_gang_lookup_slot(radix_tree* root, void*** results, u32* indices, u32 first_index, u32 max_items);
u32 radix_tree_gang_lookup_tag(radix_tree* root, void** results, u32 first_index, u32 max_items, u32 tag);
u32 radix_tree_gang_lookup_tag_slot(radix_tree* root, void*** results, u32 first_index, u32 max_items, u32 tag);
u32 radix_tree_range_tag_if_tagged(radix_tree* root, u32* first_indexp, u32 last_index, u32 nr_to_tag, u32 iftag,
                                   u32 settag);
u32 radix_tree_next_hole(radix_tree* root, u32 index, u32 max_scan);
u32 radix_tree_prev_hole(radix_tree* root, u32 index, u32 max_scan);
// The index holding item, or all ones.
u32 radix_tree_locate_item(radix_tree* root, void* item);

// Chunked iteration: radix_tree_next_chunk finds the next slot and describes
// the run of slots after it in the same leaf (a chunk), which the loop walks
// with radix_tree_next_slot before asking for the next chunk.
struct radix_tree_iter {
  u32 index;       // index of the current slot
  u32 next_index;  // index just after the current chunk
  u32 tags;        // tag bits of the chunk from the current slot on
};

inline constexpr u32 RADIX_TREE_ITER_TAG_MASK = 0x00ff;
inline constexpr u32 RADIX_TREE_ITER_TAGGED = 0x0100;
inline constexpr u32 RADIX_TREE_ITER_CONTIG = 0x0200;

void** radix_tree_next_chunk(radix_tree* root, radix_tree_iter* iter, u32 flags);

inline void** radix_tree_iter_init(radix_tree_iter* iter, u32 start) {
  iter->index = 0;
  iter->next_index = start;
  return nullptr;
}

// The next slot of the current chunk, or null when the chunk is done.
inline void** radix_tree_next_slot(void** slot, radix_tree_iter* iter, u32 flags) {
  if (flags & RADIX_TREE_ITER_TAGGED) {
    iter->tags >>= 1;
    if (!iter->tags) return nullptr;
    u32 skip = static_cast<u32>(__builtin_ctz(iter->tags));
    if (skip && (flags & RADIX_TREE_ITER_CONTIG)) return nullptr;
    iter->tags >>= skip;
    iter->index += skip + 1;
    return slot + skip + 1;
  }
  u32 left = iter->next_index - iter->index - 1;  // wraps with the index space
  while (left--) {
    slot++;
    iter->index++;
    if (rcu_dereference(*slot)) return slot;
    if (flags & RADIX_TREE_ITER_CONTIG) {
      iter->next_index = 0;  // a hole ends a contiguous walk
      break;
    }
  }
  return nullptr;
}

#define radix_tree_for_each_chunk_slot(slot, root, iter, start, flags)                    \
  for ((slot) = ::zelvo::radix_tree_iter_init((iter), (start));                            \
       (slot) || ((slot) = ::zelvo::radix_tree_next_chunk((root), (iter), (flags)));      \
       (slot) = ::zelvo::radix_tree_next_slot((slot), (iter), (flags)))

#define radix_tree_for_each_slot(slot, root, iter, start) radix_tree_for_each_chunk_slot(slot, root, iter, start, 0)
#define radix_tree_for_each_contig(slot, root, iter, start) \
  radix_tree_for_each_chunk_slot(slot, root, iter, start, ::zelvo::RADIX_TREE_ITER_CONTIG)
#define radix_tree_for_each_tagged(slot, root, iter, start, tag) \
  radix_tree_for_each_chunk_slot(slot, root, iter, start, ::zelvo::RADIX_TREE_ITER_TAGGED | (tag))

}  // namespace zelvo
