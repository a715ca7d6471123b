// Shared memory and tmpfs.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/spinlock.h>
#include <zelvo/uidgid.h>

namespace zelvo {

struct vfsmount;
struct vm_area_struct;
struct page;
struct user_struct;
struct swap_entry;

inline constexpr u32 TMPFS_MAGIC = 0x01021994;
// Inline symbolic-link targets, the terminating zero included.
inline constexpr u32 SHORT_SYMLINK_LEN = 128;

// Limits and usage of one tmpfs instance (the super block's s_fs_info).
struct shmem_sb_info {
  unsigned long max_blocks;   // page limit, 0 = unlimited
  unsigned long used_blocks;  // pages charged to files of the instance
  unsigned long max_inodes;   // inode limit, 0 = unlimited
  unsigned long free_inodes;
  spinlock stat_lock;  // guards every count above
  kuid_t uid;
  kgid_t gid;
  u16 mode;
};

// A tmpfs inode: the VFS inode and the page count charged for it.
// The VFS inode comes first, so the two convert by a plain cast.
struct shmem_inode_info {
  inode vfs_inode;
  spinlock lock;       // guards alloced, swapped and flags
  u32 flags;           // VM_NORESERVE, VM_LOCKED
  unsigned long alloced;  // pages charged to the instance, resident or in swap
  unsigned long swapped;  // of those, the pages in swap
  list_head swaplist;     // on the list of inodes that may have pages in swap
  char* symlink;       // inline target of a short symbolic link
};

inline shmem_inode_info* SHMEM_I(inode* i) {
  return reinterpret_cast<shmem_inode_info*>(i);
}
inline shmem_sb_info* SHMEM_SB(super_block* sb) { return static_cast<shmem_sb_info*>(sb->s_fs_info); }

// The internal instance behind shared anonymous mappings, or an error
// pointer when start-up could not make it.
extern vfsmount* shm_mnt;
extern fs_type shmem_fs_type;

// Registers tmpfs and makes its internal mount; called by start-up before
// the driver model.
int shmem_init();

// An unlinked file of the internal instance with the given size; an error
// pointer on failure.
file* shmem_file_setup(const char* name, s64 size, u32 flags);
// Backs a shared anonymous area by such a file; 0 or -ENOMEM.
int shmem_zero_setup(vm_area_struct* vma);

// Fills a new tmpfs super block (also for file systems built on tmpfs).
int shmem_fill_super(super_block* sb, void* data, int silent);

int shmem_parse_options(char* options, shmem_sb_info* sbinfo, bool remount);

// What shmem_getpage_gfp does with an index that holds no page.
enum sgp_type {
  SGP_READ,    // look up only: a hole gives no page and no error
  SGP_CACHE,   // allocate a missing page, zeroed and clean
  SGP_DIRTY,   // like SGP_CACHE, and dirty
  SGP_WRITE,   // allocate a missing page left for the writer to fill
  SGP_FALLOC,  // like SGP_WRITE, for preallocation
};

// The page of a tmpfs file at index, locked and referenced, brought back
// from swap or created as the mode asks; 0 or a negative error. fault_type
// (may be null) gains VM_FAULT_MAJOR when the page had to be read.
int shmem_getpage_gfp(inode* ino, u32 index, page** pagep, sgp_type sgp, gfp_t gfp, u32* fault_type);
// The page of a tmpfs mapping at index, unlocked and referenced, or an
// error pointer.
page* shmem_read_mapping_page_gfp(address_space* mapping, u32 index, gfp_t gfp);
// Zeroes [lstart, lend] of a tmpfs file (lend -1: to the end), dropping
// whole pages and swap entries.
void shmem_truncate_range(inode* ino, s64 lstart, s64 lend);
// Called by swapoff with the locked swap-cache page of a tmpfs slot: puts
// it back into its file. Unlocks and releases the page; 0 or -ENOMEM.
int shmem_unuse(swap_entry entry, page* pg);
// Keeps a file's pages in memory (lock) or lets them go to swap again.
int shmem_lock(file* f, int lock, user_struct* user);
void shmem_unlock_mapping(address_space* mapping);

}  // namespace zelvo
