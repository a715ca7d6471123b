// Message queues: typed messages kept in arrival order, senders blocking
// while a queue is full and receivers choosing by type.
#include <zelvo/ipc.h>

#include "util.h"
#include "proc.h"

#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/sys_identity.h>
#include <zelvo/timekeeping.h>
#include <zelvo/wait.h>

namespace zelvo {

namespace {

constexpr int MSG_STAT = 11;
constexpr int MSG_INFO = 12;
constexpr int MSG_NOERROR = 0x1000;
constexpr int MSG_EXCEPT = 0x2000;
constexpr int MSG_COPY = 0x4000;

struct ipc_msg {
  list_head link;
  s32 type;
  u32 size;
  u8 text[];
};

struct msg_queue {
  kern_ipc_perm perm;
  u32 stime, rtime, ctime;
  u32 cbytes, qnum, qbytes;
  s32 lspid, lrpid;
  list_head messages;  // oldest first
  // Every change a sleeper may wait for bumps gen and wakes the queue.
  u32 gen;
  waitqueue_head wait;
};

ipc_ids& msg_ids() { return init_ipc_ns.ids[IPC_MSG_IDS]; }

msg_queue* to_queue(kern_ipc_perm* p) { return reinterpret_cast<msg_queue*>(p); }

void free_queue(kern_ipc_perm* p) {
  msg_queue* q = to_queue(p);
  while (!list_empty(&q->messages)) {
    ipc_msg* m = list_entry(q->messages.next, ipc_msg, link);
    list_del(&m->link);
    kfree(m);
  }
  kfree(q);
}

void queue_changed(msg_queue* q) {
  __atomic_add_fetch(&q->gen, 1, __ATOMIC_RELEASE);
  wake_up_all(&q->wait);
}

// Drops the table lock and sleeps until the queue changes; the queue is
// kept alive by a reference. With the lock retaken: 0, -EIDRM or the
// restart-if-no-handler error on a signal.
int sleep_on_queue(msg_queue* q) {
  u32 gen = __atomic_load_n(&q->gen, __ATOMIC_ACQUIRE);
  ipc_getref(&q->perm);
  mutex_unlock(&msg_ids().rw_mutex);
  int ret = wait_event_interruptible(&q->wait, [&] { return __atomic_load_n(&q->gen, __ATOMIC_ACQUIRE) != gen; });
  mutex_lock(&msg_ids().rw_mutex);
  bool deleted = q->perm.deleted;
  ipc_putref(&q->perm);
  if (deleted) return -EIDRM;
  if (ret) return -ERESTARTNOHAND;
  return 0;
}

int newque(ipc_namespace* ns, ipc_ids* ids, ipc_params* params) {
  auto* q = static_cast<msg_queue*>(kzalloc(sizeof(msg_queue), GFP_KERNEL));
  if (!q) return -ENOMEM;
  q->perm.mode = static_cast<u16>(params->flg & 0777);
  q->perm.key = params->key;
  q->perm.free = free_queue;
  INIT_LIST_HEAD(&q->messages);
  init_waitqueue_head(&q->wait);
  int index = ipc_addid(ids, &q->perm, static_cast<int>(ns->msg_ctlmni));
  if (index < 0) {
    kfree(q);
    return index;
  }
  q->ctime = get_seconds();
  q->qbytes = ns->msg_ctlmnb;
  return q->perm.id;
}

// Whether a message of type t is chosen by a receive of type want.
bool testmsg(s32 t, s32 want, int flags) {
  if (want == 0) return true;
  if (want < 0) return t <= -static_cast<s64>(want);
  return (flags & MSG_EXCEPT) ? t != want : t == want;
}

// The message a receive takes: the oldest match, or for a negative type the
// oldest of the lowest type up to its bound.
ipc_msg* find_msg(msg_queue* q, s32 want, int flags) {
  ipc_msg* found = nullptr;
  s64 bound = want < 0 ? -static_cast<s64>(want) : 0;
  ipc_msg* m;
  list_for_each_entry(m, &q->messages, link) {
    if (want < 0) {
      if (m->type <= bound) {
        found = m;
        if (m->type == 1) break;
        bound = m->type - 1;
      }
    } else if (testmsg(m->type, want, flags)) {
      return m;
    }
  }
  return found;
}

}  // namespace

s32 sys_msgget(s32 key, s32 msgflg) {
  static const ipc_ops ops = {newque, nullptr};
  ipc_params params = {key, msgflg, 0};
  return ipcget(&init_ipc_ns, &msg_ids(), &ops, &params);
}

s32 do_msgsnd(s32 msqid, s32 type, u32 text, s32 size, s32 msgflg) {
  ipc_namespace* ns = &init_ipc_ns;
  if (size < 0 || static_cast<u32>(size) > ns->msg_ctlmax || msqid < 0 || type < 1) return -EINVAL;
  auto* m = static_cast<ipc_msg*>(kmalloc(sizeof(ipc_msg) + static_cast<u32>(size), GFP_KERNEL));
  if (!m) return -ENOMEM;
  if (copy_from_user(m->text, text, static_cast<u32>(size))) {
    kfree(m);
    return -EFAULT;
  }
  m->type = type;
  m->size = static_cast<u32>(size);

  mutex_lock(&msg_ids().rw_mutex);
  kern_ipc_perm* p = ipc_obtain_check(&msg_ids(), msqid);
  int err = 0;
  if (IS_ERR(p)) {
    err = static_cast<int>(PTR_ERR(p));
  } else {
    msg_queue* q = to_queue(p);
    for (;;) {
      if (ipcperms(ns, p, 0222)) {
        err = -EACCES;
        break;
      }
      // The message count is bounded by the byte limit too, so that empty
      // messages cannot fill memory.
      if (m->size + q->cbytes <= q->qbytes && q->qnum + 1 <= q->qbytes) break;
      if (msgflg & IPC_NOWAIT) {
        err = -EAGAIN;
        break;
      }
      if ((err = sleep_on_queue(q)) != 0) break;
    }
    if (!err) {
      q->lspid = sys_getpid();
      q->stime = get_seconds();
      list_add_tail(&m->link, &q->messages);
      q->cbytes += m->size;
      q->qnum++;
      ns->msg_bytes += static_cast<int>(m->size);
      ns->msg_hdrs++;
      m = nullptr;
      queue_changed(q);
    }
  }
  mutex_unlock(&msg_ids().rw_mutex);
  kfree(m);
  return err;
}

s32 sys_msgsnd(s32 msqid, u32 msgp, s32 msgsz, s32 msgflg) {
  s32 type;
  if (get_user(type, msgp)) return -EFAULT;
  return do_msgsnd(msqid, type, msgp + 4, msgsz, msgflg);
}

s32 sys_msgrcv(s32 msqid, u32 msgp, s32 msgsz, s32 msgtyp, s32 msgflg) {
  ipc_namespace* ns = &init_ipc_ns;
  if (msqid < 0 || msgsz < 0) return -EINVAL;
  if (msgflg & MSG_COPY) return -ENOSYS;
  mutex_lock(&msg_ids().rw_mutex);
  kern_ipc_perm* p = ipc_obtain_check(&msg_ids(), msqid);
  ipc_msg* m = nullptr;
  int err = 0;
  if (IS_ERR(p)) {
    err = static_cast<int>(PTR_ERR(p));
  } else {
    msg_queue* q = to_queue(p);
    for (;;) {
      if (ipcperms(ns, p, 0444)) {
        err = -EACCES;
        break;
      }
      m = find_msg(q, msgtyp, msgflg);
      if (m) {
        if (m->size > static_cast<u32>(msgsz) && !(msgflg & MSG_NOERROR)) {
          m = nullptr;
          err = -E2BIG;
          break;
        }
        list_del(&m->link);
        q->qnum--;
        q->rtime = get_seconds();
        q->lrpid = sys_getpid();
        q->cbytes -= m->size;
        ns->msg_bytes -= static_cast<int>(m->size);
        ns->msg_hdrs--;
        queue_changed(q);
        break;
      }
      if (msgflg & IPC_NOWAIT) {
        err = -ENOMSG;
        break;
      }
      if ((err = sleep_on_queue(q)) != 0) break;
    }
  }
  mutex_unlock(&msg_ids().rw_mutex);
  if (!m) return err;
  // The message has left the queue: a fault while storing it loses it.
  u32 count = m->size < static_cast<u32>(msgsz) ? m->size : static_cast<u32>(msgsz);
  if (put_user(m->type, msgp) || copy_to_user(msgp + 4, m->text, count)) {
    err = -EFAULT;
  } else {
    err = static_cast<int>(count);
  }
  kfree(m);
  return err;
}

namespace {

struct msqid64_ds {
  ipc64_perm perm;
  u32 stime, unused1, rtime, unused2, ctime, unused3;
  u32 cbytes, qnum, qbytes;
  s32 lspid, lrpid;
  u32 unused4, unused5;
};
static_assert(sizeof(msqid64_ds) == 88);

struct msqid_ds_old {
  ipc_perm_old perm;
  u32 first, last;
  u32 stime, rtime, ctime;
  u32 lcbytes, lqbytes;
  u16 cbytes, qnum, qbytes, pad;
  s32 lspid, lrpid;
};
static_assert(sizeof(msqid_ds_old) == 72);

struct msginfo {
  s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
  u16 msgseg, pad;
};
static_assert(sizeof(msginfo) == 32);

u16 cap16(u32 v) { return static_cast<u16>(v > 0xFFFF ? 0xFFFF : v); }

int copy_msqid_to_user(u32 buf, const msqid64_ds* in, int version) {
  if (version == IPC_64) return copy_to_user(buf, in, sizeof *in) ? -EFAULT : 0;
  msqid_ds_old out = {};
  ipc64_perm_to_ipc_perm(&in->perm, &out.perm);
  out.stime = in->stime;
  out.rtime = in->rtime;
  out.ctime = in->ctime;
  out.lcbytes = in->cbytes;
  out.lqbytes = in->qbytes;
  out.cbytes = cap16(in->cbytes);
  out.qnum = cap16(in->qnum);
  out.qbytes = cap16(in->qbytes);
  out.lspid = in->lspid;
  out.lrpid = in->lrpid;
  return copy_to_user(buf, &out, sizeof out) ? -EFAULT : 0;
}

// Reads an IPC_SET record into the 64 layout: 0 or -EFAULT.
int copy_msqid_from_user(msqid64_ds* out, u32 buf, int version) {
  if (version == IPC_64) return copy_from_user(out, buf, sizeof *out) ? -EFAULT : 0;
  msqid_ds_old in;
  if (copy_from_user(&in, buf, sizeof in)) return -EFAULT;
  out->perm.uid = in.perm.uid;
  out->perm.gid = in.perm.gid;
  out->perm.mode = in.perm.mode;
  out->qbytes = in.qbytes ? in.qbytes : in.lqbytes;
  return 0;
}

int msgctl_info(int cmd, u32 buf) {
  ipc_namespace* ns = &init_ipc_ns;
  if (!buf) return -EFAULT;
  msginfo info = {};
  info.msgmni = static_cast<s32>(ns->msg_ctlmni);
  info.msgmax = static_cast<s32>(ns->msg_ctlmax);
  info.msgmnb = static_cast<s32>(ns->msg_ctlmnb);
  info.msgssz = 16;
  info.msgseg = 16384;
  mutex_lock(&msg_ids().rw_mutex);
  if (cmd == MSG_INFO) {
    info.msgpool = msg_ids().in_use;
    info.msgmap = ns->msg_hdrs;
    info.msgtql = ns->msg_bytes;
  } else {
    info.msgpool = 256;
    info.msgmap = 16384;
    info.msgtql = 16384;
  }
  int max = ipc_get_maxid(&msg_ids());
  mutex_unlock(&msg_ids().rw_mutex);
  if (copy_to_user(buf, &info, sizeof info)) return -EFAULT;
  return max < 0 ? 0 : max;
}

int msgctl_stat(int msqid, int cmd, int version, u32 buf) {
  if (!buf) return -EFAULT;
  msqid64_ds out = {};
  mutex_lock(&msg_ids().rw_mutex);
  kern_ipc_perm* p = cmd == MSG_STAT ? ipc_obtain(&msg_ids(), msqid) : ipc_obtain_check(&msg_ids(), msqid);
  int ret = 0;
  if (IS_ERR(p)) {
    ret = static_cast<int>(PTR_ERR(p));
  } else if (ipcperms(&init_ipc_ns, p, 0444)) {
    ret = -EACCES;
  } else {
    msg_queue* q = to_queue(p);
    ret = cmd == MSG_STAT ? p->id : 0;
    kernel_to_ipc64_perm(p, &out.perm);
    out.stime = q->stime;
    out.rtime = q->rtime;
    out.ctime = q->ctime;
    out.cbytes = q->cbytes;
    out.qnum = q->qnum;
    out.qbytes = q->qbytes;
    out.lspid = q->lspid;
    out.lrpid = q->lrpid;
  }
  mutex_unlock(&msg_ids().rw_mutex);
  if (ret < 0) return ret;
  int err = copy_msqid_to_user(buf, &out, version);
  return err ? err : ret;
}

int msgctl_down(int msqid, int cmd, int version, u32 buf) {
  msqid64_ds in = {};
  if (cmd == IPC_SET && copy_msqid_from_user(&in, buf, version)) return -EFAULT;
  mutex_lock(&msg_ids().rw_mutex);
  kern_ipc_perm* p = ipc_obtain_check(&msg_ids(), msqid);
  int err = IS_ERR(p) ? static_cast<int>(PTR_ERR(p)) : ipc_owner_check(p);
  if (!err) {
    msg_queue* q = to_queue(p);
    if (cmd == IPC_RMID) {
      ipc_rmid(&msg_ids(), p);
      init_ipc_ns.msg_bytes -= static_cast<int>(q->cbytes);
      init_ipc_ns.msg_hdrs -= static_cast<int>(q->qnum);
      queue_changed(q);  // every sleeper returns -EIDRM
      ipc_putref(p);
    } else if (in.qbytes > init_ipc_ns.msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
      err = -EPERM;
    } else if ((err = ipc_update_perm(&in.perm, p)) == 0) {
      q->qbytes = in.qbytes;
      q->ctime = get_seconds();
      queue_changed(q);  // sleepers check permissions and space again
    }
  }
  mutex_unlock(&msg_ids().rw_mutex);
  return err;
}

}  // namespace

s32 sys_msgctl(s32 msqid, s32 cmd, u32 buf) {
  if (msqid < 0 || cmd < 0) return -EINVAL;
  int version = ipc_parse_version(&cmd);
  switch (cmd) {
    case IPC_INFO:
    case MSG_INFO:
      return msgctl_info(cmd, buf);
    case IPC_STAT:
    case MSG_STAT:
      return msgctl_stat(msqid, cmd, version, buf);
    case IPC_SET:
    case IPC_RMID:
      return msgctl_down(msqid, cmd, version, buf);
    default:
      return -EINVAL;
  }
}

void sysvipc_msg_proc_show(seq_file* m, kern_ipc_perm* p) {
  msg_queue* q = to_queue(p);
  ipc64_perm perm;
  kernel_to_ipc64_perm(p, &perm);
  seq_printf(m, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n", p->key, p->id, p->mode,
             static_cast<unsigned long>(q->cbytes), static_cast<unsigned long>(q->qnum), q->lspid, q->lrpid,
             perm.uid, perm.gid, perm.cuid, perm.cgid, static_cast<unsigned long>(q->stime),
             static_cast<unsigned long>(q->rtime), static_cast<unsigned long>(q->ctime));
}

}  // namespace zelvo
