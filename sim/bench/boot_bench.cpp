// The boot as a whole-system benchmark: the mipsel image in full-system mode
// (every instruction interpreted) and the hosted kernel, each from reset to
// the root mount's panic on the default board in virtual time, in one run.
// Prints the interpreted instructions per second of the target's boot and
// the two boots' host times with their ratio.
//
//   zelvo-boot-bench IMAGE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zelvo/seam.h>

#include "board.h"
#include "elf_loader.h"

namespace {

constexpr const char* kRootMountEnd = "Rebooting in 180 seconds";
constexpr uint64_t kPollCycles = 1000000;

struct Boot {
  double seconds = 0;
  uint64_t instructions = 0;
  bool reached = false;
};

struct Console {
  sim::Board* board;
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = nullptr;
};

// Watches the console every kPollCycles of board time and ends the run once
// the root mount's panic is out (the target would sit out its delay). The
// event holds one pointer, so that ending the run from it, which abandons
// the stack it runs on, leaves nothing allocated behind.
void watch_console(Console* c) {
  c->board->clock().at(c->board->clock().cycles() + kPollCycles, [c] {
    std::fflush(c->stream);
    if (c->text && std::strstr(c->text, kRootMountEnd)) c->board->end_run(0);
    watch_console(c);
  });
}

template <typename Start> Boot boot(Start start) {
  Console console;
  console.stream = open_memstream(&console.text, &console.size);
  Boot result;
  {
    sim::Board::Options options;
    options.console_echo = console.stream;
    sim::Board board(sim::BoardConfig::standard(), options);
    console.board = &board;
    watch_console(&console);
    auto t0 = std::chrono::steady_clock::now();
    start(board);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int cpu = 0; cpu < sim::Scheduler::kCpus; ++cpu) result.instructions += board.interpreter(cpu).instructions();
  }
  std::fclose(console.stream);
  result.reached = console.text && std::strstr(console.text, kRootMountEnd);
  std::free(console.text);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelvo-boot-bench IMAGE\n");
    return 2;
  }
  std::vector<uint8_t> file;
  std::string error;
  if (!sim::read_file(argv[1], file, error)) {
    std::fprintf(stderr, "zelvo-boot-bench: %s: %s\n", argv[1], error.c_str());
    return 2;
  }
  Boot target = boot([&](sim::Board& board) {
    uint32_t entry = 0;
    if (!board.load_image(file, &entry, error)) {
      std::fprintf(stderr, "zelvo-boot-bench: %s: %s\n", argv[1], error.c_str());
      std::exit(2);
    }
    board.run_image(entry);
  });
  Boot hosted = boot([](sim::Board& board) { board.run(kernel_entry); });
  if (!target.reached || !hosted.reached) {
    std::fprintf(stderr, "zelvo-boot-bench: a boot did not reach the root mount (target %d, hosted %d)\n",
                 target.reached, hosted.reached);
    return 1;
  }
  std::printf("target boot: %.2f s, %llu instructions, %.1f M instructions/s\n", target.seconds,
              static_cast<unsigned long long>(target.instructions), target.instructions / target.seconds / 1e6);
  std::printf("hosted boot: %.2f s\n", hosted.seconds);
  std::printf("target/hosted: %.2f\n", target.seconds / hosted.seconds);
  return 0;
}
