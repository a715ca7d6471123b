// Files whose contents live inside their inode: the first 60 bytes in the
// block map, the rest in the value of the in-inode attribute "data" of the
// system name space (index 7). A new file starts inline when its first
// write fits there. Reads come from there; a write that does not fit, a
// growing truncation or fallocate first moves the contents into a block of
// their own (the inode turns extent-mapped on extent volumes); a shrinking
// truncation keeps the file inline and cuts the attribute.
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/fiemap.h>
#include <zelvo/fs.h>
#include <zelvo/err.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/xattr.h>

#include "ext4.h"
#include "xattr.h"

namespace zelvo {

using namespace ext4_xattr_fmt;

namespace {

constexpr int inline_index = ext4_xattr_index_system;
constexpr char inline_name[] = "data";

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

}  // namespace

bool ext4_has_inline_data(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  return (ei->i_inode_flags & inode_flag_inline_data) && ei->i_inline_offset;
}

// Looks for the "data" entry in the in-inode area of a loaded record; its
// place and the inline size are remembered. Entries and values that stray
// outside the area count as no attribute (reads then see no data beyond
// the block map).
void ext4_find_inline_data_nolock(inode* inode, const u8* raw) {
  ext4_incore_inode* ei = EXT4_I(inode);
  ei->i_inline_offset = 0;
  ei->i_inline_length = 0;
  u32 isize = EXT4_SB(inode->i_sb)->s_inode_size;
  if (!(ei->i_state_bits & inode_state_xattr)) return;
  u32 header = EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize;
  const u8* first = raw + header + ext4_xattr_inode_header::size;
  const u8* end = raw + isize;
  u32 room = static_cast<u32>(end - first);
  for (const u8* e = first; e + 4 <= end && !is_last(e); e = next_entry(e)) {
    if (e + ext4_xattr_entry::name > end || e + entry_len(e[ext4_xattr_entry::name_len]) > end) return;
    bool match = e[ext4_xattr_entry::name_index] == inline_index && e[ext4_xattr_entry::name_len] == sizeof inline_name - 1 &&
                 !memcmp(e + ext4_xattr_entry::name, inline_name, sizeof inline_name - 1);
    if (!match) continue;
    if (ext4_le32(e + ext4_xattr_entry::value_block) || value_size(e) > room || value_offs(e) + value_size(e) > room) return;
    ei->i_inline_offset = static_cast<u16>(e - raw);
    ei->i_inline_length = static_cast<u16>(EXT4_MIN_INLINE_DATA_SIZE + value_size(e));
    return;
  }
}

u32 ext4_get_inline_size(inode* inode) {
  return EXT4_I(inode)->i_inline_offset ? EXT4_I(inode)->i_inline_length : 0;
}

u8* ext4_get_inline_xattr_pos(inode* inode, ext4_inode_loc* loc) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u8* raw = ext4_raw_inode(loc);
  const u8* entry = raw + ei->i_inline_offset;
  // Value offsets of the in-inode area count from its first entry.
  return raw + EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize + ext4_xattr_inode_header::size + value_offs(entry);
}

u32 ext4_read_inline_data(inode* inode, void* buffer, u32 len, ext4_inode_loc* loc) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 have = ext4_get_inline_size(inode);
  if (len > have) len = have;
  u8* out = static_cast<u8*>(buffer);
  u32 n = min_u32(len, EXT4_MIN_INLINE_DATA_SIZE);
  // The block map part as the inode holds it in memory, which the record
  // follows at every write.
  memcpy(out, ei->i_block_map, n);
  if (len <= EXT4_MIN_INLINE_DATA_SIZE) return n;
  const u8* entry = ext4_raw_inode(loc) + ei->i_inline_offset;
  u32 rest = min_u32(len - EXT4_MIN_INLINE_DATA_SIZE, value_size(entry));
  memcpy(out + n, ext4_get_inline_xattr_pos(inode, loc), rest);
  return n + rest;
}

int ext4_read_inline_page(inode* inode, page* pg) {
  ext4_inode_loc loc;
  int err = ext4_get_inode_loc(inode, &loc);
  if (err) return err;
  s64 size = i_size_read(inode);
  u32 n = min_u32(ext4_get_inline_size(inode), size < 0 ? 0 : static_cast<u32>(size < PAGE_SIZE ? size : PAGE_SIZE));
  u8* mem = static_cast<u8*>(page_address(pg));
  n = ext4_read_inline_data(inode, mem, n, &loc);
  brelse(loc.bh);
  memset(mem + n, 0, PAGE_SIZE - n);
  SetPageUptodate(pg);
  return static_cast<int>(n);
}

// Page 0 of an inline file comes from the inode; any other page reads as
// zeros.
int ext4_readpage_inline(inode* inode, page* pg) {
  ext4_incore_inode* ei = EXT4_I(inode);
  down_read(&ei->xattr_sem);
  int err = 0;
  if (pg->index == 0) {
    err = ext4_read_inline_page(inode, pg);
  } else if (!PageUptodate(pg)) {
    memset(page_address(pg), 0, PAGE_SIZE);
    SetPageUptodate(pg);
  }
  up_read(&ei->xattr_sem);
  if (err < 0) SetPageError(pg);
  unlock_page(pg);
  return err < 0 ? err : 0;
}

// Drops the inline storage: the block map turns into an empty extent tree
// (on extent volumes) or an empty block map, and the attribute goes. The
// record is written once, by the attribute removal.
int ext4_destroy_inline_data(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  down_write(&ei->i_data_sem);
  u32 saved_map[EXT4_N_BLOCKS];
  u32 saved_flags = ei->i_inode_flags;
  memcpy(saved_map, ei->i_block_map, sizeof saved_map);
  memset(ei->i_block_map, 0, sizeof ei->i_block_map);
  ei->i_inode_flags &= ~inode_flag_inline_data;
  if (ext4_has_incompat(inode->i_sb, incompat_extents)) {
    ei->i_inode_flags |= inode_flag_extents;
    ext4_ext_tree_init(inode);
  }
  up_write(&ei->i_data_sem);
  int err = ext4_xattr_set(inode, inline_index, inline_name, nullptr, 0, 0);
  if (err) {
    down_write(&ei->i_data_sem);
    memcpy(ei->i_block_map, saved_map, sizeof saved_map);
    ei->i_inode_flags = saved_flags;
    up_write(&ei->i_data_sem);
    return err;
  }
  ei->i_inline_offset = 0;
  ei->i_inline_length = 0;
  ext4_clear_inode_state(inode, inode_state_may_inline_data);
  ext4_set_inode_flags(inode);
  return 0;
}

u32 ext4_get_max_inline_size(inode* inode) {
  if (!EXT4_I(inode)->extra_isize) return 0;
  u32 value = get_max_inline_xattr_value_size(inode);
  return value ? EXT4_MIN_INLINE_DATA_SIZE + value : 0;
}

// The inode turns inline first, so that the one record write that stores
// the attribute also carries the flag and the cleared block map: no
// commit shows the one without the other.
int ext4_create_inline_data(inode* inode, u32 len) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 value_len = len > EXT4_MIN_INLINE_DATA_SIZE ? len - EXT4_MIN_INLINE_DATA_SIZE : 0;
  u8* value = static_cast<u8*>(kzalloc(value_len + 1, GFP_NOFS));
  if (!value) return -ENOMEM;
  u32 saved_map[EXT4_N_BLOCKS];
  u32 saved_flags = ei->i_inode_flags;
  down_write(&ei->i_data_sem);
  memcpy(saved_map, ei->i_block_map, sizeof saved_map);
  memset(ei->i_block_map, 0, EXT4_MIN_INLINE_DATA_SIZE);
  ei->i_inode_flags = (ei->i_inode_flags & ~inode_flag_extents) | inode_flag_inline_data;
  up_write(&ei->i_data_sem);
  ext4_set_inode_flags(inode);
  int err = ext4_xattr_ibody_inline_set(inode, value, value_len);
  kfree(value);
  if (!err && !ei->i_inline_offset) err = -EIO;
  if (!err) return 0;
  down_write(&ei->i_data_sem);
  memcpy(ei->i_block_map, saved_map, sizeof saved_map);
  ei->i_inode_flags = saved_flags;
  up_write(&ei->i_data_sem);
  ext4_set_inode_flags(inode);
  // No room now means no room for good: later writes go to blocks at once.
  if (err == -ENOSPC) ext4_clear_inode_state(inode, inode_state_may_inline_data);
  mark_inode_dirty(inode);
  return err;
}

// Moves an inline file's contents into a block: page 0 is read from the
// inode, then, inside one handle (so that a power cut leaves either the
// inline file or the block, never neither), the inline storage is dropped
// and the page is written again through the immediate-allocation write
// path, which gives it its block now (in ordered mode the data reach the
// disk before the handle's commit). The caller holds i_mutex.
int ext4_convert_inline_data(inode* inode) {
  if (!(EXT4_I(inode)->i_inode_flags & inode_flag_inline_data)) {
    // Space given some other way (preallocation, a mapping): the file's
    // data never go inline from now on.
    ext4_clear_inode_state(inode, inode_state_may_inline_data);
    return 0;
  }
  address_space* mapping = inode->i_mapping;
  page* pg = read_mapping_page(mapping, 0, nullptr);
  if (IS_ERR(pg)) return static_cast<int>(PTR_ERR(pg));
  page_cache_release(pg);
  int err;
  {
    ext4_handle_guard handle(inode->i_sb, 2, ext4_writepage_trans_blocks(inode) + 8);
    if (handle.err) return handle.err;
    err = ext4_destroy_inline_data(inode);
    if (err) return err;
    s64 size = i_size_read(inode);
    if (size <= 0) return 0;
    u32 len = static_cast<u32>(size < PAGE_SIZE ? size : PAGE_SIZE);
    void* fsdata = nullptr;
    // Journalled data take their own path; the others allocate at once
    // rather than reserve (delayed allocation would leave the block to a
    // later handle).
    bool journalled = ext4_should_journal_data(inode);
    err = journalled ? pagecache_write_begin(nullptr, mapping, 0, len, 0, &pg, &fsdata)
                     : ext4_write_begin(nullptr, mapping, 0, len, 0, &pg, &fsdata);
    if (err) return err;
    // The page still holds the contents read above (it was up to date and
    // nothing could change it under i_mutex): nothing to copy.
    int done = journalled ? pagecache_write_end(nullptr, mapping, 0, len, len, pg, fsdata)
                          : generic_write_end(nullptr, mapping, 0, len, len, pg, fsdata);
    if (done < 0) return done;
  }
  return filemap_write_and_wait_range(mapping, 0, PAGE_SIZE - 1);
}

// Makes the inline storage hold at least end bytes: the attribute's value
// grows, zero-filled (it is created when missing). -ENOSPC when the
// inode's area has no room for it.
int ext4_update_inline_data(inode* inode, u32 end) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (ei->i_inline_offset && end <= ei->i_inline_length) return 0;
  u32 have = ei->i_inline_offset && ei->i_inline_length > EXT4_MIN_INLINE_DATA_SIZE ? ei->i_inline_length - EXT4_MIN_INLINE_DATA_SIZE : 0;
  u32 want = end > EXT4_MIN_INLINE_DATA_SIZE ? end - EXT4_MIN_INLINE_DATA_SIZE : 0;
  if (want < have) want = have;
  u8* value = static_cast<u8*>(kzalloc(want + 1, GFP_NOFS));
  if (!value) return -ENOMEM;
  int err = 0;
  if (have) {
    int got = ext4_xattr_get(inode, inline_index, inline_name, value, want);
    if (got < 0 && got != -ENODATA) err = got;
  }
  if (!err) err = ext4_xattr_ibody_inline_set(inode, value, want);
  kfree(value);
  return err;
}

int ext4_prepare_inline_data(inode* inode, u32 len) {
  if (EXT4_I(inode)->i_inode_flags & inode_flag_inline_data) return ext4_update_inline_data(inode, len);
  // Only a file still without data qualifies: empty and holding no block
  // (a preallocation or an attribute block), so that nothing written
  // before is lost behind the inline storage.
  if (!ext4_test_inode_state(inode, inode_state_may_inline_data)) return -ENOSPC;
  bool empty = !i_size_read(inode) && !inode->i_blocks;
  if (!empty || len > ext4_get_max_inline_size(inode)) return -ENOSPC;
  return ext4_create_inline_data(inode, len);
}

// A buffered write that fits into the inode stays there: the storage
// grows to hold bytes up to its end and page 0 is handed out, up to date
// and locked. A write that does not fit moves the file into a block
// first (0: the caller's block path follows).
int ext4_try_to_write_inline_data(address_space* mapping, inode* inode, s64 pos, u32 len, u32 flags, page** pagep) {
  s64 end = pos + len;
  int err = end <= PAGE_SIZE ? ext4_prepare_inline_data(inode, static_cast<u32>(end)) : -ENOSPC;
  if (err == -ENOSPC) {
    if (EXT4_I(inode)->i_inode_flags & inode_flag_inline_data) return ext4_convert_inline_data(inode);
    // The chance to start inline is gone for good.
    ext4_clear_inode_state(inode, inode_state_may_inline_data);
    return 0;
  }
  if (err) return err;
  page* pg = grab_cache_page_write_begin(mapping, 0, flags);
  if (!pg) return -ENOMEM;
  if (!PageUptodate(pg)) {
    ext4_incore_inode* ei = EXT4_I(inode);
    down_read(&ei->xattr_sem);
    int got = ext4_read_inline_page(inode, pg);
    up_read(&ei->xattr_sem);
    err = got < 0 ? got : 0;
  }
  if (err) {
    unlock_page(pg);
    page_cache_release(pg);
    return err;
  }
  *pagep = pg;
  return 1;
}

// Stores page 0 of an inline write into the inode: the block map part and
// the attribute's value, with the new size, in one record write. The page
// stays clean: it has no block to be written to.
int ext4_write_inline_data_end(inode* inode, s64 pos, u32, u32 copied, page* pg) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u8* mem = static_cast<u8*>(page_address(pg));
  u32 have = ext4_get_inline_size(inode);
  s64 end = pos + copied;
  if (end > i_size_read(inode)) i_size_write(inode, end);
  down_write(&ei->i_data_sem);
  memcpy(ei->i_block_map, mem, EXT4_MIN_INLINE_DATA_SIZE);
  up_write(&ei->i_data_sem);
  inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
  int err = have > EXT4_MIN_INLINE_DATA_SIZE ? ext4_xattr_ibody_inline_set(inode, mem + EXT4_MIN_INLINE_DATA_SIZE, have - EXT4_MIN_INLINE_DATA_SIZE)
                                    : ext4_write_inode_record(inode, IS_SYNC(inode));
  SetPageUptodate(pg);
  unlock_page(pg);
  page_cache_release(pg);
  return err ? err : static_cast<int>(copied);
}

// Cuts an inline file to size bytes: the block map bytes beyond it are
// zeroed and the attribute keeps only the bytes up to it, so that the
// inline size stays max(size, 60). The caller holds i_mutex.
int ext4_inline_data_truncate(inode* inode, s64 size) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 have = ext4_get_inline_size(inode);
  u32 keep = size > 0 ? static_cast<u32>(size) : 0;
  if (keep < EXT4_MIN_INLINE_DATA_SIZE) {
    down_write(&ei->i_data_sem);
    memset(reinterpret_cast<u8*>(ei->i_block_map) + keep, 0, EXT4_MIN_INLINE_DATA_SIZE - keep);
    up_write(&ei->i_data_sem);
  }
  int err = 0;
  if (have > EXT4_MIN_INLINE_DATA_SIZE && keep < have) {
    u32 value_len = have - EXT4_MIN_INLINE_DATA_SIZE;
    u32 new_len = keep > EXT4_MIN_INLINE_DATA_SIZE ? keep - EXT4_MIN_INLINE_DATA_SIZE : 0;
    u8* value = static_cast<u8*>(kmalloc(value_len + 1, GFP_NOFS));
    if (!value) return -ENOMEM;
    int got = ext4_xattr_get(inode, inline_index, inline_name, value, value_len);
    if (got < 0) err = got;
    else err = ext4_xattr_set(inode, inline_index, inline_name, value, new_len, static_cast<int>(XATTR_REPLACE));
    kfree(value);
    if (!err) ei->i_inline_length = static_cast<u16>(EXT4_MIN_INLINE_DATA_SIZE + new_len);
  }
  if (!err) mark_inode_dirty(inode);
  return err;
}

int ext4_inline_data_fiemap(inode* inode, fiemap_extent_info* info, bool* has_inline) {
  ext4_incore_inode* ei = EXT4_I(inode);
  down_read(&ei->xattr_sem);
  int err = 0;
  if (!(ei->i_inode_flags & inode_flag_inline_data)) {
    *has_inline = false;
  } else {
    ext4_inode_loc loc;
    err = ext4_get_inode_loc(inode, &loc);
    if (!err) {
      // The data start in the record's block map.
      u64 physical = static_cast<u64>(loc.bh->b_blocknr) * inode->i_sb->s_blocksize + loc.offset + block_map;
      brelse(loc.bh);
      int r = fiemap_fill_next_extent(info, 0, physical, static_cast<u64>(i_size_read(inode)),
                                      FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST);
      if (r < 0) err = r;
    }
  }
  up_read(&ei->xattr_sem);
  return err;
}

}  // namespace zelvo
