// Bios: one block I/O operation on a run of 512-byte sectors, with the
// memory it moves described as page fragments, and the bio sets that bios
// and their fragment arrays come from.
#pragma once

#include <asm/atomic.h>
#include <zelvo/backing_dev.h>
#include <zelvo/gfp.h>
#include <zelvo/mempool.h>
#include <zelvo/types.h>

namespace zelvo {

struct page;
struct block_device;
struct blkdev_queue;
struct kmem_cache;

inline constexpr u32 SECTOR_SIZE = 512;
inline constexpr u32 SECTOR_SHIFT = 9;

// One page fragment of a bio.
struct biovec {
  page* bv_page;
  u32 bv_len;
  u32 bv_offset;
};

struct bio;
struct bio_set;
using bio_end_io_t = void (*)(bio* b, int error);

struct bio {
  u64 bi_sector;
  bio* bi_next;
  block_device* bi_bdev;
  u32 bi_flags;  // state bits; bits 28-31 the biovec class
  u32 bi_rw;     // bits 0-13 operation flags, bits 16-31 I/O priority
  u16 bi_vcnt;
  u16 bi_idx;
  u32 bi_phys_segments;
  u32 bi_size;
  u32 bi_seg_front_size;
  u32 bi_seg_back_size;
  bio_end_io_t bi_end_io;
  void* bi_private;
  // bio_reset clears everything above this field.
  u32 bi_max_vecs;
  atomic_t bi_cnt;
  biovec* bi_io_vec;
  bio_set* bi_pool;
  biovec bi_inline_vecs[0];
};

// State bits of bio::bi_flags.
enum : u32 {
  BIOS_UPTODATE = 0,
  BIOS_EOF = 2,
  BIOS_SEG_VALID = 3,
  BIOS_CLONED = 4,
  BIOS_USER_MAPPED = 6,
  BIOS_EOPNOTSUPP = 7,
  BIOS_NULL_MAPPED = 8,
  BIOS_QUIET = 10,
};
inline constexpr u32 BIO_RESET_BITS = 12;  // bits below survive no reset
inline constexpr u32 BVEC_CLASS_SHIFT = 28;
inline constexpr u32 BVEC_CLASS_NONE = 15;
inline constexpr u32 BIO_INLINE_VECS = 4;
inline constexpr u32 BIO_MAX_PAGES = 256;
inline constexpr u32 BIO_KMALLOC_MAX_VECS = 1024;
inline constexpr u32 BVEC_NR_CLASSES = 6;

// Operation flag bits shared by bios (bits 0-13) and requests.
enum : u32 {
  IOF_WRITE = 1u << 0,
  IOF_NORETRY_DEV = 1u << 1,
  IOF_NORETRY_TRANSPORT = 1u << 2,
  IOF_NORETRY_DRIVER = 1u << 3,
  IOF_SYNC = 1u << 4,
  IOF_META = 1u << 5,
  IOF_PRIO = 1u << 6,
  IOF_DISCARD = 1u << 7,
  IOF_SECURE = 1u << 8,
  IOF_WRITE_SAME = 1u << 9,
  IOF_NOIDLE = 1u << 10,
  IOF_FUA = 1u << 11,
  IOF_FLUSH = 1u << 12,
  IOF_READAHEAD = 1u << 13,
  IOF_SORTED = 1u << 15,
  IOF_BARRIER = 1u << 16,
  IOF_NOMERGE = 1u << 17,
  IOF_STARTED = 1u << 18,
  IOF_PREPARED = 1u << 19,
  IOF_TAGGED = 1u << 20,
  IOF_SCHED_DATA = 1u << 21,
  IOF_QUIET = 1u << 23,
  IOF_PREEMPT = 1u << 24,
  IOF_POOLED = 1u << 25,
  IOF_COPY_USER = 1u << 26,
  IOF_FLUSH_SEQ = 1u << 27,
  IOF_ACCOUNTED = 1u << 28,
  IOF_MIXED_MERGE = 1u << 29,
};
inline constexpr u32 IOF_NORETRY_MASK = 0xe;
inline constexpr u32 IOF_COMMON_MASK = 0x1fff;
inline constexpr u32 IOF_NOMERGE_MASK = IOF_NOMERGE | IOF_STARTED | IOF_BARRIER | IOF_FLUSH | IOF_FUA;
static_assert(IOF_NOMERGE_MASK == 0x71800);

// Operation words callers pass to submit_bio.
// The two directions, also defined by read_write.h: whichever comes first.
#ifndef ZELVO_READ_WRITE_DIRECTIONS
#define ZELVO_READ_WRITE_DIRECTIONS
inline constexpr int READ = 0, WRITE = 1;
#endif
static_assert(WRITE == IOF_WRITE);
inline constexpr u32 READ_SYNC = IOF_SYNC;
inline constexpr u32 WRITE_SYNC = IOF_WRITE | IOF_SYNC | IOF_NOIDLE;
inline constexpr u32 WRITE_FLUSH = WRITE_SYNC | IOF_FLUSH;
// A synchronous write that is durable when it completes (forced unit
// access), and the same after a flush of the device's cache.
inline constexpr u32 WRITE_FUA = WRITE_SYNC | IOF_FUA;
inline constexpr u32 WRITE_FLUSH_FUA = WRITE_FLUSH | IOF_FUA;
inline constexpr u32 READA = IOF_READAHEAD;
static_assert(WRITE_SYNC == 0x411 && WRITE_FLUSH == 0x1411 && WRITE_FUA == 0xC11 && WRITE_FLUSH_FUA == 0x1C11);

inline bool bio_flagged(const bio* b, u32 bit) { return (b->bi_flags & (1u << bit)) != 0; }
inline void bio_set_flag(bio* b, u32 bit) { b->bi_flags |= 1u << bit; }
inline void bio_clear_flag(bio* b, u32 bit) { b->bi_flags &= ~(1u << bit); }
inline u32 bio_class_idx(const bio* b) { return b->bi_flags >> BVEC_CLASS_SHIFT; }
inline u32 bio_sectors(const bio* b) { return b->bi_size >> SECTOR_SHIFT; }
inline u64 bio_end_sector(const bio* b) { return b->bi_sector + bio_sectors(b); }
inline bool bio_has_data(const bio* b) { return b->bi_io_vec && b->bi_vcnt; }
inline int bio_data_dir(const bio* b) { return b->bi_rw & IOF_WRITE; }
inline u16 bio_prio(const bio* b) { return static_cast<u16>(b->bi_rw >> 16); }
inline biovec* bio_iovec_idx(bio* b, u32 idx) { return &b->bi_io_vec[idx]; }
inline biovec* bio_iovec(bio* b) { return bio_iovec_idx(b, b->bi_idx); }
inline bool rw_is_sync(u32 rw) { return !(rw & IOF_WRITE) || (rw & IOF_SYNC); }
void* bio_data(bio* b);

struct bio_set {
  kmem_cache* bio_slab;
  u32 front_pad;
  mempool_t* bio_pool;
  mempool_t* bvec_pool;
};

// Two halves of a split single-fragment bio.
struct bio_split_pair {
  bio bio1, bio2;
  biovec bv1, bv2;
  atomic_t cnt;
  int error;
};

struct bvec_merge_query {
  block_device* bi_bdev;
  u64 bi_sector;
  u32 bi_size;
  u32 bi_rw;
};

// A singly linked list of bios through their next fields.
struct bio_list {
  bio* head;
  bio* tail;
};
inline bool bio_list_empty(const bio_list* bl) { return bl->head == nullptr; }
inline void bio_list_add(bio_list* bl, bio* b) {
  b->bi_next = nullptr;
  if (bl->tail) bl->tail->bi_next = b;
  else bl->head = b;
  bl->tail = b;
}
inline bio* bio_list_pop(bio_list* bl) {
  bio* b = bl->head;
  if (b) {
    bl->head = b->bi_next;
    if (!bl->head) bl->tail = nullptr;
    b->bi_next = nullptr;
  }
  return b;
}

extern bio_set* fs_bio_set;

bio* bio_alloc_bioset(gfp_t gfp, u32 nr_iovecs, bio_set* bs);
inline bio* bio_alloc(gfp_t gfp, u32 nr_iovecs) { return bio_alloc_bioset(gfp, nr_iovecs, fs_bio_set); }
inline bio* bio_kmalloc(gfp_t gfp, u32 nr_iovecs) { return bio_alloc_bioset(gfp, nr_iovecs, nullptr); }
void bio_init(bio* b);
void bio_reset(bio* b);
inline void bio_get(bio* b) { atomic_inc(&b->bi_cnt); }
void bio_put(bio* b);
bio_set* bioset_create(u32 pool_size, u32 front_pad);
void bioset_free(bio_set* bs);
u32 bvec_nr_vecs(u32 idx);
biovec* bvec_alloc_bs(gfp_t gfp, u32 nr, u32* idx, bio_set* bs);
void bvec_free_bs(bio_set* bs, biovec* bv, u32 idx);

int bio_add_page(bio* b, page* pg, u32 len, u32 offset);
int bio_add_pc_page(blkdev_queue* q, bio* b, page* pg, u32 len, u32 offset);
int bio_get_nr_vecs(block_device* bdev);
u32 bio_phys_segments(blkdev_queue* q, bio* b);

void bio_endio(bio* b, int error);

// Bios over buffers outside the page cache. A copying bio keeps its saved
// state as its private datum; callers that bring their own pages describe
// them with a user_page_supply (entries of 2^page_order pages).
struct iovec;
struct bio_copy_record {
  biovec* iovecs;  // the bio's segments as filled
  iovec* sgvecs;   // the user vector
  u32 nr_sgvecs;
  bool is_our_pages;
};
struct user_page_supply {
  page** pages;
  int page_order;
  int nr_entries;
  u32 offset;
  bool null_mapped;
  bool from_user;
};
// Write-to-memory is true when the device's data go into the buffer.
bio* bio_map_user(blkdev_queue* q, block_device* bdev, u32 uaddr, u32 len, bool write_to_vm, gfp_t gfp);
bio* bio_map_user_iov(blkdev_queue* q, block_device* bdev, const iovec* iov, u32 iov_count, bool write_to_vm,
                      gfp_t gfp);
void bio_unmap_user(bio* b);
bio* bio_copy_user(blkdev_queue* q, user_page_supply* map_data, u32 uaddr, u32 len, bool write_to_vm, gfp_t gfp);
bio* bio_copy_user_iov(blkdev_queue* q, user_page_supply* map_data, const iovec* iov, u32 iov_count,
                       bool write_to_vm, gfp_t gfp);
int bio_uncopy_user(bio* b);
bio* bio_map_kern(blkdev_queue* q, void* data, u32 len, gfp_t gfp);
bio* bio_copy_kern(blkdev_queue* q, void* data, u32 len, gfp_t gfp, bool reading);
// Dirtying the pages a read wrote into; the check drops the bio, deferring
// the still-clean pages to process context.
void bio_set_pages_dirty(bio* b);
// Writes back the data cache of the bio's pages from its current index on.
void bio_flush_dcache_pages(bio* b);
void bio_check_pages_dirty(bio* b);

void __bio_clone(bio* dst, bio* src);
bio* bio_clone_bioset(bio* src, gfp_t gfp, bio_set* bs);
bio_split_pair* bio_split(bio* b, u32 first_sectors);
void bio_pair_release(bio_split_pair* bp);

void zero_fill_bio(bio* b);
u32 bio_sector_offset(bio* b, u16 index, u32 offset);

}  // namespace zelvo
