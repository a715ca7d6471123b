// ramfs and rootfs: a file system whose whole tree lives in the dentry and
// inode caches and whose file data lives only in the page cache.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/splice.h>
#include <zelvo/init.h>
#include <zelvo/mount.h>
#include <zelvo/pagemap.h>
#include <zelvo/parser.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/writeback.h>

#include "../internal.h"
#include "ramfs.h"

namespace zelvo {

namespace {

constexpr u16 RAMFS_DEFAULT_MODE = 0755;

struct ramfs_mount_opts {
  u16 mode;
};

struct ramfs_fs_info {
  ramfs_mount_opts mount_opts;
};

backing_dev_info ramfs_backing_dev_info = {
    .name = "ramfs",
    .ra_pages = 0,
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_MAP_DIRECT | BDI_CAP_MAP_COPY | BDI_CAP_READ_MAP |
                    BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP,
    .max_ratio = 100,
};

// File data lives only in the page cache: a page never written reads as
// zeros, and a dirty page stays dirty (there is nowhere to write it to).
const address_space_operations ramfs_aops = {
    .writepage = nullptr,
    .readpage = simple_readpage,
    .writepages = nullptr,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .readpages = nullptr,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

const super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = generic_show_options,
};

// Splicing is not built: its slots stay empty.
const file_operations ramfs_file_operations = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = generic_file_aio_write,
    .readdir = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = generic_file_mmap,
    .open = nullptr,
    .flush = nullptr,
    .release = nullptr,
    .fsync = noop_fsync,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = nullptr,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = generic_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

int ramfs_create(inode* dir, dentry* d, u16 mode, bool);
int ramfs_mkdir(inode* dir, dentry* d, u16 mode);
int ramfs_symlink(inode* dir, dentry* d, const char* symname);

const inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

int ramfs_create(inode* dir, dentry* d, u16 mode, bool) {
  return ramfs_mknod(dir, d, static_cast<u16>(mode | S_IFREG), 0);
}

int ramfs_mkdir(inode* dir, dentry* d, u16 mode) {
  int retval = ramfs_mknod(dir, d, static_cast<u16>(mode | S_IFDIR), 0);
  if (!retval) inc_nlink(dir);
  return retval;
}

int ramfs_symlink(inode* dir, dentry* d, const char* symname) {
  inode* inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
  if (!inode) return -ENOSPC;
  int error = page_symlink(inode, symname, static_cast<int>(strlen(symname) + 1));
  if (error) {
    iput(inode);
    return error;
  }
  d_instantiate(d, inode);
  dget(d);  // pinned like every entry of the tree
  dir->i_mtime = dir->i_ctime = current_kernel_time();
  return 0;
}

enum { Opt_mode, Opt_err };
const struct match_token tokens[] = {{Opt_mode, "mode=%s"}, {Opt_err, nullptr}};

int ramfs_parse_options(char* data, ramfs_mount_opts* opts) {
  opts->mode = RAMFS_DEFAULT_MODE;
  char* p;
  while ((p = strsep(&data, ",")) != nullptr) {
    if (!*p) continue;
    substring args[MAX_OPT_ARGS];
    if (match_token(p, tokens, args) != Opt_mode) continue;
    int option;
    if (match_octal(&args[0], &option)) return -EINVAL;
    opts->mode = static_cast<u16>(option & S_IALLUGO);
  }
  return 0;
}

dentry* rootfs_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags | static_cast<int>(MS_NOUSER), data, ramfs_fill_super);
}

fs_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = ramfs_mount,
    .kill_sb = ramfs_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

fs_type rootfs_fs_type = {
    .name = "rootfs",
    .fs_flags = 0,
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

}  // namespace

inode* ramfs_get_inode(super_block* sb, const inode* dir, u16 mode, u32 dev) {
  inode* inode = new_inode(sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();
  inode_init_owner(inode, dir, mode);
  inode->i_mapping->a_ops = &ramfs_aops;
  inode->i_mapping->bdi = &ramfs_backing_dev_info;
  mapping_set_gfp_mask(inode->i_mapping, GFP_USER | __GFP_HIGHMEM);
  mapping_set_unevictable(inode->i_mapping);
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
  switch (mode & S_IFMT) {
    case S_IFREG:
      inode->i_op = &ramfs_file_inode_operations;
      inode->i_fop = &ramfs_file_operations;
      break;
    case S_IFDIR:
      inode->i_op = &ramfs_dir_inode_operations;
      inode->i_fop = &simple_dir_operations;
      inc_nlink(inode);
      break;
    case S_IFLNK:
      inode->i_op = &page_symlink_inode_operations;
      break;
    default:
      init_special_inode(inode, mode, dev);
      break;
  }
  return inode;
}

int ramfs_mknod(inode* dir, dentry* d, u16 mode, u32 dev) {
  inode* inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
  if (!inode) return -ENOSPC;
  d_instantiate(d, inode);
  dget(d);  // the tree exists only as pinned dentries
  dir->i_mtime = dir->i_ctime = current_kernel_time();
  return 0;
}

int ramfs_fill_super(super_block* sb, void* data, int) {
  save_mount_options(sb, static_cast<char*>(data));
  auto* fsi = static_cast<ramfs_fs_info*>(kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL));
  sb->s_fs_info = fsi;
  if (!fsi) return -ENOMEM;
  int err = ramfs_parse_options(static_cast<char*>(data), &fsi->mount_opts);
  if (err) return err;
  sb->s_maxbytes = MAX_LFS_FILESIZE;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_magic = RAMFS_MAGIC;
  sb->s_op = &ramfs_ops;
  sb->s_time_gran = 1;
  inode* root = ramfs_get_inode(sb, nullptr, static_cast<u16>(S_IFDIR | fsi->mount_opts.mode), 0);
  sb->s_root = d_make_root(root);
  if (!sb->s_root) return -ENOMEM;
  return 0;
}

dentry* ramfs_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, ramfs_fill_super);
}

void ramfs_kill_sb(super_block* sb) {
  kfree(sb->s_fs_info);
  kill_litter_super(sb);
}

int init_ramfs_fs() { return register_filesystem(&ramfs_fs_type); }

device_initcall(init_ramfs_fs);

int init_rootfs() {
  int err = bdi_init(&ramfs_backing_dev_info);
  if (err) return err;
  err = register_filesystem(&rootfs_fs_type);
  if (err) bdi_destroy(&ramfs_backing_dev_info);
  return err;
}

}  // namespace zelvo
