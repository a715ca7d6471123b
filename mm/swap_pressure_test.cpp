// Memory pressure on a board with little RAM: anonymous pages of a program
// go to the swap disk and come back intact, through fork and munmap, and
// swapoff brings every page back. The suite runs on the small board
// (sim/boards/swap-32mb.board); on a larger one it has nothing to press.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/open_calls.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>
#include <zelvo/vmstat.h>

#include "ktest_swap_disk.h"
#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

constexpr unsigned long SMALL_BOARD_PAGES = (64u << 20) / PAGE_SIZE;

u32 event(vm_event_item item) {
  u32 ev[NR_VM_EVENT_ITEMS];
  all_vm_events(ev);
  return ev[item];
}

KTEST(swap_pressure, reading_a_disk_larger_than_ram_kills_nothing) {
  if (totalram_pages > SMALL_BOARD_PAGES) return;
  ktest::swap_disk disk(48u << 20, nullptr);
  KASSERT(disk.ready);
  ktest::exec_env env;
  u64 mark = ktest::log_mark();
  u32 stolen = event(PGSTEAL_DIRECT_NORMAL) + event(PGSTEAL_KSWAPD_NORMAL);
  ktest::program_run run(env, "swap_on", "r", "48");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT(!strstr(ktest::log_since(mark), "Out of memory"));
  KEXPECT(event(PGSTEAL_DIRECT_NORMAL) + event(PGSTEAL_KSWAPD_NORMAL) > stolen);
}

KTEST(swap_pressure, twice_the_free_ram_goes_out_and_comes_back) {
  if (totalram_pages > SMALL_BOARD_PAGES) return;
  ktest::swap_disk disk(48u << 20, "");
  KASSERT(disk.ready);
  ktest::exec_env env;
  u32 out_before = event(PSWPOUT), in_before = event(PSWPIN);
  u64 mark = ktest::log_mark();
  ktest::program_run on(env, "swap_on", "1");
  KASSERT_EQ(on.status, 0);
  ktest::program_run run(env, "swap_pressure", "200");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  if (run.status) KEXPECT_STREQ(ktest::log_since(mark), "");
  KEXPECT(event(PSWPOUT) > out_before);
  KEXPECT(event(PSWPIN) > in_before);
  ktest::program_run off(env, "swap_on", "0");
  KEXPECT_EQ(off.status, 0);
}

}  // namespace
}  // namespace zelvo
