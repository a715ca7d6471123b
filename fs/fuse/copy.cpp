// The device's copy engine: message bytes move between kernel memory and
// either the daemon's buffer (read and write) or pipe buffers (splice).
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/pipe.h>
#include <zelvo/printk.h>
#include <zelvo/rmap.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>

#include "fuse_i.h"

namespace zelvo {

namespace {

// A page the daemon splices out is ours alone: it is never stolen from the
// pipe.
int fuse_dev_pipe_buf_steal(pipe_info*, pipe_buf*) { return 1; }

// Appends up to size bytes to the last pipe buffer, or to a fresh page
// when it is full: the bytes taken, or the error.
int fill_pipe(fuse_copy_state* cs, const char* src, u32 size) {
  pipe_buf* buf = cs->nr_segs ? &cs->pipebufs[cs->nr_segs - 1] : nullptr;
  if (!buf || buf->len == PAGE_SIZE) {
    if (cs->nr_segs == cs->pipe->buffers) return -EIO;
    page* pg = alloc_page(GFP_USER);
    if (!pg) return -ENOMEM;
    buf = &cs->pipebufs[cs->nr_segs++];
    *buf = {};
    buf->page = pg;
    buf->ops = &fuse_dev_pipe_buf_ops;
  }
  u32 n = PAGE_SIZE - buf->len < size ? PAGE_SIZE - buf->len : size;
  memcpy(static_cast<char*>(page_address(buf->page)) + buf->len, src, n);
  buf->len += n;
  return static_cast<int>(n);
}

// Takes up to size bytes from the current pipe buffer (confirmed on first
// use): the bytes taken, or the error.
int drain_pipe(fuse_copy_state* cs, char* dst, u32 size) {
  if (cs->curbuf == cs->nr_segs) return -EIO;
  pipe_buf* buf = &cs->pipebufs[cs->curbuf];
  if (!cs->taken) {
    int err = buf->ops->confirm(cs->pipe, buf);
    if (err) return err;
  }
  u32 n = buf->len - cs->taken < size ? buf->len - cs->taken : size;
  void* addr = buf->ops->map(cs->pipe, buf, 0);
  memcpy(dst, static_cast<char*>(addr) + buf->offset + cs->taken, n);
  buf->ops->unmap(cs->pipe, buf, addr);
  cs->taken += n;
  if (cs->taken == buf->len) {
    cs->curbuf++;
    cs->taken = 0;
  }
  return static_cast<int>(n);
}

// Flags a page taken from a pipe may carry and still enter the page cache.
constexpr u32 STEAL_FLAGS_OK = (1u << PG_locked) | (1u << PG_referenced) | (1u << PG_uptodate) | (1u << PG_lru) |
                               (1u << PG_active) | (1u << PG_reclaim);

bool stolen_page_is_weird(const page* pg) {
  u32 flags = pg->flags & ((1u << NR_PAGEFLAGS) - 1);
  if (!page_mapped(pg) && !pg->mapping && page_count(pg) == 1 && !(flags & ~STEAL_FLAGS_OK)) return false;
  printk(KERN_WARNING "fuse: trying to steal weird page\n");
  printk(KERN_WARNING "  page=%p index=%li flags=%08lx, count=%i, mapcount=%i, mapping=%p\n",
         static_cast<const void*>(pg), static_cast<long>(pg->index), static_cast<unsigned long>(pg->flags),
         page_count(pg), page_mapcount(pg), pg->mapping);
  return true;
}

// A cached page that is mapped, private, dirty, under writeback or locked
// in memory cannot be swapped out of the cache under its users.
bool replaceable(const page* old) {
  return !WARN_ON(page_mapped(old)) && !WARN_ON(page_has_private(old)) && !WARN_ON(PageDirty(old)) &&
         !WARN_ON(PageWriteback(old)) && !WARN_ON(test_page_flag(old, PG_mlocked));
}

// The pipe's current buffer, a whole page of data, takes the place of the
// request's page k in the page cache instead of being copied into it: 1
// when it did, 0 when the data are to be copied, or the error.
int fuse_try_move_page(fuse_copy_state* cs, fuse_req* req, u32 k) {
  if (!cs->move_pages || cs->write || !cs->pipe || cs->taken || cs->curbuf == cs->nr_segs) return 0;
  pipe_buf* buf = &cs->pipebufs[cs->curbuf];
  if (buf->offset || buf->len != PAGE_SIZE) return 0;
  int err = buf->ops->confirm(cs->pipe, buf);
  if (err) return err;
  page* old = req->pages[k];
  if (!page_mapping_cache(old) || !PageLocked(old)) return 0;
  if (buf->ops->steal(cs->pipe, buf)) return 0;
  page* fresh = buf->page;
  // The buffer was confirmed and fills the page: every byte of it is the
  // daemon's data, whoever allocated it.
  if (!PageUptodate(fresh)) SetPageUptodate(fresh);
  clear_page_flag(fresh, PG_mappedtodisk);
  if (stolen_page_is_weird(fresh) || !replaceable(old) || replace_page_cache_page(old, fresh, GFP_KERNEL)) {
    unlock_page(fresh);
    return 0;
  }
  page_cache_get(fresh);  // the request's reference
  if (!(buf->flags & PIPE_BUF_FLAG_LRU)) lru_cache_add_file(fresh);
  cs->curbuf++;
  spin_lock(&cs->fc->lock);
  bool aborted = req->aborted;
  if (!aborted) req->pages[k] = fresh;
  spin_unlock(&cs->fc->lock);
  if (aborted) {
    // The data are in the cache all the same; the request keeps the old page.
    unlock_page(fresh);
    page_cache_release(fresh);
    return -ENOENT;
  }
  unlock_page(old);
  page_cache_release(old);
  return 1;
}

}  // namespace

const pipe_buf_ops fuse_dev_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = fuse_dev_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

void fuse_copy_init_user(fuse_copy_state* cs, bool write, u32 addr) {
  *cs = {};
  cs->write = write;
  cs->addr = addr;
}

void fuse_copy_init_pipe(fuse_copy_state* cs, bool write, pipe_info* pipe, pipe_buf* bufs, u32 nr_segs) {
  *cs = {};
  cs->write = write;
  cs->pipe = pipe;
  cs->pipebufs = bufs;
  cs->nr_segs = nr_segs;
}

int fuse_copy_one(fuse_copy_state* cs, void* val, u32 size) {
  if (!size) return 0;
  if (!cs->pipe) {
    unsigned long left = cs->write ? copy_to_user(cs->addr, val, size) : copy_from_user(val, cs->addr, size);
    if (left) return -EFAULT;
    cs->addr += size;
    return 0;
  }
  char* p = static_cast<char*>(val);
  while (size) {
    int n = cs->write ? fill_pipe(cs, p, size) : drain_pipe(cs, p, size);
    if (n < 0) return n;
    p += n;
    size -= static_cast<u32>(n);
  }
  return 0;
}

int fuse_copy_pages(fuse_copy_state* cs, fuse_req* req, u32 n) {
  // With zeroing, pages past the data are visited too, to be cleared.
  for (u32 k = 0; k < req->num_pages && (n || req->page_zeroing); ++k) {
    u32 offset = req->page_descs[k].offset;
    u32 len = req->page_descs[k].length;
    u32 chunk = len < n ? len : n;
    if (!offset && chunk == PAGE_SIZE) {
      int moved = fuse_try_move_page(cs, req, k);
      if (moved < 0) return moved;
      if (moved) {
        n -= chunk;
        continue;
      }
    }
    char* addr = static_cast<char*>(page_address(req->pages[k]));
    int err = fuse_copy_one(cs, addr + offset, chunk);
    if (err) return err;
    // No stale bytes survive a short reply into pages that are zeroed.
    if (!cs->write && req->page_zeroing && chunk < PAGE_SIZE - offset)
      memset(addr + offset + chunk, 0, PAGE_SIZE - offset - chunk);
    // User mappings of the page may sit at another cache colour.
    if (!cs->write) flush_dcache_page(req->pages[k]);
    n -= chunk;
  }
  return 0;
}

}  // namespace zelvo
