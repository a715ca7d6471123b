// Writes the frames MIPS programs exchanged over lo as a pcap file, for
// checks by programs nobody here wrote: zelvo-inet-pcap FILE.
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
    std::fprintf(stderr, "usage: zelvo-inet-pcap FILE\n");
    return 2;
  }
  g_out = std::fopen(argv[1], "wb");
  if (!g_out) return 2;
  static char prog[] = "zelvo-inet-pcap", suite[] = "inet_pcap";
  static char* args[] = {prog, suite, nullptr};
  int status = zelvo_ktest_main(2, args);
  std::fclose(g_out);
  return status;
}
