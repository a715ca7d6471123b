// The allocator's record caches: preallocations, allocation contexts and
// frees waiting for their commit, and the group records, one cache per
// block size shared by every volume of that size.
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>

#include "mballoc.h"

namespace zelvo {

kmem_cache* ext4_pspace_cachep;
kmem_cache* ext4_ac_cachep;
kmem_cache* ext4_free_data_cachep;
kmem_cache* ext4_groupinfo_caches[ext4_groupinfo_cache_count];
const char* const ext4_groupinfo_slab_names[ext4_groupinfo_cache_count] = {
    "ext4_groupinfo_1k",  "ext4_groupinfo_2k",  "ext4_groupinfo_4k",  "ext4_groupinfo_8k",
    "ext4_groupinfo_16k", "ext4_groupinfo_32k", "ext4_groupinfo_64k", "ext4_groupinfo_128k"};
// Serialises the creation of caches by concurrent first mounts.
mutex ext4_grpinfo_slab_create_mutex;

namespace {

void destroy_cache(kmem_cache** cachep) {
  if (*cachep) kmem_cache_destroy(*cachep);
  *cachep = nullptr;
}

void destroy_record_caches() {
  destroy_cache(&ext4_pspace_cachep);
  destroy_cache(&ext4_ac_cachep);
  destroy_cache(&ext4_free_data_cachep);
}

}  // namespace

int ext4_init_mballoc() {
  mutex_lock(&ext4_grpinfo_slab_create_mutex);
  if (!ext4_pspace_cachep) {
    ext4_pspace_cachep =
        kmem_cache_create("ext4_prealloc_space", sizeof(ext4_prealloc_space), 8, SLAB_RECLAIM_ACCOUNT, nullptr);
    ext4_ac_cachep =
        kmem_cache_create("ext4_allocation_context", sizeof(ext4_allocation_context), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    ext4_free_data_cachep =
        kmem_cache_create("ext4_free_data", sizeof(ext4_free_data), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!ext4_pspace_cachep || !ext4_ac_cachep || !ext4_free_data_cachep) destroy_record_caches();
  }
  int err = ext4_pspace_cachep ? 0 : -ENOMEM;
  mutex_unlock(&ext4_grpinfo_slab_create_mutex);
  return err;
}

void ext4_groupinfo_destroy_slabs() {
  for (auto& cachep : ext4_groupinfo_caches) destroy_cache(&cachep);
}

void ext4_exit_mballoc() {
  // Deferred releases of preallocation records still to run.
  rcu_barrier();
  destroy_record_caches();
  ext4_groupinfo_destroy_slabs();
}

int ext4_groupinfo_create_slab(u32 blocksize_bits) {
  if (blocksize_bits < 10 || blocksize_bits - 10 >= ext4_groupinfo_cache_count) return -EINVAL;
  u32 slot = blocksize_bits - 10;
  mutex_lock(&ext4_grpinfo_slab_create_mutex);
  if (!ext4_groupinfo_caches[slot])
    ext4_groupinfo_caches[slot] = kmem_cache_create(ext4_groupinfo_slab_names[slot], sizeof(ext4_groupinfo), 0,
                                                    SLAB_RECLAIM_ACCOUNT, nullptr);
  int err = ext4_groupinfo_caches[slot] ? 0 : -ENOMEM;
  mutex_unlock(&ext4_grpinfo_slab_create_mutex);
  if (err) printk(KERN_EMERG "EXT4-fs: no memory for groupinfo slab cache\n");
  return err;
}

kmem_cache* ext4_groupinfo_cache(super_block* sb) { return ext4_groupinfo_caches[sb->s_blocksize_bits - 10]; }

}  // namespace zelvo
