// Runs one kernel-test suite whose MIPS program traffic is written as a
// pcap file, for checks by programs nobody here wrote: TOOL FILE. Each
// tool names itself and its suite at build time (ZELVO_PCAP_TOOL,
// ZELVO_PCAP_SUITE); the suite hands the capture to zs_pcap_write.
#include <cstdint>
#include <cstdio>

#define main zelvo_ktest_main
#include "../../sim/ktest_runner.cpp"
#undef main

namespace {
std::FILE* g_out;
}

extern "C" void zs_pcap_write(const uint8_t* bytes, uint32_t len) {
  if (g_out) std::fwrite(bytes, 1, len, g_out);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", ZELVO_PCAP_TOOL);
    return 2;
  }
  g_out = std::fopen(argv[1], "wb");
  if (!g_out) return 2;
  static char prog[] = ZELVO_PCAP_TOOL, suite[] = ZELVO_PCAP_SUITE;
  static char* args[] = {prog, suite, nullptr};
  int status = zelvo_ktest_main(2, args);
  std::fclose(g_out);
  return status;
}
