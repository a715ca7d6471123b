// Directory lookup and reading.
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

}  // namespace

const inode_operations ubifs_dir_inode_operations = {
    .lookup = ubifs_lookup,
    .getattr = simple_getattr,
};

const file_operations ubifs_dir_operations = {
    .llseek = ubifs_dir_llseek,
    .read = generic_read_dir,
    .readdir = ubifs_readdir,
    .release = ubifs_dir_release,
};

}  // namespace zelvo
