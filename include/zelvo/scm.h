// Control messages of the socket level that carry kernel objects: the
// sender's credentials (SCM_CREDENTIALS) and open files (SCM_RIGHTS). A
// send parses its control data into an `scm_cookie`; the receiving family
// turns the cookie back into control messages and new descriptors.
#pragma once

#include <zelvo/cred.h>
#include <zelvo/socket.h>
#include <zelvo/types.h>

namespace zelvo {

struct file;
struct pid;

// At most this many descriptors travel in one message.
inline constexpr int SCM_MAX_FD = 253;

struct scm_fp_list {
  short count;
  short max;
  file* fp[SCM_MAX_FD];
};

// Credentials as the receiver sees them.
struct scm_creds {
  u32 pid;
  kuid_t uid;
  kgid_t gid;
};

struct scm_cookie {
  struct pid* pid;        // referenced, or null
  scm_fp_list* fp;        // passed files, or null
  scm_creds creds;        // what to report
  const cred* cred;       // referenced, or null
};

// Parses the control data of a send (the kernel copy in m) into scm; 0 or
// -EINVAL (malformed, unknown type, too many files, rights on a family
// other than Unix), -EBADF, -EPERM (credentials the sender may not claim),
// -ESRCH (no such process), -ENOMEM. On error nothing stays referenced.
int __scm_send(socket* sock, msghdr* m, scm_cookie* scm);
// Drops the pid, credentials and files of the record and clears them.
void __scm_destroy(scm_cookie* scm);
// A copy of the list with a new reference on every file, or null.
scm_fp_list* scm_fp_dup(const scm_fp_list* fpl);
// Installs the record's files as new descriptors of the current process
// and writes the SCM_RIGHTS message; what does not fit the receiver's
// buffer is closed and the message flagged MSG_CTRUNC. MSG_CMSG_CLOEXEC in
// m->msg_flags makes the descriptors close-on-exec. Drops the record's files.
void scm_detach_fds(msghdr* m, scm_cookie* scm);

}  // namespace zelvo
