// Cluster chains of files: a small per-inode cache of runs of consecutive
// clusters met by earlier walks, the chain walk itself, the mapping of file
// blocks to disk blocks (the fixed FAT12/16 root included), growth of a
// chain by one cluster when a write needs it, and the page-cache operations
// built on that mapping.
#include "fat.h"

#include <zelvo/aio.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/direct_io.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/mpage.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

constexpr int FAT_MAX_CACHE = 8;

// One run: file clusters fcluster .. fcluster + nr_contig are disk clusters
// dcluster .. dcluster + nr_contig.
struct fat_cache {
  list_head cache_list;
  int nr_contig;
  int fcluster;
  int dcluster;
};

struct fat_cache_hint {
  u32 id;
  int nr_contig;
  int fcluster;
  int dcluster;
};

constexpr u32 FAT_CACHE_VALID = 0;  // a hint the walk made itself: always stored

kmem_cache* fat_cache_cachep;

void init_once(void* foo) {
  auto* cache = static_cast<fat_cache*>(foo);
  INIT_LIST_HEAD(&cache->cache_list);
}

fat_cache* fat_cache_alloc() { return static_cast<fat_cache*>(kmem_cache_alloc(fat_cache_cachep, GFP_NOFS)); }
void fat_cache_free(fat_cache* cache) {
  BUG_ON(!list_empty(&cache->cache_list));
  kmem_cache_free(fat_cache_cachep, cache);
}

void fat_cache_update_lru(inode* inode, fat_cache* cache) {
  fat_inode_info* fi = MSDOS_I(inode);
  if (fi->cache_lru.next != &cache->cache_list) list_move(&cache->cache_list, &fi->cache_lru);
}

// The cached run closest below fclus (never one starting at 0); its offset
// towards fclus in *cached_fclus / *cached_dclus.
int fat_cache_lookup(inode* inode, int fclus, fat_cache_hint* cid, int* cached_fclus, int* cached_dclus) {
  static fat_cache nohit = {{nullptr, nullptr}, 0, 0, 0};
  fat_inode_info* fi = MSDOS_I(inode);
  fat_cache* hit = &nohit;
  int offset = -1;
  spin_lock(&fi->cache_lru_lock);
  fat_cache* p;
  list_for_each_entry(p, &fi->cache_lru, cache_list) {
    if (p->fcluster <= fclus && hit->fcluster < p->fcluster) {
      hit = p;
      if ((hit->fcluster + hit->nr_contig) < fclus) {
        offset = hit->nr_contig;
      } else {
        offset = fclus - hit->fcluster;
        break;
      }
    }
  }
  if (hit != &nohit) {
    fat_cache_update_lru(inode, hit);
    cid->id = fi->cache_valid_id;
    cid->nr_contig = hit->nr_contig;
    cid->fcluster = hit->fcluster;
    cid->dcluster = hit->dcluster;
    *cached_fclus = cid->fcluster + offset;
    *cached_dclus = cid->dcluster + offset;
  }
  spin_unlock(&fi->cache_lru_lock);
  return offset;
}

fat_cache* fat_cache_merge(inode* inode, const fat_cache_hint* n) {
  fat_inode_info* fi = MSDOS_I(inode);
  fat_cache* p;
  list_for_each_entry(p, &fi->cache_lru, cache_list) {
    if (p->fcluster == n->fcluster) {
      BUG_ON(p->dcluster != n->dcluster);
      if (n->nr_contig > p->nr_contig) p->nr_contig = n->nr_contig;
      return p;
    }
  }
  return nullptr;
}

void fat_cache_add(inode* inode, const fat_cache_hint* n) {
  fat_inode_info* fi = MSDOS_I(inode);
  if (n->fcluster == -1) return;  // a dummy hint
  spin_lock(&fi->cache_lru_lock);
  if (n->id != FAT_CACHE_VALID && n->id != fi->cache_valid_id) goto out;
  {
    fat_cache* cache = fat_cache_merge(inode, n);
    if (!cache) {
      if (fi->nr_caches < FAT_MAX_CACHE) {
        fi->nr_caches++;
        spin_unlock(&fi->cache_lru_lock);
        fat_cache* tmp = fat_cache_alloc();
        if (!tmp) {
          spin_lock(&fi->cache_lru_lock);
          fi->nr_caches--;
          spin_unlock(&fi->cache_lru_lock);
          return;
        }
        spin_lock(&fi->cache_lru_lock);
        cache = fat_cache_merge(inode, n);
        if (cache) {
          fi->nr_caches--;
          fat_cache_free(tmp);
          goto out_update_lru;
        }
        cache = tmp;
      } else {
        list_head* p = fi->cache_lru.prev;
        cache = list_entry(p, fat_cache, cache_list);
      }
      cache->fcluster = n->fcluster;
      cache->dcluster = n->dcluster;
      cache->nr_contig = n->nr_contig;
    }
  out_update_lru:
    fat_cache_update_lru(inode, cache);
  }
out:
  spin_unlock(&fi->cache_lru_lock);
}

void __fat_cache_inval_inode(inode* inode) {
  fat_inode_info* i = MSDOS_I(inode);
  while (!list_empty(&i->cache_lru)) {
    fat_cache* cache = list_entry(i->cache_lru.next, fat_cache, cache_list);
    list_del_init(&cache->cache_list);
    i->nr_caches--;
    fat_cache_free(cache);
  }
  // A new generation: hints copied before this are not stored.
  i->cache_valid_id++;
  if (i->cache_valid_id == FAT_CACHE_VALID) i->cache_valid_id++;
}

int cache_contiguous(fat_cache_hint* cid, int dclus) {
  cid->nr_contig++;
  return (cid->dcluster + cid->nr_contig) == dclus;
}

void cache_init(fat_cache_hint* cid, int fclus, int dclus) {
  cid->id = FAT_CACHE_VALID;
  cid->fcluster = fclus;
  cid->dcluster = dclus;
  cid->nr_contig = 0;
}

int fat_bmap_cluster(inode* inode, int cluster) {
  super_block* sb = inode->i_sb;
  if (MSDOS_I(inode)->i_start == 0) return 0;
  int fclus, dclus;
  int ret = fat_get_cluster(inode, cluster, &fclus, &dclus);
  if (ret < 0) return ret;
  if (ret == FAT_ENT_EOF) {
    fat_fs_error(sb, "%s: request beyond EOF (i_pos %lld)", "fat_bmap_cluster", MSDOS_I(inode)->i_pos);
    return -EIO;
  }
  return dclus;
}

}  // namespace

int fat_cache_init() {
  if (fat_cache_cachep) return 0;
  fat_cache_cachep = kmem_cache_create("fat_cache", sizeof(fat_cache), 0, SLAB_RECLAIM_ACCOUNT, init_once);
  return fat_cache_cachep ? 0 : -ENOMEM;
}

void fat_cache_destroy() {
  if (!fat_cache_cachep) return;
  kmem_cache_destroy(fat_cache_cachep);
  fat_cache_cachep = nullptr;
}

void fat_cache_inval_inode(inode* inode) {
  spin_lock(&MSDOS_I(inode)->cache_lru_lock);
  __fat_cache_inval_inode(inode);
  spin_unlock(&MSDOS_I(inode)->cache_lru_lock);
}

int fat_get_cluster(inode* inode, int cluster, int* fclus, int* dclus) {
  super_block* sb = inode->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  const int limit = static_cast<int>(sb->s_maxbytes >> v->cluster_bits);
  fat_ent_cursor fatent;
  fat_cache_hint cid;
  int nr;

  BUG_ON(MSDOS_I(inode)->i_start == 0);
  // A first cluster outside the data area would map the file onto the
  // FATs or the root directory.
  if (!fat_valid_entry(v, MSDOS_I(inode)->i_start)) {
    fat_fs_error(sb, "%s: invalid start cluster (i_pos %lld, start %08x)", "fat_get_cluster", MSDOS_I(inode)->i_pos,
                 MSDOS_I(inode)->i_start);
    return -EIO;
  }
  *fclus = 0;
  *dclus = MSDOS_I(inode)->i_start;
  if (cluster == 0) return 0;

  if (fat_cache_lookup(inode, cluster, &cid, fclus, dclus) < 0) {
    // No run helps: walk from the start with a dummy hint.
    cache_init(&cid, -1, -1);
  }

  fatent_init(&fatent);
  const int cached = *fclus;
  while (*fclus < cluster) {
    // A chain longer than any file can be loops.
    if (*fclus > limit) {
      fat_fs_error_ratelimit(sb, "%s: detected the cluster chain loop (i_pos %lld)", "fat_get_cluster",
                             MSDOS_I(inode)->i_pos);
      nr = -EIO;
      goto out;
    }
    nr = fat_ent_read(inode, &fatent, *dclus);
    if (nr < 0) goto out;
    if (nr == FAT_ENT_FREE) {
      fat_fs_error_ratelimit(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_get_cluster",
                             MSDOS_I(inode)->i_pos);
      nr = -EIO;
      goto out;
    }
    if (nr == FAT_ENT_EOF) {
      if (*fclus != cached) fat_cache_add(inode, &cid);
      goto out;
    }
    (*fclus)++;
    *dclus = nr;
    if (!cache_contiguous(&cid, *dclus)) cache_init(&cid, *fclus, *dclus);
  }
  nr = 0;
  // A cached run that reached the cluster already has nothing new to
  // store: only a walk adds to the cache.
  if (*fclus != cached) fat_cache_add(inode, &cid);
out:
  fatent_brelse(&fatent);
  return nr;
}

namespace {

// How many of the clusters after file cluster fclus, which is disk cluster
// dclus, follow it on disk, up to max: what a cached run knows, then read
// on in the FAT. What was read is cached as a run, so a file read or
// written in order reads each FAT entry once.
int fat_contig_clusters(inode* inode, int fclus, int dclus, int max) {
  fat_volume* v = MSDOS_SB(inode->i_sb);
  fat_cache_hint cid;
  int cached_fclus = -1, cached_dclus = -1;
  int known = 0;
  if (fat_cache_lookup(inode, fclus, &cid, &cached_fclus, &cached_dclus) >= 0 && cached_fclus == fclus) {
    // A run that disagrees was cached after a truncation raced with the
    // caller's walk: no run is claimed then.
    if (cached_dclus != dclus) return 0;
    known = cid.fcluster + cid.nr_contig - fclus;
  } else {
    cache_init(&cid, fclus, dclus);
  }
  if (known >= max) return max;
  fat_ent_cursor fatent;
  fatent_init(&fatent);
  for (int cur = dclus + known; known < max; ++cur, ++known) {
    // The end of the chain, a jump, a free entry or an error all end the run.
    int next = fat_ent_read(inode, &fatent, cur);
    if (next != cur + 1 || !fat_valid_entry(v, next)) break;
  }
  fatent_brelse(&fatent);
  cid.nr_contig = fclus + known - cid.fcluster;
  if (cid.fcluster == 0) {
    // Runs start at file cluster 1 or later.
    if (!known) return 0;
    cid.fcluster = 1;
    cid.dcluster++;
    cid.nr_contig--;
  }
  fat_cache_add(inode, &cid);
  return known;
}

// fat_bmap, with a mapping that may go on past the cluster's end through
// the clusters that follow it on disk, up to max_blocks.
int fat_bmap_run(inode* inode, u64 sector, u64* phys, unsigned long* mapped_blocks, unsigned long max_blocks,
                 int create) {
  super_block* sb = inode->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  const unsigned long blocksize = sb->s_blocksize;
  const u32 blocksize_bits = sb->s_blocksize_bits;
  *phys = 0;
  *mapped_blocks = 0;
  if (!is_fat32(v) && inode->i_ino == MSDOS_ROOT_INO) {
    if (sector < (v->dir_entries >> v->dir_per_block_bits)) {
      *phys = sector + v->dir_start;
      *mapped_blocks = 1;
    }
    return 0;
  }
  u64 last_block = (static_cast<u64>(i_size_read(inode)) + (blocksize - 1)) >> blocksize_bits;
  if (sector >= last_block) {
    if (!create) return 0;
    // Writes may map up to what has been allocated so far.
    last_block = (static_cast<u64>(MSDOS_I(inode)->mmu_private) + (blocksize - 1)) >> blocksize_bits;
    if (sector >= last_block) return 0;
  }
  int fclus = static_cast<int>(sector >> (v->cluster_bits - sb->s_blocksize_bits));
  u64 offset = sector & (v->sec_per_clus - 1);
  int cluster = fat_bmap_cluster(inode, fclus);
  if (cluster < 0) return cluster;
  if (!cluster) return 0;
  *phys = fat_clus_to_blknr(v, cluster) + offset;
  u64 left = last_block - sector;
  if (max_blocks < left) left = max_blocks;
  u64 mapped = v->sec_per_clus - offset;
  if (mapped < left) {
    u64 more = (left - mapped + v->sec_per_clus - 1) / v->sec_per_clus;
    mapped += static_cast<u64>(fat_contig_clusters(inode, fclus, cluster, static_cast<int>(more))) * v->sec_per_clus;
  }
  *mapped_blocks = static_cast<unsigned long>(mapped < last_block - sector ? mapped : last_block - sector);
  return 0;
}

}  // namespace

int fat_bmap(inode* inode, u64 sector, u64* phys, unsigned long* mapped_blocks, int create) {
  // Up to the end of the cluster.
  return fat_bmap_run(inode, sector, phys, mapped_blocks, 0, create);
}

// A chain grown at its end by new_dclus after file cluster last_fclus
// (disk cluster last_dclus): a cached run that ends at the old last cluster
// grows by the new one when it follows on disk, so that mapping it reads no
// FAT entry. Runs of an older generation are gone already, so any run
// found is current.
void fat_cache_grow(inode* inode, int last_fclus, int last_dclus, int new_dclus) {
  if (last_fclus < 1 || new_dclus != last_dclus + 1) return;
  fat_inode_info* fi = MSDOS_I(inode);
  spin_lock(&fi->cache_lru_lock);
  fat_cache* p;
  list_for_each_entry(p, &fi->cache_lru, cache_list) {
    if (p->fcluster + p->nr_contig == last_fclus && p->dcluster + p->nr_contig == last_dclus) {
      p->nr_contig++;
      break;
    }
  }
  spin_unlock(&fi->cache_lru_lock);
}

int fat_chain_add(inode* inode, int new_dclus, int nr_cluster) {
  super_block* sb = inode->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  int ret, new_fclus, last = 0, last_fclus = 0;

  // The last cluster of the chain, and its index.
  if (MSDOS_I(inode)->i_start) {
    int fclus, dclus;
    ret = fat_get_cluster(inode, FAT_ENT_EOF, &fclus, &dclus);
    if (ret < 0) return ret;
    new_fclus = fclus + 1;
    last = dclus;
    last_fclus = fclus;
  } else {
    new_fclus = 0;
  }

  if (last) {
    fat_ent_cursor fatent;
    fatent_init(&fatent);
    ret = fat_ent_read(inode, &fatent, last);
    if (ret >= 0) {
      int wait = inode_needs_sync(inode);
      ret = fat_ent_write(inode, &fatent, new_dclus, wait);
      fatent_brelse(&fatent);
    }
    if (ret < 0) return ret;
    fat_cache_grow(inode, last_fclus, last, new_dclus);
  } else {
    MSDOS_I(inode)->i_start = new_dclus;
    MSDOS_I(inode)->i_logstart = new_dclus;
    // A new directory's first cluster reaches its entry at once when the
    // volume or the directory asks for synchronous directory updates.
    if (S_ISDIR(inode->i_mode) && IS_DIRSYNC(inode)) {
      ret = fat_sync_inode(inode);
      if (ret) return ret;
    } else {
      mark_inode_dirty(inode);
    }
  }
  if (new_fclus != static_cast<int>(inode->i_blocks >> (v->cluster_bits - 9))) {
    fat_fs_error(sb, "clusters badly computed (%d != %llu)", new_fclus,
                 static_cast<unsigned long long>(inode->i_blocks >> (v->cluster_bits - 9)));
    fat_cache_inval_inode(inode);
  }
  inode->i_blocks += static_cast<u64>(nr_cluster) << (v->cluster_bits - 9);
  return 0;
}

namespace {

int fat_add_cluster(inode* inode) {
  int cluster;
  int err = fat_alloc_clusters(inode, &cluster, 1);
  if (err) return err;
  err = fat_chain_add(inode, cluster, 1);
  if (err) fat_free_clusters(inode, cluster);
  return err;
}

int __fat_get_block(inode* inode, u64 iblock, unsigned long* max_blocks, buffer_head* bh_result, int create) {
  super_block* sb = inode->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  u64 phys;
  unsigned long mapped_blocks;
  int err = fat_bmap_run(inode, iblock, &phys, &mapped_blocks, *max_blocks, create);
  if (err) return err;
  if (phys) {
    map_bh(bh_result, sb->s_bdev, phys);
    *max_blocks = *max_blocks < mapped_blocks ? *max_blocks : mapped_blocks;
    return 0;
  }
  if (!create) return 0;
  if (iblock != static_cast<u64>(MSDOS_I(inode)->mmu_private) >> sb->s_blocksize_bits) {
    fat_fs_error(sb, "corrupted file size (i_pos %lld, %lld)", MSDOS_I(inode)->i_pos,
                 MSDOS_I(inode)->mmu_private);
    return -EIO;
  }
  unsigned long offset = static_cast<unsigned long>(iblock) & (v->sec_per_clus - 1);
  int fclus = static_cast<int>(iblock >> (v->cluster_bits - sb->s_blocksize_bits));
  if (!offset && fclus >= fat_chain_clusters(inode)) {
    // The first block of a cluster the write did not allocate ahead.
    err = fat_add_cluster(inode);
    if (err) return err;
  }
  mapped_blocks = v->sec_per_clus - offset;
  *max_blocks = *max_blocks < mapped_blocks ? *max_blocks : mapped_blocks;
  MSDOS_I(inode)->mmu_private += static_cast<s64>(*max_blocks) << sb->s_blocksize_bits;
  err = fat_bmap(inode, iblock, &phys, &mapped_blocks, create);
  if (err) return err;
  BUG_ON(!phys);
  BUG_ON(*max_blocks != mapped_blocks);
  set_buffer_new(bh_result);
  map_bh(bh_result, sb->s_bdev, phys);
  return 0;
}

}  // namespace

int fat_get_block(inode* inode, u64 iblock, buffer_head* bh_result, int create) {
  super_block* sb = inode->i_sb;
  unsigned long max_blocks = bh_result->b_size >> inode->i_blkbits;
  int err = __fat_get_block(inode, iblock, &max_blocks, bh_result, create);
  if (err) return err;
  bh_result->b_size = static_cast<u32>(max_blocks << sb->s_blocksize_bits);
  return 0;
}

// ---- Page-cache operations ----

namespace {

int fat_writepage(page* pg, writeback_control* wbc) { return block_write_full_page(pg, fat_get_block, wbc); }

int fat_writepages(address_space* mapping, writeback_control* wbc) {
  return mpage_writepages(mapping, wbc, fat_get_block);
}

int fat_readpage(file*, page* pg) { return mpage_readpage(pg, fat_get_block); }

int fat_readpages(file*, address_space* mapping, list_head* pages, u32 nr_pages) {
  return mpage_readpages(mapping, pages, nr_pages, fat_get_block);
}

// A write that ends beyond the size failed: the page cache and the
// clusters allocated past the size go again.
void fat_write_failed(address_space* mapping, s64 to) {
  inode* inode = mapping->host;
  if (to > inode->i_size) {
    truncate_pagecache(inode, to, inode->i_size);
    fat_truncate_blocks(inode, inode->i_size);
  }
}

void zero_page_range(page* pg, u32 from, u32 len) { memset(static_cast<u8*>(page_address(pg)) + from, 0, len); }

// Files have no holes: before a write beyond the allocated size the gap
// is written with zeroes, page by page, allocating clusters as it goes.
int fat_zero_fill(file* f, address_space* mapping, s64 pos) {
  inode* inode = mapping->host;
  long long* bytes = &MSDOS_I(inode)->mmu_private;
  u32 blocksize = 1u << inode->i_blkbits;
  while (*bytes < pos) {
    s64 cur = *bytes;
    u32 zerofrom = static_cast<u32>(cur & (PAGE_SIZE - 1));
    u32 len = (pos >> PAGE_SHIFT) > (cur >> PAGE_SHIFT) ? PAGE_SIZE - zerofrom
                                                        : static_cast<u32>(pos & (PAGE_SIZE - 1)) - zerofrom;
    // The rest of a partly used block is allocated already.
    if (zerofrom & (blocksize - 1)) *bytes = (*bytes | (blocksize - 1)) + 1;
    page* pg;
    int err = fat_prepare_write(mapping, cur, len, 0, &pg);
    if (err) return err;
    zero_page_range(pg, zerofrom, len);
    err = fat_commit_write(f, mapping, cur, len, len, pg);
    if (err < 0) return err;
    balance_dirty_pages_ratelimited(mapping);
    if (*bytes <= cur) return -EIO;  // no progress: the mapping is inconsistent
  }
  return 0;
}

int fat_write_begin(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void**) {
  inode* inode = mapping->host;
  *pagep = nullptr;
  int err = fat_zero_fill(f, mapping, pos);
  if (!err) {
    long long* bytes = &MSDOS_I(inode)->mmu_private;
    u32 blocksize = 1u << inode->i_blkbits;
    if (pos + len > *bytes && (*bytes & (blocksize - 1))) *bytes = (*bytes | (blocksize - 1)) + 1;
    err = fat_prepare_write(mapping, pos, len, flags, pagep);
  }
  if (err < 0) fat_write_failed(mapping, pos + len);
  return err;
}

int fat_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void*) {
  inode* inode = mapping->host;
  int err = fat_commit_write(f, mapping, pos, len, copied, pg);
  if (err < static_cast<int>(len)) fat_write_failed(mapping, pos + len);
  if (!(err < 0) && !(MSDOS_I(inode)->i_attrs & ATTR_ARCH)) {
    inode->i_mtime = inode->i_ctime = fat_now_sec();
    MSDOS_I(inode)->i_attrs |= ATTR_ARCH;
    mark_inode_dirty(inode);
  }
  return err;
}

size_t iov_bytes(const iovec* iov, unsigned long nr_segs) {
  size_t n = 0;
  for (unsigned long i = 0; i < nr_segs; ++i) n += iov[i].iov_len;
  return n;
}

ssize_t fat_direct_IO(int rw, kiocb* iocb, const iovec* iov, s64 offset, unsigned long nr_segs) {
  file* f = iocb->ki_filp;
  address_space* mapping = f->f_mapping;
  inode* inode = mapping->host;
  if (rw == WRITE) {
    // Files have no holes: a write past the allocated size goes through
    // the page cache, which fills the gap first.
    s64 size = offset + static_cast<s64>(iov_bytes(iov, nr_segs));
    if (MSDOS_I(inode)->mmu_private < size) return 0;
  }
  ssize_t ret = __blockdev_direct_IO(rw, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs, fat_get_block,
                                     nullptr, nullptr, DIOF_LOCKING | DIOF_SKIP_HOLES);
  if (ret < 0 && rw == WRITE) fat_write_failed(mapping, offset + static_cast<s64>(iov_bytes(iov, nr_segs)));
  return ret;
}

u32 _fat_bmap(address_space* mapping, u32 block) {
  // Size changes must not race with the mapping.
  down_read(&MSDOS_I(mapping->host)->truncate_lock);
  u32 blocknr = static_cast<u32>(generic_block_bmap(mapping, block, fat_get_block));
  up_read(&MSDOS_I(mapping->host)->truncate_lock);
  return blocknr;
}

}  // namespace

const address_space_operations fat_aops = {
    .writepage = fat_writepage,
    .readpage = fat_readpage,
    .writepages = fat_writepages,
    .readpages = fat_readpages,
    .write_begin = fat_write_begin,
    .write_end = fat_write_end,
    .bmap = _fat_bmap,
    .invalidatepage = block_invalidatepage,
    .direct_IO = fat_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
};

}  // namespace zelvo
