#include "thread_release.h"

#include <zelvo/seam.h>

#include <cstdlib>

#include "board.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define SIM_ASAN 1
#endif
#endif

// Defined by the hosted kernel; absent when only the board is linked.
extern "C" void kernel_reset_vector(void) __attribute__((weak));

namespace sim {

namespace {

ResetVector g_reset_vector = kernel_reset_vector;

constexpr size_t kResetStackSize = 64 * 1024;
constexpr int kThread1 = 1;

// The state in which a thread leaves reset: kernel mode with the boot-time
// vectors and the error level (BEV, ERL), its software interrupt clear, no
// load link, at the reset vector.
void enter_reset_state(Cpu& cpu) {
  cpu.cp0.at(kCp0Status, 0) = kStatusBEV | kStatusERL;
  __atomic_fetch_and(cpu.soft_bits, ~(1u << (8 + (cpu.id & 1))), __ATOMIC_ACQ_REL);
  cpu.link = nullptr;
  cpu.jump(0x80000000u);
}

}  // namespace

void set_reset_vector(ResetVector vector) { g_reset_vector = vector; }

ResetVector reset_vector() { return g_reset_vector; }

void Board::thread_control_written(uint32_t value) {
  bool release = (value & kCoreReleaseThread1) != 0;
  bool was_released = thread1_released_;
  thread1_released_ = release;
  if (release && !was_released) release_thread1();
  else if (!release && was_released) hold_thread1_in_reset();
}

void Board::release_thread1() {
  Cpu& cpu = cpus_[kThread1];
  if (!running_ || out_of_reset(kThread1)) return;
  if (full_system_) {
    // The image's own reset code runs from the vector, interpreted.
    enter_reset_state(cpu);
    cpu.poke();
    scheduler_.start(kThread1, &interpreted_context(kThread1));
    return;
  }
  if (!g_reset_vector) return;
  if (!reset_stack_) reset_stack_ = std::make_unique<uint8_t[]>(kResetStackSize);
#ifdef SIM_ASAN
  // Frames of an earlier run of the vector, abandoned by a reset.
  __asan_unpoison_memory_region(reset_stack_.get(), kResetStackSize);
#endif
  auto top = reinterpret_cast<uintptr_t>(reset_stack_.get() + kResetStackSize) & ~uintptr_t{15};
  Context& ctx = new_context(reset_stack_.get(), kResetStackSize, top, [](void* p) {
    reinterpret_cast<ResetVector>(p)();
    // The kernel's reset code never returns; should it, the thread stops.
    Board::current().scheduler().stop_current();
  }, reinterpret_cast<void*>(g_reset_vector));
  enter_reset_state(cpu);
  scheduler_.start(kThread1, &ctx);
}

void Board::hold_thread1_in_reset() {
  if (!out_of_reset(kThread1)) return;
  if (scheduler_.current() == kThread1) scheduler_.stop_current();
  if (scheduler_.parallel()) {
    // The thread runs on its own host thread: it stops at its next check
    // point, and the reset has taken effect once it has.
    scheduler_.hold_in_reset(kThread1);
    return;
  }
  Cpu& cpu = cpus_[kThread1];
  cpu.state = CpuState::kDormant;
  cpu.context = nullptr;  // its stack is never resumed
}

}  // namespace sim
