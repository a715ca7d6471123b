// The initcall levels: order, parameter passes and the runner's reports.
#include <asm/irqflags.h>
#include <zelvo/string.h>
#include <zelvo/bottom_half.h>
#include <zelvo/errno.h>
#include <zelvo/preempt.h>
#include <zelvo/init.h>
#include <zelvo/ktest.h>
#include <zelvo/moduleparam.h>

#include "../kernel/printk/log_capture.h"
#include "initcalls_internal.h"

// The tests' own level tables, apart from the boot's: running a level here
// must not run the real initcalls registered at it.
#define ktest_initcall(fn, id) \
  static ::zelvo::initcall_t __ktest_initcall_##fn __attribute__((used, section("ktest_initcall" #id))) = fn
#define KTEST_INITCALL_SECTION(id)                                                 \
  extern "C" zelvo::initcall_t __start_ktest_initcall##id[] __attribute__((weak)); \
  extern "C" zelvo::initcall_t __stop_ktest_initcall##id[] __attribute__((weak));

KTEST_INITCALL_SECTION(2)
KTEST_INITCALL_SECTION(2s)
KTEST_INITCALL_SECTION(5)
KTEST_INITCALL_SECTION(5s)
KTEST_INITCALL_SECTION(rootfs)

namespace zelvo {
namespace {

char order[16];
int norder;
int level_param = -1;
int level_param_seen;
int postcore_c_result;

int ic_postcore_a() {
  order[norder++] = 'a';
  level_param_seen = level_param;
  return 0;
}
int ic_postcore_sync_b() {
  order[norder++] = 'b';
  return 0;
}
int ic_postcore_c() {
  order[norder++] = 'c';
  return postcore_c_result;
}
int ic_fs() {
  order[norder++] = 'f';
  return 0;
}
int ic_fs_sync() {
  order[norder++] = 's';
  return 0;
}
int ic_rootfs() {
  order[norder++] = 'r';
  return 0;
}

ktest_initcall(ic_postcore_a, 2);
ktest_initcall(ic_postcore_sync_b, 2s);
ktest_initcall(ic_postcore_c, 2);
ktest_initcall(ic_rootfs, rootfs);
ktest_initcall(ic_fs_sync, 5s);
ktest_initcall(ic_fs, 5);

#define RANGE(id) {__start_ktest_initcall##id, __stop_ktest_initcall##id}
const initcall_level_table test_levels = {
    {}, {}, {RANGE(2), RANGE(2s), {}}, {}, {}, {RANGE(5), RANGE(5s), RANGE(rootfs)}, {}, {},
};
#undef RANGE

// A parameter set by the pass of its level, just before that level runs.
__module_param_call("ztest.level", ztest_level, param_ops_int, &level_param, 0, 2);

char saved_line[64];
char working_line[64];

void run_level(int level) {
  saved_command_line = saved_line;
  static_command_line = working_line;
  norder = 0;
  arch_local_irq_enable();
  run_initcall_level(test_levels, level);
  arch_local_irq_disable();
  order[norder] = 0;
}

KTEST(initcalls, levels_run_in_link_order_with_their_sync_and_rootfs_parts) {
  strlcpy(saved_line, "ztest.level=7 foo=bar", sizeof(saved_line));
  postcore_c_result = 0;
  KEXPECT_EQ(count_initcalls(test_levels, 2), 3u);
  run_level(2);
  KEXPECT_STREQ(order, "acb");
  KEXPECT_EQ(level_param_seen, 7);
  KEXPECT_STREQ(working_line, "ztest.level");  // cut up by the pass that set it
  KEXPECT_STREQ(working_line + 14, "foo=bar");    // other words are only repaired
  run_level(5);
  KEXPECT_STREQ(order, "fsr");
  KEXPECT_STREQ(initcall_level_names[5], "fs");
}

KTEST(initcalls, failures_are_reported_and_do_not_stop_the_level) {
  strlcpy(saved_line, "", sizeof(saved_line));
  bool saved_debug = initcall_debug;
  const struct {
    int result;
    bool debug;
    bool reported;
  } cases[] = {{-ENOMEM, false, false}, {-ENOMEM, true, true}, {-ENODEV, true, false}, {0, true, false}};
  for (auto& c : cases) {
    postcore_c_result = c.result;
    initcall_debug = c.debug;
    u64 seq = log_capture::mark();
    run_level(2);
    KEXPECT_STREQ(order, "acb");
    KEXPECT_EQ(log_capture::contains(log_capture::since(seq), "returned with"), c.reported);
  }
  initcall_debug = saved_debug;
}

int disables_interrupts() {
  arch_local_irq_disable();
  return 0;
}

int leaves_softirqs_off() {
  local_bh_disable();
  return 0;
}

KTEST(initcalls, an_initcall_leaving_interrupts_or_softirqs_off_is_repaired) {
  arch_local_irq_enable();
  u64 seq = log_capture::mark();
  KEXPECT_EQ(do_one_initcall(disables_interrupts), 0);
  KEXPECT(!arch_irqs_disabled());
  KEXPECT(log_capture::contains(log_capture::since(seq), "returned with"));

  u32 count = preempt_count();
  seq = log_capture::mark();
  KEXPECT_EQ(do_one_initcall(leaves_softirqs_off), 0);
  KEXPECT_EQ(preempt_count(), count);
  KEXPECT(log_capture::contains(log_capture::since(seq), "returned with"));
  arch_local_irq_disable();
}

}  // namespace
}  // namespace zelvo
