// What the page-cache files share among themselves.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/radix_tree.h>
#include <zelvo/swapfile.h>
#include <zelvo/types.h>
#include <zelvo/uio.h>

namespace zelvo {

// The allocation bits that matter to reclaim, kept when a page's own mask
// is reused for the tree nodes of its insertion.
inline constexpr gfp_t GFP_RECLAIM_MASK = 0x13EF0;

// Tree entries seen without the tree lock: bit 0 set means the tree was
// restructured under the reader (read the slot again); bit 1 set is an
// exceptional entry (a swap entry of a shared-memory mapping).
inline constexpr uintptr_t RADIX_TREE_EXCEPTIONAL_ENTRY = 2;
inline bool radix_tree_deref_retry(const void* entry) {
  return reinterpret_cast<uintptr_t>(entry) & RADIX_TREE_INDIRECT_PTR;
}
inline bool radix_tree_exceptional_entry(const void* entry) {
  return reinterpret_cast<uintptr_t>(entry) & RADIX_TREE_EXCEPTIONAL_ENTRY;
}
inline bool radix_tree_exception(const void* entry) {
  return reinterpret_cast<uintptr_t>(entry) & (RADIX_TREE_INDIRECT_PTR | RADIX_TREE_EXCEPTIONAL_ENTRY);
}
// A swap entry as a tmpfs file's tree holds it, and back.
inline void* swp_to_radix_entry(swap_entry e) {
  return reinterpret_cast<void*>((static_cast<uintptr_t>(e.val) << 2) | RADIX_TREE_EXCEPTIONAL_ENTRY);
}
inline swap_entry radix_to_swp_entry(const void* entry) {
  return {static_cast<u32>(reinterpret_cast<uintptr_t>(entry) >> 2)};
}

struct file;
struct address_space;

// The entry at index: a referenced page, a swap entry of a tmpfs file, or
// null.
void* find_get_entry(address_space* mapping, u32 index);
struct page;
// A reference on a page found without locks: refused while the count is 0.
bool page_cache_get_speculative(page* pg);

inline size_t iov_length(const iovec* iov, unsigned long nr_segs) {
  size_t ret = 0;
  for (unsigned long seg = 0; seg < nr_segs; seg++) ret += iov[seg].iov_len;
  return ret;
}

struct read_descriptor;
// Fills one segment from *ppos on, advancing it.
using segment_reader = void (*)(file* filp, s64* ppos, read_descriptor* desc);
// Reads the segments in turn, the first skip bytes of them being filled
// already (retval counts them), until one falls short or fails: the bytes
// read, or the first error when nothing was.
ssize_t read_segments(file* filp, const iovec* iov, unsigned long nr_segs, s64* ppos, size_t skip, ssize_t retval,
                      segment_reader read);

// Updates the access time of a read file unless it was opened O_NOATIME.
void file_accessed(file* f);

}  // namespace zelvo
