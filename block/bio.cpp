// Bio allocation from bio sets and the general allocator, reference
// counting, building, completion, cloning and splitting.
#include <zelvo/bio.h>

#include "blk.h"
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

struct bvec_class {
  u32 nr_vecs;
  const char* name;
  kmem_cache* slab;  // none for the classes served inline
};

bvec_class bvec_slabs[BVEC_NR_CLASSES] = {
    {1, "biovec-1", nullptr},    {4, "biovec-4", nullptr},      {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},  {128, "biovec-128", nullptr},  {256, "biovec-256", nullptr},
};
constexpr u32 BVEC_POOL_IDX = BVEC_NR_CLASSES - 1;

// One slab per distinct bio object size, shared by the bio sets using it.
struct bio_slab {
  kmem_cache* slab;
  u32 slab_ref;
  u32 slab_size;
  char name[8];
};

mutex bio_slab_lock;
bio_slab* bio_slabs;
u32 bio_slab_nr;
u32 bio_slab_max;

mempool_t* bio_split_pool;

// The class serving nr biovecs, or -1 when nr is too large.
int bvec_class_for(u32 nr) {
  for (u32 i = 0; i < BVEC_NR_CLASSES; ++i)
    if (nr <= bvec_slabs[i].nr_vecs) return static_cast<int>(i);
  return -1;
}

void set_class_idx(bio* b, u32 idx) {
  b->bi_flags = (b->bi_flags & ~(0xfu << BVEC_CLASS_SHIFT)) | (idx << BVEC_CLASS_SHIFT);
}

// Finds or creates the shared slab for objects of size bytes; holds
// bio_slab_lock.
kmem_cache* bio_find_or_create_slab(u32 size) {
  bio_slab* free_entry = nullptr;
  for (u32 i = 0; i < bio_slab_nr; ++i) {
    bio_slab* bslab = &bio_slabs[i];
    if (!bslab->slab && !free_entry) free_entry = bslab;
    else if (bslab->slab && bslab->slab_size == size) {
      bslab->slab_ref++;
      return bslab->slab;
    }
  }
  if (!free_entry) {
    if (bio_slab_nr == bio_slab_max) {
      u32 new_max = bio_slab_max * 2;
      auto* grown = static_cast<bio_slab*>(kzalloc(new_max * sizeof(bio_slab), GFP_KERNEL));
      if (!grown) return nullptr;
      memcpy(grown, bio_slabs, bio_slab_max * sizeof(bio_slab));
      kfree(bio_slabs);
      bio_slabs = grown;
      bio_slab_max = new_max;
    }
    free_entry = &bio_slabs[bio_slab_nr++];
  }
  u32 entry = static_cast<u32>(free_entry - bio_slabs);
  snprintf(free_entry->name, sizeof(free_entry->name), "bio-%d", entry);
  kmem_cache* slab = kmem_cache_create(free_entry->name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!slab) return nullptr;
  printk(KERN_INFO "bio: create slab <%s> at %d\n", free_entry->name, entry);
  free_entry->slab = slab;
  free_entry->slab_size = size;
  free_entry->slab_ref = 1;
  return slab;
}

void bio_put_slab(bio_set* bs) {
  mutex_lock(&bio_slab_lock);
  bio_slab* bslab = nullptr;
  for (u32 i = 0; i < bio_slab_nr; ++i)
    if (bio_slabs[i].slab == bs->bio_slab) bslab = &bio_slabs[i];
  if (!bslab) {
    printk(KERN_ERR "bio: unable to find slab!\n");
  } else if (!WARN_ON(!bslab->slab_ref) && --bslab->slab_ref == 0) {
    kmem_cache_destroy(bslab->slab);
    bslab->slab = nullptr;
  }
  mutex_unlock(&bio_slab_lock);
}

u32 bio_object_size(u32 front_pad) { return front_pad + sizeof(bio) + BIO_INLINE_VECS * sizeof(biovec); }

}  // namespace

bio_set* fs_bio_set;

u32 bvec_nr_vecs(u32 idx) { return bvec_slabs[idx].nr_vecs; }

biovec* bvec_alloc_bs(gfp_t gfp, u32 nr, u32* idx, bio_set* bs) {
  int cls = bvec_class_for(nr);
  if (cls < 0) return nullptr;
  *idx = static_cast<u32>(cls);
  if (*idx == BVEC_POOL_IDX) return static_cast<biovec*>(mempool_alloc(bs->bvec_pool, gfp));
  // Smaller classes never wait on their slab: the 256-entry pool is the
  // fall-back that guarantees progress.
  gfp_t quick = (gfp & ~(__GFP_WAIT | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
  auto* bv = static_cast<biovec*>(kmem_cache_alloc(bvec_slabs[*idx].slab, quick));
  if (!bv && (gfp & __GFP_WAIT)) {
    *idx = BVEC_POOL_IDX;
    bv = static_cast<biovec*>(mempool_alloc(bs->bvec_pool, gfp));
  }
  return bv;
}

void bvec_free_bs(bio_set* bs, biovec* bv, u32 idx) {
  BUG_ON(idx >= BVEC_NR_CLASSES);
  if (idx == BVEC_POOL_IDX) mempool_free(bv, bs->bvec_pool);
  else kmem_cache_free(bvec_slabs[idx].slab, bv);
}

void bio_init(bio* b) {
  memset(b, 0, sizeof(*b));
  b->bi_flags = 1u << BIOS_UPTODATE;
  atomic_set(&b->bi_cnt, 1);
}

void bio_reset(bio* b) {
  u32 kept = b->bi_flags & (~0u << BIO_RESET_BITS);
  memset(b, 0, offsetof(bio, bi_max_vecs));
  b->bi_flags = kept | (1u << BIOS_UPTODATE);
}

bio* bio_alloc_bioset(gfp_t gfp, u32 nr_iovecs, bio_set* bs) {
  if (!bs) {
    if (nr_iovecs > BIO_KMALLOC_MAX_VECS) return nullptr;
    auto* b = static_cast<bio*>(kmalloc(sizeof(bio) + nr_iovecs * sizeof(biovec), gfp));
    if (!b) return nullptr;
    bio_init(b);
    set_class_idx(b, BVEC_CLASS_NONE);
    b->bi_max_vecs = nr_iovecs;
    b->bi_io_vec = b->bi_inline_vecs;
    return b;
  }
  void* p = mempool_alloc(bs->bio_pool, gfp);
  if (!p) return nullptr;
  bio* b = reinterpret_cast<bio*>(static_cast<u8*>(p) + bs->front_pad);
  bio_init(b);
  set_class_idx(b, BVEC_CLASS_NONE);
  biovec* bvl = nullptr;
  u32 capacity = nr_iovecs;
  if (nr_iovecs > BIO_INLINE_VECS) {
    u32 idx = BVEC_CLASS_NONE;
    bvl = bvec_alloc_bs(gfp, nr_iovecs, &idx, bs);
    if (!bvl) {
      mempool_free(p, bs->bio_pool);
      return nullptr;
    }
    set_class_idx(b, idx);
    capacity = bvec_nr_vecs(idx);
  } else if (nr_iovecs) {
    bvl = b->bi_inline_vecs;
    capacity = BIO_INLINE_VECS;
  }
  b->bi_pool = bs;
  b->bi_max_vecs = capacity;
  b->bi_io_vec = bvl;
  return b;
}

void bio_put(bio* b) {
  BUG_ON(atomic_read(&b->bi_cnt) <= 0);
  if (atomic_dec_return(&b->bi_cnt)) return;
  bio_set* bs = b->bi_pool;
  if (!bs) {
    kfree(b);
    return;
  }
  if (bio_class_idx(b) != BVEC_CLASS_NONE) bvec_free_bs(bs, b->bi_io_vec, bio_class_idx(b));
  mempool_free(reinterpret_cast<u8*>(b) - bs->front_pad, bs->bio_pool);
}

bio_set* bioset_create(u32 pool_size, u32 front_pad) {
  auto* bs = static_cast<bio_set*>(kzalloc(sizeof(bio_set), GFP_KERNEL));
  if (!bs) return nullptr;
  bs->front_pad = front_pad;
  mutex_lock(&bio_slab_lock);
  bs->bio_slab = bio_find_or_create_slab(bio_object_size(front_pad));
  mutex_unlock(&bio_slab_lock);
  if (!bs->bio_slab) {
    kfree(bs);
    return nullptr;
  }
  bs->bio_pool = mempool_create(static_cast<int>(pool_size), mempool_alloc_slab, mempool_free_slab, bs->bio_slab);
  bs->bvec_pool = mempool_create(static_cast<int>(pool_size), mempool_alloc_slab, mempool_free_slab,
                                 bvec_slabs[BVEC_POOL_IDX].slab);
  if (!bs->bio_pool || !bs->bvec_pool) {
    bioset_free(bs);
    return nullptr;
  }
  return bs;
}

void bioset_free(bio_set* bs) {
  if (bs->bio_pool) mempool_destroy(bs->bio_pool);
  if (bs->bvec_pool) mempool_destroy(bs->bvec_pool);
  bio_put_slab(bs);
  kfree(bs);
}

void* bio_data(bio* b) {
  if (!bio_has_data(b)) return nullptr;
  biovec* bv = bio_iovec(b);
  return static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset;
}

namespace {

u32 page_phys(const biovec* bv) { return (page_to_pfn(bv->bv_page) << PAGE_SHIFT) + bv->bv_offset; }

int __bio_add_page(blkdev_queue* q, bio* b, page* pg, u32 len, u32 offset, u32 max_sectors) {
  if (bio_flagged(b, BIOS_CLONED)) return 0;
  max_sectors &= 0xffff;  // the limit reaches this step as a 16-bit count
  if (((b->bi_size + len) >> SECTOR_SHIFT) > max_sectors) return 0;
  if (b->bi_vcnt > 0) {
    biovec* prev = &b->bi_io_vec[b->bi_vcnt - 1];
    if (pg == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
      u32 prev_len = prev->bv_len;
      prev->bv_len += len;
      if (q->merge_bvec_fn) {
        bvec_merge_query query = {b->bi_bdev, b->bi_sector, b->bi_size - prev_len, b->bi_rw};
        if (q->merge_bvec_fn(q, &query, prev) < static_cast<int>(prev->bv_len)) {
          prev->bv_len -= len;
          return 0;
        }
      }
      b->bi_size += len;
      return static_cast<int>(len);
    }
  }
  if (b->bi_vcnt >= b->bi_max_vecs) return 0;
  if (b->bi_phys_segments >= queue_max_segments(q)) {
    blk_recount_segments(q, b);
    if (b->bi_phys_segments >= queue_max_segments(q)) return 0;
  }
  biovec* bv = &b->bi_io_vec[b->bi_vcnt];
  bv->bv_page = pg;
  bv->bv_len = len;
  bv->bv_offset = offset;
  if (q->merge_bvec_fn) {
    bvec_merge_query query = {b->bi_bdev, b->bi_sector, b->bi_size, b->bi_rw};
    if (q->merge_bvec_fn(q, &query, bv) < static_cast<int>(len)) {
      *bv = biovec{};
      return 0;
    }
  }
  if (b->bi_vcnt > 1) {
    biovec* prev = &b->bi_io_vec[b->bi_vcnt - 1];
    if (page_phys(prev) + prev->bv_len == page_phys(bv)) bio_clear_flag(b, BIOS_SEG_VALID);
  }
  b->bi_vcnt++;
  b->bi_phys_segments++;
  b->bi_size += len;
  return static_cast<int>(len);
}

}  // namespace

int bio_add_page(bio* b, page* pg, u32 len, u32 offset) {
  blkdev_queue* q = bdev_get_queue(b->bi_bdev);
  return __bio_add_page(q, b, pg, len, offset, queue_max_sectors(q));
}

int bio_add_pc_page(blkdev_queue* q, bio* b, page* pg, u32 len, u32 offset) {
  return __bio_add_page(q, b, pg, len, offset, queue_max_hw_sectors(q));
}

int bio_get_nr_vecs(block_device* bdev) {
  blkdev_queue* q = bdev_get_queue(bdev);
  u32 nr = min(queue_max_segments(q), queue_max_sectors(q) / (PAGE_SIZE >> SECTOR_SHIFT) + 1);
  return static_cast<int>(min(nr, BIO_MAX_PAGES));
}

u32 bio_phys_segments(blkdev_queue* q, bio* b) {
  if (!bio_flagged(b, BIOS_SEG_VALID)) blk_recount_segments(q, b);
  return b->bi_phys_segments;
}

void bio_endio(bio* b, int error) {
  if (error) bio_clear_flag(b, BIOS_UPTODATE);
  else if (!bio_flagged(b, BIOS_UPTODATE)) error = -EIO;
  if (b->bi_end_io) b->bi_end_io(b, error);
}

void __bio_clone(bio* dst, bio* src) {
  memcpy(dst->bi_io_vec, src->bi_io_vec, src->bi_max_vecs * sizeof(biovec));
  dst->bi_sector = src->bi_sector;
  dst->bi_bdev = src->bi_bdev;
  bio_set_flag(dst, BIOS_CLONED);
  dst->bi_rw = src->bi_rw;
  dst->bi_vcnt = src->bi_vcnt;
  dst->bi_size = src->bi_size;
  dst->bi_idx = src->bi_idx;
}

bio* bio_clone_bioset(bio* src, gfp_t gfp, bio_set* bs) {
  bio* b = bio_alloc_bioset(gfp, src->bi_max_vecs, bs);
  if (!b) return nullptr;
  __bio_clone(b, src);
  return b;
}

namespace {

void bio_pair_end(bio_split_pair* bp, int error) {
  if (error) bp->error = error;
  bio_pair_release(bp);
}

void bio_pair_end_1(bio* b, int error) { bio_pair_end(container_of(b, bio_split_pair, bio1), error); }

void bio_pair_end_2(bio* b, int error) { bio_pair_end(container_of(b, bio_split_pair, bio2), error); }

}  // namespace

void bio_pair_release(bio_split_pair* bp) {
  if (atomic_dec_return(&bp->cnt)) return;
  bio* master = static_cast<bio*>(bp->bio1.bi_private);
  bio_endio(master, bp->error);
  mempool_free(bp, bio_split_pool);
}

bio_split_pair* bio_split(bio* b, u32 first_sectors) {
  BUG_ON(b->bi_vcnt > 1 || b->bi_idx != 0);
  auto* bp = static_cast<bio_split_pair*>(mempool_alloc(bio_split_pool, GFP_NOIO));
  if (!bp) return nullptr;
  atomic_set(&bp->cnt, 3);
  bp->error = 0;
  bp->bio1 = *b;
  bp->bio2 = *b;
  bp->bio2.bi_sector += first_sectors;
  bp->bio2.bi_size -= first_sectors << SECTOR_SHIFT;
  bp->bio1.bi_size = first_sectors << SECTOR_SHIFT;
  if (b->bi_vcnt != 0) {
    bp->bv1 = b->bi_io_vec[0];
    bp->bv2 = b->bi_io_vec[0];
    if (bio_has_data(b) && !(b->bi_rw & IOF_WRITE_SAME)) {
      bp->bv1.bv_len = first_sectors << SECTOR_SHIFT;
      bp->bv2.bv_offset += first_sectors << SECTOR_SHIFT;
      bp->bv2.bv_len -= first_sectors << SECTOR_SHIFT;
    }
    bp->bio1.bi_io_vec = &bp->bv1;
    bp->bio2.bi_io_vec = &bp->bv2;
    bp->bio1.bi_max_vecs = 1;
    bp->bio2.bi_max_vecs = 1;
  }
  bp->bio1.bi_end_io = bio_pair_end_1;
  bp->bio2.bi_end_io = bio_pair_end_2;
  // The first half's datum names the split bio; the callbacks find the
  // pair through their own bio.
  bp->bio1.bi_private = b;
  bp->bio2.bi_private = bp;
  bp->bio1.bi_next = nullptr;
  bp->bio2.bi_next = nullptr;
  bp->bio1.bi_pool = nullptr;
  bp->bio2.bi_pool = nullptr;
  return bp;
}

void zero_fill_bio(bio* b) {
  for (u32 i = b->bi_idx; i < b->bi_vcnt; ++i) {
    biovec* bv = &b->bi_io_vec[i];
    memset(static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset, 0, bv->bv_len);
  }
}

u32 bio_sector_offset(bio* b, u16 index, u32 offset) {
  blkdev_queue* q = b->bi_bdev ? bdev_get_queue(b->bi_bdev) : nullptr;
  u32 block = q ? queue_logical_block_size(q) : SECTOR_SIZE;
  if (index >= b->bi_vcnt) index = static_cast<u16>(b->bi_vcnt - 1);
  u32 bytes = 0;
  for (u32 i = 0; i < index; ++i) bytes += b->bi_io_vec[i].bv_len;
  biovec* bv = &b->bi_io_vec[index];
  if (offset > bv->bv_offset) bytes += offset - bv->bv_offset;
  return bytes / block;
}

int init_bio() {
  bio_slab_max = 2;
  bio_slab_nr = 0;
  bio_slabs = static_cast<bio_slab*>(kzalloc(bio_slab_max * sizeof(bio_slab), GFP_KERNEL));
  if (!bio_slabs) panic("bio: can't allocate bios\n");
  for (u32 i = 2; i < BVEC_NR_CLASSES; ++i) {
    bvec_class* c = &bvec_slabs[i];
    c->slab = kmem_cache_create(c->name, c->nr_vecs * sizeof(biovec), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  }
  fs_bio_set = bioset_create(2, 0);
  if (!fs_bio_set) panic("bio: can't allocate bios\n");
  bio_split_pool = mempool_create(2, mempool_kmalloc, mempool_kfree,
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(sizeof(bio_split_pair))));
  if (!bio_split_pool) panic("bio: can't create split pool\n");
  return 0;
}
subsys_initcall(init_bio);

}  // namespace zelvo
