// Control requests of every file and the extent maps file systems report
// through FS_IOC_FIEMAP.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct file;

// ---- Request numbers (MIPS encoding) --------------------------------------------------------

inline constexpr u32 FIOCLEX = 0x6601;
inline constexpr u32 FIONCLEX = 0x6602;
inline constexpr u32 FIOASYNC = 0x667D;
inline constexpr u32 FIONBIO = 0x667E;
inline constexpr u32 FIOQSIZE = 0x667F;
inline constexpr u32 FIONREAD = 0x467F;
inline constexpr u32 FIBMAP = 0x20000001;
inline constexpr u32 FIGETBSZ = 0x20000002;
inline constexpr u32 FIFREEZE = 0xC0045877;
inline constexpr u32 FITHAW = 0xC0045878;
inline constexpr u32 FS_IOC_FIEMAP = 0xC020660B;
inline constexpr u32 FS_IOC_RESVSP = 0x80305828;
inline constexpr u32 FS_IOC_RESVSP64 = 0x8030582A;

// ---- Extent maps ------------------------------------------------------------------------------

// The request header as user space lays it out, followed by the extents.
struct fiemap {
  u64 fm_start;
  u64 fm_length;
  u32 fm_flags;
  u32 fm_mapped_extents;
  u32 fm_extent_count;
  u32 fm_reserved;
};
static_assert(sizeof(fiemap) == 32);

struct fiemap_extent {
  u64 fe_logical;
  u64 fe_physical;
  u64 fe_length;
  u64 fe_reserved64[2];
  u32 fe_flags;
  u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56);

inline constexpr u32 FIEMAP_FLAG_SYNC = 0x1;
inline constexpr u32 FIEMAP_FLAG_XATTR = 0x2;
inline constexpr u32 FIEMAP_FLAGS_COMPAT = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;
// The largest extent count whose array size fits in 32 bits.
inline constexpr u32 FIEMAP_MAX_EXTENTS = 0xFFFFFFFFu / sizeof(fiemap_extent);

inline constexpr u32 FIEMAP_EXTENT_LAST = 0x1;
inline constexpr u32 FIEMAP_EXTENT_UNKNOWN = 0x2;
inline constexpr u32 FIEMAP_EXTENT_DELALLOC = 0x4;
inline constexpr u32 FIEMAP_EXTENT_ENCODED = 0x8;
inline constexpr u32 FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80;
inline constexpr u32 FIEMAP_EXTENT_NOT_ALIGNED = 0x100;
inline constexpr u32 FIEMAP_EXTENT_DATA_INLINE = 0x200;
inline constexpr u32 FIEMAP_EXTENT_DATA_TAIL = 0x400;
inline constexpr u32 FIEMAP_EXTENT_UNWRITTEN = 0x800;
inline constexpr u32 FIEMAP_EXTENT_MERGED = 0x1000;
inline constexpr u32 FIEMAP_EXTENT_SHARED = 0x2000;

// The state of one request as the file system's fiemap operation sees it.
struct fiemap_info {
  u32 fi_flags;
  u32 fi_extents_mapped;
  u32 fi_extents_max;
  u32 fi_extents_start;  // user address of the extent array
};

// 0, or -EBADR with only the unsupported request flags left in fi_flags.
int fiemap_check_flags(fiemap_info* fieinfo, u32 fs_flags);
// 0 to go on, 1 when the array is full or the extent was the last, -EFAULT.
int fiemap_fill_next_extent(fiemap_info* info, u64 logical, u64 phys, u64 len, u32 flags);

struct inode;
struct buffer_head;
// Answers a request for a file mapped block by block: get_block (never
// creating) maps the blocks of [start, start + len) up to the end of the
// file, and physically consecutive blocks are reported as one extent.
int generic_block_fiemap(inode* ino, fiemap_info* info, u64 start, u64 len,
                         int (*get_block)(struct inode*, u64, buffer_head*, int));

// ---- The call ---------------------------------------------------------------------------------

s32 sys_ioctl(u32 fd, u32 cmd, u32 arg);
int do_vfs_ioctl(file* filp, u32 fd, u32 cmd, u32 arg);
int ioctl_preallocate(file* filp, u32 argp);

}  // namespace zelvo
