// Per-process controls: the prctl call. The capability module answers its
// own options first.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/mm_types.h>
#include <zelvo/security.h>
#include <zelvo/signal.h>
#include <zelvo/string.h>
#include <zelvo/sys_info.h>

namespace zelvo {

namespace {

enum prctl_option : int {
  PR_SET_PDEATHSIG = 1,
  PR_GET_PDEATHSIG = 2,
  PR_GET_DUMPABLE = 3,
  PR_SET_DUMPABLE = 4,
  PR_GET_TIMING = 13,
  PR_SET_TIMING = 14,
  PR_SET_NAME = 15,
  PR_GET_NAME = 16,
  PR_SET_TIMERSLACK = 29,
  PR_GET_TIMERSLACK = 30,
  PR_MCE_KILL = 33,
  PR_MCE_KILL_GET = 34,
  PR_SET_CHILD_SUBREAPER = 36,
  PR_GET_CHILD_SUBREAPER = 37,
  PR_SET_NO_NEW_PRIVS = 38,
  PR_GET_NO_NEW_PRIVS = 39,
};

constexpr u32 PR_TIMING_STATISTICAL = 0;
constexpr u32 PR_MCE_KILL_CLEAR = 0, PR_MCE_KILL_SET = 1;
constexpr u32 PR_MCE_KILL_LATE = 0, PR_MCE_KILL_EARLY = 1, PR_MCE_KILL_DEFAULT = 2;

// The dumpable mode lives in the low two bits of the address space's
// flags; the program loader sets it too.
constexpr u32 MMF_DUMPABLE_MASK = 3;

s32 set_name(task_struct* me, u32 uname) {
  char comm[TASK_COMM_LEN];
  memset(comm, 0, sizeof comm);
  if (strncpy_from_user(comm, uname, TASK_COMM_LEN - 1) < 0) return -EFAULT;
  spin_lock(&me->alloc_lock);
  memcpy(me->comm, comm, TASK_COMM_LEN);
  spin_unlock(&me->alloc_lock);
  return 0;
}

s32 get_name(task_struct* me, u32 uname) {
  char comm[TASK_COMM_LEN];
  spin_lock(&me->alloc_lock);
  memcpy(comm, me->comm, TASK_COMM_LEN);
  spin_unlock(&me->alloc_lock);
  return copy_to_user(uname, comm, TASK_COMM_LEN) ? -EFAULT : 0;
}

s32 mce_kill(task_struct* me, u32 how, u32 policy, u32 arg4, u32 arg5) {
  if (arg4 | arg5) return -EINVAL;
  if (how == PR_MCE_KILL_CLEAR) {
    if (policy) return -EINVAL;
    me->flags &= ~TASK_F_MCE_PROCESS;
    return 0;
  }
  if (how != PR_MCE_KILL_SET) return -EINVAL;
  me->flags |= TASK_F_MCE_PROCESS;
  if (policy == PR_MCE_KILL_EARLY) me->flags |= TASK_F_MCE_EARLY;
  else if (policy == PR_MCE_KILL_LATE) me->flags &= ~TASK_F_MCE_EARLY;
  else if (policy == PR_MCE_KILL_DEFAULT) me->flags &= ~(TASK_F_MCE_EARLY | TASK_F_MCE_PROCESS);
  else return -EINVAL;
  return 0;
}

s32 mce_kill_get(const task_struct* me) {
  if (!(me->flags & TASK_F_MCE_PROCESS)) return PR_MCE_KILL_DEFAULT;
  return (me->flags & TASK_F_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
}

}  // namespace

s32 sys_prctl(s32 option, u32 arg2, u32 arg3, u32 arg4, u32 arg5) {
  int error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
  if (error != -ENOSYS) return error;
  task_struct* me = get_current();
  switch (option) {
    case PR_SET_PDEATHSIG:
      if (!valid_signal(static_cast<int>(arg2)) || arg2 > static_cast<u32>(_NSIG)) return -EINVAL;
      me->pdeath_signal = static_cast<int>(arg2);
      return 0;
    case PR_GET_PDEATHSIG:
      return put_user(static_cast<s32>(me->pdeath_signal), arg2);
    case PR_GET_DUMPABLE:
      // A thread without an address space has nothing to dump.
      return me->mm ? static_cast<s32>(me->mm->mm_flags & MMF_DUMPABLE_MASK) : -EINVAL;
    case PR_SET_DUMPABLE:
      if (arg2 > 1 || !me->mm) return -EINVAL;
      me->mm->mm_flags = (me->mm->mm_flags & ~MMF_DUMPABLE_MASK) | arg2;
      return 0;
    case PR_GET_TIMING:
      return PR_TIMING_STATISTICAL;
    case PR_SET_TIMING:
      return arg2 == PR_TIMING_STATISTICAL ? 0 : -EINVAL;
    case PR_SET_NAME:
      return set_name(me, arg2);
    case PR_GET_NAME:
      return get_name(me, arg2);
    case PR_SET_TIMERSLACK:
      me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
      return 0;
    case PR_GET_TIMERSLACK:
      return static_cast<s32>(me->timer_slack_ns);
    case PR_MCE_KILL:
      return mce_kill(me, arg2, arg3, arg4, arg5);
    case PR_MCE_KILL_GET:
      if (arg2 | arg3 | arg4 | arg5) return -EINVAL;
      return mce_kill_get(me);
    case PR_SET_CHILD_SUBREAPER:
      me->signal->is_child_subreaper = arg2 != 0;
      return 0;
    case PR_GET_CHILD_SUBREAPER:
      return put_user(static_cast<s32>(me->signal->is_child_subreaper), arg2);
    case PR_SET_NO_NEW_PRIVS:
      if (arg2 != 1 || arg3 || arg4 || arg5) return -EINVAL;
      me->no_new_privs = 1;  // never cleared
      return 0;
    case PR_GET_NO_NEW_PRIVS:
      if (arg2 || arg3 || arg4 || arg5) return -EINVAL;
      return me->no_new_privs;
    default:
      return -EINVAL;
  }
}

}  // namespace zelvo
