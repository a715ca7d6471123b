// Getting one page of a mapping: read through a filler, or made ready for
// a write.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/swap.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

// Steps 1 to 5 of a filler read: the page, its read started or done.
page* do_read_cache_page(address_space* mapping, u32 index, filler_t filler, void* data, gfp_t gfp) {
  for (;;) {
    page* pg = find_get_page(mapping, index);
    if (!pg) {
      pg = alloc_page(gfp | __GFP_COLD);
      if (!pg) return static_cast<page*>(ERR_PTR(-ENOMEM));
      int err = add_to_page_cache_lru(pg, mapping, index, gfp);
      if (err) {
        put_page(pg);
        if (err == -EEXIST) continue;
        return static_cast<page*>(ERR_PTR(err));
      }
      err = filler(data, pg);
      if (err < 0) {
        put_page(pg);
        return static_cast<page*>(ERR_PTR(err));
      }
      return pg;
    }
    if (PageUptodate(pg)) return pg;
    lock_page(pg);
    if (!pg->mapping) {
      // Truncated while we waited for the lock.
      unlock_page(pg);
      put_page(pg);
      continue;
    }
    if (PageUptodate(pg)) {
      unlock_page(pg);
      return pg;
    }
    int err = filler(data, pg);
    if (err < 0) {
      put_page(pg);
      return static_cast<page*>(ERR_PTR(err));
    }
    return pg;
  }
}

page* read_cache_page_async_gfp(address_space* mapping, u32 index, filler_t filler, void* data, gfp_t gfp) {
  page* pg = do_read_cache_page(mapping, index, filler, data, gfp);
  if (!IS_ERR(pg)) mark_page_accessed(pg);
  return pg;
}

// The filler's result is only known once the page is unlocked.
page* wait_on_page_read(page* pg) {
  if (IS_ERR(pg)) return pg;
  wait_on_page_locked(pg);
  if (!PageUptodate(pg)) {
    put_page(pg);
    return static_cast<page*>(ERR_PTR(-EIO));
  }
  return pg;
}

int readpage_filler(void* data, page* pg) {
  address_space* mapping = static_cast<address_space*>(pg->mapping);
  return mapping->a_ops->readpage(static_cast<file*>(data), pg);
}

}  // namespace

page* read_cache_page_async(address_space* mapping, u32 index, filler_t filler, void* data) {
  return read_cache_page_async_gfp(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

page* read_cache_page(address_space* mapping, u32 index, filler_t filler, void* data) {
  return wait_on_page_read(read_cache_page_async(mapping, index, filler, data));
}

page* read_cache_page_gfp(address_space* mapping, u32 index, gfp_t gfp) {
  return wait_on_page_read(read_cache_page_async_gfp(mapping, index, readpage_filler, nullptr, gfp));
}

page* read_mapping_page(address_space* mapping, u32 index, file* f) {
  return read_cache_page(mapping, index, readpage_filler, f);
}

page* grab_cache_page_write_begin(address_space* mapping, u32 index, u32 flags) {
  gfp_t gfp_mask = mapping_gfp_mask(mapping);
  if (bdi_cap_account_dirty(mapping->bdi)) gfp_mask |= __GFP_WRITE;
  gfp_t gfp_notmask = (flags & AOP_FLAG_NOFS) ? __GFP_FS : 0;
  for (;;) {
    page* pg = find_lock_page(mapping, index);
    if (pg) {
      wait_for_stable_page(pg);
      return pg;
    }
    pg = alloc_page(gfp_mask & ~gfp_notmask);
    if (!pg) return nullptr;
    int status = add_to_page_cache_lru(pg, mapping, index, GFP_KERNEL & ~gfp_notmask);
    if (!status) {
      wait_for_stable_page(pg);
      return pg;
    }
    put_page(pg);
    if (status != -EEXIST) return nullptr;
  }
}

page* grab_cache_page_nowait(address_space* mapping, u32 index) {
  page* pg = find_get_page(mapping, index);
  if (pg) {
    if (trylock_page(pg)) return pg;
    put_page(pg);
    return nullptr;
  }
  pg = alloc_page(mapping_gfp_mask(mapping) & ~__GFP_FS);
  if (pg && add_to_page_cache_lru(pg, mapping, index, GFP_NOFS)) {
    put_page(pg);
    pg = nullptr;
  }
  return pg;
}

int pagecache_write_begin(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep,
                          void** fsdata) {
  return mapping->a_ops->write_begin(f, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata) {
  mark_page_accessed(pg);
  return mapping->a_ops->write_end(f, mapping, pos, len, copied, pg, fsdata);
}

}  // namespace zelvo
