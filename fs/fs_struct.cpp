// Root, working directory and umask of tasks, and the copies fork makes.
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>

namespace zelvo {

fs_struct init_fs = {
    .users = 1,
    .lock = {},
    .seq = {},
    .umask = 0022,
    .in_exec = 0,
    .root = {nullptr, nullptr},
    .pwd = {nullptr, nullptr},
};

namespace {
kmem_cache* fs_cachep;

void set_path(fs_struct* fs, path* slot, const path* p) {
  path_get(p);
  spin_lock(&fs->lock);
  write_seqcount_begin(&fs->seq);
  path old = *slot;
  *slot = *p;
  write_seqcount_end(&fs->seq);
  spin_unlock(&fs->lock);
  if (old.dentry) path_put(&old);
}

void get_path(fs_struct* fs, const path* slot, path* out) {
  spin_lock(&fs->lock);
  *out = *slot;
  path_get(out);
  spin_unlock(&fs->lock);
}

int replace_path(path* p, const path* old, const path* nw) {
  if (!path_equal(p, old)) return 0;
  *p = *nw;
  return 1;
}
}  // namespace

void path_get(const path* p) {
  mntget(p->mnt);
  dget(p->dentry);
}

void path_put(const path* p) {
  dput(p->dentry);
  mntput(p->mnt);
}

void set_fs_root(fs_struct* fs, const path* p) { set_path(fs, &fs->root, p); }
void set_fs_pwd(fs_struct* fs, const path* p) { set_path(fs, &fs->pwd, p); }
void get_fs_root(fs_struct* fs, path* root) { get_path(fs, &fs->root, root); }
void get_fs_pwd(fs_struct* fs, path* pwd) { get_path(fs, &fs->pwd, pwd); }

void chroot_fs_refs(const path* old_root, const path* new_root) {
  int count = 0;
  read_lock(&tasklist_lock);
  task_struct* leader;
  list_for_each_entry(leader, &init_task.tasks, tasks) {
    task_struct* p = leader;
    do {
      spin_lock(&p->alloc_lock);
      fs_struct* fs = p->fs;
      if (fs) {
        spin_lock(&fs->lock);
        write_seqcount_begin(&fs->seq);
        int n = replace_path(&fs->root, old_root, new_root) + replace_path(&fs->pwd, old_root, new_root);
        write_seqcount_end(&fs->seq);
        for (int i = 0; i < n; i++) path_get(new_root);
        count += n;
        spin_unlock(&fs->lock);
      }
      spin_unlock(&p->alloc_lock);
      p = list_entry(p->thread_group.next, task_struct, thread_group);
    } while (p != leader);
  }
  read_unlock(&tasklist_lock);
  while (count--) path_put(old_root);
}

fs_struct* copy_fs_struct(fs_struct* old) {
  auto* fs = static_cast<fs_struct*>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
  if (!fs) return nullptr;
  fs->users = 1;
  fs->in_exec = 0;
  spin_lock_init(&fs->lock);
  seqcount_init(&fs->seq);
  fs->umask = old->umask;
  spin_lock(&old->lock);
  fs->root = old->root;
  fs->pwd = old->pwd;
  if (fs->root.dentry) path_get(&fs->root);
  if (fs->pwd.dentry) path_get(&fs->pwd);
  spin_unlock(&old->lock);
  return fs;
}

void free_fs_struct(fs_struct* fs) {
  if (fs->root.dentry) path_put(&fs->root);
  if (fs->pwd.dentry) path_put(&fs->pwd);
  if (fs != &init_fs) kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task_struct* tsk) {
  fs_struct* fs = tsk->fs;
  if (!fs) return;
  spin_lock(&tsk->alloc_lock);
  spin_lock(&fs->lock);
  tsk->fs = nullptr;
  int kill = !--fs->users;
  spin_unlock(&fs->lock);
  spin_unlock(&tsk->alloc_lock);
  if (kill) free_fs_struct(fs);
}

int unshare_fs_struct() {
  task_struct* cur = get_current();
  fs_struct* fs = cur->fs;
  fs_struct* nw = copy_fs_struct(fs);
  if (!nw) return -ENOMEM;
  spin_lock(&cur->alloc_lock);
  spin_lock(&fs->lock);
  int kill = !--fs->users;
  cur->fs = nw;
  spin_unlock(&fs->lock);
  spin_unlock(&cur->alloc_lock);
  if (kill) free_fs_struct(fs);
  return 0;
}

int current_umask() { return get_current()->fs->umask; }

void fs_struct_cache_init() {
  if (!fs_cachep) fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

void fsstack_copy_inode_size(inode* dst, inode* src) {
  s64 size;
  u32 seq;
  do {
    seq = __atomic_load_n(&src->i_size_seqcount, __ATOMIC_ACQUIRE);
    size = src->i_size;
  } while ((seq & 1) || seq != __atomic_load_n(&src->i_size_seqcount, __ATOMIC_ACQUIRE));
  spin_lock(&src->i_lock);
  u64 blocks = src->i_blocks;
  spin_unlock(&src->i_lock);
  spin_lock(&dst->i_lock);
  __atomic_add_fetch(&dst->i_size_seqcount, 1, __ATOMIC_RELEASE);
  dst->i_size = size;
  __atomic_add_fetch(&dst->i_size_seqcount, 1, __ATOMIC_RELEASE);
  dst->i_blocks = blocks;
  spin_unlock(&dst->i_lock);
}

void fsstack_copy_attr_all(inode* dest, const inode* src) {
  dest->i_mode = src->i_mode;
  dest->i_uid = src->i_uid;
  dest->i_gid = src->i_gid;
  dest->i_rdev = src->i_rdev;
  dest->i_atime = src->i_atime;
  dest->i_mtime = src->i_mtime;
  dest->i_ctime = src->i_ctime;
  dest->i_blkbits = src->i_blkbits;
  dest->i_flags = src->i_flags;
  set_nlink(dest, src->i_nlink);
}

}  // namespace zelvo
