// Signal data: numbers and their default-action classes, signal sets,
// signal information, queued signals, pending sets, handler-table entries
// and the process signal flags. The functions that use them are in
// kernel/signal.cpp.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct user_struct;

// ---- Numbers (this architecture's user interface) ----------------------------

inline constexpr int SIGHUP = 1;
inline constexpr int SIGINT = 2;
inline constexpr int SIGQUIT = 3;
inline constexpr int SIGILL = 4;
inline constexpr int SIGTRAP = 5;
inline constexpr int SIGABRT = 6;
inline constexpr int SIGEMT = 7;
inline constexpr int SIGFPE = 8;
inline constexpr int SIGKILL = 9;
inline constexpr int SIGBUS = 10;
inline constexpr int SIGSEGV = 11;
inline constexpr int SIGSYS = 12;
inline constexpr int SIGPIPE = 13;
inline constexpr int SIGALRM = 14;
inline constexpr int SIGTERM = 15;
inline constexpr int SIGUSR1 = 16;
inline constexpr int SIGUSR2 = 17;
inline constexpr int SIGCHLD = 18;
inline constexpr int SIGPWR = 19;
inline constexpr int SIGWINCH = 20;
inline constexpr int SIGURG = 21;
inline constexpr int SIGIO = 22;
inline constexpr int SIGSTOP = 23;
inline constexpr int SIGTSTP = 24;
inline constexpr int SIGCONT = 25;
inline constexpr int SIGTTIN = 26;
inline constexpr int SIGTTOU = 27;
inline constexpr int SIGVTALRM = 28;
inline constexpr int SIGPROF = 29;
inline constexpr int SIGXCPU = 30;
inline constexpr int SIGXFSZ = 31;
inline constexpr int SIGRTMIN = 32;
inline constexpr int _NSIG = 128;  // valid numbers are 1.._NSIG
inline constexpr int _NSIG_BPW = 32;
inline constexpr int _NSIG_WORDS = _NSIG / _NSIG_BPW;

// Default-action classes over the first word of a set (bit n-1 = signal n);
// real-time signals belong to none and terminate by default.
inline constexpr u32 SIG_KERNEL_IGNORE_MASK = 0x011A0000;
inline constexpr u32 SIG_KERNEL_STOP_MASK = 0x06C00000;
inline constexpr u32 SIG_KERNEL_COREDUMP_MASK = 0x60000EFC;
inline constexpr u32 SIG_KERNEL_ONLY_MASK = 0x00400100;
inline constexpr u32 SYNCHRONOUS_MASK = 0x00000E98;

inline constexpr bool sig_in_class(int sig, u32 mask) { return sig >= 1 && sig < 32 && (mask >> (sig - 1)) & 1; }
inline constexpr bool sig_kernel_ignore(int sig) { return sig_in_class(sig, SIG_KERNEL_IGNORE_MASK); }
inline constexpr bool sig_kernel_stop(int sig) { return sig_in_class(sig, SIG_KERNEL_STOP_MASK); }
inline constexpr bool sig_kernel_coredump(int sig) { return sig_in_class(sig, SIG_KERNEL_COREDUMP_MASK); }
inline constexpr bool sig_kernel_only(int sig) { return sig_in_class(sig, SIG_KERNEL_ONLY_MASK); }
inline constexpr bool valid_signal(int sig) { return sig >= 0 && sig <= _NSIG; }

// ---- Sets ----------------------------------------------------------------------

// Four 32-bit words; bit n-1 stands for signal n.
struct sigset_t {
  u32 sig[_NSIG_WORDS];
};
static_assert(sizeof(sigset_t) == 16);

inline void sigemptyset(sigset_t* set) {
  for (u32& w : set->sig) w = 0;
}
inline void sigfillset(sigset_t* set) {
  for (u32& w : set->sig) w = ~0u;
}
inline void sigaddset(sigset_t* set, int sig) {
  set->sig[(sig - 1) / _NSIG_BPW] |= 1u << ((sig - 1) % _NSIG_BPW);
}
inline void sigdelset(sigset_t* set, int sig) {
  set->sig[(sig - 1) / _NSIG_BPW] &= ~(1u << ((sig - 1) % _NSIG_BPW));
}
inline bool sigismember(const sigset_t* set, int sig) {
  return (set->sig[(sig - 1) / _NSIG_BPW] >> ((sig - 1) % _NSIG_BPW)) & 1;
}
inline bool sigisemptyset(const sigset_t* set) {
  for (u32 w : set->sig)
    if (w) return false;
  return true;
}

// ---- Signal information (the 128-byte user layout) ----------------------------------

inline constexpr int SI_MAX_SIZE = 128;
inline constexpr int SI_PAD_SIZE = SI_MAX_SIZE / 4 - 3;

// Inside the kernel a non-negative si_code carries its union class in the
// upper 16 bits; user space sees the low 16 bits, sign-extended.
inline constexpr s32 __SI_KILL = 0 << 16;
inline constexpr s32 __SI_TIMER = 1 << 16;
inline constexpr s32 __SI_POLL = 2 << 16;
inline constexpr s32 __SI_FAULT = 3 << 16;
inline constexpr s32 __SI_CHLD = 4 << 16;
inline constexpr s32 __SI_RT = 5 << 16;
inline constexpr s32 __SI_MESGQ = 6 << 16;
inline constexpr s32 __SI_SYS = 7 << 16;

inline constexpr s32 SI_USER = 0;
inline constexpr s32 SI_KERNEL = 0x80;
inline constexpr s32 SI_TIMER = -3;
inline constexpr s32 SI_TKILL = -6;

inline constexpr s32 CLD_EXITED = __SI_CHLD | 1;
inline constexpr s32 CLD_KILLED = __SI_CHLD | 2;
inline constexpr s32 CLD_DUMPED = __SI_CHLD | 3;
inline constexpr s32 CLD_TRAPPED = __SI_CHLD | 4;
inline constexpr s32 CLD_STOPPED = __SI_CHLD | 5;
inline constexpr s32 CLD_CONTINUED = __SI_CHLD | 6;

// A user value carried by a queued signal.
union sigval_t {
  s32 sival_int;
  u32 sival_ptr;  // a user address
};

struct siginfo {
  s32 si_signo;
  s32 si_code;
  s32 si_errno;
  union {
    s32 _pad[SI_PAD_SIZE];
    struct {
      s32 _pid;
      u32 _uid;
    } _kill;
    struct {
      s32 _tid;
      s32 _overrun;
      sigval_t _sigval;
      s32 _sys_private;  // re-arming state of the POSIX timer
    } _timer;
    struct {
      s32 _pid;
      u32 _uid;
      sigval_t _sigval;
    } _rt;
    struct {
      s32 _pid;
      u32 _uid;
      s32 _status;
      s32 _utime;  // 1/100 s
      s32 _stime;
    } _sigchld;
    struct {
      u32 _addr;
      s16 _addr_lsb;
    } _sigfault;
    struct {
      s32 _band;
      s32 _fd;
    } _sigpoll;
  } _sifields;
};
static_assert(sizeof(siginfo) == SI_MAX_SIZE);
static_assert(offsetof(siginfo, si_code) == 4);
static_assert(offsetof(siginfo, si_errno) == 8);
static_assert(offsetof(siginfo, _sifields) == 12);
static_assert(offsetof(siginfo, _sifields._sigchld._status) == 20);
static_assert(offsetof(siginfo, _sifields._sigchld._stime) == 28);

// Bytes copied for a kernel-generated siginfo: the three header words and
// the child union.
inline constexpr u32 SI_SHORT_SIZE = 32;

// Special siginfo arguments passed instead of a pointer.
inline siginfo* const SEND_SIG_NOINFO = nullptr;
inline siginfo* SEND_SIG_PRIV_ptr() { return reinterpret_cast<siginfo*>(uintptr_t{1}); }
inline siginfo* SEND_SIG_FORCED_ptr() { return reinterpret_cast<siginfo*>(uintptr_t{2}); }
inline bool is_si_special(const siginfo* info) { return reinterpret_cast<uintptr_t>(info) <= 2; }

// ---- Queued signals and pending sets ----------------------------------------------

inline constexpr u32 SIGQUEUE_PREALLOC = 1;  // belongs to a POSIX timer

struct sigqueue {
  list_head list;
  u32 flags;
  siginfo info;
  user_struct* user;  // charged for the entry
};

// Pending signals: queued entries and the set of their numbers. A classic
// signal is pending at most once per set.
struct sigpending {
  list_head list;
  sigset_t signal;
};

inline void init_sigpending(sigpending* p) {
  sigemptyset(&p->signal);
  INIT_LIST_HEAD(&p->list);
}

// ---- Handler-table entries ---------------------------------------------------------

// Handler values: default, ignore, handled by a kernel thread itself;
// anything else is a user handler address.
inline constexpr u32 SIG_DFL = 0;
inline constexpr u32 SIG_IGN = 1;
inline constexpr u32 SIG_KTHREAD = 2;

inline constexpr u32 SA_NOCLDSTOP = 0x1;
inline constexpr u32 SA_SIGINFO = 0x8;
inline constexpr u32 SA_NOCLDWAIT = 0x10000;
inline constexpr u32 SA_ONSTACK = 0x08000000;
inline constexpr u32 SA_RESTART = 0x10000000;
inline constexpr u32 SA_NODEFER = 0x40000000;
inline constexpr u32 SA_RESETHAND = 0x80000000;

// One entry of a handler table: flags word, handler, mask, in this order.
struct sigaction {
  u32 sa_flags;
  u32 sa_handler;  // SIG_DFL, SIG_IGN, SIG_KTHREAD or a user address
  sigset_t sa_mask;
};

struct k_sigaction {
  struct sigaction sa;
};

// ---- Process signal flags (signal_struct.flags) -------------------------------------

inline constexpr u32 SIGNAL_F_STOPPED = 0x1;
inline constexpr u32 SIGNAL_F_CONTINUED = 0x2;
inline constexpr u32 SIGNAL_F_GROUP_EXIT = 0x4;
inline constexpr u32 SIGNAL_F_CLD_STOPPED = 0x10;
inline constexpr u32 SIGNAL_F_CLD_CONTINUED = 0x20;
inline constexpr u32 SIGNAL_F_UNKILLABLE = 0x40;

// ---- Job-control bits (task_struct.jobctl) ------------------------------------------

inline constexpr u32 JOB_STOP_SIGMASK = 0xFFFF;
inline constexpr u32 JOB_STOP_DEQUEUED = 0x10000;
inline constexpr u32 JOB_STOP_PENDING = 0x20000;
inline constexpr u32 JOB_STOP_CONSUME = 0x40000;
inline constexpr u32 JOB_TRAP_STOP = 0x80000;
inline constexpr u32 JOB_TRAP_NOTIFY = 0x100000;
inline constexpr u32 JOB_TRAPPING = 0x200000;
inline constexpr u32 JOB_LISTENING = 0x400000;
inline constexpr u32 JOB_PENDING_MASK = JOB_STOP_PENDING | JOB_TRAP_STOP | JOB_TRAP_NOTIFY;

}  // namespace zelvo
