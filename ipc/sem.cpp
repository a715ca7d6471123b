// Semaphore sets: atomic multi-operation semop with sleeping and undo
// adjustments reversed when a process exits.
//
// The table mutex guards every set, sleeper and undo record. A sleeper
// registers its operations on its set (for GETNCNT and GETZCNT) and sleeps
// until the set changes; every change bumps the set's generation and wakes
// its sleepers, which then try their operations again.
#include <zelvo/ipc.h>

#include "util.h"
#include "proc.h"

#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/list.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/sys_identity.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>
#include <zelvo/wait.h>

namespace zelvo {

struct sem_undo_list {
  int refcnt;  // under the semaphore table mutex
  list_head list_proc;  // sem_undo records, most recently used first
};

namespace {

constexpr int SEMVMX = 32767;
constexpr int SEMAEM = 32767;
constexpr int SEM_UNDO = 0x1000;
constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15;
constexpr int SETVAL = 16, SETALL = 17, SEM_STAT = 18, SEM_INFO = 19;
constexpr u32 SEMOPM_FAST = 64;
constexpr int SEMMSL_FAST = 256;

struct sembuf {
  u16 sem_num;
  s16 sem_op;
  s16 sem_flg;
};
static_assert(sizeof(sembuf) == 6);

struct sem {
  int semval;
  int sempid;
};

// A sleeping semop's operations, seen by GETNCNT and GETZCNT.
struct sem_queue {
  list_head link;
  const sembuf* sops;
  u32 nsops;
};

struct sem_undo {
  list_head list_proc;  // on the process's undo list
  list_head list_id;  // on the set's undo list
  int semid;  // -1 once the set is removed
  short* semadj;
};

struct sem_array {
  kern_ipc_perm perm;
  u32 otime, ctime;
  int nsems;
  list_head sleepers;
  list_head undos;
  u32 gen;
  waitqueue_head wait;
  sem sems[];
};

ipc_ids& sem_ids() { return init_ipc_ns.ids[IPC_SEM_IDS]; }
sem_array* to_set(kern_ipc_perm* p) { return reinterpret_cast<sem_array*>(p); }

void free_set(kern_ipc_perm* p) { kfree(p); }

void set_changed(sem_array* sma) {
  __atomic_add_fetch(&sma->gen, 1, __ATOMIC_RELEASE);
  wake_up_all(&sma->wait);
}

int newary(ipc_namespace* ns, ipc_ids* ids, ipc_params* params) {
  int nsems = params->extra;
  if (!nsems) return -EINVAL;
  if (ns->used_sems + nsems > ns->sem_ctls[1]) return -ENOSPC;
  u32 size = sizeof(sem_array) + static_cast<u32>(nsems) * sizeof(sem);
  auto* sma = static_cast<sem_array*>(kzalloc(size, GFP_KERNEL));
  if (!sma) return -ENOMEM;
  sma->perm.mode = static_cast<u16>(params->flg & 0777);
  sma->perm.key = params->key;
  sma->perm.free = free_set;
  sma->nsems = nsems;
  INIT_LIST_HEAD(&sma->sleepers);
  INIT_LIST_HEAD(&sma->undos);
  init_waitqueue_head(&sma->wait);
  int index = ipc_addid(ids, &sma->perm, ns->sem_ctls[3]);
  if (index < 0) {
    kfree(sma);
    return index;
  }
  ns->used_sems += nsems;
  sma->ctime = get_seconds();
  return sma->perm.id;
}

int sem_more_checks(kern_ipc_perm* p, ipc_params* params) {
  return params->extra > to_set(p)->nsems ? -EINVAL : 0;
}

// Applies all operations or none: 0, 1 to sleep, -EAGAIN or -ERANGE.
int try_atomic_semop(sem_array* sma, const sembuf* sops, u32 nsops, sem_undo* un, int pid) {
  u32 i;
  int result = 0;
  for (i = 0; i < nsops; ++i) {
    const sembuf& op = sops[i];
    sem& s = sma->sems[op.sem_num];
    int v = s.semval;
    if (op.sem_op == 0 && v != 0) {
      result = (op.sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
      break;
    }
    v += op.sem_op;
    if (v < 0) {
      result = (op.sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
      break;
    }
    if (v > SEMVMX) {
      result = -ERANGE;
      break;
    }
    if (op.sem_flg & SEM_UNDO) {
      int adj = un->semadj[op.sem_num] - op.sem_op;
      if (adj < -SEMAEM - 1 || adj > SEMAEM) {
        result = -ERANGE;
        break;
      }
    }
    s.semval = v;
  }
  if (result) {
    while (i-- > 0) sma->sems[sops[i].sem_num].semval -= sops[i].sem_op;
    return result;
  }
  for (i = nsops; i-- > 0;) {
    sma->sems[sops[i].sem_num].sempid = pid;
    if (sops[i].sem_flg & SEM_UNDO) un->semadj[sops[i].sem_num] = static_cast<short>(un->semadj[sops[i].sem_num] - sops[i].sem_op);
  }
  return 0;
}

// The caller's undo record for semid, made on demand (table locked): the
// record, or an error (-ENOMEM, -EIDRM).
sem_undo* find_alloc_undo(sem_array* sma, int semid) {
  task_struct* cur = get_current();
  sem_undo_list* ulp = cur->sysvsem;
  if (!ulp) {
    ulp = static_cast<sem_undo_list*>(kzalloc(sizeof *ulp, GFP_KERNEL));
    if (!ulp) return static_cast<sem_undo*>(ERR_PTR(-ENOMEM));
    ulp->refcnt = 1;
    INIT_LIST_HEAD(&ulp->list_proc);
    cur->sysvsem = ulp;
  }
  sem_undo* un;
  list_for_each_entry(un, &ulp->list_proc, list_proc) {
    if (un->semid == semid) {
      list_move(&un->list_proc, &ulp->list_proc);
      return un;
    }
  }
  u32 size = sizeof(sem_undo) + static_cast<u32>(sma->nsems) * sizeof(short);
  un = static_cast<sem_undo*>(kzalloc(size, GFP_KERNEL));
  if (!un) return static_cast<sem_undo*>(ERR_PTR(-ENOMEM));
  un->semadj = reinterpret_cast<short*>(un + 1);
  un->semid = semid;
  list_add(&un->list_proc, &ulp->list_proc);
  list_add(&un->list_id, &sma->undos);
  return un;
}

// Sleeps until the set changes, the deadline (absolute monotonic time, or
// none) passes or a signal arrives; the table lock is dropped meanwhile. 0,
// -EIDRM, -EAGAIN (timed out) or -EINTR.
int sleep_on_set(sem_array* sma, sem_queue* q, const ktime_t* deadline) {
  u32 gen = __atomic_load_n(&sma->gen, __ATOMIC_ACQUIRE);
  list_add_tail(&q->link, &sma->sleepers);
  ipc_getref(&sma->perm);
  mutex_unlock(&sem_ids().rw_mutex);
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  int ret = 0;
  bool expired = false;
  for (;;) {
    prepare_to_wait(&sma->wait, &wait, TASK_INTERRUPTIBLE);
    if (__atomic_load_n(&sma->gen, __ATOMIC_ACQUIRE) != gen) break;
    if (signal_pending(get_current())) {
      ret = -EINTR;
      break;
    }
    if (!deadline) {
      schedule();
      continue;
    }
    if (expired) {
      ret = -EAGAIN;
      break;
    }
    ktime_t now = ktime_get();
    if (!ktime_before(now, *deadline)) {
      expired = true;
      continue;
    }
    ktime_t left = ktime_sub(*deadline, now);
    expired = schedule_hrtimeout(&left, HRTIMER_MODE_REL) == 0;
  }
  finish_wait(&sma->wait, &wait);
  mutex_lock(&sem_ids().rw_mutex);
  list_del(&q->link);
  bool deleted = sma->perm.deleted;
  ipc_putref(&sma->perm);
  return deleted ? -EIDRM : ret;
}

// Reads a relative timeout into an absolute deadline: 0, -EFAULT or
// -EINVAL. A timeout too long to represent never runs out (*timed false).
int copy_timeout(u32 utimeout, ktime_t* deadline, bool* timed) {
  *timed = false;
  if (!utimeout) return 0;
  timespec ts;
  if (copy_from_user(&ts, utimeout, sizeof ts)) return -EFAULT;
  if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec > 999999999) return -EINVAL;
  ktime_t now = ktime_get();
  if (ts.tv_sec >= KTIME_SEC_MAX - now.sec - 1) return 0;
  *deadline = ktime_add(now, ktime_set(ts.tv_sec, ts.tv_nsec));
  *timed = true;
  return 0;
}

}  // namespace

s32 sys_semget(s32 key, s32 nsems, s32 semflg) {
  static const ipc_ops ops = {newary, sem_more_checks};
  if (nsems < 0 || nsems > init_ipc_ns.sem_ctls[0]) return -EINVAL;
  ipc_params params = {key, semflg, nsems};
  return ipcget(&init_ipc_ns, &sem_ids(), &ops, &params);
}

s32 sys_semtimedop(s32 semid, u32 usops, u32 nsops, u32 utimeout) {
  if (nsops < 1 || semid < 0) return -EINVAL;
  if (nsops > static_cast<u32>(init_ipc_ns.sem_ctls[2])) return -E2BIG;
  sembuf fast[SEMOPM_FAST];
  sembuf* sops = fast;
  if (nsops > SEMOPM_FAST) {
    sops = static_cast<sembuf*>(kmalloc(sizeof(sembuf) * nsops, GFP_KERNEL));
    if (!sops) return -ENOMEM;
  }
  ktime_t deadline = {};
  bool timed;
  int err = copy_from_user(sops, usops, nsops * static_cast<u32>(sizeof(sembuf))) ? -EFAULT : copy_timeout(utimeout, &deadline, &timed);
  if (err) {
    if (sops != fast) kfree(sops);
    return err;
  }
  int max = 0;
  bool undos = false, alter = false;
  for (u32 i = 0; i < nsops; ++i) {
    if (sops[i].sem_num > max) max = sops[i].sem_num;
    if (sops[i].sem_flg & SEM_UNDO) undos = true;
    if (sops[i].sem_op != 0) alter = true;
  }

  mutex_lock(&sem_ids().rw_mutex);
  kern_ipc_perm* p = ipc_obtain_check(&sem_ids(), semid);
  if (IS_ERR(p)) {
    err = static_cast<int>(PTR_ERR(p));
  } else {
    sem_array* sma = to_set(p);
    sem_undo* un = nullptr;
    if (max >= sma->nsems) {
      err = -EFBIG;
    } else if (ipcperms(&init_ipc_ns, p, alter ? 0222 : 0444)) {
      err = -EACCES;
    } else if (undos) {
      un = find_alloc_undo(sma, semid);
      if (IS_ERR(un)) err = static_cast<int>(PTR_ERR(un));
    }
    int pid = sys_getpid();
    sem_queue q = {{}, sops, nsops};
    while (!err) {
      err = try_atomic_semop(sma, sops, nsops, un, pid);
      if (err == 0) {
        if (alter) set_changed(sma);
        sma->otime = get_seconds();
        break;
      }
      if (err < 0) break;
      err = sleep_on_set(sma, &q, timed ? &deadline : nullptr);
      // The record may have gone with a removed set: look it up again.
      if (!err && undos) {
        un = find_alloc_undo(sma, semid);
        if (IS_ERR(un)) err = static_cast<int>(PTR_ERR(un));
      }
    }
  }
  mutex_unlock(&sem_ids().rw_mutex);
  if (sops != fast) kfree(sops);
  return err;
}

s32 sys_semop(s32 semid, u32 sops, u32 nsops) { return sys_semtimedop(semid, sops, nsops, 0); }

namespace {

struct semid64_ds {
  ipc64_perm perm;
  u32 otime, ctime, nsems, unused[2];
};
static_assert(sizeof(semid64_ds) == 56);
struct semid_ds_old {
  ipc_perm_old perm;
  u32 otime, ctime;
  u32 zero[4];
  u16 nsems, pad;
};
static_assert(sizeof(semid_ds_old) == 56);
struct seminfo {
  s32 semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};

int semctl_info(int cmd, u32 buf) {
  ipc_namespace* ns = &init_ipc_ns;
  seminfo info = {32000, ns->sem_ctls[3], ns->sem_ctls[1], 32000, ns->sem_ctls[0], ns->sem_ctls[2], 32, 20, SEMVMX, SEMAEM};
  mutex_lock(&sem_ids().rw_mutex);
  if (cmd == SEM_INFO) {
    info.semusz = sem_ids().in_use;
    info.semaem = ns->used_sems;
  }
  int max = ipc_get_maxid(&sem_ids());
  mutex_unlock(&sem_ids().rw_mutex);
  if (copy_to_user(buf, &info, sizeof info)) return -EFAULT;
  return max < 0 ? 0 : max;
}

int semctl_stat(int semid, int cmd, int version, u32 buf) {
  semid64_ds out = {};
  mutex_lock(&sem_ids().rw_mutex);
  kern_ipc_perm* p = cmd == SEM_STAT ? ipc_obtain(&sem_ids(), semid) : ipc_obtain_check(&sem_ids(), semid);
  int ret = 0;
  if (IS_ERR(p)) {
    ret = static_cast<int>(PTR_ERR(p));
  } else if (ipcperms(&init_ipc_ns, p, 0444)) {
    ret = -EACCES;
  } else {
    ret = cmd == SEM_STAT ? p->id : 0;
    kernel_to_ipc64_perm(p, &out.perm);
    out.otime = to_set(p)->otime;
    out.ctime = to_set(p)->ctime;
    out.nsems = static_cast<u32>(to_set(p)->nsems);
  }
  mutex_unlock(&sem_ids().rw_mutex);
  if (ret < 0) return ret;
  if (version == IPC_64) return copy_to_user(buf, &out, sizeof out) ? -EFAULT : ret;
  semid_ds_old old = {};
  ipc64_perm_to_ipc_perm(&out.perm, &old.perm);
  old.otime = out.otime;
  old.ctime = out.ctime;
  old.nsems = static_cast<u16>(out.nsems);
  return copy_to_user(buf, &old, sizeof old) ? -EFAULT : ret;
}

// How many sleeping operations on semaphore num wait to decrement it
// (zero false) or for it to reach zero (zero true).
int count_waiters(sem_array* sma, int num, bool zero) {
  int n = 0;
  sem_queue* q;
  list_for_each_entry(q, &sma->sleepers, link) {
    for (u32 i = 0; i < q->nsops; ++i) {
      const sembuf& op = q->sops[i];
      if (op.sem_num != num || (op.sem_flg & IPC_NOWAIT)) continue;
      if (zero ? op.sem_op == 0 : op.sem_op < 0) ++n;
    }
  }
  return n;
}

void clear_undos(sem_array* sma, int num) {
  sem_undo* un;
  list_for_each_entry(un, &sma->undos, list_id) {
    if (num < 0) {
      for (int i = 0; i < sma->nsems; ++i) un->semadj[i] = 0;
    } else {
      un->semadj[num] = 0;
    }
  }
}

int semctl_main(int semid, int num, int cmd, u32 arg) {
  u16 fast[SEMMSL_FAST];
  u16* vals = fast;
  u16* big = nullptr;
  // SETALL reads the values before taking the lock; the set's size is
  // checked again under it.
  mutex_lock(&sem_ids().rw_mutex);
  kern_ipc_perm* p = ipc_obtain_check(&sem_ids(), semid);
  int err = 0;
  if (IS_ERR(p)) {
    mutex_unlock(&sem_ids().rw_mutex);
    return static_cast<int>(PTR_ERR(p));
  }
  sem_array* sma = to_set(p);
  int nsems = sma->nsems;
  if (ipcperms(&init_ipc_ns, p, (cmd == SETVAL || cmd == SETALL) ? 0222 : 0444)) {
    err = -EACCES;
  } else if (cmd == GETALL || cmd == SETALL) {
    if (nsems > SEMMSL_FAST) {
      big = static_cast<u16*>(kmalloc(sizeof(u16) * static_cast<u32>(nsems), GFP_KERNEL));
      if (!big) err = -ENOMEM;
      vals = big;
    }
    if (!err && cmd == GETALL) {
      for (int i = 0; i < nsems; ++i) vals[i] = static_cast<u16>(sma->sems[i].semval);
    } else if (!err) {
      // The copy may fault and sleep: the set is kept while it runs.
      ipc_getref(p);
      mutex_unlock(&sem_ids().rw_mutex);
      err = copy_from_user(vals, arg, sizeof(u16) * static_cast<u32>(nsems)) ? -EFAULT : 0;
      for (int i = 0; !err && i < nsems; ++i)
        if (vals[i] > SEMVMX) err = -ERANGE;
      mutex_lock(&sem_ids().rw_mutex);
      bool deleted = p->deleted;
      ipc_putref(p);
      if (!err && deleted) err = -EIDRM;
      if (!err) {
        for (int i = 0; i < nsems; ++i) sma->sems[i].semval = vals[i];
        clear_undos(sma, -1);
        sma->ctime = get_seconds();
        set_changed(sma);
      }
    }
  } else if (num < 0 || num >= nsems) {
    err = -EINVAL;
  } else if (cmd == GETVAL) {
    err = sma->sems[num].semval;
  } else if (cmd == GETPID) {
    err = sma->sems[num].sempid;
  } else if (cmd == GETNCNT || cmd == GETZCNT) {
    err = count_waiters(sma, num, cmd == GETZCNT);
  } else if (arg > static_cast<u32>(SEMVMX)) {  // SETVAL
    err = -ERANGE;
  } else {
    clear_undos(sma, num);
    sma->sems[num].semval = static_cast<int>(arg);
    sma->sems[num].sempid = sys_getpid();
    sma->ctime = get_seconds();
    set_changed(sma);
  }
  mutex_unlock(&sem_ids().rw_mutex);
  if (!err && cmd == GETALL && copy_to_user(arg, vals, sizeof(u16) * static_cast<u32>(nsems))) err = -EFAULT;
  kfree(big);
  return err;
}

// Unlinks and frees one undo record (table locked).
void free_undo(sem_undo* un) {
  list_del(&un->list_id);
  list_del(&un->list_proc);
  kfree(un);
}

int semctl_down(int semid, int cmd, int version, u32 arg) {
  semid64_ds in = {};
  if (cmd == IPC_SET) {
    if (version == IPC_64) {
      if (copy_from_user(&in, arg, sizeof in)) return -EFAULT;
    } else {
      semid_ds_old old;
      if (copy_from_user(&old, arg, sizeof old)) return -EFAULT;
      in.perm.uid = old.perm.uid;
      in.perm.gid = old.perm.gid;
      in.perm.mode = old.perm.mode;
    }
  }
  mutex_lock(&sem_ids().rw_mutex);
  kern_ipc_perm* p = ipc_obtain_check(&sem_ids(), semid);
  int err = IS_ERR(p) ? static_cast<int>(PTR_ERR(p)) : ipc_owner_check(p);
  if (!err) {
    sem_array* sma = to_set(p);
    if (cmd == IPC_RMID) {
      // Undo records of the set stay on their processes' lists as stale
      // (set id -1) only until the set goes: they are dropped here.
      while (!list_empty(&sma->undos)) free_undo(list_entry(sma->undos.next, sem_undo, list_id));
      ipc_rmid(&sem_ids(), p);
      init_ipc_ns.used_sems -= sma->nsems;
      set_changed(sma);  // sleepers return -EIDRM
      ipc_putref(p);
    } else if ((err = ipc_update_perm(&in.perm, p)) == 0) {
      sma->ctime = get_seconds();
    }
  }
  mutex_unlock(&sem_ids().rw_mutex);
  return err;
}

}  // namespace

s32 sys_semctl(s32 semid, s32 semnum, s32 cmd, u32 arg) {
  if (semid < 0) return -EINVAL;
  int version = ipc_parse_version(&cmd);
  switch (cmd) {
    case IPC_INFO:
    case SEM_INFO:
      return semctl_info(cmd, arg);
    case IPC_STAT:
    case SEM_STAT:
      return semctl_stat(semid, cmd, version, arg);
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETVAL:
    case SETALL:
      return semctl_main(semid, semnum, cmd, arg);
    case IPC_RMID:
    case IPC_SET:
      return semctl_down(semid, cmd, version, arg);
    default:
      return -EINVAL;
  }
}

int copy_semundo(u32 clone_flags, task_struct* tsk) {
  if (!(clone_flags & CLONE_SYSVSEM)) {
    tsk->sysvsem = nullptr;
    return 0;
  }
  task_struct* cur = get_current();
  mutex_lock(&sem_ids().rw_mutex);
  sem_undo_list* ulp = cur->sysvsem;
  if (!ulp) {
    ulp = static_cast<sem_undo_list*>(kzalloc(sizeof *ulp, GFP_KERNEL));
    if (ulp) {
      ulp->refcnt = 1;
      INIT_LIST_HEAD(&ulp->list_proc);
      cur->sysvsem = ulp;
    }
  }
  if (ulp) ulp->refcnt++;
  tsk->sysvsem = ulp;
  mutex_unlock(&sem_ids().rw_mutex);
  return ulp ? 0 : -ENOMEM;
}

void exit_sem(task_struct* tsk) {
  sem_undo_list* ulp = tsk->sysvsem;
  if (!ulp) return;
  mutex_lock(&sem_ids().rw_mutex);
  tsk->sysvsem = nullptr;
  if (--ulp->refcnt == 0) {
    int pid = tsk->tgid;
    while (!list_empty(&ulp->list_proc)) {
      sem_undo* un = list_entry(ulp->list_proc.next, sem_undo, list_proc);
      kern_ipc_perm* p = ipc_obtain_check(&sem_ids(), un->semid);
      if (!IS_ERR(p)) {
        sem_array* sma = to_set(p);
        // Values are clamped: an adjustment never takes one below 0 or
        // above the largest value.
        for (int i = 0; i < sma->nsems; ++i) {
          if (!un->semadj[i]) continue;
          int v = sma->sems[i].semval + un->semadj[i];
          sma->sems[i].semval = v < 0 ? 0 : v > SEMVMX ? SEMVMX : v;
          sma->sems[i].sempid = pid;
        }
        sma->otime = get_seconds();
        set_changed(sma);
      }
      free_undo(un);
    }
    kfree(ulp);
  }
  mutex_unlock(&sem_ids().rw_mutex);
}

void sysvipc_sem_proc_show(seq_file* m, kern_ipc_perm* p) {
  sem_array* sma = to_set(p);
  ipc64_perm perm;
  kernel_to_ipc64_perm(p, &perm);
  seq_printf(m, "%10d %10d  %4o %10u %5u %5u %5u %5u %10lu %10lu\n", p->key, p->id, p->mode, sma->nsems, perm.uid,
             perm.gid, perm.cuid, perm.cgid, static_cast<unsigned long>(sma->otime),
             static_cast<unsigned long>(sma->ctime));
}

}  // namespace zelvo
