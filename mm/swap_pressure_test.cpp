// Memory pressure in the tests' 64 MB of RAM: a disk larger than RAM read
// through its page cache is reclaimed as it goes, and nothing is killed.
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

}  // namespace
}  // namespace zelvo
