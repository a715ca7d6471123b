#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/ktest_log.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>
#include <zelvo/smpboot.h>
#include <zelvo/string.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/smp_ktest.h>
#include <zelvo/kthread.h>
#include <zelvo/stop_machine.h>

#include "locking/lock_test_util.h"
#include "rcu/ktest_rcu.h"
#include "../mm/slab.h"
#include "sched/sched.h"

namespace zelvo {
namespace {

using namespace locktest;

KTEST(cpu_maps, constant_masks_and_atomic_setters) {
  KEXPECT_EQ(cpu_bit_bitmap[0].bits[0], 0u);
  for (int i = 0; i < 32; ++i) KEXPECT_EQ(cpu_bit_bitmap[i + 1].bits[0], 1u << i);
  KEXPECT_EQ(get_cpu_mask(1)->bits[0], 2u);
  KEXPECT_EQ(cpu_all_bits.bits[0], 3u);

  cpumask saved = cpu_present_bits;
  set_cpu_present(1, true);
  KEXPECT(cpu_present(1));
  set_cpu_present(1, false);
  KEXPECT(!cpu_present(1));
  set_cpu_present(7, true);  // beyond the build's CPUs: ignored
  init_cpu_present(&cpu_all_bits);
  KEXPECT_EQ(cpu_present_bits.bits[0], 3u);
  init_cpu_present(&saved);
  KEXPECT_EQ(cpu_present_bits.bits[0], saved.bits[0]);
}

// A bring-up unparks CPU 1's per-CPU threads (its stopper among them, which
// then takes work) before the staged CPU runs a scheduler; the staged CPU
// leaves without running them. Left so, a later stop of CPU 1 while it is
// down would wait for ever on a stopper that never runs, and the threads
// would stay queued on its run queue. When the stoppers exist, CPU 1 comes
// up once more on its real path, runs the threads, and parks them, as
// before the stage.
void park_cpu1_threads() {
  if (!cpu_stopper_task[1]) return;
  static smp_ktest::secondary again;
  KASSERT(cpuup_prepare(1));
  migration_init();
  KASSERT(smp_ktest::bring_up(&again));
  KEXPECT(ktest::run_in_thread([] {
    smpboot_park_threads(1);  // all but the stopper, which parks itself
    task_struct* stopper = cpu_stopper_task[1];
    // Parked before its first pass, it would skip the park step that stops
    // it taking work. It was queued on CPU 1 before this idle task came:
    // nothing told that one to schedule.
    (void)KEXPECT(ktest::driver_wait([stopper] {
      resched_cpu(1);
      return task_state(stopper) != TASK_RUNNING;
    }));
    kthread_park(stopper);
  }));
  smp_ktest::take_down(&again);
  set_cpu_online(1, false);
  cpuup_canceled(1);
}

// The second CPU as the tests stage it: CPU 0 online; CPU 1 possible and
// present, with an idle task, a board table that starts it, and the masks,
// table and idle task put back afterwards.
struct staged_cpu1 {
  cpumask possible = cpu_possible_bits, present = cpu_present_bits, online = cpu_online_bits,
          active = cpu_active_bits;
  cpumask callin = cpu_callin_map;
  const plat_smp_ops* ops = mp_ops;
  task_struct* idle_saved = idle_threads[1];
  task_struct idle{};
  thread_union* idle_stack = new_stack();  // the idle task's own stack, as fork_idle gives it

  staged_cpu1() {
    idle.stack = &idle_stack->info;
    set_cpu_possible(0, true);
    set_cpu_online(0, true);
    set_cpu_possible(1, true);
    set_cpu_present(1, true);
    idle.state = TASK_UNINTERRUPTIBLE;
    idle_threads[1] = &idle;
  }
  ~staged_cpu1() {
    bool came_up = cpu_online(1) && !cpumask_test_cpu(1, &online);
    init_cpu_possible(&possible);
    init_cpu_present(&present);
    init_cpu_online(&online);
    // The scheduler's callback made CPU 1 active as it started: left so,
    // new tasks would be placed on a CPU that no longer runs.
    cpu_active_bits = active;
    cpu_callin_map = callin;
    mp_ops = ops;
    idle_threads[1] = idle_saved;
    // The bring-up made the staged task CPU 1's idle task: CPU 1 leaves the
    // scheduler again with the stage.
    rq* rq = cpu_rq(1);
    if (rq->idle == &idle) rq->curr = rq->idle = nullptr;
    // RCU's preparation, told whether or not the CPU then started, made
    // grace periods wait for it: left in, every later one would wait for a
    // forcing pass that needs ticks the tests do not run.
    if (!cpumask_test_cpu(1, &online)) {
      ktest::rcu_adopt_callbacks_of(1);
      ktest::rcu_forget_cpu(1);
    }
    free_stack(idle_stack);
    if (came_up) park_cpu1_threads();
  }
};

// Callbacks on the chain record what they were told while armed; blocks on
// the chain stay there for good, so they are static.
struct told {
  u32 action;
  int cpu;
  int on_cpu;
};
struct recorder {
  told seen[8];
  u32 n;
  int refuse_prepare;  // an error number, or 0
};
recorder* records[3];

int record(int which, u32 action, void* hcpu) {
  recorder* r = __atomic_load_n(&records[which], __ATOMIC_ACQUIRE);
  if (!r) return NOTIFY_DONE;
  // Both CPUs call in: each takes its own slot.
  u32 slot = __atomic_fetch_add(&r->n, 1u, __ATOMIC_RELAXED);
  if (slot < 8) r->seen[slot] = {action, hcpu_to_cpu(hcpu), smp_processor_id()};
  if (action == CPU_UP_PREPARE && r->refuse_prepare) return NOTIFY_STOP_MASK | (NOTIFY_OK - r->refuse_prepare);
  return NOTIFY_OK;
}
int first(notifier_block*, u32 action, void* hcpu) { return record(0, action, hcpu); }
int second(notifier_block*, u32 action, void* hcpu) { return record(1, action, hcpu); }
int third(notifier_block*, u32 action, void* hcpu) { return record(2, action, hcpu); }
notifier_block blocks[3] = {{first, nullptr, 30}, {second, nullptr, 20}, {third, nullptr, 10}};

// Arms the three callbacks (highest priority first) for its scope.
struct armed {
  recorder r[3]{};
  armed() {
    static bool registered;
    if (!registered) {
      // Registered in the wrong order: the chain sorts them.
      for (int i = 2; i >= 0; --i) KEXPECT_EQ(register_cpu_notifier(&blocks[i]), 0);
      registered = true;
    }
    for (int i = 0; i < 3; ++i) __atomic_store_n(&records[i], &r[i], __ATOMIC_RELEASE);
  }
  ~armed() {
    for (auto& rec : records) __atomic_store_n(&rec, nullptr, __ATOMIC_RELEASE);
  }
};

bool contains(const char* log, const char* text) { return strstr(log, text) != nullptr; }

KTEST(cpu_up, refuses_a_cpu_it_cannot_bring_up) {
  staged_cpu1 stage;
  armed a;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(cpu_up(0), -EINVAL);  // already online
  KEXPECT_EQ(cpu_up(5), -EINVAL);  // not possible
  KEXPECT(contains(ktest::log_since(mark),
                   "can't online cpu 5 because it is not configured as may-hotadd at boot time"));
  set_cpu_present(1, false);
  KEXPECT_EQ(cpu_up(1), -EINVAL);
  set_cpu_present(1, true);
  idle_threads[1] = nullptr;
  KEXPECT_EQ(cpu_up(1), -ENOMEM);
  for (auto& r : a.r) KEXPECT_EQ(r.n, 0u);  // nobody was told anything
}

KTEST(cpu_up, a_refused_preparation_is_cancelled_for_the_callbacks_before_it) {
  staged_cpu1 stage;
  armed a;
  a.r[1].refuse_prepare = -ENOMEM;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(cpu_up(1), -ENOMEM);
  KEXPECT(contains(ktest::log_since(mark), "_cpu_up: attempt to bring up CPU 1 failed"));
  KASSERT_EQ(a.r[0].n, 2u);
  KEXPECT_EQ(a.r[0].seen[0].action, u32{CPU_UP_PREPARE});
  KEXPECT_EQ(a.r[0].seen[1].action, u32{CPU_UP_CANCELED});
  KEXPECT_EQ(a.r[0].seen[1].cpu, 1);
  KASSERT_EQ(a.r[1].n, 1u);  // the refusing callback gets no cancel
  KEXPECT_EQ(a.r[2].n, 0u);
  KEXPECT(!cpu_online(1));
}

KTEST(cpu_up, a_board_that_cannot_start_the_cpu_cancels_every_preparation) {
  staged_cpu1 stage;
  armed a;
  const plat_smp_ops no_start = {};
  mp_ops = &no_start;
  KEXPECT_EQ(cpu_up(1), -ENOSYS);
  for (auto& r : a.r) {
    KASSERT_EQ(r.n, 2u);
    KEXPECT_EQ(r.seen[0].action, u32{CPU_UP_PREPARE});
    KEXPECT_EQ(r.seen[1].action, u32{CPU_UP_CANCELED});
  }
  KEXPECT(!cpu_online(1));
}

// ---- Starting the second CPU ------------------------------------------------

struct secondary {
  thread_union* stack;
  task_struct* idle;
  u32 stop;
  u32 cpus_done;
};
secondary* started;

// What the platform's start path does on the new CPU: tell the callbacks,
// mark itself online, call in, then idle until the test ends.
void secondary_start(void* arg) {
  auto* s = static_cast<secondary*>(arg);
  int cpu = smp_processor_id();
  notify_cpu_starting(cpu);
  set_cpu_online(cpu, true);
  // Calls in with a release, as the platform's start path does: what this
  // CPU did before is seen by the CPU that waits for the call-in.
  __atomic_fetch_or(&cpu_callin_map.bits[cpu / 32], 1u << (cpu % 32), __ATOMIC_RELEASE);
  wait_until([&] { return load(&s->stop) != 0; });
  rcu_idle_enter();  // the CPU leaves for good: grace periods stop waiting for it
}

void test_boot_secondary(int cpu, task_struct* idle) {
  started->idle = idle;
  KEXPECT(ktest::start_on_cpu(cpu, started->stack, secondary_start, started));
}
void test_cpus_done() { started->cpus_done++; }
const plat_smp_ops test_ops = {
    .cpus_done = test_cpus_done,
    .boot_secondary = test_boot_secondary,
    .smp_setup = nullptr,
};

void finish(secondary* s) {
  store(&s->stop, 1);
  KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
  started = nullptr;
}

KTEST(cpu_up, brings_the_second_cpu_online_telling_the_callbacks_in_order) {
  staged_cpu1 stage;
  armed a;
  secondary s{new_stack(), nullptr, 0, 0};
  KASSERT(s.stack != nullptr);
  started = &s;
  mp_ops = &test_ops;
  KEXPECT_EQ(cpu_up(1), 0);
  KEXPECT(cpu_online(1));
  KEXPECT(s.idle == &stage.idle);
  KEXPECT_EQ(task_state(&stage.idle), TASK_RUNNING);  // reset for its start
  for (auto& r : a.r) {
    KASSERT_EQ(r.n, 3u);
    const told expected[] = {{CPU_UP_PREPARE, 1, 0}, {CPU_STARTING, 1, 1}, {CPU_ONLINE, 1, 0}};
    for (int i = 0; i < 3; ++i) {
      KEXPECT_EQ(r.seen[i].action, expected[i].action);
      KEXPECT_EQ(r.seen[i].cpu, expected[i].cpu);
      KEXPECT_EQ(r.seen[i].on_cpu, expected[i].on_cpu);
    }
  }
  KEXPECT_EQ(cpu_up(1), -EINVAL);  // already online
  finish(&s);
  free_stack(s.stack);
}

KTEST(smp_init, brings_up_present_cpus_up_to_the_limit) {
  u32 saved_max = setup_max_cpus;
  for (u32 max = 0; max <= 2; ++max) {
    staged_cpu1 stage;
    secondary s{new_stack(), nullptr, 0, 0};
    KASSERT(s.stack != nullptr);
    started = &s;
    mp_ops = &test_ops;
    setup_max_cpus = max;
    u64 mark = ktest::log_mark();
    smp_init();
    bool up = max == 2;
    KEXPECT_EQ(cpu_online(1), up);
    KEXPECT(contains(ktest::log_since(mark), up ? "Brought up 2 CPUs" : "Brought up 1 CPUs"));
    KEXPECT_EQ(s.cpus_done, 1u);
    if (up) finish(&s);
    started = nullptr;
    free_stack(s.stack);
  }
  setup_max_cpus = saved_max;
}

KTEST(smp_init, boot_options_limit_the_cpus) {
  char line[64];
  struct {
    const char* text;
    int nr_cpu_ids;
    u32 max_cpus;
  } const cases[] = {
      {"nr_cpus=1", 1, 2}, {"nr_cpus=5", 2, 2}, {"nr_cpus=0", 2, 2}, {"maxcpus=1", 2, 1},
      {"maxcpus=0", 2, 0}, {"nosmp", 2, 0},     {"maxcpus", 2, 2},
  };
  int saved_ids = nr_cpu_ids;
  u32 saved_max = setup_max_cpus;
  for (const auto& c : cases) {
    nr_cpu_ids = 2;
    setup_max_cpus = 2;
    strlcpy(line, c.text, sizeof(line));
    parse_early_options(line);
    KEXPECT_EQ(nr_cpu_ids, c.nr_cpu_ids);
    KEXPECT_EQ(setup_max_cpus, c.max_cpus);
  }
  nr_cpu_ids = saved_ids;
  setup_max_cpus = saved_max;
}

}  // namespace
}  // namespace zelvo
