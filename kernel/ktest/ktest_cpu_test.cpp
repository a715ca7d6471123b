// Kernel code started on the second CPU runs there, in the state its
// start-up leaves it, interleaved with the boot CPU.
#include <zelvo/gfp.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/mm.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/smp.h>

#include <asm/mipsregs.h>

namespace zelvo {
namespace {

constexpr u32 STACK_ORDER = __builtin_ctz(THREAD_SIZE) - PAGE_SHIFT;
constexpr u32 ROUNDS = 20;
constexpr u32 PATIENCE = 1000000;  // check points

thread_union* new_stack() { return reinterpret_cast<thread_union*>(__get_free_pages(GFP_KERNEL, STACK_ORDER)); }
void free_stack(thread_union* s) { free_pages(reinterpret_cast<unsigned long>(s), STACK_ORDER); }

u32 load(const u32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(u32* p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

struct seen_on_cpu {
  int cpu;
  u32 context;
  u32 status;
  kaddr_t frame;
  u32 turn;  // odd: the second CPU's move
};

// Takes turns with the boot CPU: each move needs the other CPU to have run.
void play(void* arg) {
  auto* seen = static_cast<seen_on_cpu*>(arg);
  seen->cpu = smp_processor_id();
  seen->context = read_c0_context();
  seen->status = read_c0_status();
  seen->frame = to_kaddr(__builtin_frame_address(0));
  for (u32 i = 0; i < ROUNDS; ++i) {
    while (load(&seen->turn) != 2 * i + 1) checkpoint();
    store(&seen->turn, 2 * i + 2);
  }
}

KTEST(ktest_cpu, code_runs_on_the_second_cpu_taking_turns_with_the_first) {
  thread_union* stack = new_stack();
  KASSERT(stack != nullptr);
  seen_on_cpu seen{-1, 0, 0, 0, 0};
  KASSERT(ktest::start_on_cpu(1, stack, play, &seen));
  u32 rounds = 0;
  for (u32 i = 0; i < ROUNDS; ++i) {
    store(&seen.turn, 2 * i + 1);
    u32 n = 0;
    while (load(&seen.turn) != 2 * i + 2 && ++n < PATIENCE) checkpoint();
    rounds += load(&seen.turn) == 2 * i + 2;
  }
  KEXPECT_EQ(rounds, ROUNDS);
  KASSERT(ktest::wait_for_cpu(1, PATIENCE));
  KEXPECT_EQ(smp_processor_id(), 0);
  KEXPECT_EQ(seen.cpu, 1);
  KEXPECT_EQ(seen.context >> 25, 1u);
  // Kernel mode with coprocessor 0 usable: no boot vectors, no exception
  // level, interrupts off.
  KEXPECT_EQ(seen.status, static_cast<u32>(ST0_CU0));
  KEXPECT(seen.frame > to_kaddr(stack) && seen.frame < to_kaddr(stack) + THREAD_SIZE);
  free_stack(stack);
}

struct spinner {
  u32 release;
  u32 started;
};

void spin_until_released(void* arg) {
  auto* s = static_cast<spinner*>(arg);
  store(&s->started, 1);
  while (!load(&s->release)) checkpoint();
}

KTEST(ktest_cpu, waiting_gives_up_on_a_cpu_still_running_and_a_running_cpu_is_not_started_again) {
  thread_union* stack = new_stack();
  thread_union* other = new_stack();
  KASSERT(stack != nullptr && other != nullptr);
  spinner s{0, 0};
  KASSERT(ktest::start_on_cpu(1, stack, spin_until_released, &s));
  KEXPECT(!ktest::start_on_cpu(1, other, spin_until_released, &s));
  // Each CPU on a host thread of its own, the second may take a while to
  // begin: the wait that gives up is timed from when it runs.
  while (!load(&s.started)) checkpoint();
  KEXPECT(!ktest::wait_for_cpu(1, 2000));
  store(&s.release, 1);
  KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
  // Free again: it can be started once more.
  s.release = 1;
  KEXPECT(ktest::start_on_cpu(1, other, spin_until_released, &s));
  KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
  free_stack(stack);
  free_stack(other);
}

KTEST(ktest_cpu, the_running_cpu_and_unusable_stacks_are_refused) {
  thread_union* stack = new_stack();
  KASSERT(stack != nullptr);
  spinner s{1, 0};
  KEXPECT(!ktest::start_on_cpu(0, stack, spin_until_released, &s));
  KEXPECT(!ktest::start_on_cpu(2, stack, spin_until_released, &s));
  auto* misaligned = reinterpret_cast<thread_union*>(reinterpret_cast<u8*>(stack) + PAGE_SIZE);
  KEXPECT(!ktest::start_on_cpu(1, misaligned, spin_until_released, &s));
  KEXPECT(!ktest::start_on_cpu(1, nullptr, spin_until_released, &s));
  KEXPECT_EQ(load(&s.started), 0u);
  free_stack(stack);
}

}  // namespace
}  // namespace zelvo
