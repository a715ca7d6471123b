// Mounting and unmounting, the super operations, reading inodes, and the
// registration of the file-system type.
#include <zelvo/backing_dev.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kthread.h>
#include <zelvo/kernel.h>
#include <zelvo/pagemap.h>
#include <zelvo/parser.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>
#include <zelvo/vmalloc.h>
#include <zelvo/writeback.h>

#include "ubifs.h"

namespace zelvo {

list_head ubifs_infos = {&ubifs_infos, &ubifs_infos};
spinlock ubifs_infos_lock;

namespace {

kmem_cache* ubifs_inode_slab;

int align_up(int n, int a) { return (n + a - 1) / a * a; }

// ---- Inodes ---------------------------------------------------------------------

void inode_slab_ctor(void* obj) {
  auto* ui = static_cast<ubifs_inode*>(obj);
  inode_init_once(&ui->vfs_inode);
}

inode* ubifs_alloc_inode(super_block*) {
  auto* ui = static_cast<ubifs_inode*>(kmem_cache_alloc(ubifs_inode_slab, GFP_NOFS));
  if (!ui) return nullptr;
  memset(reinterpret_cast<u8*>(ui) + sizeof(inode), 0, sizeof(ubifs_inode) - sizeof(inode));
  mutex_init(&ui->ui_mutex);
  spin_lock_init(&ui->ui_lock);
  return &ui->vfs_inode;
}

void ubifs_i_callback(rcu_head* head) {
  inode* i = container_of(head, inode, i_rcu);
  kmem_cache_free(ubifs_inode_slab, ubifs_inode_of(i));
}

void ubifs_destroy_inode(inode* i) {
  ubifs_inode* ui = ubifs_inode_of(i);
  kfree(ui->data);
  ui->data = nullptr;
  call_rcu(&i->i_rcu, ubifs_i_callback);
}

void ubifs_evict_inode(inode* i) {
  ubifs_info* c = ubifs_of(i->i_sb);
  ubifs_inode* ui = ubifs_inode_of(i);
  truncate_inode_pages(&i->i_data, 0);
  // An inode whose last link went is deleted from the flash when its last
  // user lets go of it.
  if (!i->i_nlink && !ui->bad && !ui->xattr && !c->ro_mount && !c->ro_error && i->i_ino != UBIFS_ROOT_INO) {
    int err = ubifs_jnl_delete_inode(c, i);
    if (err) ubifs_err("can't delete inode %u, error %d", i->i_ino, err);
  }
  if (ui->dirty) ubifs_release_dirty_inode_budget(c, ui);
  ui->dirty = 0;
  clear_inode(i);
}

int ubifs_sync_fs(super_block* sb, int wait) {
  ubifs_info* c = ubifs_of(sb);
  if (!wait || c->ro_mount || c->ro_error || !c->jheads) return 0;
  for (int n = 0; n < c->jhead_cnt; n++) {
    ubifs_wbuf* wbuf = &c->jheads[n].wbuf;
    mutex_lock(&wbuf->io_mutex);
    int err = ubifs_wbuf_sync_nolock(wbuf);
    mutex_unlock(&wbuf->io_mutex);
    if (err) return err;
  }
  return 0;
}

int ubifs_statfs(dentry* d, kstatfs* buf) {
  ubifs_info* c = ubifs_of(d->d_sb);
  s64 free = ubifs_get_free_space(c);
  buf->f_type = static_cast<s32>(UBIFS_SUPER_MAGIC);
  buf->f_bsize = UBIFS_BLOCK_SIZE;
  buf->f_blocks = c->block_cnt;
  buf->f_bfree = static_cast<u64>(free) >> UBIFS_BLOCK_SHIFT;
  ubifs_assert(buf->f_bfree <= buf->f_blocks);
  buf->f_bavail = free > c->report_rp_size ? static_cast<u64>(free - c->report_rp_size) >> UBIFS_BLOCK_SHIFT : 0;
  buf->f_files = 0;
  buf->f_ffree = 0;
  buf->f_namelen = UBIFS_MAX_NLEN;
  buf->f_fsid[0] = static_cast<s32>(get_le32(c->uuid, 0) ^ get_le32(c->uuid, 8));
  buf->f_fsid[1] = static_cast<s32>(get_le32(c->uuid, 4) ^ get_le32(c->uuid, 12));
  return 0;
}

int ubifs_show_options(seq_file* s, dentry* root) {
  ubifs_info* c = ubifs_of(root->d_sb);
  if (c->mount_opts.unmount_mode == 2) seq_puts(s, ",fast_unmount");
  if (c->mount_opts.unmount_mode == 1) seq_puts(s, ",norm_unmount");
  if (c->mount_opts.bulk_read == 2) seq_puts(s, ",bulk_read");
  if (c->mount_opts.bulk_read == 1) seq_puts(s, ",no_bulk_read");
  if (c->mount_opts.chk_data_crc == 2) seq_puts(s, ",chk_data_crc");
  if (c->mount_opts.chk_data_crc == 1) seq_puts(s, ",no_chk_data_crc");
  if (c->mount_opts.override_compr) seq_printf(s, ",compr=%s", ubifs_compr_name(c->mount_opts.compr_type));
  return 0;
}

const super_operations ubifs_super_operations = {
    .alloc_inode = ubifs_alloc_inode,
    .destroy_inode = ubifs_destroy_inode,
    .write_inode = ubifs_write_inode,
    .evict_inode = ubifs_evict_inode,
    .put_super = ubifs_put_super,
    .sync_fs = ubifs_sync_fs,
    .statfs = ubifs_statfs,
    .remount_fs = ubifs_remount_fs,
    .show_options = ubifs_show_options,
};

// The first failing validation code of an inode just read, or 0.
int validate_inode(const ubifs_info* c, const inode* i) {
  const ubifs_inode* ui = ubifs_inode_of(i);
  if (i->i_size > c->max_inode_sz) {
    ubifs_err("inode is too large (%lld)", static_cast<long long>(i->i_size));
    return 1;
  }
  if (ui->compr_type >= UBIFS_COMPR_TYPES_CNT) {
    ubifs_err("unknown compression type %d", ui->compr_type);
    return 2;
  }
  if (u64{ui->xattr_names} + ui->xattr_cnt > 65536) return 3;
  if (ui->data_len < 0 || ui->data_len > UBIFS_MAX_INO_DATA) return 4;
  if (ui->xattr && !S_ISREG(i->i_mode)) return 5;
  if (!ubifs_compr_present(ui->compr_type))
    ubifs_warn("inode %u uses '%s' compression, but it was not compiled in", i->i_ino,
               ubifs_compr_name(ui->compr_type));
  return 0;
}

// A NUL-terminated copy of the inline data.
int copy_inline_data(ubifs_inode* ui, const void* ino) {
  ui->data = kmalloc(static_cast<size_t>(ui->data_len) + 1, GFP_NOFS);
  if (!ui->data) return -ENOMEM;
  memcpy(ui->data, static_cast<const u8*>(ino) + INO_DATA, static_cast<size_t>(ui->data_len));
  static_cast<char*>(ui->data)[ui->data_len] = 0;
  return 0;
}

// Fills the operations by file type; 0, a validation code, or an error.
int set_inode_ops(ubifs_info* c, inode* i, const void* ino) {
  ubifs_inode* ui = ubifs_inode_of(i);
  switch (i->i_mode & S_IFMT) {
    case S_IFREG:
      i->i_mapping->a_ops = &ubifs_file_address_operations;
      i->i_op = &ubifs_file_inode_operations;
      i->i_fop = &ubifs_file_operations;
      if (ui->xattr) return copy_inline_data(ui, ino);
      return ui->data_len != 0 ? 10 : 0;
    case S_IFDIR:
      i->i_op = &ubifs_dir_inode_operations;
      i->i_fop = &ubifs_dir_operations;
      return ui->data_len != 0 ? 11 : 0;
    case S_IFLNK:
      i->i_op = &ubifs_symlink_inode_operations;
      if (ui->data_len <= 0 || ui->data_len > UBIFS_MAX_INO_DATA) return 12;
      return copy_inline_data(ui, ino);
    case S_IFBLK:
    case S_IFCHR: {
      u32 rdev;
      if (ui->data_len == 4 || ui->data_len == 8)
        rdev = get_le32(ino, INO_DATA);
      else
        return 13;
      int err = copy_inline_data(ui, ino);
      if (err) return err;
      i->i_op = &ubifs_file_inode_operations;
      // The 32-bit packed form: major in bits 8-19, minor in bits 0-7 and 20-31.
      u32 major = (rdev >> 8) & 0xFFF, minor = (rdev & 0xFF) | ((rdev >> 12) & 0xFFF00);
      init_special_inode(i, i->i_mode, MKDEV(major, minor));
      return 0;
    }
    case S_IFSOCK:
    case S_IFIFO:
      i->i_op = &ubifs_file_inode_operations;
      init_special_inode(i, i->i_mode, 0);
      return ui->data_len != 0 ? 14 : 0;
    default:
      return 15;
  }
}

}  // namespace

void ubifs_set_inode_flags(inode* i) {
  int flags = ubifs_inode_of(i)->flags;
  i->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_DIRSYNC);
  if (flags & UBIFS_SYNC_FL) i->i_flags |= S_SYNC;
  if (flags & UBIFS_APPEND_FL) i->i_flags |= S_APPEND;
  if (flags & UBIFS_IMMUTABLE_FL) i->i_flags |= S_IMMUTABLE;
  if (flags & UBIFS_DIRSYNC_FL) i->i_flags |= S_DIRSYNC;
}

inode* ubifs_iget(super_block* sb, u32 inum) {
  ubifs_info* c = ubifs_of(sb);
  inode* i = iget_locked(sb, inum);
  if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
  if (!(i->i_state & I_NEW)) return i;
  ubifs_inode* ui = ubifs_inode_of(i);
  void* ino = kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS);
  int err = -ENOMEM;
  if (!ino) goto out;
  {
    ubifs_key key = ino_key(inum);
    err = ubifs_tnc_lookup(c, &key, ino);
    if (err) goto out_ino;
  }
  i->i_flags |= S_NOCMTIME | S_NOATIME;
  set_nlink(i, get_le32(ino, INO_NLINK));
  i->i_uid = make_kuid(&init_user_ns, get_le32(ino, INO_UID));
  i->i_gid = make_kgid(&init_user_ns, get_le32(ino, INO_GID));
  i->i_atime = {static_cast<s32>(get_le64(ino, INO_ATIME_SEC)), static_cast<s32>(get_le32(ino, INO_ATIME_NSEC))};
  i->i_mtime = {static_cast<s32>(get_le64(ino, INO_MTIME_SEC)), static_cast<s32>(get_le32(ino, INO_MTIME_NSEC))};
  i->i_ctime = {static_cast<s32>(get_le64(ino, INO_CTIME_SEC)), static_cast<s32>(get_le32(ino, INO_CTIME_NSEC))};
  i->i_mode = static_cast<u16>(get_le32(ino, INO_MODE));
  i->i_size = static_cast<s64>(get_le64(ino, INO_SIZE));
  ui->data_len = static_cast<int>(get_le32(ino, INO_DATA_LEN));
  ui->flags = static_cast<int>(get_le32(ino, INO_FLAGS));
  ui->compr_type = get_le16(ino, INO_COMPR_TYPE) & 3;
  ui->creat_sqnum = get_le64(ino, INO_CREAT_SQNUM);
  ui->xattr_cnt = get_le32(ino, INO_XATTR_CNT);
  ui->xattr_size = get_le32(ino, INO_XATTR_SIZE);
  ui->xattr_names = get_le32(ino, INO_XATTR_NAMES);
  ui->synced_i_size = ui->ui_size = i->i_size;
  ui->xattr = (ui->flags & UBIFS_XATTR_FL) ? 1 : 0;
  {
    int check = get_le16(ino, INO_COMPR_TYPE) >= UBIFS_COMPR_TYPES_CNT ? 2 : validate_inode(c, i);
    if (get_le16(ino, INO_COMPR_TYPE) >= UBIFS_COMPR_TYPES_CNT)
      ubifs_err("unknown compression type %d", get_le16(ino, INO_COMPR_TYPE));
    if (!check && static_cast<s64>(node_len(ino)) < UBIFS_INO_NODE_SZ + ui->data_len && get_le32(ino, INO_NLINK))
      check = 4;
    i->i_mapping->bdi = c->bdi;
    if (!check) check = set_inode_ops(c, i, ino);
    if (check < 0) {
      err = check;
      goto out_ino;
    }
    if (check) {
      ubifs_err("inode %u validation failed, error %d", inum, check);
      ubifs_dump_node(c, ino);
      err = -EINVAL;
      goto out_ino;
    }
  }
  // A directory's size and links against its entries (a self-check).
  err = dbg_check_dir(c, i);
  if (err) goto out_ino;
  kfree(ino);
  ubifs_set_inode_flags(i);
  unlock_new_inode(i);
  return i;

out_ino:
  kfree(ino);
out:
  ubifs_err("failed to read inode %u, error %d", inum, err);
  // Discard the half-built inode: with no links it is evicted at once.
  clear_nlink(i);
  unlock_new_inode(i);
  iput(i);
  return static_cast<inode*>(ERR_PTR(err));
}

// ---- Mount options ------------------------------------------------------------------

namespace {

enum {
  Opt_fast_unmount,
  Opt_norm_unmount,
  Opt_bulk_read,
  Opt_no_bulk_read,
  Opt_chk_data_crc,
  Opt_ignore_data_crc,
  Opt_override_compr,
  Opt_err,
};

const struct match_token tokens[] = {
    {Opt_fast_unmount, "fast_unmount"},   {Opt_norm_unmount, "norm_unmount"},
    {Opt_bulk_read, "bulk_read"},         {Opt_no_bulk_read, "no_bulk_read"},
    {Opt_chk_data_crc, "chk_data_crc"},   {Opt_ignore_data_crc, "no_chk_data_crc"},
    {Opt_override_compr, "compr=%s"},     {Opt_err, nullptr},
};

int ubifs_parse_options(ubifs_info* c, char* options, bool is_remount) {
  if (!options) return 0;
  char* p;
  while ((p = strsep(&options, ","))) {
    if (!*p) continue;
    substring args[MAX_OPT_ARGS];
    switch (match_token(p, tokens, args)) {
      case Opt_fast_unmount:
        c->mount_opts.unmount_mode = 2;
        break;
      case Opt_norm_unmount:
        c->mount_opts.unmount_mode = 1;
        break;
      case Opt_bulk_read:
        c->mount_opts.bulk_read = 2;
        c->bulk_read = 1;
        break;
      case Opt_no_bulk_read:
        c->mount_opts.bulk_read = 1;
        c->bulk_read = 0;
        break;
      case Opt_chk_data_crc:
        c->mount_opts.chk_data_crc = 2;
        c->no_chk_data_crc = 0;
        break;
      case Opt_ignore_data_crc:
        c->mount_opts.chk_data_crc = 1;
        c->no_chk_data_crc = 1;
        break;
      case Opt_override_compr: {
        char* name = match_strdup(&args[0]);
        if (!name) return -ENOMEM;
        int type;
        if (!strcmp(name, "none"))
          type = UBIFS_COMPR_NONE;
        else if (!strcmp(name, "lzo"))
          type = UBIFS_COMPR_LZO;
        else if (!strcmp(name, "zlib"))
          type = UBIFS_COMPR_ZLIB;
        else {
          ubifs_err("unknown compressor \"%s\"", name);
          kfree(name);
          return -EINVAL;
        }
        kfree(name);
        c->mount_opts.override_compr = 1;
        c->mount_opts.compr_type = static_cast<unsigned>(type);
        c->default_compr = static_cast<unsigned>(type);
        break;
      }
      default: {
        if (!strcmp(p, "sync")) {
          if (c->vfs_sb) c->vfs_sb->s_flags |= static_cast<u32>(MS_SYNCHRONOUS);
          break;
        }
        ubifs_err("unrecognized mount option \"%s\" or missing value", p);
        return -EINVAL;
      }
    }
  }
  return 0;
}

// ---- Opening the volume by name -----------------------------------------------------

bool parse_number(const char* s, const char** end, int* out) {
  char* e;
  if (*s < '0' || *s > '9') return false;
  unsigned long v = simple_strtoul(s, &e, 0);
  if (v > 0x7FFFFFFF) return false;
  *out = static_cast<int>(v);
  *end = e;
  return true;
}

ubi_volume_desc* open_ubi(const char* name, int mode) {
  // A volume character device path.
  ubi_volume_desc* ubi = ubi_open_volume_path(name, mode);
  if (!IS_ERR(ubi)) return ubi;
  if (name[0] != 'u' || name[1] != 'b' || name[2] != 'i') return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
  const char* p = name + 3;
  if ((*p == ':' || *p == '!') && p[1]) return ubi_open_volume_nm(0, p + 1, mode);
  int dev, vol;
  const char* end;
  if (!parse_number(p, &end, &dev)) return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
  if (*end == 0) return ubi_open_volume(0, dev, mode);
  if (*end == '_' && parse_number(end + 1, &end, &vol) && *end == 0) return ubi_open_volume(dev, vol, mode);
  if ((*end == ':' || *end == '!') && end[1]) return ubi_open_volume_nm(dev, end + 1, mode);
  return static_cast<ubi_volume_desc*>(ERR_PTR(-EINVAL));
}

// ---- Mounting ---------------------------------------------------------------------------

ubifs_info* alloc_ubifs_info(ubi_volume_desc* ubi) {
  auto* c = static_cast<ubifs_info*>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
  if (!c) return nullptr;
  spin_lock_init(&c->cnt_lock);
  spin_lock_init(&c->buds_lock);
  spin_lock_init(&c->space_stats_lock);
  init_rwsem(&c->commit_sem);
  mutex_init(&c->lp_mutex);
  mutex_init(&c->tnc_mutex);
  mutex_init(&c->log_mutex);
  mutex_init(&c->mst_mutex);
  mutex_init(&c->umount_mutex);
  mutex_init(&c->bu_mutex);
  INIT_LIST_HEAD(&c->infos_list);
  INIT_LIST_HEAD(&c->old_buds);
  INIT_LIST_HEAD(&c->replay_list);
  INIT_LIST_HEAD(&c->replay_buds);
  INIT_LIST_HEAD(&c->idx_gc_list);
  spin_lock_init(&c->cs_lock);
  init_waitqueue_head(&c->cmt_wq);
  mutex_init(&c->write_reserve_mutex);
  ubifs_init_recovery_state(c);
  c->no_chk_data_crc = 1;
  c->lhead_lnum = c->ltail_lnum = UBIFS_LOG_LNUM;
  c->highest_inum = UBIFS_FIRST_INO;
  c->gc_lnum = -1;
  ubi_get_volume_info(ubi, &c->vi);
  ubi_get_device_info(c->vi.ubi_num, &c->di);
  return c;
}

int is_power_of_2(int n) { return n > 0 && !(n & (n - 1)); }

int init_geometry(ubifs_info* c) {
  if (c->vi.corrupted) {
    ubifs_warn("UBI volume is corrupted - read-only mode");
    c->ro_media = 1;
  }
  if (c->di.ro_mode) {
    ubifs_msg("read-only UBI device");
    c->ro_media = 1;
  }
  if (c->vi.vol_type == VOLUME_STATIC) {
    ubifs_msg("static UBI volume - read-only mode");
    c->ro_media = 1;
  }
  c->leb_cnt = c->vi.size;
  c->leb_size = c->vi.usable_leb_size;
  c->leb_start = c->di.leb_start;
  c->half_leb_size = c->leb_size / 2;
  c->min_io_size = c->di.min_io_size;
  c->max_write_size = c->di.max_write_size;
  if (c->leb_size < UBIFS_MIN_LEB_SZ) {
    ubifs_err("too small LEBs (%d bytes), min. is %d bytes", c->leb_size, UBIFS_MIN_LEB_SZ);
    return -EINVAL;
  }
  if (c->leb_cnt < UBIFS_MIN_LEB_CNT) {
    ubifs_err("too few LEBs (%d), min. is %d", c->leb_cnt, UBIFS_MIN_LEB_CNT);
    return -EINVAL;
  }
  if (!is_power_of_2(c->min_io_size)) {
    ubifs_err("bad min. I/O size %d", c->min_io_size);
    return -EINVAL;
  }
  if (c->max_write_size < c->min_io_size || c->max_write_size % c->min_io_size ||
      !is_power_of_2(c->max_write_size)) {
    ubifs_err("bad write buffer size %d for %d min. I/O unit", c->max_write_size, c->min_io_size);
    return -EINVAL;
  }
  if (c->min_io_size < 8) c->min_io_size = 8;
  if (c->max_write_size < 8) c->max_write_size = 8;
  c->min_io_shift = 31 - __builtin_clz(static_cast<u32>(c->min_io_size));
  c->max_write_shift = 31 - __builtin_clz(static_cast<u32>(c->max_write_size));
  c->key_len = UBIFS_KEY_LEN;
  c->max_inode_sz = s64{1} << (UBIFS_S_KEY_BLOCK_BITS + UBIFS_BLOCK_SHIFT);
  ubifs_init_constants(c);
  return 0;
}

// Whether no LEB of the volume is mapped; or an error.
int volume_is_empty(ubifs_info* c) {
  for (int lnum = 0; lnum < c->leb_cnt; lnum++) {
    int err = ubifs_is_mapped(c, lnum);
    if (err < 0) return err;
    if (err == 1) return 0;
    cond_resched();
  }
  return 1;
}

}  // namespace

void bu_init(ubifs_info* c) {
  if (c->bu.buf) return;
  c->bu.buf = kmalloc(static_cast<size_t>(c->max_bu_buf_len), GFP_KERNEL | __GFP_NOWARN);
  if (!c->bu.buf && c->max_bu_buf_len > 131072) {
    c->max_bu_buf_len = 131072;
    c->bu.buf = kmalloc(static_cast<size_t>(c->max_bu_buf_len), GFP_KERNEL | __GFP_NOWARN);
  }
  if (!c->bu.buf) {
    ubifs_warn("cannot allocate %d bytes of memory for bulk-read, disabling it", c->max_bu_buf_len);
    c->mount_opts.bulk_read = 1;
    c->bulk_read = 0;
    return;
  }
  c->bu.buf_len = c->max_bu_buf_len;
}

namespace {

void free_jheads(ubifs_info* c) {
  if (!c->jheads) return;
  for (int i = 0; i < c->jhead_cnt; i++) ubifs_wbuf_release(&c->jheads[i].wbuf);
  kfree(c->jheads);
  c->jheads = nullptr;
}

void stop_bgt(ubifs_info* c) {
  if (!c->bgt) return;
  kthread_stop(c->bgt);
  c->bgt = nullptr;
}

void free_write_side(ubifs_info* c) {
  vfree(c->ileb_buf);
  c->ileb_buf = nullptr;
  // Left by a commit that failed between its two halves.
  kfree(c->ilebs);
  c->ilebs = nullptr;
  kfree(c->gap_lebs);
  c->gap_lebs = nullptr;
  kfree(c->write_reserve_buf);
  c->write_reserve_buf = nullptr;
}

void ubifs_umount(ubifs_info* c) {
  spin_lock(&ubifs_infos_lock);
  if (!list_empty(&c->infos_list)) list_del_init(&c->infos_list);
  spin_unlock(&ubifs_infos_lock);
  stop_bgt(c);
  ubifs_tnc_close(c);
  destroy_old_idx(c);
  ubifs_destroy_idx_gc(c);
  kfree(c->dirty_path_buf);
  c->dirty_path_buf = nullptr;
  c->dirty_path_levels = 0;
  free_write_side(c);
  ubifs_destroy_buds(c);
  free_jheads(c);
  ubifs_lpt_free(c, 0);
  ubifs_free_recovery_state(c);
  kfree(c->mst_node);
  c->mst_node = nullptr;
  kfree(c->sbuf);
  c->sbuf = nullptr;
  kfree(c->bu.buf);
  c->bu.buf = nullptr;
}

void print_mount_notices(ubifs_info* c) {
  ubifs_msg("mounted UBI device %d, volume %d, name \"%s\"%s", c->vi.ubi_num, c->vi.vol_id, c->vi.name,
            c->ro_mount ? ", R/O mode" : "");
  ubifs_msg("LEB size: %d bytes (%d KiB), min./max. I/O unit sizes: %d bytes/%d bytes", c->leb_size,
            c->leb_size >> 10, c->min_io_size, c->max_write_size);
  s64 jsize = c->max_bud_bytes + static_cast<s64>(c->log_lebs) * c->leb_size;
  ubifs_msg("FS size: %lld bytes (%lld MiB, %d LEBs), journal size %lld bytes (%lld MiB, %d LEBs)",
            static_cast<long long>(c->main_bytes), static_cast<long long>(c->main_bytes >> 20), c->main_lebs,
            static_cast<long long>(jsize), static_cast<long long>(jsize >> 20), c->log_lebs + c->max_bud_cnt);
  ubifs_msg("reserved for root: %llu bytes (%llu KiB)", static_cast<unsigned long long>(c->report_rp_size),
            static_cast<unsigned long long>(c->report_rp_size >> 10));
  char uuid[40];
  const u8* u = c->uuid;
  snprintf(uuid, sizeof(uuid), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
           u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  ubifs_msg("media format: w%d/r%d (latest is w%d/r%d), UUID %s%s", c->fmt_version, c->ro_compat_version,
            UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION, uuid, c->big_lpt ? ", big LPT model" : ", small LPT model");
}

int alloc_jheads(ubifs_info* c) {
  c->jheads = static_cast<ubifs_jhead*>(kzalloc(sizeof(ubifs_jhead) * c->jhead_cnt, GFP_KERNEL));
  if (!c->jheads) return -ENOMEM;
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
    INIT_LIST_HEAD(&c->jheads[i].buds_list);
    int err = ubifs_wbuf_init(c, wbuf);
    if (err) return err;
    wbuf->sync_callback = bud_wbuf_callback;
    wbuf->jhead = i;
    c->jheads[i].grouped = i != GCHD;
  }
  // Garbage collection syncs its own head when it needs to.
  c->jheads[GCHD].wbuf.no_timer = 1;
  return 0;
}

int alloc_write_side(ubifs_info* c) {
  c->ileb_buf = vmalloc(static_cast<size_t>(c->leb_size));
  c->write_reserve_buf = kmalloc(UBIFS_DATA_NODE_SZ + 2 * UBIFS_BLOCK_SIZE, GFP_KERNEL);
  if (!c->ileb_buf || !c->write_reserve_buf) {
    free_write_side(c);
    return -ENOMEM;
  }
  return 0;
}

int start_bgt(ubifs_info* c) {
  task_struct* t = kthread_create(ubifs_bg_thread, c, "%s", c->bgt_name);
  if (IS_ERR(t)) {
    int err = static_cast<int>(PTR_ERR(t));
    ubifs_err("cannot spawn \"%s\", error %d", c->bgt_name, err);
    return err;
  }
  c->bgt = t;
  wake_up_process(t);
  return 0;
}

// The master node says "mounted" until a clean unmount.
int mark_mounted(ubifs_info* c) {
  mutex_lock(&c->mst_mutex);
  put_le32(c->mst_node, MST_FLAGS, get_le32(c->mst_node, MST_FLAGS) | UBIFS_MST_DIRTY);
  int err = ubifs_write_master(c);
  mutex_unlock(&c->mst_mutex);
  return err;
}

// The master node says "cleanly unmounted", with the GC LEB.
int mark_unmounted(ubifs_info* c) {
  mutex_lock(&c->mst_mutex);
  u32 flags = get_le32(c->mst_node, MST_FLAGS);
  put_le32(c->mst_node, MST_FLAGS, (flags & ~UBIFS_MST_DIRTY) | UBIFS_MST_NO_ORPHS);
  put_le32(c->mst_node, MST_GC_LNUM, static_cast<u32>(c->gc_lnum));
  int err = ubifs_write_master(c);
  mutex_unlock(&c->mst_mutex);
  return err;
}

int sync_all_wbufs(ubifs_info* c) {
  int err = 0;
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
    mutex_lock(&wbuf->io_mutex);
    int e = ubifs_wbuf_sync_nolock(wbuf);
    mutex_unlock(&wbuf->io_mutex);
    if (!err) err = e;
  }
  return err;
}

int check_free_space(ubifs_info* c) {
  spin_lock(&c->space_stats_lock);
  s64 avail = c->lst.total_free + c->lst.total_dirty;
  spin_unlock(&c->space_stats_lock);
  if (avail < c->dark_wm) {
    ubifs_err("insufficient free space to mount in R/W mode");
    return -ENOSPC;
  }
  return 0;
}

// Whether the LEB after the log head is the tail.
bool log_is_full(const ubifs_info* c) {
  int next = c->lhead_lnum == c->log_last ? UBIFS_LOG_LNUM : c->lhead_lnum + 1;
  return next == c->ltail_lnum;
}

// Brings the file system up from flash.
int mount_ubifs(ubifs_info* c) {
  int err = init_geometry(c);
  if (err) return err;
  err = volume_is_empty(c);
  if (err < 0) return err;
  c->empty = err;
  if (c->empty && (c->ro_mount || c->ro_media)) {
    ubifs_err("can't format empty UBI volume: read-only %s", c->ro_media ? "UBI volume" : "mount");
    return -EROFS;
  }
  if (!c->ro_mount && c->ro_media) {
    ubifs_err("cannot mount read-write - read-only media");
    return -EROFS;
  }
  err = ubifs_debugging_init(c);
  if (err) return err;
  c->sbuf = kmalloc(static_cast<size_t>(c->leb_size), GFP_KERNEL);
  if (!c->sbuf) return -ENOMEM;
  if (!c->ro_mount) {
    err = alloc_write_side(c);
    if (err) return err;
  }
  if (c->bulk_read) bu_init(c);
  c->mounting = 1;
  err = ubifs_read_superblock(c);
  if (err) return err;
  if (!ubifs_compr_present(c->default_compr)) {
    ubifs_err("'compressor \"%s\" is not compiled in", ubifs_compr_name(c->default_compr));
    return -ENOTSUPP;
  }
  ubifs_init_sb_constants(c);
  {
    int min = align_up(UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * c->jhead_cnt, c->min_io_size);
    if (c->leb_size < min) {
      ubifs_err("too small LEB size %d, at least %d needed", c->leb_size, min);
      return -EINVAL;
    }
    c->max_bud_cnt = static_cast<int>((c->max_bud_bytes + c->leb_size - 1) / c->leb_size);
    int lebs = (c->max_bud_cnt * c->ref_node_alsz + c->leb_size - 1) / c->leb_size + 1;
    if (c->log_lebs < lebs) {
      ubifs_err("too small log %d LEBs, required min. %d LEBs", c->log_lebs, lebs);
      return -EINVAL;
    }
  }
  c->bg_bud_bytes = (c->max_bud_bytes * 13) >> 4;
  {
    s64 t = static_cast<s64>(c->jhead_cnt + 1) * c->leb_size + 1;
    if (c->bg_bud_bytes < t) c->bg_bud_bytes = t;
    if (c->max_bud_bytes < t + c->leb_size) c->max_bud_bytes = t + c->leb_size;
  }
  err = ubifs_calc_lpt_geom(c);
  if (err) return err;
  err = alloc_jheads(c);
  if (err) return err;
  snprintf(c->bgt_name, sizeof(c->bgt_name), "ubifs_bgt%d_%d", c->vi.ubi_num, c->vi.vol_id);
  if (!c->ro_mount) {
    err = start_bgt(c);
    if (err) return err;
  }
  err = ubifs_read_master(c);
  if (err) return err;
  c->bi.page_budget = UBIFS_MAX_DATA_NODE_SZ;
  c->bi.inode_budget = UBIFS_INO_NODE_SZ;
  c->bi.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
  c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  c->report_rp_size = ubifs_reported_space(c, c->rp_size);
  c->block_cnt = static_cast<u64>(ubifs_reported_space(
                     c, static_cast<s64>(c->main_lebs - c->jhead_cnt - 3) * (c->leb_size - c->leb_overhead))) >>
                 UBIFS_BLOCK_SHIFT;
  if (get_le32(c->mst_node, MST_FLAGS) & UBIFS_MST_DIRTY) {
    ubifs_msg("recovery needed");
    c->need_recovery = 1;
  }
  err = ubifs_lpt_init(c, 1, !c->ro_mount);
  if (err) return err;
  if (c->need_recovery && !c->ro_mount) {
    // The index and LEB-properties heads may hold a half-written tail.
    err = ubifs_recover_inl_heads(c, c->sbuf);
    if (err) return err;
  }
  if (!c->ro_mount) {
    if (c->space_fixup) err = ubifs_fixup_free_space(c);
    if (!err) err = mark_mounted(c);
    if (err) return err;
  }
  err = dbg_check_idx_size(c, c->old_idx_sz);
  if (err) return err;
  err = ubifs_replay_journal(c);
  if (err) return err;
  c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  err = ubifs_mount_orphans(c, c->need_recovery, c->ro_mount);
  if (err) return err;
  if (!c->ro_mount) {
    err = check_free_space(c);
    if (!err && log_is_full(c)) err = ubifs_consolidate_log(c);
    if (err) return err;
  }
  // After an unclean unmount the sizes replay found are applied; the GC
  // LEB is taken either way, so that free space reads the same after a
  // remount.
  if (c->need_recovery) err = ubifs_recover_size(c);
  if (!err && c->need_recovery && !c->ro_mount) {
    // A writable mount recovers its GC LEB with a commit.
    err = ubifs_rcvry_gc_commit(c);
  } else {
    if (!err && (!c->need_recovery || c->gc_lnum != -1)) err = take_gc_lnum(c);
    if (!err && !c->ro_mount && c->gc_lnum != -1) err = ubifs_leb_unmap(c, c->gc_lnum);
  }
  if (!err && !c->ro_mount) err = dbg_check_lprops(c);
  if (err) return err;
  spin_lock(&ubifs_infos_lock);
  list_add_tail(&c->infos_list, &ubifs_infos);
  spin_unlock(&ubifs_infos_lock);
  if (c->need_recovery) {
    if (c->ro_mount) {
      ubifs_msg("recovery deferred");
    } else {
      c->need_recovery = 0;
      ubifs_msg("recovery completed");
    }
  }
  err = dbg_check_filesystem(c);
  if (err) return err;
  c->mounting = 0;
  print_mount_notices(c);
  return 0;
}

int ubifs_fill_super(super_block* sb, ubifs_info* c, char* data) {
  c->vfs_sb = sb;
  c->ubi = ubi_open_volume(c->vi.ubi_num, c->vi.vol_id, OPEN_READWRITE);
  if (IS_ERR(c->ubi)) {
    int err = static_cast<int>(PTR_ERR(c->ubi));
    c->ubi = nullptr;
    return err;
  }
  c->bdi = static_cast<backing_dev_info*>(kzalloc(sizeof(backing_dev_info), GFP_KERNEL));
  if (!c->bdi) return -ENOMEM;
  c->bdi->name = "ubifs";
  c->bdi->capabilities = BDI_CAP_MAP_COPY;
  int err = bdi_init(c->bdi);
  if (err) {
    kfree(c->bdi);
    c->bdi = nullptr;
    return err;
  }
  err = bdi_register(c->bdi, nullptr, "ubifs_%d_%d", c->vi.ubi_num, c->vi.vol_id);
  if (err) return err;
  err = ubifs_parse_options(c, data, false);
  if (err) return err;
  sb->s_bdi = c->bdi;
  sb->s_fs_info = c;
  sb->s_magic = UBIFS_SUPER_MAGIC;
  sb->s_blocksize = UBIFS_BLOCK_SIZE;
  sb->s_blocksize_bits = UBIFS_BLOCK_SHIFT;
  sb->s_maxbytes = c->max_inode_sz = s64{1} << (UBIFS_S_KEY_BLOCK_BITS + UBIFS_BLOCK_SHIFT);
  sb->s_op = &ubifs_super_operations;
  mutex_lock(&c->umount_mutex);
  err = mount_ubifs(c);
  if (err) {
    ubifs_umount(c);
    mutex_unlock(&c->umount_mutex);
    return err;
  }
  inode* root = ubifs_iget(sb, UBIFS_ROOT_INO);
  if (IS_ERR(root)) {
    err = static_cast<int>(PTR_ERR(root));
    ubifs_umount(c);
    mutex_unlock(&c->umount_mutex);
    return err;
  }
  sb->s_root = d_make_root(root);
  mutex_unlock(&c->umount_mutex);
  if (!sb->s_root) {
    ubifs_umount(c);
    return -ENOMEM;
  }
  return 0;
}

void release_volume(ubifs_info* c) {
  if (c->bdi) {
    bdi_destroy(c->bdi);
    kfree(c->bdi);
    c->bdi = nullptr;
  }
  if (c->ubi) ubi_close_volume(c->ubi);
  c->ubi = nullptr;
}

int sb_test(super_block* sb, void* data) {
  auto* c1 = static_cast<ubifs_info*>(data);
  ubifs_info* c = ubifs_of(sb);
  return c->vi.cdev_num == c1->vi.cdev_num;
}

int sb_set(super_block* sb, void* data) {
  sb->s_fs_info = data;
  return set_anon_super(sb, nullptr);
}

dentry* ubifs_mount(fs_type* type, int flags, const char* name, void* data) {
  ubi_volume_desc* ubi = open_ubi(name, OPEN_READONLY);
  if (IS_ERR(ubi)) {
    ubifs_err("cannot open \"%s\", error %d", name, static_cast<int>(PTR_ERR(ubi)));
    return reinterpret_cast<dentry*>(ubi);
  }
  ubifs_info* c = alloc_ubifs_info(ubi);
  if (!c) {
    ubi_close_volume(ubi);
    return static_cast<dentry*>(ERR_PTR(-ENOMEM));
  }
  super_block* sb = sget(type, sb_test, sb_set, flags, c);
  int err = 0;
  if (IS_ERR(sb)) {
    err = static_cast<int>(PTR_ERR(sb));
    kfree(c);
    goto out_close;
  }
  if (sb->s_root) {
    // Already mounted: the same read-only setting shares the mount.
    kfree(c);
    if (((flags ^ static_cast<int>(sb->s_flags)) & static_cast<int>(MS_RDONLY))) {
      err = -EBUSY;
      goto out_deact;
    }
  } else {
    c->ro_mount = (flags & static_cast<int>(MS_RDONLY)) ? 1 : 0;
    err = ubifs_fill_super(sb, c, static_cast<char*>(data));
    if (err) goto out_deact;
    sb->s_flags |= static_cast<u32>(MS_ACTIVE | MS_NOATIME);
    if (c->ro_mount) sb->s_flags |= static_cast<u32>(MS_RDONLY);
  }
  ubi_close_volume(ubi);
  return dget(sb->s_root);

out_deact:
  deactivate_locked_super(sb);
out_close:
  ubi_close_volume(ubi);
  return static_cast<dentry*>(ERR_PTR(err));
}

void kill_ubifs_super(super_block* sb) {
  ubifs_info* c = ubifs_of(sb);
  kill_anon_super(sb);
  if (c) {
    release_volume(c);
    kfree(c);
  }
}

fs_type ubifs_fs_type = {
    .name = "ubifs",
    .fs_flags = 0,
    .mount = ubifs_mount,
    .kill_sb = kill_ubifs_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

}  // namespace

namespace {

int remount_rw(ubifs_info* c) {
  mutex_lock(&c->umount_mutex);
  c->remounting_rw = 1;
  c->ro_mount = 0;
  int err = c->space_fixup ? ubifs_fixup_free_space(c) : 0;
  if (!err) err = check_free_space(c);
  if (!err && !c->need_recovery) err = ubifs_clear_orphans(c);
  if (!err && c->need_recovery) {
    ubifs_msg("completing deferred recovery");
    err = ubifs_write_rcvrd_mst_node(c);
    if (!err) err = ubifs_recover_size(c);
    if (!err) err = ubifs_clean_lebs(c, c->sbuf);
    if (!err) err = ubifs_recover_inl_heads(c, c->sbuf);
  }
  if (!err) err = mark_mounted(c);
  if (!err) err = alloc_write_side(c);
  if (!err) err = ubifs_lpt_init(c, 0, 1);
  if (!err) err = start_bgt(c);
  if (!err && !c->orph_node_buf) {
    c->orph_node_buf = vmalloc(static_cast<size_t>(c->leb_size));
    if (!c->orph_node_buf) err = -ENOMEM;
  }
  if (!err && log_is_full(c)) err = ubifs_consolidate_log(c);
  if (!err) err = c->need_recovery ? ubifs_rcvry_gc_commit(c) : ubifs_leb_unmap(c, c->gc_lnum);
  c->remounting_rw = 0;
  if (err) {
    c->ro_mount = 1;
    vfree(c->orph_node_buf);
    c->orph_node_buf = nullptr;
    stop_bgt(c);
    free_write_side(c);
    ubifs_lpt_free(c, 1);
    mutex_unlock(&c->umount_mutex);
    return err;
  }
  if (c->need_recovery) {
    c->need_recovery = 0;
    ubifs_msg("deferred recovery completed");
  }
  mutex_unlock(&c->umount_mutex);
  return 0;
}

void remount_ro(ubifs_info* c) {
  mutex_lock(&c->umount_mutex);
  stop_bgt(c);
  int err = sync_all_wbufs(c);
  if (!err) err = mark_unmounted(c);
  if (err) ubifs_ro_mode(c, err);
  vfree(c->orph_node_buf);
  c->orph_node_buf = nullptr;
  free_write_side(c);
  ubifs_lpt_free(c, 1);
  c->ro_mount = 1;
  mutex_unlock(&c->umount_mutex);
}

}  // namespace

void ubifs_put_super(super_block* sb) {
  ubifs_info* c = ubifs_of(sb);
  ubifs_msg("un-mount UBI device %d, volume %d", c->vi.ubi_num, c->vi.vol_id);
  if (!c->ro_error) {
    // Every reservation was given back with what it was for.
    ubifs_assert(c->bi.budg_idx_growth == 0);
    ubifs_assert(c->bi.budg_dd_growth == 0);
    ubifs_assert(c->bi.budg_data_growth == 0);
  }
  mutex_lock(&c->umount_mutex);
  if (!c->ro_mount) {
    stop_bgt(c);
    if (!c->ro_error) {
      sync_all_wbufs(c);
      int err = mark_unmounted(c);
      if (err) ubifs_err("failed to write master node, error %d", err);
    } else {
      for (int i = 0; i < c->jhead_cnt; i++) hrtimer_cancel(&c->jheads[i].wbuf.timer);
    }
  }
  ubifs_umount(c);
  mutex_unlock(&c->umount_mutex);
}

int ubifs_remount_fs(super_block* sb, int* flags, char* data) {
  ubifs_info* c = ubifs_of(sb);
  int err = ubifs_parse_options(c, data, true);
  if (err) {
    ubifs_err("invalid or unknown remount parameter");
    return err;
  }
  if (!(*flags & static_cast<int>(MS_RDONLY))) {
    if (c->ro_error) {
      ubifs_msg("cannot re-mount R/W due to prior errors");
      return -EROFS;
    }
    if (c->ro_media) {
      ubifs_msg("cannot re-mount R/W - UBI volume is R/O");
      return -EROFS;
    }
    if (c->rw_incompat) {
      ubifs_err("the file-system is not R/W-compatible");
      ubifs_msg("on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
      return -EROFS;
    }
    if (c->ro_mount) {
      err = remount_rw(c);
      if (err) return err;
    }
  } else if (!c->ro_mount) {
    if (c->ro_error) {
      ubifs_msg("cannot re-mount R/O due to prior errors");
      return -EROFS;
    }
    remount_ro(c);
  }
  if (c->bulk_read) {
    bu_init(c);
  } else {
    kfree(c->bu.buf);
    c->bu.buf = nullptr;
  }
  return 0;
}

int ubifs_init() {
  spin_lock_init(&ubifs_infos_lock);
  ubifs_inode_slab = kmem_cache_create("ubifs_inode_slab", sizeof(ubifs_inode), 0,
                                       SLAB_MEM_SPREAD | SLAB_RECLAIM_ACCOUNT, inode_slab_ctor);
  if (!ubifs_inode_slab) return -ENOMEM;
  register_shrinker(&ubifs_shrinker_info);
  int err = ubifs_compressors_init();
  if (err) {
    unregister_shrinker(&ubifs_shrinker_info);
    kmem_cache_destroy(ubifs_inode_slab);
    return err;
  }
  err = register_filesystem(&ubifs_fs_type);
  if (err) {
    ubifs_err("cannot register file system, error %d", err);
    ubifs_compressors_exit();
    unregister_shrinker(&ubifs_shrinker_info);
    kmem_cache_destroy(ubifs_inode_slab);
  }
  return err;
}

late_initcall(ubifs_init);

}  // namespace zelvo
