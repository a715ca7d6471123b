// Block-device records and their inodes in the "bdev" pseudo file system:
// finding and sharing records, linking device nodes to them, opening and
// closing devices with exclusive claims, and device sizes.
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>

#include <zelvo/backing_dev.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mount.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

namespace zelvo {

super_block* blockdev_superblock;
spinlock bdev_lock;

namespace {

constexpr u32 BDEVFS_MAGIC = 0x62646576;

// The record and its inode, allocated as one object.
struct bdev_inode {
  block_device bdev;
  inode vfs_inode;
};

kmem_cache* bdev_cachep;
list_head all_bdevs;
// Claimers of a whole disk whose claim is in progress elsewhere wait here.
waitqueue_head bdev_claim_wait;

bdev_inode* BDEV_I(inode* i) { return container_of(i, bdev_inode, vfs_inode); }

void bdev_init_once(void* obj) {
  auto* ei = static_cast<bdev_inode*>(obj);
  block_device* bdev = &ei->bdev;
  memset(bdev, 0, sizeof(*bdev));
  mutex_init(&bdev->bd_mutex);
  mutex_init(&bdev->bd_fsfreeze_mutex);
  INIT_LIST_HEAD(&bdev->bd_inodes);
  INIT_LIST_HEAD(&bdev->bd_list);
  INIT_LIST_HEAD(&bdev->bd_holder_disks);
  inode_init_once(&ei->vfs_inode);
}

inode* bdev_alloc_inode(super_block*) {
  auto* ei = static_cast<bdev_inode*>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
  return ei ? &ei->vfs_inode : nullptr;
}

void bdev_i_callback(rcu_head* head) {
  inode* i = container_of(head, inode, i_rcu);
  kmem_cache_free(bdev_cachep, BDEV_I(i));
}

void bdev_destroy_inode(inode* i) { call_rcu_sched(&i->i_rcu, bdev_i_callback); }

// Unlinks a device node from its record; bdev_lock is held.
void __bd_forget(inode* i) {
  list_del_init(&i->i_devices);
  i->i_bdev = nullptr;
  i->i_mapping = &i->i_data;
}

void bdev_evict_inode(inode* i) {
  block_device* bdev = &BDEV_I(i)->bdev;
  truncate_inode_pages(&i->i_data, 0);
  clear_inode(i);
  spin_lock(&bdev_lock);
  while (!list_empty(&bdev->bd_inodes)) __bd_forget(list_entry(bdev->bd_inodes.next, inode, i_devices));
  list_del_init(&bdev->bd_list);
  spin_unlock(&bdev_lock);
}

const super_operations bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .destroy_inode = bdev_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_evict_inode,
    .statfs = simple_statfs,
};

dentry* bd_mount(fs_type* type, int, const char*, void*) {
  return mount_pseudo(type, "bdev:", &bdev_sops, nullptr, BDEVFS_MAGIC);
}

fs_type bd_type = {.name = "bdev", .fs_flags = 0, .mount = bd_mount, .kill_sb = kill_anon_super, .owner = nullptr,
                   .next = nullptr, .fs_supers = {}};

u32 bdev_hash(dev_t dev) { return MAJOR(dev) + MINOR(dev); }
int bdev_test(inode* i, void* data) { return BDEV_I(i)->bdev.bd_dev == *static_cast<dev_t*>(data); }
int bdev_set(inode* i, void* data) {
  BDEV_I(i)->bdev.bd_dev = *static_cast<dev_t*>(data);
  return 0;
}

// A marker holder: the whole disk is claimed through one of its partitions.
void* const WHOLE_CLAIMED_MARKER = &bdev_claim_wait;

// Whether holder may claim bdev, whose whole disk is whole.
bool bd_may_claim(block_device* bdev, block_device* whole, void* holder) {
  if (bdev->bd_holder == holder) return true;
  if (bdev->bd_holder) return false;
  if (bdev == whole) return true;
  if (whole->bd_holder == WHOLE_CLAIMED_MARKER) return true;
  return !whole->bd_holder;
}

// Starts an exclusive claim: the referenced whole-disk record, or an error
// pointer. Only one claim per whole disk is in progress at a time.
block_device* bd_start_claiming(block_device* bdev, void* holder) {
  int partno = 0;
  gendisk* disk = get_gendisk(bdev->bd_dev, &partno);
  if (!disk) return static_cast<block_device*>(ERR_PTR(-ENXIO));
  block_device* whole = partno ? bdget_disk(disk, 0) : bdgrab(bdev);
  put_disk(disk);
  if (!whole) return static_cast<block_device*>(ERR_PTR(-ENOMEM));
  spin_lock(&bdev_lock);
  for (;;) {
    if (!bd_may_claim(bdev, whole, holder)) {
      spin_unlock(&bdev_lock);
      bdput(whole);
      return static_cast<block_device*>(ERR_PTR(-EBUSY));
    }
    if (!whole->bd_claiming) break;
    spin_unlock(&bdev_lock);
    wait_event(&bdev_claim_wait, [whole] { return __atomic_load_n(&whole->bd_claiming, __ATOMIC_ACQUIRE) == nullptr; });
    spin_lock(&bdev_lock);
  }
  whole->bd_claiming = holder;
  spin_unlock(&bdev_lock);
  return whole;
}

void bd_end_claiming(block_device* whole) {
  whole->bd_claiming = nullptr;
  wake_up_all(&bdev_claim_wait);
}

int __blkdev_get(block_device* bdev, u32 mode, int for_part);
void __blkdev_put(block_device* bdev, u32 mode, int for_part);

void bdev_set_bdi(block_device* bdev, blkdev_queue* q) {
  bdev->bd_inode->i_data.bdi = q ? &q->backing_dev_info : &default_backing_dev_info;
}

// Rereads the partitions of a whole disk whose table is marked stale: after
// a successful driver open it is scanned, after -ENOMEDIUM dropped.
void bdev_check_invalidated(gendisk* disk, block_device* bdev, int open_result) {
  if (!bdev->bd_invalidated) return;
  if (!open_result) rescan_partitions(disk, bdev);
  else if (open_result == -ENOMEDIUM) invalidate_partitions(disk, bdev);
}

// The first open of a partition: its whole disk is opened on its behalf.
int bdev_open_partition(block_device* bdev, gendisk* disk, int partno, u32 mode) {
  block_device* whole = bdget_disk(disk, 0);
  if (!whole) return -ENOMEM;
  int ret = __blkdev_get(whole, mode, 1);
  if (ret) {
    bdput(whole);
    return ret;
  }
  bdev->bd_contains = whole;
  bdev_set_bdi(bdev, whole->bd_queue);
  bdev->bd_part = disk_get_part(disk, partno);
  if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects) return -ENXIO;
  bd_set_size(bdev, static_cast<s64>(bdev->bd_part->nr_sects << SECTOR_SHIFT));
  return 0;
}

int __blkdev_get(block_device* bdev, u32 mode, int for_part) {
  for (;;) {
    int partno = 0;
    gendisk* disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk) return -ENXIO;
    mutex_lock(&bdev->bd_mutex);
    int ret = 0;
    if (!bdev->bd_openers) {
      bdev->bd_disk = disk;
      bdev->bd_queue = disk->queue;
      bdev->bd_contains = bdev;
      if (!partno) {
        bdev->bd_part = disk_get_part(disk, 0);
        ret = bdev->bd_part ? 0 : -ENXIO;
        if (!ret && disk->fops->open) ret = disk->fops->open(bdev, mode);
        if (ret == -ERESTARTSYS) {
          disk_put_part(bdev->bd_part);
          bdev->bd_part = nullptr;
          bdev->bd_disk = nullptr;
          bdev->bd_queue = nullptr;
          bdev->bd_contains = nullptr;
          mutex_unlock(&bdev->bd_mutex);
          put_disk(disk);
          continue;
        }
        if (!ret) {
          bd_set_size(bdev, static_cast<s64>(get_capacity(disk) << SECTOR_SHIFT));
          bdev_set_bdi(bdev, disk->queue);
        }
        if (bdev->bd_part) bdev_check_invalidated(disk, bdev, ret);
      } else {
        ret = bdev_open_partition(bdev, disk, partno, mode);
      }
      if (ret) {
        disk_put_part(bdev->bd_part);
        bdev->bd_disk = nullptr;
        bdev->bd_part = nullptr;
        bdev->bd_queue = nullptr;
        bdev_set_bdi(bdev, nullptr);
        if (bdev->bd_contains && bdev != bdev->bd_contains) __blkdev_put(bdev->bd_contains, mode, 1);
        bdev->bd_contains = nullptr;
        mutex_unlock(&bdev->bd_mutex);
        put_disk(disk);
        return ret;
      }
    } else {
      if (bdev->bd_contains == bdev) {
        if (disk->fops->open) ret = disk->fops->open(bdev, mode);
        bdev_check_invalidated(disk, bdev, ret);
      }
      // Only the first opener keeps the disk reference.
      put_disk(disk);
      if (ret) {
        mutex_unlock(&bdev->bd_mutex);
        return ret;
      }
    }
    bdev->bd_openers++;
    if (for_part) bdev->bd_part_count++;
    mutex_unlock(&bdev->bd_mutex);
    return 0;
  }
}

// Closes one open; drops the caller's record reference.
void __blkdev_put(block_device* bdev, u32 mode, int for_part) {
  block_device* victim = nullptr;
  mutex_lock(&bdev->bd_mutex);
  gendisk* disk = bdev->bd_disk;
  if (for_part) bdev->bd_part_count--;
  if (!--bdev->bd_openers) {
    WARN_ON_ONCE(bdev->bd_holders);
    sync_blockdev(bdev);
    kill_bdev(bdev);
    bdev_set_bdi(bdev, nullptr);
  }
  if (bdev->bd_contains == bdev && disk->fops->release) disk->fops->release(disk, mode);
  if (!bdev->bd_openers) {
    disk_put_part(bdev->bd_part);
    bdev->bd_part = nullptr;
    bdev->bd_disk = nullptr;
    bdev->bd_queue = nullptr;
    if (bdev != bdev->bd_contains) victim = bdev->bd_contains;
    bdev->bd_contains = nullptr;
    put_disk(disk);
  }
  mutex_unlock(&bdev->bd_mutex);
  bdput(bdev);
  if (victim) __blkdev_put(victim, mode, 1);
}

}  // namespace

block_device* I_BDEV(inode* i) { return &BDEV_I(i)->bdev; }

bool sb_is_blkdev_sb(const super_block* sb) { return sb == blockdev_superblock; }

void bdev_cache_init() {
  if (blockdev_superblock) return;
  INIT_LIST_HEAD(&all_bdevs);
  init_waitqueue_head(&bdev_claim_wait);
  bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, bdev_init_once);
  if (register_filesystem(&bd_type)) panic("Cannot register bdev pseudo-fs");
  vfsmount* mnt = kern_mount(&bd_type);
  if (IS_ERR(mnt)) panic("Cannot create bdev pseudo-fs");
  blockdev_superblock = mnt->mnt_sb;
}

block_device* bdget(dev_t dev) {
  // Disks may come and go before the records exist (early start-up).
  if (!blockdev_superblock) return nullptr;
  inode* i = iget5_locked(blockdev_superblock, bdev_hash(dev), bdev_test, bdev_set, &dev);
  if (!i) return nullptr;
  block_device* bdev = &BDEV_I(i)->bdev;
  if (i->i_state & I_NEW) {
    bdev->bd_contains = nullptr;
    bdev->bd_super = nullptr;
    bdev->bd_inode = i;
    bdev->bd_block_size = 1u << i->i_blkbits;
    bdev->bd_part_count = 0;
    bdev->bd_invalidated = 0;
    i->i_mode = S_IFBLK;
    i->i_rdev = dev;
    i->i_bdev = bdev;
    i->i_data.a_ops = &def_blk_aops;
    mapping_set_gfp_mask(&i->i_data, GFP_USER);
    i->i_data.bdi = &default_backing_dev_info;
    spin_lock(&bdev_lock);
    list_add(&bdev->bd_list, &all_bdevs);
    spin_unlock(&bdev_lock);
    unlock_new_inode(i);
  }
  return bdev;
}

unsigned long nr_blockdev_pages() {
  unsigned long ret = 0;
  spin_lock(&bdev_lock);
  block_device* bdev;
  list_for_each_entry(bdev, &all_bdevs, bd_list) ret += bdev->bd_inode->i_mapping->nrpages;
  spin_unlock(&bdev_lock);
  return ret;
}

block_device* bdgrab(block_device* bdev) {
  ihold(bdev->bd_inode);
  return bdev;
}

void bdput(block_device* bdev) { iput(bdev->bd_inode); }

block_device* bd_acquire(inode* i) {
  spin_lock(&bdev_lock);
  block_device* bdev = i->i_bdev;
  if (bdev) {
    ihold(bdev->bd_inode);
    spin_unlock(&bdev_lock);
    return bdev;
  }
  spin_unlock(&bdev_lock);
  bdev = bdget(i->i_rdev);
  if (!bdev) return nullptr;
  spin_lock(&bdev_lock);
  if (!i->i_bdev) {
    // The node's link holds a reference of its own.
    ihold(bdev->bd_inode);
    i->i_bdev = bdev;
    i->i_mapping = bdev->bd_inode->i_mapping;
    list_add(&i->i_devices, &bdev->bd_inodes);
  }
  spin_unlock(&bdev_lock);
  return bdev;
}

void bd_forget(inode* i) {
  block_device* bdev = nullptr;
  spin_lock(&bdev_lock);
  if (i->i_bdev) {
    if (!sb_is_blkdev_sb(i->i_sb)) bdev = i->i_bdev;
    __bd_forget(i);
  }
  spin_unlock(&bdev_lock);
  if (bdev) bdput(bdev);
}

int blkdev_get(block_device* bdev, u32 mode, void* holder) {
  if ((mode & BLK_FMODE_EXCL) && !holder) {
    WARN_ON_ONCE(1);
    mode &= ~BLK_FMODE_EXCL;
  }
  block_device* whole = nullptr;
  if (mode & BLK_FMODE_EXCL) {
    whole = bd_start_claiming(bdev, holder);
    if (IS_ERR(whole)) {
      bdput(bdev);
      return static_cast<int>(PTR_ERR(whole));
    }
  }
  int res = __blkdev_get(bdev, mode, 0);
  if (whole) {
    spin_lock(&bdev_lock);
    if (!res) {
      // The whole disk counts its partitions' claims under a marker holder.
      whole->bd_holders++;
      if (whole != bdev) whole->bd_holder = WHOLE_CLAIMED_MARKER;
      bdev->bd_holders += whole != bdev;
      bdev->bd_holder = holder;
    }
    bd_end_claiming(whole);
    spin_unlock(&bdev_lock);
    bdput(whole);
  }
  if (res) bdput(bdev);
  return res;
}

block_device* blkdev_get_by_dev(dev_t dev, u32 mode, void* holder) {
  block_device* bdev = bdget(dev);
  if (!bdev) return static_cast<block_device*>(ERR_PTR(-ENOMEM));
  int err = blkdev_get(bdev, mode, holder);
  return err ? static_cast<block_device*>(ERR_PTR(err)) : bdev;
}

void blkdev_put(block_device* bdev, u32 mode) {
  if (mode & BLK_FMODE_EXCL) {
    mutex_lock(&bdev->bd_mutex);
    spin_lock(&bdev_lock);
    block_device* whole = bdev->bd_contains;
    if (whole != bdev && !--bdev->bd_holders) bdev->bd_holder = nullptr;
    if (!--whole->bd_holders) whole->bd_holder = nullptr;
    spin_unlock(&bdev_lock);
    mutex_unlock(&bdev->bd_mutex);
  }
  __blkdev_put(bdev, mode, 0);
}

block_device* bdget_disk(gendisk* disk, int partno) {
  hd_struct* part = disk_get_part(disk, partno);
  if (!part) return nullptr;
  block_device* bdev = bdget(part_devt(part));
  disk_put_part(part);
  return bdev;
}

int bdev_read_only(block_device* bdev) { return bdev && bdev->bd_part && bdev->bd_part->policy; }

void set_device_ro(block_device* bdev, int flag) { bdev->bd_part->policy = flag; }

void bd_set_size(block_device* bdev, s64 size) {
  inode* i = bdev->bd_inode;
  mutex_lock(&i->i_mutex);
  i_size_write(i, size);
  mutex_unlock(&i->i_mutex);
  u32 bsize = bdev_logical_block_size(bdev);
  while (bsize < PAGE_SIZE) {
    if (static_cast<u64>(size) & bsize) break;
    bsize <<= 1;
  }
  bdev->bd_block_size = bsize;
  i->i_blkbits = static_cast<u32>(__builtin_ctz(bsize));
}

u32 bdev_logical_block_size(block_device* bdev) {
  blkdev_queue* q = bdev->bd_queue;
  u32 size = q ? queue_logical_block_size(q) : 0;
  return size ? size : SECTOR_SIZE;
}

int set_blocksize(block_device* bdev, int size) {
  if (size > static_cast<int>(PAGE_SIZE) || size < 512 || (size & (size - 1))) return -EINVAL;
  if (static_cast<u32>(size) < bdev_logical_block_size(bdev)) return -EINVAL;
  if (bdev->bd_block_size == static_cast<u32>(size)) return 0;
  sync_blockdev(bdev);
  bdev->bd_block_size = static_cast<u32>(size);
  bdev->bd_inode->i_blkbits = static_cast<u32>(__builtin_ctz(static_cast<u32>(size)));
  kill_bdev(bdev);
  return 0;
}

void check_disk_size_change(gendisk* disk, block_device* bdev) {
  s64 disk_size = static_cast<s64>(get_capacity(disk) << SECTOR_SHIFT);
  s64 bdev_size = i_size_read(bdev->bd_inode);
  if (disk_size == bdev_size) return;
  printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", disk->disk_name,
         static_cast<long long>(bdev_size), static_cast<long long>(disk_size));
  i_size_write(bdev->bd_inode, disk_size);
  flush_disk(bdev, false);
}

void flush_disk(block_device* bdev, bool kill_dirty) {
  if (__invalidate_device(bdev, kill_dirty)) {
    char name[BDEVNAME_SIZE] = "";
    if (bdev->bd_disk) disk_name(bdev->bd_disk, 0, name);
    printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n", name);
  }
  if (!bdev->bd_disk) return;
  if (disk_part_scan_enabled(bdev->bd_disk)) bdev->bd_invalidated = 1;
}

int __invalidate_device(block_device* bdev, bool kill_dirty) {
  int res = 0;
  super_block* sb = get_super(bdev);
  if (sb) {
    // Dentries hold inodes; without them only the busy inodes remain.
    shrink_dcache_sb(sb);
    res = invalidate_inodes(sb, kill_dirty);
    drop_super(sb);
  }
  invalidate_bdev(bdev);
  return res;
}

int revalidate_disk(gendisk* disk) {
  int ret = disk->fops->revalidate_disk ? disk->fops->revalidate_disk(disk) : 0;
  block_device* bdev = bdget_disk(disk, 0);
  if (!bdev) return ret;
  mutex_lock(&bdev->bd_mutex);
  check_disk_size_change(disk, bdev);
  bdev->bd_invalidated = 0;
  mutex_unlock(&bdev->bd_mutex);
  bdput(bdev);
  return ret;
}

int check_disk_change(block_device* bdev) {
  gendisk* disk = bdev->bd_disk;
  u32 events = disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
  if (!(events & DISK_EVENT_MEDIA_CHANGE)) return 0;
  flush_disk(bdev, true);
  if (disk->fops->revalidate_disk) disk->fops->revalidate_disk(disk);
  return 1;
}

int invalidate_partition(gendisk* disk, int partno) {
  block_device* bdev = bdget_disk(disk, partno);
  if (!bdev) return 0;
  int res = __invalidate_device(bdev, true);
  bdput(bdev);
  return res;
}

}  // namespace zelvo
