// FUSE mounts: the connection record, the "fuse" and "fuseblk" file system
// types, the super block, the INIT exchange and the inode cache by node id.
#include <zelvo/block_dev.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/moduleparam.h>
#include <zelvo/capability.h>
#include <zelvo/kobject.h>
#include <zelvo/mount.h>
#include <zelvo/pagemap.h>
#include <zelvo/parser.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/fcntl.h>
#include <zelvo/signal.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

#include "fuse_i.h"

namespace zelvo {

mutex fuse_mutex;
list_head fuse_conn_list;
u32 max_user_bgreq, max_user_congthresh;

namespace {

kmem_cache* fuse_inode_cachep;

struct fuse_mount_data {
  int fd;
  u16 rootmode;
  u32 user_id, group_id;
  bool fd_present, rootmode_present, user_id_present, group_id_present;
  u32 flags;
  u32 max_read;
  u32 blksize;
};

// 0 means the default: memory in bytes (32-bit arithmetic) over 8192 and
// over the size of a request; the protocol field is 16 bits wide.
void sanitize_global_limit(u32* limit) {
  if (*limit == 0) *limit = static_cast<u32>((static_cast<u32>(totalram_pages) << PAGE_SHIFT) >> 13) /
                            static_cast<u32>(sizeof(fuse_req));
  if (*limit >= 1u << 16) *limit = (1u << 16) - 1;
}

int set_global_limit(const char* val, const kernel_param* kp) {
  int rv = param_set_uint(val, kp);
  if (rv) return rv;
  sanitize_global_limit(static_cast<u32*>(kp->arg));
  return 0;
}

const param_ops fuse_limit_ops = {.set = set_global_limit, .get = param_get_uint, .free = nullptr};

// A limit asked for by a daemon, capped for one without the privilege.
void process_init_limits(u32* field, u16 asked, u32 global) {
  if (!asked) return;
  sanitize_global_limit(&max_user_bgreq);
  sanitize_global_limit(&max_user_congthresh);
  *field = asked;
  if (!capable(CAP_SYS_ADMIN) && *field > global) *field = global;
}

void init_once(void* p) { inode_init_once(&static_cast<fuse_inode*>(p)->vfs_inode); }

inode* fuse_alloc_inode(super_block*) {
  auto* fi = static_cast<fuse_inode*>(kmem_cache_alloc(fuse_inode_cachep, GFP_KERNEL));
  if (!fi) return nullptr;
  fi->i_time = 0;
  fi->nodeid = 0;
  fi->nlookup = 0;
  fi->attr_version = 0;
  fi->orig_ino = 0;
  fi->state = 0;
  INIT_LIST_HEAD(&fi->write_files);
  INIT_LIST_HEAD(&fi->writepages);
  INIT_LIST_HEAD(&fi->queued_writes);
  fi->writectr = 0;
  init_waitqueue_head(&fi->page_waitq);
  fi->forget = fuse_alloc_forget();
  if (!fi->forget) {
    kmem_cache_free(fuse_inode_cachep, fi);
    return nullptr;
  }
  return &fi->vfs_inode;
}

void fuse_i_callback(rcu_head* head) {
  inode* i = container_of(head, inode, i_rcu);
  kmem_cache_free(fuse_inode_cachep, get_fuse_inode(i));
}

void fuse_destroy_inode(inode* i) {
  fuse_inode* fi = get_fuse_inode(i);
  kfree(fi->forget);
  call_rcu(&i->i_rcu, fuse_i_callback);
}

void fuse_evict_inode(inode* i) {
  // Page writes still out name this inode in their end: it stays until
  // the daemon has answered them (or the connection is gone).
  fuse_wait_page_writes(i);
  truncate_inode_pages(&i->i_data, 0);
  clear_inode(i);
  if (i->i_sb->s_flags & MS_ACTIVE) {
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    // Give the daemon back every lookup of this node in one FORGET.
    fuse_queue_forget(fc, fi->forget, fi->nodeid, fi->nlookup);
    fi->forget = nullptr;
  }
}

// A block-device mount tells the daemon it is going, and waits for it to
// finish with the device.
void fuse_send_destroy(fuse_conn* fc) {
  fuse_req* req = fc->destroy_req;
  if (!req || !fc->conn_init) return;
  fc->destroy_req = nullptr;
  req->in.h.opcode = FUSE_DESTROY;
  req->force = true;
  fuse_request_send(fc, req);
  fuse_put_request(fc, req);
}

void fuse_put_super(super_block* sb) {
  fuse_conn* fc = get_fuse_conn_super(sb);
  fuse_send_destroy(fc);
  fuse_conn_kill(fc);
  mutex_lock(&fuse_mutex);
  list_del(&fc->entry);
  fuse_ctl_remove_conn(fc);
  mutex_unlock(&fuse_mutex);
  if (fc->bdi_initialized) bdi_destroy(&fc->bdi);
  fuse_conn_put(fc);
}

void convert_fuse_statfs(kstatfs* st, const fuse_kstatfs* attr) {
  st->f_type = static_cast<s32>(FUSE_SUPER_MAGIC);
  st->f_bsize = static_cast<s32>(attr->bsize);
  st->f_frsize = static_cast<s32>(attr->frsize);
  st->f_blocks = attr->blocks;
  st->f_bfree = attr->bfree;
  st->f_bavail = attr->bavail;
  st->f_files = attr->files;
  st->f_ffree = attr->ffree;
  st->f_namelen = static_cast<s32>(attr->namelen);
}

int fuse_statfs(dentry* d, kstatfs* buf) {
  super_block* sb = d->d_sb;
  fuse_conn* fc = get_fuse_conn_super(sb);
  if (!fuse_allow_current_process(fc)) {
    buf->f_type = static_cast<s32>(FUSE_SUPER_MAGIC);
    return 0;
  }
  fuse_req* req = fuse_get_req(fc, 0);
  if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
  fuse_statfs_out outarg = {};
  u32 size = fc->minor < 4 ? FUSE_COMPAT_STATFS_SIZE : static_cast<u32>(sizeof outarg);
  fuse_req_one(req, FUSE_STATFS, get_node_id(d->d_inode), 0, nullptr, size, &outarg);
  int err = fuse_send_put(fc, req);
  if (!err) convert_fuse_statfs(buf, &outarg.st);
  return err;
}

int fuse_remount_fs(super_block*, int* flags, char*) {
  if (*flags & static_cast<int>(MS_MANDLOCK)) return -EINVAL;
  return 0;
}

void fuse_umount_begin(super_block* sb) { fuse_abort_conn(get_fuse_conn_super(sb)); }

int fuse_show_options(seq_file* m, dentry* root) {
  super_block* sb = root->d_sb;
  fuse_conn* fc = get_fuse_conn_super(sb);
  seq_printf(m, ",user_id=%u", fc->user_id);
  seq_printf(m, ",group_id=%u", fc->group_id);
  if (fc->flags & FUSE_DEFAULT_PERMISSIONS) seq_printf(m, ",default_permissions");
  if (fc->flags & FUSE_ALLOW_OTHER) seq_printf(m, ",allow_other");
  if (fc->max_read != 0xffffffffu) seq_printf(m, ",max_read=%u", fc->max_read);
  if (sb->s_bdev && sb->s_blocksize != 512) seq_printf(m, ",blksize=%u", static_cast<u32>(sb->s_blocksize));
  return 0;
}

const super_operations fuse_super_operations = {
    .alloc_inode = fuse_alloc_inode,
    .destroy_inode = fuse_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = fuse_evict_inode,
    .put_super = fuse_put_super,
    .statfs = fuse_statfs,
    .remount_fs = fuse_remount_fs,
    .umount_begin = fuse_umount_begin,
    .show_options = fuse_show_options,
};

enum {
  OPT_FD,
  OPT_ROOTMODE,
  OPT_USER_ID,
  OPT_GROUP_ID,
  OPT_DEFAULT_PERMISSIONS,
  OPT_ALLOW_OTHER,
  OPT_MAX_READ,
  OPT_BLKSIZE,
  OPT_ERR
};

const struct match_token tokens[] = {
    {OPT_FD, "fd=%u"},
    {OPT_ROOTMODE, "rootmode=%o"},
    {OPT_USER_ID, "user_id=%u"},
    {OPT_GROUP_ID, "group_id=%u"},
    {OPT_DEFAULT_PERMISSIONS, "default_permissions"},
    {OPT_ALLOW_OTHER, "allow_other"},
    {OPT_MAX_READ, "max_read=%u"},
    {OPT_BLKSIZE, "blksize=%u"},
    {OPT_ERR, nullptr},
};

bool fuse_valid_root_type(u32 mode) { return fuse_valid_type(mode); }

int parse_fuse_opt(char* opt, fuse_mount_data* d, bool is_bdev) {
  memset(d, 0, sizeof *d);
  d->max_read = 0xffffffffu;
  d->blksize = 512;
  char* p;
  while (opt && (p = strsep(&opt, ",")) != nullptr) {
    if (!*p) continue;
    substring args[MAX_OPT_ARGS];
    int value;
    switch (match_token(p, tokens, args)) {
      case OPT_FD:
        if (match_int(&args[0], &value)) return -EINVAL;
        d->fd = value;
        d->fd_present = true;
        break;
      case OPT_ROOTMODE:
        if (match_octal(&args[0], &value)) return -EINVAL;
        if (!fuse_valid_root_type(static_cast<u32>(value))) return -EINVAL;
        d->rootmode = static_cast<u16>(value);
        d->rootmode_present = true;
        break;
      case OPT_USER_ID:
        if (match_int(&args[0], &value) || value == -1) return -EINVAL;
        d->user_id = static_cast<u32>(value);
        d->user_id_present = true;
        break;
      case OPT_GROUP_ID:
        if (match_int(&args[0], &value) || value == -1) return -EINVAL;
        d->group_id = static_cast<u32>(value);
        d->group_id_present = true;
        break;
      case OPT_DEFAULT_PERMISSIONS:
        d->flags |= FUSE_DEFAULT_PERMISSIONS;
        break;
      case OPT_ALLOW_OTHER:
        d->flags |= FUSE_ALLOW_OTHER;
        break;
      case OPT_MAX_READ:
        if (match_int(&args[0], &value)) return -EINVAL;
        d->max_read = static_cast<u32>(value);
        break;
      case OPT_BLKSIZE:
        if (!is_bdev || match_int(&args[0], &value)) return -EINVAL;
        d->blksize = static_cast<u32>(value);
        break;
      default:
        return -EINVAL;
    }
  }
  if (!d->fd_present || !d->rootmode_present || !d->user_id_present || !d->group_id_present) return -EINVAL;
  return 0;
}

void fuse_free_conn(fuse_conn* fc) { kfree(fc); }

void process_init_reply(fuse_conn* fc, fuse_req* req) {
  auto* arg = reinterpret_cast<fuse_init_out*>(&req->misc.init);
  if (req->out.h.error || arg->major != FUSE_KERNEL_VERSION) {
    fc->conn_error = true;
  } else {
    u32 ra_pages;
    if (arg->minor >= 13) {
      process_init_limits(&fc->max_background, arg->max_background, max_user_bgreq);
      process_init_limits(&fc->congestion_threshold, arg->congestion_threshold, max_user_congthresh);
    }
    if (arg->minor >= 6) {
      ra_pages = arg->max_readahead / PAGE_CACHE_SIZE;
      if (arg->flags & FUSE_ASYNC_READ) fc->async_read = true;
      if (!(arg->flags & FUSE_POSIX_LOCKS)) fc->no_lock = true;
      if (arg->minor >= 17) {
        if (!(arg->flags & FUSE_FLOCK_LOCKS)) fc->no_flock = true;
      } else if (!(arg->flags & FUSE_POSIX_LOCKS)) {
        fc->no_flock = true;
      }
      if (arg->flags & FUSE_ATOMIC_O_TRUNC) fc->atomic_o_trunc = true;
      if (arg->minor >= 9 && (arg->flags & FUSE_EXPORT_SUPPORT)) fc->export_support = true;
      if (arg->flags & FUSE_BIG_WRITES) fc->big_writes = true;
      if (arg->flags & FUSE_DONT_MASK) fc->dont_mask = true;
      if (arg->flags & FUSE_AUTO_INVAL_DATA) fc->auto_inval_data = true;
      if (arg->flags & FUSE_DO_READDIRPLUS) {
        fc->do_readdirplus = true;
        if (arg->flags & FUSE_READDIRPLUS_AUTO) fc->readdirplus_auto = true;
      }
    } else {
      ra_pages = fc->max_read / PAGE_CACHE_SIZE;
      fc->no_lock = true;
      fc->no_flock = true;
    }
    if (ra_pages < fc->bdi.ra_pages) fc->bdi.ra_pages = ra_pages;
    fc->minor = arg->minor;
    fc->max_write = arg->minor < 5 ? 4096 : arg->max_write;
    if (fc->max_write < 4096) fc->max_write = 4096;
    fc->conn_init = true;
  }
  fc->blocked = 0;
  wake_up_all(&fc->blocked_waitq);
}

void fuse_send_init(fuse_conn* fc, fuse_req* req) {
  fuse_init_in* arg = &req->misc.init.in;
  arg->major = FUSE_KERNEL_VERSION;
  arg->minor = FUSE_KERNEL_MINOR_VERSION;
  arg->max_readahead = fc->bdi.ra_pages * PAGE_CACHE_SIZE;
  arg->flags = FUSE_INIT_OFFERED;
  req->in.h.opcode = FUSE_INIT;
  req->in.numargs = 1;
  req->in.args[0].size = sizeof(*arg);
  req->in.args[0].value = arg;
  req->out.numargs = 1;
  // A daemon of an older minor answers with a shorter record.
  req->out.argvar = true;
  req->out.args[0].size = sizeof(fuse_init_out);
  req->out.args[0].value = &req->misc.init;
  req->end = process_init_reply;
  fuse_request_send_background(fc, req);
}

// The connection's backing device, registered under the device number so
// that it shows in the class "bdi". The FUSE code accounts its own page
// writes, and a daemon that stalls may hold at most 1 percent of the
// dirty-page limit.
int fuse_bdi_init(fuse_conn* fc, bool is_bdev) {
  fc->bdi.name = "fuse";
  fc->bdi.ra_pages = (128 * 1024) / PAGE_CACHE_SIZE;
  fc->bdi.capabilities = BDI_CAP_NO_ACCT_WB;
  int err = bdi_init(&fc->bdi);
  if (err) return err;
  fc->bdi_initialized = true;
  if (is_bdev) err = bdi_register(&fc->bdi, nullptr, "%u:%u-fuseblk", MAJOR(fc->dev), MINOR(fc->dev));
  else err = bdi_register_dev(&fc->bdi, fc->dev);
  if (!err) err = bdi_set_max_ratio(&fc->bdi, 1);
  if (err) {
    bdi_destroy(&fc->bdi);
    fc->bdi_initialized = false;
  }
  return err;
}

int fuse_fill_super(super_block* sb, void* data, int) {
  fuse_mount_data d;
  bool is_bdev = sb->s_bdev != nullptr;
  if (sb->s_flags & MS_MANDLOCK) return -EINVAL;
  int err = parse_fuse_opt(static_cast<char*>(data), &d, is_bdev);
  if (err) return err;
  if (is_bdev) {
    if (!sb_set_blocksize(sb, static_cast<int>(d.blksize))) return -EINVAL;
  } else {
    sb->s_blocksize = PAGE_CACHE_SIZE;
    sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
  }
  sb->s_magic = FUSE_SUPER_MAGIC;
  sb->s_op = &fuse_super_operations;
  sb->s_export_op = &fuse_export_operations;
  sb->s_maxbytes = (1ll << 43) - 1;
  sb->s_time_gran = 1;

  file* f = fget(static_cast<u32>(d.fd));
  if (!f) return -EINVAL;
  err = -EINVAL;
  if (f->f_op != &fuse_dev_operations) goto err_fput;

  {
    auto* fc = static_cast<fuse_conn*>(kzalloc(sizeof(fuse_conn), GFP_KERNEL));
    err = -ENOMEM;
    if (!fc) goto err_fput;
    fuse_conn_init(fc);
    fc->dev = sb->s_dev;
    fc->sb = sb;
    err = fuse_bdi_init(fc, is_bdev);
    if (err) {
      fuse_conn_put(fc);
      goto err_fput;
    }
    sb->s_bdi = &fc->bdi;
    fc->release = fuse_free_conn;
    fc->flags = d.flags;
    fc->user_id = d.user_id;
    fc->group_id = d.group_id;
    fc->max_read = d.max_read > 4096 ? d.max_read : 4096;
    sb->s_fs_info = fc;

    fuse_attr attr = {};
    attr.mode = d.rootmode;
    attr.ino = FUSE_ROOT_ID;
    attr.nlink = 1;
    inode* root = fuse_iget(sb, FUSE_ROOT_ID, 0, &attr, 0, 0);
    err = -ENOMEM;
    dentry* root_dentry = root ? d_make_root(root) : nullptr;
    fuse_req* init_req = root_dentry ? fuse_request_alloc(0) : nullptr;
    if (init_req && is_bdev) {
      fc->destroy_req = fuse_request_alloc(0);
      if (!fc->destroy_req) {
        fuse_request_free(init_req);
        init_req = nullptr;
      }
    }
    if (!init_req) {
      if (root_dentry) dput(root_dentry);
      goto err_conn;
    }
    sb->s_d_op = &fuse_dentry_operations;

    mutex_lock(&fuse_mutex);
    err = -EINVAL;
    if (f->private_data) {
      mutex_unlock(&fuse_mutex);
      fuse_request_free(init_req);
      dput(root_dentry);
      goto err_conn;
    }
    err = fuse_ctl_add_conn(fc);
    if (err) {
      mutex_unlock(&fuse_mutex);
      fuse_request_free(init_req);
      dput(root_dentry);
      goto err_conn;
    }
    list_add_tail(&fc->entry, &fuse_conn_list);
    sb->s_root = root_dentry;
    fc->connected = 1;
    f->private_data = fuse_conn_get(fc);
    mutex_unlock(&fuse_mutex);
    fput(f);
    fuse_send_init(fc, init_req);
    return 0;

  err_conn:
    if (fc->bdi_initialized) bdi_destroy(&fc->bdi);
    sb->s_fs_info = nullptr;
    fuse_conn_put(fc);
  }
err_fput:
  fput(f);
  return err;
}

dentry* fuse_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, fuse_fill_super);
}

dentry* fuse_mount_blk(fs_type* type, int flags, const char* dev_name, void* data) {
  return mount_bdev(type, flags, dev_name, data, fuse_fill_super);
}

void fuse_kill_sb(super_block* sb) {
  fuse_conn* fc = get_fuse_conn_super(sb);
  if (fc) {
    down_write(&fc->killsb);
    fc->sb = nullptr;
    up_write(&fc->killsb);
  }
}

void fuse_kill_sb_anon(super_block* sb) {
  fuse_kill_sb(sb);
  kill_anon_super(sb);
}

void fuse_kill_sb_blk(super_block* sb) {
  fuse_kill_sb(sb);
  kill_block_super(sb);
}

fs_type fuse_fs_type = {
    .name = "fuse",
    .fs_flags = FS_HAS_SUBTYPE,
    .mount = fuse_mount,
    .kill_sb = fuse_kill_sb_anon,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

fs_type fuseblk_fs_type = {
    .name = "fuseblk",
    .fs_flags = FS_REQUIRES_DEV | FS_HAS_SUBTYPE,
    .mount = fuse_mount_blk,
    .kill_sb = fuse_kill_sb_blk,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

int fuse_inode_eq(inode* i, void* data) { return get_node_id(i) == *static_cast<u64*>(data); }

int fuse_inode_set(inode* i, void* data) {
  get_fuse_inode(i)->nodeid = *static_cast<u64*>(data);
  return 0;
}

u32 fuse_ilog2(u32 v) { return 31 - static_cast<u32>(__builtin_clz(v)); }

void fuse_init_inode(inode* i, const fuse_attr* attr) {
  i->i_mode = static_cast<u16>(attr->mode & S_IFMT);
  i->i_size = static_cast<s64>(attr->size);
  if (S_ISREG(i->i_mode)) {
    fuse_init_common(i);
    fuse_init_file_inode(i);
  } else if (S_ISDIR(i->i_mode)) {
    fuse_init_dir(i);
  } else if (S_ISLNK(i->i_mode)) {
    fuse_init_symlink(i);
  } else {
    fuse_init_common(i);
    // The daemon's 32-bit device encoding: minor low bits, major, minor high bits.
    u32 dev = attr->rdev;
    init_special_inode(i, i->i_mode, MKDEV((dev >> 8) & 0xfff, (dev & 0xff) | ((dev >> 12) & 0xfff00)));
  }
}

}  // namespace

bool fuse_valid_type(u32 m) {
  return S_ISREG(m) || S_ISDIR(m) || S_ISLNK(m) || S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m);
}

u64 fuse_time_to_jiffies(u64 sec, u32 nsec) {
  if (!sec && !nsec) return 0;
  u32 s = static_cast<u32>(sec);  // only the low 32 bits count
  u64 ns = static_cast<u64>(s) * 1000000000ull + nsec;
  return get_jiffies_64() + nsecs_to_jiffies64(ns);
}

void fuse_conn_init(fuse_conn* fc) {
  memset(fc, 0, sizeof *fc);
  spin_lock_init(&fc->lock);
  mutex_init(&fc->inst_mutex);
  init_rwsem(&fc->killsb);
  atomic_set(&fc->count, 1);
  init_waitqueue_head(&fc->waitq);
  init_waitqueue_head(&fc->blocked_waitq);
  init_waitqueue_head(&fc->reserved_req_waitq);
  INIT_LIST_HEAD(&fc->pending);
  INIT_LIST_HEAD(&fc->processing);
  INIT_LIST_HEAD(&fc->io);
  INIT_LIST_HEAD(&fc->interrupts);
  INIT_LIST_HEAD(&fc->bg_queue);
  INIT_LIST_HEAD(&fc->entry);
  fc->forget_list_tail = &fc->forget_list_head;
  atomic_set(&fc->num_waiting, 0);
  fc->max_background = FUSE_DEFAULT_MAX_BACKGROUND;
  fc->congestion_threshold = FUSE_DEFAULT_CONGESTION_THRESHOLD;
  fc->blocked = 1;
  fc->attr_version = 1;
  get_random_bytes(fc->scramble_key, sizeof fc->scramble_key);
}

fuse_conn* fuse_conn_get(fuse_conn* fc) {
  atomic_inc(&fc->count);
  return fc;
}

void fuse_conn_put(fuse_conn* fc) {
  if (atomic_dec_return(&fc->count)) return;
  if (fc->destroy_req) fuse_request_free(fc->destroy_req);
  if (fc->release) fc->release(fc);
  else kfree(fc);
}

void fuse_conn_kill(fuse_conn* fc) {
  spin_lock(&fc->lock);
  fc->connected = 0;
  fc->blocked = 0;
  spin_unlock(&fc->lock);
  kill_fasync(&fc->fasync, SIGIO, __SI_POLL | POLL_IN);
  wake_up_all(&fc->waitq);
  wake_up_all(&fc->blocked_waitq);
  wake_up_all(&fc->reserved_req_waitq);
}

u64 fuse_get_attr_version(fuse_conn* fc) {
  spin_lock(&fc->lock);
  u64 v = fc->attr_version;
  spin_unlock(&fc->lock);
  return v;
}

void fuse_change_attributes_common(inode* i, fuse_attr* attr, u64 attr_valid) {
  fuse_conn* fc = get_fuse_conn(i);
  fuse_inode* fi = get_fuse_inode(i);
  fi->attr_version = ++fc->attr_version;
  fi->i_time = attr_valid;
  i->i_ino = static_cast<u32>(attr->ino) ^ static_cast<u32>(attr->ino >> 32);
  i->i_mode = static_cast<u16>((i->i_mode & S_IFMT) | (attr->mode & 07777));
  set_nlink(i, attr->nlink);
  i->i_uid = make_kuid(nullptr, attr->uid);
  i->i_gid = make_kgid(nullptr, attr->gid);
  i->i_blocks = attr->blocks;
  i->i_atime = {static_cast<s32>(attr->atime), static_cast<s32>(attr->atimensec)};
  i->i_mtime = {static_cast<s32>(attr->mtime), static_cast<s32>(attr->mtimensec)};
  i->i_ctime = {static_cast<s32>(attr->ctime), static_cast<s32>(attr->ctimensec)};
  i->i_blkbits = attr->blksize ? fuse_ilog2(attr->blksize) : i->i_sb->s_blocksize_bits;
  fi->orig_i_mode = i->i_mode;
  if (!(fc->flags & FUSE_DEFAULT_PERMISSIONS)) i->i_mode &= static_cast<u16>(~S_ISVTX);
  fi->orig_ino = attr->ino;
}

void fuse_change_attributes(inode* i, fuse_attr* attr, u64 attr_valid, u64 attr_version) {
  fuse_conn* fc = get_fuse_conn(i);
  fuse_inode* fi = get_fuse_inode(i);
  spin_lock(&fc->lock);
  if (attr_version != 0 && fi->attr_version > attr_version) {
    spin_unlock(&fc->lock);
    return;
  }
  fuse_change_attributes_common(i, attr, attr_valid);
  s64 oldsize = i->i_size;
  i_size_write(i, static_cast<s64>(attr->size));
  spin_unlock(&fc->lock);
  if (S_ISREG(i->i_mode) && oldsize != static_cast<s64>(attr->size)) {
    truncate_pagecache(i, oldsize, static_cast<s64>(attr->size));
    invalidate_inode_pages2(i->i_mapping);
  }
}

inode* fuse_iget(super_block* sb, u64 nodeid, u64 generation, fuse_attr* attr, u64 attr_valid, u64 attr_version) {
  fuse_conn* fc = get_fuse_conn_super(sb);
  for (;;) {
    inode* i = iget5_locked(sb, static_cast<u32>(nodeid), fuse_inode_eq, fuse_inode_set, &nodeid);
    if (!i) return nullptr;
    if (i->i_state & I_NEW) {
      i->i_flags |= S_NOATIME | S_NOCMTIME;
      i->i_generation = static_cast<u32>(generation);
      i->i_data.bdi = &fc->bdi;
      fuse_init_inode(i, attr);
      unlock_new_inode(i);
    } else if ((i->i_mode ^ attr->mode) & S_IFMT) {
      // The node changed its type behind our back: this inode is stale.
      make_bad_inode(i);
      iput(i);
      continue;
    }
    fuse_inode* fi = get_fuse_inode(i);
    spin_lock(&fc->lock);
    fi->nlookup++;
    spin_unlock(&fc->lock);
    fuse_change_attributes(i, attr, attr_valid, attr_version);
    return i;
  }
}

inode* fuse_ilookup(super_block* sb, u64 nodeid) {
  return ilookup5(sb, static_cast<u32>(nodeid), fuse_inode_eq, &nodeid);
}

int fuse_reverse_inval_inode(super_block* sb, u64 nodeid, s64 offset, s64 len) {
  inode* i = fuse_ilookup(sb, nodeid);
  if (!i) return -ENOENT;
  fuse_invalidate_attr(i);
  if (offset >= 0) {
    u32 pg_start = static_cast<u32>(offset >> PAGE_CACHE_SHIFT);
    u32 pg_end = len <= 0 ? 0xffffffffu : static_cast<u32>((offset + len - 1) >> PAGE_CACHE_SHIFT);
    invalidate_inode_pages2_range(i->i_mapping, pg_start, pg_end);
  }
  iput(i);
  return 0;
}

namespace {

kobject* fuse_kobj;
kobject* connections_kobj;

// /sys/fs/fuse and /sys/fs/fuse/connections, where the control file
// system is mounted.
int fuse_sysfs_init() {
  if (!fs_kobj) return 0;  // no sysfs on this build of the kernel
  fuse_kobj = kobject_create_and_add("fuse", fs_kobj);
  if (!fuse_kobj) return -ENOMEM;
  connections_kobj = kobject_create_and_add("connections", fuse_kobj);
  if (!connections_kobj) {
    kobject_put(fuse_kobj);
    fuse_kobj = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void fuse_sysfs_cleanup() {
  if (connections_kobj) kobject_put(connections_kobj);
  if (fuse_kobj) kobject_put(fuse_kobj);
  connections_kobj = fuse_kobj = nullptr;
}

int fuse_fs_init() {
  fuse_inode_cachep = kmem_cache_create("fuse_inode", sizeof(fuse_inode), 0, SLAB_HWCACHE_ALIGN, init_once);
  if (!fuse_inode_cachep) return -ENOMEM;
  int err = register_filesystem(&fuseblk_fs_type);
  if (!err) {
    err = register_filesystem(&fuse_fs_type);
    if (err) unregister_filesystem(&fuseblk_fs_type);
  }
  if (err) {
    kmem_cache_destroy(fuse_inode_cachep);
    fuse_inode_cachep = nullptr;
  }
  return err;
}

void fuse_fs_cleanup() {
  unregister_filesystem(&fuse_fs_type);
  unregister_filesystem(&fuseblk_fs_type);
  // Inodes evicted last are freed after a grace period, into the cache.
  rcu_barrier();
  kmem_cache_destroy(fuse_inode_cachep);
  fuse_inode_cachep = nullptr;
}

}  // namespace

int fuse_init() {
  if (fuse_inode_cachep) return 0;
  printk(KERN_INFO "fuse init (API version %i.%i)\n", 7, 21);
  mutex_init(&fuse_mutex);
  INIT_LIST_HEAD(&fuse_conn_list);
  int err = fuse_fs_init();
  if (err) return err;
  err = fuse_dev_init();
  if (err) goto out_fs;
  err = fuse_sysfs_init();
  if (err) goto out_dev;
  err = fuse_ctl_init();
  if (err) goto out_sysfs;
  sanitize_global_limit(&max_user_bgreq);
  sanitize_global_limit(&max_user_congthresh);
  return 0;

out_sysfs:
  fuse_sysfs_cleanup();
out_dev:
  fuse_dev_cleanup();
out_fs:
  fuse_fs_cleanup();
  return err;
}

void fuse_exit() {
  printk(KERN_DEBUG "fuse exit\n");
  fuse_ctl_cleanup();
  fuse_sysfs_cleanup();
  fuse_fs_cleanup();
  fuse_dev_cleanup();
}

__module_param_call("fuse.max_user_bgreq", fuse_max_user_bgreq, fuse_limit_ops, &max_user_bgreq, 0644, -1);
__module_param_call("fuse.max_user_congthresh", fuse_max_user_congthresh, fuse_limit_ops, &max_user_congthresh,
                    0644, -1);

device_initcall(fuse_init);

}  // namespace zelvo
