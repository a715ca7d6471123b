// Credentials and open files riding in Unix packets: attaching a send's
// record to its packets (counting passed Unix sockets as in flight),
// adding the sender's credentials when either side asks for them, and
// handing both to the receiver or dropping them with an unread packet.
#include <zelvo/bitmap.h>
#include <zelvo/net_util.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/net/af_unix.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/uidgid.h>

namespace zelvo {

namespace {

// A Unix socket whose nesting depth passes this cannot be passed on.
constexpr u8 MAX_RECURSION_LEVEL = 4;

}  // namespace

int unix_scm_to_skb(scm_cookie* scm, sk_buff* skb, bool send_fds) {
  unix_skb_cb* cb = UNIXCB(skb);
  cb->sender_pid = get_pid(scm->pid);
  cb->sender_cred = scm->cred ? get_cred(scm->cred) : nullptr;
  cb->passed_files = nullptr;
  skb->destructor = unix_destruct_scm;
  if (!scm->fp || !send_fds) return 0;
  int max_level = 0;
  int unix_sockets = 0;
  for (int i = scm->fp->count - 1; i >= 0; --i) {
    struct sock* sk = unix_get_socket(scm->fp->fp[i]);
    if (!sk) continue;
    ++unix_sockets;
    if (unix_sk(sk)->nesting_depth > max_level) max_level = unix_sk(sk)->nesting_depth;
  }
  if (max_level > MAX_RECURSION_LEVEL) return -ETOOMANYREFS;
  cb->passed_files = scm_fp_dup(scm->fp);
  if (!cb->passed_files) return -ENOMEM;
  if (unix_sockets)
    for (int i = cb->passed_files->count - 1; i >= 0; --i) unix_inflight(cb->passed_files->fp[i]);
  return max_level;
}

void maybe_add_creds(sk_buff* skb, const socket* sock, const struct sock* other) {
  unix_skb_cb* cb = UNIXCB(skb);
  if (cb->sender_pid) return;
  bool wanted = test_bit(SOCK_PASSCRED, &sock->flags) || !other->sk_socket ||
                test_bit(SOCK_PASSCRED, &other->sk_socket->flags);
  if (!wanted) return;
  task_struct* me = get_current();
  cb->sender_pid = get_pid(me->group_leader->pids[PIDTYPE_PID].pid);
  if (!cb->sender_cred) cb->sender_cred = get_cred(current_cred());
}

void unix_detach_fds(scm_cookie* scm, sk_buff* skb) {
  unix_skb_cb* cb = UNIXCB(skb);
  scm->fp = cb->passed_files;
  cb->passed_files = nullptr;
  if (!scm->fp) return;
  for (int i = scm->fp->count - 1; i >= 0; --i) unix_notinflight(scm->fp->fp[i]);
}

void unix_peek_fds(scm_cookie* scm, sk_buff* skb) {
  if (UNIXCB(skb)->passed_files) scm->fp = scm_fp_dup(UNIXCB(skb)->passed_files);
}

void unix_destruct_scm(sk_buff* skb) {
  scm_cookie scm = {};
  unix_skb_cb* cb = UNIXCB(skb);
  scm.pid = cb->sender_pid;
  scm.cred = cb->sender_cred;
  cb->sender_pid = nullptr;
  cb->sender_cred = nullptr;
  if (cb->passed_files) unix_detach_fds(&scm, skb);
  __scm_destroy(&scm);
  sock_wfree(skb);
}

bool unix_senders_differ(sk_buff* a, sk_buff* b) {
  return UNIXCB(a)->sender_pid != UNIXCB(b)->sender_pid || UNIXCB(a)->sender_cred != UNIXCB(b)->sender_cred;
}

void unix_set_creds_from_skb(scm_cookie* scm, sk_buff* skb) {
  unix_skb_cb* cb = UNIXCB(skb);
  put_pid(scm->pid);
  if (scm->cred) put_cred(scm->cred);
  scm->pid = get_pid(cb->sender_pid);
  scm->cred = cb->sender_cred ? get_cred(cb->sender_cred) : nullptr;
  scm->creds.pid = scm->pid ? static_cast<u32>(pid_vnr(scm->pid)) : 0;
  scm->creds.uid = scm->cred ? scm->cred->uid : INVALID_UID;
  scm->creds.gid = scm->cred ? scm->cred->gid : INVALID_GID;
}

void unix_scm_recv(socket* sock, msghdr* m, scm_cookie* scm, int flags) {
  bool passcred = test_bit(SOCK_PASSCRED, &sock->flags);
  if (!m->msg_control_user) {
    if (passcred || scm->fp) m->msg_flags |= MSG_CTRUNC;
    __scm_destroy(scm);
    return;
  }
  if (passcred) {
    ucred uc = {scm->creds.pid, from_kuid_munged(nullptr, scm->creds.uid), from_kgid_munged(nullptr, scm->creds.gid)};
    put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof uc, &uc);
  }
  put_pid(scm->pid);
  scm->pid = nullptr;
  if (scm->cred) put_cred(scm->cred);
  scm->cred = nullptr;
  if (scm->fp) {
    m->msg_flags |= static_cast<u32>(flags) & MSG_CMSG_CLOEXEC;
    scm_detach_fds(m, scm);
  }
}

}  // namespace zelvo
