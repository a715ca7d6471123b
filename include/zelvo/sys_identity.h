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

// The bodies of getresuid and getresgid: the real, effective and saved ids
// (-1 shown as the overflow id), which the system calls store to the three
// user pointers in turn once the user-access routines exist.
void getresuid_values(u32 ids[3]);
void getresgid_values(u32 ids[3]);

}  // namespace zelvo
