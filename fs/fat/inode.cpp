// FAT inodes: the per-inode record, the hash that finds an inode by the
// position of its directory entry, attributes as permission bits and back,
// reading an inode from its entry and writing it back, and eviction.
#include "fat.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/pagemap.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/writeback.h>

namespace zelvo {

kmem_cache* fat_inode_cachep;

namespace {

void init_once(void* foo) {
  auto* ei = static_cast<fat_inode_info*>(foo);
  spin_lock_init(&ei->cache_lru_lock);
  ei->nr_caches = 0;
  ei->cache_valid_id = 1;
  INIT_LIST_HEAD(&ei->cache_lru);
  INIT_HLIST_NODE(&ei->i_fat_hash);
  INIT_HLIST_NODE(&ei->i_dir_hash);
  inode_init_once(&ei->vfs_inode);
}

void fat_i_callback(rcu_head* head) {
  inode* i = container_of(head, inode, i_rcu);
  kmem_cache_free(fat_inode_cachep, MSDOS_I(i));
}

void dir_hash_init_entry(inode* in) {
  fat_volume* v = MSDOS_SB(in->i_sb);
  if (!v->options.nfs || !S_ISDIR(in->i_mode)) return;
  spin_lock(&v->dir_hash_lock);
  hlist_add_head(&MSDOS_I(in)->i_dir_hash, &v->dir_hashtable[fat_hash(MSDOS_I(in)->i_logstart)]);
  spin_unlock(&v->dir_hash_lock);
}

bool is_exec(const u8* extension) {
  static const char exe_extensions[][4] = {"EXE", "BAT", "COM"};
  for (const auto& e : exe_extensions)
    if (!memcmp(extension, e, 3)) return true;
  return false;
}

// Fills an inode from its directory entry.
int fat_fill_inode(inode* in, fat_dir_entry* de) {
  fat_volume* v = MSDOS_SB(in->i_sb);
  MSDOS_I(in)->i_pos = 0;
  in->i_uid = v->options.fs_uid;
  in->i_gid = v->options.fs_gid;
  in->i_version++;
  in->i_generation = get_seconds();
  if ((de->attr & ATTR_DIR) && !is_free_entry(de)) {
    in->i_generation &= ~1u;
    in->i_mode = fat_make_mode(v, de->attr, S_IRWXUGO);
    in->i_op = v->dir_ops;
    in->i_fop = &fat_dir_operations;
    MSDOS_I(in)->i_start = fat_get_start(v, de);
    MSDOS_I(in)->i_logstart = MSDOS_I(in)->i_start;
    int error = fat_calc_dir_size(in);
    if (error < 0) return error;
    MSDOS_I(in)->mmu_private = in->i_size;
    // A directory without its dot entries still counts them: a link
    // count of 0 would free its clusters when the inode goes.
    int subdirs = fat_subdirs(in);
    set_nlink(in, static_cast<u32>(subdirs < 2 ? 2 : subdirs));
  } else {
    in->i_generation |= 1;
    in->i_mode = fat_make_mode(v, de->attr, (v->options.showexec && !is_exec(de->name + 8)) ? S_IRUGO | S_IWUGO
                                                                                                : S_IRWXUGO);
    MSDOS_I(in)->i_start = fat_get_start(v, de);
    MSDOS_I(in)->i_logstart = MSDOS_I(in)->i_start;
    in->i_size = de->size;
    in->i_op = &fat_file_inode_operations;
    in->i_fop = &fat_file_operations;
    in->i_mapping->a_ops = &fat_aops;
    MSDOS_I(in)->mmu_private = in->i_size;
  }
  if (de->attr & ATTR_SYS)
    if (v->options.sys_immutable) in->i_flags |= S_IMMUTABLE;
  MSDOS_I(in)->i_attrs = de->attr & (fat_mode_can_hold_ro(in) ? ATTR_UNUSED : (ATTR_UNUSED | ATTR_RO));
  in->i_blocks = ((static_cast<u64>(in->i_size) + (v->cluster_size - 1)) & ~static_cast<u64>(v->cluster_size - 1)) >> 9;
  fat_time_fat2unix(v, &in->i_mtime, de->time, de->date, 0);
  if (v->options.isvfat) {
    fat_time_fat2unix(v, &in->i_ctime, de->ctime, de->cdate, de->ctime_cs);
    fat_time_fat2unix(v, &in->i_atime, 0, de->adate, 0);
  } else {
    in->i_ctime = in->i_atime = in->i_mtime;
  }
  return 0;
}

}  // namespace

bool is_free_entry(const fat_dir_entry* de) { return de->name[0] == DELETED_FLAG || de->name[0] == IS_FREE_BYTE; }

int fat_inode_init_slab() {
  if (fat_inode_cachep) return 0;
  fat_inode_cachep =
      kmem_cache_create("fat_inode_cache", sizeof(fat_inode_info), 0, SLAB_RECLAIM_ACCOUNT, init_once);
  return fat_inode_cachep ? 0 : -ENOMEM;
}

void fat_inode_destroy_slab() {
  if (!fat_inode_cachep) return;
  // Inodes evicted last are freed after a grace period, into the cache.
  rcu_barrier();
  kmem_cache_destroy(fat_inode_cachep);
  fat_inode_cachep = nullptr;
}

int init_fat_fs() {
  int err = fat_cache_init();
  if (err) return err;
  err = fat_inode_init_slab();
  if (err) {
    fat_cache_destroy();
    return err;
  }
  return 0;
}

void exit_fat_fs() {
  fat_cache_destroy();
  fat_inode_destroy_slab();
}

inode* fat_alloc_inode(super_block*) {
  auto* ei = static_cast<fat_inode_info*>(kmem_cache_alloc(fat_inode_cachep, GFP_NOFS));
  if (!ei) return nullptr;
  init_rwsem(&ei->truncate_lock);
  ei->mmu_private = 0;
  ei->i_start = ei->i_logstart = 0;
  ei->i_attrs = 0;
  ei->i_pos = 0;
  return &ei->vfs_inode;
}

void fat_destroy_inode(inode* in) { call_rcu(&in->i_rcu, fat_i_callback); }

u32 fat_hash(s64 i_pos) { return (static_cast<u32>(i_pos) * 0x9E370001u) >> (32 - FAT_HASH_BITS); }

void fat_attach(inode* in, s64 i_pos) {
  fat_volume* v = MSDOS_SB(in->i_sb);
  if (in->i_ino != MSDOS_ROOT_INO) {
    spin_lock(&v->inode_hash_lock);
    MSDOS_I(in)->i_pos = i_pos;
    hlist_add_head(&MSDOS_I(in)->i_fat_hash, &v->inode_hashtable[fat_hash(i_pos)]);
    spin_unlock(&v->inode_hash_lock);
  }
  dir_hash_init_entry(in);
}

void fat_detach(inode* in) {
  fat_volume* v = MSDOS_SB(in->i_sb);
  spin_lock(&v->inode_hash_lock);
  MSDOS_I(in)->i_pos = 0;
  hlist_del_init(&MSDOS_I(in)->i_fat_hash);
  spin_unlock(&v->inode_hash_lock);
  if (S_ISDIR(in->i_mode) && v->options.nfs) {
    spin_lock(&v->dir_hash_lock);
    hlist_del_init(&MSDOS_I(in)->i_dir_hash);
    spin_unlock(&v->dir_hash_lock);
  }
}

inode* fat_iget(super_block* sb, s64 i_pos) {
  fat_volume* v = MSDOS_SB(sb);
  hlist_head* head = &v->inode_hashtable[fat_hash(i_pos)];
  inode* found = nullptr;
  spin_lock(&v->inode_hash_lock);
  fat_inode_info* i;
  hlist_for_each_entry(i, head, i_fat_hash) {
    BUG_ON(i->vfs_inode.i_sb != sb);
    if (i->i_pos != i_pos) continue;
    found = igrab(&i->vfs_inode);
    if (found) break;
  }
  spin_unlock(&v->inode_hash_lock);
  return found;
}

inode* fat_build_inode(super_block* sb, fat_dir_entry* de, s64 i_pos) {
  inode* in = fat_iget(sb, i_pos);
  if (in) return in;
  in = new_inode(sb);
  if (!in) return static_cast<inode*>(ERR_PTR(-ENOMEM));
  in->i_ino = iunique(sb, MSDOS_ROOT_INO);
  in->i_version = 1;
  int err = fat_fill_inode(in, de);
  if (err) {
    iput(in);
    return static_cast<inode*>(ERR_PTR(err));
  }
  fat_attach(in, i_pos);
  insert_inode_hash(in);
  return in;
}

int fat_calc_dir_size(inode* in) {
  fat_volume* v = MSDOS_SB(in->i_sb);
  in->i_size = 0;
  if (MSDOS_I(in)->i_start == 0) return 0;
  int fclus, dclus;
  int ret = fat_get_cluster(in, FAT_ENT_EOF, &fclus, &dclus);
  if (ret < 0) return ret;
  in->i_size = static_cast<s64>(fclus + 1) << v->cluster_bits;
  return 0;
}

int fat_fill_root_inode(inode* in) {
  fat_volume* v = MSDOS_SB(in->i_sb);
  MSDOS_I(in)->i_pos = MSDOS_ROOT_INO;
  in->i_uid = v->options.fs_uid;
  in->i_gid = v->options.fs_gid;
  in->i_version++;
  in->i_generation = 0;
  in->i_mode = fat_make_mode(v, ATTR_DIR, S_IRWXUGO);
  in->i_op = v->dir_ops;
  in->i_fop = &fat_dir_operations;
  if (is_fat32(v)) {
    MSDOS_I(in)->i_start = static_cast<int>(v->root_cluster);
    int error = fat_calc_dir_size(in);
    if (error < 0) return error;
  } else {
    MSDOS_I(in)->i_start = 0;
    in->i_size = v->dir_entries * static_cast<s64>(sizeof(fat_dir_entry));
  }
  in->i_blocks = ((static_cast<u64>(in->i_size) + (v->cluster_size - 1)) & ~static_cast<u64>(v->cluster_size - 1)) >> 9;
  MSDOS_I(in)->i_logstart = 0;
  MSDOS_I(in)->mmu_private = in->i_size;
  MSDOS_I(in)->i_attrs = 0;
  in->i_mtime.tv_sec = in->i_atime.tv_sec = in->i_ctime.tv_sec = 0;
  in->i_mtime.tv_nsec = in->i_atime.tv_nsec = in->i_ctime.tv_nsec = 0;
  set_nlink(in, static_cast<u32>(fat_subdirs(in) + 2));
  return 0;
}

u16 fat_make_mode(fat_volume* v, u8 attrs, u16 mode) {
  if (attrs & ATTR_RO && !((attrs & ATTR_DIR) && !v->options.rodir)) mode &= static_cast<u16>(~S_IWUGO);
  if (attrs & ATTR_DIR) return static_cast<u16>((mode & ~v->options.fs_dmask) | S_IFDIR);
  return static_cast<u16>((mode & ~v->options.fs_fmask) | S_IFREG);
}

u32 fat_make_attrs(inode* in) {
  u32 attrs = static_cast<u32>(MSDOS_I(in)->i_attrs);
  if (S_ISDIR(in->i_mode)) attrs |= ATTR_DIR;
  if (fat_mode_can_hold_ro(in) && !(in->i_mode & S_IWUGO)) attrs |= ATTR_RO;
  return attrs;
}

namespace {

int __fat_write_inode(inode* in, int wait) {
  super_block* sb = in->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  if (in->i_ino == MSDOS_ROOT_INO) return 0;
  for (;;) {
    long long i_pos;
    spin_lock(&v->inode_hash_lock);
    i_pos = MSDOS_I(in)->i_pos;
    spin_unlock(&v->inode_hash_lock);
    if (!i_pos) return 0;
    buffer_head* bh = sb_bread(sb, static_cast<u64>(i_pos) >> v->dir_per_block_bits);
    if (!bh) {
      fat_msg(sb, KERN_ERR, "unable to read inode block for updating (i_pos %lld)", i_pos);
      return -EIO;
    }
    spin_lock(&v->inode_hash_lock);
    if (i_pos != MSDOS_I(in)->i_pos) {
      // Renamed meanwhile: the entry is elsewhere now.
      spin_unlock(&v->inode_hash_lock);
      brelse(bh);
      continue;
    }
    auto* raw = &reinterpret_cast<fat_dir_entry*>(bh->b_data)[i_pos & (v->dir_per_block - 1)];
    raw->size = S_ISDIR(in->i_mode) ? 0 : static_cast<u32>(in->i_size);
    raw->attr = static_cast<u8>(fat_make_attrs(in));
    fat_set_start(raw, MSDOS_I(in)->i_logstart);
    fat_time_unix2fat(v, &in->i_mtime, &raw->time, &raw->date, nullptr);
    if (v->options.isvfat) {
      u16 atime;
      fat_time_unix2fat(v, &in->i_ctime, &raw->ctime, &raw->cdate, &raw->ctime_cs);
      fat_time_unix2fat(v, &in->i_atime, &atime, &raw->adate, nullptr);
    }
    spin_unlock(&v->inode_hash_lock);
    mark_buffer_dirty(bh);
    int err = 0;
    if (wait) err = sync_dirty_buffer(bh);
    brelse(bh);
    return err;
  }
}

}  // namespace

int fat_write_inode(inode* in, writeback_control* wbc) {
  super_block* sb = in->i_sb;
  if (in->i_ino == MSDOS_FSINFO_INO) {
    mutex_lock(&MSDOS_SB(sb)->s_lock);
    int err = fat_clusters_flush(sb);
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return err;
  }
  return __fat_write_inode(in, wbc && wbc->sync_mode == WB_SYNC_ALL);
}

int fat_sync_inode(inode* in) { return __fat_write_inode(in, 1); }

void fat_evict_inode(inode* in) {
  truncate_inode_pages(&in->i_data, 0);
  if (!in->i_nlink && !(in->i_sb->s_flags & MS_RDONLY) && MSDOS_I(in)->i_start) {
    in->i_size = 0;
    fat_truncate_blocks(in, 0);
  }
  invalidate_inode_buffers(in);
  clear_inode(in);
  fat_cache_inval_inode(in);
  fat_detach(in);
}

}  // namespace zelvo
