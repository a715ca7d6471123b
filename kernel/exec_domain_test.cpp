// Execution domains: the personality call, module requests for unknown
// personalities, the registry's rules and the /proc listing.
#include "ktest_tasks.h"
#include "../fs/proc/ktest_proc.h"

#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/personality.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

void ignore_segment(int, pt_regs*) {}

exec_domain domain_of_eight = {
    .name = "eight", .handler = ignore_segment, .pers_low = 8, .pers_high = 9, .signal_map = nullptr,
    .signal_invmap = nullptr, .err_map = nullptr, .socktype_map = nullptr, .sockopt_map = nullptr,
    .af_map = nullptr, .module = nullptr, .next = nullptr,
};

KTEST(exec_domain, personality_queries_switches_and_requests_missing_domains) {
  ktest::tasks_up();
  KASSERT(ktest::run_in_thread([] {
    get_current()->personality = 0;
    KEXPECT_EQ(sys_personality(PER_QUERY), 0);
    u32 requests = usermodehelper_last_request()->count;
    KEXPECT_EQ(sys_personality(8 | UNAME26), 0);
    const usermodehelper_request* r = usermodehelper_last_request();
    KEXPECT_EQ(r->count, requests + 1);
    KEXPECT_EQ(strcmp(r->argv[3], "personality-8"), 0);
    KEXPECT_EQ(current_thread_info()->exec_domain == &default_exec_domain, true);
    KEXPECT_EQ(sys_personality(PER_QUERY), static_cast<s32>(8 | UNAME26));  // stored all the same

    KEXPECT_EQ(register_exec_domain(&domain_of_eight), 0);
    KEXPECT_EQ(register_exec_domain(&domain_of_eight), -EBUSY);
    KEXPECT_EQ(register_exec_domain(nullptr), -EINVAL);
    KEXPECT_EQ(sys_personality(9), static_cast<s32>(8 | UNAME26));
    KEXPECT_EQ(current_thread_info()->exec_domain == &domain_of_eight, true);
    KEXPECT_EQ(usermodehelper_last_request()->count, requests + 1);  // found without a request
    KEXPECT_EQ(unregister_exec_domain(&domain_of_eight), 0);
    KEXPECT_EQ(unregister_exec_domain(&domain_of_eight), -EINVAL);
    KEXPECT_EQ(sys_personality(0), 9);
    KEXPECT_EQ(current_thread_info()->exec_domain == &default_exec_domain, true);
  }));
}

// A domain provided by a module: every task in it, the ones forked there
// included, holds a reference on the module until it leaves the domain or
// exits; a module on its way out provides no domain.
module_ref_counts ten_refs[NR_CPUS];
module module_of_ten;
exec_domain domain_of_ten = {
    .name = "ten", .handler = ignore_segment, .pers_low = 10, .pers_high = 10, .signal_map = nullptr,
    .signal_invmap = nullptr, .err_map = nullptr, .socktype_map = nullptr, .sockopt_map = nullptr,
    .af_map = nullptr, .module = &module_of_ten, .next = nullptr,
};

KTEST(exec_domain, tasks_in_a_module_domain_hold_the_module) {
  ktest::tasks_up();
  module_of_ten.refs = ten_refs;
  module_of_ten.state = MODULE_STATE_LIVE;
  KASSERT_EQ(register_exec_domain(&domain_of_ten), 0);
  KASSERT(ktest::run_in_thread([] {
    get_current()->personality = 0;
    sys_personality(10);
    KEXPECT_EQ(current_thread_info()->exec_domain == &domain_of_ten, true);
    KEXPECT_EQ(module_refcount(&module_of_ten), 1u);
    // A child forked in the domain holds its own reference while it runs.
    (void)KEXPECT(ktest::run_in_thread([] { (void)KEXPECT_EQ(module_refcount(&module_of_ten), 2u); }));
    KEXPECT_EQ(module_refcount(&module_of_ten), 1u);
    sys_personality(0);
    KEXPECT_EQ(module_refcount(&module_of_ten), 0u);
    module_of_ten.state = MODULE_STATE_GOING;
    sys_personality(10);
    KEXPECT_EQ(current_thread_info()->exec_domain == &default_exec_domain, true);
    sys_personality(0);
  }));
  KEXPECT_EQ(unregister_exec_domain(&domain_of_ten), 0);
  KEXPECT_EQ(module_refcount(&module_of_ten), 0u);
}

KTEST(exec_domain, proc_listing_shows_the_default_domain_alone) {
  ktest::proc_mnt();
  proc_dir_entry* de = nullptr;
  for (int tries = 0; tries < 2 && !de; ++tries) {
    for (proc_dir_entry* e = proc_root.subdir; e; e = e->next)
      if (!strcmp(e->name, "execdomains")) de = e;
    if (!de) proc_execdomains_init();
  }
  KASSERT(de != nullptr);
  KEXPECT_EQ(de->mode, S_IFREG | 0444);
  char buf[128] = {};
  ktest::proc_open_file o(de);
  KASSERT(o.read(buf, sizeof buf - 1) > 0);
  KEXPECT_STREQ(buf, "0-0\tZelvo           \t[kernel]\n");
}

}  // namespace
}  // namespace zelvo
