// Seeking in regular files: the plain positions through the generic sized
// seek, and SEEK_DATA and SEEK_HOLE, which walk the file's blocks through
// the extent tree or block map and the delayed blocks of the extent status
// cache. Blocks written to disk and delayed blocks (written into the page
// cache, no disk block yet) are data; preallocated (unwritten) blocks are
// data only where the page cache holds written or read contents for them.
#include "ext4.h"

#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/mutex.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/swap.h>

namespace zelvo {

namespace {

enum class block_kind { hole, data, unwritten };

// A run of blocks of one kind, from the block asked about.
struct block_run {
  block_kind kind;
  u64 len;
};

u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }

// The delayed range covering lblk (*covered set), else the first block of
// the next delayed range, or ~0 when none follows.
u64 delayed_at(inode* inode, u64 lblk, u64* covered_end) {
  *covered_end = 0;
  if (lblk > 0xFFFFFFFFull) return ~0ull;
  ext4_extent_status es;
  ext4_es_find_delayed_extent(inode, static_cast<u32>(lblk), &es);
  if (!es.es_len) return ~0ull;
  if (es.es_lblock <= lblk) *covered_end = static_cast<u64>(es.es_lblock) + es.es_len;
  return es.es_lblock;
}

// Extent-mapped files: a whole extent, or the hole up to the next extent,
// each cut where a delayed range starts.
int classify_extents(inode* inode, u64 lblk, u64 next_delayed, block_run* run) {
  ext4_ext_found found;
  int r = ext4_ext_lookup(inode, static_cast<u32>(lblk), &found);
  if (r < 0) return r;
  u64 end;
  if (r == 0) {
    run->kind = block_kind::hole;
    end = found.next == ~0u ? ~0ull : found.next;
  } else {
    run->kind = found.unwritten ? block_kind::unwritten : block_kind::data;
    end = static_cast<u64>(found.first) + found.len;
  }
  run->len = min_u64(end, next_delayed) - lblk;
  return 0;
}

// Block-mapped files: the contiguous mapped blocks, or one unmapped block.
int classify_block_map(inode* inode, u64 lblk, u64 limit, block_run* run) {
  u64 pblk;
  u32 ask = static_cast<u32>(min_u64(limit, 0x7FFFFFFFull));
  int r = ext4_ind_map_read(inode, static_cast<u32>(lblk), ask, &pblk);
  if (r < 0) return r;
  run->kind = r ? block_kind::data : block_kind::hole;
  run->len = r ? static_cast<u64>(r) : 1;
  return 0;
}

// The kind of block lblk and how many blocks from it (at least one, at
// most limit) share it. The tree and the delayed marks are read under
// i_data_sem, so that a writeback that turns delayed blocks into mapped
// ones is seen either before or after, never half way.
int classify(inode* inode, u64 lblk, u64 limit, block_run* run) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (ei->i_inode_flags & inode_flag_inline_data) {
    *run = {block_kind::data, limit};
    return 0;
  }
  down_read(&ei->i_data_sem);
  u64 delayed_end;
  u64 next_delayed = delayed_at(inode, lblk, &delayed_end);
  int err = 0;
  if (delayed_end) {
    *run = {block_kind::data, delayed_end - lblk};
  } else if (ei->i_inode_flags & inode_flag_extents) {
    err = classify_extents(inode, lblk, next_delayed, run);
  } else {
    err = classify_block_map(inode, lblk, limit, run);
  }
  up_read(&ei->i_data_sem);
  // Every step moves on, whatever the trees say.
  if (run->len > limit) run->len = limit;
  if (!run->len) run->len = 1;
  return err;
}

// Whether a cached buffer holds contents: read or written (uptodate), or
// written and waiting for its extent to be converted (unwritten).
bool buffer_holds_data(const buffer_head* bh) { return buffer_uptodate(bh) || buffer_unwritten(bh); }

// The first byte in [from, to) of locked page pg, a page of the inode with
// buffers, whose buffer is data (want_data) or a hole; to when none is.
s64 scan_page_buffers(page* pg, s64 from, s64 to, bool want_data) {
  s64 at = static_cast<s64>(pg->index) << PAGE_CACHE_SHIFT;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    s64 next = at + static_cast<s64>(bh->b_size);
    if (next > from && at < to && buffer_holds_data(bh) == want_data) return at > from ? at : from;
    at = next;
    bh = bh->b_next_in_page;
  } while (bh != head && at < to);
  return to;
}

// The first byte in [from, to) of cached page pg that is data (want_data)
// or a hole; to when none is. A page that left the file, or has no
// buffers, is a hole.
s64 scan_cached_page(page* pg, address_space* mapping, s64 from, s64 to, bool want_data) {
  lock_page(pg);
  s64 at = from;
  if (pg->mapping == mapping && page_has_buffers(pg)) at = scan_page_buffers(pg, from, to, want_data);
  else if (want_data) at = to;
  unlock_page(pg);
  return at;
}

}  // namespace

// Searches the page cache over an unwritten extent (the mapping's blocks)
// from byte *offset for data (SEEK_DATA) or a hole (SEEK_HOLE). Data is
// what a cached buffer holds (scan_page_buffers); a block without a cached
// page, or on a page without buffers, is a hole. Absent pages are skipped
// by the lookup, so a long extent with few cached pages is searched in a
// few steps. Only buffers from *offset to the extent's end count: a page
// that reaches beyond either holds blocks of other extents. 1 with
// *offset set to the place found, 0 when the extent holds none.
int ext4_find_unwritten_pgoff(inode* inode, int whence, const ext4_map_request* map, s64* offset) {
  bool want_data = whence == SEEK_DATA;
  address_space* mapping = inode->i_mapping;
  s64 start = *offset;
  s64 end = static_cast<s64>((static_cast<u64>(map->logical_block) + map->length) << inode->i_blkbits);
  u64 last_index = static_cast<u64>(end - 1) >> PAGE_CACHE_SHIFT;
  if (last_index > 0xFFFFFFFFull) last_index = 0xFFFFFFFFull;
  u64 index = static_cast<u64>(start) >> PAGE_CACHE_SHIFT;
  s64 lastoff = start;  // searched up to here: a hole when no page follows
  pagevec pvec;
  pagevec_init(&pvec, 0);
  bool beyond = false;  // the lookup reached past the extent's last page
  while (!beyond && index <= last_index) {
    u64 want = last_index - index + 1;
    unsigned nr = pagevec_lookup(&pvec, mapping, static_cast<u32>(index),
                                 want < PAGEVEC_SIZE ? static_cast<unsigned>(want) : PAGEVEC_SIZE);
    if (!nr) break;
    bool found = false;
    for (unsigned i = 0; i < nr && !found; ++i) {
      page* pg = pvec.pages[i];
      if (pg->index > last_index) {
        beyond = true;
        break;
      }
      s64 page_at = static_cast<s64>(pg->index) << PAGE_CACHE_SHIFT;
      s64 from = page_at > start ? page_at : start;
      s64 page_end = page_at + static_cast<s64>(PAGE_CACHE_SIZE);
      s64 to = page_end < end ? page_end : end;
      // The gap before a cached page is a hole.
      s64 at = !want_data && from > lastoff ? lastoff : scan_cached_page(pg, mapping, from, to, want_data);
      if (at < to) {
        *offset = at;
        found = true;
      }
      lastoff = to;
      index = static_cast<u64>(pg->index) + 1;
    }
    pagevec_release(&pvec);
    if (found) return 1;
  }
  if (want_data || lastoff >= end) return 0;
  *offset = lastoff;
  return 1;
}

namespace {

// The first position at or after offset (below size) that is data
// (want_data) or a hole: -ENXIO when there is no data there, size when
// there is no hole before the end, or a negative error.
s64 find_data_or_hole(inode* inode, s64 offset, s64 size, bool want_data) {
  u32 bits = inode->i_blkbits;
  u64 end = (static_cast<u64>(size) + (1u << bits) - 1) >> bits;
  u64 block = static_cast<u64>(offset) >> bits;
  auto position = [&](u64 b) {
    s64 at = static_cast<s64>(b << bits);
    return at > offset ? at : offset;
  };
  while (block < end) {
    block_run run;
    int err = classify(inode, block, end - block, &run);
    if (err) return err;
    if (run.kind == block_kind::unwritten) {
      ext4_map_request map{0, static_cast<u32>(block), static_cast<u32>(run.len), map_unwritten};
      s64 at = position(block);
      if (ext4_find_unwritten_pgoff(inode, want_data ? SEEK_DATA : SEEK_HOLE, &map, &at)) return at;
    } else if ((run.kind == block_kind::data) == want_data) {
      return position(block);
    }
    block += run.len;
  }
  return want_data ? -ENXIO : size;
}

s64 seek_data_or_hole(file* f, s64 offset, int whence, s64 maxbytes) {
  inode* inode = file_inode(f);
  // No ext4 file is opened with unsigned offsets; a negative start is as
  // invalid as the position it would give.
  if (offset < 0) return -EINVAL;
  mutex_lock(&inode->i_mutex);
  s64 size = i_size_read(inode);
  s64 result = offset >= size ? -ENXIO : find_data_or_hole(inode, offset, size, whence == SEEK_DATA);
  mutex_unlock(&inode->i_mutex);
  if (result < 0) return result;
  if (result > maxbytes) return -EINVAL;
  if (result != f->f_pos) {
    f->f_pos = result;
    f->f_version = 0;
  }
  return result;
}

}  // namespace

s64 ext4_llseek(file* f, s64 offset, int whence) {
  inode* inode = f->f_mapping->host;
  // A block-mapped file ends where its map does, below the volume's limit.
  s64 maxbytes = (EXT4_I(inode)->i_inode_flags & inode_flag_extents) ? inode->i_sb->s_maxbytes
                                                                    : EXT4_SB(inode->i_sb)->s_bitmap_maxbytes;
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
      return generic_file_llseek_size(f, offset, whence, maxbytes, i_size_read(inode));
    case SEEK_DATA:
    case SEEK_HOLE:
      return seek_data_or_hole(f, offset, whence, maxbytes);
  }
  return -EINVAL;
}

}  // namespace zelvo
