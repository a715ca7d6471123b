/* A tracer and its tracee as programs see them. The child asks to be
 * traced, runs a function once and stops itself with SIGSTOP; the parent
 * sees the stop through wait4, pokes a break instruction over the
 * function's first instruction, lets the child go on and sees it trap
 * there; with the instruction put back and fork and exit events asked
 * for, it sees the child fork (the grandchild starts traced and stopped)
 * and exit. Every failed check prints one line; the exit status is the
 * number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_POKETEXT 4
#define PTRACE_CONT 7
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_O_TRACEFORK 0x2
#define PTRACE_O_TRACEEXIT 0x40
#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_EXIT 6
#define SIGTRAP 5
#define SIGSTOP 23
#define MIPS_BREAK 0x0000000dL

static long sys4(long nr, long a, long b, long c, long d) { return rt_syscall(nr, a, b, c, d, 0, 0); }

static __attribute__((noinline)) int traced_function(int x) { return x + 40; }
static int (*volatile call)(int) = traced_function;

static void child(void) {
  sys4(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0);
  int first = call(1);
  sys4(SYS_kill, sys4(SYS_getpid, 0, 0, 0, 0), SIGSTOP, 0, 0);
  int second = call(1);
  if (sys4(SYS_fork, 0, 0, 0, 0) == 0) rt_syscall(SYS_exit, 7, 0, 0, 0, 0, 0);
  rt_syscall(SYS_exit, first + second, 0, 0, 0, 0, 0);
}

static int stop_signal(int status) { return (status & 0xff) == 0x7f ? (status >> 8) & 0xff : -1; }
static int stop_event(int status) { return status >> 16; }

/* Waits for pid's next stop, expecting an event stop of event; the event
 * message. */
static long event_stop(long pid, int event, const char* what) {
  int status = 0;
  rt_expect_eq(what, sys4(SYS_wait4, pid, (long)&status, 0, 0), pid);
  rt_expect_eq(what, stop_signal(status), SIGTRAP);
  rt_expect_eq(what, stop_event(status), event);
  long message = -1;
  rt_expect_eq("event message", sys4(SYS_ptrace, PTRACE_GETEVENTMSG, pid, 0, (long)&message), 0);
  return message;
}

int main(void) {
  long pid = sys4(SYS_fork, 0, 0, 0, 0);
  if (pid == 0) child();
  rt_expect(pid > 0, "fork", pid);

  int status = 0;
  rt_expect_eq("wait4 for the self-stopped tracee", sys4(SYS_wait4, pid, (long)&status, 0, 0), pid);
  rt_expect_eq("stopped by SIGSTOP", stop_signal(status), SIGSTOP);

  long at = (long)traced_function;
  long original = 0;
  rt_expect_eq("peek", sys4(SYS_ptrace, PTRACE_PEEKTEXT, pid, at, (long)&original), 0);
  rt_expect_eq("poke a break", sys4(SYS_ptrace, PTRACE_POKETEXT, pid, at, MIPS_BREAK), 0);
  long now = 0;
  sys4(SYS_ptrace, PTRACE_PEEKTEXT, pid, at, (long)&now);
  rt_expect_eq("the break reads back", now, MIPS_BREAK);
  rt_expect_eq("continue", sys4(SYS_ptrace, PTRACE_CONT, pid, 0, 0), 0);
  rt_expect_eq("wait4 for the trap", sys4(SYS_wait4, pid, (long)&status, 0, 0), pid);
  rt_expect_eq("stopped by SIGTRAP at the break", stop_signal(status), SIGTRAP);

  /* The instruction back, and on from the same place, with the fork and
   * exit events asked for. */
  rt_expect_eq("poke the original", sys4(SYS_ptrace, PTRACE_POKETEXT, pid, at, original), 0);
  rt_expect_eq("options", sys4(SYS_ptrace, PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXIT), 0);
  rt_expect_eq("continue again", sys4(SYS_ptrace, PTRACE_CONT, pid, 0, 0), 0);
  long grandchild = event_stop(pid, PTRACE_EVENT_FORK, "fork event");
  rt_expect(grandchild > pid, "the event message is the new child's id", grandchild);
  /* The grandchild is traced from its start, stopped by SIGSTOP, with the
   * options inherited. */
  rt_expect_eq("wait4 for the grandchild", sys4(SYS_wait4, grandchild, (long)&status, 0, 0), grandchild);
  rt_expect_eq("the grandchild starts stopped", stop_signal(status), SIGSTOP);
  rt_expect_eq("continue the grandchild", sys4(SYS_ptrace, PTRACE_CONT, grandchild, 0, 0), 0);
  rt_expect_eq("grandchild's exit event", event_stop(grandchild, PTRACE_EVENT_EXIT, "grandchild exit"), 7 << 8);
  sys4(SYS_ptrace, PTRACE_CONT, grandchild, 0, 0);
  rt_expect_eq("continue after the fork event", sys4(SYS_ptrace, PTRACE_CONT, pid, 0, 0), 0);
  rt_expect_eq("exit event with the exit status", event_stop(pid, PTRACE_EVENT_EXIT, "exit event"), 82 << 8);
  rt_expect_eq("continue to the end", sys4(SYS_ptrace, PTRACE_CONT, pid, 0, 0), 0);
  rt_expect_eq("wait4 for the end", sys4(SYS_wait4, pid, (long)&status, 0, 0), pid);
  rt_expect_eq("the child ran the function twice", status, 82 << 8);
  return rt_failures;
}
