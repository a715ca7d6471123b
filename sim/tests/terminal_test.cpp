#include "terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace sim {
namespace {

struct HostPty {
  int master = -1, slave = -1;
  HostPty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~HostPty() {
    close(slave);
    close(master);
  }
  termios settings() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return t;
  }
};

bool cooked(const termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG); }

TEST(Terminal, RawWhileTheBoardRunsAndRestoredAfter) {
  HostPty pty;
  ASSERT_TRUE(cooked(pty.settings()));
  ASSERT_TRUE(enter_raw_terminal(pty.slave));
  termios raw = pty.settings();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);  // Ctrl-C is a byte for the board
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_NE(raw.c_oflag & OPOST, 0u);
  restore_terminal();
  EXPECT_TRUE(cooked(pty.settings()));
  restore_terminal();  // a second restore changes nothing
  EXPECT_TRUE(cooked(pty.settings()));
}

TEST(Terminal, PipedInputIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(enter_raw_terminal(fds[0]));
  close(fds[0]);
  close(fds[1]);
}

// Each way the board program can end, in a child that took the terminal raw.
TEST(Terminal, RestoredOnEveryWayOut) {
  enum How { kExit, kTerminate, kHangUp, kCrash, kAbort };
  for (How how : {kExit, kTerminate, kHangUp, kCrash, kAbort}) {
    SCOPED_TRACE(how);
    HostPty pty;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!enter_raw_terminal(pty.slave)) _exit(3);
      switch (how) {
        case kExit: std::exit(0);
        case kTerminate: raise(SIGTERM); break;
        case kHangUp: raise(SIGHUP); break;
        case kCrash: *static_cast<volatile int*>(nullptr) = 1; break;
        case kAbort: std::abort();
      }
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_NE(status, 3 << 8);
    EXPECT_NE(status, 4 << 8);
    EXPECT_TRUE(cooked(pty.settings()));
  }
}

}  // namespace
}  // namespace sim
