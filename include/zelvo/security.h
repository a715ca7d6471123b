// The capability hooks: the policy behind the capability tests and the
// changes of credentials.
#pragma once

#include <zelvo/capability.h>
#include <zelvo/types.h>

namespace zelvo {

struct cred;
struct dentry;
struct task_struct;
struct user_namespace;

inline constexpr int SECURITY_CAP_NOAUDIT = 0;
inline constexpr int SECURITY_CAP_AUDIT = 1;

// Reasons passed to cap_task_fix_setuid.
inline constexpr int LSM_SETID_ID = 1;
inline constexpr int LSM_SETID_RE = 2;
inline constexpr int LSM_SETID_RES = 4;
inline constexpr int LSM_SETID_FS = 8;

// Secure bits (bit numbers in cred::securebits).
inline constexpr int SECURE_NOROOT = 0;
inline constexpr int SECURE_NO_SETUID_FIXUP = 2;
inline constexpr int SECURE_KEEP_CAPS = 4;

// 0 when the credentials hold cap in ns, else -EPERM.
int cap_capable(const cred* c, user_namespace* ns, int cap, int audit);
// The task's three sets; 0.
int cap_capget(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable, kernel_cap_t* permitted);
// Sets new's three sets if old's allow them; 0 or -EPERM.
int cap_capset(cred* nw, const cred* old, const kernel_cap_t* effective, const kernel_cap_t* inheritable,
               const kernel_cap_t* permitted);
// Adjusts new's capabilities after a user-id change; 0 or a negative error.
int cap_task_fix_setuid(cred* nw, const cred* old, int flags);

struct zelvo_binprm;
// The credentials of an exec: the new capability sets and the limits on
// raising them when the exec is traced or shared; 0 or a negative error.
int cap_bprm_set_creds(zelvo_binprm* bprm);
// 1 when the exec changed the user or group IDs or raised capabilities.
int cap_bprm_secureexec(zelvo_binprm* bprm);
// Process tracing: whether the current task may trace child (mode as in
// ptrace_may_access, bit 0x4 without an audit record), and whether parent
// may trace the current task; 0 or -EPERM.
int cap_ptrace_access_check(task_struct* child, u32 mode);
int cap_ptrace_traceme(task_struct* parent);
// The capability options of prctl (keep capabilities, bounding set, secure
// bits); -ENOSYS for every other option.
int cap_task_prctl(int option, u32 arg2, u32 arg3, u32 arg4, u32 arg5);
// Whether the current task may change p's scheduling or its nice value: 0
// when p's permitted capabilities are within the caller's or the caller
// holds CAP_SYS_NICE, else -EPERM.
int cap_task_setscheduler(task_struct* p);
int cap_task_setnice(task_struct* p, int nice);
int cap_task_setioprio(task_struct* p, int ioprio);

// 1 while file capabilities are honoured; the option "no_file_caps" clears it.
extern int file_caps_enabled;

// May the extended attribute be set or removed: "security.capability"
// needs CAP_SETFCAP, other "security." names CAP_SYS_ADMIN; 0 or -EPERM.
int cap_inode_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
int cap_inode_removexattr(dentry* d, const char* name);
// 1 when the file carries a capability attribute that a write or an owner
// change must remove, else 0; cap_inode_killpriv removes it.
int cap_inode_need_killpriv(dentry* d);
int cap_inode_killpriv(dentry* d);

// The file capability attribute, in memory.
inline constexpr const char XATTR_NAME_CAPS[] = "security.capability";
struct cpu_vfs_cap_data {
  u32 magic_etc;  // revision in bits 24-31, the effective flag in bit 0
  kernel_cap_t permitted;
  kernel_cap_t inheritable;
};
// 0, -ENODATA (no attribute), -EINVAL (malformed) or the read's error.
int get_vfs_caps_from_disk(dentry* d, cpu_vfs_cap_data* caps);

struct mm_struct;
// May the pages be committed: the overcommit rules, with the administrator
// reserve for a holder of CAP_SYS_ADMIN; 0 or -ENOMEM.
int cap_vm_enough_memory(mm_struct* mm, long pages);
struct sock;
struct sk_buff;
// Netlink messages need no capability of their own: 0.
int cap_netlink_send(sock* sk, sk_buff* skb);

}  // namespace zelvo
