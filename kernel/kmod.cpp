// User-mode helpers: programs the kernel starts (modprobe, the uevent
// helper, request-key, core-dump pipes) as children of the "khelper"
// worker with clean credentials, optionally waiting for their start or
// their end; and module requests, which run modprobe.
#include <stdarg.h>
#include <asm/uaccess.h>
#include <zelvo/async.h>
#include <zelvo/binfmts.h>
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/cpumask.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/sched_calls.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/wait.h>
#include <zelvo/wait_child.h>

namespace zelvo {

workqueue* khelper_wq;
kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;
char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";

namespace {

int usermodehelper_disabled = UMH_DISABLED;
rw_semaphore umhelper_sem;
waitqueue_head usermodehelper_disabled_waitq = {
    {}, {&usermodehelper_disabled_waitq.task_list, &usermodehelper_disabled_waitq.task_list}};
atomic_t running_helpers;
waitqueue_head running_helpers_waitq = {{}, {&running_helpers_waitq.task_list, &running_helpers_waitq.task_list}};
spinlock umh_sysctl_lock;
// The helper child of a vfork-style start while the khelper worker waits
// for it to exec: a waiting request from it could never be served.
task_struct* kmod_thread_locker;

// Sleeps uninterruptibly until cond() holds or timeout jiffies passed: the
// time left (at least 1) or 0 on time-out.
template <typename Cond> long wait_until(waitqueue_head* q, Cond cond, long timeout) {
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  for (;;) {
    prepare_to_wait(q, &wait, TASK_UNINTERRUPTIBLE);
    if (cond()) {
      if (!timeout) timeout = 1;
      break;
    }
    if (!timeout) break;
    timeout = schedule_timeout(static_cast<s32>(timeout));
  }
  finish_wait(q, &wait);
  return timeout;
}

// ---- The trace of requests ---------------------------------------------------

usermodehelper_request last_request;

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

void record_request(const char* path, char** argv, char** envp, int wait) {
  size_t used = 0;
  last_request.count++;
  last_request.wait = wait;
  last_request.path = keep_string(&used, path);
  keep_list(&used, last_request.argv, argv);
  keep_list(&used, last_request.envp, envp);
}

// ---- The helper process ------------------------------------------------------

// argv or envp as exec takes them: a vector of 32-bit addresses and the
// strings, in one allocation in simulated RAM (the callers' strings may be
// anywhere). Null when memory runs out.
u32* exec_vector(char* const* strings) {
  u32 count = 0, bytes = 0;
  for (; strings && strings[count]; ++count) bytes += static_cast<u32>(strlen(strings[count])) + 1;
  auto* vec = static_cast<u32*>(kmalloc(4 * (count + 1) + bytes, GFP_KERNEL));
  if (!vec) return nullptr;
  char* text = reinterpret_cast<char*>(vec + count + 1);
  for (u32 i = 0; i < count; ++i) {
    size_t len = strlen(strings[i]) + 1;
    memcpy(text, strings[i], len);
    vec[i] = __user_copy_kaddr(text);
    text += len;
  }
  vec[count] = 0;
  return vec;
}

int exec_helper(subprocess_info* sub_info) {
  u32* argv = exec_vector(sub_info->argv);
  u32* envp = exec_vector(sub_info->envp);
  int ret = argv && envp ? 0 : -ENOMEM;
  if (!ret) {
    u32 old_fs = get_fs();
    set_fs(KERNEL_DS);  // the vectors are kernel memory
    ret = do_execve(sub_info->path, __user_copy_kaddr(argv), __user_copy_kaddr(envp));
    set_fs(old_fs);
  }
  kfree(argv);
  kfree(envp);
  return ret;
}

// The new process: clean signal handling and credentials, then the exec.
// On success it returns into the program; otherwise the error is the
// request's result and the process ends.
int ____call_usermodehelper(void* data) {
  auto* sub_info = static_cast<subprocess_info*>(data);
  task_struct* cur = get_current();
  spin_lock_irq(&cur->sighand->siglock);
  flush_signal_handlers(cur, true);
  spin_unlock_irq(&cur->sighand->siglock);
  set_cpus_allowed_ptr(cur, cpu_possible_mask);
  set_user_nice(cur, 0);
  // A worker started before the root was set up has no file-system
  // context of its own: the path is looked up from the first task's.
  if (!cur->fs) cur->fs = copy_fs_struct(&init_fs);
  // Likewise for descriptors: the exec walks the table to close the
  // close-on-exec ones, so a worker without one gets a copy of the first
  // task's.
  int retval = -ENOMEM;
  if (!cur->files) cur->files = dup_fd(&init_files, &retval);
  cred* nw = cur->files && cur->fs ? prepare_kernel_cred(cur) : nullptr;
  if (nw) {
    spin_lock(&umh_sysctl_lock);
    nw->cap_bset = cap_intersect(usermodehelper_bset, nw->cap_bset);
    nw->cap_inheritable = cap_intersect(usermodehelper_inheritable, nw->cap_inheritable);
    spin_unlock(&umh_sysctl_lock);
    retval = sub_info->init ? sub_info->init(sub_info, nw) : 0;
    if (retval) {
      abort_creds(nw);
    } else {
      commit_creds(nw);
      retval = exec_helper(sub_info);
      if (!retval) return 0;
    }
  }
  sub_info->retval = retval;
  do_exit(0);
}

void call_usermodehelper_freeinfo(subprocess_info* info) {
  if (info->cleanup) info->cleanup(info);
  kfree(info);
}

// Hands the result over: wakes the requester, or frees the request when
// a killable requester has already gone.
void umh_complete(subprocess_info* sub_info) {
  completion* comp = __atomic_exchange_n(&sub_info->complete, nullptr, __ATOMIC_ACQ_REL);
  if (comp) complete(comp);
  else call_usermodehelper_freeinfo(sub_info);
}

// A kernel thread that starts the helper as its child and waits for it,
// so that the request gets the helper's wait status.
int wait_for_helper(void* data) {
  auto* sub_info = static_cast<subprocess_info*>(data);
  task_struct* cur = get_current();
  spin_lock_irq(&cur->sighand->siglock);
  cur->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
  spin_unlock_irq(&cur->sighand->siglock);
  long pid = kernel_thread(____call_usermodehelper, sub_info, SIGCHLD);
  if (pid < 0) {
    sub_info->retval = static_cast<int>(pid);
  } else {
    s32 status = -ECHILD;  // on this thread's stack, in simulated RAM
    u32 old_fs = get_fs();
    set_fs(KERNEL_DS);
    sys_wait4(static_cast<int>(pid), __user_copy_kaddr(&status), 0, 0);
    set_fs(old_fs);
    // A helper that ended with 0 keeps the result it may have set (an
    // exec failure).
    if (status) sub_info->retval = status;
  }
  umh_complete(sub_info);
  do_exit(0);
}

int call_helper(void* data) {
  kmod_thread_locker = get_current();
  return ____call_usermodehelper(data);
}

// The khelper work: starts the helper, as a vfork child (the worker waits
// for its exec) unless the requester waits for the end.
void __call_usermodehelper(work_struct* work) {
  subprocess_info* sub_info = container_of(work, subprocess_info, work);
  int wait = sub_info->wait & ~UMH_KILLABLE;
  long pid;
  if (wait == UMH_WAIT_PROC) {
    pid = kernel_thread(wait_for_helper, sub_info, CLONE_FS | CLONE_FILES | SIGCHLD);
  } else {
    pid = kernel_thread(call_helper, sub_info, CLONE_VFORK | SIGCHLD);
    kmod_thread_locker = nullptr;
  }
  if (wait == UMH_NO_WAIT) {
    call_usermodehelper_freeinfo(sub_info);
    return;
  }
  if (wait == UMH_WAIT_PROC && pid > 0) return;  // the waiter reports
  if (pid < 0) sub_info->retval = static_cast<int>(pid);
  umh_complete(sub_info);
}

void helper_finished() {
  if (atomic_dec_return(&running_helpers) == 0) wake_up(&running_helpers_waitq);
}

}  // namespace

int call_usermodehelper_fns(char* path, char** argv, char** envp, int wait,
                            int (*init)(subprocess_info*, cred*), void (*cleanup)(subprocess_info*), void* data) {
  auto* sub_info =
      static_cast<subprocess_info*>(kzalloc(sizeof(subprocess_info), wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL));
  if (!sub_info) return -ENOMEM;
  INIT_WORK(&sub_info->work, __call_usermodehelper);
  sub_info->path = path;
  sub_info->argv = argv;
  sub_info->envp = envp;
  sub_info->init = init;
  sub_info->cleanup = cleanup;
  sub_info->data = data;
  atomic_inc(&running_helpers);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);

  int retval = 0;
  if (!path) retval = -EINVAL;
  else if (path[0]) record_request(path, argv, envp, wait);
  if (!retval && path[0]) {
    if (!khelper_wq || __atomic_load_n(&usermodehelper_disabled, __ATOMIC_ACQUIRE)) retval = -EBUSY;
    // The worker waits for this very task to exec: it cannot start another.
    else if (wait != UMH_NO_WAIT && get_current() == kmod_thread_locker) retval = -EBUSY;
  }
  if (retval || !path[0]) {
    call_usermodehelper_freeinfo(sub_info);
    helper_finished();
    return retval;
  }

  completion done;
  init_completion(&done);
  sub_info->complete = &done;
  sub_info->wait = wait;
  queue_work(khelper_wq, &sub_info->work);
  if (wait == UMH_NO_WAIT) {  // the worker frees the request
    helper_finished();
    return 0;
  }
  if (wait & UMH_KILLABLE) {
    retval = wait_for_completion_killable(&done);
    if (retval) {
      // Whoever clears the pointer first decides who frees the request.
      if (__atomic_exchange_n(&sub_info->complete, nullptr, __ATOMIC_ACQ_REL)) {
        helper_finished();
        return retval;
      }
      wait_for_completion(&done);  // the helper side has just finished
    }
  } else {
    wait_for_completion(&done);
  }
  retval = sub_info->retval;
  call_usermodehelper_freeinfo(sub_info);
  helper_finished();
  return retval;
}

const usermodehelper_request* usermodehelper_last_request() { return &last_request; }

// Helpers start from their own workqueue, one at a time, with a rescuer so
// that a start never waits for memory that needs a helper to be freed.
void usermodehelper_init() {
  khelper_wq = alloc_workqueue("khelper", WQF_UNBOUND | WQF_MEM_RECLAIM, 1);
  BUG_ON(!khelper_wq);
}

// ---- Enabling and disabling --------------------------------------------------

int usermodehelper_read_trylock() {
  int ret = 0;
  down_read(&umhelper_sem);
  for (;;) {
    int state = __atomic_load_n(&usermodehelper_disabled, __ATOMIC_ACQUIRE);
    if (state == UMH_ENABLED) break;
    if (state == UMH_DISABLED) {
      ret = -EAGAIN;
      break;
    }
    up_read(&umhelper_sem);
    wait_event_interruptible(&usermodehelper_disabled_waitq, [] {
      return __atomic_load_n(&usermodehelper_disabled, __ATOMIC_ACQUIRE) != UMH_FREEZING;
    });
    down_read(&umhelper_sem);
  }
  if (ret) up_read(&umhelper_sem);
  return ret;
}

long usermodehelper_read_lock_wait(long timeout) {
  if (timeout < 0) return -EINVAL;
  down_read(&umhelper_sem);
  while (__atomic_load_n(&usermodehelper_disabled, __ATOMIC_ACQUIRE) != UMH_ENABLED) {
    up_read(&umhelper_sem);
    timeout = wait_until(
        &usermodehelper_disabled_waitq,
        [] { return __atomic_load_n(&usermodehelper_disabled, __ATOMIC_ACQUIRE) == UMH_ENABLED; }, timeout);
    if (!timeout) return 0;
    down_read(&umhelper_sem);
  }
  return timeout;
}

void usermodehelper_read_unlock() { up_read(&umhelper_sem); }

void __usermodehelper_set_disable_depth(int depth) {
  down_write(&umhelper_sem);
  __atomic_store_n(&usermodehelper_disabled, depth, __ATOMIC_RELEASE);
  wake_up_all(&usermodehelper_disabled_waitq);
  up_write(&umhelper_sem);
}

int __usermodehelper_disable(int depth) {
  if (!depth) return -EINVAL;
  down_write(&umhelper_sem);
  __atomic_store_n(&usermodehelper_disabled, depth, __ATOMIC_RELEASE);
  up_write(&umhelper_sem);
  // Starts already past the check finish; wait for them, a while.
  long left = wait_until(&running_helpers_waitq, [] { return atomic_read(&running_helpers) == 0; }, 5000);
  if (left) return 0;
  __usermodehelper_set_disable_depth(UMH_ENABLED);
  return -EAGAIN;
}

// ---- The capability sysctls -------------------------------------------------

namespace {
constexpr uintptr_t CAP_ROW_BSET = 1, CAP_ROW_INHERITABLE = 2;
}

// Bits can only be removed: a write leaves the intersection of the set and
// the value written (two words, least significant first).
int proc_cap_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE))) return -EPERM;
  kernel_cap_t* set = nullptr;
  auto which = reinterpret_cast<uintptr_t>(table->data);
  if (which == CAP_ROW_BSET) set = &usermodehelper_bset;
  else if (which == CAP_ROW_INHERITABLE) set = &usermodehelper_inheritable;
  BUG_ON(!set);
  u32 cap[2];
  spin_lock(&umh_sysctl_lock);
  cap[0] = set->cap[0];
  cap[1] = set->cap[1];
  spin_unlock(&umh_sysctl_lock);
  ctl_table t = *table;
  t.data = cap;
  int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
  if (err < 0) return err;
  if (write) {
    spin_lock(&umh_sysctl_lock);
    *set = cap_intersect(*set, kernel_cap_t{{cap[0], cap[1]}});
    spin_unlock(&umh_sysctl_lock);
  }
  return 0;
}

ctl_table usermodehelper_table[] = {
    {"bset", reinterpret_cast<void*>(CAP_ROW_BSET), 2 * sizeof(u32), 0600, nullptr, proc_cap_handler, nullptr,
     nullptr, nullptr},
    {"inheritable", reinterpret_cast<void*>(CAP_ROW_INHERITABLE), 2 * sizeof(u32), 0600, nullptr, proc_cap_handler,
     nullptr, nullptr, nullptr},
    {},
};

// ---- Module requests ---------------------------------------------------------

namespace {

atomic_t kmod_concurrent;
int kmod_loop_msg;
constexpr int MAX_KMOD_CONCURRENT = 50;
constexpr size_t MODULE_NAME_LEN = 60;

char* const modprobe_envp[] = {const_cast<char*>("HOME=/"), const_cast<char*>("TERM=zelvo"),
                               const_cast<char*>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr};

void free_modprobe_argv(subprocess_info* info) {
  kfree(info->argv[3]);  // the module name
  kfree(info->argv);
}

int call_modprobe(char* module_name, int wait) {
  auto** argv = static_cast<char**>(kmalloc(5 * sizeof(char*), GFP_KERNEL));
  char* name = kstrdup(module_name, GFP_KERNEL);
  if (!argv || !name) {
    kfree(argv);
    kfree(name);
    return -ENOMEM;
  }
  argv[0] = modprobe_path;
  argv[1] = const_cast<char*>("-q");
  argv[2] = const_cast<char*>("--");
  argv[3] = name;
  argv[4] = nullptr;
  return call_usermodehelper_fns(modprobe_path, argv, const_cast<char**>(modprobe_envp), wait | UMH_KILLABLE, nullptr,
                                 free_modprobe_argv, nullptr);
}

}  // namespace

int __request_module(bool wait, const char* fmt, ...) {
  // An asynchronous call waiting for modprobe can deadlock with module
  // loading, which waits for asynchronous calls.
  WARN_ON_ONCE(wait && current_is_async());
  char module_name[MODULE_NAME_LEN];
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf(module_name, sizeof module_name, fmt, args);
  va_end(args);
  if (len >= static_cast<int>(MODULE_NAME_LEN)) return -ENAMETOOLONG;

  int max_modprobes = max_threads / 2 < MAX_KMOD_CONCURRENT ? max_threads / 2 : MAX_KMOD_CONCURRENT;
  if (atomic_add_return(1, &kmod_concurrent) > max_modprobes) {
    // Every modprobe asking for another module: say so a few times.
    if (kmod_loop_msg < 5) {
      printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
      kmod_loop_msg++;
    }
    atomic_sub(1, &kmod_concurrent);
    return -ENOMEM;
  }
  int ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
  atomic_sub(1, &kmod_concurrent);
  return ret;
}

}  // namespace zelvo
