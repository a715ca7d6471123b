// Super blocks: finding or creating an instance (sget), the mount helpers
// of file systems, references, tear-down and anonymous device numbers.
#include <zelvo/fsnotify.h>
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/mount.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

#include "inode_internal.h"

namespace zelvo {

list_head super_blocks = {&super_blocks, &super_blocks};
spinlock sb_lock;

namespace {

ida unnamed_dev_ida;
spinlock unnamed_dev_lock;
int unnamed_dev_start;

const super_operations default_op = {};

void destroy_super(super_block* s) {
  for (int i = 0; i < SB_FREEZE_LEVELS; i++)
    if (s->s_writers.counter[i]) free_percpu(s->s_writers.counter[i]);
  if (s->s_files) free_percpu(s->s_files);
  WARN_ON(!list_empty(&s->s_mounts));
  kfree(s->s_subtype);
  kfree(s->s_options);
  kfree(s);
}

super_block* alloc_super(fs_type* type, int flags) {
  auto* s = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_USER));
  if (!s) return nullptr;
  s->s_files = static_cast<list_head*>(__alloc_percpu(sizeof(list_head), alignof(list_head)));
  if (!s->s_files) goto fail;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) INIT_LIST_HEAD(per_cpu_ptr(s->s_files, cpu));
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
    s->s_writers.counter[i] = static_cast<int*>(__alloc_percpu(sizeof(int), alignof(int)));
    if (!s->s_writers.counter[i]) goto fail;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) *per_cpu_ptr(s->s_writers.counter[i], cpu) = 0;
  }
  __init_waitqueue_head(&s->s_writers.wait, "&s->s_writers.wait", nullptr);
  __init_waitqueue_head(&s->s_writers.wait_unfrozen, "&s->s_writers.wait_unfrozen", nullptr);
  s->s_flags = static_cast<u32>(flags);
  s->s_bdi = &default_backing_dev_info;
  INIT_HLIST_NODE(&s->s_instances);
  s->s_anon.first = nullptr;
  INIT_LIST_HEAD(&s->s_inodes);
  INIT_LIST_HEAD(&s->s_dentry_lru);
  INIT_LIST_HEAD(&s->s_inode_lru);
  INIT_LIST_HEAD(&s->s_mounts);
  INIT_LIST_HEAD(&s->s_list);
  spin_lock_init(&s->s_inode_lru_lock);
  __init_rwsem(&s->s_umount, "&s->s_umount", nullptr);
  down_write(&s->s_umount);
  s->s_count = 1;
  atomic_set(&s->s_active, 1);
  __mutex_init(&s->s_vfs_rename_mutex, "&s->s_vfs_rename_mutex", nullptr);
  __mutex_init(&s->s_dquot.dqio_mutex, "&s->s_dquot.dqio_mutex", nullptr);
  __mutex_init(&s->s_dquot.dqonoff_mutex, "&s->s_dquot.dqonoff_mutex", nullptr);
  __init_rwsem(&s->s_dquot.dqptr_sem, "&s->s_dquot.dqptr_sem", nullptr);
  s->s_maxbytes = MAX_NON_LFS;
  s->s_op = &default_op;
  s->s_time_gran = 1000000000;
  s->cleancache_poolid = -1;
  s->s_shrink.shrink = prune_super;
  s->s_shrink.seeks = 2;
  s->s_shrink.batch = 1024;
  INIT_LIST_HEAD(&s->s_shrink.list);
  return s;
fail:
  destroy_super(s);
  return nullptr;
}

void __put_super(super_block* sb) {
  if (--sb->s_count == 0) {
    list_del_init(&sb->s_list);
    destroy_super(sb);
  }
}

// Takes an active reference unless the instance is dying; sb_lock is held
// on entry and released. A dying instance is waited for and 0 returned.
int grab_super(super_block* s) {
  s->s_count++;
  spin_unlock(&sb_lock);
  down_write(&s->s_umount);
  if ((s->s_flags & MS_BORN) && atomic_read(&s->s_active) > 0) {
    int c = atomic_read(&s->s_active);
    while (c > 0) {
      int old = atomic_cmpxchg(&s->s_active, c, c + 1);
      if (old == c) {
        put_super(s);
        return 1;
      }
      c = old;
    }
  }
  up_write(&s->s_umount);
  put_super(s);
  return 0;
}

template <typename F> void for_each_live_super(fs_type* type, F f) {
  spin_lock(&sb_lock);
  super_block* p = nullptr;
  list_head* pos = super_blocks.next;
  while (pos != &super_blocks) {
    super_block* sb = list_entry(pos, super_block, s_list);
    if (hlist_unhashed(&sb->s_instances) || (type && sb->s_type != type)) {
      pos = pos->next;
      continue;
    }
    sb->s_count++;
    spin_unlock(&sb_lock);
    down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & MS_BORN)) f(sb);
    up_read(&sb->s_umount);
    spin_lock(&sb_lock);
    if (p) __put_super(p);
    p = sb;
    pos = sb->s_list.next;
  }
  if (p) __put_super(p);
  spin_unlock(&sb_lock);
}

int sum_writers(super_block* sb, int level) {
  int sum = 0;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) sum += *per_cpu_ptr(sb->s_writers.counter[level - 1], cpu);
  return sum;
}

void sb_wait_write(super_block* sb, int level) {
  for (;;) {
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    wait.func = autoremove_wake_function;
    prepare_to_wait(&sb->s_writers.wait, &wait, TASK_UNINTERRUPTIBLE);
    int writers = sum_writers(sb, level);
    if (writers) schedule();
    finish_wait(&sb->s_writers.wait, &wait);
    if (!writers) return;
  }
}

}  // namespace

void put_super(super_block* sb) {
  spin_lock(&sb_lock);
  __put_super(sb);
  spin_unlock(&sb_lock);
}

void deactivate_locked_super(super_block* s) {
  fs_type* fs = s->s_type;
  if (atomic_dec_return(&s->s_active) == 0) {
    fs->kill_sb(s);
    put_filesystem(fs);
    put_super(s);
  } else {
    up_write(&s->s_umount);
  }
}

void deactivate_super(super_block* s) {
  int c = atomic_read(&s->s_active);
  while (c > 1) {
    int old = atomic_cmpxchg(&s->s_active, c, c - 1);
    if (old == c) return;
    c = old;
  }
  down_write(&s->s_umount);
  deactivate_locked_super(s);
}

int grab_super_passive(super_block* sb) {
  spin_lock(&sb_lock);
  if (hlist_unhashed(&sb->s_instances)) {
    spin_unlock(&sb_lock);
    return 0;
  }
  sb->s_count++;
  spin_unlock(&sb_lock);
  if (down_read_trylock(&sb->s_umount)) {
    if (sb->s_root && (sb->s_flags & MS_BORN)) return 1;
    up_read(&sb->s_umount);
  }
  put_super(sb);
  return 0;
}

void drop_super(super_block* sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}

super_block* sget(fs_type* type, int (*test)(super_block*, void*), int (*set)(super_block*, void*), int flags,
                  void* data) {
  super_block* s = nullptr;
retry:
  spin_lock(&sb_lock);
  if (test) {
    super_block* old;
    hlist_for_each_entry(old, &type->fs_supers, s_instances) {
      if (!test(old, data)) continue;
      if (!grab_super(old)) goto retry;
      if (s) {
        up_write(&s->s_umount);
        destroy_super(s);
      }
      return old;
    }
  }
  if (!s) {
    spin_unlock(&sb_lock);
    s = alloc_super(type, flags);
    if (!s) return static_cast<super_block*>(ERR_PTR(-ENOMEM));
    goto retry;
  }
  int err = set(s, data);
  if (err) {
    spin_unlock(&sb_lock);
    up_write(&s->s_umount);
    destroy_super(s);
    return static_cast<super_block*>(ERR_PTR(err));
  }
  s->s_type = type;
  strlcpy(s->s_id, type->name, sizeof(s->s_id));
  list_add_tail(&s->s_list, &super_blocks);
  hlist_add_head(&s->s_instances, &type->fs_supers);
  spin_unlock(&sb_lock);
  get_filesystem(type);
  // Memory reclaim calls s_shrink once its registry exists; the record is
  // ready for it.
  return s;
}

void generic_shutdown_super(super_block* sb) {
  const super_operations* sop = sb->s_op;
  if (sb->s_root) {
    // Dirty pages and inodes reach the file system before it goes.
    sync_filesystem(sb);
    shrink_dcache_for_umount(sb);
    sb->s_flags &= ~MS_ACTIVE;
    fsnotify_unmount_inodes(&sb->s_inodes);
    evict_inodes(sb);
    if (sop->put_super) sop->put_super(sb);
    if (!list_empty(&sb->s_inodes))
      printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n", sb->s_id);
  }
  spin_lock(&sb_lock);
  hlist_del_init(&sb->s_instances);
  spin_unlock(&sb_lock);
  up_write(&sb->s_umount);
}

int get_anon_bdev(u32* p) {
  int dev;
  for (;;) {
    if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0) return -ENOMEM;
    spin_lock(&unnamed_dev_lock);
    int error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
    if (!error) unnamed_dev_start = dev + 1;
    spin_unlock(&unnamed_dev_lock);
    if (error == -EAGAIN) continue;
    if (error) return -EAGAIN;
    break;
  }
  if (dev == static_cast<int>(1u << MINORBITS)) {
    spin_lock(&unnamed_dev_lock);
    ida_remove(&unnamed_dev_ida, dev);
    if (unnamed_dev_start > dev) unnamed_dev_start = dev;
    spin_unlock(&unnamed_dev_lock);
    return -EMFILE;
  }
  *p = MKDEV(0, static_cast<u32>(dev) & MINORMASK);
  return 0;
}

void free_anon_bdev(u32 dev) {
  int slot = static_cast<int>(MINOR(dev));
  spin_lock(&unnamed_dev_lock);
  ida_remove(&unnamed_dev_ida, slot);
  if (slot < unnamed_dev_start) unnamed_dev_start = slot;
  spin_unlock(&unnamed_dev_lock);
}

int set_anon_super(super_block* s, void*) {
  int error = get_anon_bdev(&s->s_dev);
  if (!error) s->s_bdi = &noop_backing_dev_info;
  return error;
}

void kill_anon_super(super_block* sb) {
  u32 dev = sb->s_dev;
  generic_shutdown_super(sb);
  free_anon_bdev(dev);
}

void kill_litter_super(super_block* sb) {
  if (sb->s_root) d_genocide(sb->s_root);
  kill_anon_super(sb);
}

int ns_test_super(super_block* sb, void* data) { return sb->s_fs_info == data; }

int ns_set_super(super_block* sb, void* data) {
  sb->s_fs_info = data;
  return set_anon_super(sb, nullptr);
}

int compare_single(super_block*, void*) { return 1; }

namespace {
// The common end of the mount helpers: fill a new instance, return its root.
dentry* fill_and_root(super_block* s, int flags, void* data, fill_super_t fill) {
  if (!s->s_root) {
    int error = fill(s, data, (flags & MS_SILENT) ? 1 : 0);
    if (error) {
      deactivate_locked_super(s);
      return static_cast<dentry*>(ERR_PTR(error));
    }
    s->s_flags |= MS_ACTIVE;
  }
  return dget(s->s_root);
}
}  // namespace

dentry* mount_nodev(fs_type* type, int flags, void* data, fill_super_t fill) {
  super_block* s = sget(type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return static_cast<dentry*>(static_cast<void*>(s));
  return fill_and_root(s, flags, data, fill);
}

dentry* mount_ns(fs_type* type, int flags, void* ns, fill_super_t fill) {
  super_block* s = sget(type, ns_test_super, ns_set_super, flags, ns);
  if (IS_ERR(s)) return static_cast<dentry*>(static_cast<void*>(s));
  return fill_and_root(s, flags, ns, fill);
}

dentry* mount_single(fs_type* type, int flags, void* data, fill_super_t fill) {
  super_block* s = sget(type, compare_single, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return static_cast<dentry*>(static_cast<void*>(s));
  if (s->s_root) do_remount_sb(s, flags, data, 0);
  return fill_and_root(s, flags, data, fill);
}

dentry* mount_fs(fs_type* type, int flags, const char* name, void* data) {
  dentry* root = type->mount(type, flags, name, data);
  if (IS_ERR(root)) return root;
  super_block* sb = root->d_sb;
  BUG_ON(!sb);
  WARN_ON(!sb->s_bdi);
  WARN_ON(sb->s_bdi == &default_backing_dev_info);
  sb->s_flags |= MS_BORN;
  if (sb->s_maxbytes < 0)
    printk(KERN_WARNING "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
           static_cast<long long>(sb->s_maxbytes));
  up_write(&sb->s_umount);
  return root;
}

void iterate_supers(void (*f)(super_block*, void*), void* arg) {
  for_each_live_super(nullptr, [&](super_block* sb) { f(sb, arg); });
}

void iterate_supers_type(fs_type* type, void (*f)(super_block*, void*), void* arg) {
  for_each_live_super(type, [&](super_block* sb) { f(sb, arg); });
}

namespace {

// The live, born instance that match accepts, with s_umount held for
// reading and a passive reference; null when there is none.
template <typename Match> super_block* find_super(Match match) {
  spin_lock(&sb_lock);
rescan:
  super_block* sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (hlist_unhashed(&sb->s_instances) || !match(sb)) continue;
    sb->s_count++;
    spin_unlock(&sb_lock);
    down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & MS_BORN)) return sb;
    up_read(&sb->s_umount);
    spin_lock(&sb_lock);
    __put_super(sb);
    goto rescan;
  }
  spin_unlock(&sb_lock);
  return nullptr;
}

}  // namespace

super_block* get_super(block_device* bdev) {
  if (!bdev) return nullptr;
  return find_super([bdev](super_block* sb) { return sb->s_bdev == bdev; });
}

super_block* user_get_super(u32 dev) {
  return find_super([dev](super_block* sb) { return sb->s_dev == dev; });
}

super_block* get_super_thawed(block_device* bdev) {
  for (;;) {
    super_block* s = get_super(bdev);
    if (!s || s->s_writers.frozen == SB_UNFROZEN) return s;
    up_read(&s->s_umount);
    waitqueue_entry w;
    init_waitqueue_entry(&w, get_current());
    w.func = autoremove_wake_function;
    prepare_to_wait(&s->s_writers.wait_unfrozen, &w, TASK_UNINTERRUPTIBLE);
    if (__atomic_load_n(&s->s_writers.frozen, __ATOMIC_ACQUIRE) != SB_UNFROZEN) schedule();
    finish_wait(&s->s_writers.wait_unfrozen, &w);
    put_super(s);
  }
}

super_block* get_active_super(block_device* bdev) {
  if (!bdev) return nullptr;
  for (;;) {
    spin_lock(&sb_lock);
    super_block* sb;
    bool retry = false;
    list_for_each_entry(sb, &super_blocks, s_list) {
      if (hlist_unhashed(&sb->s_instances) || sb->s_bdev != bdev) continue;
      if (grab_super(sb)) {
        up_write(&sb->s_umount);
        return sb;
      }
      retry = true;  // grab_super dropped sb_lock
      break;
    }
    if (!retry) {
      spin_unlock(&sb_lock);
      return nullptr;
    }
  }
}

// ---- Emergency remount ----

namespace {

void do_emergency_remount(work_struct* work) {
  spin_lock(&sb_lock);
  super_block* p = nullptr;
  list_head* pos = super_blocks.next;
  while (pos != &super_blocks) {
    super_block* sb = list_entry(pos, super_block, s_list);
    if (hlist_unhashed(&sb->s_instances)) {
      pos = pos->next;
      continue;
    }
    sb->s_count++;
    spin_unlock(&sb_lock);
    down_write(&sb->s_umount);
    if (sb->s_root && sb->s_bdev && (sb->s_flags & MS_BORN) && !(sb->s_flags & MS_RDONLY))
      do_remount_sb(sb, MS_RDONLY, nullptr, 1);
    up_write(&sb->s_umount);
    spin_lock(&sb_lock);
    if (p) __put_super(p);
    p = sb;
    pos = sb->s_list.next;
  }
  if (p) __put_super(p);
  spin_unlock(&sb_lock);
  kfree(work);
  printk("Emergency Remount complete\n");
}

}  // namespace

void emergency_remount() {
  auto* work = static_cast<work_struct*>(kmalloc(sizeof(work_struct), GFP_ATOMIC));
  if (!work) return;
  INIT_WORK(work, do_emergency_remount);
  schedule_work(work);
}

// ---- Freezing and write levels ----

int __sb_start_write(super_block* sb, int level, bool wait) {
  for (;;) {
    if (__atomic_load_n(&sb->s_writers.frozen, __ATOMIC_ACQUIRE) >= level) {
      if (!wait) return 0;
      waitqueue_entry w;
      init_waitqueue_entry(&w, get_current());
      w.func = autoremove_wake_function;
      prepare_to_wait(&sb->s_writers.wait_unfrozen, &w, TASK_UNINTERRUPTIBLE);
      if (__atomic_load_n(&sb->s_writers.frozen, __ATOMIC_ACQUIRE) >= level) schedule();
      finish_wait(&sb->s_writers.wait_unfrozen, &w);
      continue;
    }
    __atomic_add_fetch(this_cpu_ptr(sb->s_writers.counter[level - 1]), 1, __ATOMIC_RELAXED);
    smp_mb();
    if (__atomic_load_n(&sb->s_writers.frozen, __ATOMIC_ACQUIRE) >= level) {
      __sb_end_write(sb, level);
      continue;
    }
    return 1;
  }
}

void __sb_end_write(super_block* sb, int level) {
  __atomic_sub_fetch(this_cpu_ptr(sb->s_writers.counter[level - 1]), 1, __ATOMIC_RELAXED);
  smp_mb();
  if (waitqueue_active(&sb->s_writers.wait)) wake_up(&sb->s_writers.wait);
}

int freeze_super(super_block* sb) {
  atomic_inc(&sb->s_active);
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen != SB_UNFROZEN) {
    deactivate_locked_super(sb);
    return -EBUSY;
  }
  if (!(sb->s_flags & MS_BORN)) {
    up_write(&sb->s_umount);
    return 0;
  }
  if (sb->s_flags & MS_RDONLY) {
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    smp_mb();
    up_write(&sb->s_umount);
    return 0;
  }
  __atomic_store_n(&sb->s_writers.frozen, SB_FREEZE_WRITE, __ATOMIC_RELEASE);
  smp_mb();
  up_write(&sb->s_umount);
  sb_wait_write(sb, SB_FREEZE_WRITE);
  down_write(&sb->s_umount);
  __atomic_store_n(&sb->s_writers.frozen, SB_FREEZE_PAGEFAULT, __ATOMIC_RELEASE);
  smp_mb();
  sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
  // No page can be dirtied any more: what is dirty is written now, while
  // the file system still takes its own internal writes, so the frozen
  // volume holds every byte written before the freeze.
  int synced = sync_filesystem(sb);
  if (synced) {
    __atomic_store_n(&sb->s_writers.frozen, SB_UNFROZEN, __ATOMIC_RELEASE);
    smp_mb();
    wake_up(&sb->s_writers.wait_unfrozen);
    deactivate_locked_super(sb);
    return synced;
  }
  __atomic_store_n(&sb->s_writers.frozen, SB_FREEZE_FS, __ATOMIC_RELEASE);
  smp_mb();
  sb_wait_write(sb, SB_FREEZE_FS);
  if (sb->s_op->freeze_fs) {
    int ret = sb->s_op->freeze_fs(sb);
    if (ret) {
      printk(KERN_ERR "VFS:Filesystem freeze failed\n");
      __atomic_store_n(&sb->s_writers.frozen, SB_UNFROZEN, __ATOMIC_RELEASE);
      smp_mb();
      wake_up(&sb->s_writers.wait_unfrozen);
      deactivate_locked_super(sb);
      return ret;
    }
  }
  __atomic_store_n(&sb->s_writers.frozen, SB_FREEZE_COMPLETE, __ATOMIC_RELEASE);
  up_write(&sb->s_umount);
  return 0;
}

int thaw_super(super_block* sb) {
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen == SB_UNFROZEN) {
    up_write(&sb->s_umount);
    return -EINVAL;
  }
  if (!(sb->s_flags & MS_RDONLY) && sb->s_op->unfreeze_fs) {
    int error = sb->s_op->unfreeze_fs(sb);
    if (error) {
      printk(KERN_ERR "VFS:Filesystem thaw failed\n");
      up_write(&sb->s_umount);
      return error;
    }
  }
  __atomic_store_n(&sb->s_writers.frozen, SB_UNFROZEN, __ATOMIC_RELEASE);
  smp_mb();
  wake_up(&sb->s_writers.wait_unfrozen);
  deactivate_locked_super(sb);
  return 0;
}

// ---- Remounting ----

int do_remount_sb(super_block* sb, int flags, void* data, int force) {
  if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
  // Block devices, and with them read-only devices, come with the block layer.
  shrink_dcache_sb(sb);
  // What is dirty is written while the file system still takes writes.
  sync_filesystem(sb);
  bool remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
  if (remount_ro) {
    if (force) {
      mark_files_ro(sb);
    } else {
      int retval = sb_prepare_remount_readonly(sb);
      if (retval) return retval;
    }
  }
  if (sb->s_op->remount_fs) {
    int retval = sb->s_op->remount_fs(sb, &flags, static_cast<char*>(data));
    if (retval) {
      if (!force) {
        sb->s_readonly_remount = 0;
        return retval;
      }
      printk(KERN_WARNING "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
    }
  }
  constexpr u32 MS_RMT_MASK = MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION;
  sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (static_cast<u32>(flags) & MS_RMT_MASK);
  smp_mb();
  sb->s_readonly_remount = 0;
  return 0;
}

// ---- The shrinker ----

int prune_super(shrinker* shrink, shrink_control* sc) {
  super_block* sb = container_of(shrink, super_block, s_shrink);
  constexpr gfp_t GFP_FS_BIT = 0x80;
  if (sc->nr_to_scan && !(sc->gfp_mask & GFP_FS_BIT)) return -1;
  if (!grab_super_passive(sb)) return -1;
  int fs_objects = sb->s_op->nr_cached_objects ? sb->s_op->nr_cached_objects(sb) : 0;
  int total_objects = sb->s_nr_dentry_unused + sb->s_nr_inodes_unused + fs_objects + 1;
  if (sc->nr_to_scan) {
    auto share = [&](int part) { return static_cast<int>(static_cast<s64>(sc->nr_to_scan) * part / total_objects); };
    int dentries = share(sb->s_nr_dentry_unused);
    int inodes = share(sb->s_nr_inodes_unused);
    int fs_part = fs_objects ? share(fs_objects) : 0;
    prune_dcache_sb(sb, dentries);
    prune_icache_sb(sb, inodes);
    if (fs_objects && sb->s_op->free_cached_objects) {
      sb->s_op->free_cached_objects(sb, fs_part);
      fs_objects = sb->s_op->nr_cached_objects(sb);
    }
    total_objects = sb->s_nr_dentry_unused + sb->s_nr_inodes_unused + fs_objects;
  }
  total_objects = (total_objects / 100) * sysctl_vfs_cache_pressure;
  drop_super(sb);
  return total_objects;
}

}  // namespace zelvo
