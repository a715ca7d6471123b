// The kernel's context switch on the board: the running CPU's native code
// moves from one kernel stack in simulated RAM to another. The CPU's context
// learns the new stack, so that the board's own switches between CPUs and
// the sanitizers' fiber annotations follow it.
#include <cstdio>
#include <cstdlib>

#include <zelvo/seam.h>

#include "board.h"
#include "memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#include <sanitizer/common_interface_defs.h>
#endif
#if __has_feature(thread_sanitizer)
#define SIM_TSAN 1
#include <sanitizer/tsan_interface.h>

#include <mutex>
#include <unordered_map>
#endif
#endif

extern "C" void sim_stack_switch(uint32_t* save_sp, uint64_t new_sp);
extern "C" void sim_stack_start();

namespace {

// The first code on a stack that never ran.
extern "C" [[noreturn]] void sim_stack_started(void (*start)()) {
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  start();
  std::fprintf(stderr, "sim: a kernel stack's start function returned\n");
  std::abort();
}

// Lays out below sp the frame that sim_stack_switch pops: r15, r14, r13,
// r12 (the start function), rbx, rbp and the return address. Returns the
// stack pointer to switch to.
uint64_t prepare_stack(uint64_t sp, void (*start)()) {
  auto* frame = reinterpret_cast<uint64_t*>(sp) - 7;
  frame[0] = 0;
  frame[1] = 0;
  frame[2] = 0;
  frame[3] = reinterpret_cast<uint64_t>(start);
  frame[4] = 0;
  frame[5] = 0;
  frame[6] = reinterpret_cast<uint64_t>(&sim_stack_start);
  return reinterpret_cast<uint64_t>(frame);
}

#ifdef SIM_TSAN
// Each kernel stack is a fiber of the thread sanitizer, found by the stack's
// base; a task may resume on the other CPU's thread, so the fibers are
// shared by both.
std::mutex g_fibers_mutex;
std::unordered_map<const void*, void*> g_fibers;

// Leaves the stack that runs now (based at from) for the one based at to,
// new when fresh is set (an earlier fiber there belonged to a task whose
// stack it was, which is gone).
void switch_fiber(const void* from, const void* to, bool fresh) {
  void* target;
  {
    std::lock_guard<std::mutex> hold(g_fibers_mutex);
    if (from) g_fibers[from] = __tsan_get_current_fiber();
    void*& slot = g_fibers[to];
    if (fresh || !slot) {
      if (slot) __tsan_destroy_fiber(slot);
      slot = __tsan_create_fiber(0);
    }
    target = slot;
  }
  __tsan_switch_to_fiber(target, 0);
}
#endif

}  // namespace

extern "C" void zs_switch_stack(uint32_t* save_sp, uint32_t sp, uint32_t base, uint32_t size, void (*start)(void)) {
  sim::Board& board = sim::Board::current();
  if (!board.kernel_ram(base, size) || sp <= uint64_t{base} + 64 || sp > uint64_t{base} + size ||
      (start && sp % 16)) {
    std::fprintf(stderr, "sim: bad kernel stack switch to %#x in [%#x, +%#x)\n", sp, base, size);
    std::abort();
  }
  void* lo = sim::kwin(base);
  uint64_t new_sp = reinterpret_cast<uint64_t>(sim::kwin(sp));
  if (start) new_sp = prepare_stack(new_sp, start);
#ifdef SIM_TSAN
  switch_fiber(board.current_cpu().context->stack_lo(), lo, start != nullptr);
#endif
  board.current_cpu().context->set_stack(lo, size);
#ifdef SIM_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(save_sp ? &fake_stack : nullptr, lo, size);
#endif
  sim_stack_switch(save_sp, new_sp);
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}
