// FUSE file operations beyond reading and writing: POSIX and flock locks
// carried to the daemon under owner ids it cannot turn back into kernel
// addresses, ioctl forwarding, poll with daemon-initiated wake-ups, space
// allocation and block mapping.
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/filelock.h>
#include <zelvo/pagemap.h>
#include <zelvo/poll.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

#include "fuse_i.h"

namespace zelvo {

namespace {

// ---- Locks ------------------------------------------------------------------------------

void fuse_lk_fill(fuse_req* req, file* f, const file_lock* fl, u32 opcode, u32 pid, bool flock, fuse_lk_in* inarg) {
  inode* i = file_inode(f);
  fuse_conn* fc = get_fuse_conn(i);
  auto* ff = static_cast<fuse_file*>(f->private_data);
  memset(inarg, 0, sizeof *inarg);
  inarg->fh = ff->fh;
  inarg->owner = fuse_lock_owner_id(fc, fl->fl_owner);
  inarg->lk.start = static_cast<u64>(fl->fl_start);
  inarg->lk.end = static_cast<u64>(fl->fl_end);
  inarg->lk.type = fl->fl_type;
  inarg->lk.pid = pid;
  if (flock) inarg->lk_flags |= FUSE_LK_FLOCK;
  fuse_req_one(req, opcode, get_node_id(i), sizeof *inarg, inarg, 0, nullptr);
}

// The daemon's answer to a query, checked before the caller sees it.
int convert_fuse_file_lock(const struct fuse_file_lock* ffl, file_lock* fl) {
  switch (ffl->type) {
    case F_UNLCK:
      break;
    case F_RDLCK:
    case F_WRLCK:
      if (ffl->start > static_cast<u64>(OFFSET_MAX) || ffl->end > static_cast<u64>(OFFSET_MAX) ||
          ffl->end < ffl->start)
        return -EIO;
      fl->fl_start = static_cast<s64>(ffl->start);
      fl->fl_end = static_cast<s64>(ffl->end);
      fl->fl_pid = static_cast<s32>(ffl->pid);
      break;
    default:
      return -EIO;
  }
  fl->fl_type = static_cast<u8>(ffl->type);
  return 0;
}

int fuse_getlk(file* f, file_lock* fl) {
  fuse_conn* fc = get_fuse_conn(file_inode(f));
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_lk_in inarg;
  fuse_lk_out outarg = {};
  fuse_lk_fill(req, f, fl, FUSE_GETLK, 0, false, &inarg);
  req->out.numargs = 1;
  req->out.args[0].size = sizeof outarg;
  req->out.args[0].value = &outarg;
  int err = fuse_send_put(fc, req);
  return err ? err : convert_fuse_file_lock(&outarg.lk, fl);
}

int fuse_setlk(file* f, file_lock* fl, bool flock) {
  fuse_conn* fc = get_fuse_conn(file_inode(f));
  u32 opcode = (fl->fl_flags & FL_SLEEP) ? FUSE_SETLKW : FUSE_SETLK;
  u32 pid = fl->fl_type != F_UNLCK ? static_cast<u32>(get_current()->tgid) : 0;
  // A lock manager that wants its grants called back cannot be served.
  if (fl->fl_lmops && fl->fl_lmops->lm_grant) return -ENOLCK;
  // Unlocks at close: FLUSH carries the owner instead.
  if (fl->fl_flags & FL_CLOSE) return 0;
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_lk_in inarg;
  fuse_lk_fill(req, f, fl, opcode, pid, flock, &inarg);
  int err = fuse_send_put(fc, req);
  // A signal restarts the lock call.
  return err == -EINTR ? -ERESTARTSYS : err;
}

// ---- Ioctl ------------------------------------------------------------------------------

// One user area of an ioctl's input or output.
struct ioctl_area {
  u32 base, len;
};

inline constexpr u32 FUSE_IOCTL_MAX_BYTES = FUSE_MAX_PAGES_PER_REQ * PAGE_SIZE;

u32 areas_len(const ioctl_area* a, u32 n) {
  u32 total = 0;
  for (u32 k = 0; k < n; ++k) total += a[k].len;
  return total;
}

// Takes the vectors of a RETRY reply: 0, -ENOMEM for too many or too
// large areas, -EIO for a malformed list.
int ioctl_retry_areas(fuse_conn* fc, const fuse_ioctl_out* outarg, const u8* data, u32 transferred,
                      ioctl_area* areas, u32* in_iovs, u32* out_iovs) {
  if (outarg->in_iovs > FUSE_IOCTL_MAX_IOV || outarg->out_iovs > FUSE_IOCTL_MAX_IOV ||
      outarg->in_iovs + outarg->out_iovs > FUSE_IOCTL_MAX_IOV)
    return -ENOMEM;
  u32 n = outarg->in_iovs + outarg->out_iovs;
  bool wide = fc->minor >= 16;
  u32 rec = wide ? sizeof(fuse_ioctl_iovec) : 2 * sizeof(u32);
  if (transferred != n * rec) return -EIO;
  for (u32 k = 0; k < n; ++k) {
    if (wide) {
      fuse_ioctl_iovec v;
      memcpy(&v, data + k * rec, sizeof v);
      if (v.base > 0xffffffffull || v.len > 0xffffffffull) return -EIO;
      areas[k] = {static_cast<u32>(v.base), static_cast<u32>(v.len)};
    } else {
      memcpy(&areas[k], data + k * rec, sizeof areas[k]);
    }
  }
  // Each group fits in one request's 32 pages.
  u64 in_total = 0, out_total = 0;
  for (u32 k = 0; k < n; ++k) (k < outarg->in_iovs ? in_total : out_total) += areas[k].len;
  if (in_total > FUSE_IOCTL_MAX_BYTES || out_total > FUSE_IOCTL_MAX_BYTES) return -ENOMEM;
  *in_iovs = outarg->in_iovs;
  *out_iovs = outarg->out_iovs;
  return 0;
}

// Copies limit bytes of the user areas into the pages, one area after the
// other, or (to_user) the pages' first limit bytes back out to the areas;
// -EFAULT on a fault.
int ioctl_copy_areas(page* const* pages, const ioctl_area* areas, u32 n, u32 limit, bool to_user) {
  u32 at = 0;
  for (u32 k = 0; k < n && at < limit; ++k) {
    u32 base = areas[k].base;
    u32 left = min(areas[k].len, limit - at);
    while (left) {
      u32 in_page = at & (PAGE_SIZE - 1);
      u32 chunk = min(left, PAGE_SIZE - in_page);
      char* p = static_cast<char*>(page_address(pages[at / PAGE_SIZE])) + in_page;
      unsigned long missed = to_user ? copy_to_user(base, p, chunk) : copy_from_user(p, base, chunk);
      if (missed) return -EFAULT;
      base += chunk;
      at += chunk;
      left -= chunk;
    }
  }
  return 0;
}

s32 fuse_ioctl_common(file* f, u32 cmd, u32 arg, u32 flags) {
  inode* i = file_inode(f);
  if (!fuse_allow_current_process(get_fuse_conn(i))) return -EACCES;
  if (is_bad_inode(i)) return -EIO;
  return fuse_do_ioctl(f, cmd, arg, flags);
}

// ---- Poll -------------------------------------------------------------------------------

// Enters a file once in polled_files; fc->lock held.
void fuse_register_polled_file(fuse_conn* fc, fuse_file* ff) {
  if (!RB_EMPTY_NODE(&ff->polled_node)) return;
  rb_node** link = &fc->polled_files.rb_node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    fuse_file* other = rb_entry(parent, fuse_file, polled_node);
    link = ff->kh < other->kh ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&ff->polled_node, parent, link);
  rb_insert_color(&ff->polled_node, &fc->polled_files);
}

}  // namespace

// XTEA over the owner's address (low half; high half 0 on the box) under the
// connection's random key: stable per owner, meaningless to the daemon.
u64 fuse_lock_owner_id(fuse_conn* fc, void* id) {
  const u32* k = fc->scramble_key;
  u64 addr = static_cast<u64>(reinterpret_cast<uintptr_t>(id));
  u32 v0 = static_cast<u32>(addr), v1 = static_cast<u32>(addr >> 32), sum = 0;
  for (int n = 0; n < 32; ++n) {
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
    sum += 0x9E3779B9u;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
  }
  return (static_cast<u64>(v1) << 32) | v0;
}

int fuse_file_lock(file* f, int cmd, file_lock* fl) {
  fuse_conn* fc = get_fuse_conn(file_inode(f));
  if (cmd == static_cast<int>(F_CANCELLK)) return 0;
  if (cmd == static_cast<int>(F_GETLK)) {
    if (!fc->no_lock) return fuse_getlk(f, fl);
    posix_test_lock(f, fl);
    return 0;
  }
  if (fc->no_lock) return posix_lock_file(f, fl, nullptr);
  return fuse_setlk(f, fl, false);
}

int fuse_file_flock(file* f, int, file_lock* fl) {
  fuse_conn* fc = get_fuse_conn(file_inode(f));
  if (fc->no_flock) return flock_lock_file_wait(f, fl);
  auto* ff = static_cast<fuse_file*>(f->private_data);
  // Each open file owns its own whole-file locks.
  fl->fl_owner = f;
  ff->flock = true;
  return fuse_setlk(f, fl, true);
}

s32 fuse_do_ioctl(file* f, u32 cmd, u32 arg, u32 flags) {
  auto* ff = static_cast<fuse_file*>(f->private_data);
  fuse_conn* fc = ff->fc;
  fuse_ioctl_in inarg = {};
  inarg.fh = ff->fh;
  inarg.cmd = cmd;
  inarg.arg = arg;
  inarg.flags = flags | FUSE_IOCTL_32BIT;
  // Areas of user memory: the input ones first, then the output ones. The
  // data travels in pages of the request, allocated as rounds need them.
  auto* areas = static_cast<ioctl_area*>(kzalloc(FUSE_IOCTL_MAX_IOV * sizeof(ioctl_area), GFP_KERNEL));
  page* pages[FUSE_MAX_PAGES_PER_REQ] = {};
  u32 num_pages = 0;
  s32 err = -ENOMEM;
  u32 in_iovs = 0, out_iovs = 0;
  if (!areas) goto out;
  if (!(flags & FUSE_IOCTL_UNRESTRICTED)) {
    // The command names one area: its argument, of the size it encodes.
    u32 size = (cmd >> 16) & 0x1fff;
    if (size && (cmd & 0x80000000u)) areas[in_iovs++] = {arg, size};
    if (size && (cmd & 0x40000000u)) {
      areas[in_iovs] = {arg, size};
      out_iovs = 1;
    }
  }
  for (;;) {
    u32 in_size = areas_len(areas, in_iovs), out_size = areas_len(areas + in_iovs, out_iovs);
    u32 room = out_size > PAGE_SIZE ? out_size : PAGE_SIZE;
    u32 needed = (max(in_size, room) + PAGE_SIZE - 1) / PAGE_SIZE;
    if (needed > FUSE_MAX_PAGES_PER_REQ) {
      err = -ENOMEM;
      break;
    }
    for (; num_pages < needed; ++num_pages)
      if (!(pages[num_pages] = alloc_page(GFP_KERNEL))) {
        err = -ENOMEM;
        goto out;
      }
    err = ioctl_copy_areas(pages, areas, in_iovs, in_size, false);
    if (err) goto out;
    fuse_req* req = fuse_get_req(fc, needed);
    if (IS_ERR(req)) {
      err = static_cast<s32>(PTR_ERR(req));
      break;
    }
    for (u32 k = 0; k < needed; ++k) {
      req->pages[k] = pages[k];
      req->page_descs[k] = {PAGE_SIZE, 0};
    }
    req->num_pages = needed;
    fuse_ioctl_out outarg = {};
    inarg.in_size = in_size;
    inarg.out_size = out_size;
    fuse_req_one(req, FUSE_IOCTL, ff->nodeid, sizeof inarg, &inarg, sizeof outarg, &outarg);
    if (in_size) {
      req->in.numargs = 2;
      req->in.args[1] = {in_size, nullptr};
      req->in_pages = true;
    }
    req->out.numargs = 2;
    req->out.args[1] = {room, nullptr};
    req->out.argvar = true;
    req->out_pages = true;
    fuse_request_send(fc, req);
    err = req->out.h.error;
    u32 transferred = req->out.args[1].size;
    fuse_put_request(fc, req);
    if (err) break;
    if (outarg.flags & FUSE_IOCTL_RETRY) {
      // Only an unrestricted caller may be asked for other areas. A list
      // that fits its limits fits the first page.
      err = (flags & FUSE_IOCTL_UNRESTRICTED)
                ? ioctl_retry_areas(fc, &outarg, static_cast<const u8*>(page_address(pages[0])), transferred, areas,
                                    &in_iovs, &out_iovs)
                : -EIO;
      if (err) break;
      continue;
    }
    if (transferred > out_size) {
      err = -EIO;
      break;
    }
    err = ioctl_copy_areas(pages, areas + in_iovs, out_iovs, transferred, true);
    if (err) goto out;
    err = outarg.result;
    break;
  }
out:
  for (u32 k = 0; k < num_pages; ++k) __free_page(pages[k]);
  kfree(areas);
  return err;
}

s32 fuse_file_ioctl(file* f, u32 cmd, u32 arg) { return fuse_ioctl_common(f, cmd, arg, 0); }
s32 fuse_file_compat_ioctl(file* f, u32 cmd, u32 arg) { return fuse_ioctl_common(f, cmd, arg, FUSE_IOCTL_COMPAT); }

s32 fuse_dir_ioctl(file* f, u32 cmd, u32 arg) {
  if (get_fuse_conn(file_inode(f))->minor < 18) return -ENOTTY;
  return fuse_ioctl_common(f, cmd, arg, FUSE_IOCTL_DIR);
}

s32 fuse_dir_compat_ioctl(file* f, u32 cmd, u32 arg) {
  if (get_fuse_conn(file_inode(f))->minor < 18) return -ENOTTY;
  return fuse_ioctl_common(f, cmd, arg, FUSE_IOCTL_DIR | FUSE_IOCTL_COMPAT);
}

u32 fuse_file_poll(file* f, poll_table* wait) {
  auto* ff = static_cast<fuse_file*>(f->private_data);
  fuse_conn* fc = ff->fc;
  if (fc->no_poll) return DEFAULT_POLLMASK;
  poll_wait(f, &ff->poll_wait, wait);
  fuse_poll_in inarg = {};
  inarg.fh = ff->fh;
  inarg.kh = ff->kh;
  // Somebody sleeps on the answer: the daemon is to notify when it changes.
  if (waitqueue_active(&ff->poll_wait)) {
    inarg.flags |= FUSE_POLL_SCHEDULE_NOTIFY;
    spin_lock(&fc->lock);
    fuse_register_polled_file(fc, ff);
    spin_unlock(&fc->lock);
  }
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return POLLERR;
  fuse_poll_out outarg = {};
  fuse_req_one(req, FUSE_POLL, ff->nodeid, sizeof inarg, &inarg, sizeof outarg, &outarg);
  int err = fuse_send_put(fc, req);
  if (!err) return outarg.revents;
  if (err == -ENOSYS) {
    fc->no_poll = true;
    return DEFAULT_POLLMASK;
  }
  return POLLERR;
}

int fuse_notify_poll_wakeup(fuse_conn* fc, u64 kh) {
  spin_lock(&fc->lock);
  for (rb_node* n = fc->polled_files.rb_node; n;) {
    fuse_file* ff = rb_entry(n, fuse_file, polled_node);
    if (kh == ff->kh) {
      wake_up_interruptible_all(&ff->poll_wait);
      break;
    }
    n = kh < ff->kh ? n->rb_left : n->rb_right;
  }
  spin_unlock(&fc->lock);
  return 0;
}

void fuse_file_unpoll(fuse_conn* fc, fuse_file* ff) {
  if (!RB_EMPTY_NODE(&ff->polled_node)) {
    rb_erase(&ff->polled_node, &fc->polled_files);
    RB_CLEAR_NODE(&ff->polled_node);
  }
  wake_up_interruptible_all(&ff->poll_wait);
}

void fuse_wake_all_pollers(fuse_conn* fc) {
  for (rb_node* n = rb_first(&fc->polled_files); n; n = rb_next(n))
    wake_up_interruptible_all(&rb_entry(n, fuse_file, polled_node)->poll_wait);
}

s32 fuse_file_fallocate(file* f, int mode, s64 offset, s64 length) {
  auto* ff = static_cast<fuse_file*>(f->private_data);
  fuse_conn* fc = ff->fc;
  if (fc->no_fallocate) return -EOPNOTSUPP;
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<s32>(PTR_ERR(req));
  fuse_fallocate_in inarg = {};
  inarg.fh = ff->fh;
  inarg.offset = static_cast<u64>(offset);
  inarg.length = static_cast<u64>(length);
  inarg.mode = static_cast<u32>(mode);
  fuse_req_one(req, FUSE_FALLOCATE, ff->nodeid, sizeof inarg, &inarg, 0, nullptr);
  int err = fuse_send_put(fc, req);
  if (err == -ENOSYS) {
    fc->no_fallocate = true;
    err = -EOPNOTSUPP;
  }
  return err;
}

u32 fuse_bmap(address_space* mapping, u32 block) {
  inode* i = mapping->host;
  fuse_conn* fc = get_fuse_conn(i);
  if (!i->i_sb->s_bdev || fc->no_bmap) return 0;
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return 0;
  fuse_bmap_in inarg = {};
  fuse_bmap_out outarg = {};
  inarg.block = block;
  inarg.blocksize = static_cast<u32>(i->i_sb->s_blocksize);
  fuse_req_one(req, FUSE_BMAP, get_node_id(i), sizeof inarg, &inarg, sizeof outarg, &outarg);
  int err = fuse_send_put(fc, req);
  if (err == -ENOSYS) fc->no_bmap = true;
  return err ? 0 : static_cast<u32>(outarg.block);
}

}  // namespace zelvo
