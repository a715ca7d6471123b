// FUSE open files: OPEN and RELEASE, reads and writes carried to the
// daemon in chunks of at most max_read / max_write bytes, flush and fsync.
#include <asm/uaccess.h>
#include <zelvo/aio.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fremap.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mm.h>
#include <zelvo/uio.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>
#include <zelvo/pagefault.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>

#include "fuse_i.h"

namespace zelvo {

namespace {

int fuse_send_open(fuse_conn* fc, u64 nodeid, file* f, int opcode, fuse_open_out* outargp) {
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_open_in inarg = {};
  inarg.flags = f->f_flags & ~(O_CREAT | O_EXCL | O_NOCTTY);
  if (!fc->atomic_o_trunc) inarg.flags &= ~O_TRUNC;
  fuse_req_one(req, static_cast<u32>(opcode), nodeid, sizeof inarg, &inarg, sizeof(*outargp), outargp);
  return fuse_send_put(fc, req);
}

void fuse_release_end(fuse_conn*, fuse_req* req) {
  path_put(&req->misc.release.p);
}

// The last reference of an open file sends its RELEASE.
void fuse_file_put(fuse_file* ff) {
  if (atomic_dec_return(&ff->count)) return;
  fuse_req* req = ff->reserved_req;
  ff->reserved_req = nullptr;
  fuse_request_send_background(ff->fc, req);
  kfree(ff);
}

u32 write_in_size(fuse_conn* fc) {
  return fc->minor < 9 ? FUSE_COMPAT_WRITE_IN_SIZE : static_cast<u32>(sizeof(fuse_write_in));
}

// One READ into a kernel buffer: bytes read or the error.
ssize_t fuse_send_read(file* f, char* buf, u32 count, s64 pos) {
  fuse_conn* fc = get_fuse_conn(file_inode(f));
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return PTR_ERR(req);
  fuse_read_fill(req, f, pos, count, FUSE_READ);
  req->out.argvar = true;
  req->out.numargs = 1;
  req->out.args[0].size = count;
  req->out.args[0].value = buf;
  fuse_request_send(fc, req);
  ssize_t res = req->out.h.error ? req->out.h.error : static_cast<ssize_t>(req->out.args[0].size);
  fuse_put_request(fc, req);
  return res;
}

// Fills a WRITE of count bytes at pos through an open file; the caller
// names where the data come from (the second input argument).
void fuse_write_fill(fuse_req* req, fuse_file* ff, fuse_write_in* inarg, fuse_write_out* outarg, s64 pos, u32 count,
                     u32 open_flags, u32 write_flags) {
  inarg->fh = ff->fh;
  inarg->offset = static_cast<u64>(pos);
  inarg->size = count;
  inarg->write_flags = write_flags;
  inarg->flags = open_flags;
  req->in.h.opcode = FUSE_WRITE;
  req->in.h.nodeid = ff->nodeid;
  req->in.numargs = 2;
  req->in.args[0].size = write_in_size(ff->fc);
  req->in.args[0].value = inarg;
  req->in.args[1].size = count;
  req->in.args[1].value = nullptr;
  req->out.numargs = 1;
  req->out.args[0].size = sizeof *outarg;
  req->out.args[0].value = outarg;
}

// Pages spanned by len bytes from the user address addr.
u32 pages_spanned(u32 addr, size_t len) {
  return static_cast<u32>(((addr & (PAGE_SIZE - 1)) + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Request for direct I/O over len bytes at addr: room for the pages they
// span, at most 32.
fuse_req* direct_io_req(fuse_conn* fc, u32 addr, size_t len) {
  u32 npages = pages_spanned(addr, len);
  return fuse_get_req(fc, npages < FUSE_MAX_PAGES_PER_REQ ? npages : FUSE_MAX_PAGES_PER_REQ);
}

// Pins the user pages under up to n bytes from addr into the request's
// page vector, each descriptor naming the bytes it covers: the bytes
// pinned (stopping where the pages run out), or the error when none were.
ssize_t fuse_get_user_pages(fuse_req* req, u32 addr, u32 n, bool for_write) {
  u32 offset = addr & (PAGE_SIZE - 1);
  u32 npages = pages_spanned(addr, n);
  if (npages > req->max_pages) npages = req->max_pages;
  int got = get_user_pages_fast(addr & ~(PAGE_SIZE - 1), static_cast<int>(npages), for_write, req->pages);
  if (got <= 0) return got < 0 ? got : -EFAULT;
  u32 pinned = 0;
  for (u32 k = 0; k < static_cast<u32>(got); ++k, offset = 0) {
    u32 len = PAGE_SIZE - offset < n - pinned ? PAGE_SIZE - offset : n - pinned;
    req->page_descs[k] = {len, offset};
    pinned += len;
  }
  req->num_pages = static_cast<u32>(got);
  return pinned;
}

// Lets the pinned pages go; pages the daemon's data went into are dirty.
void fuse_release_user_pages(fuse_req* req, bool dirty) {
  for (u32 k = 0; k < req->num_pages; ++k) {
    if (dirty) set_page_dirty_lock(req->pages[k]);
    put_page(req->pages[k]);
  }
  req->num_pages = 0;
}

// One READ or WRITE of n bytes at pos whose data sit in the request's
// pinned pages: the count the daemon gave or took, or its error.
ssize_t fuse_send_direct(fuse_req* req, file* f, s64 pos, u32 n, bool write) {
  fuse_conn* fc = get_fuse_conn(file_inode(f));
  auto* ff = static_cast<fuse_file*>(f->private_data);
  fuse_write_out outarg = {};
  if (write) {
    fuse_write_fill(req, ff, &req->misc.write.in, &outarg, pos, n, f->f_flags, 0);
    req->in_pages = true;
  } else {
    fuse_read_fill(req, f, pos, n, FUSE_READ);
    req->out.argvar = true;
    req->out.numargs = 1;
    req->out.args[0].size = n;
    req->out_pages = true;
  }
  fuse_request_send(fc, req);
  ssize_t res = req->out.h.error;
  if (!res) res = write ? static_cast<ssize_t>(outarg.size) : static_cast<ssize_t>(req->out.args[0].size);
  // A daemon claiming more than the chunk is broken.
  if (res > static_cast<ssize_t>(n)) res = -EIO;
  return res;
}

// Direct I/O of one user buffer at *ppos: the daemon's data go straight
// between the caller's pinned pages and the device, in chunks of at most
// max_read or max_write bytes and 32 pages. The bytes moved (the position
// advanced by them) or the error. A short WRITE count is an error after
// what was written.
ssize_t fuse_direct_io(file* f, u32 ubuf, size_t count, s64* ppos, bool write) {
  fuse_conn* fc = get_fuse_conn(file_inode(f));
  u32 limit = write ? fc->max_write : fc->max_read;
  fuse_req* req = direct_io_req(fc, ubuf, count);
  if (IS_ERR(req)) return PTR_ERR(req);
  ssize_t total = 0, err = 0;
  s64 pos = *ppos;
  while (static_cast<size_t>(total) < count) {
    size_t left = count - static_cast<size_t>(total);
    u32 n = left < limit ? static_cast<u32>(left) : limit;
    u32 at = ubuf + static_cast<u32>(total);
    ssize_t pinned = fuse_get_user_pages(req, at, n, !write);
    if (pinned < 0) {
      err = pinned;
      break;
    }
    n = static_cast<u32>(pinned);
    ssize_t done = fuse_send_direct(req, f, pos, n, write);
    fuse_release_user_pages(req, !write);
    if (done < 0) {
      err = done;
      break;
    }
    total += done;
    pos += done;
    if (static_cast<u32>(done) < n) {
      if (write) err = -EIO;
      break;  // a short read is the end of the file
    }
    if (static_cast<size_t>(total) < count) {
      fuse_put_request(fc, req);
      req = direct_io_req(fc, ubuf + static_cast<u32>(total), count - static_cast<size_t>(total));
      if (IS_ERR(req)) {
        err = PTR_ERR(req);
        req = nullptr;
        break;
      }
    }
  }
  if (req) fuse_put_request(fc, req);
  if (total > 0) *ppos = pos;
  return total > 0 ? total : err;
}

ssize_t fuse_direct_read(file* f, u32 ubuf, size_t count, s64* ppos) {
  inode* i = file_inode(f);
  if (is_bad_inode(i)) return -EIO;
  ssize_t res = fuse_direct_io(f, ubuf, count, ppos, false);
  fuse_invalidate_attr(i);
  return res;
}

ssize_t fuse_direct_write(file* f, u32 ubuf, size_t count, s64* ppos) {
  inode* i = file_inode(f);
  if (is_bad_inode(i)) return -EIO;
  mutex_lock(&i->i_mutex);
  s64 pos = *ppos;
  ssize_t res = generic_write_checks(f, &pos, &count, 0);
  if (!res && count) {
    res = fuse_direct_io(f, ubuf, count, &pos, true);
    if (res > 0) {
      *ppos = pos;
      fuse_write_update_size(i, pos);
      // Whatever the page cache held of this range is stale now.
      invalidate_inode_pages2(i->i_mapping);
    }
  }
  fuse_invalidate_attr(i);
  mutex_unlock(&i->i_mutex);
  return res;
}

// O_DIRECT on a cached open: the same transfers segment by segment at the
// given offset (the caller holds the inode lock for writes).
ssize_t fuse_direct_IO(int rw, kiocb* iocb, const iovec* iov, s64 offset, unsigned long nr_segs) {
  file* f = iocb->ki_filp;
  ssize_t total = 0;
  for (unsigned long k = 0; k < nr_segs; ++k) {
    s64 pos = offset + total;
    ssize_t res = fuse_direct_io(f, iov[k].iov_base, iov[k].iov_len, &pos, rw == WRITE);
    if (res < 0) return total ? total : res;
    total += res;
    if (static_cast<size_t>(res) < iov[k].iov_len) break;
  }
  if (rw == WRITE && total > 0) fuse_write_update_size(file_inode(f), offset + total);
  fuse_invalidate_attr(file_inode(f));
  return total;
}

// ---- The page cache ------------------------------------------------------------------

// A short read means end of file: the cached size falls to it unless the
// attributes changed meanwhile.
void fuse_read_update_size(inode* i, s64 size, u64 attr_ver) {
  fuse_conn* fc = get_fuse_conn(i);
  fuse_inode* fi = get_fuse_inode(i);
  spin_lock(&fc->lock);
  if (fi->attr_version == attr_ver && size < i->i_size) {
    fi->attr_version = ++fc->attr_version;
    i_size_write(i, size);
  }
  spin_unlock(&fc->lock);
}

u64 read_attr_version(inode* i) {
  fuse_conn* fc = get_fuse_conn(i);
  spin_lock(&fc->lock);
  u64 v = get_fuse_inode(i)->attr_version;
  spin_unlock(&fc->lock);
  return v;
}

// Whether a page write of this index is queued or in flight.
bool fuse_page_is_writeback(inode* i, u32 index) {
  fuse_conn* fc = get_fuse_conn(i);
  fuse_inode* fi = get_fuse_inode(i);
  bool found = false;
  spin_lock(&fc->lock);
  fuse_req* req;
  list_for_each_entry(req, &fi->writepages, writepages_entry) {
    if (static_cast<u32>(req->misc.write.in.offset >> PAGE_SHIFT) == index) {
      found = true;
      break;
    }
  }
  spin_unlock(&fc->lock);
  return found;
}

// Until the daemon has the page written back, neither a read of it nor a
// new write to it may pass the one in flight.
void fuse_wait_on_page_writeback(inode* i, u32 index) {
  wait_event(&get_fuse_inode(i)->page_waitq, [i, index] { return !fuse_page_is_writeback(i, index); });
}

int fuse_readpage(file* f, page* pg) {
  inode* i = static_cast<address_space*>(pg->mapping)->host;
  int err = -EIO;
  if (!is_bad_inode(i)) {
    fuse_wait_on_page_writeback(i, pg->index);
    u64 attr_ver = read_attr_version(i);
    s64 pos = static_cast<s64>(pg->index) << PAGE_SHIFT;
    char* data = static_cast<char*>(page_address(pg));
    ssize_t got = fuse_send_read(f, data, PAGE_SIZE, pos);
    if (got >= 0) {
      // Whatever the daemon did not send reads as zeros.
      memset(data + got, 0, PAGE_SIZE - static_cast<u32>(got));
      if (got < static_cast<ssize_t>(PAGE_SIZE)) fuse_read_update_size(i, pos + got, attr_ver);
      SetPageUptodate(pg);
      err = 0;
    } else {
      err = static_cast<int>(got);
    }
    fuse_invalidate_attr(i);
  }
  unlock_page(pg);
  return err;
}

// The end of a read-ahead READ: the pages become up to date (or carry the
// error), unlocked and released; the open file's reference goes.
void fuse_readpages_end(fuse_conn*, fuse_req* req) {
  inode* i = req->inode;
  int err = req->out.h.error;
  u32 asked = req->misc.read_in.size, got = req->out.args[0].size;
  if (!err && got < asked) fuse_read_update_size(i, static_cast<s64>(req->misc.read_in.offset) + got, req->attr_ver);
  fuse_invalidate_attr(i);
  for (u32 k = 0; k < req->num_pages; ++k) {
    page* pg = req->pages[k];
    if (!err) SetPageUptodate(pg);
    else SetPageError(pg);
    unlock_page(pg);
    page_cache_release(pg);
  }
  if (req->ff) fuse_file_put(req->ff);
}

void fuse_send_readpages(fuse_req* req, file* f) {
  fuse_conn* fc = get_fuse_conn(req->inode);
  u32 count = req->num_pages * PAGE_SIZE;
  fuse_read_fill(req, f, static_cast<s64>(req->pages[0]->index) << PAGE_SHIFT, count, FUSE_READ);
  req->attr_ver = read_attr_version(req->inode);
  req->out_pages = true;
  req->page_zeroing = true;
  // The daemon may splice whole pages in to stand for the cached ones.
  req->page_replace = true;
  req->out.argvar = true;
  req->out.numargs = 1;
  req->out.args[0].size = count;
  req->out.args[0].value = nullptr;
  if (fc->async_read) {
    // In the background: several windows may be in flight at once, held to
    // the connection's background limit.
    req->ff = static_cast<fuse_file*>(f->private_data);
    fuse_file_get(req->ff);
    req->end = fuse_readpages_end;
    fuse_request_send_background(fc, req);
  } else {
    fuse_request_send(fc, req);
    fuse_readpages_end(fc, req);
    fuse_put_request(fc, req);
  }
}

fuse_req* readpages_req(fuse_conn* fc, inode* i, u32 nr_pages) {
  fuse_req* req = fuse_get_req(fc, nr_pages < FUSE_MAX_PAGES_PER_REQ ? nr_pages : FUSE_MAX_PAGES_PER_REQ);
  if (!IS_ERR(req)) req->inode = i;
  return req;
}

// Read-ahead: the window's pages go to the daemon in READs of consecutive
// pages, at most 32 pages and max_read bytes each.
int fuse_readpages(file* f, address_space* mapping, list_head* pages, u32 nr_pages) {
  inode* i = mapping->host;
  if (is_bad_inode(i)) return -EIO;
  fuse_conn* fc = get_fuse_conn(i);
  fuse_req* req = readpages_req(fc, i, nr_pages);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  u32 left = nr_pages;
  while (!list_empty(pages)) {
    page* pg = list_entry(pages->prev, page, lru);
    list_del(&pg->lru);
    --left;
    if (add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL)) {
      page_cache_release(pg);
      continue;
    }
    fuse_wait_on_page_writeback(i, pg->index);
    if (req->num_pages &&
        (req->num_pages == req->max_pages || (req->num_pages + 1) * PAGE_SIZE > fc->max_read ||
         req->pages[req->num_pages - 1]->index + 1 != pg->index)) {
      fuse_send_readpages(req, f);
      req = readpages_req(fc, i, left + 1);
      if (IS_ERR(req)) {
        // The page stays locked and out of date: a later read asks again.
        unlock_page(pg);
        page_cache_release(pg);
        return static_cast<int>(PTR_ERR(req));
      }
    }
    req->pages[req->num_pages] = pg;
    req->page_descs[req->num_pages++] = {PAGE_SIZE, 0};
  }
  if (req->num_pages) fuse_send_readpages(req, f);
  else fuse_put_request(fc, req);
  return 0;
}

ssize_t fuse_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos) {
  inode* i = iocb->ki_filp->f_mapping->host;
  fuse_conn* fc = get_fuse_conn(i);
  size_t count = 0;
  for (unsigned long k = 0; k < nr_segs; ++k) count += iov[k].iov_len;
  // The size decides where the cached read stops: ask for it when the read
  // reaches beyond what is known.
  if (fc->auto_inval_data || pos + static_cast<s64>(count) > i_size_read(i)) {
    int err = fuse_update_attributes(i, nullptr, iocb->ki_filp, nullptr);
    if (err) return err;
  }
  return generic_file_aio_read(iocb, iov, nr_segs, pos);
}

// ---- Writes through the page cache ------------------------------------------------------

// Copies the caller's data into locked page-cache pages for one WRITE: the
// bytes taken, or the error when none were.
ssize_t fuse_fill_write_pages(fuse_req* req, address_space* mapping, iov_iter* ii, s64 pos, u32 max_pages) {
  fuse_conn* fc = get_fuse_conn(mapping->host);
  u32 offset = static_cast<u32>(pos) & (PAGE_SIZE - 1);
  size_t count = 0;
  int err = 0;
  req->in_pages = true;
  do {
    u32 index = static_cast<u32>(pos >> PAGE_SHIFT);
    size_t bytes = PAGE_SIZE - offset;
    if (bytes > ii->count) bytes = ii->count;
    if (bytes > fc->max_write - count) bytes = fc->max_write - count;
  again:
    if (iov_iter_fault_in_readable(ii, bytes)) {
      err = -EFAULT;
      break;
    }
    page* pg = grab_cache_page_write_begin(mapping, index, 0);
    if (!pg) {
      err = -ENOMEM;
      break;
    }
    pagefault_disable();
    size_t tmp = iov_iter_copy_from_user_atomic(pg, ii, offset, bytes);
    pagefault_enable();
    if (!tmp) {
      // The copy stopped at a segment's end: retry within the segment.
      unlock_page(pg);
      page_cache_release(pg);
      size_t seg = iov_iter_single_seg_count(ii);
      bytes = bytes < seg ? bytes : seg;
      goto again;
    }
    req->pages[req->num_pages] = pg;
    req->page_descs[req->num_pages++] = {static_cast<u32>(tmp), offset};
    iov_iter_advance(ii, tmp);
    count += tmp;
    pos += static_cast<s64>(tmp);
    offset += static_cast<u32>(tmp);
    if (offset == PAGE_SIZE) offset = 0;
    if (!fc->big_writes) break;
  } while (ii->count && count < fc->max_write && req->num_pages < max_pages && offset == 0);
  return count > 0 ? static_cast<ssize_t>(count) : err;
}

// Sends the filled pages as one WRITE: the count the daemon took, or its
// error. Pages become up to date only when written whole; a page the
// daemon did not take stops being up to date, so that the next read asks
// the daemon instead of showing data it never stored.
ssize_t fuse_send_write_pages(fuse_req* req, file* f, inode* i, s64 pos, u32 count) {
  fuse_conn* fc = get_fuse_conn(i);
  auto* ff = static_cast<fuse_file*>(f->private_data);
  for (u32 k = 0; k < req->num_pages; ++k) fuse_wait_on_page_writeback(i, req->pages[k]->index);
  fuse_write_in inarg = {};
  fuse_write_out outarg = {};
  fuse_write_fill(req, ff, &inarg, &outarg, pos, count, f->f_flags, 0);  // the data are in the pages
  fuse_request_send(fc, req);
  if (!req->out.h.error && outarg.size > count) req->out.h.error = -EIO;
  u32 taken = req->out.h.error ? 0 : outarg.size;
  u32 at = 0;
  for (u32 k = 0; k < req->num_pages; ++k) {
    page* pg = req->pages[k];
    u32 offset = req->page_descs[k].offset;
    u32 len = req->page_descs[k].length;
    if (at + len > taken) ClearPageUptodate(pg);
    else if (!offset && len == PAGE_SIZE) SetPageUptodate(pg);
    at += len;
    unlock_page(pg);
    page_cache_release(pg);
  }
  return req->out.h.error ? req->out.h.error : static_cast<ssize_t>(outarg.size);
}

// Write-through: the data go to the page cache and to the daemon in the
// same call. The total written, or the error when nothing was.
ssize_t fuse_perform_write(file* f, address_space* mapping, iov_iter* ii, s64 pos) {
  inode* i = mapping->host;
  if (is_bad_inode(i)) return -EIO;
  fuse_conn* fc = get_fuse_conn(i);
  ssize_t res = 0;
  int err = 0;
  do {
    u32 offset = static_cast<u32>(pos) & (PAGE_SIZE - 1);
    size_t span = (offset + ii->count + PAGE_SIZE - 1) >> PAGE_SHIFT;
    u32 nr_pages = span < FUSE_MAX_PAGES_PER_REQ ? static_cast<u32>(span) : FUSE_MAX_PAGES_PER_REQ;
    fuse_req* req = fuse_get_req(fc, nr_pages);
    if (IS_ERR(req)) {
      err = static_cast<int>(PTR_ERR(req));
      break;
    }
    ssize_t count = fuse_fill_write_pages(req, mapping, ii, pos, nr_pages);
    if (count <= 0) {
      err = static_cast<int>(count);
    } else {
      ssize_t written = fuse_send_write_pages(req, f, i, pos, static_cast<u32>(count));
      if (written < 0) {
        err = static_cast<int>(written);
      } else {
        res += written;
        pos += written;
        if (written != count) err = -EIO;  // counted, then the short write fails
      }
    }
    fuse_put_request(fc, req);
  } while (!err && ii->count);
  if (res > 0) fuse_write_update_size(i, pos);
  fuse_invalidate_attr(i);
  return res > 0 ? res : err;
}

ssize_t fuse_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos) {
  file* f = iocb->ki_filp;
  address_space* mapping = f->f_mapping;
  inode* i = mapping->host;
  size_t ocount = 0;
  int err = generic_segment_checks(iov, &nr_segs, &ocount, 0 /* the data are read */);
  if (err) return err;
  size_t count = ocount;
  ssize_t written = 0;
  sb_start_write(i->i_sb);
  mutex_lock(&i->i_mutex);
  err = generic_write_checks(f, &pos, &count, 0);
  if (err || !count) goto out;
  err = file_remove_suid(f);
  if (err) goto out;
  err = file_update_time(f);
  if (err) goto out;
  if (f->f_flags & O_DIRECT) {
    written = generic_file_direct_write(iocb, iov, &nr_segs, pos, &iocb->ki_pos, count, ocount);
    if (written < 0 || static_cast<size_t>(written) == count) goto out;
    // The rest through the cache, then flushed and dropped from it.
    pos += written;
    iov_iter ii;
    iov_iter_init(&ii, iov, nr_segs, count - static_cast<size_t>(written), static_cast<size_t>(written));
    ssize_t buffered = fuse_perform_write(f, mapping, &ii, pos);
    if (buffered < 0) {
      err = static_cast<int>(buffered);
      goto out;
    }
    s64 endbyte = pos + buffered - 1;
    err = filemap_write_and_wait_range(mapping, pos, endbyte);
    if (err) goto out;
    invalidate_mapping_pages(mapping, static_cast<u32>(pos >> PAGE_SHIFT), static_cast<u32>(endbyte >> PAGE_SHIFT));
    written += buffered;
    iocb->ki_pos = pos + buffered;
  } else {
    iov_iter ii;
    iov_iter_init(&ii, iov, nr_segs, count, 0);
    written = fuse_perform_write(f, mapping, &ii, pos);
    if (written >= 0) iocb->ki_pos = pos + written;
  }
out:
  mutex_unlock(&i->i_mutex);
  sb_end_write(i->i_sb);
  return written ? written : err;
}

// ---- Pages written back from shared mappings --------------------------------------------

// The copy of a page write is done with (fc->lock held): it leaves the
// write lists and counters, and whoever waits for its index wakes.
void fuse_writepage_finish(fuse_req* req) {
  fuse_inode* fi = get_fuse_inode(req->inode);
  backing_dev_info* bdi = req->inode->i_mapping->bdi;
  list_del_init(&req->writepages_entry);
  __dec_bdi_stat(bdi, BDI_WRITEBACK);
  dec_zone_page_state(req->pages[0], NR_WRITEBACK_TEMP);
  bdi_writeout_inc(bdi);
  wake_up_all(&fi->page_waitq);
}

void fuse_writepage_free(fuse_conn*, fuse_req* req) {
  __free_page(req->pages[0]);
  fuse_file_put(req->ff);
}

// The daemon answered a page write: an error (or a page it did not take
// whole) is left on the mapping for a later fsync or close to report.
void fuse_writepage_end(fuse_conn* fc, fuse_req* req) {
  inode* i = req->inode;
  fuse_inode* fi = get_fuse_inode(i);
  int err = req->out.h.error;
  if (!err && req->misc.write.out.size < req->misc.write.in.size) err = -EIO;
  if (err) mapping_set_error(i->i_mapping, err);
  spin_lock(&fc->lock);
  fi->writectr--;
  fuse_writepage_finish(req);
  spin_unlock(&fc->lock);
  fuse_writepage_free(fc, req);
}

// Sends the first queued page write, or drops it unsent when the
// connection is gone or the page lies wholly beyond the end of the file
// (truncated meanwhile). Entered and left with fc->lock held.
void fuse_send_writepage(fuse_conn* fc, fuse_req* req) {
  inode* i = req->inode;
  fuse_inode* fi = get_fuse_inode(i);
  s64 size = i_size_read(i);
  s64 pos = static_cast<s64>(req->misc.write.in.offset);
  if (!fc->connected || pos >= size) {
    fuse_writepage_finish(req);
    spin_unlock(&fc->lock);
    fuse_writepage_free(fc, req);
    fuse_put_request(fc, req);
    spin_lock(&fc->lock);
    return;
  }
  u32 n = size - pos < static_cast<s64>(PAGE_SIZE) ? static_cast<u32>(size - pos) : PAGE_SIZE;
  req->misc.write.in.size = n;
  req->in.args[1].size = n;
  fi->writectr++;
  fuse_request_send_background_locked(fc, req);
}

// Pages dirtied through a shared mapping go to the daemon through an open
// file that may write. The content is copied to a page of its own, so the
// cached page's write-back ends at once; the copy waits on the inode's
// queue while truncation or fsync holds page writes off. The page stays
// locked.
int fuse_writepage_locked(page* pg) {
  address_space* mapping = static_cast<address_space*>(pg->mapping);
  inode* i = mapping->host;
  fuse_conn* fc = get_fuse_conn(i);
  fuse_inode* fi = get_fuse_inode(i);
  set_page_writeback(pg);
  fuse_req* req = fuse_request_alloc_nofs(1);
  page* tmp = req ? alloc_page(GFP_NOFS) : nullptr;
  if (!tmp) {
    if (req) fuse_request_free(req);
    end_page_writeback(pg);
    return -ENOMEM;
  }
  spin_lock(&fc->lock);
  fuse_file* ff = list_empty(&fi->write_files) ? nullptr : list_entry(fi->write_files.next, fuse_file, write_entry);
  if (ff) fuse_file_get(ff);
  spin_unlock(&fc->lock);
  if (!ff) {
    // No open file may write any more: nothing to send the page through.
    __free_page(tmp);
    fuse_request_free(req);
    end_page_writeback(pg);
    return 0;
  }
  s64 pos = static_cast<s64>(pg->index) << PAGE_SHIFT;
  fuse_write_fill(req, ff, &req->misc.write.in, &req->misc.write.out, pos, 0, 0, FUSE_WRITE_CACHE);
  memcpy(page_address(tmp), page_address(pg), PAGE_SIZE);
  req->in_pages = true;
  req->pages[0] = tmp;
  req->page_descs[0] = {PAGE_SIZE, 0};
  req->num_pages = 1;
  req->ff = ff;
  req->inode = i;
  req->end = fuse_writepage_end;
  __inc_bdi_stat(mapping->bdi, BDI_WRITEBACK);
  inc_zone_page_state(tmp, NR_WRITEBACK_TEMP);
  end_page_writeback(pg);
  spin_lock(&fc->lock);
  list_add(&req->writepages_entry, &fi->writepages);
  list_add_tail(&req->list, &fi->queued_writes);
  fuse_flush_writepages(i);
  spin_unlock(&fc->lock);
  return 0;
}

int fuse_writepage(page* pg, writeback_control*) {
  int err = fuse_writepage_locked(pg);
  unlock_page(pg);
  return err;
}

// A dirty page about to leave the cache is written first, and the daemon
// has it before the page goes, so that what a mapping wrote is not lost.
int fuse_launder_page(page* pg) {
  if (!clear_page_dirty_for_io(pg)) return 0;
  inode* i = static_cast<address_space*>(pg->mapping)->host;
  int err = fuse_writepage_locked(pg);
  if (!err) fuse_wait_on_page_writeback(i, pg->index);
  return err;
}

void fuse_vma_close(vm_area_struct* vma) { filemap_write_and_wait(vma->vm_file->f_mapping); }

// A page about to be written through a mapping waits for the write-back of
// its earlier content; the index comes from the mapping, not the page.
int fuse_page_mkwrite(vm_area_struct* vma, vm_fault* vmf) {
  fuse_wait_on_page_writeback(file_inode(vma->vm_file), vmf->pgoff);
  return 0;
}

const vm_operations_struct fuse_file_vm_ops = {
    .open = nullptr,
    .close = fuse_vma_close,
    .fault = filemap_fault,
    .page_mkwrite = fuse_page_mkwrite,
    .access = nullptr,
    .remap_pages = generic_file_remap_pages,
};

int fuse_file_mmap(file* f, vm_area_struct* vma) {
  if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE)) {
    // Write-back needs an open file that may write for as long as the
    // mapping lives.
    auto* ff = static_cast<fuse_file*>(f->private_data);
    fuse_inode* fi = get_fuse_inode(file_inode(f));
    spin_lock(&ff->fc->lock);
    if (list_empty(&ff->write_entry)) list_add(&ff->write_entry, &fi->write_files);
    spin_unlock(&ff->fc->lock);
  }
  if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
  vma->vm_ops = &fuse_file_vm_ops;
  return 0;
}

// Direct-I/O opens: no shared mappings; private ones see the cache.
int fuse_direct_mmap(file* f, vm_area_struct* vma) {
  if (vma->vm_flags & VM_MAYSHARE) return -ENODEV;
  invalidate_inode_pages2(f->f_mapping);
  return generic_file_mmap(f, vma);
}

int fuse_open(inode* i, file* f) { return fuse_open_common(i, f, false); }

int fuse_release(inode*, file* f) {
  fuse_release_common(f, FUSE_RELEASE);
  return 0;
}

int fuse_flush(file* f, void* id) {
  inode* i = file_inode(f);
  if (is_bad_inode(i)) return -EIO;
  fuse_conn* fc = get_fuse_conn(i);
  if (fc->no_flush) return 0;
  auto* ff = static_cast<fuse_file*>(f->private_data);
  fuse_req* req = fuse_get_req_nofail_nopages(fc, f);
  fuse_flush_in inarg = {};
  inarg.fh = ff->fh;
  inarg.lock_owner = fuse_lock_owner_id(fc, id);
  fuse_req_one(req, FUSE_FLUSH, get_node_id(i), sizeof inarg, &inarg, 0, nullptr);
  req->force = true;
  int err = fuse_send_put(fc, req);
  if (err == -ENOSYS) {
    fc->no_flush = true;
    err = 0;
  }
  return err;
}

int fuse_fsync(file* f, s64 start, s64 end, int datasync) { return fuse_fsync_common(f, start, end, datasync, false); }

s64 fuse_file_llseek(file* f, s64 offset, int whence) {
  if (whence == SEEK_CUR || whence == SEEK_SET) return generic_file_llseek(f, offset, whence);
  inode* i = file_inode(f);
  mutex_lock(&i->i_mutex);
  int err = fuse_update_attributes(i, nullptr, f, nullptr);
  s64 res = err ? err : generic_file_llseek(f, offset, whence);
  mutex_unlock(&i->i_mutex);
  return res;
}

constexpr file_operations fuse_file_operations = {
    .owner = nullptr,
    .llseek = fuse_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = fuse_file_aio_read,
    .aio_write = fuse_file_aio_write,
    .poll = fuse_file_poll,
    .unlocked_ioctl = fuse_file_ioctl,
    .compat_ioctl = fuse_file_compat_ioctl,
    .mmap = fuse_file_mmap,
    .open = fuse_open,
    .flush = fuse_flush,
    .release = fuse_release,
    .fsync = fuse_fsync,
    .lock = fuse_file_lock,
    .flock = fuse_file_flock,
    .splice_read = generic_file_splice_read,
    .fallocate = fuse_file_fallocate,
};

// Direct-I/O opens: the same operations, but reads and writes go to the
// daemon as asked, and mappings are private.
constexpr file_operations direct_io_operations(file_operations ops) {
  ops.read = fuse_direct_read;
  ops.write = fuse_direct_write;
  ops.aio_read = nullptr;
  ops.aio_write = nullptr;
  ops.splice_read = nullptr;
  ops.mmap = fuse_direct_mmap;
  return ops;
}

const file_operations fuse_direct_io_file_operations = direct_io_operations(fuse_file_operations);

const address_space_operations fuse_file_aops = {
    .writepage = fuse_writepage,
    .readpage = fuse_readpage,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = fuse_readpages,
    .bmap = fuse_bmap,
    .direct_IO = fuse_direct_IO,
    .launder_page = fuse_launder_page,
};

}  // namespace

bool fuse_write_update_size(inode* i, s64 pos) {
  fuse_conn* fc = get_fuse_conn(i);
  fuse_inode* fi = get_fuse_inode(i);
  bool grew = false;
  spin_lock(&fc->lock);
  fi->attr_version = ++fc->attr_version;
  if (pos > i->i_size) {
    i_size_write(i, pos);
    grew = true;
  }
  spin_unlock(&fc->lock);
  return grew;
}

void fuse_read_fill(fuse_req* req, file* f, s64 pos, u32 count, int opcode) {
  auto* ff = static_cast<fuse_file*>(f->private_data);
  // Kept in the request so that it outlives this frame for background reads.
  fuse_read_in* inarg = &req->misc.read_in;
  memset(inarg, 0, sizeof *inarg);
  inarg->fh = ff->fh;
  inarg->offset = static_cast<u64>(pos);
  inarg->size = count;
  inarg->flags = f->f_flags;
  req->in.h.opcode = static_cast<u32>(opcode);
  req->in.h.nodeid = ff->nodeid;
  req->in.numargs = 1;
  req->in.args[0].size = sizeof *inarg;
  req->in.args[0].value = inarg;
}

fuse_file* fuse_file_alloc(fuse_conn* fc) {
  auto* ff = static_cast<fuse_file*>(kzalloc(sizeof(fuse_file), GFP_KERNEL));
  if (!ff) return nullptr;
  ff->fc = fc;
  ff->reserved_req = fuse_request_alloc(0);
  if (!ff->reserved_req) {
    kfree(ff);
    return nullptr;
  }
  INIT_LIST_HEAD(&ff->write_entry);
  RB_CLEAR_NODE(&ff->polled_node);
  init_waitqueue_head(&ff->poll_wait);
  atomic_set(&ff->count, 0);
  spin_lock(&fc->lock);
  ff->kh = ++fc->khctr;
  spin_unlock(&fc->lock);
  return ff;
}

void fuse_file_free(fuse_file* ff) {
  if (ff->reserved_req) fuse_request_free(ff->reserved_req);
  kfree(ff);
}

void fuse_sync_release(fuse_file* ff, u32 flags) {
  WARN_ON(atomic_read(&ff->count) > 0);
  fuse_req* req = ff->reserved_req;
  ff->reserved_req = nullptr;
  fuse_release_in* inarg = &req->misc.release.in;
  inarg->fh = ff->fh;
  inarg->flags = flags;
  fuse_req_one(req, FUSE_RELEASE, ff->nodeid, sizeof *inarg, inarg, 0, nullptr);
  req->force = true;
  fuse_send_put(ff->fc, req);
  kfree(ff);
}

fuse_file* fuse_file_get(fuse_file* ff) {
  atomic_inc(&ff->count);
  return ff;
}

int fuse_do_open(fuse_conn* fc, u64 nodeid, file* f, bool isdir) {
  fuse_file* ff = fuse_file_alloc(fc);
  if (!ff) return -ENOMEM;
  fuse_open_out outarg = {};
  int err = fuse_send_open(fc, nodeid, f, isdir ? FUSE_OPENDIR : FUSE_OPEN, &outarg);
  if (err) {
    fuse_file_free(ff);
    return err;
  }
  if (isdir) outarg.open_flags &= ~FOPEN_DIRECT_IO;
  ff->fh = outarg.fh;
  ff->nodeid = nodeid;
  ff->open_flags = outarg.open_flags;
  f->private_data = fuse_file_get(ff);
  return 0;
}

int fuse_open_common(inode* i, file* f, bool isdir) {
  // A size beyond what the caller can address is refused before the
  // daemon is asked.
  int err = generic_file_open(i, f);
  if (err) return err;
  err = fuse_do_open(get_fuse_conn(i), get_node_id(i), f, isdir);
  if (err) return err;
  fuse_finish_open(i, f);
  return 0;
}

void fuse_finish_open(inode* i, file* f) {
  auto* ff = static_cast<fuse_file*>(f->private_data);
  if ((ff->open_flags & FOPEN_DIRECT_IO) && S_ISREG(i->i_mode)) f->f_op = &fuse_direct_io_file_operations;
  if (!(ff->open_flags & FOPEN_KEEP_CACHE)) invalidate_inode_pages2(i->i_mapping);
  if (ff->open_flags & FOPEN_NONSEEKABLE) nonseekable_open(i, f);
}

void fuse_release_common(file* f, int opcode) {
  auto* ff = static_cast<fuse_file*>(f->private_data);
  if (!ff) return;
  fuse_conn* fc = ff->fc;
  spin_lock(&fc->lock);
  list_del_init(&ff->write_entry);
  fuse_file_unpoll(fc, ff);
  spin_unlock(&fc->lock);
  fuse_req* req = ff->reserved_req;
  fuse_release_in* inarg = &req->misc.release.in;
  inarg->fh = ff->fh;
  inarg->flags = f->f_flags;
  if (ff->flock) {
    // The daemon drops the whole-file locks this file took.
    inarg->release_flags |= FUSE_RELEASE_FLOCK_UNLOCK;
    inarg->lock_owner = fuse_lock_owner_id(fc, f);
  }
  req->in.h.opcode = static_cast<u32>(opcode);
  req->in.h.nodeid = ff->nodeid;
  req->in.numargs = 1;
  req->in.args[0].size = sizeof *inarg;
  req->in.args[0].value = inarg;
  req->misc.release.p = f->f_path;
  path_get(&f->f_path);
  req->end = fuse_release_end;
  f->private_data = nullptr;
  fuse_file_put(ff);
}

int fuse_fsync_common(file* f, s64 start, s64 end, int datasync, bool isdir) {
  inode* i = file_inode(f);
  if (is_bad_inode(i)) return -EIO;
  fuse_conn* fc = get_fuse_conn(i);
  int err = filemap_write_and_wait_range(i->i_mapping, start, end);
  if (err) return err;
  if (isdir ? fc->no_fsyncdir : fc->no_fsync) return 0;
  auto* ff = static_cast<fuse_file*>(f->private_data);
  mutex_lock(&i->i_mutex);
  // Every page write already sent is answered before the daemon syncs.
  fuse_set_nowrite(i);
  fuse_release_nowrite(i);
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) {
    mutex_unlock(&i->i_mutex);
    return static_cast<int>(PTR_ERR(req));
  }
  fuse_fsync_in inarg = {};
  inarg.fh = ff->fh;
  inarg.fsync_flags = datasync ? 1 : 0;
  fuse_req_one(req, isdir ? FUSE_FSYNCDIR : FUSE_FSYNC, get_node_id(i), sizeof inarg, &inarg, 0, nullptr);
  err = fuse_send_put(fc, req);
  mutex_unlock(&i->i_mutex);
  if (err == -ENOSYS) {
    if (isdir) fc->no_fsyncdir = true;
    else fc->no_fsync = true;
    err = 0;
  }
  return err;
}

void fuse_flush_writepages(inode* i) {
  fuse_conn* fc = get_fuse_conn(i);
  fuse_inode* fi = get_fuse_inode(i);
  while (fi->writectr >= 0 && !list_empty(&fi->queued_writes)) {
    fuse_req* req = list_entry(fi->queued_writes.next, fuse_req, list);
    list_del_init(&req->list);
    fuse_send_writepage(fc, req);
  }
}

void fuse_wait_page_writes(inode* i) {
  fuse_conn* fc = get_fuse_conn(i);
  fuse_inode* fi = get_fuse_inode(i);
  wait_event(&fi->page_waitq, [fc, fi] {
    spin_lock(&fc->lock);
    bool none = list_empty(&fi->writepages);
    spin_unlock(&fc->lock);
    return none;
  });
}

void fuse_set_nowrite(inode* i) {
  fuse_conn* fc = get_fuse_conn(i);
  fuse_inode* fi = get_fuse_inode(i);
  spin_lock(&fc->lock);
  BUG_ON(fi->writectr < 0);
  fi->writectr += FUSE_NOWRITE;
  spin_unlock(&fc->lock);
  wait_event(&fi->page_waitq, [fc, fi] {
    spin_lock(&fc->lock);
    bool drained = fi->writectr == FUSE_NOWRITE;
    spin_unlock(&fc->lock);
    return drained;
  });
}

void __fuse_release_nowrite(inode* i) {
  fuse_inode* fi = get_fuse_inode(i);
  BUG_ON(fi->writectr != FUSE_NOWRITE);
  fi->writectr = 0;
  fuse_flush_writepages(i);
}

void fuse_release_nowrite(inode* i) {
  fuse_conn* fc = get_fuse_conn(i);
  spin_lock(&fc->lock);
  __fuse_release_nowrite(i);
  spin_unlock(&fc->lock);
}

void fuse_init_file_inode(inode* i) {
  i->i_fop = &fuse_file_operations;
  i->i_data.a_ops = &fuse_file_aops;
}

}  // namespace zelvo
