// The FAT volume: reading and checking the boot sector and FSINFO, the
// choice of FAT width, the root inode, statistics, remount and unmount, the
// volume-dirty bit, the FSINFO write-back, and the messages and error policy
// every part of the file system reports through.
#include "fat.h"

#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/panic.h>
#include <zelvo/slab.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

namespace zelvo {

// ---- Messages and the error policy ----

void fat_msg(super_block* sb, const char* level, const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  printk("%sFAT-fs (%s): %s\n", level, sb->s_id, text);
}

void __fat_fs_error(super_block* sb, int report, const char* fmt, ...) {
  fat_options* opts = &MSDOS_SB(sb)->options;
  if (report) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    printk(KERN_ERR "FAT-fs (%s): error, %s\n", sb->s_id, text);
  }
  if (opts->errors == FAT_ERRORS_PANIC) {
    panic("FAT-fs (%s): fs panic from previous error\n", sb->s_id);
  } else if (opts->errors == FAT_ERRORS_RO && !(sb->s_flags & MS_RDONLY)) {
    sb->s_flags |= MS_RDONLY;
    printk(KERN_ERR "FAT-fs (%s): Filesystem has been set read-only\n", sb->s_id);
  }
}

namespace {

// Sets or clears the volume-dirty bit in the boot sector. A volume found
// dirty keeps its bit: only a checker may clear it.
void fat_set_state(super_block* sb, bool set, bool force) {
  fat_volume* v = MSDOS_SB(sb);
  if ((sb->s_flags & MS_RDONLY) && !force) return;
  if (v->dirty) {
    if (set) fat_msg(sb, KERN_WARNING, "Volume was not properly unmounted. Some data may be corrupt. Please run fsck.");
    return;
  }
  buffer_head* bh = sb_bread(sb, 0);
  if (!bh) {
    fat_msg(sb, KERN_ERR, "unable to read boot sector to mark fs as dirty");
    return;
  }
  u8* state = reinterpret_cast<u8*>(bh->b_data) + (is_fat32(v) ? BS_STATE32 : BS_STATE16);
  if (set) *state |= FAT_STATE_DIRTY;
  else *state &= static_cast<u8>(~FAT_STATE_DIRTY);
  mark_buffer_dirty(bh);
  sync_dirty_buffer(bh);
  brelse(bh);
}

void fat_put_super(super_block* sb) {
  fat_volume* v = MSDOS_SB(sb);
  fat_set_state(sb, false, false);
  iput(v->fsinfo_inode);
  iput(v->fat_inode);
  unload_nls(v->nls_disk);
  unload_nls(v->nls_io);
  if (v->options.iocharset != fat_default_iocharset) kfree(v->options.iocharset);
  sb->s_fs_info = nullptr;
  kfree(v);
}

int fat_remount(super_block* sb, int* flags, char*) {
  fat_volume* v = MSDOS_SB(sb);
  *flags |= MS_NODIRATIME | (v->options.isvfat ? 0 : MS_NOATIME);
  bool new_rdonly = *flags & MS_RDONLY;
  if (new_rdonly != static_cast<bool>(sb->s_flags & MS_RDONLY)) {
    if (new_rdonly) fat_set_state(sb, false, false);
    else fat_set_state(sb, true, true);
  }
  return 0;
}

int fat_statfs(dentry* d, kstatfs* buf) {
  super_block* sb = d->d_sb;
  fat_volume* v = MSDOS_SB(sb);
  u32 dev = sb->s_bdev ? sb->s_bdev->bd_dev : sb->s_dev;
  if (v->free_clusters == 0xFFFFFFFF || !v->free_clus_valid) {
    int err = fat_count_free_clusters(sb);
    if (err) return err;
  }
  buf->f_type = static_cast<s32>(sb->s_magic);
  buf->f_bsize = static_cast<s32>(v->cluster_size);
  buf->f_blocks = v->max_cluster - FAT_START_ENT;
  buf->f_bfree = v->free_clusters;
  buf->f_bavail = v->free_clusters;
  u32 major = MAJOR(dev), minor = MINOR(dev);
  buf->f_fsid[0] = static_cast<s32>((minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12));
  buf->f_fsid[1] = 0;
  buf->f_namelen = (v->options.isvfat ? FAT_LFN_LEN : 12) * NLS_MAX_CHARSET_SIZE;
  return 0;
}

const super_operations fat_sops = {
    .alloc_inode = fat_alloc_inode,
    .destroy_inode = fat_destroy_inode,
    .write_inode = fat_write_inode,
    .evict_inode = fat_evict_inode,
    .put_super = fat_put_super,
    .statfs = fat_statfs,
    .remount_fs = fat_remount,
    .show_options = fat_show_options,
};

bool is_power_of_2(u32 n) { return n && !(n & (n - 1)); }

inode* new_internal_inode(super_block* sb) {
  inode* i = new_inode(sb);
  if (!i) return nullptr;
  i->i_ino = iunique(sb, MSDOS_ROOT_INO);
  i->i_version = 1;
  MSDOS_I(i)->i_pos = 0;
  return i;
}

// What the boot sector says, checked.
struct boot_fields {
  u16 sector_size;
  u8 sec_per_clus;
  u16 reserved;
  u8 fats;
  u16 dir_entries;
  u16 sectors;
  u8 media;
  u16 fat_length;
  u32 total_sect;
  u32 fat32_length;
  u32 root_cluster;
  u16 info_sector;
  u8 state16;
  u8 state32;
};

void read_boot_fields(const u8* b, boot_fields* f) {
  f->sector_size = fat_get_le16(b + BS_SECTOR_SIZE);
  f->sec_per_clus = b[BS_SEC_PER_CLUS];
  f->reserved = fat_get_le16(b + BS_RESERVED);
  f->fats = b[BS_FATS];
  f->dir_entries = fat_get_le16(b + BS_DIR_ENTRIES);
  f->sectors = fat_get_le16(b + BS_SECTORS);
  f->media = b[BS_MEDIA];
  f->fat_length = fat_get_le16(b + BS_FAT_LENGTH);
  f->total_sect = fat_get_le32(b + BS_TOTAL_SECT);
  f->fat32_length = fat_get_le32(b + BS_FAT32_LENGTH);
  f->root_cluster = fat_get_le32(b + BS_ROOT_CLUSTER);
  f->info_sector = fat_get_le16(b + BS_INFO_SECTOR);
  f->state16 = b[BS_STATE16];
  f->state32 = b[BS_STATE32];
}

// The checks of a boot sector; false (after a message unless silent) when
// it holds no usable FAT volume.
bool boot_fields_valid(super_block* sb, const boot_fields& f, int silent) {
  if (!f.reserved) {
    if (!silent) fat_msg(sb, KERN_ERR, "bogus number of reserved sectors");
    return false;
  }
  if (!f.fats) {
    if (!silent) fat_msg(sb, KERN_ERR, "bogus number of FAT structure");
    return false;
  }
  if (f.media != 0xF0 && f.media < 0xF8) {
    if (!silent) fat_msg(sb, KERN_ERR, "invalid media value (0x%02x)", f.media);
    return false;
  }
  if (!is_power_of_2(f.sector_size) || f.sector_size < 512 || f.sector_size > 4096) {
    if (!silent) fat_msg(sb, KERN_ERR, "bogus logical sector size %u", f.sector_size);
    return false;
  }
  if (!is_power_of_2(f.sec_per_clus)) {
    if (!silent) fat_msg(sb, KERN_ERR, "bogus sectors per cluster %u", f.sec_per_clus);
    return false;
  }
  return true;
}

// FAT32: the FSINFO sector's free count and hint, when its signatures hold.
int read_fsinfo(super_block* sb, fat_volume* v) {
  buffer_head* fsinfo = sb_bread(sb, v->fsinfo_sector);
  if (!fsinfo) {
    fat_msg(sb, KERN_ERR, "bread failed, FSINFO block (sector = %lu)", static_cast<unsigned long>(v->fsinfo_sector));
    return -EIO;
  }
  const u8* p = reinterpret_cast<const u8*>(fsinfo->b_data);
  u32 sig1 = fat_get_le32(p + FSINFO_SIG1_OFF), sig2 = fat_get_le32(p + FSINFO_SIG2_OFF);
  if (sig1 != FAT_FSINFO_SIG1 || sig2 != FAT_FSINFO_SIG2) {
    fat_msg(sb, KERN_WARNING, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)", sig1, sig2,
            static_cast<unsigned long>(v->fsinfo_sector));
  } else {
    if (v->options.usefree) v->free_clus_valid = 1;
    v->free_clusters = fat_get_le32(p + FSINFO_FREE_OFF);
    v->prev_free = fat_get_le32(p + FSINFO_NEXT_OFF);
  }
  brelse(fsinfo);
  return 0;
}

void fat_hash_init(fat_volume* v) {
  spin_lock_init(&v->inode_hash_lock);
  spin_lock_init(&v->dir_hash_lock);
  for (int i = 0; i < FAT_HASH_SIZE; i++) {
    INIT_HLIST_HEAD(&v->inode_hashtable[i]);
    INIT_HLIST_HEAD(&v->dir_hashtable[i]);
  }
}

}  // namespace

int fat_fill_super(super_block* sb, void* data, int silent, int isvfat, void (*setup)(super_block*)) {
  inode* root_inode = nullptr;
  inode* fat_inode = nullptr;
  inode* fsinfo_inode = nullptr;
  buffer_head* bh;
  boot_fields f;
  u32 total_sectors, total_clusters, fat_clusters, rootdir_sectors;
  long error = -EINVAL;
  char buf[50];

  auto* v = static_cast<fat_volume*>(kzalloc(sizeof(fat_volume), GFP_KERNEL));
  if (!v) return -ENOMEM;
  sb->s_fs_info = v;
  sb->s_flags |= MS_NODIRATIME;
  sb->s_magic = MSDOS_SUPER_MAGIC;
  sb->s_op = &fat_sops;
  sb->s_export_op = &fat_export_ops;
  v->ratelimit = {{}, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST, 0, 0, 0};
  spin_lock_init(&v->ratelimit.lock);

  error = fat_parse_options(sb, static_cast<char*>(data), isvfat, silent, &v->options);
  if (error) goto out_fail;
  setup(sb);
  error = -EIO;
  sb_min_blocksize(sb, 512);
  bh = sb_bread(sb, 0);
  if (!bh) {
    fat_msg(sb, KERN_ERR, "unable to read boot sector");
    goto out_fail;
  }
  read_boot_fields(reinterpret_cast<const u8*>(bh->b_data), &f);
  if (!boot_fields_valid(sb, f, silent)) {
    brelse(bh);
    goto out_invalid;
  }
  if (f.sector_size < sb->s_blocksize) {
    fat_msg(sb, KERN_ERR, "logical sector size too small for device (logical sector size = %u)", f.sector_size);
    brelse(bh);
    goto out_fail;
  }
  if (f.sector_size > sb->s_blocksize) {
    brelse(bh);
    if (!sb_set_blocksize(sb, f.sector_size)) {
      fat_msg(sb, KERN_ERR, "unable to set blocksize %u", f.sector_size);
      goto out_fail;
    }
    bh = sb_bread(sb, 0);
    if (!bh) {
      fat_msg(sb, KERN_ERR, "unable to read boot sector (logical sector size = %lu)",
              static_cast<unsigned long>(sb->s_blocksize));
      goto out_fail;
    }
  }

  mutex_init(&v->s_lock);
  v->cluster_size = sb->s_blocksize * f.sec_per_clus;
  v->cluster_bits = static_cast<u16>(__builtin_ctz(v->cluster_size));
  v->sec_per_clus = f.sec_per_clus;
  v->fats = f.fats;
  v->fat_bits = 0;
  v->fat_start = f.reserved;
  v->fat_length = f.fat_length;
  v->root_cluster = 0;
  v->free_clusters = 0xFFFFFFFF;
  v->free_clus_valid = 0;
  v->prev_free = FAT_START_ENT;
  sb->s_maxbytes = 0xFFFFFFFF;

  if (!v->fat_length && f.fat32_length) {
    v->fat_bits = 32;
    v->fat_length = f.fat32_length;
    v->root_cluster = f.root_cluster;
    v->fsinfo_sector = f.info_sector ? f.info_sector : 1;
    if (read_fsinfo(sb, v)) {
      brelse(bh);
      goto out_fail;
    }
  }

  v->dir_per_block = static_cast<int>(sb->s_blocksize / sizeof(fat_dir_entry));
  v->dir_per_block_bits = __builtin_ctz(static_cast<u32>(v->dir_per_block));
  v->dir_start = v->fat_start + v->fats * v->fat_length;
  v->dir_entries = f.dir_entries;
  if (v->dir_entries & (v->dir_per_block - 1)) {
    if (!silent) fat_msg(sb, KERN_ERR, "bogus directory-entries per block (%u)", v->dir_entries);
    brelse(bh);
    goto out_invalid;
  }
  rootdir_sectors = v->dir_entries * sizeof(fat_dir_entry) / sb->s_blocksize;
  v->data_start = v->dir_start + rootdir_sectors;
  total_sectors = f.sectors ? f.sectors : f.total_sect;
  total_clusters = (total_sectors - v->data_start) / v->sec_per_clus;
  if (v->fat_bits != 32) v->fat_bits = total_clusters > MAX_FAT12 ? 16 : 12;
  v->dirty = (is_fat32(v) ? f.state32 : f.state16) & FAT_STATE_DIRTY;

  // What the FAT can address.
  if (is_fat12(v)) fat_clusters = static_cast<u32>(static_cast<u64>(v->fat_length) * sb->s_blocksize * 8 / 12);
  else fat_clusters = static_cast<u32>(static_cast<u64>(sb->s_blocksize * 8 / v->fat_bits) * v->fat_length);
  total_clusters = total_clusters < fat_clusters - 2 ? total_clusters : fat_clusters - 2;
  if (fat_clusters < 2 ||
      total_clusters > (is_fat32(v) ? MAX_FAT32 : is_fat16(v) ? MAX_FAT16 : MAX_FAT12)) {
    if (!silent) fat_msg(sb, KERN_ERR, "count of clusters too big (%u)", total_clusters);
    brelse(bh);
    goto out_invalid;
  }
  if (total_sectors < v->data_start) {
    // Nothing left for data: the geometry does not describe this volume.
    if (!silent) fat_msg(sb, KERN_ERR, "count of clusters too big (%u)", total_clusters);
    brelse(bh);
    goto out_invalid;
  }
  v->max_cluster = total_clusters + FAT_START_ENT;
  if (v->free_clusters != 0xFFFFFFFF && total_clusters < v->free_clusters) v->free_clusters = 0xFFFFFFFF;
  v->prev_free %= v->max_cluster;
  if (v->prev_free < FAT_START_ENT) v->prev_free = FAT_START_ENT;
  brelse(bh);

  fat_hash_init(v);
  fat_ent_access_init(sb);

  error = -EINVAL;
  snprintf(buf, sizeof buf, "cp%d", v->options.codepage);
  v->nls_disk = load_nls(buf);
  if (!v->nls_disk) {
    fat_msg(sb, KERN_ERR, "codepage %s not found", buf);
    goto out_fail;
  }
  if (v->options.isvfat) {
    v->nls_io = load_nls(v->options.iocharset);
    if (!v->nls_io) {
      fat_msg(sb, KERN_ERR, "IO charset %s not found", v->options.iocharset);
      goto out_fail;
    }
  }

  error = -ENOMEM;
  fat_inode = new_inode(sb);
  if (!fat_inode) goto out_fail;
  MSDOS_I(fat_inode)->i_pos = 0;
  v->fat_inode = fat_inode;

  fsinfo_inode = new_internal_inode(sb);
  if (!fsinfo_inode) goto out_fail;
  fsinfo_inode->i_ino = MSDOS_FSINFO_INO;
  v->fsinfo_inode = fsinfo_inode;
  insert_inode_hash(fsinfo_inode);

  root_inode = new_inode(sb);
  if (!root_inode) goto out_fail;
  root_inode->i_ino = MSDOS_ROOT_INO;
  root_inode->i_version = 1;
  error = fat_fill_root_inode(root_inode);
  if (error) goto out_fail;
  error = -ENOMEM;
  insert_inode_hash(root_inode);
  fat_attach(root_inode, 0);
  sb->s_root = d_make_root(root_inode);
  root_inode = nullptr;  // the dentry holds it, or it was dropped
  if (!sb->s_root) {
    fat_msg(sb, KERN_ERR, "get root inode failed");
    goto out_fail;
  }

  if (v->options.discard) {
    blkdev_queue* q = bdev_get_queue(sb->s_bdev);
    if (!q || !blk_queue_flag(q, QF_DISCARD))
      fat_msg(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
  }
  fat_set_state(sb, true, false);
  return 0;

out_invalid:
  error = -EINVAL;
  if (!silent) fat_msg(sb, KERN_INFO, "Can't find a valid FAT filesystem");

out_fail:
  iput(root_inode);
  if (fsinfo_inode) iput(fsinfo_inode);
  if (fat_inode) iput(fat_inode);
  unload_nls(v->nls_io);
  unload_nls(v->nls_disk);
  if (v->options.iocharset != fat_default_iocharset) kfree(v->options.iocharset);
  sb->s_fs_info = nullptr;
  kfree(v);
  return static_cast<int>(error);
}

int fat_clusters_flush(super_block* sb) {
  fat_volume* v = MSDOS_SB(sb);
  if (!is_fat32(v)) return 0;
  buffer_head* bh = sb_bread(sb, v->fsinfo_sector);
  if (!bh) {
    fat_msg(sb, KERN_ERR, "bread failed in fat_clusters_flush");
    return -EIO;
  }
  u8* p = reinterpret_cast<u8*>(bh->b_data);
  u32 sig1 = fat_get_le32(p + FSINFO_SIG1_OFF), sig2 = fat_get_le32(p + FSINFO_SIG2_OFF);
  if (sig1 != FAT_FSINFO_SIG1 || sig2 != FAT_FSINFO_SIG2) {
    fat_msg(sb, KERN_ERR, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)", sig1, sig2,
            static_cast<unsigned long>(v->fsinfo_sector));
  } else {
    if (v->free_clusters != 0xFFFFFFFF) fat_put_le32(p + FSINFO_FREE_OFF, v->free_clusters);
    if (v->prev_free != 0xFFFFFFFF) fat_put_le32(p + FSINFO_NEXT_OFF, v->prev_free);
    mark_buffer_dirty(bh);
  }
  brelse(bh);
  return 0;
}

void mark_fsinfo_dirty(super_block* sb) {
  fat_volume* v = MSDOS_SB(sb);
  if ((sb->s_flags & MS_RDONLY) || !is_fat32(v)) return;
  __mark_inode_dirty(v->fsinfo_inode, I_DIRTY_SYNC);
}

// ---- The "vfat" type ----

namespace {

void setup_vfat(super_block* sb) {
  fat_volume* v = MSDOS_SB(sb);
  v->dir_ops = &vfat_dir_inode_operations;
  sb->s_d_op = v->options.name_check == 's' ? &vfat_dentry_ops : &vfat_ci_dentry_ops;
}

int vfat_fill_super(super_block* sb, void* data, int silent) { return fat_fill_super(sb, data, silent, 1, setup_vfat); }

dentry* vfat_mount(fs_type* type, int flags, const char* dev_name, void* data) {
  return mount_bdev(type, flags, dev_name, data, vfat_fill_super);
}

fs_type vfat_fs_type = {.name = "vfat", .fs_flags = FS_REQUIRES_DEV, .mount = vfat_mount, .kill_sb = kill_block_super};

bool vfat_registered;

}  // namespace

int init_vfat_fs() {
  init_nls_tables();
  int err = init_fat_fs();
  if (err) return err;
  if (vfat_registered) return 0;
  err = register_filesystem(&vfat_fs_type);
  if (!err) vfat_registered = true;
  return err;
}
device_initcall(init_vfat_fs);

void exit_vfat_fs() {
  if (!vfat_registered) return;
  unregister_filesystem(&vfat_fs_type);
  vfat_registered = false;
}

}  // namespace zelvo
