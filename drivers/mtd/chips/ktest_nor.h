// Test support: a flash_map over the NOR flash model's test window, with a
// fresh bank of chips built from board-file words.
#pragma once

#include <asm/cpu-info.h>
#include <asm/io.h>
#include <zelvo/delay.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/cfi.h>
#include <zelvo/mtd/nor_ktest_seam.h>
#include <zelvo/timer.h>

#include "../../../kernel/ktest_signals.h"
#include "../../../kernel/ktest_tasks.h"
#include "../../base/ktest_base.h"
#include "chips_init.h"

namespace zelvo::ktest {

// The probe drivers, registered once per test run.
inline void nor_chip_drivers_ready() {
  static bool done;
  if (done) return;
  done = true;
  cfi_probe_init();
  jedec_probe_init();
  map_rom_init();
  map_absent_init();
}

// What a test needs before its operations may sleep in kernel threads.
inline void nor_sleeping_ready() {
  driver_model_up();
  signals_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
}

// The delay loop calibrated as the test board runs it (405 MHz, two cycles
// a turn), whatever earlier tests left there, for as long as the guard
// lives: a timed bank counts board time, and the driver's busy-waits and
// the test's ticks must spend it at the rate they believe.
struct nor_board_delay {
  static constexpr u32 loops_per_jiffy = 405000000 / 1000 / 2;
  u32 saved[NR_CPUS];
  nor_board_delay() {
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
      saved[cpu] = cpu_data[cpu].udelay_val;
      cpu_data[cpu].udelay_val = loops_per_jiffy;
    }
  }
  ~nor_board_delay() {
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) cpu_data[cpu].udelay_val = saved[cpu];
  }
};

// One jiffy of test time with the board's clock moved on by as much, so
// that a timed bank's programs and erases progress at the pace of the
// driver's sleeps.
inline void tick_board_jiffy() {
  udelay(1000);
  tick_once();
}

// A kernel thread running fn(), started from a thread run_in_thread runs
// (which reaps it); the record must live until join() has returned.
template <typename Fn>
struct nor_thread {
  Fn* fn;
  bool done = false;
  long pid;

  explicit nor_thread(Fn& f) : fn(&f), pid(kernel_thread(run, this, SIGCHLD)) {}
  static int run(void* arg) {
    auto* t = static_cast<nor_thread*>(arg);
    (*t->fn)();
    __atomic_store_n(&t->done, true, __ATOMIC_RELEASE);
    do_exit(0);
  }
  // Waits until fn() has returned and the thread is reaped (while the test
  // still ignores SIGCHLD); false when fn() did not end.
  bool join(int max_rounds = 200000) {
    if (pid <= 0) return false;
    bool ended = driver_wait([&] { return __atomic_load_n(&done, __ATOMIC_ACQUIRE); }, max_rounds);
    driver_wait([&] { return !find_task_by_pid_ns(static_cast<s32>(pid), &init_pid_ns); }, max_rounds);
    return ended;
  }
};

// Runs first() and second() in two kernel threads at once while the test
// ticks the clock; true when both ended within max_rounds ticks.
template <typename First, typename Second>
bool nor_side_by_side(First first, Second second, int max_rounds = 200000) {
  bool first_ended = false;
  bool ran = run_in_thread(
      [&] {
        nor_thread<First> other(first);
        if (other.pid <= 0) return;
        second();
        first_ended = other.join(max_rounds);
      },
      max_rounds, tick_board_jiffy);
  return ran && first_ended;
}

struct nor_bank {
  flash_map map = {};
  mtd_device* mtd = nullptr;

  // window: the map's size (0: the bank's own size, given as `bank_size`).
  nor_bank(const char* words, int bank_width, u32 bank_size, u32 window = 0) {
    nor_chip_drivers_ready();
    KEXPECT_EQ(zs_ktest_nor_setup(words), 0);
    map.name = "nor-test";
    map.phys_addr = ZS_KTEST_NOR_BASE;
    map.size = window ? window : bank_size;
    map.bank_width = bank_width;
    map.virt_addr = ioremap(ZS_KTEST_NOR_BASE, map.size);
  }
  ~nor_bank() {
    if (mtd) map_destroy(mtd);
    iounmap(map.virt_addr);
  }
  mtd_device* probe(const char* name) { return mtd = do_map_probe(name, &map); }
  cfi_chip_set* cfi() const { return static_cast<cfi_chip_set*>(map.chip_set); }
};

}  // namespace zelvo::ktest
