// The page-cache mapping of a file and the backing-device description, as
// the inode embeds and points to them. The page cache itself (lookup,
// reading, writeback) belongs to its own layer; these are the records.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/radix_tree.h>
#include <zelvo/rbtree.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct address_space;
struct file;
struct inode;
struct page;
struct writeback_control;

struct address_space_operations {
  int (*writepage)(page* pg, writeback_control* wbc);
  int (*readpage)(file* f, page* pg);
  int (*writepages)(address_space* mapping, writeback_control* wbc);
  int (*set_page_dirty)(page* pg);
  int (*readpages)(file* f, address_space* mapping, list_head* pages, u32 nr_pages);
  int (*write_begin)(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void** fsdata);
  int (*write_end)(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata);
  u32 (*bmap)(address_space* mapping, u32 block);
  void (*invalidatepage)(page* pg, unsigned long offset);
  int (*releasepage)(page* pg, gfp_t gfp);
  void (*freepage)(page* pg);
};

// Page-cache operations with every slot empty.
extern const address_space_operations empty_aops;

// Capabilities of a backing device.
inline constexpr u32 BDI_CAP_NO_ACCT_DIRTY = 0x1;
inline constexpr u32 BDI_CAP_NO_WRITEBACK = 0x2;
inline constexpr u32 BDI_CAP_MAP_COPY = 0x4;
inline constexpr u32 BDI_CAP_MAP_DIRECT = 0x8;
inline constexpr u32 BDI_CAP_READ_MAP = 0x10;
inline constexpr u32 BDI_CAP_WRITE_MAP = 0x20;
inline constexpr u32 BDI_CAP_EXEC_MAP = 0x40;
inline constexpr u32 BDI_CAP_NO_ACCT_WB = 0x80;
inline constexpr u32 BDI_CAP_NO_ACCT_AND_WRITEBACK = BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB;

struct backing_dev_info {
  const char* name;
  u32 ra_pages;
  u32 capabilities;
};

extern backing_dev_info default_backing_dev_info;
extern backing_dev_info noop_backing_dev_info;
int bdi_init(backing_dev_info* bdi);
void bdi_destroy(backing_dev_info* bdi);

// Flags of a mapping: the low bits hold the allocation mask of its pages.
inline constexpr u32 AS_UNEVICTABLE_BIT = 27;
inline constexpr u32 MAPPING_GFP_MASK = 0x01FFFFFF;

struct address_space {
  inode* host;
  radix_tree page_tree;
  spinlock tree_lock;
  u32 i_mmap_writable;
  rb_root i_mmap;
  list_head i_mmap_nonlinear;
  mutex i_mmap_mutex;
  u32 nrpages;
  u32 writeback_index;
  const address_space_operations* a_ops;
  u32 flags;
  backing_dev_info* bdi;  // the backing device
  spinlock private_lock;
  list_head private_list;
  void* private_data;
};

inline void mapping_set_gfp_mask(address_space* m, gfp_t mask) {
  m->flags = (m->flags & ~MAPPING_GFP_MASK) | mask;
}
inline void mapping_set_unevictable(address_space* m) { m->flags |= 1u << AS_UNEVICTABLE_BIT; }

}  // namespace zelvo
