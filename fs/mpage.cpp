// Multi-page bio I/O: pages of a block-mapped file go to the disk in bios
// of many pages for as long as their blocks follow each other on disk. A
// page that does not fit (buffers attached, a hole before data, blocks out
// of order, a mapping the file system filled itself) is sent to the
// buffer-head routines instead.
#include <zelvo/mpage.h>

#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

constexpr u32 MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

// Kept across the pages of one read call: a mapping returned by get_block
// may cover several pages.
struct mpage_read_state {
  bio* bio_;
  u64 last_block_in_bio;
  buffer_head map_bh;
  u64 first_logical_block;
};

struct mpage_write_state {
  bio* bio_;
  u64 last_block_in_bio;
  get_block_t get_block;
  bool use_writepage;  // pages that cannot join a bio go to writepage
};

bio* mpage_bio_submit(u32 rw, bio* b) {
  b->bi_end_io = mpage_end_io;
  submit_bio(rw, b);
  return nullptr;
}

bio* mpage_alloc(block_device* bdev, u64 first_sector, u32 nr_vecs, gfp_t gfp) {
  bio* b = bio_alloc(gfp, nr_vecs);
  // Reclaim may take from the reserves, with smaller bios.
  if (!b && (get_current()->flags & TASK_F_MEMALLOC)) {
    while (!b && (nr_vecs /= 2)) b = bio_alloc(gfp, nr_vecs);
  }
  if (b) {
    b->bi_bdev = bdev;
    b->bi_sector = first_sector;
  }
  return b;
}

void zero_page_from(page* pg, u32 from) { memset(static_cast<u8*>(page_address(pg)) + from, 0, PAGE_SIZE - from); }

u32 vecs_for(block_device* bdev, u32 limit) {
  int nr = bio_get_nr_vecs(bdev);
  u32 vecs = nr > 0 ? static_cast<u32>(nr) : 1;
  return vecs < limit ? vecs : limit;
}

// The file system filled a block itself: keep its mapping in the page's
// buffer so that the buffer-head read sees it.
void map_buffer_to_page(page* pg, const buffer_head* bh, u32 page_block) {
  inode* ino = page_mapping_cache(pg)->host;
  if (!page_has_buffers(pg)) {
    if (ino->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
      SetPageUptodate(pg);
      return;
    }
    create_empty_buffers(pg, 1u << ino->i_blkbits, 0);
  }
  buffer_head* head = page_buffers(pg);
  buffer_head* page_bh = head;
  u32 block = 0;
  do {
    if (block == page_block) {
      page_bh->b_state = bh->b_state;
      page_bh->b_bdev = bh->b_bdev;
      page_bh->b_blocknr = bh->b_blocknr;
      break;
    }
    page_bh = page_bh->b_next_in_page;
    block++;
  } while (page_bh != head);
}

// The page is read by its buffers.
bio* read_confused(bio* b, page* pg, get_block_t get_block) {
  if (b) b = mpage_bio_submit(READ, b);
  if (!PageUptodate(pg)) block_read_full_page(pg, get_block);
  else unlock_page(pg);
  return b;
}

// Takes disk blocks for the page from the scratch mapping, starting
// map_offset blocks into it; the mapping is spent when it runs out.
void take_mapped_blocks(mpage_read_state* st, u64 map_offset, u64* blocks, u32* page_block, u32 blocks_per_page,
                        u64* block_in_file, u32 blkbits) {
  buffer_head* map_bh = &st->map_bh;
  u64 nblocks = map_bh->b_size >> blkbits;
  for (u64 relative = map_offset;; ++relative) {
    if (relative == nblocks) {
      clear_buffer_mapped(map_bh);
      break;
    }
    if (*page_block == blocks_per_page) break;
    blocks[(*page_block)++] = map_bh->b_blocknr + relative;
    (*block_in_file)++;
  }
}

// The disk blocks of a page being read, as far as they are mapped.
struct read_map {
  u64 blocks[MAX_BUF_PER_PAGE];
  u32 first_hole;  // blocks per page when there is none
  bool fully_mapped;
  block_device* bdev;
  u64 block_in_file;  // after the page's last block
};

// Maps the blocks of a page without buffers, reusing the previous mapping
// where it reaches into the page; false when the page must be read by its
// buffers (a get_block error, data after a hole, blocks out of order, or
// a block the file system filled itself).
bool map_read_blocks(page* pg, u32 nr_pages, mpage_read_state* st, get_block_t get_block, read_map* rm) {
  inode* ino = page_mapping_cache(pg)->host;
  const u32 blkbits = ino->i_blkbits;
  const u32 blocks_per_page = PAGE_SIZE >> blkbits;
  const u32 blocksize = 1u << blkbits;
  buffer_head* map_bh = &st->map_bh;
  u32 page_block = 0;
  rm->first_hole = blocks_per_page;
  rm->fully_mapped = true;
  rm->bdev = nullptr;
  rm->block_in_file = static_cast<u64>(pg->index) << (PAGE_SHIFT - blkbits);
  u64 last_block = rm->block_in_file + static_cast<u64>(nr_pages) * blocks_per_page;
  u64 last_block_in_file = (static_cast<u64>(i_size_read(ino)) + blocksize - 1) >> blkbits;
  if (last_block > last_block_in_file) last_block = last_block_in_file;

  u64 nblocks = map_bh->b_size >> blkbits;
  if (buffer_mapped(map_bh) && rm->block_in_file > st->first_logical_block &&
      rm->block_in_file < st->first_logical_block + nblocks) {
    take_mapped_blocks(st, rm->block_in_file - st->first_logical_block, rm->blocks, &page_block, blocks_per_page,
                       &rm->block_in_file, blkbits);
    rm->bdev = map_bh->b_bdev;
  }

  map_bh->b_page = pg;
  while (page_block < blocks_per_page) {
    map_bh->b_state = 0;
    map_bh->b_size = 0;
    if (rm->block_in_file < last_block) {
      map_bh->b_size = static_cast<u32>((last_block - rm->block_in_file) << blkbits);
      if (get_block(ino, rm->block_in_file, map_bh, 0)) return false;
      st->first_logical_block = rm->block_in_file;
    }
    if (!buffer_mapped(map_bh)) {
      rm->fully_mapped = false;
      if (rm->first_hole == blocks_per_page) rm->first_hole = page_block;
      page_block++;
      rm->block_in_file++;
      continue;
    }
    if (buffer_uptodate(map_bh)) {
      map_buffer_to_page(pg, map_bh, page_block);
      return false;
    }
    if (rm->first_hole != blocks_per_page) return false;
    if (page_block && rm->blocks[page_block - 1] != map_bh->b_blocknr - 1) return false;
    if (map_bh->b_size < blocksize) return false;  // not even one whole block
    take_mapped_blocks(st, 0, rm->blocks, &page_block, blocks_per_page, &rm->block_in_file, blkbits);
    rm->bdev = map_bh->b_bdev;
  }
  return true;
}

// Reads one locked page, adding it to the bio under construction when its
// blocks follow those already there; returns the bio now under
// construction.
bio* do_mpage_readpage(bio* b, page* pg, u32 nr_pages, mpage_read_state* st, get_block_t get_block) {
  inode* ino = page_mapping_cache(pg)->host;
  const u32 blkbits = ino->i_blkbits;
  const u32 blocks_per_page = PAGE_SIZE >> blkbits;
  read_map rm;
  if (page_has_buffers(pg) || !map_read_blocks(pg, nr_pages, st, get_block, &rm))
    return read_confused(b, pg, get_block);

  if (rm.first_hole != blocks_per_page) {
    zero_page_from(pg, rm.first_hole << blkbits);
    if (rm.first_hole == 0) {
      SetPageUptodate(pg);
      unlock_page(pg);
      return b;
    }
  } else if (rm.fully_mapped) {
    set_page_flag(pg, PG_mappedtodisk);
  }

  if (b && st->last_block_in_bio != rm.blocks[0] - 1) b = mpage_bio_submit(READ, b);
  u32 length = rm.first_hole << blkbits;
  for (;;) {
    if (!b) {
      b = mpage_alloc(rm.bdev, rm.blocks[0] << (blkbits - SECTOR_SHIFT), vecs_for(rm.bdev, nr_pages), GFP_KERNEL);
      if (!b) return read_confused(b, pg, get_block);
    }
    if (bio_add_page(b, pg, length, 0) >= static_cast<int>(length)) break;
    if (!b->bi_vcnt) {
      // Not even an empty bio takes the page.
      bio_put(b);
      return read_confused(nullptr, pg, get_block);
    }
    b = mpage_bio_submit(READ, b);
  }

  // Before the file system's next metadata block, or at a hole, the bio
  // goes out now.
  u64 relative_block = rm.block_in_file - st->first_logical_block;
  u64 nblocks = st->map_bh.b_size >> blkbits;
  if ((buffer_boundary(&st->map_bh) && relative_block == nblocks) || rm.first_hole != blocks_per_page)
    b = mpage_bio_submit(READ, b);
  else
    st->last_block_in_bio = rm.blocks[blocks_per_page - 1];
  return b;
}

// ---- Writing ----------------------------------------------------------------------------

// Collects the disk blocks of a page that carries buffers; false when the
// page must be written another way. *mapped is the number of leading
// mapped buffers.
bool blocks_from_buffers(page* pg, u64* blocks, u32* mapped, block_device** bdev, bool* boundary,
                         u64* boundary_block, block_device** boundary_bdev) {
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  u32 page_block = 0;
  bool unmapped_seen = false;
  do {
    BUG_ON(buffer_locked(bh));
    if (!buffer_mapped(bh)) {
      // Dirtied through a memory map and not yet allocated.
      if (buffer_dirty(bh)) return false;
      unmapped_seen = true;
    } else {
      if (unmapped_seen) return false;
      if (!buffer_dirty(bh) || !buffer_uptodate(bh)) return false;
      if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1) return false;
      blocks[page_block++] = bh->b_blocknr;
      *boundary = buffer_boundary(bh);
      if (*boundary) {
        *boundary_block = bh->b_blocknr;
        *boundary_bdev = bh->b_bdev;
      }
      *bdev = bh->b_bdev;
    }
    bh = bh->b_next_in_page;
  } while (bh != head);
  *mapped = page_block;
  return page_block != 0;
}

// Maps (allocating) the blocks of a page without buffers, up to the end
// of the file, asking get_block for all the page's remaining blocks at
// once; false when they are not contiguous or get_block failed.
bool blocks_from_get_block(page* pg, inode* ino, get_block_t get_block, u64* blocks, u32* mapped,
                           block_device** bdev, bool* boundary, u64* boundary_block, block_device** boundary_bdev) {
  BUG_ON(!PageUptodate(pg));
  const u32 blkbits = ino->i_blkbits;
  const u32 blocks_per_page = PAGE_SIZE >> blkbits;
  u64 block_in_file = static_cast<u64>(pg->index) << (PAGE_SHIFT - blkbits);
  u64 last_block = (static_cast<u64>(i_size_read(ino)) - 1) >> blkbits;
  u32 wanted = blocks_per_page;
  if (last_block - block_in_file + 1 < wanted) wanted = static_cast<u32>(last_block - block_in_file + 1);
  buffer_head map_bh{};
  map_bh.b_page = pg;
  u32 page_block = 0;
  while (page_block < wanted) {
    map_bh.b_state = 0;
    map_bh.b_size = (wanted - page_block) << blkbits;
    if (get_block(ino, block_in_file, &map_bh, 1)) return false;
    if (!buffer_mapped(&map_bh)) return false;
    if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1) return false;
    u32 got = map_bh.b_size >> blkbits;
    if (got == 0) got = 1;
    if (got > wanted - page_block) got = wanted - page_block;
    for (u32 i = 0; i < got; ++i) {
      if (buffer_new(&map_bh)) unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr + i);
      blocks[page_block++] = map_bh.b_blocknr + i;
    }
    // Only the last block of a mapping can be a boundary.
    *boundary = buffer_boundary(&map_bh);
    if (*boundary) {
      *boundary_block = map_bh.b_blocknr + got - 1;
      *boundary_bdev = map_bh.b_bdev;
    }
    *bdev = map_bh.b_bdev;
    block_in_file += got;
  }
  *mapped = page_block;
  return true;
}

// The page cannot go into a bio: write it by writepage, or refuse.
int write_confused(page* pg, writeback_control* wbc, mpage_write_state* st) {
  if (st->bio_) st->bio_ = mpage_bio_submit(WRITE, st->bio_);
  if (!st->use_writepage) return -EAGAIN;
  address_space* mapping = page_mapping_cache(pg);
  int ret = mapping->a_ops->writepage(pg, wbc);
  mapping_set_error(mapping, ret);
  return ret;
}

// Writes one locked, dirty page; write_cache_pages calls it with the
// write state.
int __mpage_writepage(page* pg, writeback_control* wbc, void* data) {
  auto* st = static_cast<mpage_write_state*>(data);
  address_space* mapping = page_mapping_cache(pg);
  inode* ino = mapping->host;
  const u32 blkbits = ino->i_blkbits;
  const u32 blocks_per_page = PAGE_SIZE >> blkbits;
  const s64 i_size = i_size_read(ino);
  u64 blocks[MAX_BUF_PER_PAGE];
  u32 mapped = 0;
  block_device* bdev = nullptr;
  bool boundary = false;
  u64 boundary_block = 0;
  block_device* boundary_bdev = nullptr;

  // A page at or beyond the end of the file is left to writepage, before
  // any block is allocated for it.
  u32 end_index = static_cast<u32>(i_size >> PAGE_SHIFT);
  u32 tail = static_cast<u32>(i_size & (PAGE_SIZE - 1));
  if (pg->index > end_index || (pg->index == end_index && !tail)) return write_confused(pg, wbc, st);

  bool ok = page_has_buffers(pg)
                ? blocks_from_buffers(pg, blocks, &mapped, &bdev, &boundary, &boundary_block, &boundary_bdev)
                : blocks_from_get_block(pg, ino, st->get_block, blocks, &mapped, &bdev, &boundary, &boundary_block,
                                        &boundary_bdev);
  if (!ok) return write_confused(pg, wbc, st);
  // The tail beyond the end may be mapped into a process: never written.
  if (pg->index == end_index) zero_page_from(pg, tail);

  if (st->bio_ && st->last_block_in_bio != blocks[0] - 1) st->bio_ = mpage_bio_submit(WRITE, st->bio_);
  u32 length = mapped << blkbits;
  for (;;) {
    if (!st->bio_) {
      st->bio_ = mpage_alloc(bdev, blocks[0] << (blkbits - SECTOR_SHIFT), vecs_for(bdev, BIO_MAX_PAGES),
                             GFP_NOFS | __GFP_HIGH);
      if (!st->bio_) return write_confused(pg, wbc, st);
    }
    if (bio_add_page(st->bio_, pg, length, 0) >= static_cast<int>(length)) break;
    if (!st->bio_->bi_vcnt) {
      bio_put(st->bio_);
      st->bio_ = nullptr;
      return write_confused(pg, wbc, st);
    }
    st->bio_ = mpage_bio_submit(WRITE, st->bio_);
  }

  // Only now, with the page in a bio, are its buffers clean.
  if (page_has_buffers(pg)) {
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    for (u32 i = 0; i < mapped; ++i, bh = bh->b_next_in_page) clear_buffer_dirty(bh);
    if (buffer_heads_over_limit && PageUptodate(pg)) try_to_free_buffers(pg);
  }
  BUG_ON(PageWriteback(pg));
  set_page_writeback(pg);
  unlock_page(pg);
  if (boundary || mapped != blocks_per_page) {
    st->bio_ = mpage_bio_submit(WRITE, st->bio_);
    if (boundary_block) write_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
  } else {
    st->last_block_in_bio = blocks[blocks_per_page - 1];
  }
  return 0;
}

}  // namespace

int mpage_readpages(address_space* mapping, list_head* pages, u32 nr_pages, get_block_t get_block) {
  mpage_read_state st{};
  for (u32 done = 0; done < nr_pages; ++done) {
    page* pg = list_entry(pages->prev, page, lru);
    list_del(&pg->lru);
    // A page already cached is simply skipped.
    if (!add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL))
      st.bio_ = do_mpage_readpage(st.bio_, pg, nr_pages - done, &st, get_block);
    page_cache_release(pg);
  }
  BUG_ON(!list_empty(pages));
  if (st.bio_) mpage_bio_submit(READ, st.bio_);
  return 0;
}

int mpage_readpage(page* pg, get_block_t get_block) {
  mpage_read_state st{};
  st.bio_ = do_mpage_readpage(nullptr, pg, 1, &st, get_block);
  if (st.bio_) mpage_bio_submit(READ, st.bio_);
  return 0;
}

int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t get_block) {
  blk_plug plug;
  blk_start_plug(&plug);
  int ret;
  if (!get_block) {
    ret = generic_writepages(mapping, wbc);
  } else {
    mpage_write_state st{nullptr, 0, get_block, true};
    ret = write_cache_pages(mapping, wbc, __mpage_writepage, &st);
    if (st.bio_) mpage_bio_submit(WRITE, st.bio_);
  }
  blk_finish_plug(&plug);
  return ret;
}

int mpage_write_locked_pages(page* const* pages, u32 nr, writeback_control* wbc, get_block_t get_block) {
  mpage_write_state st{nullptr, 0, get_block, true};
  int err = 0;
  for (u32 i = 0; i < nr; ++i) {
    int ret = __mpage_writepage(pages[i], wbc, &st);
    if (ret && !err) err = ret;
  }
  if (st.bio_) mpage_bio_submit(WRITE, st.bio_);
  return err;
}

int mpage_writepage(page* pg, get_block_t get_block, writeback_control* wbc) {
  mpage_write_state st{nullptr, 0, get_block, false};
  int ret = __mpage_writepage(pg, wbc, &st);
  if (st.bio_) mpage_bio_submit(WRITE, st.bio_);
  return ret;
}

void mpage_end_io(bio* b, int) {
  bool uptodate = bio_flagged(b, BIOS_UPTODATE);
  for (u32 i = b->bi_vcnt; i-- > 0;) {
    page* pg = b->bi_io_vec[i].bv_page;
    if (bio_data_dir(b) == READ) {
      if (uptodate) {
        SetPageUptodate(pg);
      } else {
        ClearPageUptodate(pg);
        SetPageError(pg);
      }
      unlock_page(pg);
    } else {
      if (!uptodate) {
        SetPageError(pg);
        if (pg->mapping) mapping_set_error(page_mapping_cache(pg), -EIO);
      }
      end_page_writeback(pg);
    }
  }
  bio_put(b);
}

}  // namespace zelvo
