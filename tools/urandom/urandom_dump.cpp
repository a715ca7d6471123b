// Writes megabytes of the kernel's /dev/urandom, read on the simulated
// board, to standard output, for statistical checks by programs nobody here
// wrote: zelvo-urandom-dump MEGABYTES.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "urandom_kernel.h"

namespace {

uint64_t bytes_wanted;
int exit_status;

}  // namespace

extern "C" void urandom_host_main(void) {
  uint64_t left = bytes_wanted;
  while (left) {
    const uint8_t* bytes = nullptr;
    uint32_t chunk = left < 65536 ? uint32_t(left) : 65536u;
    long n = urandom_dump_read(chunk, &bytes);
    if (n <= 0 || std::fwrite(bytes, 1, size_t(n), stdout) != size_t(n)) {
      std::fprintf(stderr, "zelvo-urandom-dump: read or write failed (%ld)\n", n);
      exit_status = 1;
      break;
    }
    left -= uint64_t(n);
  }
  std::fflush(stdout);
  sim::Board::current().end_run(exit_status);
}

int main(int argc, char** argv) {
  long megabytes = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (megabytes <= 0) {
    std::fprintf(stderr, "usage: zelvo-urandom-dump MEGABYTES\n");
    return 2;
  }
  bytes_wanted = uint64_t(megabytes) << 20;
  sim::Board board(sim::BoardConfig::standard(), sim::Board::Options{});
  return board.run(urandom_dump_entry);
}
