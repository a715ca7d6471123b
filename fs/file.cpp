// Descriptor tables: allocation of the lowest free descriptor, growth of
// the table, lock-free lookup, duplication, the copy made at fork and the
// release at exit.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/workqueue.h>

namespace zelvo {

u32 sysctl_nr_open = 1024 * 1024;
u32 sysctl_nr_open_min = NR_OPEN_DEFAULT;
u32 sysctl_nr_open_max = 1024 * 1024;

files_struct init_files = {
    .count = {1},
    .fdt = &init_files.fdtab,
    .fdtab = {.max_fds = NR_OPEN_DEFAULT,
              .fd = &init_files.fd_array[0],
              .close_on_exec = &init_files.close_on_exec_init,
              .open_fds = &init_files.open_fds_init,
              .rcu = {},
              .next = nullptr},
    .file_lock = {},
    .next_fd = 0,
    .close_on_exec_init = 0,
    .open_fds_init = 0,
    .fd_array = {},
};

namespace {

kmem_cache* files_cachep;

constexpr u32 BITS = 32;
constexpr size_t LARGE_BLOCK = 32768;

bool test_bit32(u32 nr, const u32* map) { return map[nr / BITS] >> (nr % BITS) & 1; }
void set_bit32(u32 nr, u32* map) { map[nr / BITS] |= 1u << (nr % BITS); }
void clear_bit32(u32 nr, u32* map) { map[nr / BITS] &= ~(1u << (nr % BITS)); }

// The first clear bit at or after start, or size if there is none.
u32 find_next_zero32(const u32* map, u32 size, u32 start) {
  for (u32 i = start; i < size;) {
    u32 word = map[i / BITS] | ((1u << (i % BITS)) - 1);
    if (word != ~0u) return i - i % BITS + static_cast<u32>(__builtin_ctz(~word));
    i = i - i % BITS + BITS;
  }
  return size;
}

// Blocks of a table: small ones from kmalloc, large ones (or when kmalloc
// fails) from vmalloc.
void* alloc_block(size_t size) {
  if (size <= LARGE_BLOCK) {
    void* p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
    if (p) return p;
  }
  return vmalloc(size);
}
void free_block(void* p) {
  if (is_vmalloc_or_module_addr(p))
    vfree(p);
  else
    kfree(p);
}

void free_fdtable(fdtable* fdt) {
  free_block(fdt->fd);
  free_block(fdt->open_fds);
  kfree(fdt);
}

// Blocks from vmalloc cannot be freed from the RCU callback, so those
// tables go to a work item of the system workqueue.
struct fdtable_defer {
  spinlock lock;
  work_struct wq;
  fdtable* next;
};
fdtable_defer fdtable_defer_list;

void free_fdtable_work(work_struct*) {
  _raw_spin_lock_bh(&fdtable_defer_list.lock);
  fdtable* fdt = fdtable_defer_list.next;
  fdtable_defer_list.next = nullptr;
  _raw_spin_unlock_bh(&fdtable_defer_list.lock);
  while (fdt) {
    fdtable* next = fdt->next;
    free_fdtable(fdt);
    fdt = next;
  }
}

void free_fdtable_rcu(rcu_head* rcu) {
  fdtable* fdt = container_of(rcu, fdtable, rcu);
  BUG_ON(fdt->max_fds <= NR_OPEN_DEFAULT);
  if (!is_vmalloc_or_module_addr(fdt->fd) && !is_vmalloc_or_module_addr(fdt->open_fds)) {
    free_fdtable(fdt);
    return;
  }
  spin_lock(&fdtable_defer_list.lock);
  fdt->next = fdtable_defer_list.next;
  fdtable_defer_list.next = fdt;
  spin_unlock(&fdtable_defer_list.lock);
  schedule_work(&fdtable_defer_list.wq);
}

fdtable* alloc_fdtable(u32 nr) {
  u32 n = nr / 256 + 1;
  u32 pow = 1;
  while (pow < n) pow <<= 1;
  u32 size = pow * 256;
  if (size > sysctl_nr_open) size = ((sysctl_nr_open - 1) | 31) + 1;
  auto* fdt = static_cast<fdtable*>(kzalloc(sizeof(fdtable), GFP_KERNEL));
  if (!fdt) return nullptr;
  fdt->max_fds = size;
  fdt->fd = static_cast<file**>(alloc_block(size_t{size} * sizeof(file*)));
  size_t bits_bytes = size / 4 > 32 ? size / 4 : 32;
  fdt->open_fds = static_cast<u32*>(alloc_block(bits_bytes));
  if (!fdt->fd || !fdt->open_fds) {
    if (fdt->fd) free_block(fdt->fd);
    if (fdt->open_fds) free_block(fdt->open_fds);
    kfree(fdt);
    return nullptr;
  }
  fdt->close_on_exec = fdt->open_fds + size / BITS;
  return fdt;
}

// Copies the slots and both bitmaps of ofdt into the larger nfdt and
// zeroes the rest.
void copy_fdtable(fdtable* nfdt, const fdtable* ofdt) {
  BUG_ON(nfdt->max_fds < ofdt->max_fds);
  size_t cpy = size_t{ofdt->max_fds} * sizeof(file*);
  size_t set = size_t{nfdt->max_fds} * sizeof(file*) - cpy;
  memcpy(nfdt->fd, ofdt->fd, cpy);
  memset(reinterpret_cast<char*>(nfdt->fd) + cpy, 0, set);
  cpy = ofdt->max_fds / 8;
  set = (nfdt->max_fds - ofdt->max_fds) / 8;
  memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
  memset(reinterpret_cast<char*>(nfdt->open_fds) + cpy, 0, set);
  memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
  memset(reinterpret_cast<char*>(nfdt->close_on_exec) + cpy, 0, set);
}

// Called with file_lock held, which it drops around the allocation; 1
// means the table was replaced (or grown by someone else) and the caller
// must look again.
int expand_fdtable(files_struct* files, u32 nr) {
  spin_unlock(&files->file_lock);
  fdtable* nfdt = alloc_fdtable(nr);
  spin_lock(&files->file_lock);
  if (!nfdt) return -ENOMEM;
  if (nfdt->max_fds <= nr) {
    free_fdtable(nfdt);
    return -EMFILE;
  }
  fdtable* cur = files_fdtable(files);
  if (nr < cur->max_fds) {
    free_fdtable(nfdt);
    return 1;
  }
  copy_fdtable(nfdt, cur);
  rcu_assign_pointer(files->fdt, nfdt);
  if (cur->max_fds > NR_OPEN_DEFAULT) call_rcu_sched(&cur->rcu, free_fdtable_rcu);
  return 1;
}

int expand_files(files_struct* files, u32 nr) {
  if (nr < files_fdtable(files)->max_fds) return 0;
  if (nr >= sysctl_nr_open) return -EMFILE;
  return expand_fdtable(files, nr);
}

void lower_next_fd(files_struct* files, u32 fd) {
  if (fd < files->next_fd) files->next_fd = fd;
}

void set_cloexec(u32 fd, fdtable* fdt, bool on) {
  if (on)
    set_bit32(fd, fdt->close_on_exec);
  else
    clear_bit32(fd, fdt->close_on_exec);
}

file* fcheck_files(files_struct* files, u32 fd) {
  fdtable* fdt = files_fdtable(files);
  if (fd >= fdt->max_fds) return nullptr;
  return rcu_dereference(fdt->fd[fd]);
}

bool inc_not_zero(atomic_t* v) {
  for (int c = atomic_read(v); c;) {
    int old = atomic_cmpxchg(v, c, c + 1);
    if (old == c) return true;
    c = old;
  }
  return false;
}

file* __fget(u32 fd, u32 mask) {
  files_struct* files = get_current()->files;
  if (!files) return nullptr;
  rcu_read_lock();
  file* f = fcheck_files(files, fd);
  if (f && ((f->f_mode & mask) || !inc_not_zero(&f->f_count))) f = nullptr;
  rcu_read_unlock();
  return f;
}

file* __fget_light(u32 fd, u32 mask, int* fput_needed) {
  files_struct* files = get_current()->files;
  *fput_needed = 0;
  if (!files) return nullptr;
  if (atomic_read(&files->count) == 1) {
    file* f = fcheck_files(files, fd);
    return f && !(f->f_mode & mask) ? f : nullptr;
  }
  file* f = __fget(fd, mask);
  if (f) *fput_needed = 1;
  return f;
}

u32 nofile_limit() { return rlimit(RLIMIT_NOFILE); }

// Counts the descriptors dup_fd must copy: up to the last non-empty word
// of the open bitmap.
u32 count_open_files(const fdtable* fdt) {
  u32 i = fdt->max_fds / BITS;
  while (i > 0 && !fdt->open_fds[i - 1]) i--;
  return (i ? i : 1) * BITS;
}

void close_files(files_struct* files) {
  fdtable* fdt = files_fdtable(files);
  for (u32 word = 0; word * BITS < fdt->max_fds; word++) {
    u32 set = fdt->open_fds[word];
    for (u32 bit = 0; set; bit++, set >>= 1) {
      if (!(set & 1)) continue;
      file* f = __atomic_exchange_n(&fdt->fd[word * BITS + bit], nullptr, __ATOMIC_ACQ_REL);
      if (f) {
        filp_close(f, files);
        cond_resched();
      }
    }
  }
}

s32 do_dup2(files_struct* files, file* f, u32 fd, u32 flags) {
  fdtable* fdt = files_fdtable(files);
  file* tofree = fdt->fd[fd];
  if (!tofree && test_bit32(fd, fdt->open_fds)) {
    spin_unlock(&files->file_lock);
    return -EBUSY;
  }
  get_file(f);
  rcu_assign_pointer(fdt->fd[fd], f);
  set_bit32(fd, fdt->open_fds);
  set_cloexec(fd, fdt, flags & O_CLOEXEC_FLAG);
  spin_unlock(&files->file_lock);
  if (tofree) filp_close(tofree, files);
  return static_cast<s32>(fd);
}

}  // namespace

void files_cache_init() {
  if (!files_cachep)
    files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

void files_defer_init() {
  spin_lock_init(&fdtable_defer_list.lock);
  INIT_WORK(&fdtable_defer_list.wq, free_fdtable_work);
  fdtable_defer_list.next = nullptr;
  sysctl_nr_open_max = 0x3FFFFFE0;
}

file* fget(u32 fd) { return __fget(fd, FM_PATH); }
file* fget_raw(u32 fd) { return __fget(fd, 0); }
file* fget_light(u32 fd, int* fput_needed) { return __fget_light(fd, FM_PATH, fput_needed); }
file* fget_raw_light(u32 fd, int* fput_needed) { return __fget_light(fd, 0, fput_needed); }

bool get_close_on_exec(u32 fd) {
  files_struct* files = get_current()->files;
  rcu_read_lock();
  fdtable* fdt = files_fdtable(files);
  bool res = fd < fdt->max_fds && test_bit32(fd, fdt->close_on_exec);
  rcu_read_unlock();
  return res;
}

void set_close_on_exec(u32 fd, int flag) {
  files_struct* files = get_current()->files;
  spin_lock(&files->file_lock);
  fdtable* fdt = files_fdtable(files);
  if (fd < fdt->max_fds) set_cloexec(fd, fdt, flag);
  spin_unlock(&files->file_lock);
}

int __alloc_fd(files_struct* files, u32 start, u32 end, u32 flags) {
  spin_lock(&files->file_lock);
  int error;
  u32 fd;
  for (;;) {
    fd = start > files->next_fd ? start : files->next_fd;
    fdtable* fdt = files_fdtable(files);
    if (fd < fdt->max_fds) fd = find_next_zero32(fdt->open_fds, fdt->max_fds, fd);
    error = -EMFILE;
    if (fd >= end) goto out;
    error = expand_files(files, fd);
    if (error < 0) goto out;
    if (!error) break;
  }
  {
    if (start <= files->next_fd) files->next_fd = fd + 1;
    fdtable* fdt = files_fdtable(files);
    set_bit32(fd, fdt->open_fds);
    set_cloexec(fd, fdt, flags & O_CLOEXEC_FLAG);
    if (fdt->fd[fd]) {
      printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
      rcu_assign_pointer(fdt->fd[fd], nullptr);
    }
    error = static_cast<int>(fd);
  }
out:
  spin_unlock(&files->file_lock);
  return error;
}

int get_unused_fd_flags(u32 flags) { return __alloc_fd(get_current()->files, 0, nofile_limit(), flags); }

void put_unused_fd(u32 fd) {
  files_struct* files = get_current()->files;
  spin_lock(&files->file_lock);
  clear_bit32(fd, files_fdtable(files)->open_fds);
  lower_next_fd(files, fd);
  spin_unlock(&files->file_lock);
}

void __fd_install(files_struct* files, u32 fd, file* f) {
  spin_lock(&files->file_lock);
  fdtable* fdt = files_fdtable(files);
  BUG_ON(fdt->fd[fd] != nullptr);
  rcu_assign_pointer(fdt->fd[fd], f);
  spin_unlock(&files->file_lock);
}

void fd_install(u32 fd, file* f) { __fd_install(get_current()->files, fd, f); }

int __close_fd(files_struct* files, u32 fd) {
  spin_lock(&files->file_lock);
  fdtable* fdt = files_fdtable(files);
  file* f = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
  if (!f) {
    spin_unlock(&files->file_lock);
    return -EBADF;
  }
  rcu_assign_pointer(fdt->fd[fd], nullptr);
  clear_bit32(fd, fdt->close_on_exec);
  clear_bit32(fd, fdt->open_fds);
  lower_next_fd(files, fd);
  spin_unlock(&files->file_lock);
  return filp_close(f, files);
}

int replace_fd(u32 fd, file* f, u32 flags) {
  files_struct* files = get_current()->files;
  if (!f) return __close_fd(files, fd);
  if (fd >= nofile_limit()) return -EBADF;
  spin_lock(&files->file_lock);
  int err = expand_files(files, fd);
  if (err < 0) {
    spin_unlock(&files->file_lock);
    return err;
  }
  return do_dup2(files, f, fd, flags);
}

int iterate_fd(files_struct* files, u32 first, int (*cb)(const void*, file*, u32), const void* arg) {
  if (!files) return 0;
  int res = 0;
  spin_lock(&files->file_lock);
  for (u32 n = first; n < files_fdtable(files)->max_fds; n++) {
    file* f = files_fdtable(files)->fd[n];
    if (f && (res = cb(arg, f, n)) != 0) break;
  }
  spin_unlock(&files->file_lock);
  return res;
}

int f_dupfd(u32 lowest, file* f, u32 flags) {
  u32 limit = nofile_limit();
  if (lowest >= limit) return -EINVAL;
  int fd = __alloc_fd(get_current()->files, lowest, limit, flags);
  if (fd >= 0) fd_install(static_cast<u32>(fd), get_file(f));
  return fd;
}

s32 sys_dup3(u32 oldfd, u32 newfd, u32 flags) {
  if (flags & ~O_CLOEXEC_FLAG) return -EINVAL;
  if (oldfd == newfd) return -EINVAL;
  if (newfd >= nofile_limit()) return -EBADF;
  files_struct* files = get_current()->files;
  spin_lock(&files->file_lock);
  int err = expand_files(files, newfd);
  file* f = fcheck_files(files, oldfd);
  if (!f) {
    spin_unlock(&files->file_lock);
    return -EBADF;
  }
  if (err < 0) {
    spin_unlock(&files->file_lock);
    return err == -EMFILE ? -EBADF : err;
  }
  return do_dup2(files, f, newfd, flags);
}

s32 sys_dup2(u32 oldfd, u32 newfd) {
  if (oldfd == newfd) {
    files_struct* files = get_current()->files;
    rcu_read_lock();
    s32 ret = fcheck_files(files, oldfd) ? static_cast<s32>(oldfd) : -EBADF;
    rcu_read_unlock();
    return ret;
  }
  return sys_dup3(oldfd, newfd, 0);
}

s32 sys_dup(u32 fildes) {
  file* f = fget_raw(fildes);
  if (!f) return -EBADF;
  int ret = get_unused_fd();
  if (ret >= 0)
    fd_install(static_cast<u32>(ret), f);
  else
    fput(f);
  return ret;
}

files_struct* dup_fd(files_struct* oldf, int* errorp) {
  *errorp = -ENOMEM;
  auto* newf = static_cast<files_struct*>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
  if (!newf) return nullptr;
  atomic_set(&newf->count, 1);
  spin_lock_init(&newf->file_lock);
  newf->next_fd = 0;
  newf->close_on_exec_init = newf->open_fds_init = 0;
  fdtable* new_fdt = &newf->fdtab;
  new_fdt->max_fds = NR_OPEN_DEFAULT;
  new_fdt->close_on_exec = &newf->close_on_exec_init;
  new_fdt->open_fds = &newf->open_fds_init;
  new_fdt->fd = &newf->fd_array[0];
  new_fdt->next = nullptr;

  spin_lock(&oldf->file_lock);
  fdtable* old_fdt = files_fdtable(oldf);
  u32 open_files = count_open_files(old_fdt);
  while (open_files > new_fdt->max_fds) {
    spin_unlock(&oldf->file_lock);
    if (new_fdt != &newf->fdtab) free_fdtable(new_fdt);
    new_fdt = alloc_fdtable(open_files - 1);
    if (!new_fdt) {
      *errorp = -ENOMEM;
      kmem_cache_free(files_cachep, newf);
      return nullptr;
    }
    if (new_fdt->max_fds < open_files) {
      free_fdtable(new_fdt);
      *errorp = -EMFILE;
      kmem_cache_free(files_cachep, newf);
      return nullptr;
    }
    spin_lock(&oldf->file_lock);
    old_fdt = files_fdtable(oldf);
    open_files = count_open_files(old_fdt);
  }
  memcpy(new_fdt->open_fds, old_fdt->open_fds, open_files / 8);
  memcpy(new_fdt->close_on_exec, old_fdt->close_on_exec, open_files / 8);
  for (u32 i = 0; i < open_files; i++) {
    file* f = old_fdt->fd[i];
    if (f)
      get_file(f);
    else
      clear_bit32(i, new_fdt->open_fds);  // allocated but not installed: free in the child
    new_fdt->fd[i] = f;
  }
  spin_unlock(&oldf->file_lock);
  size_t rest = new_fdt->max_fds - open_files;
  memset(&new_fdt->fd[open_files], 0, rest * sizeof(file*));
  memset(reinterpret_cast<char*>(new_fdt->open_fds) + open_files / 8, 0, rest / 8);
  memset(reinterpret_cast<char*>(new_fdt->close_on_exec) + open_files / 8, 0, rest / 8);
  rcu_assign_pointer(newf->fdt, new_fdt);
  return newf;
}

files_struct* get_files_struct(task_struct* task) {
  spin_lock(&task->alloc_lock);
  files_struct* files = task->files;
  if (files) atomic_inc(&files->count);
  spin_unlock(&task->alloc_lock);
  return files;
}

void put_files_struct(files_struct* files) {
  if (atomic_dec_return(&files->count) != 0) return;
  close_files(files);
  fdtable* fdt = files_fdtable(files);
  if (fdt != &files->fdtab) free_fdtable(fdt);  // nobody else can see it any more
  if (files != &init_files) kmem_cache_free(files_cachep, files);
}

void reset_files_struct(files_struct* files) {
  task_struct* tsk = get_current();
  spin_lock(&tsk->alloc_lock);
  files_struct* old = tsk->files;
  tsk->files = files;
  spin_unlock(&tsk->alloc_lock);
  if (old) put_files_struct(old);
}

void exit_files(task_struct* tsk) {
  spin_lock(&tsk->alloc_lock);
  files_struct* files = tsk->files;
  tsk->files = nullptr;
  spin_unlock(&tsk->alloc_lock);
  if (files) put_files_struct(files);
}

void do_close_on_exec(files_struct* files) {
  spin_lock(&files->file_lock);
  for (u32 word = 0;; word++) {
    fdtable* fdt = files_fdtable(files);
    if (word * BITS >= fdt->max_fds) break;
    u32 set = fdt->close_on_exec[word];
    if (!set) continue;
    fdt->close_on_exec[word] = 0;
    for (u32 bit = 0; set; bit++, set >>= 1) {
      if (!(set & 1)) continue;
      u32 fd = word * BITS + bit;
      fdt = files_fdtable(files);
      file* f = fdt->fd[fd];
      if (!f) continue;
      rcu_assign_pointer(fdt->fd[fd], nullptr);
      clear_bit32(fd, fdt->open_fds);
      lower_next_fd(files, fd);
      spin_unlock(&files->file_lock);
      filp_close(f, files);
      cond_resched();
      spin_lock(&files->file_lock);
    }
  }
  spin_unlock(&files->file_lock);
}

}  // namespace zelvo
