#include "ktest_tasks.h"

#include <zelvo/kthread.h>
#include <zelvo/smpboot.h>

namespace zelvo {
namespace {

using ktest::driver_wait;
using ktest::run_in_thread;

struct hook_log {
  int work;  // work items pending
  int ran, created, setup, parked, unparked, cleaned;
  int cpu;  // where the work ran
};
hook_log hooks;
task_struct* counter_threads[NR_CPUS];

int counter_should_run(unsigned int) { return __atomic_load_n(&hooks.work, __ATOMIC_ACQUIRE) > 0; }
void counter_fn(unsigned int) {
  __atomic_fetch_sub(&hooks.work, 1, __ATOMIC_RELEASE);
  hooks.cpu = smp_processor_id();
  hooks.ran++;
}
void counter_create(unsigned int) { hooks.created++; }
void counter_setup(unsigned int) { hooks.setup++; }
void counter_park(unsigned int) { hooks.parked++; }
void counter_unpark(unsigned int) { hooks.unparked++; }
void counter_cleanup(unsigned int, bool online) { hooks.cleaned += online; }

smp_hotplug_thread counter_threads_desc = {
    .store = counter_threads,
    .list = {},
    .thread_should_run = counter_should_run,
    .thread_fn = counter_fn,
    .create = counter_create,
    .setup = counter_setup,
    .cleanup = counter_cleanup,
    .park = counter_park,
    .unpark = counter_unpark,
    .pre_unpark = nullptr,
    .selfparking = 0,
    .thread_comm = "counter/%u",
};

KTEST(smpboot, percpu_thread_lifecycle_runs_every_hook) {
  ktest::tasks_up();
  ktest::task_accounting before;
  hooks = {};
  auto body = [] {
    KEXPECT_EQ(smpboot_register_percpu_thread(&counter_threads_desc), 0);
    task_struct* t = counter_threads[0];
    KASSERT(t);
    KEXPECT_STREQ(t->comm, "counter/0");
    KEXPECT(t->flags & TASK_F_THREAD_BOUND);
    KEXPECT_EQ(hooks.created, 1);
    // Work wakes it; the first run sets it up.
    __atomic_store_n(&hooks.work, 2, __ATOMIC_RELEASE);
    wake_up_process(t);
    KEXPECT(driver_wait([] { return hooks.ran == 2; }));
    KEXPECT_EQ(hooks.setup, 1);
    KEXPECT_EQ(hooks.cpu, 0);
    // Parked and unparked with the CPU.
    smpboot_park_threads(0);
    KEXPECT_EQ(hooks.parked, 1);
    smpboot_unpark_threads(0);
    __atomic_store_n(&hooks.work, 1, __ATOMIC_RELEASE);
    wake_up_process(t);
    KEXPECT(driver_wait([] { return hooks.ran == 3; }));
    KEXPECT_EQ(hooks.unparked, 1);
    KEXPECT_EQ(hooks.setup, 1);
    // A CPU that already has its thread gets no second one.
    KEXPECT_EQ(smpboot_create_threads(0), 0);
    KEXPECT_EQ(counter_threads[0], t);
    smpboot_unregister_percpu_thread(&counter_threads_desc);
    KEXPECT_EQ(hooks.cleaned, 1);
    KEXPECT_EQ(counter_threads[0], nullptr);
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

}  // namespace
}  // namespace zelvo
