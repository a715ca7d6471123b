// The identity system calls: changing the user and group ids of the calling
// task. Each copies the credentials, applies the call's permission rule,
// lets the capability policy follow user-id changes and installs the copy,
// or discards it on failure.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/security.h>
#include <zelvo/sys_identity.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

s32 overflowuid = DEFAULT_OVERFLOWUID;
s32 overflowgid = DEFAULT_OVERFLOWGID;
s32 fs_overflowuid = DEFAULT_OVERFLOWUID;
s32 fs_overflowgid = DEFAULT_OVERFLOWGID;

namespace {

constexpr u32 UNCHANGED = 0xFFFFFFFFu;

bool uid_is_one_of(kuid_t id, kuid_t a, kuid_t b, kuid_t c) { return uid_eq(id, a) || uid_eq(id, b) || uid_eq(id, c); }
bool gid_is_one_of(kgid_t id, kgid_t a, kgid_t b, kgid_t c) { return gid_eq(id, a) || gid_eq(id, b) || gid_eq(id, c); }

// Installs nw, or discards it when ret is an error.
s32 finish(cred* nw, s32 ret) {
  if (ret < 0) {
    abort_creds(nw);
    return ret;
  }
  return commit_creds(nw);
}

}  // namespace

int set_user(cred* nw) {
  user_struct* new_user = alloc_uid(nw->uid);
  if (!new_user) return -EAGAIN;
  // Marking the caller when the new user is at its process limit comes
  // with the task flags and resource limits; the call never fails for it.
  free_uid(nw->user);
  nw->user = new_user;
  return 0;
}

s32 sys_setuid(u32 uid) {
  const cred* old = current_cred();
  kuid_t kuid = make_kuid(old->user_ns, uid);
  if (!uid_valid(kuid)) return -EINVAL;
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  if (nsown_capable(CAP_SETUID)) {
    nw->suid = nw->uid = kuid;
    if (!uid_eq(kuid, old->uid)) {
      s32 ret = set_user(nw);
      if (ret < 0) return finish(nw, ret);
    }
  } else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, old->suid)) {
    return finish(nw, -EPERM);
  }
  nw->fsuid = nw->euid = kuid;
  return finish(nw, cap_task_fix_setuid(nw, old, LSM_SETID_ID));
}

s32 sys_setgid(u32 gid) {
  const cred* old = current_cred();
  kgid_t kgid = make_kgid(old->user_ns, gid);
  if (!gid_valid(kgid)) return -EINVAL;
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  if (nsown_capable(CAP_SETGID)) {
    nw->gid = nw->egid = nw->sgid = nw->fsgid = kgid;
  } else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
    nw->egid = nw->fsgid = kgid;
  } else {
    return finish(nw, -EPERM);
  }
  return finish(nw, 0);
}

s32 sys_setreuid(u32 ruid, u32 euid) {
  const cred* old = current_cred();
  kuid_t kruid = make_kuid(old->user_ns, ruid);
  kuid_t keuid = make_kuid(old->user_ns, euid);
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  if (ruid != UNCHANGED) {
    nw->uid = kruid;
    if (!uid_eq(kruid, old->uid) && !uid_eq(kruid, old->euid) && !nsown_capable(CAP_SETUID))
      return finish(nw, -EPERM);
  }
  if (euid != UNCHANGED) {
    nw->euid = keuid;
    if (!uid_is_one_of(keuid, old->uid, old->euid, old->suid) && !nsown_capable(CAP_SETUID))
      return finish(nw, -EPERM);
  }
  if (!uid_eq(nw->uid, old->uid)) {
    s32 ret = set_user(nw);
    if (ret < 0) return finish(nw, ret);
  }
  if (ruid != UNCHANGED || (euid != UNCHANGED && !uid_eq(keuid, old->uid))) nw->suid = nw->euid;
  nw->fsuid = nw->euid;
  return finish(nw, cap_task_fix_setuid(nw, old, LSM_SETID_RE));
}

s32 sys_setregid(u32 rgid, u32 egid) {
  const cred* old = current_cred();
  kgid_t krgid = make_kgid(old->user_ns, rgid);
  kgid_t kegid = make_kgid(old->user_ns, egid);
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  if (rgid != UNCHANGED) {
    nw->gid = krgid;
    if (!gid_eq(krgid, old->gid) && !gid_eq(krgid, old->egid) && !nsown_capable(CAP_SETGID))
      return finish(nw, -EPERM);
  }
  if (egid != UNCHANGED) {
    nw->egid = kegid;
    if (!gid_is_one_of(kegid, old->gid, old->egid, old->sgid) && !nsown_capable(CAP_SETGID))
      return finish(nw, -EPERM);
  }
  if (rgid != UNCHANGED || (egid != UNCHANGED && !gid_eq(kegid, old->gid))) nw->sgid = nw->egid;
  nw->fsgid = nw->egid;
  return finish(nw, 0);
}

s32 sys_setresuid(u32 ruid, u32 euid, u32 suid) {
  const cred* old = current_cred();
  kuid_t kruid = make_kuid(old->user_ns, ruid);
  kuid_t keuid = make_kuid(old->user_ns, euid);
  kuid_t ksuid = make_kuid(old->user_ns, suid);
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  if (!nsown_capable(CAP_SETUID)) {
    if ((ruid != UNCHANGED && !uid_is_one_of(kruid, old->uid, old->euid, old->suid)) ||
        (euid != UNCHANGED && !uid_is_one_of(keuid, old->uid, old->euid, old->suid)) ||
        (suid != UNCHANGED && !uid_is_one_of(ksuid, old->uid, old->euid, old->suid)))
      return finish(nw, -EPERM);
  }
  if (ruid != UNCHANGED) {
    nw->uid = kruid;
    if (!uid_eq(kruid, old->uid)) {
      s32 ret = set_user(nw);
      if (ret < 0) return finish(nw, ret);
    }
  }
  if (euid != UNCHANGED) nw->euid = keuid;
  if (suid != UNCHANGED) nw->suid = ksuid;
  nw->fsuid = nw->euid;
  return finish(nw, cap_task_fix_setuid(nw, old, LSM_SETID_RES));
}

s32 sys_setresgid(u32 rgid, u32 egid, u32 sgid) {
  const cred* old = current_cred();
  kgid_t krgid = make_kgid(old->user_ns, rgid);
  kgid_t kegid = make_kgid(old->user_ns, egid);
  kgid_t ksgid = make_kgid(old->user_ns, sgid);
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  if (!nsown_capable(CAP_SETGID)) {
    if ((rgid != UNCHANGED && !gid_is_one_of(krgid, old->gid, old->egid, old->sgid)) ||
        (egid != UNCHANGED && !gid_is_one_of(kegid, old->gid, old->egid, old->sgid)) ||
        (sgid != UNCHANGED && !gid_is_one_of(ksgid, old->gid, old->egid, old->sgid)))
      return finish(nw, -EPERM);
  }
  if (rgid != UNCHANGED) nw->gid = krgid;
  if (egid != UNCHANGED) nw->egid = kegid;
  if (sgid != UNCHANGED) nw->sgid = ksgid;
  nw->fsgid = nw->egid;
  return finish(nw, 0);
}

s32 sys_setfsuid(u32 uid) {
  const cred* old = current_cred();
  s32 old_fsuid = static_cast<s32>(from_kuid_munged(old->user_ns, old->fsuid));
  kuid_t kuid = make_kuid(old->user_ns, uid);
  if (!uid_valid(kuid) || uid_eq(kuid, old->fsuid)) return old_fsuid;
  if (!uid_is_one_of(kuid, old->uid, old->euid, old->suid) && !nsown_capable(CAP_SETUID)) return old_fsuid;
  cred* nw = prepare_creds();
  if (!nw) return old_fsuid;
  nw->fsuid = kuid;
  if (cap_task_fix_setuid(nw, old, LSM_SETID_FS) == 0) commit_creds(nw);
  else abort_creds(nw);
  return old_fsuid;
}

s32 sys_setfsgid(u32 gid) {
  const cred* old = current_cred();
  s32 old_fsgid = static_cast<s32>(from_kgid_munged(old->user_ns, old->fsgid));
  kgid_t kgid = make_kgid(old->user_ns, gid);
  if (!gid_valid(kgid) || gid_eq(kgid, old->fsgid)) return old_fsgid;
  if (!gid_is_one_of(kgid, old->gid, old->egid, old->sgid) && !nsown_capable(CAP_SETGID)) return old_fsgid;
  cred* nw = prepare_creds();
  if (!nw) return old_fsgid;
  nw->fsgid = kgid;
  commit_creds(nw);
  return old_fsgid;
}

void getresuid_values(u32 ids[3]) {
  const cred* c = current_cred();
  ids[0] = from_kuid_munged(c->user_ns, c->uid);
  ids[1] = from_kuid_munged(c->user_ns, c->euid);
  ids[2] = from_kuid_munged(c->user_ns, c->suid);
}

void getresgid_values(u32 ids[3]) {
  const cred* c = current_cred();
  ids[0] = from_kgid_munged(c->user_ns, c->gid);
  ids[1] = from_kgid_munged(c->user_ns, c->egid);
  ids[2] = from_kgid_munged(c->user_ns, c->sgid);
}

namespace {

// Stores the three ids in turn; the first store that faults ends the call,
// the earlier ones stay done.
s32 put_three_ids(const u32 ids[3], u32 first, u32 second, u32 third) {
  const u32 where[3] = {first, second, third};
  for (int i = 0; i < 3; ++i)
    if (put_user(ids[i], where[i])) return -EFAULT;
  return 0;
}

}  // namespace

s32 sys_getresuid(u32 ruidp, u32 euidp, u32 suidp) {
  u32 ids[3];
  getresuid_values(ids);
  return put_three_ids(ids, ruidp, euidp, suidp);
}

s32 sys_getresgid(u32 rgidp, u32 egidp, u32 sgidp) {
  u32 ids[3];
  getresgid_values(ids);
  return put_three_ids(ids, rgidp, egidp, sgidp);
}

}  // namespace zelvo
