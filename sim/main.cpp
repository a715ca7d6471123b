// The board program: boots the kernel on the simulated board, with the
// firmware console on standard output. Exits with the kernel's exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zelvo/seam.h>

#include "board.h"
#include "elf_loader.h"
#include "devices/host_input.h"
#include "devices/soc.h"
#include "terminal.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: zelvo-board [--board FILE] [--virtual-time] [--seed N] [--parallel] [--image FILE]\n"
               "  --board FILE     board description (default: the standard board)\n"
               "  --virtual-time   time follows the simulated CPUs, not the host clock\n"
               "  --seed N         seed of the CPU interleaving\n"
               "  --parallel       each CPU on a host thread of its own\n"
               "  --image FILE     run this mipsel kernel image, every instruction interpreted\n"
               "Standard input is the console's keyboard. From a terminal, Ctrl-A X quits\n"
               "and Ctrl-A B sends a break. Ctrl-A U lists the board file's USB devices and\n"
               "the number typed next plugs or pulls one (also in piped input). Piped input\n"
               "waits until the kernel has the console's receiver on.\n");
}

}  // namespace

int main(int argc, char** argv) {
  sim::BoardConfig config = sim::BoardConfig::standard();
  std::string image;
  sim::Board::Options options;
  options.time = sim::Clock::Mode::kHost;
  options.console_echo = stdout;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--board" && i + 1 < argc) {
      std::string error;
      if (!sim::BoardConfig::load(argv[++i], config, error)) {
        std::fprintf(stderr, "zelvo-board: %s\n", error.c_str());
        return 2;
      }
    } else if (arg == "--virtual-time") {
      options.time = sim::Clock::Mode::kVirtual;
    } else if (arg == "--image" && i + 1 < argc) {
      image = argv[++i];
    } else if (arg == "--parallel") {
      options.parallel = true;
    } else if (arg == "--seed" && i + 1 < argc) {
      options.seed = std::strtoull(argv[++i], nullptr, 0);
    } else {
      usage();
      return 2;
    }
  }
  sim::Board board(config, options);
  // Standard input is the console's keyboard, polled every 10 ms of board
  // time while it has nothing waiting. A terminal is put in raw mode, so
  // every key (Ctrl-C included) reaches the UART, and Ctrl-A commands the
  // board; piped input flows in at the line's pace once the kernel has the
  // receiver on, so that a script may start before the shell does.
  sim::HostInputOptions input;
  input.poll_period = config.cpu_hz / 100;
  input.escapes = sim::enter_raw_terminal(0);
  input.hold_until_receiver_on = !input.escapes;
  input.quit = [&board] { board.end_run(0); };
  input.usb_list = [&board] { std::fputs(board.soc().usb.list().c_str(), stderr); };
  input.usb_toggle = [&board](int n) {
    std::string message;
    board.soc().usb.toggle(size_t(n), message);
    std::fprintf(stderr, "%s\n", message.c_str());
  };
  sim::HostInput keyboard(board.clock(), board.soc().uart0, 0, input);
  int status;
  if (image.empty()) {
    status = board.run(kernel_entry);
  } else {
    std::vector<uint8_t> file;
    std::string error;
    uint32_t entry = 0;
    if (!sim::read_file(image, file, error) || !board.load_image(file, &entry, error)) {
      sim::restore_terminal();
      std::fprintf(stderr, "zelvo-board: %s: %s\n", image.c_str(), error.c_str());
      return 2;
    }
    status = board.run_image(entry);
  }
  sim::restore_terminal();
  return status;
}
