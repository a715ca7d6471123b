// Core dumps of user/programs/vfs_core.c, a MIPS program that stores a
// known value and faults: the file named by core_pattern, its ELF layout
// (core type, MIPS, a note segment with the status of the killing signal,
// load segments holding the stored value), and the cases that write none.
#include <zelvo/coredump.h>
#include <zelvo/dcache.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "binfmt_elf.h"
#include "ktest_fds.h"
#include "ktest_user.h"
#include "ktest_vfs.h"
#include "../kernel/time/posix_timers_ktest.h"

namespace zelvo {
namespace {

// The pattern and pid setting for one test, restored after it.
struct core_settings {
  char saved[CORENAME_MAX_SIZE];
  int saved_uses_pid = core_uses_pid;
  core_settings(const char* pattern, int uses_pid) {
    memcpy(saved, core_pattern, sizeof saved);
    strlcpy(core_pattern, pattern, sizeof core_pattern);
    core_uses_pid = uses_pid;
  }
  ~core_settings() {
    memcpy(core_pattern, saved, sizeof saved);
    core_uses_pid = saved_uses_pid;
  }
};

// The whole content of a file of the programs' file system, or null.
struct file_bytes {
  u8* data = nullptr;
  u32 size = 0;
  int links = 0;
  file_bytes(ktest::exec_env& env, const char* name) {
    path p;
    if (vfs_path_lookup(env.files.m.root(), env.files.m.mnt, name, 0, &p)) return;
    inode* ino = p.dentry->d_inode;
    links = static_cast<int>(ino->i_nlink);
    size = static_cast<u32>(ino->i_size);
    data = static_cast<u8*>(kzalloc(size ? size : 1, GFP_KERNEL));
    for (u32 off = 0; off < size; off += PAGE_SIZE) {
      page* pg = find_get_page(ino->i_mapping, off / PAGE_SIZE);
      if (!pg) continue;  // a hole reads as zeros
      u32 n = size - off < PAGE_SIZE ? size - off : PAGE_SIZE;
      memcpy(data + off, page_address(pg), n);
      put_page(pg);
    }
    path_put(&p);
  }
  ~file_bytes() { kfree(data); }
  template <typename T> const T* at(u32 off) const { return off + sizeof(T) <= size ? reinterpret_cast<const T*>(data + off) : nullptr; }
};

u32 marker_address(const char* output) { return static_cast<u32>(simple_strtoull(output, nullptr, 16)); }

// Checks the layout and returns the stored word at addr, or 0.
u32 check_core(const file_bytes& core, u32 addr, int signal) {
  const Elf32_Ehdr* eh = core.at<Elf32_Ehdr>(0);
  KEXPECT(eh != nullptr);
  if (!eh) return 0;
  KEXPECT(memcmp(eh->e_ident, "\177ELF\1\1\1", 7) == 0);
  KEXPECT_EQ(eh->e_type, 4);
  KEXPECT_EQ(eh->e_machine, 8);
  KEXPECT_EQ(eh->e_phoff, 52u);
  KEXPECT(eh->e_phnum >= 3);
  const Elf32_Phdr* note = core.at<Elf32_Phdr>(eh->e_phoff);
  KEXPECT(note && note->p_type == 4);
  if (!note) return 0;
  // The first note is the dumping thread's status: signal and current signal.
  const u32* nhdr = core.at<u32>(note->p_offset);
  KEXPECT(nhdr && nhdr[0] == 5 && nhdr[1] == 256 && nhdr[2] == 1);
  const s32* prstatus = core.at<s32>(note->p_offset + 20);
  KEXPECT(prstatus && prstatus[0] == signal);
  u32 value = 0;
  for (u32 i = 1; i < eh->e_phnum; ++i) {
    const Elf32_Phdr* ph = core.at<Elf32_Phdr>(eh->e_phoff + i * 32);
    KEXPECT(ph && ph->p_type == PT_LOAD);
    if (!ph) continue;
    if (addr >= ph->p_vaddr && addr + 4 <= ph->p_vaddr + ph->p_filesz) {
      const u32* word = core.at<u32>(ph->p_offset + (addr - ph->p_vaddr));
      if (word) value = *word;
    }
  }
  return value;
}

constexpr s32 SIGSEGV_CORE = 11 | 0x80;

// The programs start with no core-size limit (the default is 0).
void unlimited_core() { get_current()->signal->rlim[RLIMIT_CORE].rlim_cur = RLIM_CORE_UNLIMITED; }

struct core_env : ktest::exec_env {
  core_env() { prepare = unlimited_core; }
};

KTEST(coredump, pattern_names_the_file_and_the_value_is_in_it) {
  ktest::pipes_up();
  core_settings settings("core.%e.%p.%s", 0);
  core_env env;
  ktest::program_run run(env, "vfs_core");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, SIGSEGV_CORE);
  char name[64];
  snprintf(name, sizeof name, "core.vfs_core.%d.11", run.pid);
  file_bytes core(env, name);
  KEXPECT(core.data != nullptr);
  if (core.data) KEXPECT_EQ(check_core(core, marker_address(run.output()), 11), 0xC0DEFACEu);
  // The core goes to the host for readelf.
  if (core.data) zs_ktest_save_file("vfs_core.core", core.data, core.size);
}

KTEST(coredump, uses_pid_appends_the_process_number) {
  ktest::pipes_up();
  core_settings settings("core", 1);
  core_env env;
  ktest::program_run run(env, "vfs_core");
  KEXPECT_EQ(run.status, SIGSEGV_CORE);
  char name[32];
  snprintf(name, sizeof name, "core.%d", run.pid);
  file_bytes core(env, name);
  KEXPECT(core.data != nullptr && core.size > PAGE_SIZE);
}

// Status notes (type 1) in the note segment.
int status_notes(const file_bytes& core) {
  const Elf32_Ehdr* eh = core.at<Elf32_Ehdr>(0);
  const Elf32_Phdr* note = eh ? core.at<Elf32_Phdr>(eh->e_phoff) : nullptr;
  if (!note) return -1;
  int count = 0;
  for (u32 off = note->p_offset; off + 12 <= note->p_offset + note->p_filesz;) {
    const u32* h = core.at<u32>(off);
    if (!h) return -1;
    if (h[2] == 1) ++count;
    off += 12 + ((h[0] + 3) & ~3u) + ((h[1] + 3) & ~3u);
  }
  return count;
}

// A second thread is stopped before the dump and has its own status note.
KTEST(coredump, two_threads_two_status_notes) {
  ktest::pipes_up();
  core_settings settings("core.threads", 0);
  ktest::timers_fixture timers;
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  core_env env;
  env.round = [] {
    ktest::ticks(1);
    raise_softirq(TIMER_SOFTIRQ);
    do_softirq();
  };
  ktest::program_run run(env, "vfs_core", "threads");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, SIGSEGV_CORE);
  file_bytes core(env, "core.threads");
  KEXPECT(core.data != nullptr);
  if (!core.data) return;
  KEXPECT_EQ(status_notes(core), 2);
  KEXPECT_EQ(check_core(core, marker_address(run.output()), 11), 0xC0DEFACEu);
}

// A zero core-size limit, and a target with a second name, get no dump.
KTEST(coredump, none_with_zero_limit_or_linked_target) {
  ktest::pipes_up();
  {
    core_settings settings("nocore_here", 0);
    core_env env;
    ktest::program_run run(env, "vfs_core", "nocore");
    KEXPECT_EQ(run.status, 11);
    file_bytes core(env, "nocore_here");
    KEXPECT(core.data == nullptr);
  }
  {
    core_settings settings("linked", 0);
    core_env env;
    inode* dir = env.files.m.dir();
    dentry* d = d_alloc_name(env.files.m.root(), "linked");
    KEXPECT_EQ(dir->i_op->create(dir, d, S_IFREG | 0600, false), 0);
    d_rehash(d);
    dentry* d2 = d_alloc_name(env.files.m.root(), "second_name");
    KEXPECT_EQ(dir->i_op->link(d, dir, d2), 0);
    d_rehash(d2);
    dput(d);
    dput(d2);
    ktest::program_run run(env, "vfs_core");
    KEXPECT_EQ(run.status, 11);
    file_bytes core(env, "linked");
    KEXPECT_EQ(core.links, 2);
    KEXPECT_EQ(core.size, 0u);
  }
}

}  // namespace
}  // namespace zelvo
