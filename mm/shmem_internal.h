// What the tmpfs files share among themselves.
#pragma once

#include <zelvo/mm_types.h>
#include <zelvo/shmem_fs.h>

namespace zelvo {

extern backing_dev_info shmem_backing_dev_info;
extern const super_operations shmem_ops;
extern const address_space_operations shmem_aops;
extern const file_operations shmem_file_operations;
extern const vm_operations_struct shmem_vm_ops;

inode* shmem_get_inode(super_block* sb, const inode* dir, u16 mode, u32 dev, u32 flags);
int shmem_reserve_inode(super_block* sb);
void shmem_free_inode(super_block* sb);
// Gives back to the instance the pages the file no longer has.
void shmem_recalc_inode(inode* ino);

}  // namespace zelvo
