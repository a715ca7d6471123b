// User-mode helpers. Processes cannot be started yet, so a request is
// recorded, strings copied, and reported as started.
#include <stdarg.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

namespace zelvo {

namespace {

usermodehelper_request last_request;
int usermodehelper_disabled;

// Copies s into the record's text; null when it does not fit.
char* keep_string(size_t* used, const char* s) {
  size_t len = strlen(s) + 1;
  if (len > sizeof(last_request.text) - *used) return nullptr;
  char* copy = last_request.text + *used;
  memcpy(copy, s, len);
  *used += len;
  return copy;
}

void keep_list(size_t* used, char** dst, char* const* src) {
  int n = 0;
  for (; src && src[n] && n < usermodehelper_request::MAX_STRINGS; ++n) dst[n] = keep_string(used, src[n]);
  dst[n] = nullptr;
}

}  // namespace

int call_usermodehelper_fns(char* path, char** argv, char** envp, int wait,
                            int (*)(subprocess_info*, cred*), void (*)(subprocess_info*), void*) {
  if (__atomic_load_n(&usermodehelper_disabled, __ATOMIC_ACQUIRE)) return -EBUSY;
  size_t used = 0;
  last_request.count++;
  last_request.wait = wait;
  last_request.path = keep_string(&used, path);
  keep_list(&used, last_request.argv, argv);
  keep_list(&used, last_request.envp, envp);
  return 0;
}

const usermodehelper_request* usermodehelper_last_request() { return &last_request; }

workqueue* khelper_wq;

// Helpers start from their own workqueue, one at a time, with a rescuer so
// that a start never waits for memory that needs a helper to be freed.
void usermodehelper_init() {
  khelper_wq = alloc_workqueue("khelper", WQF_UNBOUND | WQF_MEM_RECLAIM, 1);
  BUG_ON(!khelper_wq);
}

void __usermodehelper_set_disable_depth(int depth) {
  __atomic_store_n(&usermodehelper_disabled, depth, __ATOMIC_RELEASE);
}

// Requests complete as they are made, so none is in progress to wait for.
int __usermodehelper_disable(int depth) {
  if (!depth) return -EINVAL;
  __usermodehelper_set_disable_depth(depth);
  return 0;
}

// The least form of module requests: the modprobe run is recorded like any
// other helper start.
int __request_module(bool wait, const char* fmt, ...) {
  char module_name[56];
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf(module_name, sizeof module_name, fmt, args);
  va_end(args);
  if (len >= static_cast<int>(sizeof module_name)) return -EINVAL;  // no module has such a name
  char modprobe[] = "/sbin/modprobe", quiet[] = "-q", dashes[] = "--";
  char* argv[] = {modprobe, quiet, dashes, module_name, nullptr};
  char home[] = "HOME=/", term[] = "TERM=zelvo", path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
  char* envp[] = {home, term, path, nullptr};
  return call_usermodehelper(modprobe, argv, envp, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
}

}  // namespace zelvo
