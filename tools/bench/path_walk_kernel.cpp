// Kernel-world half of the path-walk benchmark: "/w1/w2/w3/w4/w5/w6" on
// ramfs, looked up and stat'ed by one walk of the given mode, on one CPU or
// on both at once (the second one started by hand, as the tests do, with
// the boot task's root and credentials).
#include <asm/hosted_entry.h>
#include <zelvo/dcache.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/mm.h>
#include <zelvo/namei.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/stat.h>
#include <zelvo/utility.h>

#include "fs/ktest_vfs.h"
#include "fs/namei_internal.h"
#include "mm/ktest_memory.h"
#include "path_walk_kernel.h"

namespace zelvo {
namespace {

constexpr const char* NAME = "/w1/w2/w3/w4/w5/w6";
constexpr u32 STACK_ORDER = __builtin_ctz(THREAD_SIZE) - PAGE_SHIFT;

task_struct* boot_task;
thread_union* cpu1_stack;

long stat_loop(u32 flags, long n) {
  long ok = 0;
  for (long i = 0; i < n; ++i) {
    nameidata nd;
    if (path_lookupat(AT_FDCWD, NAME, flags, &nd)) continue;
    kstat st;
    ok += vfs_getattr(&nd.path, &st) == 0 && S_ISDIR(st.mode);
    path_put(&nd.path);
  }
  return ok;
}

struct cpu1_job {
  u32 flags;
  long n;
  long ok;
};
cpu1_job job;

void on_cpu1(void*) {
  current_thread_info()->task = boot_task;
  job.ok = stat_loop(job.flags, job.n);
}

void run_on_kernel_stack() {
  ktest::bring_up_test_memory();
  ktest::ramfs_type();
  // Kept for the whole run: no destructor may run after the board ends.
  alignas(ktest::ramfs_mount) static u8 mount_storage[sizeof(ktest::ramfs_mount)];
  auto* m = new (mount_storage) ktest::ramfs_mount;
  alignas(ktest::rooted_at) static u8 root_storage[sizeof(ktest::rooted_at)];
  new (root_storage) ktest::rooted_at(m->mnt);
  dentry* dir = m->mnt->mnt_root;
  const char* names[] = {"w1", "w2", "w3", "w4", "w5", "w6"};
  for (const char* name : names) {
    dentry* d = d_alloc_name(dir, name);
    dir->d_inode->i_op->mkdir(dir->d_inode, d, 0755);
    d_rehash(d);
    dput(d);  // ramfs keeps its own pin
    dir = d;
  }
  boot_task = get_current();
  cpu1_stack = reinterpret_cast<thread_union*>(__get_free_pages(GFP_KERNEL, STACK_ORDER));
  bench_path_host_main();
}

}  // namespace
}  // namespace zelvo

extern "C" void bench_path_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::run_on_kernel_stack);
}

extern "C" long bench_path_stat(int lockless, long n) {
  return zelvo::stat_loop(lockless ? zelvo::WALK_RCU : 0, n);
}

extern "C" long bench_path_stat_both(int lockless, long n) {
  using namespace zelvo;
  job = {lockless ? WALK_RCU : 0u, n, 0};
  if (!ktest::start_on_cpu(1, cpu1_stack, on_cpu1, nullptr)) return 0;
  long ok = stat_loop(job.flags, n);
  if (!ktest::wait_for_cpu(1, 0xFFFFFFFFu)) return 0;
  return ok + job.ok;
}
