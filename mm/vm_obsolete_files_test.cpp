// The obsolete vm files through a program: each tells the log once that it
// is going away, however often it is used.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/proc_fs.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>

#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

int occurrences(const char* text, const char* what) {
  int n = 0;
  for (const char* p = strstr(text, what); p; p = strstr(p + 1, what)) ++n;
  return n;
}

KTEST(vm_sysctl, obsolete_files_read_zero_and_log_once) {
  ktest::exec_env env;
  if (!get_fs_type("proc")) proc_root_init();
  ktest::programs_namespace ns(env);
  u64 mark = ktest::log_mark();
  for (int round = 0; round < 2; ++round) {
    ktest::program_run run(env, "vm_obsolete_files");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  const char* log = ktest::log_since(mark);
  KEXPECT_EQ(occurrences(log, "vm_obsolete_fil used scan_unevictable_pages, which has been disabled"), 1);
  KEXPECT_EQ(occurrences(log, "nr_pdflush_threads exported in /proc is scheduled for removal"), 1);
  KEXPECT_EQ(scan_unevictable_pages, 0u);
}

}  // namespace
}  // namespace zelvo
