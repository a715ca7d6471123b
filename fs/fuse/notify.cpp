// Notifications the daemon writes unasked (unique id 0): wake-ups of
// pollers, invalidation of cached attributes, pages and names, data stored
// into or retrieved from the page cache.
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "fuse_i.h"

namespace zelvo {

namespace {

enum fuse_notify_code {
  FUSE_NOTIFY_POLL = 1,
  FUSE_NOTIFY_INVAL_INODE = 2,
  FUSE_NOTIFY_INVAL_ENTRY = 3,
  FUSE_NOTIFY_STORE = 4,
  FUSE_NOTIFY_RETRIEVE = 5,
  FUSE_NOTIFY_DELETE = 6,
};

// POLL: the kernel handle of the file whose poll may now succeed.
struct fuse_notify_poll_wakeup_out {
  u64 kh;
};
struct fuse_notify_inval_inode_out {
  u64 ino;
  s64 off, len;
};
struct fuse_notify_inval_entry_out {
  u64 parent;
  u32 namelen, padding;
};
struct fuse_notify_delete_out {
  u64 parent, child;
  u32 namelen, padding;
};
struct fuse_notify_store_out {
  u64 nodeid, offset;
  u32 size, padding;
};
struct fuse_notify_retrieve_out {
  u64 notify_unique, nodeid, offset;
  u32 size, padding;
};
struct fuse_notify_retrieve_in {
  u64 dummy1, offset;
  u32 size, dummy2;
  u64 dummy3, dummy4;
};
static_assert(sizeof(fuse_notify_poll_wakeup_out) == 8);
static_assert(sizeof(fuse_notify_inval_inode_out) == 24 && sizeof(fuse_notify_inval_entry_out) == 16);
static_assert(sizeof(fuse_notify_delete_out) == 24 && sizeof(fuse_notify_store_out) == 24);
static_assert(sizeof(fuse_notify_retrieve_out) == 32 && sizeof(fuse_notify_retrieve_in) == 40);

int fuse_notify_poll(fuse_conn* fc, u32 size, fuse_copy_state* cs) {
  fuse_notify_poll_wakeup_out outarg;
  if (size != sizeof outarg) return -EINVAL;
  int err = fuse_copy_one(cs, &outarg, sizeof outarg);
  if (err) return err;
  return fuse_notify_poll_wakeup(fc, outarg.kh);
}

int fuse_notify_inval_inode(fuse_conn* fc, u32 size, fuse_copy_state* cs) {
  fuse_notify_inval_inode_out outarg;
  if (size != sizeof outarg) return -EINVAL;
  int err = fuse_copy_one(cs, &outarg, sizeof outarg);
  if (err) return err;
  down_read(&fc->killsb);
  err = fc->sb ? fuse_reverse_inval_inode(fc->sb, outarg.ino, outarg.off, outarg.len) : -ENOENT;
  up_read(&fc->killsb);
  return err;
}

// INVAL_ENTRY and DELETE: a record, then a name with its terminator.
int fuse_notify_name(fuse_conn* fc, u32 size, fuse_copy_state* cs, bool del) {
  u64 parent, child = 0;
  u32 namelen, rec;
  if (del) {
    fuse_notify_delete_out o;
    if (size < sizeof o) return -EINVAL;
    if (int err = fuse_copy_one(cs, &o, sizeof o)) return err;
    parent = o.parent, child = o.child, namelen = o.namelen, rec = sizeof o;
  } else {
    fuse_notify_inval_entry_out o;
    if (size < sizeof o) return -EINVAL;
    if (int err = fuse_copy_one(cs, &o, sizeof o)) return err;
    parent = o.parent, namelen = o.namelen, rec = sizeof o;
  }
  if (namelen > FUSE_NAME_MAX) return -ENAMETOOLONG;
  if (size != rec + namelen + 1) return -EINVAL;
  char* name = static_cast<char*>(kzalloc(FUSE_NAME_MAX + 1, GFP_KERNEL));
  if (!name) return -ENOMEM;
  int err = fuse_copy_one(cs, name, namelen + 1);
  name[namelen] = '\0';
  if (!err) {
    down_read(&fc->killsb);
    err = fc->sb ? fuse_reverse_inval_entry(fc->sb, parent, child, name, namelen) : -ENOENT;
    up_read(&fc->killsb);
  }
  kfree(name);
  return err;
}

int fuse_notify_store(fuse_conn* fc, u32 size, fuse_copy_state* cs) {
  fuse_notify_store_out outarg;
  if (size < sizeof outarg) return -EINVAL;
  int err = fuse_copy_one(cs, &outarg, sizeof outarg);
  if (err) return err;
  if (size - sizeof outarg != outarg.size) return -EINVAL;
  down_read(&fc->killsb);
  err = -ENOENT;
  inode* i = fc->sb ? fuse_ilookup(fc->sb, outarg.nodeid) : nullptr;
  if (i) {
    address_space* mapping = i->i_mapping;
    u64 end = outarg.offset + outarg.size;
    spin_lock(&fc->lock);
    if (static_cast<s64>(end) > i->i_size) i_size_write(i, static_cast<s64>(end));
    spin_unlock(&fc->lock);
    u32 index = static_cast<u32>(outarg.offset >> PAGE_CACHE_SHIFT);
    u32 offset = static_cast<u32>(outarg.offset & (PAGE_CACHE_SIZE - 1));
    u32 left = outarg.size;
    err = 0;
    while (left) {
      page* pg = find_or_create_page(mapping, index, GFP_KERNEL);
      if (!pg) {
        err = -ENOMEM;
        break;
      }
      u32 this_num = PAGE_CACHE_SIZE - offset < left ? PAGE_CACHE_SIZE - offset : left;
      char* addr = static_cast<char*>(page_address(pg));
      err = fuse_copy_one(cs, addr + offset, this_num);
      if (!err && !offset && !PageUptodate(pg)) {
        // A page stored from its start only partly: what lies beyond the
        // data was never written and must not show what the page held
        // before. It is the page's content only when the file ends there;
        // otherwise the page stays not up to date, so a read asks the
        // daemon for the whole of it.
        if (this_num < PAGE_CACHE_SIZE) memset(addr + this_num, 0, PAGE_CACHE_SIZE - this_num);
        if (this_num == PAGE_CACHE_SIZE || outarg.offset + outarg.size >= static_cast<u64>(i_size_read(i)))
          SetPageUptodate(pg);
      }
      if (!err) flush_dcache_page(pg);
      unlock_page(pg);
      page_cache_release(pg);
      if (err) break;
      left -= this_num;
      offset = 0;
      index++;
    }
    iput(i);
  }
  up_read(&fc->killsb);
  return err;
}

// The daemon has read the reply: the cache pages it carried go back.
void fuse_retrieve_end(fuse_conn*, fuse_req* req) {
  for (u32 k = 0; k < req->num_pages; ++k) page_cache_release(req->pages[k]);
}

int fuse_retrieve(fuse_conn* fc, inode* i, const fuse_notify_retrieve_out* outarg) {
  u32 num = outarg->size;
  s64 file_size = i_size_read(i);
  if (static_cast<s64>(outarg->offset) > file_size) num = 0;
  else if (static_cast<s64>(outarg->offset + num) > file_size) num = static_cast<u32>(file_size - static_cast<s64>(outarg->offset));
  u32 offset = static_cast<u32>(outarg->offset & (PAGE_CACHE_SIZE - 1));
  u32 num_pages = static_cast<u32>((static_cast<u64>(num) + offset + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
  if (num_pages > FUSE_MAX_PAGES_PER_REQ) num_pages = FUSE_MAX_PAGES_PER_REQ;
  fuse_req* req = fuse_get_req(fc, num_pages);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  // The cached pages themselves carry the data, from the offset on, up to
  // the first page not cached; each is held until the daemon has read it.
  u32 total = 0;
  u32 index = static_cast<u32>(outarg->offset >> PAGE_CACHE_SHIFT);
  while (num && req->num_pages < num_pages) {
    page* pg = find_get_page(i->i_mapping, index);
    if (!pg) break;
    u32 this_num = PAGE_CACHE_SIZE - offset < num ? PAGE_CACHE_SIZE - offset : num;
    req->pages[req->num_pages] = pg;
    req->page_descs[req->num_pages] = {this_num, offset};
    req->num_pages++;
    num -= this_num;
    total += this_num;
    offset = 0;
    index++;
  }
  auto* inarg = reinterpret_cast<fuse_notify_retrieve_in*>(&req->misc);
  static_assert(sizeof(fuse_notify_retrieve_in) <= sizeof(req->misc));
  memset(inarg, 0, sizeof *inarg);
  inarg->offset = outarg->offset;
  inarg->size = total;
  req->in.h.opcode = FUSE_NOTIFY_REPLY;
  req->in.h.nodeid = outarg->nodeid;
  req->in.h.unique = outarg->notify_unique;
  req->in.numargs = 2;
  req->in.args[0].size = sizeof *inarg;
  req->in.args[0].value = inarg;
  req->in.args[1].size = total;
  req->in_pages = true;
  req->end = fuse_retrieve_end;
  return fuse_queue_notify_reply(fc, req);
}

int fuse_notify_retrieve(fuse_conn* fc, u32 size, fuse_copy_state* cs) {
  fuse_notify_retrieve_out outarg;
  if (size != sizeof outarg) return -EINVAL;
  int err = fuse_copy_one(cs, &outarg, sizeof outarg);
  if (err) return err;
  down_read(&fc->killsb);
  err = -ENOENT;
  inode* i = fc->sb ? fuse_ilookup(fc->sb, outarg.nodeid) : nullptr;
  if (i) {
    err = fuse_retrieve(fc, i, &outarg);
    iput(i);
  }
  up_read(&fc->killsb);
  return err;
}

}  // namespace

int fuse_notify(fuse_conn* fc, int code, u32 size, fuse_copy_state* cs) {
  switch (code) {
    case FUSE_NOTIFY_POLL:
      return fuse_notify_poll(fc, size, cs);
    case FUSE_NOTIFY_INVAL_INODE:
      return fuse_notify_inval_inode(fc, size, cs);
    case FUSE_NOTIFY_INVAL_ENTRY:
      return fuse_notify_name(fc, size, cs, false);
    case FUSE_NOTIFY_STORE:
      return fuse_notify_store(fc, size, cs);
    case FUSE_NOTIFY_RETRIEVE:
      return fuse_notify_retrieve(fc, size, cs);
    case FUSE_NOTIFY_DELETE:
      return fuse_notify_name(fc, size, cs, true);
    default:
      return -EINVAL;
  }
}

}  // namespace zelvo
