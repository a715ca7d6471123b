// Super blocks and mounts of internal pseudo file systems, and the
// generic decoding of file handles into dentries.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/mount.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

const super_operations default_pseudo_ops = {.statfs = simple_statfs};
spinlock pin_fs_lock;

dentry* pseudo_fail(super_block* s) {
  deactivate_locked_super(s);
  return static_cast<dentry*>(ERR_PTR(-ENOMEM));
}

}  // namespace

dentry* mount_pseudo(fs_type* type, const char* name, const super_operations* ops,
                     const dentry_operations* dops, u32 magic) {
  super_block* s = sget(type, nullptr, set_anon_super, static_cast<int>(MS_NOUSER), nullptr);
  if (IS_ERR(s)) return static_cast<dentry*>(static_cast<void*>(s));
  s->s_maxbytes = MAX_LFS_FILESIZE;
  s->s_blocksize = 4096;
  s->s_blocksize_bits = 12;
  s->s_magic = magic;
  s->s_op = ops ? ops : &default_pseudo_ops;
  s->s_time_gran = 1;
  inode* root = new_inode(s);
  if (!root) return pseudo_fail(s);
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0600;
  root->i_atime = root->i_mtime = root->i_ctime = current_kernel_time();
  hashed_name d_name = make_name(name, static_cast<u32>(strlen(name)));
  dentry* d = d_alloc_pseudo(s, &d_name);
  if (!d) {
    iput(root);
    return pseudo_fail(s);
  }
  d_instantiate(d, root);
  s->s_root = d;
  s->s_d_op = dops;
  s->s_flags |= MS_ACTIVE;
  return dget(s->s_root);
}

int simple_pin_fs(fs_type* type, vfsmount** mount, int* count) {
  vfsmount* mnt = nullptr;
  spin_lock(&pin_fs_lock);
  if (!*mount) {
    spin_unlock(&pin_fs_lock);
    mnt = vfs_kern_mount(type, static_cast<int>(MS_KERNMOUNT), type->name, nullptr);
    if (IS_ERR(mnt)) return static_cast<int>(PTR_ERR(mnt));
    spin_lock(&pin_fs_lock);
    if (!*mount) *mount = mnt;
  }
  mntget(*mount);
  ++*count;
  spin_unlock(&pin_fs_lock);
  mntput(mnt);
  return 0;
}

void simple_release_fs(vfsmount** mount, int* count) {
  spin_lock(&pin_fs_lock);
  vfsmount* mnt = *mount;
  if (!--*count) *mount = nullptr;
  spin_unlock(&pin_fs_lock);
  mntput(mnt);
}

namespace {
constexpr int FILEID_INO32_GEN = 1;
constexpr int FILEID_INO32_GEN_PARENT = 2;

dentry* fh_inode_to_dentry(inode* inode) {
  if (IS_ERR(inode)) return static_cast<dentry*>(static_cast<void*>(inode));
  return d_obtain_alias(inode);
}
}  // namespace

dentry* generic_fh_to_dentry(super_block* sb, fid* id, int fh_len, int fh_type, fh_get_inode_t get_inode) {
  if (fh_len < 2) return nullptr;
  inode* inode = nullptr;
  if (fh_type == FILEID_INO32_GEN || fh_type == FILEID_INO32_GEN_PARENT)
    inode = get_inode(sb, id->raw[0], id->raw[1]);
  return fh_inode_to_dentry(inode);
}

dentry* generic_fh_to_parent(super_block* sb, fid* id, int fh_len, int fh_type, fh_get_inode_t get_inode) {
  if (fh_len < 3) return nullptr;
  inode* inode = nullptr;
  if (fh_type == FILEID_INO32_GEN_PARENT) inode = get_inode(sb, id->raw[2], fh_len > 3 ? id->raw[3] : 0);
  return fh_inode_to_dentry(inode);
}

}  // namespace zelvo
