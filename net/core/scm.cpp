// Control messages that carry kernel objects: parsing SCM_RIGHTS and
// SCM_CREDENTIALS out of a send's control data, and installing passed files
// as descriptors of the receiver. The control data comes straight from a
// user program, so every header is checked against what is left of the
// buffer before it is read.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/scm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 CMSG_HDR = sizeof(cmsghdr);

// Takes the descriptors of one SCM_RIGHTS message into the record's list.
int scm_fp_copy(const cmsghdr* h, const u8* data, scm_cookie* scm) {
  int num = static_cast<int>((h->cmsg_len - CMSG_HDR) / sizeof(s32));
  if (num <= 0) return 0;
  scm_fp_list* fpl = scm->fp;
  if (!fpl) {
    fpl = static_cast<scm_fp_list*>(kmalloc(sizeof(scm_fp_list), GFP_KERNEL));
    if (!fpl) return -ENOMEM;
    fpl->count = 0;
    fpl->max = SCM_MAX_FD;
    scm->fp = fpl;
  }
  if (fpl->count + num > fpl->max) return -EINVAL;
  for (int i = 0; i < num; ++i) {
    s32 fd;
    memcpy(&fd, data + i * sizeof(s32), sizeof fd);
    file* f = fd < 0 ? nullptr : fget(static_cast<u32>(fd));
    if (!f) return -EBADF;
    fpl->fp[fpl->count++] = f;
  }
  return num;
}

bool may_claim_uid(const cred* c, u32 uid) {
  return uid == c->uid.val || uid == c->euid.val || uid == c->suid.val || ns_capable(c->user_ns, CAP_SETUID);
}

bool may_claim_gid(const cred* c, u32 gid) {
  return gid == c->gid.val || gid == c->egid.val || gid == c->sgid.val || ns_capable(c->user_ns, CAP_SETGID);
}

// Checks and takes the credentials of one SCM_CREDENTIALS message.
int scm_take_creds(const u8* data, scm_cookie* scm) {
  ucred uc;
  memcpy(&uc, data, sizeof uc);
  const cred* me = current_cred();
  task_struct* task = get_current();
  bool pid_ok = static_cast<s32>(uc.pid) == task->tgid || ns_capable(me->user_ns, CAP_SYS_ADMIN);
  if (!pid_ok || !may_claim_uid(me, uc.uid) || !may_claim_gid(me, uc.gid)) return -EPERM;
  if (!scm->pid || pid_vnr(scm->pid) != static_cast<s32>(uc.pid)) {
    struct pid* p = find_get_pid(static_cast<s32>(uc.pid));
    if (!p) return -ESRCH;
    put_pid(scm->pid);
    scm->pid = p;
  }
  if (!scm->cred || scm->cred->uid.val != uc.uid || scm->cred->gid.val != uc.gid) {
    cred* c = prepare_creds();
    if (!c) return -ENOMEM;
    c->uid = c->euid = kuid_t{uc.uid};
    c->gid = c->egid = kgid_t{uc.gid};
    if (scm->cred) put_cred(scm->cred);
    scm->cred = c;
  }
  scm->creds.pid = uc.pid;
  scm->creds.uid = kuid_t{uc.uid};
  scm->creds.gid = kgid_t{uc.gid};
  return 0;
}

int scm_parse(socket* sock, const u8* buf, u32 len, scm_cookie* scm) {
  while (len >= CMSG_HDR) {
    cmsghdr h;
    memcpy(&h, buf, sizeof h);
    // A header must fit the buffer and cover at least itself.
    if (h.cmsg_len < CMSG_HDR || h.cmsg_len > len) return -EINVAL;
    const u8* data = buf + CMSG_HDR;
    if (h.cmsg_level == SOL_SOCKET) {
      int err;
      switch (h.cmsg_type) {
        case SCM_RIGHTS:
          if (!sock->ops || sock->ops->family != AF_UNIX) return -EINVAL;
          err = scm_fp_copy(&h, data, scm);
          if (err < 0) return err;
          break;
        case SCM_CREDENTIALS:
          if (h.cmsg_len != CMSG_LEN(sizeof(ucred))) return -EINVAL;
          err = scm_take_creds(data, scm);
          if (err) return err;
          break;
        default:
          return -EINVAL;
      }
    }
    u32 step = CMSG_ALIGN(h.cmsg_len);
    if (step >= len) break;
    buf += step;
    len -= step;
  }
  return 0;
}

}  // namespace

int __scm_send(socket* sock, msghdr* m, scm_cookie* scm) {
  int err = scm_parse(sock, static_cast<const u8*>(m->msg_control), m->msg_controllen, scm);
  if (err) {
    __scm_destroy(scm);
    return err;
  }
  if (scm->fp && scm->fp->count == 0) {
    kfree(scm->fp);
    scm->fp = nullptr;
  }
  return 0;
}

void __scm_destroy(scm_cookie* scm) {
  put_pid(scm->pid);
  scm->pid = nullptr;
  if (scm->cred) put_cred(scm->cred);
  scm->cred = nullptr;
  if (scm_fp_list* fpl = scm->fp) {
    scm->fp = nullptr;
    for (int i = fpl->count - 1; i >= 0; --i) fput(fpl->fp[i]);
    kfree(fpl);
  }
}

scm_fp_list* scm_fp_dup(const scm_fp_list* fpl) {
  if (!fpl) return nullptr;
  auto* copy = static_cast<scm_fp_list*>(kmalloc(sizeof(scm_fp_list), GFP_KERNEL));
  if (!copy) return nullptr;
  copy->count = fpl->count;
  copy->max = fpl->count;
  for (int i = 0; i < fpl->count; ++i) copy->fp[i] = get_file(fpl->fp[i]);
  return copy;
}

void scm_detach_fds(msghdr* m, scm_cookie* scm) {
  scm_fp_list* fpl = scm->fp;
  if (!fpl) return;
  u32 room = m->msg_control_user && m->msg_controllen > CMSG_HDR ? (m->msg_controllen - CMSG_HDR) / 4 : 0;
  u32 fits = room < static_cast<u32>(fpl->count) ? room : static_cast<u32>(fpl->count);
  u32 flags = (m->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC_FLAG : 0;
  u32 data = m->msg_control_user + CMSG_HDR;
  u32 installed = 0;
  for (; installed < fits; ++installed) {
    int fd = get_unused_fd_flags(flags);
    if (fd < 0) break;
    if (put_user(static_cast<s32>(fd), data + installed * 4)) {
      put_unused_fd(static_cast<u32>(fd));
      break;
    }
    fd_install(static_cast<u32>(fd), get_file(fpl->fp[installed]));
  }
  if (installed) {
    cmsghdr h = {CMSG_LEN(installed * 4), SOL_SOCKET, SCM_RIGHTS};
    if (!copy_to_user(m->msg_control_user, &h, sizeof h)) {
      u32 space = CMSG_SPACE(installed * 4);
      if (space > m->msg_controllen) space = m->msg_controllen;
      m->msg_control_user += space;
      m->msg_controllen -= space;
    }
  }
  if (installed < static_cast<u32>(fpl->count)) m->msg_flags |= MSG_CTRUNC;
  // The installed descriptors hold their own references; the rest close.
  scm_cookie rest = {nullptr, fpl, {}, nullptr};
  scm->fp = nullptr;
  __scm_destroy(&rest);
}

}  // namespace zelvo
