// Panic, oops brackets, warnings and the taint mask.
#pragma once

#include <zelvo/bug.h>

#include <zelvo/notifier.h>
#include <zelvo/types.h>

namespace zelvo {

// Taint flags: bit numbers in tainted_mask.
enum taint_flag : u32 {
  TAINT_FORCED_MODULE = 1,
  TAINT_UNSAFE_SMP = 2,
  TAINT_FORCED_RMMOD = 3,
  TAINT_MACHINE_CHECK = 4,
  TAINT_BAD_PAGE = 5,
  TAINT_USER = 6,
  TAINT_DIE = 7,
  TAINT_OVERRIDDEN_ACPI_TABLE = 8,
  TAINT_WARN = 9,
  TAINT_CRAP = 10,
  TAINT_FIRMWARE_WORKAROUND = 11,
  TAINT_OOT_MODULE = 12,
};

enum lockdep_state : int { LOCKDEP_STILL_OK = 0, LOCKDEP_NOW_UNRELIABLE = 1 };

extern int oops_in_progress;
extern int panic_timeout;
extern int panic_on_oops;
extern int pause_on_oops;
extern u64 oops_id;
extern long (*panic_blink)(int state);
extern atomic_notifier_head panic_notifier_list;

[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void panic_smp_self_stop();

void add_taint(u32 flag, int lockdep_ok);
int test_taint(u32 flag);
u32 get_taint();
const char* print_tainted();

int oops_may_print();
void oops_enter();
void oops_exit();
void print_oops_end_marker();
int init_oops_id();

void warn_slowpath_fmt(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void warn_slowpath_fmt_taint(const char* file, int line, u32 taint, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void warn_slowpath_null(const char* file, int line);

// Raises or lowers oops_in_progress around a crash report, so that the log
// and the consoles break their locks.
void bust_spinlocks(int yes);

// Lock debugging: off for good once a report made the lock state unreliable.
extern int debug_locks;
int debug_locks_off();

}  // namespace zelvo

#define WARN(condition, ...)                                                                         \
  ({                                                                                                 \
    bool __ret_warn_on = !!(condition);                                                              \
    if (__builtin_expect(__ret_warn_on, 0)) ::zelvo::warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__); \
    __ret_warn_on;                                                                                   \
  })
