// Starting user-space helper programs from the kernel.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct cred;
struct subprocess_info;

enum umh_wait : int {
  UMH_NO_WAIT = 0,    // do not wait at all
  UMH_WAIT_EXEC = 1,  // wait until the program has been started
  UMH_WAIT_PROC = 2,  // wait until it has ended
};

// Starts path with the null-terminated argv and envp from the helper
// worker; 0 or the negative error of starting it.
int call_usermodehelper_fns(char* path, char** argv, char** envp, int wait,
                            int (*init)(subprocess_info* info, cred* new_cred),
                            void (*cleanup)(subprocess_info* info), void* data);
inline int call_usermodehelper(char* path, char** argv, char** envp, int wait) {
  return call_usermodehelper_fns(path, argv, envp, wait, nullptr, nullptr, nullptr);
}

// Until processes can be started, each request is recorded instead: the
// last one is kept here, copied, for whoever wants to see what would run.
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

// Helper starts are refused while disabled (depth 1: until enabled again,
// depth 2: for good, as the system goes down).
inline constexpr int UMH_ENABLED = 0;
inline constexpr int UMH_FREEZING = 1;
inline constexpr int UMH_DISABLED = 2;
void __usermodehelper_set_disable_depth(int depth);
// Creates the helpers' workqueue; start-up calls it before the driver model.
void usermodehelper_init();
// Disables helper starts; 0 (no start is ever left running here).
int __usermodehelper_disable(int depth);

// Asks user space to load the module named by fmt: runs "/sbin/modprobe
// -q -- name", waiting for it to end when wait is set. 0 or an error.
int __request_module(bool wait, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelvo
