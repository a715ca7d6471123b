// Extended attributes of ext4 inodes: the area behind the inode's extra
// fields and the one attribute block an inode may point at (shared by
// inodes with equal sets through its reference count). Entries name a
// name space by index and carry their value in the same area, packed at
// its end. Reading, listing, setting and removing, the handlers of the
// "user." and "trusted." name spaces, and the release of an inode's block.
#include <zelvo/capability.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/mbcache.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/xattr.h>

#include "xattr.h"

namespace zelvo {

namespace {

using namespace ext4_xattr_fmt;

// Every entry starts (with its first word) before the end, and every value
// lies inside the area: editing moves values by their offsets, so one
// pointing outside would move bytes that are not the area's.
int ext4_xattr_check_names(u8* first, const u8* base, const u8* end) {
  u32 area = static_cast<u32>(end - base);
  u8* e = first;
  if (e + 4 > end) return -EIO;
  while (!is_last(e)) {
    u8* next = next_entry(e);
    if (next + 4 > end) return -EIO;
    if (ext4_le32(e + ext4_xattr_entry::value_block)) return -EIO;
    if (value_size(e) && (value_size(e) > area || value_offs(e) + value_size(e) > area)) return -EIO;
    e = next;
  }
  return 0;
}

// Finds (index, name) from *pos on; *pos stays at the match or where the
// search stopped (for a sorted list, where the name belongs).
int ext4_xattr_find_entry(u8** pos, int index, const char* name, u32 size_limit, bool sorted) {
  if (!name) return -EINVAL;
  u32 n = static_cast<u32>(strlen(name));
  u8* e = *pos;
  int cmp = 1;
  for (; !is_last(e); e = next_entry(e)) {
    cmp = index - e[ext4_xattr_entry::name_index];
    if (!cmp) cmp = static_cast<int>(n) - e[ext4_xattr_entry::name_len];
    if (!cmp) cmp = memcmp(name, e + ext4_xattr_entry::name, n);
    if (cmp <= 0 && (sorted || cmp == 0)) break;
  }
  *pos = e;
  if (cmp || is_last(e)) return -ENODATA;
  if (ext4_le32(e + ext4_xattr_entry::value_block) || value_size(e) > size_limit || value_offs(e) + value_size(e) > size_limit)
    return -EIO;
  return 0;
}

// ---- Hashes and checksums ----

constexpr u32 rotl(u32 v, u32 n) { return v << n | v >> (32 - n); }

u32 entry_hash(const u8* base, const u8* e) {
  u32 h = 0;
  for (u32 i = 0; i < e[ext4_xattr_entry::name_len]; ++i) h = rotl(h, 5) ^ static_cast<u32>(static_cast<s32>(static_cast<s8>(e[ext4_xattr_entry::name + i])));
  if (ext4_le32(e + ext4_xattr_entry::value_block) == 0 && value_size(e)) {
    const u8* v = base + value_offs(e);
    for (u32 i = 0; i < value_pad(value_size(e)); i += 4) h = rotl(h, 16) ^ ext4_le32(v + i);
  }
  return h;
}

void ext4_xattr_rehash(u8* block, u8* changed) {
  ext4_put_le32(changed + ext4_xattr_entry::hash, entry_hash(block, changed));
  u32 h = 0;
  for (u8* e = block + ext4_xattr_block_header::size; !is_last(e); e = next_entry(e)) {
    u32 eh = ext4_le32(e + ext4_xattr_entry::hash);
    if (!eh) {
      h = 0;
      break;
    }
    h = rotl(h, 16) ^ eh;
  }
  ext4_put_le32(block + ext4_xattr_block_header::hash, h);
}

u32 ext4_xattr_block_csum(super_block* sb, u64 block, const u8* data) {
  u8 nr[8];
  for (int i = 0; i < 8; ++i) nr[i] = static_cast<u8>(block >> (8 * i));
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 c = ext4_chksum(sbi, sbi->s_checksum_seed, nr, 8);
  c = ext4_chksum(sbi, c, data, ext4_xattr_block_header::checksum);
  static const u8 zero[4] = {};
  c = ext4_chksum(sbi, c, zero, 4);
  return ext4_chksum(sbi, c, data + ext4_xattr_block_header::checksum + 4,
                     sb->s_blocksize - ext4_xattr_block_header::checksum - 4);
}

bool ext4_xattr_block_csum_verify(super_block* sb, buffer_head* bh) {
  if (!ext4_has_metadata_csum(sb)) return true;
  return ext4_le32(bh->b_data + ext4_xattr_block_header::checksum) == ext4_xattr_block_csum(sb, bh->b_blocknr, bh->b_data);
}

void ext4_xattr_block_csum_set(super_block* sb, buffer_head* bh) {
  if (ext4_has_metadata_csum(sb)) ext4_put_le32(bh->b_data + ext4_xattr_block_header::checksum, ext4_xattr_block_csum(sb, bh->b_blocknr, bh->b_data));
}

// Checksums and dirties an attribute block changed in the handle.
void ext4_handle_dirty_xattr_block(inode* inode, buffer_head* bh) {
  super_block* sb = inode->i_sb;
  // Under the buffer lock: sharers change the reference count under it.
  lock_buffer(bh);
  ext4_xattr_block_csum_set(sb, bh);
  unlock_buffer(bh);
  ext4_dirty_metadata(sb, inode, bh);
}

// The attribute block of the inode, read and checked; nullptr with *err
// (-EIO after a report for a damaged block).
buffer_head* read_block(inode* inode, int* err, int read_err) {
  ext4_incore_inode* ei = EXT4_I(inode);
  super_block* sb = inode->i_sb;
  buffer_head* bh = sb_bread(sb, ei->i_xattr_block);
  if (!bh) {
    *err = read_err;
    return nullptr;
  }
  u8* b = bh->b_data;
  bool ok = ext4_le32(b + ext4_xattr_block_header::magic) == xattr_magic && ext4_le32(b + ext4_xattr_block_header::blocks) == 1 && ext4_xattr_block_csum_verify(sb, bh) &&
            !ext4_xattr_check_names(b + ext4_xattr_block_header::size, b, b + bh->b_size);
  if (!ok) {
    ext4_error_inode(inode, ei->i_xattr_block, "bad block %llu", static_cast<unsigned long long>(ei->i_xattr_block));
    brelse(bh);
    *err = -EIO;
    return nullptr;
  }
  ext4_xattr_cache_insert(bh);
  return bh;
}

// The in-inode area: from the header behind the extra fields to the end
// of the record; none when the extra fields leave no room for it.
struct ibody_area {
  u8* header = nullptr;
  u8* first = nullptr;
  u8* end = nullptr;
};

ibody_area ibody_of(inode* inode, ext4_inode_loc* loc) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 isize = EXT4_SB(inode->i_sb)->s_inode_size;
  ibody_area a;
  if (!ei->extra_isize || EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize + 8u > isize) return a;
  u8* raw = ext4_raw_inode(loc);
  a.header = raw + EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize;
  a.first = a.header + ext4_xattr_inode_header::size;
  a.end = raw + isize;
  return a;
}

int ext4_xattr_ibody_get(inode* inode, int index, const char* name, void* buffer, size_t size) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!(ei->i_state_bits & inode_state_xattr)) return -ENODATA;
  ext4_inode_loc loc;
  int err = ext4_get_inode_loc(inode, &loc);
  if (err) return err;
  ibody_area a = ibody_of(inode, &loc);
  u8* e = a.first;
  if (!a.first || ext4_xattr_check_names(a.first, a.first, a.end)) err = -EIO;
  else err = ext4_xattr_find_entry(&e, index, name, static_cast<u32>(a.end - a.first), false);
  if (!err) {
    u32 n = value_size(e);
    if (buffer && n > size) err = -ERANGE;
    else {
      if (buffer) memcpy(buffer, a.first + value_offs(e), n);
      err = static_cast<int>(n);
    }
  }
  brelse(loc.bh);
  return err;
}

int ext4_xattr_block_get(inode* inode, int index, const char* name, void* buffer, size_t size) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!ei->i_xattr_block) return -ENODATA;
  int err;
  buffer_head* bh = read_block(inode, &err, -ENODATA);
  if (!bh) return err;
  u8* e = bh->b_data + ext4_xattr_block_header::size;
  err = ext4_xattr_find_entry(&e, index, name, static_cast<u32>(bh->b_size), true);
  if (err == -EIO)
    ext4_error_inode(inode, ei->i_xattr_block, "bad block %llu", static_cast<unsigned long long>(ei->i_xattr_block));
  if (!err) {
    u32 n = value_size(e);
    if (buffer && n > size) err = -ERANGE;
    else {
      if (buffer) memcpy(buffer, bh->b_data + value_offs(e), n);
      err = static_cast<int>(n);
    }
  }
  brelse(bh);
  return err;
}

// ---- Handlers ----

const xattr_handler* handler_of(int index);

ssize_t ext4_xattr_list_entries(dentry* d, u8* first, char* buffer, size_t size) {
  size_t rest = size;
  for (u8* e = first; !is_last(e); e = next_entry(e)) {
    const xattr_handler* h = handler_of(e[ext4_xattr_entry::name_index]);
    if (!h) continue;
    size_t n = h->list(d, buffer, rest, reinterpret_cast<const char*>(e + ext4_xattr_entry::name), e[ext4_xattr_entry::name_len], h->flags);
    if (buffer) {
      if (n > rest) return -ERANGE;
      buffer += n;
    }
    rest -= n;
  }
  return static_cast<ssize_t>(size - rest);
}

size_t list_name(char* list, size_t room, const char* prefix, const char* name, size_t name_len) {
  size_t p = strlen(prefix);
  size_t total = p + name_len + 1;
  if (list && total <= room) {
    memcpy(list, prefix, p);
    memcpy(list + p, name, name_len);
    list[total - 1] = 0;
  }
  return total;
}

bool user_xattr_on(dentry* d) { return EXT4_SB(d->d_sb)->s_mount_opt & mount_opt_user_xattr; }

size_t ext4_xattr_user_list(dentry* d, char* list, size_t size, const char* name, size_t len, int) {
  if (!user_xattr_on(d)) return 0;
  return list_name(list, size, XATTR_USER_PREFIX, name, len);
}

int ext4_xattr_user_get(dentry* d, const char* name, void* buffer, size_t size, int) {
  if (!*name) return -EINVAL;
  if (!user_xattr_on(d)) return -EOPNOTSUPP;
  return ext4_xattr_get(d->d_inode, ext4_xattr_index_user, name, buffer, size);
}

int ext4_xattr_user_set(dentry* d, const char* name, const void* value, size_t size, int flags, int) {
  if (!*name) return -EINVAL;
  if (!user_xattr_on(d)) return -EOPNOTSUPP;
  return ext4_xattr_set(d->d_inode, ext4_xattr_index_user, name, value, size, flags);
}

size_t ext4_xattr_trusted_list(dentry*, char* list, size_t size, const char* name, size_t len, int) {
  if (!capable(CAP_SYS_ADMIN)) return 0;
  return list_name(list, size, XATTR_TRUSTED_PREFIX, name, len);
}

int ext4_xattr_trusted_get(dentry* d, const char* name, void* buffer, size_t size, int) {
  if (!*name) return -EINVAL;
  return ext4_xattr_get(d->d_inode, ext4_xattr_index_trusted, name, buffer, size);
}

int ext4_xattr_trusted_set(dentry* d, const char* name, const void* value, size_t size, int flags, int) {
  if (!*name) return -EINVAL;
  return ext4_xattr_set(d->d_inode, ext4_xattr_index_trusted, name, value, size, flags);
}

const xattr_handler ext4_xattr_user_handler = {
    .prefix = XATTR_USER_PREFIX, .flags = 0, .list = ext4_xattr_user_list, .get = ext4_xattr_user_get, .set = ext4_xattr_user_set};
const xattr_handler ext4_xattr_trusted_handler = {
    .prefix = XATTR_TRUSTED_PREFIX, .flags = 0, .list = ext4_xattr_trusted_list, .get = ext4_xattr_trusted_get, .set = ext4_xattr_trusted_set};

// Handlers by name index; indices without one (system among them, which
// holds inline data) are neither listed nor reachable by name.
const xattr_handler* const ext4_xattr_handler_map[] = {
    nullptr, &ext4_xattr_user_handler, nullptr, nullptr, &ext4_xattr_trusted_handler,
};

const xattr_handler* handler_of(int index) {
  if (index < 0 || index >= static_cast<int>(sizeof ext4_xattr_handler_map / sizeof ext4_xattr_handler_map[0]))
    return nullptr;
  return ext4_xattr_handler_map[index];
}

// ---- Updates ----

struct ext4_xattr_request {
  int index;
  const char* name;
  const void* value;  // nullptr: remove
  u32 len;
};

// An area being edited: value offsets count from base.
struct ext4_xattr_search_state {
  u8* first = nullptr;
  u8* base = nullptr;
  u8* end = nullptr;
  u8* here = nullptr;
  int not_found = -ENODATA;
};

void fill_value(u8* slot, const ext4_xattr_request& r) {
  u32 pad = value_pad(r.len);
  memset(slot + pad - 4, 0, 4);
  memcpy(slot, r.value, r.len);
}

// Sets, replaces or removes the entry in the area: entries packed at the
// front, values at the back, the free bytes between them zero.
int ext4_xattr_set_entry(const ext4_xattr_request& r, ext4_xattr_search_state* s) {
  u32 n = static_cast<u32>(strlen(r.name));
  u8* last = s->first;
  u32 min = static_cast<u32>(s->end - s->base);
  for (; !is_last(last); last = next_entry(last))
    if (has_value(last) && value_offs(last) < min) min = value_offs(last);
  s64 free = static_cast<s64>(min) - (last - s->base) - 4;
  if (!s->not_found) {
    if (has_value(s->here)) free += value_pad(value_size(s->here));
    free += entry_len(n);
  }
  if (r.value && (free < value_pad(r.len) || free < static_cast<s64>(entry_len(n) + value_pad(r.len))))
    return -ENOSPC;

  u8* here = s->here;
  if (r.value && s->not_found) {
    // A new name: the list from here on moves up to make room.
    u32 len = entry_len(n);
    memmove(here + len, here, static_cast<size_t>(last - here) + 4);
    memset(here, 0, len);
    here[ext4_xattr_entry::name_index] = static_cast<u8>(r.index);
    here[ext4_xattr_entry::name_len] = static_cast<u8>(n);
    memcpy(here + ext4_xattr_entry::name, r.name, n);
  } else if (!s->not_found) {
    if (has_value(here)) {
      u32 offs = value_offs(here);
      u32 old_pad = value_pad(value_size(here));
      u8* val = s->base + offs;
      if (r.value && r.len && old_pad == value_pad(r.len)) {
        ext4_put_le32(here + ext4_xattr_entry::value_size, r.len);
        fill_value(val, r);
        return 0;
      }
      // The old value goes; the values below it move up into its place.
      u8* first_val = s->base + min;
      memmove(first_val + old_pad, first_val, static_cast<size_t>(val - first_val));
      memset(first_val, 0, old_pad);
      ext4_put_le32(here + ext4_xattr_entry::value_size, 0);
      ext4_put_le16(here + ext4_xattr_entry::value_offset, 0);
      min += old_pad;
      for (u8* e = s->first; !is_last(e); e = next_entry(e))
        if (has_value(e) && value_offs(e) < offs) ext4_put_le16(e + ext4_xattr_entry::value_offset, static_cast<u16>(value_offs(e) + old_pad));
    }
    if (!r.value) {
      u32 len = entry_len(n);
      memmove(here, here + len, static_cast<size_t>(last - here) + 4 - len);
      memset(last + 4 - len, 0, len);
      return 0;
    }
  }
  ext4_put_le32(here + ext4_xattr_entry::value_size, r.len);
  ext4_put_le32(here + ext4_xattr_entry::value_block, 0);
  if (r.len) {
    u32 at = min - value_pad(r.len);
    ext4_put_le16(here + ext4_xattr_entry::value_offset, static_cast<u16>(at));
    fill_value(s->base + at, r);
  } else {
    ext4_put_le16(here + ext4_xattr_entry::value_offset, 0);
  }
  return 0;
}

// A search of the inode's own area, in its loaded record.
struct ext4_xattr_inode_search {
  ext4_xattr_search_state s;
  ext4_inode_loc loc{};
};

int ext4_xattr_ibody_find(inode* inode, const ext4_xattr_request& r, ext4_xattr_inode_search* is) {
  ext4_xattr_search_state* s = &is->s;
  ibody_area a = ibody_of(inode, &is->loc);
  if (!a.first) return 0;
  s->first = s->base = s->here = a.first;
  s->end = a.end;
  if (EXT4_I(inode)->i_state_bits & inode_state_xattr) {
    if (ext4_xattr_check_names(a.first, a.first, a.end)) return -EIO;
    int err = ext4_xattr_find_entry(&s->here, r.index, r.name, static_cast<u32>(a.end - a.first), false);
    if (err && err != -ENODATA) return err;
    s->not_found = err;
  } else {
    // No entries: the area is taken as empty whatever its bytes hold.
    memset(a.header, 0, static_cast<size_t>(a.end - a.header));
  }
  return 0;
}

int ext4_xattr_ibody_set(inode* inode, const ext4_xattr_request& r, ext4_xattr_inode_search* is) {
  ibody_area a = ibody_of(inode, &is->loc);
  if (!a.first) return -ENOSPC;
  int err = ext4_xattr_set_entry(r, &is->s);
  if (err) return err;
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!is_last(a.first)) {
    ext4_put_le32(a.header + ext4_xattr_inode_header::magic, xattr_magic);
    __atomic_fetch_or(&ei->i_state_bits, inode_state_xattr, __ATOMIC_RELAXED);
  } else {
    ext4_put_le32(a.header, 0);
    __atomic_fetch_and(&ei->i_state_bits, ~inode_state_xattr, __ATOMIC_RELAXED);
  }
  return 0;
}

struct ext4_xattr_block_search {
  ext4_xattr_search_state s;
  buffer_head* bh = nullptr;
};

int ext4_xattr_block_find(inode* inode, const ext4_xattr_request& r, ext4_xattr_block_search* bs) {
  if (!EXT4_I(inode)->i_xattr_block) return 0;
  int err;
  bs->bh = read_block(inode, &err, -EIO);
  if (!bs->bh) return err;
  u8* b = bs->bh->b_data;
  bs->s.base = b;
  bs->s.first = bs->s.here = b + ext4_xattr_block_header::size;
  bs->s.end = b + bs->bh->b_size;
  err = ext4_xattr_find_entry(&bs->s.here, r.index, r.name, static_cast<u32>(bs->bh->b_size), true);
  if (err && err != -ENODATA) return err;
  bs->s.not_found = err;
  return 0;
}

// Drops the inode's reference to its attribute block: the last one frees
// it. The count changes under the buffer lock with the block's cache entry
// held exclusively, so that no sharer takes the block while it goes.
void ext4_xattr_release_block(inode* inode, buffer_head* bh) {
  super_block* sb = inode->i_sb;
  int err = ext4_journal_get_write_access(sb, bh);
  if (err) {
    ext4_std_error(sb, err);
    return;
  }
  mb_cache_entry* ce = ext4_xattr_cache_get(bh);
  lock_buffer(bh);
  u32 refs = ext4_le32(bh->b_data + ext4_xattr_block_header::refcount);
  if (refs <= 1) {
    if (ce) mb_cache_entry_free(ce);
    unlock_buffer(bh);
    // The free forgets the buffer in the journal with a reference of its own.
    get_bh(bh);
    ext4_free_blocks(inode, bh, 0, 1, free_blocks_metadata | free_blocks_forget);
  } else {
    ext4_put_le32(bh->b_data + ext4_xattr_block_header::refcount, refs - 1);
    if (ce) mb_cache_entry_release(ce);
    unlock_buffer(bh);
    ext4_handle_dirty_xattr_block(inode, bh);
  }
  ext4_add_blocks(inode, -ext4_cluster_sectors(sb));
}

// Takes one more reference to an identical block found in the cache
// (its entry is held shared, which keeps its last user from freeing it).
int share_block(inode* inode, buffer_head* bh) {
  super_block* sb = inode->i_sb;
  int err = ext4_journal_get_write_access(sb, bh);
  if (err) return err;
  lock_buffer(bh);
  ext4_put_le32(bh->b_data + ext4_xattr_block_header::refcount, ext4_le32(bh->b_data + ext4_xattr_block_header::refcount) + 1);
  unlock_buffer(bh);
  ext4_handle_dirty_xattr_block(inode, bh);
  ext4_add_blocks(inode, ext4_cluster_sectors(sb));
  return 0;
}

// A new block holding image, entered in the cache: its number, or 0 with
// *err.
u64 write_new_block(inode* inode, const u8* image, int* err) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 bsize = sb->s_blocksize;
  u64 goal = sbi->s_first_data_block + static_cast<u64>(EXT4_I(inode)->i_group) * sbi->s_blocks_per_group;
  buffer_head* nbh = ext4_getblk_new(inode, goal, err);
  if (!nbh) return 0;
  lock_buffer(nbh);
  memcpy(nbh->b_data, image, bsize);
  unlock_buffer(nbh);
  ext4_handle_dirty_xattr_block(inode, nbh);
  ext4_xattr_cache_insert(nbh);
  u64 block = nbh->b_blocknr;
  brelse(nbh);
  return block;
}

// Where the non-empty attribute set of image is to live: an identical
// block already on the volume (shared), or a new one. 0 with *err on
// failure.
u64 place_image(inode* inode, const u8* image, u64 own, int* err) {
  mb_cache_entry* ce;
  buffer_head* same = ext4_xattr_cache_find(inode, image, own, &ce);
  if (!same) return write_new_block(inode, image, err);
  *err = share_block(inode, same);
  mb_cache_entry_release(ce);
  u64 block = *err ? 0 : same->b_blocknr;
  brelse(same);
  return block;
}

// Edits the block in place: this inode is its only user.
int edit_own_block(inode* inode, const ext4_xattr_request& r, ext4_xattr_block_search* bs, mb_cache_entry* ce) {
  super_block* sb = inode->i_sb;
  ext4_incore_inode* ei = EXT4_I(inode);
  ext4_xattr_search_state s = bs->s;
  buffer_head* bh = bs->bh;
  // Out of the cache while its contents change.
  if (ce) mb_cache_entry_free(ce);
  int err = ext4_xattr_set_entry(r, &s);
  bool empty = is_last(s.first);
  if (!err && !empty) ext4_xattr_rehash(bh->b_data, s.here);
  if (!err) ext4_xattr_block_csum_set(sb, bh);
  unlock_buffer(bh);
  if (err) return err;
  if (empty) {
    // Emptied: the inode lets the block go.
    ei->i_xattr_block = 0;
    ext4_xattr_release_block(inode, bh);
    return 0;
  }
  mb_cache_entry* same_ce;
  buffer_head* same = ext4_xattr_cache_find(inode, bh->b_data, bh->b_blocknr, &same_ce);
  if (!same) {
    ext4_dirty_metadata(sb, inode, bh);
    ext4_xattr_cache_insert(bh);
    return 0;
  }
  // Now equal to a block other inodes share: this one goes.
  err = share_block(inode, same);
  mb_cache_entry_release(same_ce);
  if (err) {
    brelse(same);
    return err;
  }
  ei->i_xattr_block = same->b_blocknr;
  brelse(same);
  ext4_xattr_release_block(inode, bh);
  return 0;
}

int ext4_xattr_block_set(inode* inode, const ext4_xattr_request& r, ext4_xattr_block_search* bs) {
  super_block* sb = inode->i_sb;
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 bsize = sb->s_blocksize;
  if (r.value && r.len > bsize) return -ENOSPC;
  if (bs->bh) {
    // Access comes before the buffer lock, which access itself takes; a
    // block that turns out shared is left unchanged.
    int err = ext4_journal_get_write_access(sb, bs->bh);
    if (err) return err;
    mb_cache_entry* ce = ext4_xattr_cache_get(bs->bh);
    lock_buffer(bs->bh);
    if (ext4_le32(bs->bh->b_data + ext4_xattr_block_header::refcount) == 1) return edit_own_block(inode, r, bs, ce);
    unlock_buffer(bs->bh);
    if (ce) mb_cache_entry_release(ce);
  }
  // A shared block is copied (its other users keep it), or a new one begun.
  ext4_xattr_search_state s = bs->s;
  u8* image = static_cast<u8*>(kzalloc(bsize, GFP_NOFS));
  if (!image) return -ENOMEM;
  if (bs->bh) {
    memcpy(image, bs->bh->b_data, bsize);
    s.here = image + (s.here - s.base);
  } else {
    ext4_put_le32(image + ext4_xattr_block_header::magic, xattr_magic);
    ext4_put_le32(image + ext4_xattr_block_header::blocks, 1);
    s.here = image + ext4_xattr_block_header::size;
  }
  ext4_put_le32(image + ext4_xattr_block_header::refcount, 1);
  s.base = image;
  s.first = image + ext4_xattr_block_header::size;
  s.end = image + bsize;
  int err = ext4_xattr_set_entry(r, &s);
  u64 block = 0;
  if (!err && !is_last(s.first)) {
    ext4_xattr_rehash(image, s.here);
    block = place_image(inode, image, 0, &err);
  }
  kfree(image);
  if (err) return err;
  ei->i_xattr_block = block;
  if (bs->bh) ext4_xattr_release_block(inode, bs->bh);
  return 0;
}

}  // namespace

const xattr_handler* ext4_xattr_handlers[] = {&ext4_xattr_user_handler, &ext4_xattr_trusted_handler, nullptr};

void ext4_xattr_load_state(inode* inode, const u8* raw) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 isize = EXT4_SB(inode->i_sb)->s_inode_size;
  if (ei->extra_isize && EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize + 8u <= isize &&
      ext4_le32(raw + EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize) == xattr_magic)
    __atomic_fetch_or(&ei->i_state_bits, inode_state_xattr, __ATOMIC_RELAXED);
}

int ext4_xattr_get(inode* inode, int index, const char* name, void* buffer, size_t size) {
  if (!name) return -EINVAL;
  if (strlen(name) > XATTR_NAME_MAX) return -ERANGE;
  ext4_incore_inode* ei = EXT4_I(inode);
  down_read(&ei->xattr_sem);
  int err = ext4_xattr_ibody_get(inode, index, name, buffer, size);
  if (err == -ENODATA) err = ext4_xattr_block_get(inode, index, name, buffer, size);
  up_read(&ei->xattr_sem);
  return err;
}

ssize_t ext4_listxattr(dentry* d, char* buffer, size_t size) {
  inode* inode = d->d_inode;
  ext4_incore_inode* ei = EXT4_I(inode);
  down_read(&ei->xattr_sem);
  ssize_t total = 0;
  if (ei->i_state_bits & inode_state_xattr) {
    ext4_inode_loc loc;
    int err = ext4_get_inode_loc(inode, &loc);
    if (err) {
      total = err;
    } else {
      ibody_area a = ibody_of(inode, &loc);
      if (!a.first || ext4_xattr_check_names(a.first, a.first, a.end)) total = -EIO;
      else total = ext4_xattr_list_entries(d, a.first, buffer, size);
      brelse(loc.bh);
    }
  }
  if (total >= 0 && ei->i_xattr_block) {
    int err;
    buffer_head* bh = read_block(inode, &err, -EIO);
    if (!bh) {
      total = err;
    } else {
      ssize_t n = ext4_xattr_list_entries(d, bh->b_data + ext4_xattr_block_header::size, buffer ? buffer + total : nullptr,
                               size - static_cast<size_t>(total));
      total = n < 0 ? n : total + n;
      brelse(bh);
    }
  }
  up_read(&ei->xattr_sem);
  return total;
}

namespace {

// Buffers one attribute change may dirty: the inode's record, the block it
// leaves and the one it takes (new or shared), a bitmap and a descriptor
// each for freeing and allocating, and the superblock.
constexpr int xattr_set_credits = 8;

// The inode area lacks room for the attribute: inline data that free
// enough of it move out into a block, and the attribute takes their place.
// -ENOSPC when they would not (the attribute then goes to the block).
int set_after_eviction(inode* inode, const ext4_xattr_request& r, ext4_xattr_inode_search* is) {
  if (!ext4_has_inline_data(inode)) return -ENOSPC;
  u32 needed = entry_len(static_cast<u32>(strlen(r.name)) + value_pad(r.len));
  int err = ext4_try_to_evict_inline_data(inode, &is->loc, needed);
  if (err) return err;
  is->s = ext4_xattr_search_state{};
  err = ext4_xattr_ibody_find(inode, r, is);
  return err ? err : ext4_xattr_ibody_set(inode, r, is);
}

}  // namespace

int ext4_xattr_set(inode* inode, int index, const char* name, const void* value, size_t len, int flags) {
  int retries = 0;
  for (;;) {
    int err;
    {
      // The change may push inline data out to a block.
      int credits = xattr_set_credits + (ext4_has_inline_data(inode) ? ext4_writepage_trans_blocks(inode) + 1 : 0);
      ext4_handle_guard handle(inode->i_sb, 7, credits);
      if (handle.err) return handle.err;
      err = ext4_xattr_set_handle(handle.h, inode, index, name, value, len, flags);
    }
    // Blocks freed by transactions now committing may make the room.
    if (err != -ENOSPC || !ext4_should_retry_alloc(inode->i_sb, &retries)) return err;
  }
}

int ext4_xattr_set_handle(jbd2_journal_handle*, inode* inode, int index, const char* name, const void* value,
                          size_t len, int flags) {
  if (!name) return -EINVAL;
  if (strlen(name) > XATTR_NAME_MAX) return -ERANGE;
  if (value && len > XATTR_SIZE_MAX) return -ENOSPC;
  super_block* sb = inode->i_sb;
  ext4_incore_inode* ei = EXT4_I(inode);
  down_write(&ei->xattr_sem);
  // Marking the inode dirty below must not try to grow its extra fields:
  // that takes xattr_sem too.
  bool no_expand = ext4_test_inode_state(inode, inode_state_no_expand);
  ext4_set_inode_state(inode, inode_state_no_expand);
  ext4_xattr_request r{index, name, value, static_cast<u32>(len)};
  ext4_xattr_block_search bs;
  ext4_xattr_inode_search is;
  ext4_inode_loc& loc = is.loc;
  int err = 0;
  // A record not yet on disk is laid down first: the attributes live in it.
  if (ext4_test_inode_state(inode, inode_state_new)) err = ext4_write_inode_record(inode, false);
  if (!err) err = ext4_get_inode_loc(inode, &loc);
  if (!err) err = ext4_journal_get_write_access(inode->i_sb, loc.bh);
  if (!err) err = ext4_xattr_ibody_find(inode, r, &is);
  if (!err && is.s.not_found) err = ext4_xattr_block_find(inode, r, &bs);
  if (!err) {
    bool present = !is.s.not_found || (bs.bh && !bs.s.not_found);
    if (!present && (flags & XATTR_REPLACE)) err = -ENODATA;
    else if (!present && !value) err = 1;  // nothing to remove
    else if (present && (flags & XATTR_CREATE)) err = -EEXIST;
  }
  if (!err) {
    if (!value) {
      err = !is.s.not_found ? ext4_xattr_ibody_set(inode, r, &is) : ext4_xattr_block_set(inode, r, &bs);
    } else {
      err = is.s.first ? ext4_xattr_ibody_set(inode, r, &is) : -ENOSPC;
      if (err == -ENOSPC && is.s.first) err = set_after_eviction(inode, r, &is);
      if (!err && bs.bh && !bs.s.not_found) {
        // Moved into the inode: the block's copy goes.
        ext4_xattr_request remove{index, name, nullptr, 0};
        err = ext4_xattr_block_set(inode, remove, &bs);
      } else if (err == -ENOSPC) {
        if (ei->i_xattr_block && !bs.bh) err = ext4_xattr_block_find(inode, r, &bs);
        else err = 0;
        if (!err) err = ext4_xattr_block_set(inode, r, &bs);
        if (!err && is.s.first && !is.s.not_found) {
          ext4_xattr_request remove{index, name, nullptr, 0};
          err = ext4_xattr_ibody_set(inode, remove, &is);
        }
      }
    }
    if (!err) {
      ext4_sb_info* sbi = EXT4_SB(sb);
      if (!(sbi->s_compat & compat_ext_attr) && !(err = ext4_journal_get_write_access(sb, sbi->s_sb_buffer))) {
        sbi->s_compat |= compat_ext_attr;
        u8* es = sbi->s_disk_super;
        ext4_put_le32(es + s_compat_features, ext4_le32(es + s_compat_features) | compat_ext_attr);
        ext4_superblock_csum_set(sb);
        ext4_dirty_metadata(sb, nullptr, sbi->s_sb_buffer);
      }
      inode->i_ctime = current_fs_time(sb);
      // A removal may have made the room growing the extra fields lacked.
      if (!value) no_expand = false;
      // Entries of the area may have moved under the inline data's.
      if (ei->i_inode_flags & inode_flag_inline_data) ext4_find_inline_data_nolock(inode, ext4_raw_inode(&loc));
      // The record (now holding the edited area) with its checksum.
      err = ext4_write_inode_record(inode, IS_SYNC(inode));
    }
  }
  if (err == 1) err = 0;
  brelse(bs.bh);
  brelse(loc.bh);
  if (!no_expand) ext4_clear_inode_state(inode, inode_state_no_expand);
  up_write(&ei->xattr_sem);
  return err;
}

// The inline data attribute lives in the inode's own area only: no room
// there is -ENOSPC (the caller then moves the data into a block), never a
// move into an attribute block. Removing it when absent is no change.
int ext4_xattr_ibody_inline_set(inode* inode, ext4_inode_loc* loc, const void* value, size_t len) {
  ext4_xattr_request r{ext4_xattr_index_system, "data", value, static_cast<u32>(len)};
  ext4_xattr_inode_search is;
  // The caller's record: is.loc is not released here.
  is.loc = *loc;
  int err = ext4_xattr_ibody_find(inode, r, &is);
  if (err) return err;
  if (!is.s.first) return -ENOSPC;
  if (!value && is.s.not_found) return -ENODATA;
  err = ext4_xattr_ibody_set(inode, r, &is);
  if (!err) ext4_find_inline_data_nolock(inode, ext4_raw_inode(loc));
  return err;
}

// The longest value the inline data attribute could take in the inode's
// own area now, as ext4_xattr_ibody_set would accept it: the free bytes between the
// entry list (with its end mark) and the values, plus what the attribute
// already holds, or less the new entry when it has none.
u32 get_max_inline_xattr_value_size(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  ext4_inode_loc loc{};
  if (ext4_get_inode_loc(inode, &loc)) {
    ext4_error_inode(inode, 0, "can't get inode location %lu", static_cast<unsigned long>(inode->i_ino));
    return 0;
  }
  ibody_area a = ibody_of(inode, &loc);
  s64 result = 0;
  if (!a.first) {
    result = 0;
  } else if (!(ei->i_state_bits & inode_state_xattr)) {
    result = (a.end - a.first) - 4 - static_cast<s64>(entry_len(4));
  } else if (!ext4_xattr_check_names(a.first, a.first, a.end)) {
    u32 min = static_cast<u32>(a.end - a.first);
    const u8* last = a.first;
    const u8* data = nullptr;
    for (; !is_last(last); last = next_entry(last)) {
      if (has_value(last) && value_offs(last) < min) min = value_offs(last);
      if (last[ext4_xattr_entry::name_index] == ext4_xattr_index_system && last[ext4_xattr_entry::name_len] == 4 && !memcmp(last + ext4_xattr_entry::name, "data", 4))
        data = last;
    }
    s64 free = static_cast<s64>(min) - (last - a.first) - 4;
    result = data ? free + (has_value(data) ? value_pad(value_size(data)) : 0) : free - static_cast<s64>(entry_len(4));
  }
  brelse(loc.bh);
  if (result < 4) return 0;
  return static_cast<u32>(result) & ~3u;
}

void ext4_xattr_delete_inode(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  // A dying inode's extra fields are not worth growing.
  ext4_set_inode_state(inode, inode_state_no_expand);
  if (!ei->i_xattr_block) return;
  buffer_head* bh = sb_bread(inode->i_sb, ei->i_xattr_block);
  if (!bh) {
    ext4_error_inode(inode, ei->i_xattr_block, "block %llu read error",
                     static_cast<unsigned long long>(ei->i_xattr_block));
    return;
  }
  if (ext4_le32(bh->b_data + ext4_xattr_block_header::magic) != xattr_magic || ext4_le32(bh->b_data + ext4_xattr_block_header::blocks) != 1) {
    ext4_error_inode(inode, ei->i_xattr_block, "bad block %llu", static_cast<unsigned long long>(ei->i_xattr_block));
  } else {
    ext4_xattr_release_block(inode, bh);
    ei->i_xattr_block = 0;
  }
  brelse(bh);
}

namespace {

// The free bytes of an area (values counting from base) and the bytes its
// entries take, without the end mark.
struct area_space {
  s64 free;
  u32 entries;
};

area_space ext4_xattr_free_space(const u8* base, const u8* first, const u8* end) {
  u32 min = static_cast<u32>(end - base);
  const u8* last = first;
  for (; !is_last(last); last = next_entry(last))
    if (has_value(last) && value_offs(last) < min) min = value_offs(last);
  return {static_cast<s64>(min) - (last - base) - 4, static_cast<u32>(last - first)};
}

// Moves the in-inode area's header and entries up by shift bytes, behind
// extra fields grown by as much; the values stay where they are, so their
// offsets (from the first entry) shrink. The free bytes of an area are
// zero, so the word behind the moved list still ends it.
void ext4_xattr_shift_entries(u8* raw, u16 extra, u32 shift, u32 entries) {
  u8* header = raw + EXT4_GOOD_OLD_INODE_SIZE + extra;
  for (u8* e = header + ext4_xattr_inode_header::size; !is_last(e); e = next_entry(e))
    if (has_value(e)) ext4_put_le16(e + ext4_xattr_entry::value_offset, static_cast<u16>(value_offs(e) - shift));
  memmove(header + shift, header, 4 + entries);
  memset(header, 0, shift);
}

// The inline data attribute must stay in the inode: its readers look
// nowhere else.
bool is_inline_data(const u8* e) {
  return e[ext4_xattr_entry::name_index] == ext4_xattr_index_system && e[ext4_xattr_entry::name_len] == 4 && !memcmp(e + ext4_xattr_entry::name, "data", 4);
}

// The in-inode entry to move into a block of free bytes room, when
// need bytes are still to be gained: the smallest that gains them all,
// else the last smaller one; nullptr when none fits.
const u8* entry_to_move(const u8* first, s64 room, u32 need) {
  const u8* large = nullptr;
  const u8* small = nullptr;
  u32 large_size = ~0u;
  for (const u8* e = first; !is_last(e); e = next_entry(e)) {
    if (is_inline_data(e)) continue;
    u32 size = value_pad(value_size(e)) + entry_len(e[ext4_xattr_entry::name_len]);
    if (size > room || size >= large_size) continue;
    if (size >= need) {
      large = e;
      large_size = size;
    } else {
      small = e;
    }
  }
  return large ? large : small;
}

// Moves one attribute from the inode into its block, then grows the extra
// fields by what its removal freed (at most need): the bytes gained, or a
// negative error. The block takes the copy first, so that a failure
// leaves the attribute where it was.
int move_one_to_block(inode* inode, const u8* entry_in_loc, ext4_inode_loc* loc, u32 need) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 n = entry_in_loc[ext4_xattr_entry::name_len];
  u32 size = value_size(entry_in_loc);
  u32 gain = entry_len(n) + value_pad(size);
  if (gain > need) gain = need;
  char* name = static_cast<char*>(kmalloc(n + 1, GFP_NOFS));
  u8* value = static_cast<u8*>(kmalloc(value_pad(size) + 1, GFP_NOFS));
  if (!name || !value) {
    kfree(name);
    kfree(value);
    return -ENOMEM;
  }
  ibody_area a = ibody_of(inode, loc);
  memcpy(name, entry_in_loc + ext4_xattr_entry::name, n);
  name[n] = 0;
  memcpy(value, a.first + value_offs(entry_in_loc), size);
  ext4_xattr_request r{entry_in_loc[ext4_xattr_entry::name_index], name, value, size};
  ext4_xattr_block_search bs;
  int err = ext4_xattr_block_find(inode, r, &bs);
  if (!err) err = ext4_xattr_block_set(inode, r, &bs);
  brelse(bs.bh);
  if (!err) {
    ext4_xattr_request remove{r.index, name, nullptr, 0};
    // The caller's record: is.loc is not released here.
    ext4_xattr_inode_search is;
    is.loc = *loc;
    err = ext4_xattr_ibody_find(inode, remove, &is);
    if (!err && is.s.not_found) err = -EIO;
    if (!err) err = ext4_xattr_ibody_set(inode, remove, &is);
  }
  area_space sp{};
  if (!err) {
    a = ibody_of(inode, loc);
    sp = ext4_xattr_free_space(a.first, a.first, a.end);
    // Values overlapping the entries (a damaged area) leave too little.
    if (sp.free < static_cast<s64>(gain)) err = -EIO;
  }
  if (!err) {
    ext4_xattr_shift_entries(ext4_raw_inode(loc), ei->extra_isize, gain, sp.entries);
    ei->extra_isize = static_cast<u16>(ei->extra_isize + gain);
  }
  kfree(name);
  kfree(value);
  return err ? err : static_cast<int>(gain);
}

// The inline data attribute moved with the area: its place is found
// again.
void refresh_inline(inode* inode, ext4_inode_loc* loc) {
  if (EXT4_I(inode)->i_inode_flags & inode_flag_inline_data) ext4_find_inline_data_nolock(inode, ext4_raw_inode(loc));
}

// One attempt at growing the extra fields to want: 0 when done, 1 when
// attributes would have to move and no block can take them.
int expand_to(inode* inode, u16 want) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (ei->extra_isize >= want) return 0;
  ext4_inode_loc loc{};
  int err = ext4_get_inode_loc(inode, &loc);
  if (err) return err;
  ibody_area a = ibody_of(inode, &loc);
  if (!a.first || EXT4_GOOD_OLD_INODE_SIZE + want + 4u > EXT4_SB(inode->i_sb)->s_inode_size) {
    brelse(loc.bh);
    return 1;
  }
  // A damaged area is left alone: moving its entries would spread it.
  if (ext4_xattr_check_names(a.first, a.first, a.end)) {
    brelse(loc.bh);
    return -EIO;
  }
  area_space sp = ext4_xattr_free_space(a.first, a.first, a.end);
  if (sp.free >= want) {
    ext4_xattr_shift_entries(ext4_raw_inode(&loc), ei->extra_isize, want - ei->extra_isize, sp.entries);
    ei->extra_isize = want;
    refresh_inline(inode, &loc);
    brelse(loc.bh);
    return 0;
  }
  // The block must take entries: its free bytes (a whole block when the
  // inode has none yet).
  s64 room = inode->i_sb->s_blocksize;
  if (ei->i_xattr_block) {
    buffer_head* bh = read_block(inode, &err, -EIO);
    if (!bh) {
      brelse(loc.bh);
      return err;
    }
    room = ext4_xattr_free_space(bh->b_data, bh->b_data + ext4_xattr_block_header::size, bh->b_data + bh->b_size).free;
    brelse(bh);
  }
  if (room < want) {
    brelse(loc.bh);
    return 1;
  }
  u32 need = want - ei->extra_isize;
  while (need && !err) {
    a = ibody_of(inode, &loc);
    const u8* e = entry_to_move(a.first, room, need);
    if (!e) {
      err = 1;
      break;
    }
    room -= value_pad(value_size(e)) + entry_len(e[ext4_xattr_entry::name_len]);
    int gained = move_one_to_block(inode, e, &loc, need);
    if (gained < 0) err = gained;
    else need -= static_cast<u32>(gained);
  }
  refresh_inline(inode, &loc);
  brelse(loc.bh);
  return err;
}

}  // namespace

int ext4_expand_extra_isize_ea(inode* inode, u16 want) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u16 minimum = ext4_le16(EXT4_SB(inode->i_sb)->s_disk_super + s_min_extra_inode_size);
  down_write(&ei->xattr_sem);
  // Marking the inode dirty while attributes move must not come back here.
  bool no_expand = ext4_test_inode_state(inode, inode_state_no_expand);
  ext4_set_inode_state(inode, inode_state_no_expand);
  int err = expand_to(inode, want);
  // Short of room for the wanted size: the volume's minimum may still fit.
  if (err == 1 && minimum && minimum < want) err = expand_to(inode, minimum);
  if (!no_expand) ext4_clear_inode_state(inode, inode_state_no_expand);
  up_write(&ei->xattr_sem);
  return err == 1 ? -1 : err;
}

}  // namespace zelvo
