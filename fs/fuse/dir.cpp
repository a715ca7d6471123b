// FUSE directories and attributes: names looked up from the daemon and
// cached for as long as it allows, the namespace operations, stat and
// attribute changes, and directory reading.
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/jiffies.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "fuse_i.h"

namespace zelvo {

namespace {

// The expiry tick of a name: low word in d_time, high word in d_fsdata.
void fuse_dentry_settime(dentry* d, u64 time) {
  d->d_time = static_cast<u32>(time);
  d->d_fsdata = reinterpret_cast<void*>(static_cast<unsigned long>(time >> 32));
}

u64 fuse_dentry_time(const dentry* d) {
  return (static_cast<u64>(reinterpret_cast<unsigned long>(d->d_fsdata)) << 32) | static_cast<u32>(d->d_time);
}

u64 entry_attr_timeout(const fuse_entry_out* o) { return fuse_time_to_jiffies(o->attr_valid, o->attr_valid_nsec); }

void fuse_change_entry_timeout(dentry* d, const fuse_entry_out* o) {
  fuse_dentry_settime(d, fuse_time_to_jiffies(o->entry_valid, o->entry_valid_nsec));
}

u32 entry_out_size(fuse_conn* fc) {
  return fc->minor < 9 ? FUSE_COMPAT_ENTRY_OUT_SIZE : static_cast<u32>(sizeof(fuse_entry_out));
}

void fuse_lookup_init(fuse_conn* fc, fuse_req* req, u64 nodeid, const hashed_name* name, fuse_entry_out* outarg) {
  memset(outarg, 0, sizeof *outarg);
  fuse_req_one(req, FUSE_LOOKUP, nodeid, name->len + 1, name->name, entry_out_size(fc), outarg);
}

bool time_before64_now(u64 t) { return t < get_jiffies_64(); }

void fuse_advise_use_readdirplus(inode* dir) { get_fuse_inode(dir)->state |= 1ul << FUSE_I_ADVISE_RDPLUS; }

int fuse_dentry_revalidate(dentry* entry, u32 flags) {
  if (flags & WALK_RCU) return -ECHILD;  // asking the daemon blocks
  inode* i = entry->d_inode;
  if (i && is_bad_inode(i)) return 0;
  if (fuse_dentry_time(entry) && !time_before64_now(fuse_dentry_time(entry))) {
    if (i && get_fuse_conn(i)->readdirplus_auto) fuse_advise_use_readdirplus(entry->d_parent->d_inode);
    return 1;
  }
  if (!i) return 0;
  fuse_conn* fc = get_fuse_conn(i);
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return 0;
  fuse_forget_link* forget = fuse_alloc_forget();
  if (!forget) {
    fuse_put_request(fc, req);
    return 0;
  }
  u64 attr_version = fuse_get_attr_version(fc);
  dentry* parent = dget_parent(entry);
  fuse_entry_out outarg;
  fuse_lookup_init(fc, req, get_node_id(parent->d_inode), &entry->d_name, &outarg);
  int err = fuse_send_put(fc, req);
  dput(parent);
  if (!err && !outarg.nodeid) err = -ENOENT;
  if (!err) {
    fuse_inode* fi = get_fuse_inode(i);
    if (outarg.nodeid != get_node_id(i)) {
      fuse_queue_forget(fc, forget, outarg.nodeid, 1);
      return 0;
    }
    spin_lock(&fc->lock);
    fi->nlookup++;
    spin_unlock(&fc->lock);
  }
  kfree(forget);
  if (err || ((outarg.attr.mode ^ i->i_mode) & S_IFMT)) return 0;
  fuse_change_attributes(i, &outarg.attr, entry_attr_timeout(&outarg), attr_version);
  fuse_change_entry_timeout(entry, &outarg);
  return 1;
}

}  // namespace

int fuse_lookup_name(super_block* sb, u64 nodeid, const hashed_name* name, fuse_entry_out* outarg, inode** ip) {
  fuse_conn* fc = get_fuse_conn_super(sb);
  *ip = nullptr;
  if (name->len > FUSE_NAME_MAX) return -ENAMETOOLONG;
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_forget_link* forget = fuse_alloc_forget();
  if (!forget) {
    fuse_put_request(fc, req);
    return -ENOMEM;
  }
  u64 attr_version = fuse_get_attr_version(fc);
  fuse_lookup_init(fc, req, nodeid, name, outarg);
  int err = fuse_send_put(fc, req);
  if (err || !outarg->nodeid) goto out;
  err = -EIO;
  if (!fuse_valid_type(outarg->attr.mode)) goto out;
  *ip = fuse_iget(sb, outarg->nodeid, outarg->generation, &outarg->attr, entry_attr_timeout(outarg), attr_version);
  err = -ENOMEM;
  if (!*ip) {
    fuse_queue_forget(fc, forget, outarg->nodeid, 1);
    return err;
  }
  err = 0;
out:
  kfree(forget);
  return err;
}

namespace {

// Binds a directory inode under inst_mutex so that it never has two aliases.
dentry* fuse_materialise_dentry(dentry* d, inode* i) {
  if (!i || !S_ISDIR(i->i_mode)) return d_splice_alias(i, d);
  fuse_conn* fc = get_fuse_conn(i);
  mutex_lock(&fc->inst_mutex);
  dentry* alias = d_find_alias(i);
  dentry* newent;
  if (alias) {
    // A directory lives in one place: the old name is gone.
    fuse_invalidate_entry_cache(alias);
    d_invalidate(alias);
    dput(alias);
    alias = d_find_alias(i);
  }
  if (alias) {
    dput(alias);
    iput(i);
    newent = static_cast<dentry*>(ERR_PTR(-EBUSY));
  } else {
    newent = d_splice_alias(i, d);
  }
  mutex_unlock(&fc->inst_mutex);
  return newent;
}

dentry* fuse_lookup(inode* dir, dentry* entry, u32) {
  fuse_entry_out outarg;
  inode* i;
  int err = fuse_lookup_name(dir->i_sb, get_node_id(dir), &entry->d_name, &outarg, &i);
  bool outarg_valid = true;
  if (err == -ENOENT) {
    outarg_valid = false;
    err = 0;
  }
  if (err) return static_cast<dentry*>(ERR_PTR(err));
  if (i && get_node_id(i) == FUSE_ROOT_ID) {
    iput(i);
    return static_cast<dentry*>(ERR_PTR(-EIO));
  }
  dentry* newent = fuse_materialise_dentry(entry, i);
  if (IS_ERR(newent)) return newent;
  dentry* target = newent ? newent : entry;
  if (outarg_valid) fuse_change_entry_timeout(target, &outarg);
  else fuse_invalidate_entry_cache(target);
  fuse_advise_use_readdirplus(dir);
  return newent;
}

// Sends a request that makes a node and binds the reply to the dentry.
int create_new_entry(fuse_conn* fc, fuse_req* req, inode* dir, dentry* entry, u32 mode) {
  fuse_forget_link* forget = fuse_alloc_forget();
  if (!forget) {
    fuse_put_request(fc, req);
    return -ENOMEM;
  }
  fuse_entry_out outarg = {};
  req->in.h.nodeid = get_node_id(dir);
  req->out.numargs = 1;
  req->out.args[0].size = entry_out_size(fc);
  req->out.args[0].value = &outarg;
  int err = fuse_send_put(fc, req);
  if (err) goto out;
  err = -EIO;
  if (outarg.nodeid == 0 || outarg.nodeid == FUSE_ROOT_ID) goto out;
  if ((outarg.attr.mode ^ mode) & S_IFMT) goto out;
  {
    inode* i = fuse_iget(dir->i_sb, outarg.nodeid, outarg.generation, &outarg.attr, entry_attr_timeout(&outarg), 0);
    if (!i) {
      fuse_queue_forget(fc, forget, outarg.nodeid, 1);
      return -ENOMEM;
    }
    kfree(forget);
    if (S_ISDIR(i->i_mode)) {
      mutex_lock(&fc->inst_mutex);
      dentry* alias = d_find_alias(i);
      if (alias) {
        // The new directory was moved meanwhile.
        mutex_unlock(&fc->inst_mutex);
        dput(alias);
        iput(i);
        return -EBUSY;
      }
      d_instantiate(entry, i);
      mutex_unlock(&fc->inst_mutex);
    } else {
      d_instantiate(entry, i);
    }
    fuse_change_entry_timeout(entry, &outarg);
    fuse_invalidate_attr(dir);
    return 0;
  }
out:
  kfree(forget);
  return err;
}

u16 masked_mode(fuse_conn* fc, u16 mode) {
  if (!fc->dont_mask) mode = static_cast<u16>(mode & ~current_umask());
  return mode;
}

int fuse_mknod(inode* dir, dentry* entry, u16 mode, u32 rdev) {
  fuse_conn* fc = get_fuse_conn(dir);
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_mknod_in inarg = {};
  inarg.mode = masked_mode(fc, mode);
  inarg.rdev = (MINOR(rdev) & 0xff) | (MAJOR(rdev) << 8) | ((MINOR(rdev) & ~0xffu) << 12);
  inarg.umask = static_cast<u32>(current_umask());
  req->in.h.opcode = FUSE_MKNOD;
  req->in.numargs = 2;
  req->in.args[0].size = fc->minor < 12 ? FUSE_COMPAT_MKNOD_IN_SIZE : static_cast<u32>(sizeof inarg);
  req->in.args[0].value = &inarg;
  req->in.args[1].size = entry->d_name.len + 1;
  req->in.args[1].value = const_cast<char*>(entry->d_name.name);
  return create_new_entry(fc, req, dir, entry, mode);
}

int fuse_create(inode* dir, dentry* entry, u16 mode, bool) {
  return fuse_mknod(dir, entry, static_cast<u16>(mode | S_IFREG), 0);
}

// CREATE: makes the file and opens it in one request. 0 with the file
// open, or an error (-ENOSYS: the daemon has no CREATE).
int fuse_create_open(inode* dir, dentry* entry, file* f, u32 flags, u16 mode, int* opened) {
  fuse_conn* fc = get_fuse_conn(dir);
  fuse_forget_link* forget = fuse_alloc_forget();
  if (!forget) return -ENOMEM;
  fuse_req* req = fuse_get_req(fc, 0);
  int err;
  if (IS_ERR(req)) {
    err = static_cast<int>(PTR_ERR(req));
    kfree(forget);
    return err;
  }
  fuse_file* ff = fuse_file_alloc(fc);
  if (!ff) {
    fuse_put_request(fc, req);
    kfree(forget);
    return -ENOMEM;
  }
  flags &= ~O_NOCTTY;
  fuse_create_in inarg = {flags, masked_mode(fc, mode), static_cast<u32>(current_umask()), 0};
  fuse_entry_out outentry = {};
  fuse_open_out outopen = {};
  req->in.h.opcode = FUSE_CREATE;
  req->in.h.nodeid = get_node_id(dir);
  req->in.numargs = 2;
  req->in.args[0].size = fc->minor < 12 ? FUSE_COMPAT_MKNOD_IN_SIZE : static_cast<u32>(sizeof inarg);
  req->in.args[0].value = &inarg;
  req->in.args[1].size = entry->d_name.len + 1;
  req->in.args[1].value = const_cast<char*>(entry->d_name.name);
  req->out.numargs = 2;
  req->out.args[0].size = entry_out_size(fc);
  req->out.args[0].value = &outentry;
  req->out.args[1].size = sizeof outopen;
  req->out.args[1].value = &outopen;
  err = fuse_send_put(fc, req);
  if (!err && (!S_ISREG(outentry.attr.mode) || !outentry.nodeid || outentry.nodeid == FUSE_ROOT_ID)) err = -EIO;
  if (err) {
    fuse_file_free(ff);
    kfree(forget);
    return err;
  }
  ff->fh = outopen.fh;
  ff->nodeid = outentry.nodeid;
  ff->open_flags = outopen.open_flags;
  inode* i = fuse_iget(dir->i_sb, outentry.nodeid, outentry.generation, &outentry.attr, entry_attr_timeout(&outentry), 0);
  if (!i) {
    fuse_sync_release(ff, flags & ~(O_CREAT | O_EXCL | O_TRUNC));
    fuse_queue_forget(fc, forget, outentry.nodeid, 1);
    return -ENOMEM;
  }
  kfree(forget);
  d_instantiate(entry, i);
  fuse_change_entry_timeout(entry, &outentry);
  fuse_invalidate_attr(dir);
  err = finish_open(f, entry, generic_file_open, opened);
  if (err) {
    fuse_sync_release(ff, flags);
    return err;
  }
  f->private_data = fuse_file_get(ff);
  fuse_finish_open(i, f);
  return 0;
}

// Open with O_CREAT of a name that does not exist: CREATE, or MKNOD and a
// plain open when the daemon has no CREATE. Anything else is left to the
// ordinary open of the dentry.
int fuse_atomic_open(inode* dir, dentry* entry, file* f, u32 flags, u16 mode, int* opened) {
  fuse_conn* fc = get_fuse_conn(dir);
  dentry* res = nullptr;
  if (d_unhashed(entry)) {
    res = fuse_lookup(dir, entry, 0);
    if (IS_ERR(res)) return static_cast<int>(PTR_ERR(res));
    if (res) entry = res;
  }
  if (!(flags & O_CREAT) || entry->d_inode) return finish_no_open(f, res);
  *opened |= FILE_CREATED;
  int err;
  if (!fc->no_create) {
    err = fuse_create_open(dir, entry, f, flags, mode, opened);
    if (err != -ENOSYS) {
      if (res) dput(res);
      return err;
    }
    fc->no_create = true;
  }
  err = fuse_mknod(dir, entry, static_cast<u16>(mode | S_IFREG), 0);
  if (err) {
    if (res) dput(res);
    return err;
  }
  return finish_no_open(f, res);
}

int fuse_mkdir(inode* dir, dentry* entry, u16 mode) {
  fuse_conn* fc = get_fuse_conn(dir);
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_mkdir_in inarg = {masked_mode(fc, mode), static_cast<u32>(current_umask())};
  req->in.h.opcode = FUSE_MKDIR;
  req->in.numargs = 2;
  req->in.args[0].size = sizeof inarg;
  req->in.args[0].value = &inarg;
  req->in.args[1].size = entry->d_name.len + 1;
  req->in.args[1].value = const_cast<char*>(entry->d_name.name);
  return create_new_entry(fc, req, dir, entry, S_IFDIR);
}

int fuse_symlink(inode* dir, dentry* entry, const char* link) {
  fuse_conn* fc = get_fuse_conn(dir);
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  req->in.h.opcode = FUSE_SYMLINK;
  req->in.numargs = 2;
  req->in.args[0].size = entry->d_name.len + 1;
  req->in.args[0].value = const_cast<char*>(entry->d_name.name);
  req->in.args[1].size = static_cast<u32>(strlen(link)) + 1;
  req->in.args[1].value = const_cast<char*>(link);
  return create_new_entry(fc, req, dir, entry, S_IFLNK);
}

int fuse_link(dentry* entry, inode* newdir, dentry* newent) {
  inode* i = entry->d_inode;
  fuse_conn* fc = get_fuse_conn(i);
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_link_in inarg = {get_node_id(i)};
  req->in.h.opcode = FUSE_LINK;
  req->in.numargs = 2;
  req->in.args[0].size = sizeof inarg;
  req->in.args[0].value = &inarg;
  req->in.args[1].size = newent->d_name.len + 1;
  req->in.args[1].value = const_cast<char*>(newent->d_name.name);
  int err = create_new_entry(fc, req, newdir, newent, i->i_mode);
  if (!err) {
    fuse_inode* fi = get_fuse_inode(i);
    spin_lock(&fc->lock);
    fi->attr_version = ++fc->attr_version;
    inc_nlink(i);
    spin_unlock(&fc->lock);
    fuse_invalidate_attr(i);
  } else if (err == -EINTR) {
    fuse_invalidate_attr(i);
  }
  return err;
}

// UNLINK and RMDIR: one name in a directory, no reply body.
int send_name_request(inode* dir, dentry* entry, u32 opcode) {
  fuse_conn* fc = get_fuse_conn(dir);
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_req_one(req, opcode, get_node_id(dir), entry->d_name.len + 1, entry->d_name.name, 0, nullptr);
  return fuse_send_put(fc, req);
}

int fuse_unlink(inode* dir, dentry* entry) {
  int err = send_name_request(dir, entry, FUSE_UNLINK);
  if (!err) {
    inode* i = entry->d_inode;
    fuse_conn* fc = get_fuse_conn(i);
    spin_lock(&fc->lock);
    get_fuse_inode(i)->attr_version = ++fc->attr_version;
    if (i->i_nlink > 0) drop_nlink(i);
    spin_unlock(&fc->lock);
    fuse_invalidate_attr(i);
    fuse_invalidate_attr(dir);
    fuse_invalidate_entry_cache(entry);
  } else if (err == -EINTR) {
    fuse_invalidate_entry_cache(entry);
  }
  return err;
}

int fuse_rmdir(inode* dir, dentry* entry) {
  int err = send_name_request(dir, entry, FUSE_RMDIR);
  if (!err) {
    clear_nlink(entry->d_inode);
    fuse_invalidate_attr(dir);
    fuse_invalidate_entry_cache(entry);
  } else if (err == -EINTR) {
    fuse_invalidate_entry_cache(entry);
  }
  return err;
}

int fuse_rename(inode* olddir, dentry* oldent, inode* newdir, dentry* newent) {
  fuse_conn* fc = get_fuse_conn(olddir);
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_rename_in inarg = {get_node_id(newdir)};
  req->in.h.opcode = FUSE_RENAME;
  req->in.h.nodeid = get_node_id(olddir);
  req->in.numargs = 3;
  req->in.args[0].size = sizeof inarg;
  req->in.args[0].value = &inarg;
  req->in.args[1].size = oldent->d_name.len + 1;
  req->in.args[1].value = const_cast<char*>(oldent->d_name.name);
  req->in.args[2].size = newent->d_name.len + 1;
  req->in.args[2].value = const_cast<char*>(newent->d_name.name);
  int err = fuse_send_put(fc, req);
  if (!err) {
    fuse_invalidate_attr(oldent->d_inode);
    fuse_invalidate_attr(olddir);
    if (newdir != olddir) fuse_invalidate_attr(newdir);
    if (newent->d_inode) {
      fuse_invalidate_attr(newent->d_inode);
      fuse_invalidate_entry_cache(newent);
    }
  } else if (err == -EINTR) {
    fuse_invalidate_entry_cache(oldent);
    if (newent->d_inode) fuse_invalidate_entry_cache(newent);
  }
  return err;
}

void fuse_fillattr(inode* i, const fuse_attr* attr, kstat* stat) {
  stat->dev = i->i_sb->s_dev;
  stat->ino = attr->ino;
  stat->mode = static_cast<u16>((i->i_mode & S_IFMT) | (attr->mode & 07777));
  stat->nlink = attr->nlink;
  stat->uid = attr->uid;
  stat->gid = attr->gid;
  stat->rdev = i->i_rdev;
  stat->atime = {static_cast<s32>(attr->atime), static_cast<s32>(attr->atimensec)};
  stat->mtime = {static_cast<s32>(attr->mtime), static_cast<s32>(attr->mtimensec)};
  stat->ctime = {static_cast<s32>(attr->ctime), static_cast<s32>(attr->ctimensec)};
  stat->size = static_cast<s64>(attr->size);
  stat->blocks = attr->blocks;
  stat->blksize = attr->blksize ? 1u << (31 - __builtin_clz(attr->blksize)) : static_cast<u32>(i->i_sb->s_blocksize);
}

u32 attr_out_size(fuse_conn* fc) {
  return fc->minor < 9 ? FUSE_COMPAT_ATTR_OUT_SIZE : static_cast<u32>(sizeof(fuse_attr_out));
}

int fuse_do_getattr(inode* i, kstat* stat, file* f) {
  fuse_conn* fc = get_fuse_conn(i);
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  u64 attr_version = fuse_get_attr_version(fc);
  fuse_getattr_in inarg = {};
  fuse_attr_out outarg = {};
  if (f && S_ISREG(i->i_mode)) {
    inarg.getattr_flags |= FUSE_GETATTR_FH;
    inarg.fh = static_cast<fuse_file*>(f->private_data)->fh;
  }
  fuse_req_one(req, FUSE_GETATTR, get_node_id(i), sizeof inarg, &inarg, attr_out_size(fc), &outarg);
  int err = fuse_send_put(fc, req);
  if (err) return err;
  if ((i->i_mode ^ outarg.attr.mode) & S_IFMT) {
    make_bad_inode(i);
    return -EIO;
  }
  fuse_change_attributes(i, &outarg.attr, fuse_time_to_jiffies(outarg.attr_valid, outarg.attr_valid_nsec),
                         attr_version);
  if (stat) fuse_fillattr(i, &outarg.attr, stat);
  return 0;
}

int fuse_getattr(vfsmount*, dentry* entry, kstat* stat) {
  inode* i = entry->d_inode;
  if (!fuse_allow_current_process(get_fuse_conn(i))) return -EACCES;
  return fuse_update_attributes(i, stat, nullptr, nullptr);
}

int fuse_setattr(dentry* entry, iattr* attr) {
  return fuse_do_setattr(entry->d_inode, attr, (attr->ia_valid & ATTR_FILE) ? attr->ia_file : nullptr);
}

// access(2) and chdir without kernel-side checks: the daemon decides.
// A daemon without ACCESS (-ENOSYS) allows everything from then on.
int fuse_access(inode* i, int mask) {
  fuse_conn* fc = get_fuse_conn(i);
  if (fc->no_access) return 0;
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_access_in inarg = {static_cast<u32>(mask & (MAY_READ | MAY_WRITE | MAY_EXEC)), 0};
  fuse_req_one(req, FUSE_ACCESS, get_node_id(i), sizeof inarg, &inarg, 0, nullptr);
  int err = fuse_send_put(fc, req);
  if (err == -ENOSYS) {
    fc->no_access = true;
    err = 0;
  }
  return err;
}

int fuse_permission(inode* i, int mask) {
  if (mask & MAY_NOT_BLOCK) return -ECHILD;
  fuse_conn* fc = get_fuse_conn(i);
  if (!fuse_allow_current_process(fc)) return -EACCES;
  bool refreshed = false;
  int err = 0;
  if ((fc->flags & FUSE_DEFAULT_PERMISSIONS) || ((mask & MAY_EXEC) && S_ISREG(i->i_mode))) {
    if (time_before64_now(get_fuse_inode(i)->i_time) || !get_fuse_inode(i)->i_time) {
      err = fuse_do_getattr(i, nullptr, nullptr);
      if (err) return err;
      refreshed = true;
    }
  }
  if (fc->flags & FUSE_DEFAULT_PERMISSIONS) {
    err = generic_permission(i, mask);
    if (err == -EACCES && !refreshed) {
      err = fuse_do_getattr(i, nullptr, nullptr);
      if (!err) err = generic_permission(i, mask);
    }
  } else if (mask & (MAY_ACCESS | MAY_CHDIR)) {
    err = fuse_access(i, mask);
  } else if ((mask & MAY_EXEC) && S_ISREG(i->i_mode) && !(i->i_mode & 0111)) {
    err = -EACCES;
    if (!refreshed) {
      err = fuse_do_getattr(i, nullptr, nullptr);
      if (!err && !(i->i_mode & 0111)) err = -EACCES;
    }
  }
  return err;
}

void* fuse_follow_link(dentry* d, nameidata* nd) {
  inode* i = d->d_inode;
  fuse_conn* fc = get_fuse_conn(i);
  char* link = static_cast<char*>(ERR_PTR(-ENOMEM));
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) {
    link = static_cast<char*>(static_cast<void*>(req));
  } else {
    char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (page) {
      req->in.h.opcode = FUSE_READLINK;
      req->in.h.nodeid = get_node_id(i);
      req->out.argvar = true;
      req->out.numargs = 1;
      req->out.args[0].size = PAGE_SIZE - 1;
      req->out.args[0].value = page;
      fuse_request_send(fc, req);
      if (req->out.h.error) {
        kfree(page);
        link = static_cast<char*>(ERR_PTR(req->out.h.error));
      } else {
        page[req->out.args[0].size] = '\0';
        link = page;
      }
    }
    fuse_put_request(fc, req);
  }
  fuse_invalidate_attr(i);
  nd_set_link(nd, link);
  return link;
}

void fuse_put_link(dentry*, nameidata*, void* c) {
  if (!IS_ERR(c)) kfree(c);
}

int fuse_dir_open(inode* i, file* f) { return fuse_open_common(i, f, true); }

int fuse_dir_release(inode*, file* f) {
  fuse_release_common(f, FUSE_RELEASEDIR);
  return 0;
}

int fuse_dir_fsync(file* f, s64 start, s64 end, int datasync) {
  return fuse_fsync_common(f, start, end, datasync, true);
}

int fuse_readdir(file* f, void* dstbuf, filldir_t filldir) {
  inode* i = file_inode(f);
  if (is_bad_inode(i)) return -EIO;
  fuse_conn* fc = get_fuse_conn(i);
  fuse_req* req = fuse_get_req(fc, 1);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!page) {
    fuse_put_request(fc, req);
    return -ENOMEM;
  }
  fuse_inode* fi = get_fuse_inode(i);
  bool plus = false;
  if (fc->do_readdirplus) {
    bool advised = fi->state & (1ul << FUSE_I_ADVISE_RDPLUS);
    fi->state &= ~(1ul << FUSE_I_ADVISE_RDPLUS);
    plus = !fc->readdirplus_auto || advised || f->f_pos == 0;
  }
  u64 attr_version = plus ? fuse_get_attr_version(fc) : 0;
  fuse_read_fill(req, f, f->f_pos, PAGE_SIZE, plus ? FUSE_READDIRPLUS : FUSE_READDIR);
  req->out.argvar = true;
  req->out.numargs = 1;
  req->out.args[0].size = PAGE_SIZE;
  req->out.args[0].value = page;
  fuse_request_send(fc, req);
  int err = req->out.h.error;
  u32 nbytes = req->out.args[0].size;
  fuse_put_request(fc, req);
  if (!err) {
    err = plus ? parse_dirplusfile(page, nbytes, f, dstbuf, filldir, attr_version) : parse_dirfile(page, nbytes, f, dstbuf, filldir);
  }
  kfree(page);
  fuse_invalidate_attr(i);
  return err;
}

// -ENOSYS from the daemon: the operation is not asked for again.
int xattr_unsupported(int err, bool* no_flag) {
  if (err != -ENOSYS) return err;
  *no_flag = true;
  return -EOPNOTSUPP;
}

int fuse_setxattr(dentry* entry, const char* name, const void* value, size_t size, int flags) {
  inode* i = entry->d_inode;
  fuse_conn* fc = get_fuse_conn(i);
  if (fc->no_setxattr) return -EOPNOTSUPP;
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_setxattr_in inarg = {static_cast<u32>(size), static_cast<u32>(flags)};
  fuse_req_one(req, FUSE_SETXATTR, get_node_id(i), sizeof inarg, &inarg, 0, nullptr);
  req->in.numargs = 3;
  req->in.args[1] = {static_cast<u32>(strlen(name)) + 1, const_cast<char*>(name)};
  req->in.args[2] = {static_cast<u32>(size), const_cast<void*>(value)};
  int err = xattr_unsupported(fuse_send_put(fc, req), &fc->no_setxattr);
  if (!err) fuse_invalidate_attr(i);
  return err;
}

// GETXATTR (with a name) and LISTXATTR (without): the value's length, or
// with size 0 the length needed.
ssize_t fuse_xattr_read(inode* i, u32 opcode, const char* name, void* value, size_t size, bool* no_flag) {
  fuse_conn* fc = get_fuse_conn(i);
  if (*no_flag) return -EOPNOTSUPP;
  // The name may be a constant of the kernel image (the security checks of
  // a write ask for one): the request carries a copy.
  char* copy = name ? kstrdup(name, GFP_KERNEL) : nullptr;
  if (name && !copy) return -ENOMEM;
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) {
    kfree(copy);
    return PTR_ERR(req);
  }
  fuse_getxattr_in inarg = {static_cast<u32>(size), 0};
  fuse_getxattr_out outarg = {};
  fuse_req_one(req, opcode, get_node_id(i), sizeof inarg, &inarg, 0, nullptr);
  if (copy) {
    req->in.numargs = 2;
    req->in.args[1] = {static_cast<u32>(strlen(copy)) + 1, copy};
  }
  req->out.numargs = 1;
  if (size) {
    req->out.argvar = true;
    req->out.args[0] = {static_cast<u32>(size), value};
  } else {
    req->out.args[0] = {sizeof outarg, &outarg};
  }
  fuse_request_send(fc, req);
  ssize_t ret = req->out.h.error;
  if (!ret) ret = size ? static_cast<ssize_t>(req->out.args[0].size) : static_cast<ssize_t>(outarg.size);
  fuse_put_request(fc, req);
  kfree(copy);
  return xattr_unsupported(static_cast<int>(ret), no_flag);
}

ssize_t fuse_getxattr(dentry* entry, const char* name, void* value, size_t size) {
  inode* i = entry->d_inode;
  return fuse_xattr_read(i, FUSE_GETXATTR, name, value, size, &get_fuse_conn(i)->no_getxattr);
}

ssize_t fuse_listxattr(dentry* entry, char* list, size_t size) {
  inode* i = entry->d_inode;
  if (!fuse_allow_current_process(get_fuse_conn(i))) return -EACCES;
  return fuse_xattr_read(i, FUSE_LISTXATTR, nullptr, list, size, &get_fuse_conn(i)->no_listxattr);
}

int fuse_removexattr(dentry* entry, const char* name) {
  inode* i = entry->d_inode;
  fuse_conn* fc = get_fuse_conn(i);
  if (fc->no_removexattr) return -EOPNOTSUPP;
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_req_one(req, FUSE_REMOVEXATTR, get_node_id(i), static_cast<u32>(strlen(name)) + 1, name, 0, nullptr);
  int err = xattr_unsupported(fuse_send_put(fc, req), &fc->no_removexattr);
  if (!err) fuse_invalidate_attr(i);
  return err;
}

const inode_operations fuse_dir_inode_operations = {
    .lookup = fuse_lookup,
    .permission = fuse_permission,
    .create = fuse_create,
    .link = fuse_link,
    .unlink = fuse_unlink,
    .symlink = fuse_symlink,
    .mkdir = fuse_mkdir,
    .rmdir = fuse_rmdir,
    .mknod = fuse_mknod,
    .rename = fuse_rename,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
    .atomic_open = fuse_atomic_open,
};

const inode_operations fuse_common_inode_operations = {
    .permission = fuse_permission,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
};

const inode_operations fuse_symlink_inode_operations = {
    .follow_link = fuse_follow_link,
    .readlink = generic_readlink,
    .put_link = fuse_put_link,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
};

const file_operations fuse_dir_operations = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = fuse_readdir,
    .unlocked_ioctl = fuse_dir_ioctl,
    .compat_ioctl = fuse_dir_compat_ioctl,
    .open = fuse_dir_open,
    .release = fuse_dir_release,
    .fsync = fuse_dir_fsync,
};

}  // namespace

const dentry_operations fuse_dentry_operations = {
    .d_revalidate = fuse_dentry_revalidate,
};

int parse_dirfile(const char* buf, u32 nbytes, file* f, void* dstbuf, filldir_t filldir) {
  while (nbytes >= sizeof(fuse_dirent)) {
    fuse_dirent de;
    memcpy(&de, buf, sizeof de);
    if (!de.namelen || de.namelen > FUSE_NAME_MAX) return -EIO;
    u32 reclen = fuse_dirent_size(de.namelen);
    if (reclen > nbytes) break;
    if (filldir(dstbuf, buf + sizeof de, static_cast<int>(de.namelen), f->f_pos, de.ino, de.type)) break;
    buf += reclen;
    nbytes -= reclen;
    f->f_pos = static_cast<s64>(de.off);
  }
  return 0;
}

namespace {

// Binds one READDIRPLUS entry into the dentry cache, so that a walk of the
// listed names needs no LOOKUP: 0, or the error that leaves it unbound.
int fuse_direntplus_link(file* f, const fuse_direntplus* dp, const char* namep, u64 attr_version) {
  dentry* parent = f->f_path.dentry;
  const fuse_entry_out* o = &dp->entry_out;
  u32 len = dp->dirent.namelen;
  // Node id 0 is no negative entry here: nothing to bind.
  if (!o->nodeid) return 0;
  if (namep[0] == '.' && (len == 1 || (len == 2 && namep[1] == '.'))) return 0;
  if (!fuse_valid_type(o->attr.mode) || o->nodeid == FUSE_ROOT_ID) return -EIO;
  inode* dir = parent->d_inode;
  fuse_conn* fc = get_fuse_conn(dir);
  fuse_attr attr = o->attr;
  hashed_name name = make_name(namep, len);
  dentry* d = d_lookup(parent, &name);
  if (d) {
    inode* i = d->d_inode;
    if (i && get_node_id(i) == o->nodeid) {
      // The same node: one more lookup for the daemon to be told of.
      fuse_inode* fi = get_fuse_inode(i);
      spin_lock(&fc->lock);
      fi->nlookup++;
      spin_unlock(&fc->lock);
      fuse_change_attributes(i, &attr, entry_attr_timeout(o), attr_version);
      fuse_change_entry_timeout(d, o);
      dput(d);
      return 0;
    }
    int err = d_invalidate(d);
    dput(d);
    if (err) return err;
  }
  d = d_alloc(parent, &name);
  if (!d) return -ENOMEM;
  inode* i = fuse_iget(dir->i_sb, o->nodeid, o->generation, &attr, entry_attr_timeout(o), attr_version);
  if (!i) {
    dput(d);
    return -ENOMEM;
  }
  dentry* alias = fuse_materialise_dentry(d, i);
  if (IS_ERR(alias)) {
    dput(d);
    return static_cast<int>(PTR_ERR(alias));
  }
  if (alias) {
    dput(d);
    d = alias;
  }
  fuse_change_entry_timeout(d, o);
  dput(d);
  return 0;
}

}  // namespace

// One READDIRPLUS reply: every entry is offered until filldir refuses one;
// every entry is bound into the dentry cache of the open directory (when
// it has one), and one that cannot be is forgotten at once so the daemon's
// lookup count stays right.
int parse_dirplusfile(const char* buf, u32 nbytes, file* f, void* dstbuf, filldir_t filldir, u64 attr_version) {
  bool over = false;
  while (nbytes >= sizeof(fuse_direntplus)) {
    fuse_direntplus dp;
    memcpy(&dp, buf, sizeof dp);
    u32 namelen = dp.dirent.namelen;
    if (!namelen || namelen > FUSE_NAME_MAX) return -EIO;
    u32 reclen = fuse_direntplus_size(namelen);
    if (reclen > nbytes) break;
    if (!over) {
      if (filldir(dstbuf, buf + sizeof dp, static_cast<int>(namelen), f->f_pos, dp.dirent.ino, dp.dirent.type)) over = true;
      else f->f_pos = static_cast<s64>(dp.dirent.off);
    }
    if (f->f_path.dentry && f->f_path.dentry->d_inode &&
        fuse_direntplus_link(f, &dp, buf + sizeof dp, attr_version) && dp.entry_out.nodeid)
      fuse_force_forget(f, dp.entry_out.nodeid);
    buf += reclen;
    nbytes -= reclen;
  }
  return 0;
}

void fuse_invalidate_attr(inode* i) { get_fuse_inode(i)->i_time = 0; }

void fuse_invalidate_entry_cache(dentry* d) { fuse_dentry_settime(d, 0); }

bool fuse_allow_current_process(fuse_conn* fc) {
  if (fc->flags & FUSE_ALLOW_OTHER) return true;
  const cred* c = current_cred();
  return c->euid.val == fc->user_id && c->suid.val == fc->user_id && c->uid.val == fc->user_id &&
         c->egid.val == fc->group_id && c->sgid.val == fc->group_id && c->gid.val == fc->group_id;
}

int fuse_update_attributes(inode* i, kstat* stat, file* f, bool* refreshed) {
  fuse_inode* fi = get_fuse_inode(i);
  if (!fi->i_time || time_before64_now(fi->i_time)) {
    if (refreshed) *refreshed = true;
    return fuse_do_getattr(i, stat, f);
  }
  if (refreshed) *refreshed = false;
  if (stat) {
    generic_fillattr(i, stat);
    stat->mode = fi->orig_i_mode;
    stat->ino = fi->orig_ino;
  }
  return 0;
}

int fuse_do_setattr(inode* i, iattr* attr, file* f) {
  fuse_conn* fc = get_fuse_conn(i);
  if (!fuse_allow_current_process(fc)) return -EACCES;
  if (!(fc->flags & FUSE_DEFAULT_PERMISSIONS)) attr->ia_valid |= ATTR_FORCE;
  int err = inode_change_ok(i, attr);
  if (err) return err;
  if (attr->ia_valid & ATTR_OPEN) {
    if (fc->atomic_o_trunc) return 0;
    f = nullptr;
  }
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  // A size change waits for the page writes already sent; those still
  // queued go out afterwards, or not at all when beyond the new end.
  bool is_truncate = (attr->ia_valid & ATTR_SIZE) != 0;
  if (is_truncate) fuse_set_nowrite(i);
  fuse_setattr_in inarg = {};
  fuse_attr_out outarg = {};
  u32 ivalid = attr->ia_valid;
  if (ivalid & ATTR_MODE) inarg.valid |= FATTR_MODE, inarg.mode = attr->ia_mode;
  if (ivalid & ATTR_UID) inarg.valid |= FATTR_UID, inarg.uid = attr->ia_uid.val;
  if (ivalid & ATTR_GID) inarg.valid |= FATTR_GID, inarg.gid = attr->ia_gid.val;
  if (ivalid & ATTR_SIZE) inarg.valid |= FATTR_SIZE, inarg.size = static_cast<u64>(attr->ia_size);
  if (ivalid & ATTR_ATIME) {
    inarg.valid |= FATTR_ATIME;
    inarg.atime = static_cast<u64>(static_cast<s64>(attr->ia_atime.tv_sec));
    inarg.atimensec = static_cast<u32>(attr->ia_atime.tv_nsec);
    if (!(ivalid & ATTR_ATIME_SET)) inarg.valid |= FATTR_ATIME_NOW;
  }
  if ((ivalid & ATTR_MTIME) && !((ivalid & (ATTR_OPEN | ATTR_FILE)) && (ivalid & ATTR_SIZE) && !(ivalid & ATTR_MTIME_SET))) {
    inarg.valid |= FATTR_MTIME;
    inarg.mtime = static_cast<u64>(static_cast<s64>(attr->ia_mtime.tv_sec));
    inarg.mtimensec = static_cast<u32>(attr->ia_mtime.tv_nsec);
    if (!(ivalid & ATTR_MTIME_SET)) inarg.valid |= FATTR_MTIME_NOW;
  }
  if (f) {
    inarg.valid |= FATTR_FH;
    inarg.fh = static_cast<fuse_file*>(f->private_data)->fh;
  }
  if (ivalid & ATTR_SIZE) {
    inarg.valid |= FATTR_LOCKOWNER;
    inarg.lock_owner = fuse_lock_owner_id(fc, get_current()->files);
  }
  fuse_req_one(req, FUSE_SETATTR, get_node_id(i), sizeof inarg, &inarg, attr_out_size(fc), &outarg);
  err = fuse_send_put(fc, req);
  if (err) {
    if (err == -EINTR) fuse_invalidate_attr(i);
  } else if ((i->i_mode ^ outarg.attr.mode) & S_IFMT) {
    make_bad_inode(i);
    err = -EIO;
  }
  if (err) {
    if (is_truncate) fuse_release_nowrite(i);
    return err;
  }
  spin_lock(&fc->lock);
  fuse_change_attributes_common(i, &outarg.attr, fuse_time_to_jiffies(outarg.attr_valid, outarg.attr_valid_nsec));
  s64 oldsize = i->i_size;
  i_size_write(i, static_cast<s64>(outarg.attr.size));
  // The new size is in place before queued page writes are looked at.
  if (is_truncate) __fuse_release_nowrite(i);
  spin_unlock(&fc->lock);
  if (S_ISREG(i->i_mode) && oldsize != static_cast<s64>(outarg.attr.size)) {
    truncate_pagecache(i, oldsize, static_cast<s64>(outarg.attr.size));
    invalidate_inode_pages2(i->i_mapping);
  }
  return 0;
}

int fuse_reverse_inval_entry(super_block* sb, u64 parent_nodeid, u64 child_nodeid, const char* name, u32 len) {
  inode* parent = fuse_ilookup(sb, parent_nodeid);
  if (!parent) return -ENOENT;
  mutex_lock(&parent->i_mutex);
  int err = -ENOTDIR;
  dentry* dir = nullptr;
  dentry* entry = nullptr;
  if (!S_ISDIR(parent->i_mode)) goto unlock;
  err = -ENOENT;
  dir = d_find_alias(parent);
  if (!dir) goto unlock;
  {
    hashed_name n = make_name(name, len);
    entry = d_lookup(dir, &n);
  }
  dput(dir);
  if (!entry) goto unlock;
  fuse_invalidate_attr(parent);
  fuse_invalidate_entry_cache(entry);
  err = 0;
  if (child_nodeid && entry->d_inode) {
    inode* child = entry->d_inode;
    mutex_lock(&child->i_mutex);
    if (get_node_id(child) != child_nodeid) {
      err = -ENOENT;
    } else if (d_mountpoint(entry)) {
      err = -EBUSY;
    } else if (S_ISDIR(child->i_mode)) {
      shrink_dcache_parent(entry);
      if (!simple_empty(entry)) err = -ENOTEMPTY;
      else child->i_flags |= S_DEAD;
    }
    if (!err) {
      entry->d_flags |= DCACHE_CANT_MOUNT;
      clear_nlink(child);
    }
    mutex_unlock(&child->i_mutex);
    if (!err) d_delete(entry);
  } else {
    d_invalidate(entry);
  }
  dput(entry);
unlock:
  mutex_unlock(&parent->i_mutex);
  iput(parent);
  return err;
}

void fuse_init_common(inode* i) { i->i_op = &fuse_common_inode_operations; }

void fuse_init_dir(inode* i) {
  i->i_op = &fuse_dir_inode_operations;
  i->i_fop = &fuse_dir_operations;
}

void fuse_init_symlink(inode* i) { i->i_op = &fuse_symlink_inode_operations; }

}  // namespace zelvo
