// The initcall tables and their runner.
#include <asm/irqflags.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/sched_clock.h>
#include <zelvo/string.h>

#include "initcalls_internal.h"

// Each table is a section; the linker provides its bounds (none when the
// section is empty, hence weak).
#define INITCALL_SECTION(id)                                                              \
  extern "C" zelvo::initcall_t __start_initcall##id[] __attribute__((weak));              \
  extern "C" zelvo::initcall_t __stop_initcall##id[] __attribute__((weak));

INITCALL_SECTION(early)
INITCALL_SECTION(0)
INITCALL_SECTION(0s)
INITCALL_SECTION(1)
INITCALL_SECTION(1s)
INITCALL_SECTION(2)
INITCALL_SECTION(2s)
INITCALL_SECTION(3)
INITCALL_SECTION(3s)
INITCALL_SECTION(4)
INITCALL_SECTION(4s)
INITCALL_SECTION(5)
INITCALL_SECTION(5s)
INITCALL_SECTION(rootfs)
INITCALL_SECTION(6)
INITCALL_SECTION(6s)
INITCALL_SECTION(7)
INITCALL_SECTION(7s)

namespace zelvo {

bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

const char* const initcall_level_names[INITCALL_LEVELS] = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

namespace {

#define RANGE(id) {__start_initcall##id, __stop_initcall##id}

// A level runs its own table, then its synchronous variant; the rootfs
// entry runs as part of the file-system level.
const initcall_level_table initcall_levels = {
    {RANGE(0), RANGE(0s), {}}, {RANGE(1), RANGE(1s), {}}, {RANGE(2), RANGE(2s), {}},
    {RANGE(3), RANGE(3s), {}}, {RANGE(4), RANGE(4s), {}}, {RANGE(5), RANGE(5s), RANGE(rootfs)},
    {RANGE(6), RANGE(6s), {}}, {RANGE(7), RANGE(7s), {}},
};

#undef RANGE

char initcall_msgbuf[64];

void append_msg(const char* text) {
  size_t len = strlen(initcall_msgbuf);
  strlcpy(initcall_msgbuf + len, text, sizeof(initcall_msgbuf) - len);
}

int do_one_initcall_debug(initcall_t fn) {
  // Initcalls run in the context of the task that runs the levels.
  printk(KERN_DEBUG "calling  %pF @ %i\n", reinterpret_cast<void*>(fn), 0);
  u64 calltime = local_clock();
  int ret = fn();
  u64 duration = local_clock() - calltime;
  printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", reinterpret_cast<void*>(fn), ret,
         static_cast<long long>(duration >> 10));
  return ret;
}

}  // namespace

int do_one_initcall(initcall_t fn) {
  u32 count = preempt_count();
  int ret = initcall_debug ? do_one_initcall_debug(fn) : fn();

  initcall_msgbuf[0] = 0;
  if (ret && ret != -ENODEV && initcall_debug)
    snprintf(initcall_msgbuf, sizeof(initcall_msgbuf), "error code %d ", ret);
  if (preempt_count() != count) {
    append_msg("preemption imbalance ");
    preempt_count_set(count);
  }
  if (arch_irqs_disabled()) {
    append_msg("disabled interrupts ");
    arch_local_irq_enable();
  }
  if (initcall_msgbuf[0])
    printk("initcall %pF returned with %s\n", reinterpret_cast<void*>(fn), initcall_msgbuf);
  return ret;
}

void do_pre_smp_initcalls() {
  for (initcall_t* fn = __start_initcallearly; fn < __stop_initcallearly; fn++) do_one_initcall(*fn);
}

void do_initcall_level(int level) { run_initcall_level(initcall_levels, level); }

void run_initcall_level(const initcall_level_table& levels, int level) {
  strlcpy(static_command_line, saved_command_line, strlen(saved_command_line) + 1);
  parse_args(initcall_level_names[level], static_command_line, builtin_params_start(), builtin_params_count(),
             static_cast<s16>(level), static_cast<s16>(level), repair_env_string);
  for (const initcall_range& r : levels[level])
    for (initcall_t* fn = r.start; fn < r.stop; fn++) do_one_initcall(*fn);
}

void do_initcalls() {
  for (int level = 0; level < INITCALL_LEVELS; level++) do_initcall_level(level);
}

size_t initcall_count(int level) { return count_initcalls(initcall_levels, level); }

size_t count_initcalls(const initcall_level_table& levels, int level) {
  size_t n = 0;
  for (const initcall_range& r : levels[level]) n += static_cast<size_t>(r.stop - r.start);
  return n;
}

}  // namespace zelvo
