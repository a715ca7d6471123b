// Directory lookup and reading, creating inodes, and the directory
// operations that change the file system: each writes its change through
// one journal operation.
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// Directory-entry types as readdir reports them.
constexpr u32 DT_FIFO = 1, DT_CHR = 2, DT_DIR = 4, DT_BLK = 6, DT_REG = 8, DT_LNK = 10, DT_SOCK = 12;

u32 vfs_dent_type(int type) {
  static const u32 types[UBIFS_ITYPES_CNT] = {DT_REG, DT_DIR, DT_LNK, DT_BLK, DT_CHR, DT_FIFO, DT_SOCK};
  return type >= 0 && type < UBIFS_ITYPES_CNT ? types[type] : 0;
}

dentry* ubifs_lookup(inode* dir, dentry* d, u32 flags) {
  ubifs_info* c = ubifs_of(dir->i_sb);
  int len = static_cast<int>(d->d_name.len);
  if (len > UBIFS_MAX_NLEN) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
  void* dent = kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
  if (!dent) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
  ubifs_key key = make_key(dir->i_ino, UBIFS_DENT_KEY, c->key_hash(d->d_name.name, len));
  int err = ubifs_tnc_lookup_nm(c, &key, dent, d->d_name.name, len);
  inode* i = nullptr;
  if (err == -ENOENT) goto done;
  if (err) {
    kfree(dent);
    return static_cast<dentry*>(ERR_PTR(err));
  }
  i = ubifs_iget(dir->i_sb, static_cast<u32>(get_le64(dent, DENT_INUM)));
  if (IS_ERR(i)) {
    err = static_cast<int>(PTR_ERR(i));
    ubifs_err("dead directory entry '%.*s', error %d", len, d->d_name.name, err);
    ubifs_ro_mode(c, err);
    kfree(dent);
    return static_cast<dentry*>(ERR_PTR(err));
  }
done:
  kfree(dent);
  d_add(d, i);
  return nullptr;
}

// Readdir positions: 0 ".", 1 "..", 2 the end, otherwise the name hash of
// the next entry. The entry to resume with is held in private_data.
int ubifs_readdir(file* f, void* buf, filldir_t filldir) {
  inode* dir = file_inode(f);
  ubifs_info* c = ubifs_of(dir->i_sb);
  if (f->f_pos > UBIFS_S_KEY_HASH_MASK || f->f_pos == 2) return 0;
  void* dent = f->private_data;
  if (f->f_pos == 0) {
    ubifs_assert(!dent);
    if (filldir(buf, ".", 1, 0, dir->i_ino, DT_DIR)) return 0;
    f->f_pos = 1;
  }
  if (f->f_pos == 1) {
    ubifs_assert(!dent);
    dentry* dd = f->f_path.dentry;
    spin_lock(&dd->d_lock);
    u32 parent_ino = dd->d_parent->d_inode->i_ino;
    spin_unlock(&dd->d_lock);
    if (filldir(buf, "..", 2, 1, parent_ino, DT_DIR)) return 0;
    ubifs_key key = lowest_dent_key(dir->i_ino);
    dent = ubifs_tnc_next_ent(c, &key, nullptr, 0);
    if (IS_ERR(dent)) goto out;
    f->f_pos = key_hash(key_read(static_cast<u8*>(dent) + DENT_KEY));
    f->private_data = dent;
  }
  if (!dent) {
    ubifs_key key = make_key(dir->i_ino, UBIFS_DENT_KEY, static_cast<u32>(f->f_pos));
    dent = ubifs_tnc_next_ent(c, &key, nullptr, 0);
    if (IS_ERR(dent)) goto out;
    f->f_pos = key_hash(key_read(static_cast<u8*>(dent) + DENT_KEY));
    f->private_data = dent;
  }
  for (;;) {
    ubifs_assert(node_sqnum(dent) > ubifs_inode_of(dir)->creat_sqnum);
    int nlen = get_le16(dent, DENT_NLEN);
    const char* name = static_cast<const char*>(dent) + DENT_NAME;
    if (filldir(buf, name, nlen, f->f_pos, get_le64(dent, DENT_INUM),
                vfs_dent_type(static_cast<u8*>(dent)[DENT_TYPE])))
      return 0;
    ubifs_key key = key_read(static_cast<u8*>(dent) + DENT_KEY);
    void* next = ubifs_tnc_next_ent(c, &key, name, nlen);
    kfree(dent);
    f->private_data = nullptr;
    dent = next;
    if (IS_ERR(dent)) goto out;
    f->f_pos = key_hash(key_read(static_cast<u8*>(dent) + DENT_KEY));
    f->private_data = dent;
    cond_resched();
  }
out:
  if (PTR_ERR(dent) != -ENOENT) {
    ubifs_err("cannot find next direntry, error %d", static_cast<int>(PTR_ERR(dent)));
    return static_cast<int>(PTR_ERR(dent));
  }
  kfree(f->private_data);
  f->private_data = nullptr;
  f->f_pos = 2;
  return 0;
}

s64 ubifs_dir_llseek(file* f, s64 offset, int whence) {
  kfree(f->private_data);
  f->private_data = nullptr;
  return generic_file_llseek(f, offset, whence);
}

int ubifs_dir_release(inode*, file* f) {
  kfree(f->private_data);
  f->private_data = nullptr;
  return 0;
}

// The space an entry of this name takes in its directory's size.
int entry_size(const dentry* d) { return ubifs_align(UBIFS_DENT_NODE_SZ + static_cast<int>(d->d_name.len) + 1, 8); }

void set_dir_times(inode* dir, const inode* i) { dir->i_mtime = dir->i_ctime = i->i_ctime; }

void grow_dir(inode* dir, int sz) {
  dir->i_size += sz;
  ubifs_inode_of(dir)->ui_size = dir->i_size;
}

// Flash space for a new inode and its entry: the inode (with inline data
// of ino_d bytes), the entry, and the directory's inode when dir_dirtied.
int budget_new(ubifs_info* c, ubifs_budget_req* req, int ino_d, bool dir_dirtied) {
  *req = {};
  req->new_ino = 1;
  req->new_dent = 1;
  req->new_ino_d = static_cast<unsigned>(ubifs_align(ino_d, 8));
  req->dirtied_ino = dir_dirtied ? 1 : 0;
  return ubifs_budget_space(c, req);
}

// Writes the entry of a freshly made inode into dir and binds d to it.
int add_new_entry(ubifs_info* c, inode* dir, dentry* d, inode* i, bool is_dir) {
  int sz = entry_size(d);
  ubifs_inode* dui = ubifs_inode_of(dir);
  mutex_lock(&dui->ui_mutex);
  grow_dir(dir, sz);
  if (is_dir) inc_nlink(dir);
  set_dir_times(dir, i);
  int err = ubifs_jnl_update(c, dir, &d->d_name, i, 0, 0);
  if (err) {
    grow_dir(dir, -sz);
    if (is_dir) drop_nlink(dir);
    mutex_unlock(&dui->ui_mutex);
    ubifs_drop_new_inode(i);
    return err;
  }
  mutex_unlock(&dui->ui_mutex);
  if (!is_dir) insert_inode_hash(i);
  d_instantiate(d, i);
  return 0;
}

int ubifs_create(inode* dir, dentry* d, u16 mode, bool) {
  ubifs_info* c = ubifs_of(dir->i_sb);
  ubifs_budget_req req;
  int err = budget_new(c, &req, 0, true);
  if (err) return err;
  inode* i = ubifs_new_inode(c, dir, mode);
  err = IS_ERR(i) ? static_cast<int>(PTR_ERR(i)) : add_new_entry(c, dir, d, i, false);
  if (err) ubifs_err("cannot create regular file, error %d", err);
  ubifs_release_budget(c, &req);
  return err;
}

int ubifs_mknod(inode* dir, dentry* d, u16 mode, u32 rdev) {
  ubifs_info* c = ubifs_of(dir->i_sb);
  void* dev = nullptr;
  int devlen = 0;
  if (S_ISBLK(mode) || S_ISCHR(mode)) {
    dev = kmalloc(sizeof(u32), GFP_NOFS);
    if (!dev) return -ENOMEM;
    u32 ma = MAJOR(rdev), mi = MINOR(rdev);
    put_le32(dev, 0, (mi & 0xFF) | (ma << 8) | ((mi & ~0xFFu) << 12));
    devlen = 4;
  }
  ubifs_budget_req req;
  int err = budget_new(c, &req, 0, true);
  if (err) {
    kfree(dev);
    return err;
  }
  inode* i = ubifs_new_inode(c, dir, mode);
  if (IS_ERR(i)) {
    kfree(dev);
    ubifs_release_budget(c, &req);
    return static_cast<int>(PTR_ERR(i));
  }
  init_special_inode(i, i->i_mode, rdev);
  ubifs_inode* ui = ubifs_inode_of(i);
  ui->data = dev;
  ui->data_len = devlen;
  i->i_size = ui->ui_size = devlen;
  err = add_new_entry(c, dir, d, i, false);
  ubifs_release_budget(c, &req);
  return err;
}

int ubifs_symlink(inode* dir, dentry* d, const char* target) {
  ubifs_info* c = ubifs_of(dir->i_sb);
  int len = static_cast<int>(strlen(target));
  if (len > UBIFS_MAX_INO_DATA) return -ENAMETOOLONG;
  ubifs_budget_req req;
  int err = budget_new(c, &req, len, true);
  if (err) return err;
  inode* i = ubifs_new_inode(c, dir, S_IFLNK | 0777);
  if (IS_ERR(i)) {
    ubifs_release_budget(c, &req);
    return static_cast<int>(PTR_ERR(i));
  }
  ubifs_inode* ui = ubifs_inode_of(i);
  ui->data = kmalloc(static_cast<size_t>(len) + 1, GFP_NOFS);
  if (!ui->data) {
    ubifs_drop_new_inode(i);
    ubifs_release_budget(c, &req);
    return -ENOMEM;
  }
  memcpy(ui->data, target, static_cast<size_t>(len) + 1);
  ui->data_len = len;
  i->i_size = ui->ui_size = len;
  err = add_new_entry(c, dir, d, i, false);
  ubifs_release_budget(c, &req);
  return err;
}

int ubifs_mkdir(inode* dir, dentry* d, u16 mode) {
  ubifs_info* c = ubifs_of(dir->i_sb);
  ubifs_budget_req req;
  int err = budget_new(c, &req, 0, false);
  if (err) return err;
  inode* i = ubifs_new_inode(c, dir, S_IFDIR | mode);
  if (IS_ERR(i)) {
    ubifs_release_budget(c, &req);
    return static_cast<int>(PTR_ERR(i));
  }
  insert_inode_hash(i);
  inc_nlink(i);
  err = add_new_entry(c, dir, d, i, true);
  if (err) ubifs_err("cannot create directory, error %d", err);
  ubifs_release_budget(c, &req);
  return err;
}

int ubifs_link(dentry* old_dentry, inode* dir, dentry* d) {
  ubifs_info* c = ubifs_of(dir->i_sb);
  inode* i = old_dentry->d_inode;
  int sz = entry_size(d);
  ubifs_inode* dui = ubifs_inode_of(dir);
  ubifs_inode* ui = ubifs_inode_of(i);
  ubifs_budget_req req = {};
  req.new_dent = 1;
  req.dirtied_ino = 2;
  req.dirtied_ino_d = static_cast<unsigned>(ubifs_align(ui->data_len, 8));
  int err = ubifs_budget_space(c, &req);
  if (err) return err;
  mutex_lock(&dui->ui_mutex);
  mutex_lock(&ui->ui_mutex);
  inc_nlink(i);
  ihold(i);
  i->i_ctime = ubifs_current_time(i);
  grow_dir(dir, sz);
  set_dir_times(dir, i);
  err = ubifs_jnl_update(c, dir, &d->d_name, i, 0, 0);
  if (err) {
    grow_dir(dir, -sz);
    drop_nlink(i);
    mutex_unlock(&ui->ui_mutex);
    mutex_unlock(&dui->ui_mutex);
    ubifs_release_budget(c, &req);
    iput(i);
    return err;
  }
  mutex_unlock(&ui->ui_mutex);
  mutex_unlock(&dui->ui_mutex);
  ubifs_release_budget(c, &req);
  d_instantiate(d, i);
  return 0;
}

int check_dir_empty(ubifs_info* c, const inode* dir) {
  ubifs_key key = lowest_dent_key(dir->i_ino);
  void* dent = ubifs_tnc_next_ent(c, &key, nullptr, 0);
  if (!IS_ERR(dent)) {
    kfree(dent);
    return -ENOTEMPTY;
  }
  int err = static_cast<int>(PTR_ERR(dent));
  return err == -ENOENT ? 0 : err;
}

int remove_entry(inode* dir, dentry* d, bool is_dir) {
  ubifs_info* c = ubifs_of(dir->i_sb);
  inode* i = d->d_inode;
  if (is_dir) {
    int err = check_dir_empty(c, i);
    if (err) return err;
  }
  int sz = entry_size(d);
  ubifs_inode* dui = ubifs_inode_of(dir);
  ubifs_inode* ui = ubifs_inode_of(i);
  // Deleting frees space: it goes ahead unbudgeted when none is left.
  ubifs_budget_req req = {};
  req.mod_dent = 1;
  req.dirtied_ino = 2;
  int budget_err = ubifs_budget_space(c, &req);
  if (budget_err && budget_err != -ENOSPC) return budget_err;
  mutex_lock(&dui->ui_mutex);
  mutex_lock(&ui->ui_mutex);
  u32 old_nlink = i->i_nlink;
  i->i_ctime = ubifs_current_time(dir);
  if (is_dir) {
    clear_nlink(i);
    drop_nlink(dir);
  } else {
    drop_nlink(i);
  }
  grow_dir(dir, -sz);
  set_dir_times(dir, i);
  int err = ubifs_jnl_update(c, dir, &d->d_name, i, 1, 0);
  if (err) {
    grow_dir(dir, sz);
    if (is_dir) {
      inc_nlink(dir);
      set_nlink(i, 2);
    } else {
      set_nlink(i, old_nlink);
    }
  }
  mutex_unlock(&ui->ui_mutex);
  mutex_unlock(&dui->ui_mutex);
  if (!budget_err) {
    ubifs_release_budget(c, &req);
  } else if (!err) {
    c->bi.nospace = c->bi.nospace_rp = 0;
    smp_mb();
  }
  return err;
}

int ubifs_unlink(inode* dir, dentry* d) { return remove_entry(dir, d, false); }
int ubifs_rmdir(inode* dir, dentry* d) { return remove_entry(dir, d, true); }

void lock_pair(ubifs_inode* a, ubifs_inode* b) {
  mutex_lock(&a->ui_mutex);
  if (b != a) mutex_lock(&b->ui_mutex);
}
void unlock_pair(ubifs_inode* a, ubifs_inode* b) {
  if (b != a) mutex_unlock(&b->ui_mutex);
  mutex_unlock(&a->ui_mutex);
}

int ubifs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
  ubifs_info* c = ubifs_of(old_dir->i_sb);
  inode* old_inode = old_dentry->d_inode;
  inode* new_inode = new_dentry->d_inode;
  bool is_dir = S_ISDIR(old_inode->i_mode);
  bool move = new_dir != old_dir;
  if (new_inode && is_dir) {
    int err = check_dir_empty(c, new_inode);
    if (err) return err;
  }
  int old_sz = entry_size(old_dentry), new_sz = entry_size(new_dentry);
  bool sync = IS_DIRSYNC(old_dir) || IS_DIRSYNC(new_dir);
  ubifs_budget_req req = {};
  req.new_dent = 1;
  req.mod_dent = 1;
  req.dirtied_ino = 3;
  int err = ubifs_budget_space(c, &req);
  if (err) return err;
  lock_pair(ubifs_inode_of(old_dir), ubifs_inode_of(new_dir));
  if (new_inode) mutex_lock(&ubifs_inode_of(new_inode)->ui_mutex);
  timespec now = ubifs_current_time(old_dir);
  old_inode->i_ctime = now;
  u32 saved_nlink = new_inode ? new_inode->i_nlink : 0;
  s64 saved_old_size = old_dir->i_size, saved_new_size = new_dir->i_size;
  u32 saved_old_nlink = old_dir->i_nlink, saved_new_nlink = new_dir->i_nlink;
  if (is_dir && move) {
    drop_nlink(old_dir);
    if (!new_inode) inc_nlink(new_dir);
  }
  old_dir->i_ctime = old_dir->i_mtime = now;
  new_dir->i_ctime = new_dir->i_mtime = now;
  if (new_inode) {
    // The replaced entry's space in the new directory stays used by the
    // new name of the same length class: account both.
    new_dir->i_size -= new_sz;
    if (is_dir) {
      clear_nlink(new_inode);
      // The replaced directory's ".." link goes; across directories the
      // moved one's arrives in its place.
      if (!move) drop_nlink(old_dir);
    } else {
      drop_nlink(new_inode);
    }
    new_inode->i_ctime = now;
  }
  new_dir->i_size += new_sz;
  old_dir->i_size -= old_sz;
  ubifs_inode_of(old_dir)->ui_size = old_dir->i_size;
  ubifs_inode_of(new_dir)->ui_size = new_dir->i_size;
  err = ubifs_jnl_rename(c, old_dir, old_dentry, new_dir, new_dentry, sync);
  if (err) {
    old_dir->i_size = ubifs_inode_of(old_dir)->ui_size = saved_old_size;
    new_dir->i_size = ubifs_inode_of(new_dir)->ui_size = saved_new_size;
    set_nlink(old_dir, saved_old_nlink);
    set_nlink(new_dir, saved_new_nlink);
    if (new_inode) set_nlink(new_inode, saved_nlink);
  }
  if (new_inode) mutex_unlock(&ubifs_inode_of(new_inode)->ui_mutex);
  unlock_pair(ubifs_inode_of(old_dir), ubifs_inode_of(new_dir));
  ubifs_release_budget(c, &req);
  return err;
}

}  // namespace

timespec ubifs_current_time(const inode* i) { return current_fs_time(i->i_sb); }

inode* ubifs_new_inode(ubifs_info* c, const inode* dir, u16 mode) {
  inode* i = new_inode(c->vfs_sb);
  if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
  ubifs_inode* ui = ubifs_inode_of(i);
  i->i_flags |= S_NOCMTIME;
  inode_init_owner(i, dir, mode);
  i->i_mtime = i->i_atime = i->i_ctime = ubifs_current_time(i);
  i->i_mapping->nrpages = 0;
  i->i_mapping->bdi = c->bdi;
  switch (mode & S_IFMT) {
    case S_IFREG:
      i->i_mapping->a_ops = &ubifs_file_address_operations;
      i->i_op = &ubifs_file_inode_operations;
      i->i_fop = &ubifs_file_operations;
      break;
    case S_IFDIR:
      i->i_op = &ubifs_dir_inode_operations;
      i->i_fop = &ubifs_dir_operations;
      i->i_size = ui->ui_size = UBIFS_INO_NODE_SZ;
      break;
    case S_IFLNK:
      i->i_op = &ubifs_symlink_inode_operations;
      break;
    default:
      i->i_op = &ubifs_file_inode_operations;
      break;
  }
  if (S_ISDIR(dir->i_mode)) {
    int inherit = UBIFS_COMPR_FL | UBIFS_SYNC_FL | (S_ISDIR(mode) ? UBIFS_DIRSYNC_FL : 0);
    ui->flags = ubifs_inode_of(dir)->flags & inherit;
  }
  ubifs_set_inode_flags(i);
  ui->compr_type = S_ISREG(mode) ? c->default_compr : UBIFS_COMPR_NONE;
  ui->synced_i_size = 0;
  spin_lock(&c->cnt_lock);
  if (c->highest_inum >= INUM_WATERMARK) {
    spin_unlock(&c->cnt_lock);
    ubifs_err("out of inode numbers");
    ubifs_drop_new_inode(i);
    return static_cast<inode*>(ERR_PTR(-EINVAL));
  }
  if (c->highest_inum >= 0xFFF00000ull)
    ubifs_warn("running out of inode numbers (current %lu, max %u)", static_cast<unsigned long>(c->highest_inum),
               static_cast<unsigned>(INUM_WATERMARK));
  i->i_ino = static_cast<u32>(++c->highest_inum);
  ui->creat_sqnum = ++c->max_sqnum;
  spin_unlock(&c->cnt_lock);
  return i;
}

void ubifs_drop_new_inode(inode* i) {
  ubifs_inode_of(i)->bad = 1;
  clear_nlink(i);
  iput(i);
}

const inode_operations ubifs_dir_inode_operations = {
    .lookup = ubifs_lookup,
    .create = ubifs_create,
    .link = ubifs_link,
    .unlink = ubifs_unlink,
    .symlink = ubifs_symlink,
    .mkdir = ubifs_mkdir,
    .rmdir = ubifs_rmdir,
    .mknod = ubifs_mknod,
    .rename = ubifs_rename,
    .setattr = ubifs_setattr,
    .getattr = simple_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
};

const file_operations ubifs_dir_operations = {
    .llseek = ubifs_dir_llseek,
    .read = generic_read_dir,
    .readdir = ubifs_readdir,
    .unlocked_ioctl = ubifs_ioctl,
    .release = ubifs_dir_release,
    .fsync = ubifs_fsync,
};

}  // namespace zelvo
