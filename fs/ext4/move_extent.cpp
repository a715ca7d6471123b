// Exchanging the blocks behind a range of one file (the recipient) with
// those behind the same range of another (the donor), as a defragmenter
// asks after preallocating a well-placed donor. Neither file changes size
// and the recipient keeps showing its data: each page of it is read from
// its old blocks, the extent entries are exchanged, and the page is
// written to its new blocks. Unwritten ranges on both sides exchange
// entries only.
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>

#include "ext4.h"

namespace zelvo {

namespace {

constexpr u32 max_file_block = 0xFFFFFFFF;

// Both inodes in the lock order: the lower address first.
void order(inode** a, inode** b) {
  if (*a > *b) {
    inode* t = *a;
    *a = *b;
    *b = t;
  }
}

void double_down_write_data_sem(inode* a, inode* b) {
  order(&a, &b);
  down_write(&EXT4_I(a)->i_data_sem);
  down_write(&EXT4_I(b)->i_data_sem);
}

void double_up_write_data_sem(inode* a, inode* b) {
  up_write(&EXT4_I(a)->i_data_sem);
  up_write(&EXT4_I(b)->i_data_sem);
}

bool journals_data(inode* inode) {
  return ext4_should_journal_data(inode) &&
         !((EXT4_I(inode)->i_inode_flags & inode_flag_journal_data) &&
           (EXT4_SB(inode->i_sb)->s_mount_opt & mount_opt_delalloc) &&
           (EXT4_SB(inode->i_sb)->s_mount_opt & mount_opt_data_flags) != mount_opt_data_journal);
}

u64 blocks_of(inode* inode) {
  u32 bits = inode->i_sb->s_blocksize_bits;
  return (static_cast<u64>(inode->i_size) + inode->i_sb->s_blocksize - 1) >> bits;
}

// The checks made with both files locked; *len may be trimmed to the
// smaller file.
int check_arguments(inode* orig, inode* donor, u64 ostart, u64 dstart, u64* len) {
  if (donor->i_mode & (S_ISUID | S_ISGID)) return -EINVAL;
  if (EXT4_I(donor)->i_inode_flags & (inode_flag_immutable | inode_flag_append)) return -EPERM;
  if (!(EXT4_I(orig)->i_inode_flags & inode_flag_extents) || !(EXT4_I(donor)->i_inode_flags & inode_flag_extents))
    return -EOPNOTSUPP;
  if (!orig->i_size || !donor->i_size) return -EINVAL;
  if (ostart != dstart) return -EINVAL;
  if (ostart >= max_file_block || *len >= (1ull << 32) || ostart + *len >= max_file_block) return -EINVAL;
  u64 blocks = orig->i_size > donor->i_size ? blocks_of(donor) : blocks_of(orig);
  if (ostart >= blocks) return -EINVAL;
  if (ostart + *len > blocks) *len = blocks - ostart;
  if (!*len) return -EINVAL;
  return 0;
}

// Whether every block of [first, first + count) lies in an unwritten
// extent: 1 or 0, or a negative error (-ENODATA for a hole).
int mext_check_coverage(inode* inode, u32 first, u32 count) {
  while (count) {
    ext4_ext_found e;
    int r = ext4_ext_lookup(inode, first, &e);
    if (r < 0) return r;
    if (!r) return -ENODATA;
    if (!e.unwritten) return 0;
    u32 n = e.len - (first - e.first);
    if (n > count) n = count;
    first += n;
    count -= n;
  }
  return 1;
}

// Gives dst the written or unwritten state of src; dst keeps its length.
void copy_extent_status(const ext4_extent* src, ext4_extent* dst) {
  ext4_ext_store_len(dst, ext4_ext_get_actual_len(dst), ext4_ext_is_uninitialized(src));
}

bool extent_covers(const ext4_extent* ex, u32 block) {
  return block >= ex->ee_block && block - ex->ee_block < ext4_ext_get_actual_len(ex);
}

// Fits copies of the donor's extent dt and the recipient's rt, which both
// cover block x, to the blocks from x both hold, at most max of them. Each
// then takes the other's former state: dt goes into the recipient's tree
// and rt into the donor's, and each file's range keeps the state it had.
int mext_calc_swap_extents(ext4_extent* dt, ext4_extent* rt, u32 x, u32 max) {
  if (!extent_covers(dt, x) || !extent_covers(rt, x)) return -ENODATA;
  u32 len = ext4_ext_get_actual_len(dt) - (x - dt->ee_block);
  u32 rest = ext4_ext_get_actual_len(rt) - (x - rt->ee_block);
  if (len > max) len = max;
  if (len > rest) len = rest;
  ext4_extent d = *dt, r = *rt;
  ext4_ext_store_pblock(dt, ext4_ext_pblock(&d) + (x - d.ee_block));
  ext4_ext_store_pblock(rt, ext4_ext_pblock(&r) + (x - r.ee_block));
  dt->ee_block = x;
  rt->ee_block = x;
  ext4_ext_store_len(dt, len, ext4_ext_is_uninitialized(&d));
  ext4_ext_store_len(rt, len, ext4_ext_is_uninitialized(&r));
  copy_extent_status(&r, dt);
  copy_extent_status(&d, rt);
  return 0;
}

// Enters the extent e is to be replaced with when its leaf has no room
// for them: e keeps its first part in place (the prefix, else the
// suffix) and the other parts go in through the tree's insertion, which
// splits the leaf; each insertion looks the tree up afresh.
int mext_insert_extents(inode* inode, ext4_ext_path* leaf, ext4_extent* e, ext4_extent* parts, u32 count,
                        bool prefix, bool suffix) {
  if (!prefix && !suffix) return -EIO;
  *e = prefix ? parts[0] : parts[count - 1];
  int err = ext4_ext_dirty(inode, leaf);
  // Each remaining part with the block to look the tree up at: the
  // extent it is to follow.
  u32 first = prefix ? 1 : 0, last = prefix ? count : count - 1;
  for (u32 i = first; !err && i < last; ++i) {
    u32 at = i ? parts[i - 1].ee_block + ext4_ext_get_actual_len(&parts[i - 1]) - 1 : parts[i].ee_block;
    ext4_ext_path* path = ext4_ext_find_extent(inode, at, nullptr);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    err = path[path[0].p_depth].p_ext ? ext4_ext_insert_extent(inode, path, &parts[i], 0) : -ENODATA;
    ext4_ext_free_path(path);
  }
  return err;
}

// Puts n, which covers blocks the path's extent e maps (from n's first
// block on), in e's place: e keeps its blocks before n (the prefix) and
// after n (the suffix) with its state, and n joins the extent before e
// when it continues it. The blocks n replaces are the other file's now.
int mext_leaf_block(inode* inode, ext4_ext_path* path, const ext4_extent* n) {
  ext4_ext_path* leaf = path + path[0].p_depth;
  ext4_extent_header* hdr = leaf->p_hdr;
  ext4_extent* e = leaf->p_ext;
  u32 e_len = ext4_ext_get_actual_len(e);
  u32 e_end = e->ee_block + e_len - 1;
  u32 n_end = n->ee_block + ext4_ext_get_actual_len(n) - 1;
  if (!e_len || n->ee_block < e->ee_block || n_end > e_end) {
    ext4_error_inode(inode, 0, "new_ext_end(%u) should be less than or equal to oext->ee_block(%u) + oext_alen(%d) - 1",
                     n_end, static_cast<u32>(e->ee_block), static_cast<int>(e_len));
    return -EIO;
  }
  bool unwritten = ext4_ext_is_uninitialized(e);
  u64 pblk = ext4_ext_pblock(e);
  ext4_extent* prev = e > ext_first_extent(hdr) ? e - 1 : nullptr;
  bool prefix = e->ee_block < n->ee_block;
  bool absorbed = !prefix && prev && ext4_can_extents_be_merged(inode, prev, n);
  bool suffix = n_end < e_end;
  ext4_extent parts[3];
  u32 count = 0;
  if (prefix) parts[count++] = ext4_make_extent(e->ee_block, n->ee_block - e->ee_block, pblk, unwritten);
  if (!absorbed) parts[count++] = *n;
  if (suffix) parts[count++] = ext4_make_extent(n_end + 1, e_end - n_end, pblk + (n_end + 1 - e->ee_block), unwritten);
  int err = leaf->p_bh ? ext4_journal_get_write_access(inode->i_sb, leaf->p_bh) : 0;
  if (err) return err;
  // e's slot takes the parts; the entries after it move by the difference.
  int change = static_cast<int>(count) - 1;
  if (change > hdr->eh_max - hdr->eh_entries) return mext_insert_extents(inode, leaf, e, parts, count, prefix, suffix);
  if (absorbed)
    ext4_ext_store_len(prev, ext4_ext_get_actual_len(prev) + ext4_ext_get_actual_len(n), ext4_ext_is_uninitialized(prev));
  u32 after = static_cast<u32>(ext_last_extent(hdr) - e);
  if (change && after) memmove(e + 1 + change, e + 1, after * sizeof(ext4_extent));
  memcpy(e, parts, count * sizeof(ext4_extent));
  hdr->eh_entries = static_cast<u16>(hdr->eh_entries + change);
  return ext4_ext_dirty(inode, leaf);
}

// The path to the extent holding block at, with a copy of that extent;
// -ENODATA when no extent holds it.
ext4_ext_path* extent_at(inode* inode, u32 at, ext4_extent* ext) {
  ext4_ext_path* path = ext4_ext_find_extent(inode, at, nullptr);
  if (IS_ERR(path)) return path;
  ext4_extent* ex = path[path[0].p_depth].p_ext;
  if (ex && extent_covers(ex, at)) {
    *ext = *ex;
    return path;
  }
  ext4_ext_free_path(path);
  return static_cast<ext4_ext_path*>(ERR_PTR(-ENODATA));
}

// Exchanges the extents holding block at in the two files, at most max
// blocks of them: the number exchanged, or a negative error.
int swap_extents_at(inode* orig, inode* donor, u32 at, u32 max) {
  ext4_extent rt, dt;
  ext4_ext_path* opath = extent_at(orig, at, &rt);
  if (IS_ERR(opath)) return static_cast<int>(PTR_ERR(opath));
  ext4_ext_path* dpath = extent_at(donor, at, &dt);
  int err = IS_ERR(dpath) ? static_cast<int>(PTR_ERR(dpath)) : mext_calc_swap_extents(&dt, &rt, at, max);
  // The two trees are apart: each path stays valid while the other tree
  // changes.
  if (!err) err = mext_leaf_block(orig, opath, &dt);
  if (!err) err = mext_leaf_block(donor, dpath, &rt);
  ext4_ext_free_path(opath);
  if (!IS_ERR(dpath)) ext4_ext_free_path(dpath);
  if (err) {
    ext4_error_inode(orig, ext4_ext_pblock(&rt), "exchange of %u blocks at %u with inode %u failed",
                     ext4_ext_get_actual_len(&dt), at, static_cast<u32>(donor->i_ino));
    return err;
  }
  return static_cast<int>(ext4_ext_get_actual_len(&dt));
}

// Exchanges the entries of [from, from + count) of the two files, each
// range keeping its written or unwritten state. The number exchanged;
// the error (-ENODATA where either file has a hole) through *err.
u32 mext_replace_branches(inode* orig, inode* donor, u32 from, u32 count, int* err) {
  // Both files' cached mappings of the range change hands.
  ext4_es_remove_extent(orig, from, count);
  ext4_es_remove_extent(donor, from, count);
  u32 done = 0;
  *err = 0;
  while (done < count) {
    int got = swap_extents_at(orig, donor, from + done, count - done);
    if (got < 0) {
      *err = got;
      break;
    }
    done += static_cast<u32>(got);
  }
  return done;
}

// Brings the page up to date over bytes [from, to) from the blocks that
// hold them now; holes read as zeros.
int mext_page_mkuptodate(page* pg, u32 from, u32 to) {
  inode* inode = page_mapping_cache(pg)->host;
  if (PageUptodate(pg)) return 0;
  u32 bs = inode->i_sb->s_blocksize;
  if (!page_has_buffers(pg)) create_empty_buffers(pg, bs, 0);
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  u64 block = static_cast<u64>(pg->index) << (PAGE_CACHE_SHIFT - inode->i_blkbits);
  bool partial = false;
  u32 start = 0;
  do {
    u32 end = start + bs;
    if (!buffer_uptodate(bh)) {
      if (end <= from || start >= to) {
        partial = true;
      } else {
        if (!buffer_mapped(bh)) {
          bh->b_size = bs;
          int err = ext4_get_block(inode, block, bh, 0);
          if (err) {
            SetPageError(pg);
            return err;
          }
        }
        if (!buffer_mapped(bh)) {
          memset(static_cast<u8*>(page_address(pg)) + start, 0, bs);
          set_buffer_uptodate(bh);
        } else if (!bh_uptodate_or_lock(bh) && bh_submit_read(bh)) {
          return -EIO;
        }
      }
    }
    bh = bh->b_next_in_page;
    start = end;
    block++;
  } while (bh != head);
  if (!partial) SetPageUptodate(pg);
  return 0;
}

// Maps the page's buffers again for the exchanged range and dirties them,
// so that writeback stores the recipient's data in its new blocks.
int rewrite_page(inode* orig, page* pg, u32 from, u32 len) {
  s64 pos = (static_cast<s64>(pg->index) << PAGE_CACHE_SHIFT) + from;
  int err = __block_write_begin(pg, pos, len, ext4_get_block);
  if (!err) err = block_commit_write(pg, from, from + len);
  if (!err) ext4_file_ordered_inode(orig);
  return err;
}

// Locks page index of both files, the lower inode first.
bool grab_pages(inode* orig, inode* donor, u32 index, page** opage, page** dpage) {
  inode* first = orig;
  inode* second = donor;
  order(&first, &second);
  page* a = grab_cache_page_write_begin(first->i_mapping, index, AOP_FLAG_NOFS);
  if (!a) return false;
  page* b = grab_cache_page_write_begin(second->i_mapping, index, AOP_FLAG_NOFS);
  if (!b) {
    unlock_page(a);
    page_cache_release(a);
    return false;
  }
  *opage = first == orig ? a : b;
  *dpage = first == orig ? b : a;
  return true;
}

void release_page(page* pg) {
  unlock_page(pg);
  page_cache_release(pg);
}

bool buffers_released(page* pg) { return !page_has_buffers(pg) || try_to_release_page(pg, 0); }

// Exchanges count blocks from offset off of page index (one attempt):
// the blocks exchanged, the error through *err.
u32 exchange_in_page(inode* orig, inode* donor, u32 index, u32 off, u32 count, bool unwritten, int* err) {
  super_block* sb = orig->i_sb;
  u32 bits = sb->s_blocksize_bits;
  u32 per_page = 1u << (PAGE_CACHE_SHIFT - bits);
  u32 first = index * per_page + off;
  u64 last = blocks_of(orig) - 1;
  u32 tail = static_cast<u32>(orig->i_size & (sb->s_blocksize - 1));
  u32 size = first + count - 1 == last ? (tail ? tail : sb->s_blocksize) + ((count - 1) << bits) : count << bits;
  // Both files' pages and the maps that swap their blocks.
  ext4_handle_guard handle(sb, 9, 2 * ext4_writepage_trans_blocks(orig));
  *err = handle.err;
  if (*err) return 0;
  page* opage;
  page* dpage;
  if (!grab_pages(orig, donor, index, &opage, &dpage)) {
    *err = -ENOMEM;
    return 0;
  }
  u32 replaced = 0;
  bool data = true;
  if (unwritten) {
    double_down_write_data_sem(orig, donor);
    int o = mext_check_coverage(orig, first, count);
    int d = o > 0 ? mext_check_coverage(donor, first, count) : o;
    if (o < 0 || d < 0) {
      *err = o < 0 ? o : d;
      data = false;
    } else if (o && d) {
      data = false;
      if (buffers_released(opage) && buffers_released(dpage)) replaced = mext_replace_branches(orig, donor, first, count, err);
      else *err = -EBUSY;
    }
    double_up_write_data_sem(orig, donor);
  }
  if (data) {
    // The whole page: a write of part of it then reads nothing from the
    // blocks it now maps.
    u32 from = off << bits;
    *err = mext_page_mkuptodate(opage, 0, PAGE_SIZE);
    if (!*err && !(buffers_released(opage) && buffers_released(dpage))) *err = -EBUSY;
    if (!*err) {
      double_down_write_data_sem(orig, donor);
      replaced = mext_replace_branches(orig, donor, first, count, err);
      double_up_write_data_sem(orig, donor);
      if (replaced && replaced < count) size = replaced << bits;
    }
    if (replaced) {
      int werr = rewrite_page(orig, opage, from, size);
      if (werr) {
        int back = 0;
        double_down_write_data_sem(orig, donor);
        u32 restored = mext_replace_branches(donor, orig, first, replaced, &back);
        double_up_write_data_sem(orig, donor);
        if (restored < replaced)
          ext4_error_inode(orig, first, "Unable to copy data block, data will be lost.");
        *err = werr;
        replaced = 0;
      }
    }
  }
  // The donor's cached copy showed its old blocks.
  if (replaced && !PageDirty(dpage)) ClearPageUptodate(dpage);
  release_page(opage);
  release_page(dpage);
  return replaced;
}

// One page's exchange, retried while busy buffers may be freed by a
// journal commit.
u32 move_extent_per_page(inode* orig, inode* donor, u32 index, u32 off, u32 count, bool unwritten, int* err) {
  int retries = 0;
  for (;;) {
    u32 replaced = exchange_in_page(orig, donor, index, off, count, unwritten, err);
    if (*err != -EBUSY || !ext4_should_retry_alloc(orig->i_sb, &retries)) return replaced;
  }
}

// Moves the run [start, start + count) page by page.
int move_run(inode* orig, inode* donor, u32 start, u32 count, bool unwritten, u64 len, u64* moved) {
  u32 per_page = 1u << (PAGE_CACHE_SHIFT - orig->i_sb->s_blocksize_bits);
  while (count) {
    u32 off = start % per_page;
    u32 n = per_page - off < count ? per_page - off : count;
    int err = 0;
    *moved += move_extent_per_page(orig, donor, start / per_page, off, n, unwritten, &err);
    if (err) return err;
    if (*moved > len) {
      ext4_error_inode(orig, 0, "We replaced blocks too much! sum of replaced: %llu requested: %llu",
                       static_cast<unsigned long long>(*moved), static_cast<unsigned long long>(len));
      return -EIO;
    }
    start += n;
    count -= n;
  }
  return 0;
}

// Moves the path from its extent to the next one in the tree: 0 with a
// copy of it in *ext, 1 when the path's extent was the last, or a negative
// error (-ENODATA for an empty leaf). The path may be replaced.
int mext_next_extent(inode* inode, ext4_ext_path** path, ext4_extent* ext) {
  u32 next = ext4_ext_next_allocated_block(*path);
  if (next == ext_max_blocks) return 1;
  ext4_ext_free_path(*path);
  *path = ext4_ext_find_extent(inode, next, nullptr);
  if (IS_ERR(*path)) {
    int err = static_cast<int>(PTR_ERR(*path));
    *path = nullptr;
    return err;
  }
  ext4_extent* ex = (*path)[(*path)[0].p_depth].p_ext;
  if (!ex) return -ENODATA;
  *ext = *ex;
  return 0;
}

// A copy of the extent holding block at, or of the first one after it:
// 0, 1 when no extent holds or follows at, or a negative error (-ENODATA
// when the tree maps nothing).
int extent_from(inode* inode, u32 at, ext4_extent* ext) {
  ext4_ext_path* path = ext4_ext_find_extent(inode, at, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  ext4_extent* ex = path[path[0].p_depth].p_ext;
  int r = -ENODATA;
  if (ex) {
    *ext = *ex;
    // The lookup stops at the extent before a hole, or at the first one
    // when at lies before every extent.
    r = ex->ee_block > at || extent_covers(ex, at) ? 0 : mext_next_extent(inode, &path, ext);
  }
  ext4_ext_free_path(path);
  return r;
}

// Walks the recipient's extents over [ostart, end], moving each one's
// part in the range; a range starting in a hole continues at the next
// extent.
int move_range(inode* orig, inode* donor, u32 ostart, u32 end, u64 len, u64* moved) {
  u32 at = ostart;
  bool first = true;
  for (;;) {
    ext4_extent e;
    double_down_write_data_sem(orig, donor);
    int r = extent_from(orig, at, &e);
    double_up_write_data_sem(orig, donor);
    if (r == -ENODATA) return first ? -ENODATA : 0;
    if (r < 0) return r;
    if (r == 1) return 0;
    if (e.ee_block > end) return first ? -EINVAL : 0;
    if (e.ee_block > at) at = e.ee_block;
    first = false;
    u32 stop = e.ee_block + (ext4_ext_get_actual_len(&e) - 1);
    if (stop > end) stop = end;
    int err = move_run(orig, donor, at, stop - at + 1, ext4_ext_is_uninitialized(&e), len, moved);
    if (err || stop == end) return err;
    at = stop + 1;
  }
}

}  // namespace

int ext4_move_extents(file* o_filp, file* d_filp, u64 ostart, u64 dstart, u64 len, u64* moved) {
  inode* orig = file_inode(o_filp);
  inode* donor = file_inode(d_filp);
  if (orig->i_sb != donor->i_sb || orig == donor || !S_ISREG(orig->i_mode) || !S_ISREG(donor->i_mode) ||
      journals_data(orig) || journals_data(donor))
    return -EINVAL;
  inode* first = orig;
  inode* second = donor;
  order(&first, &second);
  mutex_lock(&first->i_mutex);
  mutex_lock(&second->i_mutex);
  inode_dio_wait(orig);
  inode_dio_wait(donor);
  double_down_write_data_sem(orig, donor);
  int err = check_arguments(orig, donor, ostart, dstart, &len);
  double_up_write_data_sem(orig, donor);
  // Delayed data get their blocks and all data reach the disk first, so
  // that every page below is read from, or written to, mapped blocks.
  if (!err) err = filemap_write_and_wait(orig->i_mapping);
  if (!err) err = filemap_write_and_wait(donor->i_mapping);
  if (!err) {
    u64 last = blocks_of(orig) - 1;
    u64 end = ostart + len - 1;
    if (end > last) len -= end - last;
    err = move_range(orig, donor, static_cast<u32>(ostart), static_cast<u32>(end), len, moved);
  }
  if (*moved) {
    ext4_discard_preallocations(orig);
    ext4_discard_preallocations(donor);
  }
  mutex_unlock(&second->i_mutex);
  mutex_unlock(&first->i_mutex);
  return err;
}

}  // namespace zelvo
