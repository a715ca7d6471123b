#include "terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace sim {

namespace {

termios saved;
int saved_fd = -1;
volatile sig_atomic_t raw = 0;

void restore_at_exit() { restore_terminal(); }

constexpr int kSignals[] = {SIGHUP, SIGTERM, SIGQUIT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];

// Restores the terminal, then lets the signal do what it did before: a
// fault happens again when the handler returns, abort raises again by
// itself, and the others are raised anew.
void on_signal(int sig) {
  restore_terminal();
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    if (kSignals[i] == sig) sigaction(sig, &previous[i], nullptr);
  if (sig == SIGHUP || sig == SIGTERM || sig == SIGQUIT) raise(sig);
}

void install_restorers() {
  static bool installed;
  if (installed) return;
  installed = true;
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    struct sigaction a = {};
    a.sa_handler = on_signal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigaction(kSignals[i], &a, &previous[i]);
  }
  std::atexit(restore_at_exit);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(restore_at_exit);
}

}  // namespace

bool enter_raw_terminal(int fd) {
  if (!isatty(fd) || tcgetattr(fd, &saved) != 0) return false;
  termios t = saved;
  cfmakeraw(&t);
  // Output keeps its newline handling, so the board's own messages on the
  // same terminal stay readable.
  t.c_oflag |= OPOST | ONLCR;
  saved_fd = fd;
  install_restorers();
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) return false;
  raw = 1;
  return true;
}

void restore_terminal() {
  if (!raw) return;
  raw = 0;
  tcsetattr(saved_fd, TCSAFLUSH, &saved);
}

}  // namespace sim
