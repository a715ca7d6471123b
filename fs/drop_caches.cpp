// vm.drop_caches: writing 1 drops the clean page cache of every file
// system, 2 shrinks the slab caches (dentries and inodes among them), 3
// both. Dirty, mapped and busy pages are kept.
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/pagemap.h>
#include <zelvo/sysctl.h>

#include "drop_caches_internal.h"
#include "inode_internal.h"

namespace zelvo {

int sysctl_drop_caches;

// Each inode is pinned while the list lock is dropped to invalidate its
// pages; the previous one is released outside the lock.
void drop_pagecache_sb(super_block* sb, void*) {
  inode* toput = nullptr;
  spin_lock(&inode_sb_list_lock);
  inode* ino;
  list_for_each_entry(ino, &sb->s_inodes, i_sb_list) {
    spin_lock(&ino->i_lock);
    if ((ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || ino->i_mapping->nrpages == 0) {
      spin_unlock(&ino->i_lock);
      continue;
    }
    __iget(ino);
    spin_unlock(&ino->i_lock);
    spin_unlock(&inode_sb_list_lock);
    invalidate_mapping_pages(ino->i_mapping, 0, ~0u);
    if (toput) iput(toput);
    toput = ino;
    spin_lock(&inode_sb_list_lock);
  }
  spin_unlock(&inode_sb_list_lock);
  if (toput) iput(toput);
}

int drop_caches_sysctl_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (ret) return ret;
  if (write) {
    if (sysctl_drop_caches & 1) iterate_supers(drop_pagecache_sb, nullptr);
    if (sysctl_drop_caches & 2) drop_slab();
  }
  return 0;
}

}  // namespace zelvo
