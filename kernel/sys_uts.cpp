// The system's names: the uname calls in their three layouts, the release
// shown to programs that ask for a 2.6 one, and the host and domain names.
#include <generated/compile.h>

#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/nsproxy.h>
#include <zelvo/personality.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>
#include <zelvo/utsname.h>

namespace zelvo {

uts_namespace init_uts_ns = {
    .count = {2},
    .name =
        {
            .sysname = "Zelvo",
            .nodename = "(none)",
            .release = "3.9.6",
            .version = "#1 SMP " ZELVO_BUILD_DATE,
            .machine = "mips",
            .domainname = "(none)",
        },
    .user_ns = &init_user_ns,
    .proc_inum = 0xEFFFFFFEu,
};

rw_semaphore uts_sem;

new_utsname* utsname() {
  nsproxy* ns = get_current()->nsproxy;
  return ns && ns->uts_ns ? &ns->uts_ns->name : &init_uts_ns.name;
}

namespace {

user_namespace* uts_user_ns() {
  nsproxy* ns = get_current()->nsproxy;
  return ns && ns->uts_ns ? ns->uts_ns->user_ns : init_uts_ns.user_ns;
}

// Where the release's first three numbers end: after the digits and dots
// that start it, at a third dot or the first other character.
const char* after_three_numbers(const char* rest) {
  int dots = 0;
  for (; *rest; ++rest) {
    if (*rest == '.' && ++dots >= 3) break;
    if (*rest != '.' && (*rest < '0' || *rest > '9')) break;
  }
  return rest;
}

// The second number of the release, read after its first dot.
u32 second_number(const char* release) {
  const char* p = strchr(release, '.');
  u32 v = 0;
  if (p)
    for (++p; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<u32>(*p - '0');
  return v;
}

}  // namespace

u32 override_release(u32 release, u32 len) {
  if (!(get_current()->personality & UNAME26)) return 0;
  const char* real = utsname()->release;
  char buf[65];
  if (len < 1) len = 1;
  if (len > sizeof buf) len = sizeof buf;
  int n = snprintf(buf, len, "2.6.%u%s", second_number(real) + 40, after_three_numbers(real));
  u32 copy = static_cast<u32>(n) + 1 < len ? static_cast<u32>(n) + 1 : len;
  return copy_to_user(release, buf, copy);
}

namespace {

// A consistent copy of the names; the copy routines then read it from the
// kernel stack.
new_utsname snapshot() {
  down_read(&uts_sem);
  new_utsname u = *utsname();
  up_read(&uts_sem);
  return u;
}

s32 copy_names(u32 name, u32 size) {
  new_utsname u = snapshot();
  if (copy_to_user(name, &u, size) || override_release(name + offsetof(new_utsname, release), __NEW_UTS_LEN + 1))
    return -EFAULT;
  return 0;
}

}  // namespace

s32 sys_newuname(u32 name) { return copy_names(name, sizeof(new_utsname)); }

s32 sys_uname(u32 name) {
  if (!name) return -EFAULT;
  return copy_names(name, OLD_UTS_SIZE);
}

s32 sys_olduname(u32 name) {
  if (!name) return -EFAULT;
  constexpr u32 FIELD = __OLD_UTS_LEN + 1;
  new_utsname u = snapshot();
  char old[5 * FIELD];
  const char* fields[] = {u.sysname, u.nodename, u.release, u.version, u.machine};
  for (u32 i = 0; i < 5; ++i) {
    memcpy(old + i * FIELD, fields[i], __OLD_UTS_LEN);
    old[i * FIELD + __OLD_UTS_LEN] = '\0';
  }
  if (copy_to_user(name, old, sizeof old) || override_release(name + 2 * FIELD, FIELD)) return -EFAULT;
  return 0;
}

namespace {

// Stores a name of up to 64 bytes from user space into a 65-byte field,
// padded with NULs; nothing changes when the copy fails.
s32 set_uts_field(char* (*field)(new_utsname*), u32 name, s32 len, uts_proc_field row) {
  if (!ns_capable(uts_user_ns(), CAP_SYS_ADMIN)) return -EPERM;
  if (static_cast<u32>(len) > __NEW_UTS_LEN) return -EINVAL;
  char tmp[__NEW_UTS_LEN];
  down_write(&uts_sem);
  s32 err = -EFAULT;
  if (!copy_from_user(tmp, name, static_cast<u32>(len))) {
    char* dst = field(utsname());
    memcpy(dst, tmp, static_cast<u32>(len));
    memset(dst + len, 0, __NEW_UTS_LEN + 1 - static_cast<u32>(len));
    err = 0;
  }
  up_write(&uts_sem);
  if (!err) uts_proc_notify(row);
  return err;
}

}  // namespace

s32 sys_sethostname(u32 name, s32 len) {
  return set_uts_field([](new_utsname* u) { return u->nodename; }, name, len, UTS_PROC_HOSTNAME);
}

s32 sys_setdomainname(u32 name, s32 len) {
  return set_uts_field([](new_utsname* u) { return u->domainname; }, name, len, UTS_PROC_DOMAINNAME);
}

}  // namespace zelvo
