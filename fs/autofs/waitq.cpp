// autofs requests: one wait record and one packet per name however many
// processes wait for it, the daemon's answers, and catatonic mode.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sys_identity.h>

#include "autofs_i.h"

namespace zelvo {

namespace {

u32 autofs4_next_wait_queue = 1;

void autofs4_wait_put(autofs_wait* wq) {
  if (--wq->waiters == 0) kfree(wq);
}

// Writes the packet whole; false when the pipe took less.
bool autofs4_write(autofs_sbi* sbi, file* f, const void* addr, u32 bytes) {
  const char* data = static_cast<const char*>(addr);
  task_struct* t = get_current();
  bool sigpipe = sigismember(&t->pending.signal, SIGPIPE);
  // Held back while writing, so that a broken pipe cannot kill the task
  // before the signal is taken away again below.
  spin_lock_irq(&t->sighand->siglock);
  sigset_t saved = t->blocked;
  sigaddset(&t->blocked, SIGPIPE);
  spin_unlock_irq(&t->sighand->siglock);
  ssize_t wr = 0;
  mutex_lock(&sbi->pipe_mutex);
  while (bytes) {
    s64 pos = 0;
    wr = __kernel_write(f, data, bytes, &pos);
    if (wr <= 0) break;
    data += wr;
    bytes -= static_cast<u32>(wr);
  }
  mutex_unlock(&sbi->pipe_mutex);
  // The broken pipe is the instance's affair, not the triggering task's.
  spin_lock_irq(&t->sighand->siglock);
  if (wr == -EPIPE && !sigpipe) {
    sigset_t pipe_only = {};
    sigaddset(&pipe_only, SIGPIPE);
    rm_from_queue_full(&pipe_only, &t->pending);
  }
  t->blocked = saved;
  recalc_sigpending();
  spin_unlock_irq(&t->sighand->siglock);
  return bytes == 0;
}

u32 munged(u32 id, s32 overflow) { return id == 0xffffffffu ? static_cast<u32>(overflow) : id; }

void autofs4_notify_daemon(autofs_sbi* sbi, autofs_wait* wq, int type) {
  union {
    autofs_packet_hdr hdr;
    autofs_packet_missing missing;
    autofs_v5_packet v5;
  } pkt;
  memset(&pkt, 0, sizeof pkt);
  mutex_lock(&sbi->wq_mutex);
  if (sbi->catatonic) {
    mutex_unlock(&sbi->wq_mutex);
    return;
  }
  pkt.hdr.proto_version = sbi->version;
  pkt.hdr.type = type;
  u32 pktsz;
  switch (type) {
    case autofs_ptype_missing:
    case autofs_ptype_expire_multi:
      // The two packets share one layout.
      static_assert(sizeof(autofs_packet_missing) == sizeof(autofs_packet_expire_multi));
      pktsz = sizeof pkt.missing;
      pkt.missing.token = wq->token;
      pkt.missing.len = static_cast<s32>(wq->name.len);
      memcpy(pkt.missing.name, wq->name.name, wq->name.len);
      break;
    case autofs_ptype_missing_indirect:
    case autofs_ptype_expire_indirect:
    case autofs_ptype_missing_direct:
    case autofs_ptype_expire_direct:
      pktsz = sizeof pkt.v5;
      pkt.v5.token = wq->token;
      pkt.v5.len = wq->name.len;
      memcpy(pkt.v5.name, wq->name.name, wq->name.len);
      pkt.v5.dev = wq->dev;
      pkt.v5.ino = wq->ino;
      pkt.v5.uid = munged(wq->uid, fs_overflowuid);
      pkt.v5.gid = munged(wq->gid, fs_overflowgid);
      pkt.v5.pid = wq->pid;
      pkt.v5.tgid = wq->tgid;
      break;
    default:
      printk("autofs4_notify_daemon: bad type %d!\n", type);
      mutex_unlock(&sbi->wq_mutex);
      return;
  }
  file* pipe = sbi->pipe;
  get_file(pipe);
  mutex_unlock(&sbi->wq_mutex);
  if (!autofs4_write(sbi, pipe, &pkt, pktsz)) autofs4_catatonic_mode(sbi);
  fput(pipe);
}

// The request name: the path from the instance's root, or the address of
// the root of a direct instance. Its length, or 0 when it cannot be named.
u32 autofs4_getpath(autofs_sbi* sbi, dentry* d, char* buf) {
  dentry* root = sbi->sb->s_root;
  u32 len = 0;
  for (dentry* tmp = d; tmp != root; tmp = tmp->d_parent) len += tmp->d_name.len + 1;
  if (!len || --len > NAME_MAX) return 0;
  buf[len] = '\0';
  u32 at = len;
  for (dentry* tmp = d; tmp != root; tmp = tmp->d_parent) {
    at -= tmp->d_name.len;
    memcpy(buf + at, tmp->d_name.name, tmp->d_name.len);
    if (at) buf[--at] = '/';
  }
  return len;
}

autofs_wait* autofs4_find_wait(autofs_sbi* sbi, const hashed_name* q) {
  for (autofs_wait* wq = sbi->waits; wq; wq = wq->next) {
    if (wq->name.hash == q->hash && wq->name.len == q->len && wq->name.name &&
        !memcmp(wq->name.name, q->name, q->len))
      return wq;
  }
  return nullptr;
}

enum { VR_NEW = 0, VR_JOIN = 1, VR_DONE = 2 };

// VR_JOIN with the record in *wait, VR_NEW to make one, VR_DONE when
// nothing needs asking, or an error (-EINTR: wq_mutex is not held).
int validate_request(autofs_wait** wait, autofs_sbi* sbi, const hashed_name* q, dentry* d,
                     autofs_notify notify) {
  autofs_wait* wq = autofs4_find_wait(sbi, q);
  if (wq) {
    *wait = wq;
    return VR_JOIN;
  }
  *wait = nullptr;
  autofs_info* ino = autofs4_dentry_ino(d);
  if (!ino) return VR_NEW;
  if (notify == NFY_NONE) {
    // Wait for an expire already running to finish.
    while (ino->flags & AUTOFS_INF_EXPIRING) {
      mutex_unlock(&sbi->wq_mutex);
      schedule_timeout_interruptible(HZ / 10);
      if (mutex_lock_interruptible(&sbi->wq_mutex)) return -EINTR;
      if (sbi->catatonic) return -ENOENT;
      wq = autofs4_find_wait(sbi, q);
      if (wq) {
        *wait = wq;
        return VR_JOIN;
      }
    }
    return VR_DONE;
  }
  if (notify == NFY_MOUNT) {
    // Mounted meanwhile, perhaps through the entry that replaced this one.
    dentry* target = d;
    if (!IS_ROOT(d) && d->d_inode && d_unhashed(d)) {
      target = d_lookup(d->d_parent, &d->d_name);
      if (!target) return VR_NEW;
    } else {
      dget(target);
    }
    bool mounted = d_mountpoint(target) || have_submounts(target);
    dput(target);
    if (mounted) return VR_DONE;
  }
  return VR_NEW;
}

}  // namespace

u32 autofs4_encode_dev(u32 dev) {
  u32 major = MAJOR(dev), minor = MINOR(dev);
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

int autofs4_wait(autofs_sbi* sbi, dentry* d, autofs_notify notify) {
  if (sbi->catatonic) return -ENOENT;
  if (!d->d_inode) {
    // Only a new name directly below an indirect root can be asked for.
    if (autofs_type_trigger(sbi->type) || !IS_ROOT(d->d_parent)) return -ENOENT;
  }
  char* name = static_cast<char*>(kmalloc(NAME_MAX + 1, GFP_KERNEL));
  if (!name) return -ENOMEM;
  u32 len;
  if (IS_ROOT(d) && autofs_type_trigger(sbi->type)) len = static_cast<u32>(snprintf(name, NAME_MAX, "%p", static_cast<void*>(d)));
  else len = autofs4_getpath(sbi, d, name);
  if (!len) {
    kfree(name);
    return -ENOENT;
  }
  hashed_name qstr = make_name(name, len);
  if (mutex_lock_interruptible(&sbi->wq_mutex)) {
    kfree(name);
    return -EINTR;
  }
  if (sbi->catatonic) {
    mutex_unlock(&sbi->wq_mutex);
    kfree(name);
    return -ENOENT;
  }
  autofs_wait* wq;
  int ret = validate_request(&wq, sbi, &qstr, d, notify);
  if (ret < 0 || ret == VR_DONE) {
    if (ret != -EINTR) mutex_unlock(&sbi->wq_mutex);
    kfree(name);
    return ret < 0 ? ret : 0;
  }
  if (ret == VR_JOIN) kfree(name);
  if (!wq) {
    wq = static_cast<autofs_wait*>(kzalloc(sizeof(autofs_wait), GFP_KERNEL));
    if (!wq) {
      kfree(name);
      mutex_unlock(&sbi->wq_mutex);
      return -ENOMEM;
    }
    wq->token = autofs4_next_wait_queue;
    if (++autofs4_next_wait_queue == 0) autofs4_next_wait_queue = 1;
    wq->next = sbi->waits;
    sbi->waits = wq;
    init_waitqueue_head(&wq->queue);
    wq->name = qstr;
    wq->dev = autofs4_encode_dev(sbi->sb->s_dev);
    wq->ino = sbi->sb->s_root->d_inode->i_ino;
    const cred* c = current_cred();
    wq->uid = c->uid.val;
    wq->gid = c->gid.val;
    wq->pid = static_cast<u32>(get_current()->pid);
    wq->tgid = static_cast<u32>(get_current()->tgid);
    wq->status = -EINTR;
    wq->waiters = 2;
    int type;
    if (sbi->version < 5) {
      type = notify == NFY_MOUNT ? autofs_ptype_missing : autofs_ptype_expire_multi;
    } else if (notify == NFY_MOUNT) {
      type = autofs_type_trigger(sbi->type) ? autofs_ptype_missing_direct : autofs_ptype_missing_indirect;
    } else {
      type = autofs_type_trigger(sbi->type) ? autofs_ptype_expire_direct : autofs_ptype_expire_indirect;
    }
    mutex_unlock(&sbi->wq_mutex);
    autofs4_notify_daemon(sbi, wq, type);
  } else {
    wq->waiters++;
    mutex_unlock(&sbi->wq_mutex);
  }
  // Sleep until the daemon answers (or the instance gives up). Only SIGKILL,
  // SIGINT and SIGQUIT end the sleep early (unless the task blocks them
  // already); other signals wait for the answer.
  sigset_t oldset, sleepset;
  sigfillset(&sleepset);
  static constexpr int wakers[] = {SIGKILL, SIGINT, SIGQUIT};
  for (int sig : wakers)
    if (!sigismember(&get_current()->blocked, sig)) sigdelset(&sleepset, sig);
  sigprocmask(SIG_SETMASK, &sleepset, &oldset);
  wait_event_interruptible(&wq->queue, [wq] { return wq->name.name == nullptr; });
  sigprocmask(SIG_SETMASK, &oldset, nullptr);
  int status = wq->status;
  if (!status) {
    // Remember who asked for the mount.
    spin_lock(&sbi->fs_lock);
    autofs_info* ino = autofs4_dentry_ino(d);
    if (ino) {
      ino->uid = wq->uid;
      ino->gid = wq->gid;
    }
    spin_unlock(&sbi->fs_lock);
  }
  mutex_lock(&sbi->wq_mutex);
  autofs4_wait_put(wq);
  mutex_unlock(&sbi->wq_mutex);
  return status;
}

int autofs4_wait_release(autofs_sbi* sbi, u32 token, int status) {
  mutex_lock(&sbi->wq_mutex);
  autofs_wait** wql;
  autofs_wait* wq = nullptr;
  for (wql = &sbi->waits; (wq = *wql) != nullptr; wql = &wq->next)
    if (wq->token == token) break;
  if (!wq) {
    mutex_unlock(&sbi->wq_mutex);
    return -EINVAL;
  }
  *wql = wq->next;
  kfree(const_cast<char*>(wq->name.name));
  wq->name.name = nullptr;
  wq->status = status;
  wake_up_interruptible(&wq->queue);
  wake_up_all(&wq->queue);
  autofs4_wait_put(wq);
  mutex_unlock(&sbi->wq_mutex);
  return 0;
}

void autofs4_catatonic_mode(autofs_sbi* sbi) {
  mutex_lock(&sbi->wq_mutex);
  if (sbi->catatonic) {
    mutex_unlock(&sbi->wq_mutex);
    return;
  }
  sbi->catatonic = 1;
  autofs_wait* wq = sbi->waits;
  sbi->waits = nullptr;
  while (wq) {
    autofs_wait* nwq = wq->next;
    wq->status = -ENOENT;
    kfree(const_cast<char*>(wq->name.name));
    wq->name.name = nullptr;
    wake_up_all(&wq->queue);
    autofs4_wait_put(wq);
    wq = nwq;
  }
  if (sbi->pipe) {
    fput(sbi->pipe);
    sbi->pipe = nullptr;
    sbi->pipefd = -1;
  }
  mutex_unlock(&sbi->wq_mutex);
}

}  // namespace zelvo
