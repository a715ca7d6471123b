// Capabilities: the sets a credential record holds and the tests of them.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct task_struct;
struct user_namespace;

inline constexpr int CAP_CHOWN = 0;
inline constexpr int CAP_DAC_OVERRIDE = 1;
inline constexpr int CAP_DAC_READ_SEARCH = 2;
inline constexpr int CAP_FOWNER = 3;
inline constexpr int CAP_FSETID = 4;
inline constexpr int CAP_KILL = 5;
inline constexpr int CAP_SETGID = 6;
inline constexpr int CAP_SETUID = 7;
inline constexpr int CAP_SETPCAP = 8;
inline constexpr int CAP_IMMUTABLE = 9;
inline constexpr int CAP_NET_BIND_SERVICE = 10;
inline constexpr int CAP_NET_BROADCAST = 11;
inline constexpr int CAP_NET_ADMIN = 12;
inline constexpr int CAP_NET_RAW = 13;
inline constexpr int CAP_IPC_LOCK = 14;
inline constexpr int CAP_IPC_OWNER = 15;
inline constexpr int CAP_SYS_MODULE = 16;
inline constexpr int CAP_SYS_RAWIO = 17;
inline constexpr int CAP_SYS_CHROOT = 18;
inline constexpr int CAP_SYS_PTRACE = 19;
inline constexpr int CAP_SYS_PACCT = 20;
inline constexpr int CAP_SYS_ADMIN = 21;
inline constexpr int CAP_SYS_BOOT = 22;
inline constexpr int CAP_SYS_NICE = 23;
inline constexpr int CAP_SYS_RESOURCE = 24;
inline constexpr int CAP_SYS_TIME = 25;
inline constexpr int CAP_SYS_TTY_CONFIG = 26;
inline constexpr int CAP_MKNOD = 27;
inline constexpr int CAP_LEASE = 28;
inline constexpr int CAP_AUDIT_WRITE = 29;
inline constexpr int CAP_AUDIT_CONTROL = 30;
inline constexpr int CAP_SETFCAP = 31;
inline constexpr int CAP_MAC_OVERRIDE = 32;
inline constexpr int CAP_MAC_ADMIN = 33;
inline constexpr int CAP_SYSLOG = 34;  // reading the kernel log
inline constexpr int CAP_WAKE_ALARM = 35;
inline constexpr int CAP_BLOCK_SUSPEND = 36;
inline constexpr int CAP_LAST_CAP = 36;

// Value of the read-only sysctl "cap_last_cap".
extern const int cap_last_cap;

// A capability set: capability n is bit n % 32 of word n / 32.
struct kernel_cap_t {
  u32 cap[2];
};

inline constexpr kernel_cap_t CAP_EMPTY_SET{{0, 0}};
inline constexpr kernel_cap_t CAP_FULL_SET{{0xFFFFFFFFu, 0xFFFFFFFFu}};

inline bool cap_raised(const kernel_cap_t& c, int n) { return (c.cap[n / 32] >> (n % 32)) & 1; }
inline void cap_raise(kernel_cap_t& c, int n) { c.cap[n / 32] |= 1u << (n % 32); }
inline void cap_lower(kernel_cap_t& c, int n) { c.cap[n / 32] &= ~(1u << (n % 32)); }
inline bool cap_isclear(const kernel_cap_t& c) { return !(c.cap[0] | c.cap[1]); }
inline bool cap_issubset(const kernel_cap_t& a, const kernel_cap_t& set) {
  return !(a.cap[0] & ~set.cap[0]) && !(a.cap[1] & ~set.cap[1]);
}
inline kernel_cap_t cap_intersect(const kernel_cap_t& a, const kernel_cap_t& b) {
  return kernel_cap_t{{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
inline kernel_cap_t cap_combine(const kernel_cap_t& a, const kernel_cap_t& b) {
  return kernel_cap_t{{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}

// Tests of the current task's subjective credentials, with auditing; a
// success marks the task as having used a superuser privilege. A capability
// number above CAP_LAST_CAP is a programming error and traps.
bool ns_capable(user_namespace* ns, int cap);
bool capable(int cap);
bool nsown_capable(int cap);
struct inode;
struct file;
// Whether the caller may act on inode with cap (its owner is always mapped).
bool inode_capable(const inode* inode, int cap);
// Whether the credentials file was opened with hold cap in ns; no
// superuser mark. An invalid cap warns once and is refused.
bool file_ns_capable(const file* f, user_namespace* ns, int cap);

// Tests of a task's objective credentials, with and without auditing.
bool has_ns_capability(task_struct* task, user_namespace* ns, int cap);
bool has_capability(task_struct* task, int cap);
bool has_ns_capability_noaudit(task_struct* task, user_namespace* ns, int cap);
bool has_capability_noaudit(task_struct* task, int cap);

// User capability interface: a header of version then pid, and records of
// three words (effective, permitted, inheritable).
inline constexpr u32 CAPABILITY_VERSION_1 = 0x19980330;
inline constexpr u32 CAPABILITY_VERSION_2 = 0x20071026;
inline constexpr u32 CAPABILITY_VERSION_3 = 0x20080522;
inline constexpr int CAPABILITY_U32S_1 = 1;
inline constexpr int CAPABILITY_U32S_3 = 2;

struct user_cap_header {
  u32 version;
  s32 pid;
};
static_assert(sizeof(user_cap_header) == 8);

struct user_cap_data {
  u32 effective;
  u32 permitted;
  u32 inheritable;
};
static_assert(sizeof(user_cap_data) == 12);

// The number of 32-bit words a header's version carries (1 or 2), or
// -EINVAL with the current version stored back into the header.
int cap_validate_magic(user_cap_header* header);

// The bodies of capget and capset over kernel copies of the header and of
// the records (room for two): the system calls add the copies from and to
// user memory around them (and then -EFAULT). capget_to_data writes back
// the header's version when it was refused, stores nothing for a null data
// and returns 0, -EINVAL or -ESRCH; capset_from_data returns 0, -EINVAL,
// -EPERM or -ENOMEM.
int capget_to_data(user_cap_header* header, user_cap_data* data);
int capset_from_data(user_cap_header* header, const user_cap_data* data);

s32 sys_capget(u32 header, u32 dataptr);
s32 sys_capset(u32 header, u32 dataptr);

}  // namespace zelvo
