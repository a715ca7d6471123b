// A file's signal owner and the notification lists of O_ASYNC: drivers
// keep one list per event source and call kill_fasync when data arrives;
// each listed file's owner then receives the file's chosen signal.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

kmem_cache* fasync_cache;
spinlock fasync_lock;

// ---- Owner ------------------------------------------------------------------------------

void f_modown(file* filp, pid* p, int type, int force) {
  _raw_write_lock_irq(&filp->f_owner.lock);
  if (force || !filp->f_owner.pid) {
    put_pid(filp->f_owner.pid);
    filp->f_owner.pid = get_pid(p);
    filp->f_owner.pid_type = type;
    if (p) {
      const cred* c = current_cred();
      filp->f_owner.uid = c->uid;
      filp->f_owner.euid = c->euid;
    }
  }
  write_unlock_irq(&filp->f_owner.lock);
}

// ---- Delivery -----------------------------------------------------------------------------

// The band of each poll reason, indexed by reason - 1.
constexpr s32 band_table[] = {
    0x41,   // in: POLLIN | POLLRDNORM
    0x104,  // out: POLLOUT | POLLWRBAND
    0x441,  // message: POLLIN | POLLRDNORM | POLLMSG
    0x8,    // error
    0x82,   // priority: POLLPRI | POLLRDBAND
    0x18,   // hang-up: POLLHUP | POLLERR
};

// The owner may signal the task when it is root or shares a user ID with it.
bool sigio_perm(task_struct* p, const fown_struct* fown) {
  rcu_read_lock();
  const cred* c = __task_cred(p);
  bool ok = uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, c->suid) || uid_eq(fown->euid, c->uid) ||
            uid_eq(fown->uid, c->suid) || uid_eq(fown->uid, c->uid);
  rcu_read_unlock();
  return ok;
}

void send_sigio_to_task(task_struct* p, fown_struct* fown, int fd, s32 reason, bool group) {
  // F_SETSIG changes the signal without a lock: read it once.
  int signum = __atomic_load_n(&fown->signum, __ATOMIC_RELAXED);
  if (!sigio_perm(p, fown)) return;
  if (signum) {
    if ((reason & 0xffff0000) != __SI_POLL) panic("send_sigio: bad reason %#x\n", static_cast<u32>(reason));
    siginfo si{};
    si.si_signo = signum;
    si.si_errno = 0;
    si.si_code = reason;
    u32 idx = static_cast<u32>(reason - __SI_POLL) - 1;
    si._sifields._sigpoll._band = idx < sizeof(band_table) / sizeof(band_table[0]) ? band_table[idx] : -1;
    si._sifields._sigpoll._fd = fd;
    if (!do_send_sig_info(signum, &si, p, group)) return;
    // A signal that could not be queued still tells the owner something
    // happened: fall back to plain SIGIO.
  }
  do_send_sig_info(SIGIO, SEND_SIG_PRIV_ptr(), p, group);
}

void sigurg_to_task(task_struct* p, fown_struct* fown, int, s32, bool group) {
  if (sigio_perm(p, fown)) do_send_sig_info(SIGURG, SEND_SIG_PRIV_ptr(), p, group);
}

using deliver_fn = void (*)(task_struct*, fown_struct*, int, s32, bool);

// Runs deliver for the owner's thread, process or every process of its
// group; returns whether there was an owner.
bool for_each_owner_task(fown_struct* fown, int fd, s32 reason, deliver_fn deliver) {
  read_lock(&fown->lock);
  pid* p = fown->pid;
  if (!p) {
    read_unlock(&fown->lock);
    return false;
  }
  int type = fown->pid_type;
  read_lock(&tasklist_lock);
  if (type == FOWN_PGRP) {
    task_struct* t;
    hlist_for_each_entry(t, &p->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) deliver(t, fown, fd, reason, true);
  } else if (task_struct* t = pid_task(p, PIDTYPE_PID)) {
    deliver(t, fown, fd, reason, type != FOWN_THREAD);
  }
  read_unlock(&tasklist_lock);
  read_unlock(&fown->lock);
  return true;
}

void fasync_free_rcu(rcu_head* head) { kmem_cache_free(fasync_cache, container_of(head, fasync_struct, fa_rcu)); }

// ---- List changes -------------------------------------------------------------------------

int fasync_add_entry(int fd, file* filp, fasync_struct** fapp) {
  fasync_struct* fresh = fasync_alloc();
  if (!fresh) return -ENOMEM;
  fasync_struct* kept = fasync_insert_entry(fd, filp, fapp, fresh);
  if (kept) {
    fasync_free(fresh);
    return 0;
  }
  return 1;
}

int fasync_remove_entry(file* filp, fasync_struct** fapp) {
  int result = 0;
  spin_lock(&filp->f_lock);
  spin_lock(&fasync_lock);
  for (fasync_struct** fp = fapp; *fp; fp = &(*fp)->fa_next) {
    fasync_struct* fa = *fp;
    if (fa->fa_file != filp) continue;
    u32 flags = spin_lock_irqsave(&fa->fa_lock);
    fa->fa_file = nullptr;
    spin_unlock_irqrestore(&fa->fa_lock, flags);
    *fp = fa->fa_next;
    call_rcu_sched(&fa->fa_rcu, fasync_free_rcu);
    filp->f_flags &= ~FASYNC;
    result = 1;
    break;
  }
  spin_unlock(&fasync_lock);
  spin_unlock(&filp->f_lock);
  return result;
}

}  // namespace

// ---- Entries allocated apart from their insertion ---------------------------------------

fasync_struct* fasync_alloc() { return static_cast<fasync_struct*>(kmem_cache_alloc(fasync_cache, GFP_KERNEL)); }

void fasync_free(fasync_struct* entry) { kmem_cache_free(fasync_cache, entry); }

fasync_struct* fasync_insert_entry(int fd, file* filp, fasync_struct** fapp, fasync_struct* fresh) {
  spin_lock(&filp->f_lock);
  spin_lock(&fasync_lock);
  fasync_struct* kept = nullptr;
  for (fasync_struct* fa = *fapp; fa; fa = fa->fa_next) {
    if (fa->fa_file != filp) continue;
    u32 flags = spin_lock_irqsave(&fa->fa_lock);
    fa->fa_fd = fd;
    spin_unlock_irqrestore(&fa->fa_lock, flags);
    kept = fa;
    break;
  }
  if (!kept) {
    spin_lock_init(&fresh->fa_lock);
    fresh->magic = FASYNC_MAGIC;
    fresh->fa_file = filp;
    fresh->fa_fd = fd;
    fresh->fa_next = *fapp;
    rcu_assign_pointer(*fapp, fresh);
    filp->f_flags |= FASYNC;
  }
  spin_unlock(&fasync_lock);
  spin_unlock(&filp->f_lock);
  return kept;
}

// ---- Owner interface --------------------------------------------------------------------

int __f_setown(file* filp, pid* p, int type, int force) {
  f_modown(filp, p, type, force);
  return 0;
}

int f_setown(file* filp, s32 arg, int force) {
  int type = FOWN_PROCESS;
  s32 who = arg;
  if (who < 0) {
    type = FOWN_PGRP;
    // -INT_MIN has no positive form; no such group exists.
    who = who == -2147483647 - 1 ? 0 : -who;
  }
  rcu_read_lock();
  // An ID that does not exist leaves the file without an owner.
  __f_setown(filp, who ? find_vpid(who) : nullptr, type, force);
  rcu_read_unlock();
  return 0;
}

void f_delown(file* filp) { f_modown(filp, nullptr, FOWN_PROCESS, 1); }

s32 f_getown(file* filp) {
  read_lock(&filp->f_owner.lock);
  s32 id = pid_vnr(filp->f_owner.pid);
  if (filp->f_owner.pid_type == FOWN_PGRP) id = -id;
  read_unlock(&filp->f_owner.lock);
  return id;
}

// ---- Notification interface ----------------------------------------------------------

int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp) {
  if (!on) return fasync_remove_entry(filp, fapp);
  return fasync_add_entry(fd, filp, fapp);
}

void send_sigio(fown_struct* fown, int fd, s32 band) { for_each_owner_task(fown, fd, band, send_sigio_to_task); }

int send_sigurg(fown_struct* fown) { return for_each_owner_task(fown, 0, 0, sigurg_to_task) ? 1 : 0; }

void kill_fasync(fasync_struct** fp, int sig, s32 band) {
  // Most lists are empty: skip the read-side section for them.
  if (!*fp) return;
  rcu_read_lock();
  for (fasync_struct* fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
    if (fa->magic != FASYNC_MAGIC) {
      printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
      break;
    }
    u32 flags = spin_lock_irqsave(&fa->fa_lock);
    if (file* filp = fa->fa_file) {
      // SIGURG goes only to files that asked for a signal of their own.
      if (!(sig == SIGURG && filp->f_owner.signum == 0)) send_sigio(&filp->f_owner, fa->fa_fd, band);
    }
    spin_unlock_irqrestore(&fa->fa_lock, flags);
  }
  rcu_read_unlock();
}

int fcntl_init() {
  // Kernel tests bring the layer up from several suites: once is enough.
  if (fasync_cache) return 0;
  spin_lock_init(&fasync_lock);
  fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLAB_PANIC, nullptr);
  return 0;
}
device_initcall(fcntl_init);

}  // namespace zelvo
