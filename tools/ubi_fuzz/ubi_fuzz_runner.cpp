// The UBI fuzzer: the kernel test runner with libFuzzer's driver behind
// the fuzzing entry of drivers/mtd/ubi/fuzz_test.cpp. The board boots the
// test kernel as for the kernel tests and runs only the suite "fuzz_ubi",
// which hands each input to the kernel from its kernel context.
//
//   zelvo-ubi-fuzz [libFuzzer options] [CORPUS_DIR...]
#define main zelvo_ktest_main
#include "../../sim/ktest_runner.cpp"
#undef main

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*user_cb)(const uint8_t* data, size_t size));

namespace {
int g_fuzz_argc;
char** g_fuzz_argv;
}  // namespace

extern "C" int zs_ubi_fuzz_run(int (*one_input)(const uint8_t* data, size_t size)) {
  return LLVMFuzzerRunDriver(&g_fuzz_argc, &g_fuzz_argv, one_input);
}

int main(int argc, char** argv) {
  g_fuzz_argc = argc;
  g_fuzz_argv = argv;
  char suite[] = "fuzz_ubi";
  char* args[] = {argv[0], suite, nullptr};
  return zelvo_ktest_main(2, args);
}
