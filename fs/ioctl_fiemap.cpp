// Helpers with which file systems answer an extent-map request: the check
// of the request flags and the reporting of one extent into the user's
// array.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/buffer_head.h>
#include <zelvo/fiemap.h>
#include <zelvo/fs.h>

namespace zelvo {

int fiemap_check_flags(fiemap_info* fieinfo, u32 fs_flags) {
  u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
  if (incompat) {
    fieinfo->fi_flags = incompat;
    return -EBADR;
  }
  return 0;
}

int fiemap_fill_next_extent(fiemap_info* info, u64 logical, u64 phys, u64 len, u32 flags) {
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

namespace {

// A run of mapped blocks waiting to be reported (len 0: none yet).
struct block_run {
  u64 lblk, pblk, len;
};

int report_run(inode* inode, fiemap_info* info, const block_run& run, u32 flags) {
  u32 bits = inode->i_blkbits;
  return fiemap_fill_next_extent(info, run.lblk << bits, run.pblk << bits, run.len << bits, flags);
}

}  // namespace

int generic_block_fiemap(inode* inode, fiemap_info* info, u64 start, u64 len,
                         int (*get_block)(struct inode*, u64, buffer_head*, int)) {
  int err = fiemap_check_flags(info, FIEMAP_FLAG_SYNC);
  if (err) return err;
  u32 bits = inode->i_blkbits;
  u64 blocks = (static_cast<u64>(i_size_read(inode)) + (1u << bits) - 1) >> bits;
  if (!len || !blocks || start >> bits >= blocks) return 0;
  u64 last = start + len - 1 < start ? ~0ull >> bits : (start + len - 1) >> bits;
  if (last > blocks - 1) last = blocks - 1;
  // At most this many blocks per lookup, so that the byte count fits.
  u64 most = 0x80000000ull >> bits;
  block_run run{0, 0, 0};
  for (u64 block = start >> bits; block <= last;) {
    buffer_head map{};
    u64 want = last - block + 1;
    map.b_size = static_cast<u32>((want < most ? want : most) << bits);
    err = get_block(inode, block, &map, 0);
    if (err < 0) return err;
    if (!buffer_mapped(&map)) {
      block++;
      continue;
    }
    u64 n = map.b_size >> bits;
    if (!n) n = 1;
    if (run.len && run.lblk + run.len == block && run.pblk + run.len == map.b_blocknr) {
      run.len += n;
    } else {
      if (run.len && (err = report_run(inode, info, run, 0))) return err < 0 ? err : 0;
      run = {block, map.b_blocknr, n};
    }
    block += n;
  }
  if (!run.len) return 0;
  // The run that reaches the file's last block ends the map.
  err = report_run(inode, info, run, run.lblk + run.len >= blocks ? FIEMAP_EXTENT_LAST : 0);
  return err < 0 ? err : 0;
}

}  // namespace zelvo
