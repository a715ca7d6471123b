// Starting user-space helper programs from the kernel, and module requests
// (modprobe) on top of that.
#pragma once

#include <zelvo/capability.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct completion;
struct cred;
struct ctl_table;

enum umh_wait : int {
  UMH_NO_WAIT = 0,    // do not wait at all
  UMH_WAIT_EXEC = 1,  // wait until the program has been started
  UMH_WAIT_PROC = 2,  // wait until it has ended
  UMH_KILLABLE = 4,   // with one of the two above: a fatal signal ends the wait
};

// One helper request, from call_usermodehelper_fns until whoever finishes
// last frees it.
struct subprocess_info {
  work_struct work;
  completion* complete;  // the requester's; exchanged to null by whoever finishes first
  char* path;
  char** argv;
  char** envp;
  int wait;
  int retval;
  int (*init)(subprocess_info* info, cred* new_cred);
  void (*cleanup)(subprocess_info* info);
  void* data;
};

// Starts path with the null-terminated argv and envp from the helper
// workqueue, as a child of a kernel worker with clean credentials. wait
// chooses how long to wait; the result is 0, the program's wait status
// (UMH_WAIT_PROC), or a negative error (the exec's among them). init runs
// in the new process before the exec, cleanup when the request is freed.
int call_usermodehelper_fns(char* path, char** argv, char** envp, int wait,
                            int (*init)(subprocess_info* info, cred* new_cred),
                            void (*cleanup)(subprocess_info* info), void* data);
inline int call_usermodehelper(char* path, char** argv, char** envp, int wait) {
  return call_usermodehelper_fns(path, argv, envp, wait, nullptr, nullptr, nullptr);
}

// A trace of the requests made (whether they could start or not), for
// whoever wants to see what was asked for: the last one is kept, copied.
struct usermodehelper_request {
  static constexpr int MAX_STRINGS = 48;
  u32 count;  // requests made so far
  int wait;
  char* path;
  char* argv[MAX_STRINGS + 1];
  char* envp[MAX_STRINGS + 1];
  char text[4096];  // the copied strings
};

const usermodehelper_request* usermodehelper_last_request();

// Helper starts are refused unless enabled: 1 while the system freezes,
// 2 at start-up until the initcalls run, and again as the system goes down.
inline constexpr int UMH_ENABLED = 0;
inline constexpr int UMH_FREEZING = 1;
inline constexpr int UMH_DISABLED = 2;
extern workqueue* khelper_wq;
void __usermodehelper_set_disable_depth(int depth);
// Creates the helpers' workqueue; start-up calls it before the driver model.
void usermodehelper_init();
// Disables helper starts and waits up to 5000 jiffies for the starts in
// progress: 0, -EINVAL for depth 0, or -EAGAIN (helpers enabled again)
// when they do not finish in time.
int __usermodehelper_disable(int depth);

// The read side for users that must not race with disabling (the firmware
// loader): 0 with the lock held once helpers are enabled, -EAGAIN while
// they are disabled; the time left or 0 on time-out; then the unlock.
int usermodehelper_read_trylock();
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();

// The capability sets every helper's bounding and inheritable sets are cut
// down to; the sysctls "bset" and "inheritable" only remove bits.
extern kernel_cap_t usermodehelper_bset;
extern kernel_cap_t usermodehelper_inheritable;
int proc_cap_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
extern ctl_table usermodehelper_table[];

// The program module requests run (sysctl "modprobe").
inline constexpr int KMOD_PATH_LEN = 256;
extern char modprobe_path[KMOD_PATH_LEN];

// Asks user space to load the module named by fmt: runs modprobe_path
// "-q -- name", waiting for it to end when wait is set (else until it has
// started). modprobe's wait status, or a negative error.
int __request_module(bool wait, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelvo
