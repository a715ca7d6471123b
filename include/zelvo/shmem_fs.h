// Shared memory and tmpfs.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/spinlock.h>
#include <zelvo/uidgid.h>

namespace zelvo {

struct vfsmount;
struct vm_area_struct;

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
  spinlock lock;       // guards alloced and flags
  u32 flags;           // VM_NORESERVE or 0
  unsigned long alloced;  // pages charged to the instance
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

}  // namespace zelvo
