// The test image's side of the kernel tests on the board: the image starts
// the tests where the kernel would start itself, reaches the runner through
// its channel, and has no sanitizer or board check points to serve.
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/ktest_channel.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/seam.h>

#include <asm/cpu.h>
#include <asm/hosted_entry.h>
#include <asm/setup.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

namespace zelvo {

namespace {

using channel_fn = u32 (*)(u32, u32, u32, u32);

u32 call(ktest_channel::Call c, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
  return reinterpret_cast<channel_fn>(ktest_channel::address(c))(a0, a1, a2, a3);
}

u32 word(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

[[noreturn]] void mips_enter_init_stack(void (*fn)()) {
  u32 sp = word(&init_thread_union) + INIT_STACK_OFFSET - 16;
  asm volatile("move $29, %0\n\tjalr %1" : : "r"(sp), "r"(fn) : "memory", "$31");
  __builtin_unreachable();
}

// Starting kernel code on the second CPU by hand is the hosted runner's:
// the image refuses it, and its runs leave out the tests that need it.
namespace ktest {
bool start_on_cpu(int, thread_union*, void (*)(void*), void*) { return false; }
bool wait_for_cpu(int, u32) { return false; }
}  // namespace ktest

}  // namespace zelvo

extern "C" {

int zs_ktest_selected(const char* suite, const char* name) {
  return static_cast<int>(zelvo::call(ktest_channel::kSelected, zelvo::word(suite), zelvo::word(name)));
}
int zs_ktest_early(void) { return static_cast<int>(zelvo::call(ktest_channel::kEarly)); }
uint32_t zs_ktest_shuffle_seed(void) { return zelvo::call(ktest_channel::kShuffle); }
uint32_t zs_ktest_leak_policy(void) { return zelvo::call(ktest_channel::kLeaks); }
void zs_ktest_note(const char* line) { zelvo::call(ktest_channel::kNote, zelvo::word(line)); }
void zs_ktest_begin(const char* suite, const char* name) {
  zelvo::call(ktest_channel::kBegin, zelvo::word(suite), zelvo::word(name));
}
void zs_ktest_failure(const char* file, int line, const char* message) {
  zelvo::call(ktest_channel::kFailure, zelvo::word(file), static_cast<uint32_t>(line), zelvo::word(message));
}
void zs_ktest_end(void) { zelvo::call(ktest_channel::kEnd); }
void zs_ktest_done(void) {
  zelvo::call(ktest_channel::kDone);
  for (;;) {
  }
}

// Interrupts reach interpreted code between any two instructions.
void zs_checkpoint(void) {}
void zs_unpoison(uint32_t, uint32_t) {}

namespace zelvo {
namespace {

// The exception vectors as start-up installs them, before any test runs:
// mapped kernel space (vmalloc, ioremap of RAM) is reached through the TLB
// refill handler, and without one a refill ran the zeroed vector page up
// into the image's entry point, restarting it silently.
void run_tests_with_exceptions() {
  cpu_probe();
  cpu_cache_init();
  trap_init();
  ktest::run_all_tests();
}

}  // namespace
}  // namespace zelvo

// The kernel starts the tests instead of itself (the image is linked with
// start_kernel wrapped), on the initial task's stack.
void __wrap_start_kernel(void) { zelvo::mips_enter_init_stack(zelvo::run_tests_with_exceptions); }

}  // extern "C"
