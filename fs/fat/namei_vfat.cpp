// VFAT names: a user's name as a run of long-name slots plus an 8.3 alias,
// the name checks, unique aliases with numeric or hashed tails, the
// directory operations (lookup, create, mkdir, unlink, rmdir, rename) and
// the dentry operations that make names case-insensitive (or case-sensitive
// with the strict check) and ignore trailing dots.
#include "fat.h"

#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 LOOKUP_RCU_FLAG = 0x40;
constexpr u32 LOOKUP_CREATE_FLAG = 0x200;
constexpr u32 LOOKUP_RENAME_TARGET_FLAG = 0x800;

// ---- Dentry operations ----

u32 vfat_striptail_len(u32 len, const char* name) {
  while (len && name[len - 1] == '.') len--;
  return len;
}

int vfat_revalidate_shortname(dentry* d) {
  int ret = 1;
  spin_lock(&d->d_lock);
  if (d->d_time != static_cast<unsigned long>(d->d_parent->d_inode->i_version)) ret = 0;
  spin_unlock(&d->d_lock);
  return ret;
}

int vfat_revalidate(dentry* d, u32 flags) {
  if (flags & LOOKUP_RCU_FLAG) return -ECHILD;
  if (d->d_inode) return 1;
  return vfat_revalidate_shortname(d);
}

int vfat_revalidate_ci(dentry* d, u32 flags) {
  if (flags & LOOKUP_RCU_FLAG) return -ECHILD;
  if (d->d_inode) return 1;
  // A negative dentry found by another case must not fix the case of a
  // name being created.
  if (!flags) return 0;
  if (flags & (LOOKUP_CREATE_FLAG | LOOKUP_RENAME_TARGET_FLAG)) return 0;
  return vfat_revalidate_shortname(d);
}

int vfat_hash(const dentry*, const inode*, hashed_name* qstr) {
  qstr->hash = full_name_hash(qstr->name, vfat_striptail_len(qstr->len, qstr->name));
  return 0;
}

int vfat_hashi(const dentry* d, const inode*, hashed_name* qstr) {
  nls_table* t = MSDOS_SB(d->d_sb)->nls_io;
  const u8* name = reinterpret_cast<const u8*>(qstr->name);
  u32 len = vfat_striptail_len(qstr->len, qstr->name);
  u32 hash = 0;
  while (len--) {
    u32 c = nls_tolower(t, *name++);
    hash = (hash + (c << 4) + (c >> 4)) * 11;
  }
  qstr->hash = hash;
  return 0;
}

int vfat_cmpi(const dentry* parent, const inode*, const dentry*, const inode*, u32 len, const char* str,
              const hashed_name* name) {
  nls_table* t = MSDOS_SB(parent->d_sb)->nls_io;
  u32 alen = vfat_striptail_len(name->len, name->name);
  u32 blen = vfat_striptail_len(len, str);
  if (alen != blen) return 1;
  for (u32 i = 0; i < alen; i++)
    if (nls_tolower(t, static_cast<u8>(name->name[i])) != nls_tolower(t, static_cast<u8>(str[i]))) return 1;
  return 0;
}

int vfat_cmp(const dentry*, const inode*, const dentry*, const inode*, u32 len, const char* str,
             const hashed_name* name) {
  u32 alen = vfat_striptail_len(name->len, name->name);
  u32 blen = vfat_striptail_len(len, str);
  if (alen == blen && !memcmp(name->name, str, alen)) return 0;
  return 1;
}

// ---- Names ----

bool vfat_bad_char(wchar_t16 w) {
  return w < 0x0020 || w == '*' || w == '?' || w == '<' || w == '>' || w == '|' || w == '"' || w == ':' ||
         w == '/' || w == '\\';
}

bool vfat_replace_char(wchar_t16 w) { return w == '[' || w == ']' || w == ';' || w == ',' || w == '+' || w == '='; }

bool vfat_skip_char(wchar_t16 w) { return w == '.' || w == ' '; }

int vfat_is_used_badchars(const wchar_t16* s, int len) {
  for (int i = 0; i < len; i++)
    if (vfat_bad_char(s[i])) return -EINVAL;
  if (s[len - 1] == ' ') return -EINVAL;  // a trailing space
  return 0;
}

int vfat_find_form(inode* dir, const u8* name) {
  fat_slot_pos sinfo;
  int err = fat_scan(dir, name, &sinfo);
  if (err) return -ENOENT;
  brelse(sinfo.bh);
  return 0;
}

// Case marks of one part of an alias.
struct shortname_info {
  u8 lower : 1, upper : 1, valid : 1;
};
void init_info(shortname_info* i) { i->lower = i->upper = i->valid = 1; }

int to_shortname_char(nls_table* nls, u8* buf, int buf_size, const wchar_t16* src, shortname_info* info) {
  if (vfat_skip_char(*src)) {
    info->valid = 0;
    return 0;
  }
  if (vfat_replace_char(*src)) {
    info->valid = 0;
    buf[0] = '_';
    return 1;
  }
  int len = nls->uni2char(*src, buf, buf_size);
  if (len <= 0) {
    info->valid = 0;
    buf[0] = '_';
    len = 1;
  } else if (len == 1) {
    u8 prev = buf[0];
    if (buf[0] >= 0x7F) {
      info->lower = 0;
      info->upper = 0;
    }
    buf[0] = nls_toupper(nls, buf[0]);
    if ((buf[0] >= 'A' && buf[0] <= 'Z') || (buf[0] >= 'a' && buf[0] <= 'z')) {
      if (buf[0] == prev) info->lower = 0;
      else info->upper = 0;
    }
  } else {
    info->lower = 0;
    info->upper = 0;
  }
  return len;
}

// The alias of a name (Algorithms of alias creation). Returns 0 with
// *lcase set, or an error; name_res gets the 11 bytes.
int vfat_create_shortname(inode* dir, nls_table* nls, wchar_t16* uname, int ulen, u8* name_res, u8* lcase) {
  fat_options* opts = &MSDOS_SB(dir->i_sb)->options;
  wchar_t16 *ip, *ext_start, *end, *name_start;
  u8 base[9], ext[4], buf[5], *p;
  u8 charbuf[NLS_MAX_CHARSET_SIZE];
  int chl, chi;
  int sz = 0, extlen, baselen, i, numtail_baselen, numtail2_baselen;
  int is_shortname;
  shortname_info base_info, ext_info;

  is_shortname = 1;
  init_info(&base_info);
  init_info(&ext_info);

  // The extension starts after the last dot.
  ext_start = end = &uname[ulen];
  while (--ext_start >= uname) {
    if (*ext_start == 0x002E) {
      if (ext_start == end - 1) {
        sz = ulen;
        ext_start = nullptr;
      }
      break;
    }
  }
  if (ext_start == uname - 1) {
    sz = ulen;
    ext_start = nullptr;
  } else if (ext_start) {
    // Only dots and spaces before the last dot: no extension.
    name_start = &uname[0];
    while (name_start < ext_start) {
      if (!vfat_skip_char(*name_start)) break;
      name_start++;
    }
    if (name_start != ext_start) {
      sz = static_cast<int>(ext_start - uname);
      ext_start++;
    } else {
      sz = ulen;
      ext_start = nullptr;
    }
  }

  numtail_baselen = 6;
  numtail2_baselen = 2;
  for (baselen = i = 0, p = base, ip = uname; i < sz; i++, ip++) {
    chl = to_shortname_char(nls, charbuf, sizeof(charbuf), ip, &base_info);
    if (chl == 0) continue;
    if (baselen < 2 && (baselen + chl) > 2) numtail2_baselen = baselen;
    if (baselen < 6 && (baselen + chl) > 6) numtail_baselen = baselen;
    for (chi = 0; chi < chl; chi++) {
      *p++ = charbuf[chi];
      baselen++;
      if (baselen >= 8) break;
    }
    if (baselen >= 8) {
      if ((chi < chl - 1) || (ip + 1) - uname < sz) is_shortname = 0;
      break;
    }
  }
  if (baselen == 0) return -EINVAL;

  extlen = 0;
  if (ext_start) {
    for (p = ext, ip = ext_start; extlen < 3 && ip < end; ip++) {
      chl = to_shortname_char(nls, charbuf, sizeof(charbuf), ip, &ext_info);
      if (chl == 0) continue;
      if ((extlen + chl) > 3) {
        is_shortname = 0;
        break;
      }
      for (chi = 0; chi < chl; chi++) {
        *p++ = charbuf[chi];
        extlen++;
      }
      if (extlen >= 3) {
        if (ip + 1 != end) is_shortname = 0;
        break;
      }
    }
  }
  ext[extlen] = '\0';
  base[baselen] = '\0';

  if (base[0] == DELETED_FLAG) base[0] = FAT_DELETED_E5;

  memset(name_res, ' ', MSDOS_NAME);
  memcpy(name_res, base, static_cast<size_t>(baselen));
  memcpy(name_res + 8, ext, static_cast<size_t>(extlen));
  *lcase = 0;
  if (is_shortname && base_info.valid && ext_info.valid) {
    if (vfat_find_form(dir, name_res) == 0) return -EEXIST;
    if (opts->shortname & VFAT_SFN_CREATE_WIN95) {
      return (base_info.upper && ext_info.upper);
    } else if (opts->shortname & VFAT_SFN_CREATE_WINNT) {
      if ((base_info.upper || base_info.lower) && (ext_info.upper || ext_info.lower)) {
        if (!base_info.upper && base_info.lower) *lcase |= CASE_LOWER_BASE;
        if (!ext_info.upper && ext_info.lower) *lcase |= CASE_LOWER_EXT;
        return 1;
      }
      return 0;
    }
    return 0;
  }

  if (opts->numtail == 0)
    if (vfat_find_form(dir, name_res) < 0) return 0;

  // Numeric tails ~1 .. ~9.
  if (baselen > 6) {
    baselen = numtail_baselen;
    name_res[7] = ' ';
  }
  name_res[baselen] = '~';
  for (i = 1; i < 10; i++) {
    name_res[baselen + 1] = static_cast<u8>(i + '0');
    if (vfat_find_form(dir, name_res) < 0) return 0;
  }

  // A hashed tail from the tick counter.
  i = static_cast<int>(jiffies);
  sz = (static_cast<u32>(jiffies) >> 16) & 0x7;
  if (baselen > 2) {
    baselen = numtail2_baselen;
    name_res[7] = ' ';
  }
  name_res[baselen + 4] = '~';
  name_res[baselen + 5] = static_cast<u8>('1' + sz);
  for (;;) {
    snprintf(reinterpret_cast<char*>(buf), sizeof(buf), "%04X", i & 0xFFFF);
    memcpy(&name_res[baselen], buf, 4);
    if (vfat_find_form(dir, name_res) < 0) break;
    i -= 11;
  }
  return 0;
}

int hex_value(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name in UTF-16 units, padded to whole slots; -errors as specified.
int xlate_to_uni(const u8* name, int len, u8* outname, int* longlen, int* outlen, int escape, int utf8,
                 nls_table* nls) {
  auto* op = reinterpret_cast<wchar_t16*>(outname);
  if (utf8) {
    *outlen = utf8s_to_utf16s(name, len, UTF16_HOST_ENDIAN, op, FAT_LFN_LEN + 2);
    if (*outlen < 0) return *outlen;
    if (*outlen > static_cast<int>(FAT_LFN_LEN)) return -ENAMETOOLONG;
    op += *outlen;
  } else {
    const u8* ip = name;
    int i;
    *outlen = 0;
    for (i = 0; i < len && *outlen < static_cast<int>(FAT_LFN_LEN); (*outlen)++) {
      if (escape && (*ip == ':')) {
        if (i > len - 5) return -EINVAL;
        u32 ec = 0;
        for (int k = 1; k < 5; k++) {
          int nc = hex_value(ip[k]);
          if (nc < 0) return -EINVAL;
          ec = (ec << 4) | static_cast<u32>(nc);
        }
        *op++ = static_cast<wchar_t16>(ec);
        ip += 5;
        i += 5;
      } else {
        int charlen = nls->char2uni(ip, len - i, op);
        if (charlen < 0) return -EINVAL;
        ip += charlen;
        i += charlen;
        op++;
      }
    }
    if (i < len) return -ENAMETOOLONG;
  }
  *longlen = *outlen;
  if (*outlen % 13) {
    *op++ = 0;
    (*outlen)++;
    while (*outlen % 13) {
      *op++ = 0xFFFF;
      (*outlen)++;
    }
  }
  return 0;
}

void put_units(u8* raw, const wchar_t16* units, int n) {
  for (int i = 0; i < n; i++) {
    raw[2 * i] = static_cast<u8>(units[i]);
    raw[2 * i + 1] = static_cast<u8>(units[i] >> 8);
  }
}

// The slots and short entry of a new name in slots; their count in *nr_slots.
int vfat_build_slots(inode* dir, const u8* name, int len, int is_dir, int cluster, timespec* ts,
                     fat_lfn_slot* slots, int* nr_slots) {
  fat_volume* v = MSDOS_SB(dir->i_sb);
  fat_options* opts = &v->options;
  fat_lfn_slot* ps;
  fat_dir_entry* de;
  u8 cksum, lcase;
  u8 msdos_name[MSDOS_NAME];
  int err, ulen, usize, i;
  s64 offset;
  u16 time, date;
  u8 time_cs;

  *nr_slots = 0;
  auto* uname = static_cast<u8*>(kmalloc(PATH_MAX, GFP_KERNEL));
  if (!uname) return -ENOMEM;
  err = xlate_to_uni(name, len, uname, &ulen, &usize, opts->unicode_xlate, opts->utf8, v->nls_io);
  if (err) goto out_free;
  err = vfat_is_used_badchars(reinterpret_cast<wchar_t16*>(uname), ulen);
  if (err) goto out_free;
  err = vfat_create_shortname(dir, v->nls_disk, reinterpret_cast<wchar_t16*>(uname), ulen, msdos_name, &lcase);
  if (err < 0) goto out_free;
  else if (err == 1) {
    // Stored as a short entry only.
    de = reinterpret_cast<fat_dir_entry*>(slots);
    err = 0;
    goto shortname;
  }
  // Slots, last part first.
  cksum = fat_checksum(msdos_name);
  *nr_slots = usize / 13;
  for (ps = slots, i = *nr_slots; i > 0; i--, ps++) {
    ps->id = static_cast<u8>(i);
    ps->attr = ATTR_EXT;
    ps->reserved = 0;
    ps->alias_checksum = cksum;
    ps->start = 0;
    offset = (i - 1) * 13;
    auto* units = reinterpret_cast<wchar_t16*>(uname) + offset;
    put_units(ps->name0_4, units, 5);
    put_units(ps->name5_10, units + 5, 6);
    put_units(ps->name11_12, units + 11, 2);
  }
  slots[0].id |= 0x40;
  de = reinterpret_cast<fat_dir_entry*>(ps);

shortname:
  (*nr_slots)++;
  memcpy(de->name, msdos_name, MSDOS_NAME);
  de->attr = is_dir ? ATTR_DIR : ATTR_ARCH;
  de->lcase = lcase;
  fat_time_unix2fat(v, ts, &time, &date, &time_cs);
  de->time = de->ctime = time;
  de->date = de->cdate = de->adate = date;
  de->ctime_cs = time_cs;
  fat_set_start(de, cluster);
  de->size = 0;
out_free:
  kfree(uname);
  return err;
}

int vfat_add_entry(inode* dir, const hashed_name* qname, int is_dir, int cluster, timespec* ts,
                   fat_slot_pos* sinfo) {
  int nr_slots;
  u32 len = vfat_striptail_len(qname->len, qname->name);
  if (len == 0) return -ENOENT;
  auto* slots = static_cast<fat_lfn_slot*>(kmalloc(sizeof(fat_lfn_slot) * MSDOS_SLOTS, GFP_KERNEL));
  if (!slots) return -ENOMEM;
  int err = vfat_build_slots(dir, reinterpret_cast<const u8*>(qname->name), static_cast<int>(len), is_dir, cluster,
                             ts, slots, &nr_slots);
  if (err) goto cleanup;
  err = fat_add_entries(dir, slots, nr_slots, sinfo);
  if (err) goto cleanup;
  dir->i_ctime = dir->i_mtime = dir->i_atime = *ts;
  if (IS_DIRSYNC(dir)) fat_sync_inode(dir);
  else mark_inode_dirty(dir);
cleanup:
  kfree(slots);
  return err;
}

int vfat_find(inode* dir, const hashed_name* qname, fat_slot_pos* sinfo) {
  u32 len = vfat_striptail_len(qname->len, qname->name);
  if (len == 0) return -ENOENT;
  return fat_search_long(dir, reinterpret_cast<const u8*>(qname->name), static_cast<int>(len), sinfo);
}

// ---- Inode operations ----

dentry* vfat_lookup(inode* dir, dentry* d, u32) {
  super_block* sb = dir->i_sb;
  fat_slot_pos sinfo;
  inode* in;
  dentry* alias;
  mutex_lock(&MSDOS_SB(sb)->s_lock);
  int err = vfat_find(dir, &d->d_name, &sinfo);
  if (err) {
    if (err == -ENOENT) {
      in = nullptr;
      goto out;
    }
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return static_cast<dentry*>(ERR_PTR(err));
  }
  in = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
  brelse(sinfo.bh);
  if (IS_ERR(in)) {
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return static_cast<dentry*>(ERR_PTR(PTR_ERR(in)));
  }
  alias = d_find_alias(in);
  if (alias && !(alias->d_flags & DCACHE_DISCONNECTED)) {
    // One dentry per inode: the known one moves to the looked-up name.
    if (!S_ISDIR(in->i_mode)) d_move(alias, d);
    iput(in);
    mutex_unlock(&MSDOS_SB(sb)->s_lock);
    return alias;
  }
  dput(alias);
out:
  mutex_unlock(&MSDOS_SB(sb)->s_lock);
  d->d_time = static_cast<unsigned long>(dir->i_version);
  d = d_splice_alias(in, d);
  if (d && !IS_ERR(d)) d->d_time = static_cast<unsigned long>(dir->i_version);
  return d;
}

int vfat_create(inode* dir, dentry* d, u16, bool) {
  super_block* sb = dir->i_sb;
  fat_slot_pos sinfo;
  mutex_lock(&MSDOS_SB(sb)->s_lock);
  timespec ts = fat_now_sec();
  int err = vfat_add_entry(dir, &d->d_name, 0, 0, &ts, &sinfo);
  if (!err) {
    dir->i_version++;
    inode* in = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
    brelse(sinfo.bh);
    if (IS_ERR(in)) {
      err = static_cast<int>(PTR_ERR(in));
    } else {
      in->i_version++;
      in->i_mtime = in->i_atime = in->i_ctime = ts;
      d->d_time = static_cast<unsigned long>(dir->i_version);
      d_instantiate(d, in);
    }
  }
  mutex_unlock(&MSDOS_SB(sb)->s_lock);
  return err;
}

int vfat_rmdir(inode* dir, dentry* d) {
  inode* in = d->d_inode;
  super_block* sb = dir->i_sb;
  fat_slot_pos sinfo;
  mutex_lock(&MSDOS_SB(sb)->s_lock);
  int err = fat_dir_empty(in);
  if (!err) err = vfat_find(dir, &d->d_name, &sinfo);
  if (!err) err = fat_remove_entries(dir, &sinfo);
  if (!err) {
    drop_nlink(dir);
    clear_nlink(in);
    in->i_mtime = in->i_atime = fat_now_sec();
    fat_detach(in);
  }
  mutex_unlock(&MSDOS_SB(sb)->s_lock);
  return err;
}

int vfat_unlink(inode* dir, dentry* d) {
  inode* in = d->d_inode;
  super_block* sb = dir->i_sb;
  fat_slot_pos sinfo;
  mutex_lock(&MSDOS_SB(sb)->s_lock);
  int err = vfat_find(dir, &d->d_name, &sinfo);
  if (!err) err = fat_remove_entries(dir, &sinfo);
  if (!err) {
    clear_nlink(in);
    in->i_mtime = in->i_atime = fat_now_sec();
    fat_detach(in);
  }
  mutex_unlock(&MSDOS_SB(sb)->s_lock);
  return err;
}

int vfat_mkdir(inode* dir, dentry* d, u16) {
  super_block* sb = dir->i_sb;
  fat_slot_pos sinfo;
  mutex_lock(&MSDOS_SB(sb)->s_lock);
  timespec ts = fat_now_sec();
  int err;
  int cluster = fat_alloc_new_dir(dir, &ts);
  if (cluster < 0) {
    err = cluster;
    goto out;
  }
  err = vfat_add_entry(dir, &d->d_name, 1, cluster, &ts, &sinfo);
  if (err) {
    fat_free_clusters(dir, cluster);
    goto out;
  }
  dir->i_version++;
  inc_nlink(dir);
  {
    inode* in = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
    brelse(sinfo.bh);
    if (IS_ERR(in)) {
      err = static_cast<int>(PTR_ERR(in));
      goto out;
    }
    in->i_version++;
    set_nlink(in, 2);
    in->i_mtime = in->i_atime = in->i_ctime = ts;
    d->d_time = static_cast<unsigned long>(dir->i_version);
    d_instantiate(d, in);
  }
out:
  mutex_unlock(&MSDOS_SB(sb)->s_lock);
  return err;
}

int vfat_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
  super_block* sb = old_dir->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  buffer_head* dotdot_bh = nullptr;
  fat_dir_entry* dotdot_de = nullptr;
  inode *old_inode = old_dentry->d_inode, *new_inode = new_dentry->d_inode;
  fat_slot_pos old_sinfo, sinfo;
  s64 new_i_pos;
  int err, is_dir, update_dotdot, corrupt = 0;
  timespec ts;

  old_sinfo.bh = sinfo.bh = nullptr;
  mutex_lock(&v->s_lock);
  err = vfat_find(old_dir, &old_dentry->d_name, &old_sinfo);
  if (err) goto out;

  is_dir = S_ISDIR(old_inode->i_mode);
  update_dotdot = (is_dir && old_dir != new_dir);
  if (update_dotdot) {
    if (fat_get_dotdot_entry(old_inode, &dotdot_bh, &dotdot_de)) {
      err = -EIO;
      goto out;
    }
  }

  ts = fat_now_sec();
  if (new_inode) {
    if (is_dir) {
      err = fat_dir_empty(new_inode);
      if (err) goto out;
    }
    new_i_pos = MSDOS_I(new_inode)->i_pos;
    fat_detach(new_inode);
  } else {
    err = vfat_add_entry(new_dir, &new_dentry->d_name, is_dir, 0, &ts, &sinfo);
    if (err) goto out;
    new_i_pos = sinfo.i_pos;
  }
  new_dir->i_version++;

  fat_detach(old_inode);
  fat_attach(old_inode, new_i_pos);
  if (IS_DIRSYNC(new_dir)) {
    err = fat_sync_inode(old_inode);
    if (err) goto error_inode;
  } else {
    mark_inode_dirty(old_inode);
  }

  if (update_dotdot) {
    fat_set_start(dotdot_de, MSDOS_I(new_dir)->i_logstart);
    mark_buffer_dirty_inode(dotdot_bh, old_inode);
    if (IS_DIRSYNC(new_dir)) {
      err = sync_dirty_buffer(dotdot_bh);
      if (err) goto error_dotdot;
    }
    drop_nlink(old_dir);
    if (!new_inode) inc_nlink(new_dir);
  }

  err = fat_remove_entries(old_dir, &old_sinfo);
  old_sinfo.bh = nullptr;
  if (err) goto error_dotdot;
  old_dir->i_version++;
  old_dir->i_ctime = old_dir->i_mtime = ts;
  if (IS_DIRSYNC(old_dir)) fat_sync_inode(old_dir);
  else mark_inode_dirty(old_dir);

  if (new_inode) {
    drop_nlink(new_inode);
    if (is_dir) drop_nlink(new_inode);
    new_inode->i_ctime = ts;
  }

out:
  brelse(sinfo.bh);
  brelse(dotdot_bh);
  brelse(old_sinfo.bh);
  mutex_unlock(&v->s_lock);
  return err;

error_dotdot:
  // The ".." entry points at the old parent again.
  corrupt = 1;
  if (update_dotdot) {
    fat_set_start(dotdot_de, MSDOS_I(old_dir)->i_logstart);
    mark_buffer_dirty_inode(dotdot_bh, old_inode);
    corrupt |= sync_dirty_buffer(dotdot_bh);
  }
error_inode:
  fat_detach(old_inode);
  fat_attach(old_inode, old_sinfo.i_pos);
  if (new_inode) {
    fat_attach(new_inode, new_i_pos);
    if (corrupt) corrupt |= fat_sync_inode(new_inode);
  } else {
    // The new name goes again.
    int err2 = fat_remove_entries(new_dir, &sinfo);
    sinfo.bh = nullptr;
    if (corrupt) corrupt |= err2;
  }
  if (corrupt < 0)
    fat_fs_error(new_dir->i_sb, "%s: Filesystem corrupted (i_pos %lld)", "vfat_rename", static_cast<long long>(old_sinfo.i_pos));
  goto out;
}

}  // namespace

const dentry_operations vfat_ci_dentry_ops = {
    .d_revalidate = vfat_revalidate_ci,
    .d_hash = vfat_hashi,
    .d_compare = vfat_cmpi,
};

const dentry_operations vfat_dentry_ops = {
    .d_revalidate = vfat_revalidate,
    .d_hash = vfat_hash,
    .d_compare = vfat_cmp,
};

const inode_operations vfat_dir_inode_operations = {
    .lookup = vfat_lookup,
    .create = vfat_create,
    .unlink = vfat_unlink,
    .mkdir = vfat_mkdir,
    .rmdir = vfat_rmdir,
    .rename = vfat_rename,
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};

}  // namespace zelvo
