// FAT directories: walking entries, decoding short names and long-name
// slot runs into display names, listing (readdir and the listing ioctls),
// searching a name, writing and removing the entries of a name (growing the
// directory by up to two clusters) and creating a new directory's cluster.
#include "fat.h"

#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u8 MSDOS_DOT[MSDOS_NAME + 1] = ".          ";
constexpr u8 MSDOS_DOTDOT[MSDOS_NAME + 1] = "..         ";
constexpr u32 DT_DIR_TYPE = 4;
constexpr u32 DT_REG_TYPE = 8;
// The long-name work buffer: the UTF-16 name, then its converted text.
constexpr int FAT_MAX_UNI_SIZE = (20 * 13 + 1) * static_cast<int>(sizeof(wchar_t16));
constexpr int FAT_WORK_SIZE = static_cast<int>(PATH_MAX);
constexpr int FAT_MAX_SHORT_SIZE = (8 + 1 + 3 + 1) * NLS_MAX_CHARSET_SIZE;

bool is_free(const u8* name) { return name[0] == DELETED_FLAG || name[0] == IS_FREE_BYTE; }

s64 fat_make_i_pos(super_block* sb, buffer_head* bh, fat_dir_entry* de) {
  return (static_cast<s64>(bh->b_blocknr) << MSDOS_SB(sb)->dir_per_block_bits) |
         (de - reinterpret_cast<fat_dir_entry*>(bh->b_data));
}

// Reads ahead the rest of a directory cluster when its first block is met.
void fat_dir_readahead(inode* dir, u64 iblock, u64 phys) {
  super_block* sb = dir->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  if ((iblock & (v->sec_per_clus - 1)) || v->sec_per_clus == 1) return;
  if (!is_fat32(v) && dir->i_ino == MSDOS_ROOT_INO) return;
  buffer_head* bh = sb_find_get_block(sb, phys);
  if (!bh || !buffer_uptodate(bh))
    for (u32 sec = 0; sec < v->sec_per_clus; sec++) sb_breadahead(sb, phys + sec);
  brelse(bh);
}

int fat__get_entry(inode* dir, s64* pos, buffer_head** bh, fat_dir_entry** de) {
  super_block* sb = dir->i_sb;
  for (;;) {
    brelse(*bh);
    *bh = nullptr;
    u64 iblock = static_cast<u64>(*pos) >> sb->s_blocksize_bits;
    u64 phys;
    unsigned long mapped_blocks;
    int err = fat_bmap(dir, iblock, &phys, &mapped_blocks, 0);
    if (err || !phys) return -1;
    fat_dir_readahead(dir, iblock, phys);
    *bh = sb_bread(sb, phys);
    if (!*bh) {
      if (__ratelimit(&MSDOS_SB(sb)->ratelimit))
        fat_msg(sb, KERN_ERR, "Directory bread(block %llu) failed", static_cast<unsigned long long>(phys));
      // Skip the unreadable block.
      *pos = static_cast<s64>((iblock + 1) << sb->s_blocksize_bits);
      continue;
    }
    u32 offset = static_cast<u32>(*pos) & (sb->s_blocksize - 1);
    *pos += sizeof(fat_dir_entry);
    *de = reinterpret_cast<fat_dir_entry*>((*bh)->b_data + offset);
    return 0;
  }
}

int fat_get_entry(inode* dir, s64* pos, buffer_head** bh, fat_dir_entry** de) {
  // The fast path: the next entry in the same block.
  if (*bh && *de &&
      (*de - reinterpret_cast<fat_dir_entry*>((*bh)->b_data)) < MSDOS_SB(dir->i_sb)->dir_per_block - 1) {
    *pos += sizeof(fat_dir_entry);
    (*de)++;
    return 0;
  }
  return fat__get_entry(dir, pos, bh, de);
}

// ---- Names ----

void copy_units(wchar_t16* out, const u8* raw, int n) {
  for (int i = 0; i < n; i++) out[i] = static_cast<wchar_t16>(raw[2 * i] | raw[2 * i + 1] << 8);
}

bool name_match(fat_volume* v, const u8* a, int a_len, const u8* b, int b_len) {
  if (a_len != b_len) return false;
  if (v->options.name_check == 's') return !memcmp(a, b, static_cast<size_t>(a_len));
  for (int i = 0; i < a_len; i++)
    if (nls_tolower(v->nls_io, a[i]) != nls_tolower(v->nls_io, b[i])) return false;
  return true;
}

// One part of a short name (base or extension) in UTF-16; returns units.
int short_part_to_uni(nls_table* cp, const u8* bytes, int n, bool lower, wchar_t16* out) {
  int k = 0;
  for (int i = 0; i < n;) {
    u8 c = bytes[i];
    if (lower) c = nls_tolower(cp, c);
    u8 tmp[NLS_MAX_CHARSET_SIZE];
    int left = n - i;
    int take = left < NLS_MAX_CHARSET_SIZE ? left : NLS_MAX_CHARSET_SIZE;
    memcpy(tmp, bytes + i, static_cast<size_t>(take));
    tmp[0] = c;
    wchar_t16 u;
    int r = cp->char2uni(tmp, take, &u);
    if (r <= 0) {
      u = '?';
      r = 1;
    }
    out[k++] = u;
    i += r;
  }
  return k;
}

int part_length(const u8* bytes, int n) {
  int len = 0;
  while (len < n && bytes[len]) len++;
  while (len > 0 && bytes[len - 1] == ' ') len--;
  return len;
}

// The display name of a short entry in buf; its length (0: nothing to show).
int fat_parse_short(super_block* sb, const fat_dir_entry* de, u8* buf, int dot_hidden) {
  fat_volume* v = MSDOS_SB(sb);
  bool isvfat = v->options.isvfat;
  u8 work[MSDOS_NAME];
  memcpy(work, de->name, MSDOS_NAME);
  if (work[0] == FAT_DELETED_E5) work[0] = DELETED_FLAG;
  u16 rule = v->options.shortname & 0xFF;
  bool lower_base = rule == VFAT_SFN_DISPLAY_LOWER || (rule == VFAT_SFN_DISPLAY_WINNT && (de->lcase & CASE_LOWER_BASE));
  bool lower_ext = rule == VFAT_SFN_DISPLAY_LOWER || (rule == VFAT_SFN_DISPLAY_WINNT && (de->lcase & CASE_LOWER_EXT));
  int base_len = part_length(work, 8);
  int ext_len = part_length(work + 8, 3);

  if (!isvfat) {
    int k = 0;
    if (dot_hidden && (de->attr & ATTR_HIDDEN)) buf[k++] = '.';
    for (int i = 0; i < base_len; i++) buf[k++] = work[i];
    if (ext_len) {
      buf[k++] = '.';
      for (int i = 0; i < ext_len; i++) buf[k++] = work[8 + i];
    }
    if (!v->options.nocase)
      for (int i = 0; i < k; i++)
        if (buf[i] >= 'A' && buf[i] <= 'Z') buf[i] = static_cast<u8>(buf[i] + 32);
    buf[k] = 0;
    return k;
  }
  wchar_t16 uni[14];
  int n = short_part_to_uni(v->nls_disk, work, base_len, lower_base, uni);
  if (ext_len) {
    uni[n++] = '.';
    n += short_part_to_uni(v->nls_disk, work + 8, ext_len, lower_ext, uni + n);
  }
  uni[n] = 0;
  if (!n) return 0;
  return fat_uni_to_x8(sb, uni, buf, FAT_MAX_SHORT_SIZE);
}

enum { PARSE_INVALID = 1, PARSE_NOT_LONGNAME, PARSE_EOF };

// Gathers a run of long-name slots into unicode (at most 20 × 13 units).
int fat_parse_long(inode* dir, s64* pos, buffer_head** bh, fat_dir_entry** de, wchar_t16* unicode,
                   int* nr_slots) {
  for (;;) {  // restarts at a slot that begins a new run
    auto* ds = reinterpret_cast<fat_lfn_slot*>(*de);
    u8 id = ds->id;
    if (!(id & 0x40)) return PARSE_INVALID;
    int slots = id & ~0x40;
    if (slots > 20 || !slots) return PARSE_INVALID;
    *nr_slots = slots;
    u8 alias_checksum = ds->alias_checksum;
    int slot = slots;
    bool restart = false;
    for (;;) {
      slot--;
      int offset = slot * 13;
      copy_units(unicode + offset, ds->name0_4, 5);
      copy_units(unicode + offset + 5, ds->name5_10, 6);
      copy_units(unicode + offset + 11, ds->name11_12, 2);
      if (ds->id & 0x40) unicode[offset + 13] = 0;
      if (fat_get_entry(dir, pos, bh, de) < 0) return PARSE_EOF;
      if (slot == 0) break;
      ds = reinterpret_cast<fat_lfn_slot*>(*de);
      if (ds->attr != ATTR_EXT) return PARSE_NOT_LONGNAME;
      if ((ds->id & ~0x40) != slot || ds->alias_checksum != alias_checksum) {
        restart = true;
        break;
      }
    }
    if (restart) continue;
    if ((*de)->name[0] == DELETED_FLAG) return PARSE_INVALID;
    if ((*de)->attr == ATTR_EXT) continue;
    if (is_free((*de)->name) || ((*de)->attr & ATTR_VOLUME)) return PARSE_INVALID;
    if (fat_checksum((*de)->name) != alias_checksum) *nr_slots = 0;
    return 0;
  }
}

// What a listing hands to its consumer besides the shown name.
struct fat_fill {
  int (*fill)(fat_fill* ctx, const u8* name, int len, s64 off, u64 ino, u32 type);
  void* dirent;
  filldir_t filldir;
  // Listing ioctls: the names of both kinds, the user records, the count.
  const u8* longname;
  int long_len;
  const u8* shortname;
  int short_len;
  u32 user;
  int result;
};

int fill_readdir(fat_fill* ctx, const u8* name, int len, s64 off, u64 ino, u32 type) {
  return ctx->filldir(ctx->dirent, reinterpret_cast<const char*>(name), len, off, ino, type);
}

// Reads the directory from filp's position; stops when the consumer refuses.
int __fat_readdir(inode* dir, file* filp, fat_fill* ctx, bool short_only, bool both) {
  super_block* sb = dir->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  bool isvfat = v->options.isvfat;
  buffer_head* bh = nullptr;
  fat_dir_entry* de = nullptr;
  u8* work = nullptr;
  wchar_t16* unicode = nullptr;
  u8 bufname[FAT_MAX_SHORT_SIZE + 1];
  int ret = 0;
  s64 cpos, lpos;
  s64 dummy;
  s64* furrfu = &lpos;

  mutex_lock(&v->s_lock);
  cpos = filp->f_pos;
  // The root has no dot entries on disk: they come first.
  if (dir->i_ino == MSDOS_ROOT_INO) {
    while (cpos < 2) {
      if (ctx->fill(ctx, reinterpret_cast<const u8*>(".."), static_cast<int>(cpos + 1), cpos, MSDOS_ROOT_INO,
                    DT_DIR_TYPE))
        goto out;
      cpos++;
      filp->f_pos++;
    }
    if (cpos == 2) {
      dummy = 2;
      furrfu = &dummy;
      cpos = 0;
    }
  }
  if (cpos & (sizeof(fat_dir_entry) - 1)) {
    ret = -ENOENT;
    goto out;
  }

  for (;;) {
    if (fat_get_entry(dir, &cpos, &bh, &de) == -1) break;
  parse_record:
    int nr_slots = 0;
    if (isvfat && !short_only) {
      if (de->name[0] == DELETED_FLAG) goto record_end;
      if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME)) goto record_end;
      if (de->attr != ATTR_EXT && is_free(de->name)) goto record_end;
    } else {
      if ((de->attr & ATTR_VOLUME) || is_free(de->name)) goto record_end;
    }
    if (isvfat && de->attr == ATTR_EXT) {
      if (!work) {
        work = static_cast<u8*>(kmalloc(FAT_WORK_SIZE, GFP_KERNEL));
        if (!work) {
          filp->f_pos = cpos - static_cast<s64>(sizeof(fat_dir_entry));
          ret = -ENOMEM;
          goto out;
        }
        unicode = reinterpret_cast<wchar_t16*>(work);
      }
      int status = fat_parse_long(dir, &cpos, &bh, &de, unicode, &nr_slots);
      if (status == PARSE_INVALID) goto record_end;
      if (status == PARSE_NOT_LONGNAME) goto parse_record;
      if (status == PARSE_EOF) break;
    }
    {
      const u8* fill_name;
      int fill_len;
      int short_len = fat_parse_short(sb, de, bufname, v->options.dotsOK);
      if (nr_slots) {
        u8* longname = work + FAT_MAX_UNI_SIZE;
        fill_len = fat_uni_to_x8(sb, unicode, longname, FAT_WORK_SIZE - FAT_MAX_UNI_SIZE);
        fill_name = longname;
        if (both) {
          if (!short_len) goto record_end;
          ctx->longname = longname;
          ctx->long_len = fill_len;
          ctx->shortname = bufname;
          ctx->short_len = short_len;
          fill_name = nullptr;
          fill_len = 0;
        }
      } else {
        if (!short_len) goto record_end;
        fill_name = bufname;
        fill_len = short_len;
      }
      lpos = cpos - (nr_slots + 1) * static_cast<s64>(sizeof(fat_dir_entry));
      u64 inum;
      if (!memcmp(de->name, MSDOS_DOT, MSDOS_NAME)) {
        inum = dir->i_ino;
      } else if (!memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
        dentry* d = filp->f_path.dentry;
        inum = d && d->d_parent && d->d_parent->d_inode ? d->d_parent->d_inode->i_ino : MSDOS_ROOT_INO;
      } else {
        inode* tmp = fat_iget(sb, fat_make_i_pos(sb, bh, de));
        if (tmp) {
          inum = tmp->i_ino;
          iput(tmp);
        } else {
          inum = iunique(sb, MSDOS_ROOT_INO);
        }
      }
      if (ctx->fill(ctx, fill_name, fill_len, *furrfu, inum, (de->attr & ATTR_DIR) ? DT_DIR_TYPE : DT_REG_TYPE))
        goto out;
    }
  record_end:
    furrfu = &lpos;
    filp->f_pos = cpos;
  }
  filp->f_pos = cpos;
out:
  brelse(bh);
  kfree(work);
  mutex_unlock(&v->s_lock);
  return ret;
}

int fat_readdir(file* filp, void* dirent, filldir_t filldir) {
  fat_fill ctx = {};
  ctx.fill = fill_readdir;
  ctx.dirent = dirent;
  ctx.filldir = filldir;
  return __fat_readdir(file_inode(filp), filp, &ctx, false, false);
}

// ---- Listing ioctls ----

constexpr u32 DIRENT_SIZE = sizeof(__fat_dirent);
constexpr u32 D_INO = 0, D_OFF = 4, D_RECLEN = 8, D_NAME = 10;

bool put_name(u32 rec, const u8* name, int len) {
  // Names are cut to 255 bytes and terminated; the copy goes through a
  // buffer of our own since a name may be a constant.
  u8 text[256];
  if (len > 255) len = 255;
  memcpy(text, name, static_cast<size_t>(len));
  text[len] = 0;
  return !copy_to_user(rec + D_NAME, text, static_cast<u32>(len) + 1) &&
         !put_user<u16>(static_cast<u16>(len), rec + D_RECLEN);
}

int fill_ioctl(fat_fill* ctx, const u8* name, int len, s64 off, u64 ino, u32) {
  u32 d1 = ctx->user, d2 = ctx->user + DIRENT_SIZE;
  // One entry per call.
  if (ctx->result) return -EINVAL;
  ctx->result++;
  bool ok;
  if (name) {
    ok = !put_user<u8>(0, d2 + D_NAME) && !put_user<u16>(0, d2 + D_RECLEN) && put_name(d1, name, len);
  } else {
    ok = put_name(d2, ctx->longname, ctx->long_len) && !put_user<s32>(static_cast<s32>(ino), d2 + D_INO) &&
         !put_user<s32>(static_cast<s32>(off), d2 + D_OFF) && put_name(d1, ctx->shortname, ctx->short_len);
  }
  if (!ok) {
    ctx->result = -EFAULT;
    return -EFAULT;
  }
  return 0;
}

s32 fat_ioctl_readdir(inode* dir, file* filp, u32 user, bool short_only, bool both) {
  fat_fill ctx = {};
  ctx.fill = fill_ioctl;
  ctx.user = user;
  int ret = -ENOENT;
  mutex_lock(&dir->i_mutex);
  if (!IS_DEADDIR(dir)) ret = __fat_readdir(dir, filp, &ctx, short_only, both);
  mutex_unlock(&dir->i_mutex);
  if (ret >= 0) ret = ctx.result;
  return ret;
}

s32 fat_dir_ioctl(file* filp, u32 cmd, u32 arg) {
  inode* dir = file_inode(filp);
  bool short_only, both;
  switch (cmd) {
    case VFAT_IOCTL_READDIR_SHORT:
      short_only = true;
      both = false;
      break;
    case VFAT_IOCTL_READDIR_BOTH:
      short_only = false;
      both = true;
      break;
    default:
      return fat_generic_ioctl(filp, cmd, arg);
  }
  if (!access_ok(arg, 2 * DIRENT_SIZE)) return -EFAULT;
  // Record 1's length says "end of directory" unless an entry is found.
  if (put_user<u16>(0, arg + D_RECLEN)) return -EFAULT;
  return fat_ioctl_readdir(dir, filp, arg, short_only, both);
}

// ---- Short entries ----

int fat_get_short_entry(inode* dir, s64* pos, buffer_head** bh, fat_dir_entry** de) {
  while (fat_get_entry(dir, pos, bh, de) >= 0)
    if (!is_free((*de)->name) && !((*de)->attr & ATTR_VOLUME)) return 0;
  return -ENOENT;
}

// Marks nr_slots entries from pos deleted, block by block.
int __fat_remove_entries(inode* dir, s64 pos, int nr_slots) {
  super_block* sb = dir->i_sb;
  buffer_head* bh = nullptr;
  fat_dir_entry* de = nullptr;
  int err = 0;
  while (nr_slots) {
    if (fat_get_entry(dir, &pos, &bh, &de) < 0) {
      err = -EIO;
      break;
    }
    int orig_slots = nr_slots;
    int index = static_cast<int>(de - reinterpret_cast<fat_dir_entry*>(bh->b_data));
    int per_block = static_cast<int>(sb->s_blocksize / sizeof(fat_dir_entry));
    while (nr_slots && index < per_block) {
      reinterpret_cast<fat_dir_entry*>(bh->b_data)[index].name[0] = DELETED_FLAG;
      index++;
      nr_slots--;
    }
    mark_buffer_dirty_inode(bh, dir);
    if (IS_DIRSYNC(dir)) err = sync_dirty_buffer(bh);
    if (err) break;
    // pos is already past the first entry of this block's part.
    pos += (orig_slots - nr_slots) * static_cast<s64>(sizeof(fat_dir_entry)) - sizeof(fat_dir_entry);
    de = nullptr;
  }
  brelse(bh);
  return err;
}

// Zeroes the blocks of a new directory cluster after the first nr_used.
int fat_zeroed_cluster(inode* dir, u64 blknr, int nr_used, buffer_head** bhs, int nr_bhs) {
  super_block* sb = dir->i_sb;
  u64 last_blknr = blknr + MSDOS_SB(sb)->sec_per_clus;
  int err = 0, n = nr_used;
  blknr += nr_used;
  while (blknr < last_blknr) {
    bhs[n] = sb_getblk(sb, blknr);
    if (!bhs[n]) {
      err = -ENOMEM;
      goto error;
    }
    lock_buffer(bhs[n]);
    memset(bhs[n]->b_data, 0, sb->s_blocksize);
    set_buffer_uptodate(bhs[n]);
    unlock_buffer(bhs[n]);
    mark_buffer_dirty_inode(bhs[n], dir);
    n++;
    blknr++;
    if (n == nr_bhs) {
      if (IS_DIRSYNC(dir)) {
        err = fat_sync_bhs(bhs, n);
        if (err) goto error;
      }
      for (int i = 0; i < n; i++) brelse(bhs[i]);
      n = 0;
    }
  }
  if (IS_DIRSYNC(dir)) {
    err = fat_sync_bhs(bhs, n);
    if (err) goto error;
  }
  for (int i = 0; i < n; i++) brelse(bhs[i]);
  return 0;
error:
  for (int i = 0; i < n; i++) bforget(bhs[i]);
  return err;
}

constexpr int FAT_ZERO_BATCH = 8;

// Writes entries into up to two new clusters (not yet in the chain); the
// first cluster's number, or an error.
int fat_add_new_entries(inode* dir, const u8* slots, int nr_slots, int* nr_cluster, fat_dir_entry** de,
                        buffer_head** bh) {
  super_block* sb = dir->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  buffer_head* bhs[FAT_ZERO_BATCH];
  int cluster[2], err, i, n, copy = 0;
  u64 start_blknr = 0;
  u32 size = static_cast<u32>(nr_slots) * sizeof(fat_dir_entry);
  *nr_cluster = static_cast<int>((size + (v->cluster_size - 1)) >> v->cluster_bits);
  BUG_ON(*nr_cluster > 2);
  err = fat_alloc_clusters(dir, cluster, *nr_cluster);
  if (err) return err;
  i = n = 0;
  do {
    u64 blknr = start_blknr = fat_clus_to_blknr(v, cluster[i]);
    u64 last_blknr = start_blknr + v->sec_per_clus;
    while (blknr < last_blknr) {
      bhs[n] = sb_getblk(sb, blknr);
      if (!bhs[n]) {
        err = -ENOMEM;
        goto error_nomem;
      }
      copy = static_cast<int>(size < sb->s_blocksize ? size : sb->s_blocksize);
      lock_buffer(bhs[n]);
      memcpy(bhs[n]->b_data, slots, static_cast<size_t>(copy));
      memset(bhs[n]->b_data + copy, 0, sb->s_blocksize - static_cast<u32>(copy));
      set_buffer_uptodate(bhs[n]);
      unlock_buffer(bhs[n]);
      mark_buffer_dirty_inode(bhs[n], dir);
      slots += copy;
      size -= static_cast<u32>(copy);
      if (!size) break;
      n++;
      blknr++;
    }
  } while (++i < *nr_cluster);
  get_bh(bhs[n]);
  *bh = bhs[n];
  *de = reinterpret_cast<fat_dir_entry*>((*bh)->b_data + copy - sizeof(fat_dir_entry));
  // The rest of the last cluster reads as free entries.
  err = fat_zeroed_cluster(dir, start_blknr, ++n, bhs, FAT_ZERO_BATCH);
  if (err) {
    brelse(*bh);
    *bh = nullptr;
    n = 0;
    goto error_nomem;
  }
  return cluster[0];
error_nomem:
  for (i = 0; i < n; i++) bforget(bhs[i]);
  fat_free_clusters(dir, cluster[0]);
  return err;
}

}  // namespace

int fat_uni_to_x8(super_block* sb, const wchar_t16* uni, u8* buf, int size) {
  fat_volume* v = MSDOS_SB(sb);
  if (v->options.utf8) {
    int len = utf16s_to_utf8s(uni, FAT_MAX_UNI_CHARS, UTF16_HOST_ENDIAN, buf, size - 1);
    buf[len] = 0;
    return len;
  }
  const wchar_t16* ip = uni;
  u8* op = buf;
  nls_table* nls = v->nls_io;
  while (*ip && (size - (op - buf)) > NLS_MAX_CHARSET_SIZE) {
    int charlen = nls->uni2char(*ip, op, NLS_MAX_CHARSET_SIZE);
    if (charlen > 0) {
      op += charlen;
    } else if (v->options.unicode_xlate) {
      static const char hex[] = "0123456789abcdef";
      *op++ = ':';
      *op++ = static_cast<u8>(hex[(*ip >> 12) & 0xF]);
      *op++ = static_cast<u8>(hex[(*ip >> 8) & 0xF]);
      *op++ = static_cast<u8>(hex[(*ip >> 4) & 0xF]);
      *op++ = static_cast<u8>(hex[*ip & 0xF]);
    } else {
      *op++ = '?';
    }
    ip++;
  }
  if (*ip) fat_msg(sb, KERN_WARNING, "filename was truncated while converting.");
  *op = 0;
  return static_cast<int>(op - buf);
}

u8 fat_checksum(const u8* name) {
  u8 s = name[0];
  for (int i = 1; i < MSDOS_NAME; i++) s = static_cast<u8>((s << 7) + (s >> 1) + name[i]);
  return s;
}

int fat_search_long(inode* dir, const u8* name, int name_len, fat_slot_pos* sinfo) {
  super_block* sb = dir->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  buffer_head* bh = nullptr;
  fat_dir_entry* de = nullptr;
  u8* work = nullptr;
  wchar_t16* unicode = nullptr;
  u8 bufname[FAT_MAX_SHORT_SIZE + 1];
  s64 cpos = 0;
  int nr_slots = 0, err = -ENOENT;

  for (;;) {
    if (fat_get_entry(dir, &cpos, &bh, &de) == -1) goto end_of_dir;
  parse_record:
    nr_slots = 0;
    if (de->name[0] == DELETED_FLAG) continue;
    if (de->attr != ATTR_EXT && (de->attr & ATTR_VOLUME)) continue;
    if (de->attr != ATTR_EXT && is_free(de->name)) continue;
    if (de->attr == ATTR_EXT) {
      if (!work) {
        work = static_cast<u8*>(kmalloc(FAT_WORK_SIZE, GFP_KERNEL));
        if (!work) {
          err = -ENOMEM;
          goto end_of_dir;
        }
        unicode = reinterpret_cast<wchar_t16*>(work);
      }
      int status = fat_parse_long(dir, &cpos, &bh, &de, unicode, &nr_slots);
      if (status == PARSE_INVALID) continue;
      if (status == PARSE_NOT_LONGNAME) goto parse_record;
      if (status == PARSE_EOF) goto end_of_dir;
    }
    int len = fat_parse_short(sb, de, bufname, 0);
    if (len == 0) continue;
    if (name_match(v, name, name_len, bufname, len)) goto found;
    if (nr_slots) {
      u8* longname = work + FAT_MAX_UNI_SIZE;
      len = fat_uni_to_x8(sb, unicode, longname, FAT_WORK_SIZE - FAT_MAX_UNI_SIZE);
      if (name_match(v, name, name_len, longname, len)) goto found;
    }
  }

found:
  nr_slots++;  // the short entry
  sinfo->slot_off = cpos - nr_slots * static_cast<s64>(sizeof(fat_dir_entry));
  sinfo->nr_slots = nr_slots;
  sinfo->de = de;
  sinfo->bh = bh;
  sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, sinfo->de);
  err = 0;
  kfree(work);
  return err;
end_of_dir:
  brelse(bh);
  kfree(work);
  return err;
}

int fat_get_dotdot_entry(inode* dir, buffer_head** bh, fat_dir_entry** de) {
  s64 offset = 0;
  *de = nullptr;
  while (fat_get_short_entry(dir, &offset, bh, de) >= 0)
    if (!memcmp((*de)->name, MSDOS_DOTDOT, MSDOS_NAME)) return 0;
  return -ENOENT;
}

int fat_dir_empty(inode* dir) {
  buffer_head* bh = nullptr;
  fat_dir_entry* de = nullptr;
  s64 cpos = 0;
  int result = 0;
  while (fat_get_short_entry(dir, &cpos, &bh, &de) >= 0) {
    if (memcmp(de->name, MSDOS_DOT, MSDOS_NAME) && memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
      result = -ENOTEMPTY;
      break;
    }
  }
  brelse(bh);
  return result;
}

int fat_subdirs(inode* dir) {
  buffer_head* bh = nullptr;
  fat_dir_entry* de = nullptr;
  s64 cpos = 0;
  int count = 0;
  while (fat_get_short_entry(dir, &cpos, &bh, &de) >= 0)
    if (de->attr & ATTR_DIR) count++;
  brelse(bh);
  return count;
}

int fat_scan(inode* dir, const u8* name, fat_slot_pos* sinfo) {
  super_block* sb = dir->i_sb;
  sinfo->slot_off = 0;
  sinfo->bh = nullptr;
  sinfo->de = nullptr;
  while (fat_get_short_entry(dir, &sinfo->slot_off, &sinfo->bh, &sinfo->de) >= 0) {
    if (!memcmp(sinfo->de->name, name, MSDOS_NAME)) {
      sinfo->slot_off -= sizeof(fat_dir_entry);
      sinfo->nr_slots = 1;
      sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, sinfo->de);
      return 0;
    }
  }
  return -ENOENT;
}

int fat_remove_entries(inode* dir, fat_slot_pos* sinfo) {
  super_block* sb = dir->i_sb;
  int err = 0;
  int nr_slots = sinfo->nr_slots;
  buffer_head* bh = sinfo->bh;
  int index = static_cast<int>(sinfo->de - reinterpret_cast<fat_dir_entry*>(bh->b_data));
  sinfo->de = nullptr;
  sinfo->bh = nullptr;
  // The short entry first: with it the name is gone.
  while (nr_slots && index >= 0) {
    reinterpret_cast<fat_dir_entry*>(bh->b_data)[index].name[0] = DELETED_FLAG;
    index--;
    nr_slots--;
  }
  mark_buffer_dirty_inode(bh, dir);
  if (IS_DIRSYNC(dir)) err = sync_dirty_buffer(bh);
  brelse(bh);
  if (err) return err;
  dir->i_version++;
  if (nr_slots) {
    // Slots left in earlier blocks.
    err = __fat_remove_entries(dir, sinfo->slot_off, nr_slots);
    if (err) fat_msg(sb, KERN_WARNING, "Couldn't remove the long name slots");
  }
  dir->i_mtime = dir->i_atime = fat_now_sec();
  if (IS_DIRSYNC(dir)) fat_sync_inode(dir);
  else mark_inode_dirty(dir);
  return 0;
}

int fat_alloc_new_dir(inode* dir, timespec* ts) {
  super_block* sb = dir->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  buffer_head* bhs[FAT_ZERO_BATCH];
  int cluster, err;
  err = fat_alloc_clusters(dir, &cluster, 1);
  if (err) return err;
  u64 blknr = fat_clus_to_blknr(v, cluster);
  bhs[0] = sb_getblk(sb, blknr);
  if (!bhs[0]) {
    fat_free_clusters(dir, cluster);
    return -ENOMEM;
  }
  u16 time, date;
  u8 time_cs;
  fat_time_unix2fat(v, ts, &time, &date, &time_cs);
  lock_buffer(bhs[0]);
  memset(bhs[0]->b_data, 0, sb->s_blocksize);
  auto* de = reinterpret_cast<fat_dir_entry*>(bhs[0]->b_data);
  memcpy(de[0].name, MSDOS_DOT, MSDOS_NAME);
  memcpy(de[1].name, MSDOS_DOTDOT, MSDOS_NAME);
  for (int i = 0; i < 2; i++) {
    de[i].attr = ATTR_DIR;
    de[i].lcase = 0;
    de[i].time = time;
    de[i].date = date;
    if (v->options.isvfat) {
      de[i].ctime = time;
      de[i].ctime_cs = time_cs;
      de[i].adate = de[i].cdate = date;
    }
    de[i].size = 0;
  }
  fat_set_start(&de[0], cluster);
  fat_set_start(&de[1], MSDOS_I(dir)->i_logstart);
  set_buffer_uptodate(bhs[0]);
  unlock_buffer(bhs[0]);
  mark_buffer_dirty_inode(bhs[0], dir);
  err = fat_zeroed_cluster(dir, blknr, 1, bhs, FAT_ZERO_BATCH);
  if (err) {
    fat_free_clusters(dir, cluster);
    return err;
  }
  return cluster;
}

int fat_add_entries(inode* dir, void* slots_in, int nr_slots, fat_slot_pos* sinfo) {
  super_block* sb = dir->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  const u8* slots = static_cast<const u8*>(slots_in);
  buffer_head *bh = nullptr, *prev = nullptr, *bhs[3];
  fat_dir_entry* de = nullptr;
  int err, free_slots, i, nr_bhs;
  s64 pos;

  sinfo->nr_slots = nr_slots;
  // A run of free entries long enough.
  free_slots = nr_bhs = 0;
  pos = 0;
  err = -ENOSPC;
  while (fat_get_entry(dir, &pos, &bh, &de) > -1) {
    if (pos >= static_cast<s64>(FAT_MAX_DIR_SIZE)) goto error;
    if (is_free(de->name)) {
      if (prev != bh) {
        get_bh(bh);
        bhs[nr_bhs] = prev = bh;
        nr_bhs++;
      }
      free_slots++;
      if (free_slots == nr_slots) goto found;
    } else {
      for (i = 0; i < nr_bhs; i++) brelse(bhs[i]);
      prev = nullptr;
      free_slots = nr_bhs = 0;
    }
  }
  if (dir->i_ino == MSDOS_ROOT_INO) {
    if (!is_fat32(v)) goto error;
  } else if (MSDOS_I(dir)->i_start == 0) {
    fat_msg(sb, KERN_ERR, "Corrupted directory (i_pos %lld)", MSDOS_I(dir)->i_pos);
    err = -EIO;
    goto error;
  }

found:
  err = 0;
  pos -= free_slots * static_cast<s64>(sizeof(fat_dir_entry));
  nr_slots -= free_slots;
  if (free_slots) {
    // The free run found: slots first, then the buffer with the short entry.
    int size = free_slots * static_cast<int>(sizeof(fat_dir_entry));
    int offset = static_cast<int>(pos & (sb->s_blocksize - 1));
    int long_bhs = nr_bhs - (nr_slots == 0);
    for (i = 0; i < long_bhs; i++) {
      int room = static_cast<int>(sb->s_blocksize) - offset;
      int copy = room < size ? room : size;
      memcpy(bhs[i]->b_data + offset, slots, static_cast<size_t>(copy));
      mark_buffer_dirty_inode(bhs[i], dir);
      offset = 0;
      slots += copy;
      size -= copy;
    }
    if (long_bhs && IS_DIRSYNC(dir)) err = fat_sync_bhs(bhs, long_bhs);
    if (!err && i < nr_bhs) {
      int room = static_cast<int>(sb->s_blocksize) - offset;
      int copy = room < size ? room : size;
      memcpy(bhs[i]->b_data + offset, slots, static_cast<size_t>(copy));
      mark_buffer_dirty_inode(bhs[i], dir);
      if (IS_DIRSYNC(dir)) err = sync_dirty_buffer(bhs[i]);
    }
    for (i = 0; i < nr_bhs; i++) brelse(bhs[i]);
    if (err) goto error_remove;
  }

  if (nr_slots) {
    // The rest goes into new clusters at the end.
    int nr_cluster;
    brelse(bh);
    bh = nullptr;
    int cluster = fat_add_new_entries(dir, slots, nr_slots, &nr_cluster, &de, &bh);
    if (cluster < 0) {
      err = cluster;
      goto error_remove;
    }
    err = fat_chain_add(dir, cluster, nr_cluster);
    if (err) {
      fat_free_clusters(dir, cluster);
      goto error_remove;
    }
    if (dir->i_size & (v->cluster_size - 1)) {
      fat_fs_error(sb, "Odd directory size");
      dir->i_size = (dir->i_size + v->cluster_size - 1) & ~static_cast<s64>(v->cluster_size - 1);
    }
    dir->i_size += static_cast<s64>(nr_cluster) << v->cluster_bits;
    MSDOS_I(dir)->mmu_private += static_cast<s64>(nr_cluster) << v->cluster_bits;
  }
  sinfo->slot_off = pos;
  sinfo->de = de;
  sinfo->bh = bh;
  sinfo->i_pos = fat_make_i_pos(sb, sinfo->bh, sinfo->de);
  return 0;

error:
  brelse(bh);
  for (i = 0; i < nr_bhs; i++) brelse(bhs[i]);
  return err;
error_remove:
  brelse(bh);
  if (free_slots) __fat_remove_entries(dir, pos, free_slots);
  return err;
}

const file_operations fat_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = fat_readdir,
    .unlocked_ioctl = fat_dir_ioctl,
    .fsync = fat_file_fsync,
};

}  // namespace zelvo
