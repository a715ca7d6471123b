#include "fiber.h"

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#include <sanitizer/common_interface_defs.h>
#endif
#if __has_feature(thread_sanitizer)
#define SIM_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif
#endif

extern "C" void sim_fiber_switch(void** save_sp, void* new_sp);
extern "C" void sim_fiber_boot();

namespace sim {

namespace {

// The context that is switching away, so that the resumed side can learn the
// bounds of a stack it did not create (the host thread's own).
thread_local Context* g_switching_from = nullptr;

}  // namespace

Context::Context(void* stack_lo, size_t size, uintptr_t sp, Entry entry, void* arg)
    : stack_lo_(stack_lo), stack_size_(size), entry_(entry), arg_(arg) {
  auto lo = reinterpret_cast<uintptr_t>(stack_lo);
  if (sp % 16 != 0 || sp <= lo + 64 || sp > lo + size) {
    std::fprintf(stderr, "sim: bad initial stack pointer %#lx\n", static_cast<unsigned long>(sp));
    std::abort();
  }
  // The frame that sim_fiber_switch pops: r15, r14, r13, r12, rbx, rbp and
  // the return address. After the return, rsp is sp again (16-byte aligned).
  auto* frame = reinterpret_cast<uint64_t*>(sp) - 7;
  frame[0] = 0;                                          // r15
  frame[1] = 0;                                          // r14
  frame[2] = reinterpret_cast<uint64_t>(&Context::boot);  // r13: function
  frame[3] = reinterpret_cast<uint64_t>(this);           // r12: argument
  frame[4] = 0;                                          // rbx
  frame[5] = 0;                                          // rbp
  frame[6] = reinterpret_cast<uint64_t>(&sim_fiber_boot);
  sp_ = frame;
#ifdef SIM_TSAN
  tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

void Context::boot(void* self) {
  auto* c = static_cast<Context*>(self);
#ifdef SIM_ASAN
  const void* from_lo = nullptr;
  size_t from_size = 0;
  __sanitizer_finish_switch_fiber(nullptr, &from_lo, &from_size);
  if (g_switching_from && !g_switching_from->stack_lo_) {
    g_switching_from->stack_lo_ = from_lo;
    g_switching_from->stack_size_ = from_size;
  }
#endif
  c->entry_(c->arg_);
  std::fprintf(stderr, "sim: a context's entry returned\n");
  std::abort();
}

void Context::switch_to(Context& from, Context& to, bool abandon) {
  g_switching_from = &from;
#ifdef SIM_TSAN
  // Switching synchronises the two fibers, as one processor going from one
  // piece of code to another does.
  from.tsan_fiber_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(to.tsan_fiber_, 0);
#endif
#ifdef SIM_ASAN
  __sanitizer_start_switch_fiber(abandon ? nullptr : &from.fake_stack_, to.stack_lo_, to.stack_size_);
#else
  (void)abandon;
#endif
  sim_fiber_switch(&from.sp_, to.sp_);
#ifdef SIM_ASAN
  const void* prev_lo = nullptr;
  size_t prev_size = 0;
  __sanitizer_finish_switch_fiber(from.fake_stack_, &prev_lo, &prev_size);
  if (g_switching_from && !g_switching_from->stack_lo_) {
    g_switching_from->stack_lo_ = prev_lo;
    g_switching_from->stack_size_ = prev_size;
  }
#endif
}

}  // namespace sim
