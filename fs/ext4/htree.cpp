// Hashed directory index: the root (block 0, behind "." and "..") and at
// most one level of nodes map hash ranges to leaf blocks. A probe walks from
// the root to the leaf of a name's hash; lookups and removals search that
// leaf (and the next ones while their hash continues); additions split a
// full leaf in two by hash, grow the index by a node when its bottom block
// is full, and turn a full one-block directory into an indexed one.
#include "ext4.h"

#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// ---- Index records, as byte offsets into their blocks ----

// One index entry: where a hash range starts (bit 0: it continues the
// range before) and the directory block below it.
struct dx_entry {
  static constexpr u32 hash = 0;
  static constexpr u32 block = 4;
  static constexpr u32 size = 8;
};
// Held by the first entry of every index block in place of its hash.
struct dx_countlimit {
  static constexpr u32 limit = 0;
  static constexpr u32 count = 2;
};
// Block 0: "." (12 bytes) and "..", whose record spans the rest of the
// block and hides the info record and the entries after its name.
struct dx_root {
  static constexpr u32 dot_rec_len = 4;
  static constexpr u32 dotdot_rec_len = 16;
  static constexpr u32 info = 24;
  static constexpr u32 reserved_zero = 24;
  static constexpr u32 hash_version = 28;
  static constexpr u32 info_length = 29;
  static constexpr u32 indirect_levels = 30;
  static constexpr u32 unused_flags = 31;
};
// An interior block: one unused record spanning the block, then entries.
struct dx_node {
  static constexpr u32 fake_rec_len = 4;
  static constexpr u32 entries = 8;
};
// The info record this system writes, and so the entries' place in the root.
constexpr u32 dx_info_length = 8;
constexpr u32 dx_root_entries = dx_root::info + dx_info_length;
// With metadata checksums: reserved word and checksum after the last slot.
constexpr u32 dx_tail_size = 8;

u32 dx_get_block(const u8* e) { return ext4_le32(e + dx_entry::block) & 0x00FFFFFF; }
void dx_set_block(u8* e, u32 block) { ext4_put_le32(e + dx_entry::block, block); }
u32 dx_get_hash(const u8* e) { return ext4_le32(e + dx_entry::hash); }
u32 dx_get_count(const u8* entries) { return ext4_le16(entries + dx_countlimit::count); }
u32 dx_get_limit(const u8* entries) { return ext4_le16(entries + dx_countlimit::limit); }
void dx_set_count(u8* entries, u32 n) { ext4_put_le16(entries + dx_countlimit::count, static_cast<u16>(n)); }
void dx_set_limit(u8* entries, u32 n) { ext4_put_le16(entries + dx_countlimit::limit, static_cast<u16>(n)); }

bool csum_on(inode* dir) { return ext4_has_metadata_csum(dir->i_sb); }

u32 dx_root_limit(inode* dir, u32 info_length) {
  u32 tail = csum_on(dir) ? dx_tail_size : 0;
  return (dir->i_sb->s_blocksize - dx_root::info - info_length - tail) / dx_entry::size;
}
u32 dx_node_limit(inode* dir) {
  u32 tail = csum_on(dir) ? dx_tail_size : 0;
  return (dir->i_sb->s_blocksize - dx_node::entries - tail) / dx_entry::size;
}

// Where limit and count sit in an index block, or -1 when the block is no
// index block (a node: one empty record over the block; the root: "." and
// ".." spanning the rest, with an 8-byte info record).
int dx_count_offset(inode* dir, const u8* block) {
  u32 bs = dir->i_sb->s_blocksize;
  if (ext4_le16(block + dx_node::fake_rec_len) == bs) return dx_node::entries;
  if (ext4_le16(block + dx_root::dot_rec_len) == 12 && ext4_le16(block + dx_root::dotdot_rec_len) == bs - 12 &&
      ext4_le32(block + dx_root::reserved_zero) == 0 && block[dx_root::info_length] == dx_info_length)
    return dx_root_entries;
  return -1;
}

u32 ext4_dx_csum(inode* dir, const u8* block, u32 count_offset, u32 count, const u8* tail) {
  ext4_sb_info* sbi = EXT4_SB(dir->i_sb);
  u32 csum = ext4_chksum(sbi, EXT4_I(dir)->i_checksum_seed, block, count_offset + count * dx_entry::size);
  csum = ext4_chksum(sbi, csum, tail, 4);
  u8 zero[4] = {};
  return ext4_chksum(sbi, csum, zero, 4);
}

// The tail of an index block, or null (reported) when the block has none.
u8* dx_tail(inode* dir, u8* block, u32* count_offset) {
  int off = dx_count_offset(dir, block);
  if (off < 0) {
    ext4_error_inode(dir, 0, "dir seems corrupt?  Run e2fsck -D.");
    return nullptr;
  }
  u32 limit = dx_get_limit(block + off);
  if (off + limit * dx_entry::size > dir->i_sb->s_blocksize - dx_tail_size) {
    warn_no_space_for_csum(dir);
    return nullptr;
  }
  *count_offset = static_cast<u32>(off);
  return block + off + limit * dx_entry::size;
}

bool ext4_dx_csum_verify(inode* dir, u8* block) {
  if (!csum_on(dir)) return true;
  u32 off;
  u8* t = dx_tail(dir, block, &off);
  if (!t) return true;
  return ext4_le32(t + 4) == ext4_dx_csum(dir, block, off, dx_get_count(block + off), t);
}

// Stores the checksum of an index block in its tail, if it has one.
void ext4_dx_csum_set(inode* dir, u8* block) {
  if (!csum_on(dir)) return;
  u32 off;
  if (u8* t = dx_tail(dir, block, &off)) {
    ext4_put_le32(t, 0);
    ext4_put_le32(t + 4, ext4_dx_csum(dir, block, off, dx_get_count(block + off), t));
  }
}


struct dx_frame {
  buffer_head* bh;
  u8* entries;
  u8* at;
};

void dx_release(dx_frame* frames) {
  for (int i = 0; i < 2; ++i) {
    brelse(frames[i].bh);
    frames[i].bh = nullptr;
  }
}

enum class dirblock_kind { index, entries };

// Reads block index of the directory and checks it as the kind asked for:
// an index block against its index checksum, a leaf against its tail.
buffer_head* __ext4_read_dirblock(inode* dir, u32 index, dirblock_kind kind, int* err) {
  *err = 0;
  buffer_head* bh = ext4_bread(dir, index, err);
  if (!bh) {
    if (!*err) {
      ext4_error_inode(dir, index, "Directory hole found");
      *err = -EIO;
    }
    return nullptr;
  }
  u8* block = reinterpret_cast<u8*>(bh->b_data);
  bool is_index = (EXT4_I(dir)->i_inode_flags & inode_flag_index) &&
                  (index == 0 || ext4_le16(block + dx_node::fake_rec_len) == dir->i_sb->s_blocksize);
  if (kind == dirblock_kind::index) {
    if (!is_index) {
      ext4_error_inode(dir, index, "directory leaf block found instead of index block");
      brelse(bh);
      *err = -EIO;
      return nullptr;
    }
    if (!ext4_dx_csum_verify(dir, block)) {
      ext4_error_inode(dir, index, "Directory index failed checksum");
      brelse(bh);
      *err = -EIO;
      return nullptr;
    }
    return bh;
  }
  if (!is_index && !ext4_dirent_csum_verify(dir, block)) {
    ext4_error_inode(dir, index, "Directory block failed checksum");
    brelse(bh);
    *err = -EIO;
    return nullptr;
  }
  return bh;
}

// The hash request of the directory's stored version (plus the volume's
// unsigned-character offset for the three stored versions).
void hash_request(inode* dir, u32 stored_version, dx_hash_info* hinfo) {
  ext4_sb_info* sbi = EXT4_SB(dir->i_sb);
  hinfo->hash_version = static_cast<int>(stored_version);
  if (stored_version <= dx_hash_tea) hinfo->hash_version += static_cast<int>(sbi->s_hash_unsigned);
  hinfo->seed = sbi->s_hash_seed;
}

// The entry whose range holds hash: the last one whose hash is not above it.
u8* dx_search(u8* entries, u32 count, u32 hash) {
  u32 lo = 1, hi = count - 1;
  while (lo <= hi && hi < count) {
    u32 mid = lo + (hi - lo) / 2;
    if (dx_get_hash(entries + mid * dx_entry::size) > hash) hi = mid - 1;
    else lo = mid + 1;
  }
  return entries + (lo - 1) * dx_entry::size;
}

// From the root down to the bottom index level for the name's hash (or for
// hinfo->hash when no name is given); the bottom frame, or null with *err.
dx_frame* dx_probe(inode* dir, const char* name, u32 len, dx_hash_info* hinfo, dx_frame* frames, int* err) {
  super_block* sb = dir->i_sb;
  frames[0] = frames[1] = {};
  buffer_head* bh = __ext4_read_dirblock(dir, 0, dirblock_kind::index, err);
  if (!bh) return nullptr;
  u8* root = reinterpret_cast<u8*>(bh->b_data);
  frames[0].bh = bh;
  u32 version = root[dx_root::hash_version], info_length = root[dx_root::info_length];
  u32 levels = root[dx_root::indirect_levels];
  u8* entries;
  dx_frame* frame = frames;
  if (version > dx_hash_tea) {
    ext4_warning(sb, "Unrecognised inode hash code %d", static_cast<int>(version));
    goto corrupt;
  }
  hash_request(dir, version, hinfo);
  if (name) ext4fs_dirhash(name, len, hinfo);
  if (root[dx_root::unused_flags] & 1) {
    ext4_warning(sb, "Unimplemented inode hash flags: %#06x", root[dx_root::unused_flags]);
    goto corrupt;
  }
  if (levels > 1) {
    ext4_warning(sb, "Unimplemented inode hash depth: %#06x", levels);
    goto corrupt;
  }
  entries = root + dx_root::info + info_length;
  if (dx_get_limit(entries) != dx_root_limit(dir, info_length)) {
    ext4_warning(sb, "dx entry: limit != root limit");
    goto corrupt;
  }
  for (;;) {
    u32 count = dx_get_count(entries);
    if (!count || count > dx_get_limit(entries)) {
      ext4_warning(sb, "dx entry: no count or count > limit");
      goto corrupt;
    }
    frame->entries = entries;
    frame->at = dx_search(entries, count, hinfo->hash);
    if (frame == frames + levels) return frame;
    ++frame;
    frame->bh = __ext4_read_dirblock(dir, dx_get_block(frame[-1].at), dirblock_kind::index, err);
    if (!frame->bh) {
      dx_release(frames);
      return nullptr;
    }
    entries = reinterpret_cast<u8*>(frame->bh->b_data) + dx_node::entries;
    if (dx_get_limit(entries) != dx_node_limit(dir)) {
      ext4_warning(sb, "dx entry: limit != node limit");
      goto corrupt;
    }
  }
corrupt:
  dx_release(frames);
  *err = err_bad_dx_dir;
  ext4_warning(sb, "Corrupt dir inode %lu, running e2fsck is recommended.", static_cast<unsigned long>(dir->i_ino));
  return nullptr;
}

// Moves the path to the next leaf: 1 when it moved and the leaf may hold
// hash (its range continues hash, or hash has bit 0 set: any leaf), 0
// when not, or a read error. *start_hash (when asked for) is where the
// next range starts, 0xFFFFFFFF when no range follows.
int ext4_htree_next_block(inode* dir, u32 hash, dx_frame* frame, dx_frame* frames, u32* start_hash = nullptr) {
  dx_frame* p = frame;
  int reload = 0;
  if (start_hash) *start_hash = ~0u;
  for (;;) {
    p->at += dx_entry::size;
    if (p->at < p->entries + dx_get_count(p->entries) * dx_entry::size) break;
    if (p == frames) return 0;
    --p;
    ++reload;
  }
  u32 start = dx_get_hash(p->at);
  if (start_hash) *start_hash = start;
  if (!(hash & 1) && (start & ~1u) != hash) return 0;
  while (reload--) {
    int err;
    buffer_head* bh = __ext4_read_dirblock(dir, dx_get_block(p->at), dirblock_kind::index, &err);
    if (!bh) return err;
    ++p;
    brelse(p->bh);
    p->bh = bh;
    p->entries = p->at = reinterpret_cast<u8*>(bh->b_data) + dx_node::entries;
  }
  return 1;
}

// Collects the names of one leaf whose hash pair is at least (start_hash,
// start_minor_hash) into the open directory's name tree; the count or an
// error. A damaged entry ends the leaf: the names before it count.
int htree_dirblock_to_tree(file* dir_file, inode* dir, u32 block, dx_hash_info* hinfo, u32 start_hash,
                           u32 start_minor_hash) {
  int err;
  buffer_head* bh = __ext4_read_dirblock(dir, block, dirblock_kind::entries, &err);
  if (!bh) return err;
  const u8* data = reinterpret_cast<const u8*>(bh->b_data);
  u32 size = dir->i_sb->s_blocksize;
  int count = 0;
  for (u32 off = 0; off < size - 8;) {
    const u8* de = data + off;
    if (ext4_check_dir_entry(dir, nullptr, de, data, size, block * size + off, bh->b_blocknr)) {
      dir_file->f_pos = (dir_file->f_pos | static_cast<s64>(size - 1)) + 1;
      break;
    }
    ext4_dir_entry e = ext4_dirent_at(de);
    off += e.rec_len;
    if (!e.inode) continue;
    ext4fs_dirhash(e.name, e.name_len, hinfo);
    if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash)) continue;
    err = ext4_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de);
    if (err) {
      brelse(bh);
      return err;
    }
    ++count;
  }
  brelse(bh);
  return count;
}

// "." and ".." of the index root, with the hash pairs (0, 0) and (2, 0)
// they are listed under, when the start pair has not passed them. The
// probe checked only the index behind them: a damaged record is reported
// and left out.
int store_dots(file* dir_file, inode* dir, buffer_head* bh, u32 start_hash, u32 start_minor_hash) {
  const u8* root = reinterpret_cast<const u8*>(bh->b_data);
  u32 size = dir->i_sb->s_blocksize;
  if (ext4_check_dir_entry(dir, nullptr, root, root, size, 0, bh->b_blocknr)) return 0;
  u32 dotdot = ext4_dirent_at(root).rec_len;
  int count = 0;
  if (!start_hash && !start_minor_hash) {
    int err = ext4_htree_store_dirent(dir_file, 0, 0, root);
    if (err) return err;
    ++count;
  }
  if ((start_hash < 2 || (start_hash == 2 && !start_minor_hash)) && dotdot + 12 <= size &&
      !ext4_check_dir_entry(dir, nullptr, root + dotdot, root, size, dotdot, bh->b_blocknr)) {
    int err = ext4_htree_store_dirent(dir_file, 2, 0, root + dotdot);
    if (err) return err;
    ++count;
  }
  return count;
}

}  // namespace

int ext4_htree_fill_tree(file* dir_file, u32 start_hash, u32 start_minor_hash, u32* next_hash) {
  inode* dir = file_inode(dir_file);
  dx_hash_info hinfo{};
  *next_hash = ~0u;
  if (!(EXT4_I(dir)->i_inode_flags & inode_flag_index)) {
    // One block without an index: its names hash with the volume's default.
    hash_request(dir, EXT4_SB(dir->i_sb)->s_default_hash_version, &hinfo);
    return htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
  }
  hinfo.hash = start_hash;
  dx_frame frames[2];
  int err;
  dx_frame* frame = dx_probe(dir, nullptr, 0, &hinfo, frames, &err);
  if (!frame) return err;
  int count = store_dots(dir_file, dir, frames[0].bh, start_hash, start_minor_hash);
  // Whole leaves until a range starts that does not continue the last
  // one's hash, so that a chain of equal hashes is never cut in two.
  while (count >= 0) {
    int ret = htree_dirblock_to_tree(dir_file, dir, dx_get_block(frame->at), &hinfo, start_hash, start_minor_hash);
    if (ret < 0) {
      count = ret;
      break;
    }
    count += ret;
    u32 next_start;
    ret = ext4_htree_next_block(dir, 1, frame, frames, &next_start);
    *next_hash = next_start;
    if (ret < 0) count = ret;
    if (ret <= 0 || (count && !(next_start & 1))) break;
  }
  dx_release(frames);
  return count;
}

namespace {

// Inserts (hash, block) after the frame's current entry.
void dx_insert_block(dx_frame* frame, u32 hash, u32 block) {
  u8* entries = frame->entries;
  u32 count = dx_get_count(entries);
  u8* next = frame->at + dx_entry::size;
  memmove(next + dx_entry::size, next, static_cast<size_t>(entries + count * dx_entry::size - next));
  ext4_put_le32(next, hash);
  dx_set_block(next, block);
  dx_set_count(entries, count + 1);
}

struct dx_map_entry {
  u32 hash;
  u32 offs;
  u32 size;
};

// Splits the full leaf *bh in two by hash: the upper half of the hashes
// moves to a new block at the directory's end, indexed after the frame's
// entry. *bh becomes the leaf the name (of hinfo's hash) belongs in; the
// place for it in that leaf is returned, or null with *err.
u8* do_split(inode* dir, buffer_head** bh, dx_frame* frame, dx_hash_info* hinfo, int* err) {
  u32 bs = dir->i_sb->s_blocksize;
  u32 end = bs - (csum_on(dir) ? 12 : 0);
  u32 newblock = static_cast<u32>(dir->i_size >> dir->i_blkbits);
  buffer_head* bh2 = ext4_append(dir, err);
  if (!bh2) {
    brelse(*bh);
    *bh = nullptr;
    return nullptr;
  }
  *err = ext4_journal_get_write_access(dir->i_sb, *bh);
  if (!*err) *err = ext4_journal_get_write_access(dir->i_sb, frame->bh);
  if (*err) {
    brelse(bh2);
    brelse(*bh);
    *bh = nullptr;
    return nullptr;
  }
  u8* data1 = reinterpret_cast<u8*>((*bh)->b_data);
  u8* data2 = reinterpret_cast<u8*>(bh2->b_data);
  auto* map = static_cast<dx_map_entry*>(kmalloc(bs / 12 * sizeof(dx_map_entry), GFP_NOFS));
  if (!map) {
    brelse(bh2);
    brelse(*bh);
    *bh = nullptr;
    *err = -ENOMEM;
    return nullptr;
  }
  // The names of the leaf with their hashes, sorted by hash.
  u32 count = 0;
  u32 leaf_end = ext4_dir_leaf_end(dir, data1);
  for (u32 off = 0; off + 12 <= leaf_end && count < bs / 12;) {
    ext4_dir_entry e = ext4_dirent_at(data1 + off);
    if (e.rec_len < 12 || off + e.rec_len > leaf_end) break;
    if (e.name_len && e.inode) {
      dx_hash_info h = *hinfo;
      ext4fs_dirhash(e.name, e.name_len, &h);
      map[count++] = {h.hash, off, e.rec_len};
    }
    off += e.rec_len;
  }
  for (u32 i = 1; i < count; ++i) {
    dx_map_entry m = map[i];
    u32 j = i;
    for (; j > 0 && map[j - 1].hash > m.hash; --j) map[j] = map[j - 1];
    map[j] = m;
  }
  // From the top hash down, the names that fill half a block move.
  u32 size = 0, move = 0;
  for (u32 i = count; i-- > 0;) {
    if (size + map[i].size / 2 > bs / 2) break;
    size += map[i].size;
    ++move;
  }
  if (move >= count) move = count - 1;
  if (!move) move = 1;
  u32 split = count - move;
  u32 hash2 = map[split].hash;
  u32 continued = split > 0 && hash2 == map[split - 1].hash ? 1 : 0;
  // Move them to the new block, packed.
  u32 pos = 0, last2 = 0;
  for (u32 i = split; i < count; ++i) {
    u8* de = data1 + map[i].offs;
    u32 rec = dir_rec_len(de[6]);
    memcpy(data2 + pos, de, rec);
    ext4_put_le16(data2 + pos + 4, static_cast<u16>(rec));
    ext4_put_le32(de, 0);
    last2 = pos;
    pos += rec;
  }
  ext4_put_le16(data2 + last2 + 4, static_cast<u16>(end - last2));
  // Pack what stays.
  u32 last1 = 0;
  pos = 0;
  for (u32 off = 0; off + 12 <= leaf_end;) {
    ext4_dir_entry e = ext4_dirent_at(data1 + off);
    if (e.rec_len < 12 || off + e.rec_len > leaf_end) break;
    u32 next = off + e.rec_len;
    if (e.inode && e.name_len) {
      u32 rec = dir_rec_len(e.name_len);
      if (pos != off) memmove(data1 + pos, data1 + off, rec);
      ext4_put_le16(data1 + pos + 4, static_cast<u16>(rec));
      last1 = pos;
      pos += rec;
    }
    off = next;
  }
  if (pos) {
    ext4_put_le16(data1 + last1 + 4, static_cast<u16>(end - last1));
  } else {
    ext4_put_le32(data1, 0);
    ext4_put_le16(data1 + 4, static_cast<u16>(end));
    data1[6] = 0;
  }
  kfree(map);
  if (csum_on(dir)) {
    initialize_dirent_tail(data1, bs);
    initialize_dirent_tail(data2, bs);
  }
  u8* place;
  if (hinfo->hash >= hash2) {
    buffer_head* t = *bh;
    *bh = bh2;
    bh2 = t;
    place = data2 + last2;
  } else {
    place = data1 + last1;
  }
  dx_insert_block(frame, hash2 + continued, newblock);
  ext4_handle_dirty_dirent_node(dir, bh2);
  ext4_handle_dirty_dx_node(dir, frame->bh);
  brelse(bh2);
  return place;
}

}  // namespace

void ext4_handle_dirty_dx_node(inode* dir, buffer_head* bh) {
  ext4_dx_csum_set(dir, bh->b_data);
  ext4_dirty_metadata(dir->i_sb, dir, bh);
}

bool ext4_is_dx_dir(inode* dir) {
  return ext4_has_compat(dir->i_sb, compat_dir_index) && (EXT4_I(dir)->i_inode_flags & inode_flag_index);
}

int ext4_dx_find_entry(inode* dir, const char* name, u32 len, buffer_head** out, u32* offset, u32* prev) {
  dx_frame frames[2];
  dx_hash_info hinfo{};
  int err;
  dx_frame* frame = dx_probe(dir, name, len, &hinfo, frames, &err);
  if (!frame) return err;
  for (;;) {
    buffer_head* bh = __ext4_read_dirblock(dir, dx_get_block(frame->at), dirblock_kind::entries, &err);
    if (!bh) break;
    int found = search_dir(dir, bh, name, len, offset, prev);
    if (found > 0) {
      dx_release(frames);
      *out = bh;
      return 0;
    }
    brelse(bh);
    err = found < 0 ? -EIO : ext4_htree_next_block(dir, hinfo.hash, frame, frames);
    if (err <= 0) {
      if (!err) err = -ENOENT;
      break;
    }
  }
  dx_release(frames);
  return err;
}

int ext4_dx_add_entry(inode* dir, const char* name, u32 len, u32 ino, u8 type) {
  super_block* sb = dir->i_sb;
  dx_frame frames[2];
  dx_hash_info hinfo{};
  int err;
  dx_frame* frame = dx_probe(dir, name, len, &hinfo, frames, &err);
  if (!frame) return err;
  buffer_head* bh = __ext4_read_dirblock(dir, dx_get_block(frame->at), dirblock_kind::entries, &err);
  u8* place = nullptr;
  if (!bh) goto out;
  err = add_dirent_to_buf(dir, bh, name, len, ino, type, nullptr);
  if (err != -ENOSPC) goto out;
  if (dx_get_count(frame->entries) == dx_get_limit(frame->entries)) {
    // The bottom index block is full: the index grows by a node.
    bool two_levels = frame != frames;
    if (two_levels && dx_get_count(frames[0].entries) == dx_get_limit(frames[0].entries)) {
      ext4_warning(sb, "Directory index full!");
      err = -ENOSPC;
      goto out;
    }
    // The node split and the root (or its only node) change.
    err = ext4_journal_get_write_access(sb, frame->bh);
    if (!err && two_levels) err = ext4_journal_get_write_access(sb, frames[0].bh);
    if (err) goto out;
    u32 newblock = static_cast<u32>(dir->i_size >> dir->i_blkbits);
    buffer_head* bh2 = ext4_append(dir, &err);
    if (!bh2) goto out;
    u8* node2 = reinterpret_cast<u8*>(bh2->b_data);
    memset(node2, 0, sb->s_blocksize);
    ext4_put_le16(node2 + dx_node::fake_rec_len, static_cast<u16>(sb->s_blocksize));
    u8* entries2 = node2 + dx_node::entries;
    u8* entries = frame->entries;
    u32 count = dx_get_count(entries);
    if (two_levels) {
      // Half of the node's entries go to the new node, indexed in the root.
      u32 keep = count / 2, moved = count - keep;
      u32 hash2 = dx_get_hash(entries + keep * dx_entry::size);
      memcpy(entries2, entries + keep * dx_entry::size, moved * dx_entry::size);
      dx_set_count(entries, keep);
      dx_set_count(entries2, moved);
      dx_set_limit(entries2, dx_node_limit(dir));
      buffer_head* other = bh2;
      if (frame->at >= entries + keep * dx_entry::size) {
        frame->at = entries2 + (frame->at - entries - keep * dx_entry::size);
        frame->entries = entries2;
        other = frame->bh;
        frame->bh = bh2;
      }
      dx_insert_block(frames, hash2, newblock);
      ext4_handle_dirty_dx_node(dir, other);
      brelse(other);
    } else {
      // The root's entries move to the first node; the root points to it.
      memcpy(entries2, entries, count * dx_entry::size);
      dx_set_limit(entries2, dx_node_limit(dir));
      dx_set_count(entries, 1);
      dx_set_block(entries, newblock);
      reinterpret_cast<u8*>(frames[0].bh->b_data)[dx_root::indirect_levels] = 1;
      frames[1] = {bh2, entries2, entries2 + (frame->at - entries)};
      frame = frames + 1;
    }
    ext4_handle_dirty_dx_node(dir, frames[0].bh);
  }
  place = do_split(dir, &bh, frame, &hinfo, &err);
  if (place) err = add_dirent_to_buf(dir, bh, name, len, ino, type, place);
out:
  brelse(bh);
  dx_release(frames);
  return err;
}

int make_indexed_dir(inode* dir, buffer_head* bh, const char* name, u32 len, u32 ino, u8 type) {
  u32 bs = dir->i_sb->s_blocksize;
  u32 end = bs - (csum_on(dir) ? 12 : 0);
  u8* root = reinterpret_cast<u8*>(bh->b_data);
  u32 dot_len = ext4_le16(root + 4);
  u32 dotdot_end = dot_len + ext4_le16(root + dot_len + 4);
  if (dot_len != 12 || dotdot_end >= end) {
    ext4_error_inode(dir, 0, "invalid rec_len for '..'");
    brelse(bh);
    return -EIO;
  }
  int err = ext4_journal_get_write_access(dir->i_sb, bh);
  if (err) {
    brelse(bh);
    return err;
  }
  buffer_head* bh2 = ext4_append(dir, &err);
  if (!bh2) {
    brelse(bh);
    return err;
  }
  EXT4_I(dir)->i_inode_flags |= inode_flag_index;
  mark_inode_dirty(dir);
  // The names after ".." move to block 1, the last stretched to the end.
  u8* data1 = reinterpret_cast<u8*>(bh2->b_data);
  u32 moved = end - dotdot_end;
  memcpy(data1, root + dotdot_end, moved);
  for (u32 off = 0; off < moved;) {
    u32 rec = ext4_le16(data1 + off + 4);
    if (rec < 12 || off + rec >= moved) {
      ext4_put_le16(data1 + off + 4, static_cast<u16>(end - off));
      break;
    }
    off += rec;
  }
  if (csum_on(dir)) initialize_dirent_tail(data1, bs);
  // Block 0 becomes the root: ".." spans the block, the index hides in it.
  ext4_put_le16(root + dx_root::dotdot_rec_len, static_cast<u16>(bs - 12));
  memset(root + dx_root::info, 0, bs - dx_root::info);
  ext4_sb_info* sbi = EXT4_SB(dir->i_sb);
  root[dx_root::hash_version] = static_cast<u8>(sbi->s_default_hash_version);
  root[dx_root::info_length] = dx_info_length;
  u8* entries = root + dx_root_entries;
  dx_set_limit(entries, dx_root_limit(dir, dx_info_length));
  dx_set_count(entries, 1);
  dx_set_block(entries, 1);
  dx_hash_info hinfo{};
  hash_request(dir, sbi->s_default_hash_version, &hinfo);
  ext4fs_dirhash(name, len, &hinfo);
  dx_frame frames[2] = {{bh, entries, entries}, {}};
  ext4_handle_dirty_dx_node(dir, bh);
  ext4_handle_dirty_dirent_node(dir, bh2);
  u8* place = do_split(dir, &bh2, frames, &hinfo, &err);
  if (place) err = add_dirent_to_buf(dir, bh2, name, len, ino, type, place);
  brelse(bh2);
  dx_release(frames);
  return err;
}

}  // namespace zelvo
