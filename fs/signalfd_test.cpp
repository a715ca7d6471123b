// signalfd through its system calls: records of the signals in the set,
// never more than the buffer holds and never a second wait, SIGKILL
// refused from the set, updates of an existing descriptor, and a reader
// sleeping until a signal comes.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signalfd.h>
#include <zelvo/string.h>

#include "ktest_fds.h"

namespace zelvo {
namespace {

using namespace ktest;

sigset_t set_of(int a, int b = 0, int c = 0) {
  sigset_t s;
  sigemptyset(&s);
  int sigs[] = {a, b, c};
  for (int sig : sigs)
    if (sig) sigaddset(&s, sig);
  return s;
}

// Blocks the signals of s for the calling thread, as users of signalfd do.
void block(sigset_t s) { sigprocmask(SIG_BLOCK, &s, nullptr); }

KTEST(signalfd, reads_records_of_the_signals_in_its_set) {
  fds_fixture fx;
  KEXPECT(run_with_fds([] {
    catch_signal(SIGUSR1);
    catch_signal(SIGUSR2);
    catch_signal(SIGHUP);
    block(set_of(SIGUSR1, SIGUSR2, SIGHUP));
    sigset_t mask = set_of(SIGUSR1, SIGUSR2, SIGKILL);
    s32 fd = sys_signalfd4(-1, uaddr(&mask), sizeof mask, SFD_NONBLOCK);
    KASSERT(fd >= 0);
    signalfd_siginfo rec[2];
    KEXPECT_EQ(read_bytes(fd, rec, sizeof rec), -EAGAIN);
    KEXPECT_EQ(read_bytes(fd, rec, 127), -EINVAL);
    // A signal outside the set is neither readable nor reported.
    send_sig(SIGHUP, get_current(), 0);
    KEXPECT_EQ(poll_now(fd, POLLIN), 0);
    send_sig(SIGUSR1, get_current(), 0);
    KEXPECT_EQ(poll_now(fd, POLLIN), static_cast<s32>(POLLIN));
    send_sig(SIGUSR2, get_current(), 0);
    // 200 bytes hold one record.
    memset(rec, 0xee, sizeof rec);
    KEXPECT_EQ(read_bytes(fd, rec, 200), 128);
    KEXPECT_EQ(rec[0].ssi_signo, static_cast<u32>(SIGUSR1));
    KEXPECT_EQ(rec[0].ssi_code, 0);
    KEXPECT_EQ(rec[0].ssi_pid, static_cast<u32>(get_current()->tgid));
    KEXPECT_EQ(rec[0].ssi_addr_lsb, 0);
    KEXPECT_EQ(rec[0].__pad[45], 0);
    // 256 bytes with one signal left: one record, without waiting.
    KEXPECT_EQ(read_bytes(fd, rec, 256), 128);
    KEXPECT_EQ(rec[0].ssi_signo, static_cast<u32>(SIGUSR2));
    KEXPECT_EQ(sigismember(&get_current()->pending.signal, SIGHUP), true);

    // An update keeps the descriptor; SIGKILL stays out of any set.
    mask = set_of(SIGHUP);
    KEXPECT_EQ(sys_signalfd4(fd, uaddr(&mask), sizeof mask, 0), fd);
    KEXPECT_EQ(read_bytes(fd, rec, 128), 128);
    KEXPECT_EQ(rec[0].ssi_signo, static_cast<u32>(SIGHUP));
    char name[64];
    (void)KEXPECT_STREQ(link_name(fd, name, sizeof name), "anon_inode:[signalfd]");

    KEXPECT_EQ(sys_signalfd4(-1, uaddr(&mask), sizeof mask, 0x1), -EINVAL);
    KEXPECT_EQ(sys_signalfd4(-1, uaddr(&mask), 8, 0), -EINVAL);
    KEXPECT_EQ(sys_signalfd4(20, uaddr(&mask), sizeof mask, 0), -EBADF);
    test_pipe p;
    KEXPECT_EQ(sys_signalfd4(p.r(), uaddr(&mask), sizeof mask, 0), -EINVAL);
  }));
}

KTEST(signalfd, reader_sleeps_until_a_signal_comes) {
  fds_fixture fx;
  task_struct* reader = nullptr;
  s32 got = 0;
  u32 signo = 0;
  int round = 0;
  KEXPECT(run_with_fds(
      [&] {
        catch_signal(SIGUSR1);
        block(set_of(SIGUSR1));
        sigset_t mask = set_of(SIGUSR1);
        s32 fd = sys_signalfd(-1, uaddr(&mask), sizeof mask);
        signalfd_siginfo rec;
        __atomic_store_n(&reader, get_current(), __ATOMIC_RELEASE);
        got = read_bytes(fd, &rec, sizeof rec);
        signo = rec.ssi_signo;
      },
      1000,
      [&] {
        if (__atomic_load_n(&reader, __ATOMIC_ACQUIRE) && ++round == 3) send_sig(SIGUSR1, reader, 0);
      }));
  KEXPECT_EQ(got, 128);
  KEXPECT_EQ(signo, static_cast<u32>(SIGUSR1));
}

}  // namespace
}  // namespace zelvo
