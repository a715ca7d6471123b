// Debian's static BusyBox run through the real exec path: every system call
// it makes is the kernel's user ABI as a program nobody here wrote uses it.
#include <zelvo/ktest.h>

#include "ktest_busybox.h"
#include "../drivers/tty/ktest_tty.h"
#include "../drivers/tty/pty.h"

#include <zelvo/devpts_fs.h>

namespace zelvo {
namespace {

KTEST(busybox, echo_through_the_multi_call_binary_and_a_link) {
  ktest::busybox bb;
  KASSERT(bb.present());
  ktest::busybox::run direct(bb, "busybox", "echo", "hello", "world");
  KEXPECT(direct.ended);
  KEXPECT_EQ(direct.status, 0);
  KEXPECT_STREQ(direct.output(), "hello world\n");
  ktest::busybox::run linked(bb, "echo", "-n", "linked");
  KEXPECT_EQ(linked.status, 0);
  KEXPECT_STREQ(linked.output(), "linked");
}

KTEST(busybox, shell_runs_a_command_line) {
  ktest::busybox bb;
  KASSERT(bb.present());
  ktest::busybox::run r(bb, "sh", "-c", "echo hello; exit 3");
  KEXPECT(r.ended);
  KEXPECT_EQ(r.status, 3 << 8);
  KEXPECT_STREQ(r.output(), "hello\n");
}

// Applets the shell starts as children, a pipeline between two of them, and
// files of /proc read by one.
KTEST(busybox, shell_starts_children_and_pipelines) {
  ktest::busybox bb;
  KASSERT(bb.present());
  struct {
    const char* command;
    const char* output;
  } const cases[] = {
      {"ls /", "bin\ndev\nproc\ntmp\n"},
      {"echo one two three | wc -w", "3\n"},
      {"echo b a c | tr ' ' '\\n' | sort | head -n 2", "a\nb\n"},
      {"mkdir /tmp/d && echo kept > /tmp/d/f && cat /tmp/d/f && rm -r /tmp/d && ls /tmp", "kept\n"},
      {"head -c 12 /proc/version", "Zelvo versio"},
      {"cat /proc/self/comm", "cat\n"},
      {"stat -f -c '%l %s %T' /tmp", "255 4096 ramfs\n"},
      {"df /proc | tail -n 1 | tr -s ' ' | cut -d ' ' -f 1,6", "proc /proc\n"},
  };
  for (const auto& c : cases) {
    ktest::busybox::run r(bb, "sh", "-c", c.command);
    KEXPECT(r.ended);
    KEXPECT_EQ(r.status, 0);
    KEXPECT_STREQ(r.output(), c.output);
  }
}

// A shell whose terminal is a pseudo-terminal: the terminal applets see the
// slave as the controlling terminal with the master's window size, and the
// shell reads what is typed into the master.
KTEST(busybox, shell_in_a_pseudo_terminal) {
  ktest_tty::tty_tests_up();
  ktest::busybox bb;
  KASSERT(bb.present());
  KASSERT_EQ(pty_init(), 0);
  KASSERT_EQ(init_devpts_fs(), 0);
  KASSERT(bb.add_user_program("pty_shell"));
  ktest::busybox::run r(bb, "pty_shell", "hello\n", "/bin/sh", "-c", "tty; stty size; read l; echo got $l; exit 3");
  KEXPECT(r.ended);
  KEXPECT_EQ(r.status, 0);
  // The slave echoes the typed line whenever it arrives, so the pieces are
  // looked for one by one.
  const char* out = r.output();
  KEXPECT(strstr(out, "/dev/pts/0\n24 80\n") != nullptr);
  KEXPECT(strstr(out, "hello\n") != nullptr);
  KEXPECT(strstr(out, "got hello\nexit 3\n") != nullptr);
  KEXPECT_EQ(strlen(out), strlen("/dev/pts/0\n24 80\nhello\ngot hello\nexit 3\n"));
}

}  // namespace
}  // namespace zelvo
