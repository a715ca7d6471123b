// A file system that does its own swap I/O, for the tests of swap files
// activated through their file system: "zt_swapfs" holds one file,
// "swapfile", whose bytes are those of the swap test disk (outside the
// kernel's RAM). Its page cache reads them with readpage, writes go through
// direct_IO of kernel buffers only, and swap_activate / swap_deactivate
// count their calls.
//
//   ktest::swap_disk disk(8 << 20, "");   // formatted by the host's tool
//   ktest::swap_file_fs fs(disk);         // then mount -t zt_swapfs none DIR
//   fs.activate_error = -ENOSPC;          // the next swap_activate refuses
//   fs.fail_writes = true;                // direct writes end with -EIO
#pragma once

#include <asm/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/swapfile.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>

#include "ktest_swap_disk.h"

namespace zelvo::ktest {

struct swap_file_fs {
  static inline swap_file_fs* self;  // the fixture the mounted file system serves
  swap_disk& disk;
  int activations = 0, deactivations = 0;
  int activate_error = 0;
  bool fail_writes = false;
  u32 dio_writes = 0, reads = 0;

  explicit swap_file_fs(swap_disk& d) : disk(d) {
    self = this;
    if (!get_fs_type(type.name)) register_filesystem(&type);
  }
  ~swap_file_fs() { self = nullptr; }
  swap_file_fs(const swap_file_fs&) = delete;
  swap_file_fs& operator=(const swap_file_fs&) = delete;

  // A page of the file, or a swap-cache page at its slot, read from the disk.
  static int readpage(file*, page* pg) {
    self->reads++;
    u32 phys = static_cast<u32>(page_to_pfn(pg) << PAGE_SHIFT);
    int err = swap_disk::copy(false, phys, static_cast<u64>(page_file_index(pg)) << PAGE_SHIFT, PAGE_SIZE);
    if (err) SetPageError(pg);
    else SetPageUptodate(pg);
    unlock_page(pg);
    return err;
  }

  // Direct writes of kernel buffers (KSEG0 addresses), as swap sends them.
  static ssize_t direct_IO(int rw, kiocb*, const iovec* iov, s64 offset, unsigned long nr_segs) {
    if (rw != WRITE || get_fs() != KERNEL_DS) return -EINVAL;
    if (self->fail_writes) return -EIO;
    ssize_t done = 0;
    for (unsigned long i = 0; i < nr_segs; ++i) {
      u32 phys = iov[i].iov_base - KSEG0;
      if (swap_disk::copy(true, phys, static_cast<u64>(offset) + static_cast<u64>(done), iov[i].iov_len)) break;
      done += iov[i].iov_len;
    }
    self->dio_writes++;
    return done ? done : -EIO;
  }

  static int swap_activate(swap_info_struct* si, file*, u64* span) {
    if (self->activate_error) return self->activate_error;
    self->activations++;
    *span = si->pages;
    return 0;
  }
  static void swap_deactivate(file*) { self->deactivations++; }

  static inline const address_space_operations aops = {
      .writepage = nullptr,
      .readpage = readpage,
      .writepages = nullptr,
      .set_page_dirty = __set_page_dirty_nobuffers,
      .readpages = nullptr,
      .write_begin = nullptr,
      .write_end = nullptr,
      .bmap = nullptr,
      .invalidatepage = nullptr,
      .releasepage = nullptr,
      .freepage = nullptr,
      .direct_IO = direct_IO,
      .get_xip_mem = nullptr,
      .migratepage = nullptr,
      .launder_page = nullptr,
      .is_partially_uptodate = nullptr,
      .error_remove_page = nullptr,
      .swap_activate = swap_activate,
      .swap_deactivate = swap_deactivate,
  };
  static inline const file_operations fops = {};

  static int fill(super_block* sb, void*, int) {
    inode* root = new_inode(sb);
    if (!root) return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &simple_dir_inode_operations;
    root->i_fop = &simple_dir_operations;
    sb->s_root = d_make_root(root);
    if (!sb->s_root) return -ENOMEM;
    inode* f = new_inode(sb);
    if (!f) return -ENOMEM;
    f->i_ino = 2;
    f->i_mode = S_IFREG | 0600;
    f->i_size = self->disk.bytes;
    f->i_mapping->a_ops = &aops;
    f->i_fop = &fops;
    dentry* d = d_alloc_name(sb->s_root, "swapfile");
    if (!d) {
      iput(f);
      return -ENOMEM;
    }
    d_add(d, f);  // pinned: the name exists only as this entry
    return 0;
  }
  static dentry* mount(fs_type* t, int flags, const char*, void* data) { return mount_nodev(t, flags, data, fill); }
  static inline fs_type type = {.name = "zt_swapfs", .fs_flags = 0, .mount = mount, .kill_sb = kill_litter_super,
                                .owner = nullptr, .next = nullptr, .fs_supers = {}};
};

}  // namespace zelvo::ktest
