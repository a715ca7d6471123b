// tmpfs instances: start-up with the internal mount, mounting and its
// options, remounting, limits on inodes, and statistics.
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/pagemap.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>

#include "mmap_internal.h"
#include "shmem_internal.h"

namespace zelvo {

vfsmount* shm_mnt;

namespace {

constexpr u16 SHMEM_ROOT_MODE = 01777;
kmem_cache* shmem_inode_cachep;

unsigned long shmem_default_max() { return totalram_pages / 2; }

int shmem_bad_value(const char* value, const char* name) {
  printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, name);
  return 1;
}

// Cuts the next option off *rest; a comma followed by a digit belongs to
// the option (so a list of numbers can be one value).
char* shmem_next_option(char** rest) {
  char* this_char = *rest;
  if (!this_char) return nullptr;
  char* p = this_char;
  for (;;) {
    p = strchr(p, ',');
    if (!p) {
      *rest = nullptr;
      break;
    }
    if (p[1] < '0' || p[1] > '9') {
      *p = '\0';
      *rest = p + 1;
      break;
    }
    ++p;
  }
  return this_char;
}

// A number with an optional k, m or g suffix and nothing after it.
bool shmem_parse_size(const char* value, unsigned long long* out) {
  char* rest;
  *out = memparse(value, &rest);
  return *rest == '\0';
}

}  // namespace

int shmem_parse_options(char* options, shmem_sb_info* sbinfo, bool remount) {
  char* rest = options;
  char* this_char;
  while ((this_char = shmem_next_option(&rest)) != nullptr) {
    if (!*this_char) continue;
    char* value = strchr(this_char, '=');
    if (!value) {
      printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", this_char);
      return 1;
    }
    *value++ = '\0';
    char* end;
    unsigned long long n;
    if (!strcmp(this_char, "size")) {
      n = memparse(value, &end);
      if (*end == '%') {
        n = (n << 12) * totalram_pages / 100;
        ++end;
      }
      if (*end) return shmem_bad_value(value, this_char);
      sbinfo->max_blocks = static_cast<unsigned long>((n + 4095) >> 12);
    } else if (!strcmp(this_char, "nr_blocks")) {
      if (!shmem_parse_size(value, &n)) return shmem_bad_value(value, this_char);
      sbinfo->max_blocks = static_cast<unsigned long>(n);
    } else if (!strcmp(this_char, "nr_inodes")) {
      if (!shmem_parse_size(value, &n)) return shmem_bad_value(value, this_char);
      sbinfo->max_inodes = static_cast<unsigned long>(n);
    } else if (!strcmp(this_char, "mode")) {
      if (remount) continue;
      unsigned long mode = simple_strtoul(value, &end, 8);
      if (*end) return shmem_bad_value(value, this_char);
      sbinfo->mode = static_cast<u16>(mode & 07777);
    } else if (!strcmp(this_char, "uid") || !strcmp(this_char, "gid")) {
      if (remount) continue;
      unsigned long id = simple_strtoul(value, &end, 0);
      if (*end || end == value || id == 0xffffffffUL) return shmem_bad_value(value, this_char);
      if (this_char[0] == 'u') sbinfo->uid = make_kuid(current_user_ns(), static_cast<u32>(id));
      else sbinfo->gid = make_kgid(current_user_ns(), static_cast<u32>(id));
    } else if (!strcmp(this_char, "mpol")) {
      // No memory policies exist on this machine.
      return shmem_bad_value(value, this_char);
    } else {
      printk(KERN_ERR "tmpfs: Bad mount option %s\n", this_char);
      return 1;
    }
  }
  return 0;
}

namespace {

int shmem_remount_fs(super_block* sb, int*, char* data) {
  shmem_sb_info* sbinfo = SHMEM_SB(sb);
  shmem_sb_info config = *sbinfo;
  if (shmem_parse_options(data, &config, true)) return -EINVAL;
  int error = -EINVAL;
  spin_lock(&sbinfo->stat_lock);
  unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
  if (config.max_blocks && sbinfo->used_blocks > config.max_blocks) goto out;
  if (config.max_inodes < inodes) goto out;
  // Usage is not counted against an unlimited instance, so it cannot
  // take a limit later.
  if (config.max_blocks && !sbinfo->max_blocks) goto out;
  if (config.max_inodes && !sbinfo->max_inodes) goto out;
  error = 0;
  sbinfo->max_blocks = config.max_blocks;
  sbinfo->max_inodes = config.max_inodes;
  sbinfo->free_inodes = config.max_inodes - inodes;
out:
  spin_unlock(&sbinfo->stat_lock);
  return error;
}

int shmem_show_options(seq_file* seq, dentry* root) {
  shmem_sb_info* sbinfo = SHMEM_SB(root->d_sb);
  if (sbinfo->max_blocks != shmem_default_max()) seq_printf(seq, ",size=%luk", sbinfo->max_blocks << 2);
  if (sbinfo->max_inodes != shmem_default_max()) seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
  if (sbinfo->mode != SHMEM_ROOT_MODE) seq_printf(seq, ",mode=%03ho", sbinfo->mode);
  if (sbinfo->uid.val) seq_printf(seq, ",uid=%u", from_kuid_munged(current_user_ns(), sbinfo->uid));
  if (sbinfo->gid.val) seq_printf(seq, ",gid=%u", from_kgid_munged(current_user_ns(), sbinfo->gid));
  return 0;
}

int shmem_statfs(dentry* d, kstatfs* buf) {
  shmem_sb_info* sbinfo = SHMEM_SB(d->d_sb);
  buf->f_type = static_cast<s32>(TMPFS_MAGIC);
  buf->f_bsize = 4096;
  buf->f_namelen = 255;
  spin_lock(&sbinfo->stat_lock);
  if (sbinfo->max_blocks) {
    buf->f_blocks = sbinfo->max_blocks;
    // A read of a hole may have charged a page beyond the limit.
    unsigned long used = sbinfo->used_blocks < sbinfo->max_blocks ? sbinfo->used_blocks : sbinfo->max_blocks;
    buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - used;
  }
  if (sbinfo->max_inodes) {
    buf->f_files = sbinfo->max_inodes;
    buf->f_ffree = sbinfo->free_inodes;
  }
  spin_unlock(&sbinfo->stat_lock);
  return 0;
}

void shmem_put_super(super_block* sb) {
  kfree(sb->s_fs_info);
  sb->s_fs_info = nullptr;
}

inode* shmem_alloc_inode(super_block*) {
  auto* info = static_cast<shmem_inode_info*>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
  return info ? &info->vfs_inode : nullptr;
}

void shmem_destroy_callback(rcu_head* head) {
  inode* ino = reinterpret_cast<inode*>(reinterpret_cast<char*>(head) - __builtin_offsetof(inode, i_rcu));
  kmem_cache_free(shmem_inode_cachep, SHMEM_I(ino));
}

// Path walks without locks may still look at the record for a grace period.
void shmem_destroy_inode(inode* ino) { call_rcu_sched(&ino->i_rcu, shmem_destroy_callback); }

void shmem_init_inode(void* obj) { inode_init_once(&static_cast<shmem_inode_info*>(obj)->vfs_inode); }

void shmem_evict_inode(inode* ino) {
  shmem_inode_info* info = SHMEM_I(ino);
  if (ino->i_mapping->a_ops == &shmem_aops) {
    shmem_unacct_size(info->flags, ino->i_size);
    ino->i_size = 0;
    shmem_truncate_range(ino, 0, -1);
    shmem_swaplist_forget(ino);
  } else {
    kfree(info->symlink);
    info->symlink = nullptr;
  }
  WARN_ON(ino->i_blocks);
  shmem_free_inode(ino->i_sb);
  clear_inode(ino);
}

}  // namespace

int shmem_fill_super(super_block* sb, void* data, int) {
  shmem_swap_init();
  auto* sbinfo = static_cast<shmem_sb_info*>(kzalloc(sizeof(shmem_sb_info), GFP_KERNEL));
  if (!sbinfo) return -ENOMEM;
  sbinfo->mode = SHMEM_ROOT_MODE;
  sbinfo->uid = current_cred()->fsuid;
  sbinfo->gid = current_cred()->fsgid;
  sb->s_fs_info = sbinfo;
  // The internal instance has no limits and takes no options.
  if (!(sb->s_flags & MS_NOUSER)) {
    sbinfo->max_blocks = shmem_default_max();
    sbinfo->max_inodes = shmem_default_max();
    if (shmem_parse_options(static_cast<char*>(data), sbinfo, false)) {
      shmem_put_super(sb);
      return -EINVAL;
    }
  }
  sb->s_flags |= MS_NOSEC;
  spin_lock_init(&sbinfo->stat_lock);
  sbinfo->free_inodes = sbinfo->max_inodes;
  sb->s_maxbytes = MAX_LFS_FILESIZE;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_magic = TMPFS_MAGIC;
  sb->s_op = &shmem_ops;
  sb->s_export_op = &shmem_export_ops;
  sb->s_time_gran = 1;
  inode* root = shmem_get_inode(sb, nullptr, static_cast<u16>(S_IFDIR | sbinfo->mode), 0, VM_NORESERVE);
  if (root) {
    root->i_uid = sbinfo->uid;
    root->i_gid = sbinfo->gid;
  }
  sb->s_root = d_make_root(root);
  if (!sb->s_root) {
    shmem_put_super(sb);
    return -ENOMEM;
  }
  return 0;
}

namespace {

dentry* shmem_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, shmem_fill_super);
}

}  // namespace

const super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .remount_fs = shmem_remount_fs,
    .show_options = shmem_show_options,
};

fs_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = shmem_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

int shmem_reserve_inode(super_block* sb) {
  shmem_sb_info* sbinfo = SHMEM_SB(sb);
  if (!sbinfo->max_inodes) return 0;
  int error = 0;
  spin_lock(&sbinfo->stat_lock);
  if (!sbinfo->free_inodes) error = -ENOSPC;
  else sbinfo->free_inodes--;
  spin_unlock(&sbinfo->stat_lock);
  return error;
}

void shmem_free_inode(super_block* sb) {
  shmem_sb_info* sbinfo = SHMEM_SB(sb);
  if (!sbinfo->max_inodes) return;
  spin_lock(&sbinfo->stat_lock);
  sbinfo->free_inodes++;
  spin_unlock(&sbinfo->stat_lock);
}

int shmem_init() {
  shmem_swap_init();
  mmap_commit_init();
  int error = bdi_init(&shmem_backing_dev_info);
  if (error) goto out4;
  shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_info), 0, SLAB_PANIC, shmem_init_inode);
  error = register_filesystem(&shmem_fs_type);
  if (error) {
    printk(KERN_ERR "Could not register tmpfs\n");
    goto out2;
  }
  shm_mnt = vfs_kern_mount(&shmem_fs_type, static_cast<int>(MS_NOUSER), shmem_fs_type.name, nullptr);
  if (IS_ERR(shm_mnt)) {
    error = static_cast<int>(PTR_ERR(shm_mnt));
    printk(KERN_ERR "Could not kern_mount tmpfs\n");
    goto out1;
  }
  return 0;
out1:
  unregister_filesystem(&shmem_fs_type);
out2:
  kmem_cache_destroy(shmem_inode_cachep);
  shmem_inode_cachep = nullptr;
  bdi_destroy(&shmem_backing_dev_info);
out4:
  shm_mnt = static_cast<vfsmount*>(ERR_PTR(error));
  return error;
}

}  // namespace zelvo
