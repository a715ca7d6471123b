// The libFuzzer side of a harness whose target runs in the kernel: the
// kernel runs on the simulated board in a host thread of its own, in the
// kernel test runner with only the suite ZELVO_FUZZ_SUITE selected; that
// suite takes each input from LLVMFuzzerTestOneInput through a mailbox and
// reports when it is done. A harness defines ZELVO_FUZZ_PROGRAM and
// ZELVO_FUZZ_SUITE and includes this file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#define main zelvo_ktest_main
#include "../../sim/ktest_runner.cpp"
#undef main

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
const uint8_t* g_input;
size_t g_size;
bool g_posted, g_done;

}  // namespace

extern "C" int zs_fuzz_next_input(uint8_t* buf, uint32_t cap) {
  std::unique_lock<std::mutex> l(g_lock);
  g_cv.wait(l, [] { return g_posted; });
  g_posted = false;
  size_t n = g_size < cap ? g_size : cap;
  std::memcpy(buf, g_input, n);
  return static_cast<int>(n);
}

extern "C" void zs_fuzz_input_done(void) {
  std::lock_guard<std::mutex> l(g_lock);
  g_done = true;
  g_cv.notify_all();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char prog[] = ZELVO_FUZZ_PROGRAM, suite[] = ZELVO_FUZZ_SUITE;
  static char* argv[] = {prog, suite, nullptr};
  std::thread([] { std::_Exit(zelvo_ktest_main(2, argv)); }).detach();
  return 0;
}

// The kernel's thread stays blocked in zs_fuzz_next_input for good, so the
// process must not run the destructors of the board's statics under it.
void exit_at_once() { std::_Exit(0); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool exit_registered = std::atexit(exit_at_once) == 0;
  (void)exit_registered;
  std::unique_lock<std::mutex> l(g_lock);
  g_input = data;
  g_size = size;
  g_done = false;
  g_posted = true;
  g_cv.notify_all();
  g_cv.wait(l, [] { return g_done; });
  return 0;
}
