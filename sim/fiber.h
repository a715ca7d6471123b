// Native execution contexts: a stack and the callee-saved registers of code
// that is not running. Kernel tasks and the simulated CPUs run as contexts
// on one host thread; switching is a few instructions of assembly, annotated
// for AddressSanitizer so that it follows the stack changes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class Context {
 public:
  using Entry = void (*)(void* arg);

  // The context of the host thread that creates the board (its own stack).
  Context() = default;

  // A new context that will call entry(arg) on the stack [stack_lo,
  // stack_lo + size) with its stack pointer starting at sp, which must lie
  // inside that stack and be 16-byte aligned. entry must never return.
  Context(void* stack_lo, size_t size, uintptr_t sp, Entry entry, void* arg);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Saves the running code in from and resumes to. Returns when some other
  // context switches back to from. With abandon set, from's stack is never
  // resumed and the sanitizers forget it.
  static void switch_to(Context& from, Context& to, bool abandon = false);

  // The code of this context moved to the stack [lo, lo + size) (a kernel
  // task switch): later switches to it announce that stack to the sanitizers.
  void set_stack(const void* lo, size_t size) {
    stack_lo_ = lo;
    stack_size_ = size;
  }
  const void* stack_lo() const { return stack_lo_; }
  size_t stack_size() const { return stack_size_; }

 private:
  static void boot(void* self);

  void* sp_ = nullptr;
  // Stack bounds and the fake stack, for the sanitizers' fiber annotations.
  [[maybe_unused]] const void* stack_lo_ = nullptr;
  [[maybe_unused]] size_t stack_size_ = 0;
  [[maybe_unused]] void* fake_stack_ = nullptr;
  // The thread sanitizer's fiber of the code that runs this context now
  // (a kernel task's stack fiber once the context switched tasks).
  [[maybe_unused]] void* tsan_fiber_ = nullptr;
  Entry entry_ = nullptr;
  void* arg_ = nullptr;
};

}  // namespace sim
