// Test support of the per-process /proc files: processes to look at (kernel
// threads that wait to be released, optionally with an address space of
// their own), and the /proc instance of the initial namespace reached by
// path as the test's root.
#pragma once

#include <asm/cpu.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/file.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/mman.h>
#include <zelvo/mmu_context.h>
#include <asm/mmu_context.h>
#include <zelvo/read_write.h>
#include <zelvo/readdir.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "../../kernel/ktest_tasks.h"
#include "../../mm/ktest_mmap.h"
#include "ktest_proc.h"

namespace zelvo::ktest {

// A process that waits until released, then exits and is reaped. With an
// address space it gives up the kernel-thread flag, so that it shows as a
// user process with memory.
struct proc_child_options {
  bool with_mm = false;
  bool thread = false;  // a second thread, whose stack (with_mm) is the anonymous area
  const char* comm = "pchild";
};

class proc_child {
 public:
  using options = proc_child_options;

  explicit proc_child(options opts = {}) : opts_(opts) {
    // Kernel threads are made from a task marked as one, even while the
    // test acts as a user task for its descriptor table.
    u32 saved_flags = get_current()->flags;
    get_current()->flags |= TASK_F_KTHREAD;
    tasks_up();
    if (opts.with_mm) memory_up();
    saved_sigchld_ = init_sighand.action[SIGCHLD - 1].sa.sa_handler;
    // Reaped at exit, since the test (the idle task) does not wait.
    init_sighand.action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
    u32 saved_first = sysctl_sched_child_runs_first;
    sysctl_sched_child_runs_first = 1;
    pid_ = static_cast<s32>(kernel_thread(body, this, SIGCHLD));
    get_current()->flags = saved_flags;
    sysctl_sched_child_runs_first = saved_first;
    idle_until([&] { return __atomic_load_n(&ready_, __ATOMIC_ACQUIRE); });
  }
  ~proc_child() {
    release();
    init_sighand.action[SIGCHLD - 1].sa.sa_handler = saved_sigchld_;
    flush_reaped();
  }
  proc_child(const proc_child&) = delete;
  proc_child& operator=(const proc_child&) = delete;

  // Lets it exit and waits until it is reaped.
  void release() {
    __atomic_store_n(&release_, true, __ATOMIC_RELEASE);
    idle_until([&] {
      rcu_read_lock();
      bool gone = !find_task_by_pid_ns(pid_, &init_pid_ns);
      rcu_read_unlock();
      return gone;
    });
  }

  // Lets only the leader exit: with a thread left it stays a zombie.
  void release_leader() {
    __atomic_store_n(&leader_release_, true, __ATOMIC_RELEASE);
    idle_until([&] { return task_->exit_state == EXIT_ZOMBIE; });
  }

  s32 pid() const { return pid_; }
  task_struct* task() const { return task_; }
  task_struct* thread() const { return thread_; }
  mm_struct* mm() const { return task_->mm; }
  // The user addresses of its anonymous area (two pages), heap page and
  // stack (two pages, the lowest the guard page).
  u32 anon = 0, heap = 0, stack = 0;

 private:
  static int body(void* arg) {
    auto* c = static_cast<proc_child*>(arg);
    c->task_ = get_current();
    strlcpy(c->task_->comm, c->opts_.comm, TASK_COMM_LEN);
    if (c->opts_.with_mm) c->set_up_memory();
    if (c->opts_.thread) {
      kernel_thread(thread_body, c, CLONE_THREAD | CLONE_SIGHAND | CLONE_FS | CLONE_FILES);
      driver_wait([c] { return __atomic_load_n(&c->thread_, __ATOMIC_ACQUIRE) != nullptr; });
    }
    if (c->opts_.with_mm) c->task_->flags &= ~TASK_F_KTHREAD;
    __atomic_store_n(&c->ready_, true, __ATOMIC_RELEASE);
    driver_wait(
        [c] {
          return __atomic_load_n(&c->release_, __ATOMIC_ACQUIRE) ||
                 __atomic_load_n(&c->leader_release_, __ATOMIC_ACQUIRE);
        },
        1000000);
    do_exit(0);
  }

  static int thread_body(void* arg) {
    auto* c = static_cast<proc_child*>(arg);
    task_struct* t = get_current();
    if (c->opts_.with_mm) {
      t->flags &= ~TASK_F_KTHREAD;
      task_pt_regs(t)->regs[29] = c->anon + 4096;
    }
    __atomic_store_n(&c->thread_, t, __ATOMIC_RELEASE);
    driver_wait([c] { return __atomic_load_n(&c->release_, __ATOMIC_ACQUIRE); }, 1000000);
    do_exit(0);
  }

  static void memory_up() {
    static bool done;
    if (done) return;
    cpu_probe();
    cpu_cache_init();
    if (!vm_area_cachep) mmap_init();
    if (!anon_vma_cachep) anon_vma_init();
    done = true;
  }

  static constexpr u32 ANON_AT = 0x10000000;
  static constexpr u32 HEAP_AT = 0x10100000;
  static constexpr u32 STACK_AT = 0x7F000000;

  u32 map(mm_struct* mm, u32 at, u32 len, u32 flags) {
    u32 populate;
    down_write(&mm->mmap_sem);
    u32 addr = do_mmap_pgoff(nullptr, at, len, PROT_READ | PROT_WRITE, flags | MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
                             0, &populate);
    up_write(&mm->mmap_sem);
    return addr;
  }

  void set_up_memory() {
    mm_struct* mm = mm_alloc();
    arch_pick_mmap_layout(mm);
    // Dumpable, so that its files belong to its owner.
    mm->mm_flags |= 1;
    // Its own from now on, taken on as program execution does: the address
    // space it borrowed goes back.
    mm_struct* borrowed = task_->active_mm;
    task_->mm = task_->active_mm = mm;
    activate_address_space(borrowed, mm);
    if (borrowed) mmdrop(borrowed);
    // Apart from each other, so that no two areas merge.
    anon = map(mm, ANON_AT, 2 * 4096, 0);
    heap = map(mm, HEAP_AT, 4096, 0);
    mm->brk_start = heap;
    mm->brk = heap + 4096;
    stack = map(mm, STACK_AT, 2 * 4096, MAP_GROWSDOWN);
    mm->stack_start = stack + 2 * 4096 - 16;
    task_pt_regs(task_)->regs[29] = mm->stack_start;
  }

  template <typename Done>
  static void idle_until(Done done) {
    for (int i = 0; i < 100000 && !done(); ++i) {
      wake_up_all(poll_queue());
      schedule();
    }
  }

  options opts_;
  s32 pid_ = 0;
  task_struct* task_ = nullptr;
  task_struct* thread_ = nullptr;
  bool ready_ = false;
  bool release_ = false;
  bool leader_release_ = false;
  u32 saved_sigchld_ = 0;
};

// The initial namespace's /proc as the test's root, with user copies
// allowed into kernel buffers, a descriptor table of the test's own, and
// the instance stored where the release of tasks finds it.
struct proc_root_env {
  vfsmount* mnt = proc_mnt();
  vfsmount* saved_ns_mnt = init_pid_ns.proc_mnt;
  rooted_at root{mnt};
  own_files files;
  kernel_args args;
  proc_root_env() {
    init_pid_ns.proc_mnt = mnt;
    if (!find_child_node("self")) proc_self_init();
  }
  ~proc_root_env() { init_pid_ns.proc_mnt = saved_ns_mnt; }

  static proc_dir_entry* find_child_node(const char* name) {
    for (proc_dir_entry* de = proc_root.subdir; de; de = de->next)
      if (!strcmp(de->name, name)) return de;
    return nullptr;
  }
};

// Text read from the start of a file in simulated RAM.
struct read_text {
  static constexpr size_t SIZE = 16384;
  char* text = static_cast<char*>(kzalloc(SIZE, GFP_KERNEL));
  ssize_t len = 0;
  ~read_text() { kfree(text); }
};

inline file* open_path(const char* name, u32 flags = O_RDONLY) { return filp_open(name, flags, 0); }

// The whole text of a file (reads until 0 or an error): its length or the
// error of the first read.
inline ssize_t read_all(file* f, read_text* t, size_t chunk = read_text::SIZE) {
  t->len = 0;
  for (;;) {
    size_t want = read_text::SIZE - 1 - static_cast<size_t>(t->len);
    if (want > chunk) want = chunk;
    ssize_t n = vfs_read(f, __user_copy_kaddr(t->text + t->len), want, &f->f_pos);
    if (n < 0) return t->len ? t->len : n;
    if (n == 0) break;
    t->len += n;
  }
  t->text[t->len] = 0;
  return t->len;
}

// The text of a file opened by path: its length or an error.
inline ssize_t read_file(const char* name, read_text* t) {
  file* f = open_path(name);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t n = read_all(f, t);
  fput(f);
  return n;
}

// "/<pid>/<rest>".
struct pid_path {
  char buf[64];
  pid_path(s32 pid, const char* rest) { snprintf(buf, sizeof(buf), "/%d/%s", pid, rest); }
  operator const char*() const { return buf; }
};

// The names a directory lists, in order, separated by spaces.
struct listing {
  char names[2048] = {};
  int count = 0;
  int limit = 1 << 30;  // refuse entries after this many
  static int fill(void* buf, const char* name, int len, s64, u64, u32) {
    auto* l = static_cast<listing*>(buf);
    if (l->count >= l->limit) return 1;
    size_t used = strlen(l->names);
    if (used + static_cast<size_t>(len) + 2 >= sizeof(l->names)) return 1;
    if (used) l->names[used++] = ' ';
    memcpy(l->names + used, name, static_cast<size_t>(len));
    l->names[used + static_cast<size_t>(len)] = 0;
    l->count++;
    return 0;
  }
  bool has(const char* name) const {
    size_t n = strlen(name);
    for (const char* p = names; (p = strstr(p, name)) != nullptr; p += n)
      if ((p == names || p[-1] == ' ') && (p[n] == ' ' || p[n] == 0)) return true;
    return false;
  }
};

// Lists a directory opened by path from position 0 (or the file's).
inline int list_dir(file* f, listing* l) { return vfs_readdir(f, listing::fill, l); }

}  // namespace zelvo::ktest
