// Memory pressure in the tests' 64 MB of RAM: a disk larger than RAM read
// through its page cache is reclaimed as it goes, and nothing is killed.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/open_calls.h>
#include <zelvo/proc_fs.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/timer.h>
#include <zelvo/swapfile.h>
#include <zelvo/vmstat.h>

#include "ktest_swap_disk.h"
#include "ktest_swap_file_fs.h"
#include "../kernel/rcu/ktest_rcu.h"
#include "../fs/ktest_fds.h"
#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

constexpr u32 DISK_BYTES = 120u << 20;

u32 event(vm_event_item item) {
  u32 ev[NR_VM_EVENT_ITEMS];
  all_vm_events(ev);
  return ev[item];
}

KTEST(swap_pressure, reading_a_disk_larger_than_ram_kills_nothing) {
  ktest::swap_disk disk(DISK_BYTES, nullptr);
  KASSERT(disk.ready);
  ktest::exec_env env;
  u64 mark = ktest::log_mark();
  u32 stolen = event(PGSTEAL_DIRECT_NORMAL) + event(PGSTEAL_KSWAPD_NORMAL);
  ktest::program_run run(env, "swap_on", "r", "120");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT(!strstr(ktest::log_since(mark), "Out of memory"));
  KEXPECT(event(PGSTEAL_DIRECT_NORMAL) + event(PGSTEAL_KSWAPD_NORMAL) > stolen);
}

// Holds kernel pages until only about `keep` pages stay free, so that a
// pressure run needs less memory to go through swap and stays short.
struct ram_eater {
  list_head held;
  explicit ram_eater(unsigned long keep) {
    INIT_LIST_HEAD(&held);
    constexpr unsigned ORDER = 4;
    while (global_page_state(NR_FREE_PAGES) > keep + (1u << ORDER)) {
      page* pg = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, ORDER);
      if (!pg) break;
      list_add(&pg->lru, &held);
    }
  }
  ~ram_eater() {
    while (!list_empty(&held)) {
      page* pg = list_first_entry(&held, page, lru);
      list_del(&pg->lru);
      __free_pages(pg, 4);
    }
  }
};

// A shared read-only mapping of the disk three times the free RAM, read
// page by page: reclaim takes the mapped pages out of the page table and
// frees them instead of killing the reader.
KTEST(swap_pressure, mapping_a_disk_larger_than_ram_kills_nothing) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  ktest::exec_env env;
  ram_eater eater(4096);
  u64 mark = ktest::log_mark();
  u32 stolen = event(PGSTEAL_DIRECT_NORMAL) + event(PGSTEAL_KSWAPD_NORMAL);
  char mb[16];
  snprintf(mb, sizeof mb, "%lu", global_page_state(NR_FREE_PAGES) * 3 / 256);
  ktest::program_run run(env, "swap_on", "m", mb);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT(!strstr(ktest::log_since(mark), "Out of memory"));
  KEXPECT(event(PGSTEAL_DIRECT_NORMAL) + event(PGSTEAL_KSWAPD_NORMAL) > stolen);
}

// Twice the free RAM in anonymous memory, one pattern per page: every
// page reads back intact, and nothing is killed.
KTEST(swap_pressure, anonymous_memory_twice_the_free_ram) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  ktest::exec_env env;
  ram_eater eater(2048);
  u64 mark = ktest::log_mark();
  char pages[16];
  snprintf(pages, sizeof pages, "%lu", global_page_state(NR_FREE_PAGES) * 2);
  ktest::program_run run(env, "swap_anon", pages);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT(!strstr(ktest::log_since(mark), "Out of memory"));
  KEXPECT(static_cast<unsigned long>(total_swap_pages - get_nr_swap_pages()) <= total_swapcache_pages());
  ktest::program_run off(env, "swap_on", "0");
  KEXPECT_EQ(off.status, 0);
}

// A swap-in whose read fails kills the program that faulted with SIGBUS;
// the kernel, the other programs and the area carry on.
KTEST(swap_pressure, a_failed_swap_in_read_kills_only_the_faulting_program) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  disk.fail_reads = -EIO;
  disk.fail_reads_from = PAGE_SIZE;  // the header still reads
  ktest::exec_env env;
  ram_eater eater(4096);
  char pages[16];
  snprintf(pages, sizeof pages, "%lu", global_page_state(NR_FREE_PAGES) * 5 / 4);
  ktest::program_run run(env, "swap_anon", pages, "bus");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  // The child's slots went with it.
  KEXPECT(static_cast<unsigned long>(total_swap_pages - get_nr_swap_pages()) <= total_swapcache_pages());
  disk.fail_reads = 0;
  ktest::program_run off(env, "swap_on", "0");
  KEXPECT_EQ(off.status, 0);
}

// Two processes need more than RAM and swap together: with swap full the
// killer ends the one holding more resident plus swapped pages, once, and
// the other reads its pages back intact; a process whose oom_score_adj is
// -1000 is never chosen, even as the larger one. The program checks which
// child died: the growing one, or with "immune" the other.
KTEST(swap_pressure, with_swap_full_the_largest_process_is_killed) {
  // The swap runs after this one are the check that its heavy swapping
  // leaves the block layer's deferred queue runs able to go on: they need
  // kblockd's rescuer once no worker can be made.
  // kswapd gives up the zone that nothing on the lists can relieve; only
  // then may direct reclaim call the killer. It naps on a timer.
  ktest::tasks_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  KASSERT(ktest::run_in_thread([] { kswapd_run(0); }));
  const char* modes[] = {"", "immune"};
  for (const char* mode : modes) {
    ktest::swap_disk disk(4u << 20, "");
    KASSERT(disk.ready);
    ktest::exec_env env;
    ktest::pipes_up();
    if (!get_fs_type("proc")) proc_root_init();
    ktest::programs_namespace ns(env);
    ram_eater eater(2048);
    char small[16];
    snprintf(small, sizeof small, "%lu", global_page_state(NR_FREE_PAGES) / 3);
    u64 mark = ktest::log_mark();
    ktest::program_run run(env, "oom_swap", small, mode);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
    const char* log = ktest::log_since(mark);
    KEXPECT(strstr(log, "Out of memory: Kill process "));
    KEXPECT(strstr(log, "(oom_swap) total-vm:"));
    // One victim: the first kill freed enough.
    const char* killed = strstr(log, "Killed process ");
    KEXPECT(killed && !strstr(killed + 1, "Killed process "));
  }
  KASSERT(ktest::run_in_thread([] { kswapd_stop(0); }));
}

// A tmpfs file a quarter larger than the free RAM goes out to swap and
// reads back intact by read and by splice; truncation frees the slots of
// the pages cut off, and swapoff with pages out brings the rest back into
// the file.
KTEST(swap_pressure, a_tmpfs_file_larger_than_free_ram) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  ktest::exec_env env;
  // Every page that goes out to swap and comes back frees radix-tree nodes
  // of the swap cache after a grace period; they are freed with interrupts
  // off, so a long backlog cannot push a grace period on by itself. Without
  // the rounds passing grace periods, as the box's threads do, thousands of
  // nodes wait and their pages are missing for the file, and the more the
  // run swaps (after other suites, more), the sooner the killer is called.
  env.round = ktest::tick_and_pass_grace_periods;
  ktest::pipes_up();
  ktest::programs_namespace ns(env);
  ram_eater eater(2048);
  u64 mark = ktest::log_mark();
  u32 out = event(PSWPOUT);
  char pages[16];
  snprintf(pages, sizeof pages, "%lu", global_page_state(NR_FREE_PAGES) * 5 / 4);
  ktest::program_run run(env, "shm_tmpfs", "big", pages);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT(!strstr(ktest::log_since(mark), "Out of memory"));
  KEXPECT(event(PSWPOUT) > out);
  KEXPECT_EQ(total_swap_pages, 0);
}

// A tmpfs file mapped shared with its chunks rearranged by
// remap_file_pages: every page is found where it was placed, written or
// read, in the parent and in a forked child, and the file holds what was
// written through the mapping after munmap.
KTEST(swap_pressure, remapped_file_pages_are_found_where_placed) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  ktest::exec_env env;
  ktest::pipes_up();
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "remap_file", "512", "resident");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT(!strstr(ktest::log_since(mark), "Bad page map"));
  KEXPECT_EQ(total_swap_pages, 0);
}

// A remapped tmpfs file a quarter larger than the free RAM: reclaim takes
// pages out of the nonlinear area and sends them to swap, and every page is
// still found where it was placed, read or written, and reaches the file.
KTEST(swap_pressure, a_remapped_file_larger_than_free_ram) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  ktest::exec_env env;
  // Many rounds through swap: the swap cache's freed radix-tree nodes must
  // come back after their grace periods, as they do on the box.
  env.round = ktest::tick_and_pass_grace_periods;
  ktest::pipes_up();
  ktest::programs_namespace ns(env);
  ram_eater eater(2048);
  u64 mark = ktest::log_mark();
  u32 out = event(PSWPOUT);
  char pages[16];
  snprintf(pages, sizeof pages, "%lu", global_page_state(NR_FREE_PAGES) * 5 / 4);
  ktest::program_run run(env, "remap_file", pages, "nofork");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT(!strstr(ktest::log_since(mark), "Out of memory"));
  KEXPECT(!strstr(ktest::log_since(mark), "Bad page map"));
  KEXPECT(event(PSWPOUT) > out);
  KEXPECT_EQ(total_swap_pages, 0);
}

// Anonymous memory a quarter larger than the free RAM goes out to the swap
// disk and comes back intact; a forked child reads the swapped pages and
// writes its own over them without disturbing the parent's; munmap gives
// back every slot a mapping held.
KTEST(swap_pressure, anonymous_memory_larger_than_free_ram) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  ktest::exec_env env;
  ram_eater eater(4096);
  u64 mark = ktest::log_mark();
  u32 out = event(PSWPOUT), in = event(PSWPIN);
  char pages[16];
  snprintf(pages, sizeof pages, "%lu", global_page_state(NR_FREE_PAGES) * 5 / 4);
  ktest::program_run run(env, "swap_anon", pages, "fork");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT(!strstr(ktest::log_since(mark), "Out of memory"));
  KEXPECT(event(PSWPOUT) > out);
  KEXPECT(event(PSWPIN) > in);
  KEXPECT(total_swap_pages > 0);
  // Every slot the mappings held is free; what stays in use is only held by
  // pages the swap cache kept (locked or under writeback at the unmap),
  // which reclaim drops later.
  KEXPECT(static_cast<unsigned long>(total_swap_pages - get_nr_swap_pages()) <= total_swapcache_pages());
  ktest::program_run off(env, "swap_on", "0");
  KEXPECT_EQ(off.status, 0);
}

// swapoff with pages out on the disk: asked for more than the RAM holds
// ("all"), it refuses at once with ENOMEM, the area stays on and the
// program reads its pages intact; asked for half of them ("half"), it
// brings them back intact and the area goes. Nothing is killed.
KTEST(swap_pressure, swapoff_takes_back_what_the_ram_holds_or_refuses) {
  struct {
    const char* mode;
    bool left_on;
  } cases[] = {{"all", true}, {"half", false}};
  for (const auto& c : cases) {
    ktest::swap_disk disk(DISK_BYTES, "");
    KASSERT(disk.ready);
    ktest::exec_env env;
    // The swap cache's freed radix-tree nodes must come back after their
    // grace periods, or the RAM they hold is missing for the pages.
    env.round = ktest::tick_and_pass_grace_periods;
    ram_eater eater(4096);
    u64 mark = ktest::log_mark();
    char pages[16];
    snprintf(pages, sizeof pages, "%lu", global_page_state(NR_FREE_PAGES) * 5 / 4);
    ktest::program_run run(env, "swap_anon", pages, c.mode);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT(!strstr(ktest::log_since(mark), "Out of memory"));
    KEXPECT_EQ(total_swap_pages > 0, c.left_on);
    if (!c.left_on) continue;
    ktest::program_run off(env, "swap_on", "0");
    KEXPECT_EQ(off.status, 0);
    KEXPECT_EQ(total_swap_pages, 0);
  }
}

// The area is a swap file whose file system does its own swap I/O: a
// program's anonymous memory larger than the free RAM goes out through the
// file's direct writes and reads back intact, and swapoff with pages still
// out brings them back before the file system is told the area is gone.
KTEST(swap_pressure, anonymous_memory_through_a_swap_file_of_its_own_file_system) {
  ktest::swap_disk disk(DISK_BYTES, "");
  KASSERT(disk.ready);
  ktest::swap_file_fs fs(disk);
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  ram_eater eater(4096);
  u64 mark = ktest::log_mark();
  u32 out = event(PSWPOUT), in = event(PSWPIN);
  char pages[16];
  snprintf(pages, sizeof pages, "%lu", global_page_state(NR_FREE_PAGES) * 5 / 4);
  ktest::program_run run(env, "swap_anon", pages, "file");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "Adding 122876k swap on /swapmnt/swapfile.  Priority:-1 extents:1 across:122876k \n"));
  KEXPECT(!strstr(log, "Out of memory"));
  KEXPECT(event(PSWPOUT) > out);
  KEXPECT(event(PSWPIN) > in);
  KEXPECT(fs.dio_writes > 0);
  KEXPECT_EQ(fs.activations, 1);
  KEXPECT_EQ(fs.deactivations, 1);
  KEXPECT_EQ(total_swap_pages, 0);
}

}  // namespace
}  // namespace zelvo
