// Mounts: records and identifiers, the mount hash, references, write
// access, internal mounts, saved options and the initial mount tree.
#include <zelvo/fsnotify.h>
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/gfp.h>
#include <zelvo/idr.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/seam_checkpoint.h>
#include <asm/irqflags.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/nsproxy.h>
#include <zelvo/panic.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>

#include "internal.h"
#include "pnode.h"
#include "proc_namespace.h"

namespace zelvo {

DEFINE_LGLOCK(vfsmount_lock);
rw_semaphore namespace_sem;
kobject* fs_kobj;

namespace {

constexpr u32 HASH_SIZE = 512;

// Any non-null value that is no namespace.
char internal_marker;

kmem_cache* mnt_cache;
list_head* mount_hashtable;
ida mnt_id_ida;
spinlock mnt_id_lock;
int mnt_id_start;
ida mnt_group_ida;
int mnt_group_start = 1;
u64 mnt_ns_seq = 1;
// Global change counter of mount trees.
int event;

list_head* hash(vfsmount* mnt, dentry* d) {
  u32 t = static_cast<u32>(reinterpret_cast<uintptr_t>(mnt)) / 32 + static_cast<u32>(reinterpret_cast<uintptr_t>(d)) / 32;
  return mount_hashtable + ((t + (t >> 9)) & (HASH_SIZE - 1));
}

int mnt_alloc_id(mount* mnt) {
  for (;;) {
    if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL)) return -ENOMEM;
    spin_lock(&mnt_id_lock);
    int res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
    if (!res) mnt_id_start = mnt->mnt_id + 1;
    spin_unlock(&mnt_id_lock);
    if (res != -EAGAIN) return res;
  }
}

void mnt_free_id(mount* mnt) {
  int id = mnt->mnt_id;
  spin_lock(&mnt_id_lock);
  ida_remove(&mnt_id_ida, id);
  if (mnt_id_start > id) mnt_id_start = id;
  spin_unlock(&mnt_id_lock);
}

void add_count(mount* mnt, int n) {
  u32 flags = arch_local_irq_save();
  this_cpu_ptr(mnt->mnt_pcp)->mnt_count += n;
  arch_local_irq_restore(flags);
}

void add_writers(vfsmount* m, int n) {
  u32 flags = arch_local_irq_save();
  this_cpu_ptr(real_mount(m)->mnt_pcp)->mnt_writers += n;
  arch_local_irq_restore(flags);
}

void init_list_fields(mount* mnt) {
  INIT_LIST_HEAD(&mnt->mnt_hash);
  INIT_LIST_HEAD(&mnt->mnt_child);
  INIT_LIST_HEAD(&mnt->mnt_mounts);
  INIT_LIST_HEAD(&mnt->mnt_list);
  INIT_LIST_HEAD(&mnt->mnt_expire);
  INIT_LIST_HEAD(&mnt->mnt_share);
  INIT_LIST_HEAD(&mnt->mnt_slave_list);
  INIT_LIST_HEAD(&mnt->mnt_slave);
  INIT_LIST_HEAD(&mnt->mnt_instance);
  INIT_HLIST_HEAD(&mnt->mnt_fsnotify_marks);
}

}  // namespace

mnt_namespace* const MNT_NS_INTERNAL = reinterpret_cast<mnt_namespace*>(&internal_marker);

int mnt_get_writers(mount* mnt) {
  int count = 0;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers;
  return count;
}

list_head* mnt_hash_bucket(vfsmount* parent, dentry* d) { return hash(parent, d); }

void dentry_reset_mounted(dentry* d) {
  for (u32 u = 0; u < HASH_SIZE; u++) {
    mount* p;
    list_for_each_entry(p, &mount_hashtable[u], mnt_hash) {
      if (p->mnt_mountpoint == d) return;
    }
  }
  spin_lock(&d->d_lock);
  d->d_flags &= ~DCACHE_MOUNTED;
  spin_unlock(&d->d_lock);
}

void touch_mnt_namespace(mnt_namespace* ns) {
  if (!ns || ns == MNT_NS_INTERNAL) return;
  ns->event = ++event;
  wake_up_interruptible(&ns->poll);
}

void __touch_mnt_namespace(mnt_namespace* ns) {
  if (ns && ns != MNT_NS_INTERNAL && ns->event != event) {
    ns->event = event;
    wake_up_interruptible(&ns->poll);
  }
}

void mnt_event_inc() { event++; }

mount* alloc_vfsmnt(const char* name) {
  auto* mnt = static_cast<mount*>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
  if (!mnt) return nullptr;
  if (mnt_alloc_id(mnt)) goto out_free_cache;
  if (name) {
    mnt->mnt_devname = kstrdup(name, GFP_KERNEL);
    if (!mnt->mnt_devname) goto out_free_id;
  }
  mnt->mnt_pcp = static_cast<mnt_pcp*>(__alloc_percpu(sizeof(mnt_pcp), alignof(mnt_pcp)));
  if (!mnt->mnt_pcp) goto out_free_devname;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) *per_cpu_ptr(mnt->mnt_pcp, cpu) = {0, 0};
  this_cpu_ptr(mnt->mnt_pcp)->mnt_count = 1;
  init_list_fields(mnt);
  return mnt;
out_free_devname:
  kfree(mnt->mnt_devname);
out_free_id:
  mnt_free_id(mnt);
out_free_cache:
  kmem_cache_free(mnt_cache, mnt);
  return nullptr;
}

void free_vfsmnt(mount* mnt) {
  kfree(mnt->mnt_devname);
  mnt_free_id(mnt);
  free_percpu(mnt->mnt_pcp);
  kmem_cache_free(mnt_cache, mnt);
}

int mnt_alloc_group_id(mount* mnt) {
  if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL)) return -ENOMEM;
  int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
  if (!res) mnt_group_start = mnt->mnt_group_id + 1;
  return res;
}

void mnt_release_group_id(mount* mnt) {
  int id = mnt->mnt_group_id;
  ida_remove(&mnt_group_ida, id);
  if (mnt_group_start > id) mnt_group_start = id;
  mnt->mnt_group_id = 0;
}

// ---- References ----

vfsmount* mntget(vfsmount* mnt) {
  if (mnt) add_count(real_mount(mnt), 1);
  return mnt;
}

int mnt_get_count(mount* mnt) {
  int count = 0;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count;
  return count;
}

void mntput_no_expire(mount* mnt) {
  for (;;) {
    lg_local_lock(&vfsmount_lock);
    if (__atomic_load_n(&mnt->mnt_ns, __ATOMIC_ACQUIRE)) {
      add_count(mnt, -1);
      lg_local_unlock(&vfsmount_lock);
      return;
    }
    lg_local_unlock(&vfsmount_lock);
    lg_global_lock(&vfsmount_lock);
    add_count(mnt, -1);
    if (mnt_get_count(mnt)) {
      lg_global_unlock(&vfsmount_lock);
      return;
    }
    if (mnt->mnt_pinned) {
      add_count(mnt, mnt->mnt_pinned + 1);
      mnt->mnt_pinned = 0;
      lg_global_unlock(&vfsmount_lock);
      continue;
    }
    list_del(&mnt->mnt_instance);
    lg_global_unlock(&vfsmount_lock);
    break;
  }
  WARN_ON(mnt_get_writers(mnt));
  // Marks on the mount go with it.
  __fsnotify_vfsmount_delete(&mnt->mnt);
  dput(mnt->mnt.mnt_root);
  super_block* sb = mnt->mnt.mnt_sb;
  free_vfsmnt(mnt);
  deactivate_super(sb);
}

void mntput(vfsmount* mnt) {
  if (!mnt) return;
  mount* m = real_mount(mnt);
  if (m->mnt_expiry_mark) m->mnt_expiry_mark = 0;
  mntput_no_expire(m);
}

void mnt_pin(vfsmount* mnt) {
  lg_global_lock(&vfsmount_lock);
  real_mount(mnt)->mnt_pinned++;
  lg_global_unlock(&vfsmount_lock);
}

void mnt_unpin(vfsmount* m) {
  mount* mnt = real_mount(m);
  lg_global_lock(&vfsmount_lock);
  if (mnt->mnt_pinned) {
    add_count(mnt, 1);
    mnt->mnt_pinned--;
  }
  lg_global_unlock(&vfsmount_lock);
}

// ---- Write access ----

int __mnt_is_readonly(vfsmount* mnt) {
  if (mnt->mnt_flags & MNTF_READONLY) return 1;
  if (mnt->mnt_sb->s_flags & MS_RDONLY) return 1;
  return 0;
}

int __mnt_want_write(vfsmount* m) {
  add_writers(m, 1);
  smp_mb();
  while (__atomic_load_n(&m->mnt_flags, __ATOMIC_ACQUIRE) & MNTF_WRITE_HOLD) checkpoint();
  smp_mb();
  if (__atomic_load_n(&m->mnt_sb->s_readonly_remount, __ATOMIC_ACQUIRE) || __mnt_is_readonly(m)) {
    add_writers(m, -1);
    return -EROFS;
  }
  return 0;
}

int mnt_want_write(vfsmount* m) {
  sb_start_write(m->mnt_sb);
  int ret = __mnt_want_write(m);
  if (ret) sb_end_write(m->mnt_sb);
  return ret;
}

int mnt_clone_write(vfsmount* mnt) {
  if (__mnt_is_readonly(mnt)) return -EROFS;
  add_writers(mnt, 1);
  return 0;
}

int __mnt_want_write_file(file* f) {
  inode* inode = file_inode(f);
  if (!(f->f_mode & FM_WRITE) || special_file(inode->i_mode)) return __mnt_want_write(f->f_path.mnt);
  return mnt_clone_write(f->f_path.mnt);
}

int mnt_want_write_file(file* f) {
  sb_start_write(f->f_path.mnt->mnt_sb);
  int ret = __mnt_want_write_file(f);
  if (ret) sb_end_write(f->f_path.mnt->mnt_sb);
  return ret;
}

void __mnt_drop_write(vfsmount* mnt) { add_writers(mnt, -1); }

void mnt_drop_write(vfsmount* mnt) {
  __mnt_drop_write(mnt);
  sb_end_write(mnt->mnt_sb);
}

void __mnt_drop_write_file(file* f) { __mnt_drop_write(f->f_path.mnt); }
void mnt_drop_write_file(file* f) { mnt_drop_write(f->f_path.mnt); }

int mnt_make_readonly(mount* mnt) {
  int ret = 0;
  lg_global_lock(&vfsmount_lock);
  __atomic_fetch_or(&mnt->mnt.mnt_flags, MNTF_WRITE_HOLD, __ATOMIC_RELAXED);
  // Writers that raised their count before the hold are seen here; later
  // ones wait on the hold and then find the mount read-only.
  smp_mb();
  if (mnt_get_writers(mnt) > 0)
    ret = -EBUSY;
  else
    __atomic_fetch_or(&mnt->mnt.mnt_flags, MNTF_READONLY, __ATOMIC_RELAXED);
  smp_mb();
  __atomic_fetch_and(&mnt->mnt.mnt_flags, ~MNTF_WRITE_HOLD, __ATOMIC_RELEASE);
  lg_global_unlock(&vfsmount_lock);
  return ret;
}

void __mnt_unmake_readonly(mount* mnt) {
  lg_global_lock(&vfsmount_lock);
  mnt->mnt.mnt_flags &= ~MNTF_READONLY;
  lg_global_unlock(&vfsmount_lock);
}

int sb_prepare_remount_readonly(super_block* sb) {
  if (atomic_read(&sb->s_remove_count)) return -EBUSY;
  int err = 0;
  lg_global_lock(&vfsmount_lock);
  mount* mnt;
  list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
    if (mnt->mnt.mnt_flags & MNTF_READONLY) continue;
    __atomic_fetch_or(&mnt->mnt.mnt_flags, MNTF_WRITE_HOLD, __ATOMIC_RELAXED);
    smp_mb();
    if (mnt_get_writers(mnt) > 0) {
      err = -EBUSY;
      break;
    }
  }
  if (!err && atomic_read(&sb->s_remove_count)) err = -EBUSY;
  if (!err) {
    sb->s_readonly_remount = 1;
    smp_mb();
  }
  list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
    if (mnt->mnt.mnt_flags & MNTF_WRITE_HOLD) __atomic_fetch_and(&mnt->mnt.mnt_flags, ~MNTF_WRITE_HOLD, __ATOMIC_RELEASE);
  }
  lg_global_unlock(&vfsmount_lock);
  return err;
}

// ---- Internal mounts ----

vfsmount* vfs_kern_mount(fs_type* type, int flags, const char* name, void* data) {
  if (!type) return static_cast<vfsmount*>(ERR_PTR(-ENODEV));
  mount* mnt = alloc_vfsmnt(name);
  if (!mnt) return static_cast<vfsmount*>(ERR_PTR(-ENOMEM));
  if (flags & static_cast<int>(MS_KERNMOUNT)) mnt->mnt.mnt_flags = MNTF_INTERNAL;
  dentry* root = mount_fs(type, flags, name, data);
  if (IS_ERR(root)) {
    free_vfsmnt(mnt);
    return static_cast<vfsmount*>(static_cast<void*>(root));
  }
  mnt->mnt.mnt_root = root;
  mnt->mnt.mnt_sb = root->d_sb;
  mnt->mnt_mountpoint = mnt->mnt.mnt_root;
  mnt->mnt_parent = mnt;
  lg_global_lock(&vfsmount_lock);
  list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
  lg_global_unlock(&vfsmount_lock);
  return &mnt->mnt;
}

vfsmount* kern_mount_data(fs_type* type, void* data) {
  vfsmount* mnt = vfs_kern_mount(type, static_cast<int>(MS_KERNMOUNT), type->name, data);
  if (!IS_ERR(mnt)) real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
  return mnt;
}

void kern_unmount(vfsmount* mnt) {
  if (!mnt || IS_ERR(mnt)) return;
  lg_global_lock(&vfsmount_lock);
  real_mount(mnt)->mnt_ns = nullptr;
  lg_global_unlock(&vfsmount_lock);
  mntput(mnt);
}

// ---- Lookup ----

mount* __lookup_mnt(vfsmount* parent, dentry* d, int dir) {
  list_head* head = hash(parent, d);
  mount* found = nullptr;
  for (list_head* tmp = dir ? head->next : head->prev; tmp != head; tmp = dir ? tmp->next : tmp->prev) {
    mount* p = list_entry(tmp, mount, mnt_hash);
    if (&p->mnt_parent->mnt == parent && p->mnt_mountpoint == d) {
      found = p;
      break;
    }
  }
  return found;
}

vfsmount* lookup_mnt(path* p) {
  lg_local_lock(&vfsmount_lock);
  mount* child = __lookup_mnt(p->mnt, p->dentry, 1);
  vfsmount* m = child ? mntget(&child->mnt) : nullptr;
  lg_local_unlock(&vfsmount_lock);
  return m;
}

// ---- Saved options ----

void save_mount_options(super_block* sb, char* options) {
  BUG_ON(sb->s_options);
  sb->s_options = options ? kstrdup(options, GFP_KERNEL) : nullptr;
}

void replace_mount_options(super_block* sb, char* options) {
  char* old = sb->s_options;
  __atomic_store_n(&sb->s_options, options, __ATOMIC_RELEASE);
  if (old) {
    synchronize_sched();
    kfree(old);
  }
}

int generic_show_options(seq_file* m, dentry* root) {
  const char* options = __atomic_load_n(&root->d_sb->s_options, __ATOMIC_ACQUIRE);
  if (!options || !*options) return 0;
  seq_puts(m, ",");
  for (const char* p = options; *p; p++) {
    if (strchr(" \t\n\\", *p))
      seq_printf(m, "\\%03o", static_cast<u8>(*p));
    else
      seq_printf(m, "%c", *p);
  }
  return 0;
}

// ---- The mount list of /proc mount tables ----

namespace {

void* m_start(seq_file* m, s64* pos) {
  down_read(&namespace_sem);
  return seq_list_start(&mount_table_of(m)->ns->list, *pos);
}

void* m_next(seq_file* m, void* v, s64* pos) { return seq_list_next(v, &mount_table_of(m)->ns->list, pos); }

void m_stop(seq_file*, void*) { up_read(&namespace_sem); }

int m_show(seq_file* m, void* v) {
  mount* r = list_entry(static_cast<list_head*>(v), mount, mnt_list);
  return mount_table_of(m)->show(m, &r->mnt);
}

}  // namespace

const seq_operations mounts_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = m_show};

// ---- Namespaces ----

bool our_mnt(vfsmount* mnt) { return real_mount(mnt)->mnt_ns == get_current()->nsproxy->mnt_ns; }

bool current_chrooted() {
  // The namespace root, followed down through the mounts stacked on it.
  mount* ns_root = get_current()->nsproxy->mnt_ns->root;
  path ns = {mntget(&ns_root->mnt), dget(ns_root->mnt.mnt_root)};
  for (;;) {
    lg_local_lock(&vfsmount_lock);
    mount* above = __lookup_mnt(ns.mnt, ns.dentry, 1);
    vfsmount* up = above ? mntget(&above->mnt) : nullptr;
    lg_local_unlock(&vfsmount_lock);
    if (!up) break;
    path next = {up, dget(up->mnt_root)};
    path_put(&ns);
    ns = next;
  }
  path fs_root;
  get_fs_root(get_current()->fs, &fs_root);
  bool chrooted = !path_equal(&fs_root, &ns);
  path_put(&fs_root);
  path_put(&ns);
  return chrooted;
}

mnt_namespace* alloc_mnt_ns() {
  auto* ns = static_cast<mnt_namespace*>(kzalloc(sizeof(mnt_namespace), GFP_KERNEL));
  if (!ns) return static_cast<mnt_namespace*>(ERR_PTR(-ENOMEM));
  if (int err = proc_alloc_inum(&ns->proc_inum)) {
    kfree(ns);
    return static_cast<mnt_namespace*>(ERR_PTR(err));
  }
  ns->seq = ++mnt_ns_seq;
  atomic_set(&ns->count, 1);
  INIT_LIST_HEAD(&ns->list);
  init_waitqueue_head(&ns->poll);
  ns->user_ns = &init_user_ns;
  return ns;
}

namespace {

void free_mnt_ns(mnt_namespace* ns) {
  proc_free_inum(ns->proc_inum);
  kfree(ns);
}

// Moves a root or working directory on the old mount to its copy, with a
// reference; the old mount is remembered so its reference can be dropped
// once namespace_sem is released.
void move_fs_path(path* p, mount* old, mount* copy, vfsmount** dropped) {
  if (p->mnt != &old->mnt) return;
  p->mnt = mntget(&copy->mnt);
  *dropped = &old->mnt;
}

}  // namespace

mnt_namespace* create_mnt_ns(vfsmount* m) {
  mnt_namespace* ns = alloc_mnt_ns();
  if (IS_ERR(ns)) {
    mntput(m);
    return ns;
  }
  mount* mnt = real_mount(m);
  ns->root = mnt;
  mnt->mnt_ns = ns;
  list_add(&mnt->mnt_list, &ns->list);
  return ns;
}

mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace* user_ns, fs_struct* new_fs) {
  // Tasks started before the mount tree exists have no namespace to copy.
  if (!ns) return nullptr;
  get_mnt_ns(ns);
  if (!(flags & CLONE_NEWNS)) return ns;

  mnt_namespace* new_ns = alloc_mnt_ns();
  if (IS_ERR(new_ns)) {
    put_mnt_ns(ns);
    return new_ns;
  }
  if (user_ns) new_ns->user_ns = user_ns;

  down_write(&namespace_sem);
  int copy_flags = COPY_ALL | COPY_EXPIRE;
  if (user_ns && user_ns != ns->user_ns) copy_flags |= COPY_SHARED_TO_SLAVE | COPY_UNPRIVILEGED;
  mount* old = ns->root;
  mount* copy = copy_tree(old, old->mnt.mnt_root, copy_flags);
  if (IS_ERR(copy)) {
    up_write(&namespace_sem);
    free_mnt_ns(new_ns);
    put_mnt_ns(ns);
    return reinterpret_cast<mnt_namespace*>(copy);
  }
  new_ns->root = copy;
  lg_global_lock(&vfsmount_lock);
  list_add_tail(&new_ns->list, &copy->mnt_list);
  lg_global_unlock(&vfsmount_lock);

  // Walk both trees in step: every copy joins the new namespace, and the
  // new task's root and working directory follow their mounts.
  vfsmount* old_root = nullptr;
  vfsmount* old_pwd = nullptr;
  mount* p = old;
  mount* q = copy;
  while (p) {
    q->mnt_ns = new_ns;
    if (new_fs) {
      move_fs_path(&new_fs->root, p, q, &old_root);
      move_fs_path(&new_fs->pwd, p, q, &old_pwd);
    }
    p = next_mnt(p, old);
    q = next_mnt(q, copy);
  }
  up_write(&namespace_sem);

  if (old_root) mntput(old_root);
  if (old_pwd) mntput(old_pwd);
  put_mnt_ns(ns);
  return new_ns;
}

void put_mnt_ns(mnt_namespace* ns) {
  if (!ns || atomic_dec_return(&ns->count) != 0) return;
  // The last user is gone: the whole tree goes, without propagation.
  local_list umount_list;
  down_write(&namespace_sem);
  lg_global_lock(&vfsmount_lock);
  umount_tree(ns->root, 0, &umount_list);
  lg_global_unlock(&vfsmount_lock);
  up_write(&namespace_sem);
  release_mounts(&umount_list);
  free_mnt_ns(ns);
}

// The dentry at name below mnt's root, for a file system that mounts a
// path inside a tree of its own. The walk runs in a throw-away namespace so
// that automounts it triggers land there and go with it. The result holds
// an active reference on its super block and the super block's s_umount
// for writing; mnt's reference is consumed in every case.
dentry* mount_subtree(vfsmount* mnt, const char* name) {
  mnt_namespace* ns = create_mnt_ns(mnt);
  if (IS_ERR(ns)) return reinterpret_cast<dentry*>(ns);
  path p;
  int err = vfs_path_lookup(mnt->mnt_root, mnt, name, WALK_FOLLOW | WALK_AUTOMOUNT, &p);
  put_mnt_ns(ns);
  if (err) return static_cast<dentry*>(ERR_PTR(err));
  super_block* sb = p.mnt->mnt_sb;
  atomic_inc(&sb->s_active);
  mntput(p.mnt);
  down_write(&sb->s_umount);
  return p.dentry;
}

// ---- Private copies of trees ----

vfsmount* collect_mounts(path* p) {
  down_write(&namespace_sem);
  mount* tree = copy_tree(real_mount(p->mnt), p->dentry, COPY_ALL | COPY_PRIVATE);
  up_write(&namespace_sem);
  return IS_ERR(tree) ? nullptr : &tree->mnt;
}

void drop_collected_mounts(vfsmount* mnt) {
  local_list umount_list;
  down_write(&namespace_sem);
  lg_global_lock(&vfsmount_lock);
  umount_tree(real_mount(mnt), 0, &umount_list);
  lg_global_unlock(&vfsmount_lock);
  up_write(&namespace_sem);
  release_mounts(&umount_list);
}

// The root of a collected copy, then the mounts chained on its namespace
// link, until f answers non-zero.
int iterate_mounts(int (*f)(vfsmount*, void*), void* arg, vfsmount* root) {
  int res = f(root, arg);
  if (res) return res;
  mount* m;
  list_for_each_entry(m, &real_mount(root)->mnt_list, mnt_list) {
    res = f(&m->mnt, arg);
    if (res) return res;
  }
  return 0;
}

bool path_is_under(path* p1, path* p2) {
  lg_local_lock(&vfsmount_lock);
  bool res = is_path_reachable(real_mount(p1->mnt), p1->dentry, p2);
  lg_local_unlock(&vfsmount_lock);
  return res;
}

// ---- Start-up ----

namespace {

void init_mount_tree() {
  fs_type* type = get_fs_type("rootfs");
  if (!type) panic("Can't find rootfs type");
  vfsmount* mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
  put_filesystem(type);
  if (IS_ERR(mnt)) panic("Can't create rootfs");
  mnt_namespace* ns = create_mnt_ns(mnt);
  if (IS_ERR(ns)) panic("Can't allocate initial namespace");
  init_nsproxy.mnt_ns = ns;
  get_mnt_ns(ns);
  path root = {mnt, mnt->mnt_root};
  task_struct* cur = get_current();
  // The first task's file-system context is the initial record.
  if (!cur->fs) cur->fs = &init_fs;
  set_fs_pwd(cur->fs, &root);
  set_fs_root(cur->fs, &root);
}

}  // namespace

void mnt_init_caches() {
  if (mnt_cache) return;
  init_rwsem(&namespace_sem);
  mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  // One page on the board; twice the pointer width needs two here.
  constexpr u32 order = sizeof(list_head) * HASH_SIZE > PAGE_SIZE ? 1 : 0;
  mount_hashtable = reinterpret_cast<list_head*>(__get_free_pages(GFP_ATOMIC, order));
  if (!mount_hashtable) panic("Failed to allocate mount hash table\n");
  printk(KERN_INFO "Mount-cache hash table entries: %lu\n", static_cast<unsigned long>(HASH_SIZE));
  for (u32 u = 0; u < HASH_SIZE; u++) INIT_LIST_HEAD(&mount_hashtable[u]);
  lg_lock_init(&vfsmount_lock, "vfsmount_lock");
}

void mnt_init() {
  mnt_init_caches();
  if (int err = sysfs_init()) printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
  fs_kobj = kobject_create_and_add("fs", nullptr);
  if (!fs_kobj) printk(KERN_WARNING "%s: kobj create error\n", __func__);
  init_rootfs();
  init_mount_tree();
}

}  // namespace zelvo
