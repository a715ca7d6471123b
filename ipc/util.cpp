// The id tables and permission header shared by queues, semaphores and
// shared memory.
#include "util.h"

#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

namespace zelvo {

ipc_namespace init_ipc_ns = {
    .ids = {},
    .sem_ctls = {250, 32000, 32, 128},
    .used_sems = 0,
    .msg_ctlmax = 8192,
    .msg_ctlmnb = 16384,
    .msg_ctlmni = 16,
    .msg_bytes = 0,
    .msg_hdrs = 0,
    .auto_msgmni = 1,
    .shm_ctlmax = 0x2000000,
    .shm_ctlall = 0x200000,
    .shm_ctlmni = 4096,
    .shm_tot = 0,
    .shm_rmid_forced = 0,
};

namespace {

// The first object with key, scanning indexes upward until every object in
// use has been seen.
kern_ipc_perm* ipc_findkey(ipc_ids* ids, s32 key) {
  int seen = 0;
  for (int index = 0; index < IPCMNI && seen < ids->in_use; ++index) {
    auto* p = static_cast<kern_ipc_perm*>(idr_lookup(&ids->ipcs, index));
    if (!p) continue;
    ++seen;
    if (p->key == key) return p;
  }
  return nullptr;
}

}  // namespace

int ipcget(ipc_namespace* ns, ipc_ids* ids, const ipc_ops* ops, ipc_params* params) {
  mutex_lock(&ids->rw_mutex);
  int err;
  kern_ipc_perm* p = params->key == IPC_PRIVATE ? nullptr : ipc_findkey(ids, params->key);
  if (params->key == IPC_PRIVATE) {
    err = ops->getnew(ns, ids, params);
  } else if (!p) {
    err = (params->flg & IPC_CREAT) ? ops->getnew(ns, ids, params) : -ENOENT;
  } else if ((params->flg & IPC_CREAT) && (params->flg & IPC_EXCL)) {
    err = -EEXIST;
  } else if (ops->more_checks && (err = ops->more_checks(p, params)) != 0) {
  } else if (ipcperms(ns, p, params->flg)) {
    err = -EACCES;
  } else {
    err = p->id;
  }
  mutex_unlock(&ids->rw_mutex);
  return err;
}

int ipc_addid(ipc_ids* ids, kern_ipc_perm* p, int limit) {
  if (limit > IPCMNI) limit = IPCMNI;
  if (ids->in_use >= limit) return -ENOSPC;
  p->deleted = false;
  p->refs = 1;
  int index = idr_alloc(&ids->ipcs, p, 0, IPCMNI, GFP_KERNEL);
  if (index < 0) return index;
  ids->in_use++;
  const cred* c = current_cred();
  p->uid = p->cuid = c->euid;
  p->gid = p->cgid = c->egid;
  p->seq = ids->seq;
  // The sequence wraps after 65535 so that seq * IPCMNI stays a positive int.
  ids->seq = static_cast<u16>(ids->seq == 65535 ? 0 : ids->seq + 1);
  p->id = static_cast<int>(p->seq) * IPCMNI + index;
  return index;
}

void ipc_rmid(ipc_ids* ids, kern_ipc_perm* p) {
  idr_remove(&ids->ipcs, p->id % IPCMNI);
  ids->in_use--;
  p->deleted = true;
}

int ipc_get_maxid(ipc_ids* ids) {
  if (ids->in_use == 0) return -1;
  if (ids->in_use == IPCMNI) return IPCMNI - 1;
  int seen = 0, max = -1;
  for (int index = 0; index < IPCMNI && seen < ids->in_use; ++index) {
    if (idr_lookup(&ids->ipcs, index)) {
      ++seen;
      max = index;
    }
  }
  return max;
}

kern_ipc_perm* ipc_obtain(ipc_ids* ids, int id) {
  auto* p = static_cast<kern_ipc_perm*>(idr_lookup(&ids->ipcs, id % IPCMNI));
  if (!p || p->deleted) return static_cast<kern_ipc_perm*>(ERR_PTR(-EINVAL));
  return p;
}

kern_ipc_perm* ipc_obtain_check(ipc_ids* ids, int id) {
  kern_ipc_perm* p = ipc_obtain(ids, id);
  if (IS_ERR(p)) return p;
  if (id / IPCMNI != p->seq) return static_cast<kern_ipc_perm*>(ERR_PTR(-EIDRM));
  return p;
}

int ipcperms(ipc_namespace*, kern_ipc_perm* p, int flag) {
  int requested = (flag | (flag >> 3) | (flag >> 6)) & 7;
  const cred* c = current_cred();
  int granted = p->mode;
  if (uid_eq(c->euid, p->cuid) || uid_eq(c->euid, p->uid))
    granted >>= 6;
  else if (in_group_p(p->cgid) || in_group_p(p->gid))
    granted >>= 3;
  if ((requested & ~granted & 7) && !ns_capable(current_user_ns(), CAP_IPC_OWNER)) return -1;
  return 0;
}

int ipc_owner_check(kern_ipc_perm* p) {
  const cred* c = current_cred();
  if (uid_eq(c->euid, p->cuid) || uid_eq(c->euid, p->uid) || ns_capable(current_user_ns(), CAP_SYS_ADMIN)) return 0;
  return -EPERM;
}

void ipc_getref(kern_ipc_perm* p) { p->refs++; }

void ipc_putref(kern_ipc_perm* p) {
  if (--p->refs == 0) p->free(p);
}

void kernel_to_ipc64_perm(const kern_ipc_perm* in, ipc64_perm* out) {
  user_namespace* ns = current_user_ns();
  *out = {};
  out->key = in->key;
  out->uid = from_kuid_munged(ns, in->uid);
  out->gid = from_kgid_munged(ns, in->gid);
  out->cuid = from_kuid_munged(ns, in->cuid);
  out->cgid = from_kgid_munged(ns, in->cgid);
  out->mode = in->mode;
  out->seq = in->seq;
}

void ipc64_perm_to_ipc_perm(const ipc64_perm* in, ipc_perm_old* out) {
  *out = {};
  out->key = in->key;
  out->uid = in->uid;
  out->gid = in->gid;
  out->cuid = in->cuid;
  out->cgid = in->cgid;
  out->mode = in->mode;
  out->seq = in->seq;
}

int ipc_update_perm(const ipc64_perm* in, kern_ipc_perm* out) {
  kuid_t uid = make_kuid(current_user_ns(), in->uid);
  kgid_t gid = make_kgid(current_user_ns(), in->gid);
  if (!uid_valid(uid) || !gid_valid(gid)) return -EINVAL;
  out->uid = uid;
  out->gid = gid;
  out->mode = static_cast<u16>((out->mode & ~0777) | (in->mode & 0777));
  return 0;
}

int ipc_parse_version(int* cmd) {
  if (*cmd & IPC_64) {
    *cmd ^= IPC_64;
    return IPC_64;
  }
  return 0;
}

}  // namespace zelvo
