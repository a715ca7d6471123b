// Open-file records: allocation against the file maximum, the release
// sequence of the last reference (at once, from task work or from the
// delayed-release work item), and the per-CPU lists of a super block.
#include <zelvo/fsnotify.h>
#include <zelvo/cdev.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/filelock.h>
#include <zelvo/eventpoll.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/hardirq.h>
#include <zelvo/lglock.h>
#include <zelvo/mount.h>
#include <zelvo/percpu.h>
#include <zelvo/pid.h>
#include <zelvo/percpu_counter.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/task_work.h>
#include <zelvo/workqueue.h>

#include <asm/irqflags.h>

#include "internal.h"

namespace zelvo {

files_stat_struct files_stat = {0, 0, 8192};

namespace {

DEFINE_LGLOCK(files_lglock);
kmem_cache* filp_cachep;
percpu_counter nr_files;
unsigned long old_max;

spinlock delayed_fput_lock;
list_head delayed_fput_list = {&delayed_fput_list, &delayed_fput_list};

void file_free_rcu(rcu_head* head) {
  file* f = container_of(head, file, fu_rcuhead);
  put_cred(f->f_cred);
  kmem_cache_free(filp_cachep, f);
}

void file_free(file* f) {
  percpu_counter_dec(&nr_files);
  call_rcu_sched(&f->fu_rcuhead, file_free_rcu);
}

// Gives up the write access an open for writing took.
void drop_file_write_access(file* f) {
  inode* inode = f->f_path.dentry->d_inode;
  atomic_dec_return(&inode->i_writecount);
  if (special_file(inode->i_mode)) return;
  __mnt_drop_write(f->f_path.mnt);
}

// The release sequence: watchers hear of the close, and flock locks and
// leases set through the file go.
void __fput(file* f) {
  dentry* d = f->f_path.dentry;
  vfsmount* mnt = f->f_path.mnt;
  inode* inode = f->f_inode;
  constexpr u32 O_ASYNC = 0x1000;
  if (inode && !(f->f_mode & FM_NONOTIFY)) fsnotify_close(f);
  // epoll instances still watching it drop their items.
  eventpoll_release(f);
  if (inode) locks_remove_flock(f);
  if (f->f_op && (f->f_flags & O_ASYNC) && f->f_op->fasync) f->f_op->fasync(-1, f, 0);
  if (f->f_op && f->f_op->release) f->f_op->release(inode, f);
  if (inode && S_ISCHR(inode->i_mode) && inode->i_cdev && !(f->f_mode & FM_PATH)) cdev_put(inode->i_cdev);
  fops_put(f->f_op);
  // The signal owner set by F_SETOWN holds a reference on its pid.
  put_pid(f->f_owner.pid);
  f->f_owner.pid = nullptr;
  if (f->f_mode & FM_WRITE) drop_file_write_access(f);
  f->f_path.dentry = nullptr;
  f->f_path.mnt = nullptr;
  f->f_inode = nullptr;
  file_free(f);
  dput(d);
  mntput(mnt);
}

void ____fput(rcu_head* work) { __fput(container_of(work, file, fu_rcuhead)); }

void delayed_fput(work_struct*) {
  list_head head;
  u32 flags = spin_lock_irqsave(&delayed_fput_lock);
  if (list_empty(&delayed_fput_list)) {
    spin_unlock_irqrestore(&delayed_fput_lock, flags);
    return;
  }
  // Take the whole list over; entries run newest first.
  head.next = delayed_fput_list.next;
  head.prev = delayed_fput_list.prev;
  head.next->prev = &head;
  head.prev->next = &head;
  INIT_LIST_HEAD(&delayed_fput_list);
  spin_unlock_irqrestore(&delayed_fput_lock, flags);
  while (!list_empty(&head)) {
    file* f = list_entry(head.next, file, fu_list);
    list_del_init(&f->fu_list);
    __fput(f);
  }
}

work_struct delayed_fput_work = {WORK_STRUCT_NO_POOL, {&delayed_fput_work.entry, &delayed_fput_work.entry},
                                 delayed_fput};

}  // namespace

unsigned long get_max_files() { return files_stat.max_files; }

s64 get_nr_files() { return percpu_counter_read_positive(&nr_files); }

file* get_empty_filp() {
  if (static_cast<unsigned long>(get_nr_files()) >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
    if (static_cast<unsigned long>(percpu_counter_sum_positive(&nr_files)) >= files_stat.max_files) {
      unsigned long nr = static_cast<unsigned long>(get_nr_files());
      if (nr > old_max) {
        printk(KERN_INFO "VFS: file-max limit %lu reached\n", get_max_files());
        old_max = nr;
      }
      return static_cast<file*>(ERR_PTR(-ENFILE));
    }
  }
  auto* f = static_cast<file*>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
  if (!f) return static_cast<file*>(ERR_PTR(-ENOMEM));
  percpu_counter_inc(&nr_files);
  f->f_cred = get_cred(current_cred());
  atomic_set(&f->f_count, 1);
  rwlock_init(&f->f_owner.lock);
  spin_lock_init(&f->f_lock);
  INIT_LIST_HEAD(&f->fu_list);
  INIT_LIST_HEAD(&f->f_ep_links);
  INIT_LIST_HEAD(&f->f_tfile_llink);
  return f;
}

file* alloc_file(path* p, u32 mode, const file_operations* fop) {
  file* f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->f_path = *p;
  f->f_inode = p->dentry->d_inode;
  f->f_mapping = p->dentry->d_inode->i_mapping;
  f->f_mode = mode;
  f->f_op = fop;
  if ((mode & FM_WRITE) && !special_file(f->f_inode->i_mode)) WARN_ON(mnt_clone_write(p->mnt));
  return f;
}

void fput(file* f) {
  if (atomic_dec_return(&f->f_count) != 0) return;
  file_sb_list_del(f);
  task_struct* task = get_current();
  if (!in_interrupt() && !(task->flags & TASK_F_KTHREAD)) {
    init_task_work(&f->fu_rcuhead, ____fput);
    if (!task_work_add(task, &f->fu_rcuhead, true)) return;
    // Past its last task work (late in exit): the work item releases it.
  }
  u32 flags = spin_lock_irqsave(&delayed_fput_lock);
  list_add(&f->fu_list, &delayed_fput_list);
  schedule_work(&delayed_fput_work);
  spin_unlock_irqrestore(&delayed_fput_lock, flags);
}

void __fput_sync(file* f) {
  if (atomic_dec_return(&f->f_count) != 0) return;
  BUG_ON(!(get_current()->flags & TASK_F_KTHREAD));
  file_sb_list_del(f);
  __fput(f);
}

void flush_delayed_fput() { delayed_fput(nullptr); }

void put_filp(file* f) {
  if (atomic_dec_return(&f->f_count) != 0) return;
  file_sb_list_del(f);
  file_free(f);
}

void file_sb_list_add(file* f, super_block* sb) {
  lg_local_lock(&files_lglock);
  int cpu = smp_processor_id();
  f->f_sb_list_cpu = cpu;
  list_add(&f->fu_list, per_cpu_ptr(sb->s_files, cpu));
  lg_local_unlock(&files_lglock);
}

void file_sb_list_del(file* f) {
  if (list_empty(&f->fu_list)) return;
  lg_local_lock_cpu(&files_lglock, static_cast<u32>(f->f_sb_list_cpu));
  list_del_init(&f->fu_list);
  lg_local_unlock_cpu(&files_lglock, static_cast<u32>(f->f_sb_list_cpu));
}

void mark_files_ro(super_block* sb) {
  lg_global_lock(&files_lglock);
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    file* f;
    list_for_each_entry(f, per_cpu_ptr(sb->s_files, cpu), fu_list) {
      inode* inode = f->f_inode;
      if (!S_ISREG(inode->i_mode) || !atomic_read(&f->f_count) || !(f->f_mode & FM_WRITE)) continue;
      spin_lock(&f->f_lock);
      f->f_mode &= ~FM_WRITE;
      spin_unlock(&f->f_lock);
      __mnt_drop_write(f->f_path.mnt);
    }
  }
  lg_global_unlock(&files_lglock);
}

unsigned long max_files_for(unsigned long pages) {
  u32 n = static_cast<u32>(pages) * 4 / 10;
  return n > 8192 ? n : 8192;
}

void files_init(unsigned long pages) {
  filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  files_stat.max_files = max_files_for(pages);
  files_cache_init();
  files_defer_init();
  // The first task's descriptor table is the static one; every later task
  // shares or copies it.
  if (!get_current()->files) get_current()->files = &init_files;
  lg_lock_init(&files_lglock, "files_lglock");
  percpu_counter_init(&nr_files, 0);
}

}  // namespace zelvo
