// A module compiled for the board (kernel/module/testmod), loaded by a MIPS
// program on the board itself, where a module's code runs natively and
// calls the kernel's exports. The hosted kernel's functions are host code
// that a module cannot call, so this suite exists only in the test image.
#if ZELVO_TARGET
#include <zelvo/cdev.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/miscdevice.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sysfs.h>

#include "../../drivers/base/ktest_base.h"
#include "../../fs/ktest_user.h"
#include "internal.h"

namespace zelvo {

namespace ktest {
extern const u8 zmod_hello_module[];
extern const u32 zmod_hello_module_size;
extern const u8 zmod_far_module[];
extern const u32 zmod_far_module_size;
extern const u8 zmod_unknown_module[];
extern const u32 zmod_unknown_module_size;
}  // namespace ktest

namespace {

KTEST(native_module, loaded_run_and_removed_by_a_program) {
  idr_init_cache();
  ktest::driver_model_up();
  chrdev_init();
  if (!get_fs_type("proc")) proc_root_init();
  static bool proc_modules_made;
  if (!proc_modules_made) proc_modules_made = !proc_modules_init();
  KEXPECT_EQ(misc_init(), 0);
  if (!module_sysfs_initialized) KEXPECT_EQ(param_sysfs_init(), 0);
  ktest::exec_env env;
  ktest::programs_namespace ns(env);  // the program mounts proc and sysfs
  if (!get_fs_type("sysfs")) KEXPECT_EQ(sysfs_init(), 0);
  env.files.add("zmod_hello.ko", ktest::zmod_hello_module, ktest::zmod_hello_module_size);
  env.files.add("zmod_far.ko", ktest::zmod_far_module, ktest::zmod_far_module_size);
  env.files.add("zmod_unknown.ko", ktest::zmod_unknown_module, ktest::zmod_unknown_module_size);
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "module_native");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
  if (run.status) zs_ktest_failure("log", 1, ktest::log_since(mark));
  // Its init and exit ran twice, each calling printk through the exports.
  const char* log = ktest::log_since(mark);
  const char* second = strstr(log, "zmod_hello: loaded\n");
  KEXPECT(second && strstr(second + 1, "zmod_hello: loaded\n"));
  KEXPECT(strstr(log, "zmod_hello: unloaded\n") != nullptr);
  KEXPECT(strstr(log, "module zmod_hello: relocation overflow\n") != nullptr);
  KEXPECT(strstr(log, "zmod_hello: Unknown symbol zmod_not_exported") != nullptr);
  KEXPECT(find_module("zmod_hello") == nullptr);
}

}  // namespace
}  // namespace zelvo
#endif
