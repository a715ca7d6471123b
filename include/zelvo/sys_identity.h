// The identity system calls of the calling task (32-bit register values).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct cred;

inline constexpr s32 DEFAULT_OVERFLOWUID = 65534;
inline constexpr s32 DEFAULT_OVERFLOWGID = 65534;
// The ids file systems report for an id without mapping.
extern s32 fs_overflowuid;
extern s32 fs_overflowgid;

// Moves new credentials to the per-user record of their real user; 0 or
// -EAGAIN when the record cannot be allocated.
int set_user(cred* nw);

// An id of 0xFFFFFFFF (-1) leaves that id unchanged in the calls taking
// several ids and is invalid in the others. 0 or a negative error.
s32 sys_setuid(u32 uid);
s32 sys_setgid(u32 gid);
s32 sys_setreuid(u32 ruid, u32 euid);
s32 sys_setregid(u32 rgid, u32 egid);
s32 sys_setresuid(u32 ruid, u32 euid, u32 suid);
s32 sys_setresgid(u32 rgid, u32 egid, u32 sgid);
// Return the previous file-system id whatever happens.
s32 sys_setfsuid(u32 uid);
s32 sys_setfsgid(u32 gid);

// The real, effective and saved ids (-1 shown as the overflow id), which
// getresuid and getresgid store to their three user pointers in turn.
void getresuid_values(u32 ids[3]);
void getresgid_values(u32 ids[3]);
s32 sys_getresuid(u32 ruidp, u32 euidp, u32 suidp);
s32 sys_getresgid(u32 rgidp, u32 egidp, u32 sgidp);

// The caller's process number (its thread group's), its real parent's,
// its own thread number, and its real and effective user and group ids.
s32 sys_getpid();
s32 sys_getppid();
s32 sys_gettid();
s32 sys_getuid();
s32 sys_geteuid();
s32 sys_getgid();
s32 sys_getegid();

}  // namespace zelvo
