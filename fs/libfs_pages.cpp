// Page-cache operations of the in-memory file systems, whose pages are
// their only storage: a page never read before is a hole of zeros, and a
// written page is simply dirty for good.
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

namespace zelvo {

int simple_readpage(file*, page* pg) {
  memset(page_address(pg), 0, PAGE_SIZE);
  flush_dcache_page(pg);
  SetPageUptodate(pg);
  unlock_page(pg);
  return 0;
}

int simple_write_begin(file*, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void**) {
  u32 index = static_cast<u32>(pos >> PAGE_SHIFT);
  page* pg = grab_cache_page_write_begin(mapping, index, flags);
  if (!pg) return -ENOMEM;
  *pagep = pg;
  if (!PageUptodate(pg) && len != PAGE_SIZE) {
    // The parts the write leaves alone must not show stale memory.
    u32 from = static_cast<u32>(pos & (PAGE_SIZE - 1));
    char* kaddr = static_cast<char*>(page_address(pg));
    memset(kaddr, 0, from);
    memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
    flush_dcache_page(pg);
  }
  return 0;
}

int simple_write_end(file*, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void*) {
  inode* inode = pg->mapping ? static_cast<address_space*>(pg->mapping)->host : mapping->host;
  s64 last_pos = pos + copied;
  // A short copy into a page that is not valid yet leaves garbage behind
  // the copied bytes: zero it so the page can be marked valid.
  if (!PageUptodate(pg)) {
    if (copied < len) {
      u32 from = static_cast<u32>(pos & (PAGE_SIZE - 1));
      memset(static_cast<char*>(page_address(pg)) + from + copied, 0, len - copied);
      flush_dcache_page(pg);
    }
    SetPageUptodate(pg);
  }
  // The size grows under i_mutex, which every writer holds.
  if (last_pos > inode->i_size) inode->i_size = last_pos;
  set_page_dirty(pg);
  unlock_page(pg);
  put_page(pg);
  return static_cast<int>(copied);
}

// The attributes of a file whose blocks are its cached pages.
int simple_getattr(vfsmount*, dentry* d, kstat* stat) {
  inode* inode = d->d_inode;
  generic_fillattr(inode, stat);
  stat->blocks = static_cast<u64>(inode->i_mapping->nrpages) << (PAGE_SHIFT - 9);
  return 0;
}

}  // namespace zelvo
