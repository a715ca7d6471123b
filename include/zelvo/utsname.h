// The system's names: the uts namespace record (only the initial one
// exists) and the layouts the uname calls return.
#pragma once

#include <asm/atomic.h>
#include <zelvo/rwsem.h>
#include <zelvo/types.h>

namespace zelvo {

struct user_namespace;

inline constexpr u32 __NEW_UTS_LEN = 64;

// Six NUL-terminated 65-byte fields: 390 bytes.
struct new_utsname {
  char sysname[__NEW_UTS_LEN + 1];
  char nodename[__NEW_UTS_LEN + 1];
  char release[__NEW_UTS_LEN + 1];
  char version[__NEW_UTS_LEN + 1];
  char machine[__NEW_UTS_LEN + 1];
  char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(new_utsname) == 390);

// The five-field layout of uname: the first 325 bytes of the new one.
inline constexpr u32 OLD_UTS_SIZE = 5 * (__NEW_UTS_LEN + 1);
// The oldest layout: five fields of 9 bytes (8 characters and a NUL).
inline constexpr u32 __OLD_UTS_LEN = 8;

struct uts_namespace {
  atomic_t count;
  new_utsname name;
  user_namespace* user_ns;
  u32 proc_inum;
};

extern uts_namespace init_uts_ns;
// Readers of the names take it for reading, writers for writing.
extern rw_semaphore uts_sem;

// The calling task's names.
new_utsname* utsname();

// The rows of the UTS sysctls; the name-setting calls wake the pollers of
// theirs.
enum uts_proc_field : int { UTS_PROC_OSTYPE, UTS_PROC_OSRELEASE, UTS_PROC_VERSION, UTS_PROC_HOSTNAME, UTS_PROC_DOMAINNAME };
void uts_proc_notify(uts_proc_field proc);
// Start-up: registers the rows under "kernel".
int utsname_sysctl_init();

// With the personality flag UNAME26, writes a "2.6.x" form of the release
// to the user buffer; the number of bytes not copied (0 also when the flag
// is clear).
u32 override_release(u32 release, u32 len);

s32 sys_newuname(u32 name);
s32 sys_uname(u32 name);
s32 sys_olduname(u32 name);
s32 sys_sethostname(u32 name, s32 len);
s32 sys_setdomainname(u32 name, s32 len);

}  // namespace zelvo
