// Access advice on an open file: switches its readahead between normal,
// sequential and random, reads a range ahead, or drops a range's clean
// pages from the cache.
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/swap.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

enum : int {
  POSIX_FADV_NORMAL = 0,
  POSIX_FADV_RANDOM = 1,
  POSIX_FADV_SEQUENTIAL = 2,
  POSIX_FADV_WILLNEED = 3,
  POSIX_FADV_DONTNEED = 4,
  POSIX_FADV_NOREUSE = 5,
};

}  // namespace

int vfs_fadvise(file* f, s64 offset, s64 len, int advice) {
  inode* inode = file_inode(f);
  if (S_ISFIFO(inode->i_mode)) return -ESPIPE;
  address_space* mapping = f->f_mapping;
  if (!mapping || len < 0) return -EINVAL;
  if (mapping->a_ops->get_xip_mem) {
    // Execute-in-place files have no cache to advise.
    return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE ? 0 : -EINVAL;
  }
  backing_dev_info* bdi = mapping->bdi;
  // A length of 0, or one that overflows, means to the end of the file.
  s64 endbyte = static_cast<s64>(static_cast<u64>(offset) + static_cast<u64>(len));
  if (!len || endbyte < len) {
    endbyte = -1;
  } else {
    endbyte--;
  }
  switch (advice) {
    case POSIX_FADV_NORMAL:
      f->f_ra.ra_pages = bdi->ra_pages;
      spin_lock(&f->f_lock);
      f->f_mode &= ~FM_RANDOM;
      spin_unlock(&f->f_lock);
      return 0;
    case POSIX_FADV_RANDOM:
      spin_lock(&f->f_lock);
      f->f_mode |= FM_RANDOM;
      spin_unlock(&f->f_lock);
      return 0;
    case POSIX_FADV_SEQUENTIAL:
      f->f_ra.ra_pages = bdi->ra_pages * 2;
      spin_lock(&f->f_lock);
      f->f_mode &= ~FM_RANDOM;
      spin_unlock(&f->f_lock);
      return 0;
    case POSIX_FADV_WILLNEED: {
      u32 start_index = static_cast<u32>(offset >> PAGE_SHIFT);
      u32 end_index = static_cast<u32>(static_cast<u64>(endbyte) >> PAGE_SHIFT);
      u32 nrpages = end_index - start_index + 1;
      if (!nrpages) nrpages = ~0u;
      force_page_cache_readahead(mapping, f, start_index, nrpages);
      return 0;
    }
    case POSIX_FADV_NOREUSE:
      return 0;
    case POSIX_FADV_DONTNEED: {
      // No device registers write congestion yet: start the writeback.
      __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
      // Only whole pages go.
      u64 start_index = (static_cast<u64>(offset) + PAGE_SIZE - 1) >> PAGE_SHIFT;
      u64 end_index = static_cast<u64>(endbyte) >> PAGE_SHIFT;
      if (endbyte == -1) end_index = 0xFFFFFFFFull;
      if (end_index >= start_index) {
        u32 s = static_cast<u32>(start_index), e = static_cast<u32>(end_index);
        u32 count = invalidate_mapping_pages(mapping, s, e);
        // Pages still waiting in a CPU's LRU batch are busy: drain and try
        // once more.
        if (count < end_index - start_index + 1) {
          lru_add_drain_all();
          invalidate_mapping_pages(mapping, s, e);
        }
      }
      return 0;
    }
    default:
      return -EINVAL;
  }
}

s32 sys_fadvise64_64(u32 fd, u32, u32 offset_low, u32 offset_high, u32 len_low, u32 len_high, u32 advice) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  s64 offset = static_cast<s64>((u64{offset_high} << 32) | offset_low);
  s64 len = static_cast<s64>((u64{len_high} << 32) | len_low);
  int ret = vfs_fadvise(f, offset, len, static_cast<int>(advice));
  fput_light(f, fput_needed);
  return ret;
}

}  // namespace zelvo
