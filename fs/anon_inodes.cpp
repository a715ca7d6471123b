// The anonymous-inode file system: one internal mount and one inode that
// every nameless file shares, each file with a pseudo dentry of its own
// whose name says what kind of file it is.
#include <zelvo/anon_inodes.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mount.h>
#include <zelvo/panic.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

constexpr u32 ANON_INODE_FS_MAGIC = 0x09041934;

vfsmount* anon_inode_mnt;
inode* anon_inode_inode;

// "anon_inode:" and the dentry's own name, at the end of buffer.
char* anon_inodefs_dname(dentry* d, char* buffer, int buflen) {
  char name[64];
  int len = snprintf(name, sizeof name, "anon_inode:%s", d->d_name.name) + 1;
  if (len > buflen || len > static_cast<int>(sizeof name)) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
  char* start = buffer + buflen - len;
  memcpy(start, name, static_cast<size_t>(len));
  return start;
}

const dentry_operations anon_inodefs_dentry_operations = {.d_dname = anon_inodefs_dname};

dentry* anon_inodefs_mount(fs_type* type, int, const char*, void*) {
  return mount_pseudo(type, "anon_inode:", nullptr, &anon_inodefs_dentry_operations, ANON_INODE_FS_MAGIC);
}

fs_type anon_inode_fs_type = {.name = "anon_inodefs", .fs_flags = 0, .mount = anon_inodefs_mount,
                              .kill_sb = kill_anon_super, .owner = nullptr, .next = nullptr, .fs_supers = {}};

// Pages of the shared inode are never written anywhere.
int anon_set_page_dirty(page*) { return 0; }
const address_space_operations anon_aops = {.set_page_dirty = anon_set_page_dirty};

inode* anon_inode_mkinode(super_block* s) {
  inode* inode = new_inode_pseudo(s);
  if (!inode) return static_cast<struct inode*>(ERR_PTR(-ENOMEM));
  inode->i_ino = get_next_ino();
  inode->i_fop = &empty_fops;
  inode->i_mapping->a_ops = &anon_aops;
  // All dirty bits: never queued for write-back.
  inode->i_state = I_DIRTY;
  inode->i_mode = 0600;
  inode->i_uid = current_cred()->fsuid;
  inode->i_gid = current_cred()->fsgid;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
  return inode;
}

}  // namespace

int anon_inode_init() {
  int error = register_filesystem(&anon_inode_fs_type);
  if (!error) {
    anon_inode_mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(anon_inode_mnt)) {
      error = static_cast<int>(PTR_ERR(anon_inode_mnt));
      anon_inode_mnt = nullptr;
      unregister_filesystem(&anon_inode_fs_type);
    } else {
      anon_inode_inode = anon_inode_mkinode(anon_inode_mnt->mnt_sb);
      if (IS_ERR(anon_inode_inode)) error = static_cast<int>(PTR_ERR(anon_inode_inode));
    }
  }
  if (error) panic("anon_inode_init() failed (%d)\n", error);
  return 0;
}
fs_initcall(anon_inode_init);

file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, u32 flags) {
  if (!anon_inode_inode || IS_ERR(anon_inode_inode)) return static_cast<file*>(ERR_PTR(-ENODEV));
  if (!fops_get(fops)) return static_cast<file*>(ERR_PTR(-ENOENT));
  hashed_name this_name = {0, static_cast<u32>(strlen(name)), name};
  path p;
  p.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
  if (!p.dentry) {
    fops_put(fops);
    return static_cast<file*>(ERR_PTR(-ENOMEM));
  }
  p.mnt = mntget(anon_inode_mnt);
  // Every file's dentry holds the shared inode once more.
  ihold(anon_inode_inode);
  d_instantiate(p.dentry, anon_inode_inode);
  u32 mode = ((flags + 1) & O_ACCMODE) | (flags & FMODE_NONOTIFY_FLAG);
  file* f = alloc_file(&p, mode, fops);
  if (IS_ERR(f)) {
    path_put(&p);
    fops_put(fops);
    return f;
  }
  f->f_mapping = anon_inode_inode->i_mapping;
  f->f_flags = flags & (O_ACCMODE | O_NONBLOCK);
  f->private_data = priv;
  return f;
}

int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, u32 flags) {
  int fd = get_unused_fd_flags(flags);
  if (fd < 0) return fd;
  file* f = anon_inode_getfile(name, fops, priv, flags);
  if (IS_ERR(f)) {
    put_unused_fd(static_cast<u32>(fd));
    return static_cast<int>(PTR_ERR(f));
  }
  fd_install(static_cast<u32>(fd), f);
  return fd;
}

}  // namespace zelvo
