// Helpers with which file systems answer an extent-map request: the check
// of the request flags and the reporting of one extent into the user's
// array.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fiemap.h>

namespace zelvo {

int fiemap_check_flags(fiemap_extent_info* fieinfo, u32 fs_flags) {
  u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
  if (incompat) {
    fieinfo->fi_flags = incompat;
    return -EBADR;
  }
  return 0;
}

int fiemap_fill_next_extent(fiemap_extent_info* info, u64 logical, u64 phys, u64 len, u32 flags) {
  // Counting only.
  if (info->fi_extents_max == 0) {
    info->fi_extents_mapped++;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
  }
  if (info->fi_extents_mapped >= info->fi_extents_max) return 1;
  // Flags that imply others.
  if (flags & FIEMAP_EXTENT_DELALLOC) flags |= FIEMAP_EXTENT_UNKNOWN;
  if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED) flags |= FIEMAP_EXTENT_ENCODED;
  if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL)) flags |= FIEMAP_EXTENT_NOT_ALIGNED;
  fiemap_extent extent{};
  extent.fe_logical = logical;
  extent.fe_physical = phys;
  extent.fe_length = len;
  extent.fe_flags = flags;
  u32 dest = info->fi_extents_start + info->fi_extents_mapped * static_cast<u32>(sizeof(extent));
  if (copy_to_user(dest, &extent, sizeof(extent))) return -EFAULT;
  info->fi_extents_mapped++;
  if (info->fi_extents_mapped == info->fi_extents_max) return 1;
  return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

}  // namespace zelvo
