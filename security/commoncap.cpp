// The capability policy: who holds a capability, which capability changes
// a task may make, how user-id changes move the sets, and the sets a new
// program starts with.
#include <zelvo/binfmts.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/security.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

namespace {

bool issecure(const cred* c, int bit) { return (c->securebits >> bit) & 1; }

// The capabilities that give file-system access: those of the file-system
// ids follow them.
constexpr kernel_cap_t CAP_FS_SET{{(1u << CAP_CHOWN) | (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) |
                                       (1u << CAP_FOWNER) | (1u << CAP_FSETID),
                                   1u << (CAP_MAC_OVERRIDE - 32)}};

bool is_root(kuid_t uid) { return uid_eq(uid, GLOBAL_ROOT_UID); }

// A task that gives up every root id loses its capabilities (unless it
// asked to keep them); dropping or gaining effective root follows the
// effective set.
void cap_emulate_setxuid(cred* nw, const cred* old) {
  bool had_root = is_root(old->uid) || is_root(old->euid) || is_root(old->suid);
  bool has_root = is_root(nw->uid) || is_root(nw->euid) || is_root(nw->suid);
  if (had_root && !has_root && !issecure(old, SECURE_KEEP_CAPS)) {
    nw->cap_permitted = CAP_EMPTY_SET;
    nw->cap_effective = CAP_EMPTY_SET;
  }
  if (is_root(old->euid) && !is_root(nw->euid)) nw->cap_effective = CAP_EMPTY_SET;
  if (!is_root(old->euid) && is_root(nw->euid)) nw->cap_effective = nw->cap_permitted;
}

}  // namespace

int cap_capable(const cred* c, user_namespace* ns, int cap, int) {
  for (;;) {
    if (ns == c->user_ns) return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
    if (!ns->parent) return -EPERM;
    // The owner of a namespace holds every capability in it.
    if (ns->parent == c->user_ns && uid_eq(ns->owner, c->euid)) return 0;
    ns = ns->parent;
  }
}

namespace {

// A tracer may trace a task of its own user namespace whose permitted set
// is within its own; otherwise it needs CAP_SYS_PTRACE over the tracee.
int ptrace_capability_rule(const cred* tracer, const cred* tracee, int audit) {
  if (tracer->user_ns == tracee->user_ns && cap_issubset(tracee->cap_permitted, tracer->cap_permitted)) return 0;
  return cap_capable(tracer, tracee->user_ns, CAP_SYS_PTRACE, audit);
}

}  // namespace

int cap_ptrace_access_check(task_struct* child, u32 mode) {
  rcu_read_lock();
  int ret = ptrace_capability_rule(current_cred(), __task_cred(child),
                                   (mode & 0x4) ? SECURITY_CAP_NOAUDIT : SECURITY_CAP_AUDIT);
  rcu_read_unlock();
  return ret;
}

int cap_ptrace_traceme(task_struct* parent) {
  rcu_read_lock();
  int ret = ptrace_capability_rule(__task_cred(parent), current_cred(), SECURITY_CAP_AUDIT);
  rcu_read_unlock();
  return ret;
}

int cap_capget(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable, kernel_cap_t* permitted) {
  rcu_read_lock();
  const cred* c = __task_cred(target);
  *effective = c->cap_effective;
  *inheritable = c->cap_inheritable;
  *permitted = c->cap_permitted;
  rcu_read_unlock();
  return 0;
}

int cap_capset(cred* nw, const cred* old, const kernel_cap_t* effective, const kernel_cap_t* inheritable,
               const kernel_cap_t* permitted) {
  // Without CAP_SETPCAP the inheritable set stays within what the task has.
  bool inh_capped = cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0;
  if (inh_capped && !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
    return -EPERM;
  if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset))) return -EPERM;
  if (!cap_issubset(*permitted, old->cap_permitted)) return -EPERM;
  if (!cap_issubset(*effective, *permitted)) return -EPERM;
  nw->cap_effective = *effective;
  nw->cap_inheritable = *inheritable;
  nw->cap_permitted = *permitted;
  return 0;
}

int cap_task_fix_setuid(cred* nw, const cred* old, int flags) {
  switch (flags) {
    case LSM_SETID_ID:
    case LSM_SETID_RE:
    case LSM_SETID_RES:
      if (!issecure(old, SECURE_NO_SETUID_FIXUP)) cap_emulate_setxuid(nw, old);
      return 0;
    case LSM_SETID_FS:
      if (issecure(old, SECURE_NO_SETUID_FIXUP)) return 0;
      if (is_root(old->fsuid) && !is_root(nw->fsuid)) {
        nw->cap_effective.cap[0] &= ~CAP_FS_SET.cap[0];
        nw->cap_effective.cap[1] &= ~CAP_FS_SET.cap[1];
      }
      if (!is_root(old->fsuid) && is_root(nw->fsuid))
        nw->cap_effective = cap_combine(nw->cap_effective, cap_intersect(nw->cap_permitted, CAP_FS_SET));
      return 0;
    default:
      return -EINVAL;
  }
}

// ---- prctl -------------------------------------------------------------------------

namespace {

constexpr u32 SECURE_ALL_BITS = (1u << SECURE_NOROOT) | (1u << SECURE_NO_SETUID_FIXUP) | (1u << SECURE_KEEP_CAPS);
constexpr u32 SECURE_ALL_LOCKS = SECURE_ALL_BITS << 1;  // each bit's lock is the next one up

int install(cred* nw, int err) {
  if (err) {
    abort_creds(nw);
    return err;
  }
  return commit_creds(nw);
}

}  // namespace

int cap_task_prctl(int option, u32 arg2, u32, u32, u32) {
  const cred* old = current_cred();
  switch (option) {
    case 7:  // get keep-capabilities
      return issecure(old, SECURE_KEEP_CAPS);
    case 23:  // read the bounding set
      if (arg2 > static_cast<u32>(CAP_LAST_CAP)) return -EINVAL;
      return cap_raised(old->cap_bset, static_cast<int>(arg2));
    case 27:  // get secure bits
      return static_cast<int>(old->securebits);
    case 8:
    case 24:
    case 28:
      break;
    default:
      return -ENOSYS;
  }
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  if (option == 8) {  // set keep-capabilities
    if (arg2 > 1) return install(nw, -EINVAL);
    if (issecure(old, SECURE_KEEP_CAPS + 1)) return install(nw, -EPERM);  // locked
    if (arg2) nw->securebits |= 1u << SECURE_KEEP_CAPS;
    else nw->securebits &= ~(1u << SECURE_KEEP_CAPS);
    return install(nw, 0);
  }
  if (option == 24) {  // drop from the bounding set
    if (arg2 > static_cast<u32>(CAP_LAST_CAP)) return install(nw, -EINVAL);
    if (cap_capable(old, old->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT)) return install(nw, -EPERM);
    cap_lower(nw->cap_bset, static_cast<int>(arg2));
    return install(nw, 0);
  }
  // Set secure bits: locked bits keep their value, locks stay, and the
  // change needs CAP_SETPCAP.
  u32 bits = old->securebits;
  if ((((bits & SECURE_ALL_LOCKS) >> 1) & (bits ^ arg2)) || (bits & SECURE_ALL_LOCKS & ~arg2) ||
      (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) || cap_capable(old, old->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT))
    return install(nw, -EPERM);
  nw->securebits = arg2;
  return install(nw, 0);
}

// ---- Scheduling ----------------------------------------------------------------

namespace {

// A task may act on another that holds no capability the caller lacks.
int cap_safe_nice(task_struct* p) {
  rcu_read_lock();
  bool within = cap_issubset(__task_cred(p)->cap_permitted, current_cred()->cap_permitted);
  rcu_read_unlock();
  if (!within && !capable(CAP_SYS_NICE)) return -EPERM;
  return 0;
}

}  // namespace

int cap_task_setscheduler(task_struct* p) { return cap_safe_nice(p); }

int cap_task_setnice(task_struct* p, int) { return cap_safe_nice(p); }

int cap_task_setioprio(task_struct* p, int) { return cap_safe_nice(p); }

// Whether file capabilities are honoured (/sys/kernel/fscaps); the boot
// option "no_file_caps" turns them off.
int file_caps_enabled = 1;

namespace {
int file_caps_disable(char*) {
  file_caps_enabled = 0;
  return 1;
}
}  // namespace
__setup("no_file_caps", file_caps_disable);

}  // namespace zelvo

// ---- Program execution --------------------------------------------------------

namespace zelvo {

namespace {

constexpr u32 VFS_CAP_REVISION_MASK = 0xFF000000;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
constexpr ssize_t XATTR_CAPS_SZ_1 = 12;
constexpr ssize_t XATTR_CAPS_SZ_2 = 20;
// Personality bits a program that gains capabilities drops: read-implies-
// exec, no address randomisation, compatible layout, page-zero mapping.
constexpr u32 PER_CLEAR_ON_SETID = 0x740000;

u32 le32_at(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (u32{p[3]} << 24); }

void bprm_clear_caps(zelvo_binprm* bprm, bool* effective) {
  bprm->cred->cap_permitted = kernel_cap_t{};
  *effective = false;
}

// The file's sets applied to the new credentials: permitted = (bounding
// and file permitted) or (inheritable and file inheritable). A program
// that raises its effective set must get every capability it asks for.
int bprm_caps_from_vfs_caps(const cpu_vfs_cap_data* caps, zelvo_binprm* bprm, bool* effective, bool* has_cap) {
  cred* nw = bprm->cred;
  *effective = caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
  *has_cap = true;
  bool missing = false;
  for (int i = 0; i < 2; i++) {
    u32 fp = caps->permitted.cap[i];
    nw->cap_permitted.cap[i] = (nw->cap_bset.cap[i] & fp) | (nw->cap_inheritable.cap[i] & caps->inheritable.cap[i]);
    if (fp & ~nw->cap_permitted.cap[i]) missing = true;
  }
  return (missing && *effective) ? -EPERM : 0;
}

// The file capabilities of the program, unless they are switched off or
// its mount ignores set-user-ID bits.
int get_file_caps(zelvo_binprm* bprm, bool* effective, bool* has_cap) {
  bprm_clear_caps(bprm, effective);
  if (!file_caps_enabled) return 0;
  if (bprm->file->f_path.mnt->mnt_flags & MNTF_NOSUID) return 0;
  cpu_vfs_cap_data caps;
  int rc = get_vfs_caps_from_disk(bprm->file->f_path.dentry, &caps);
  if (rc == -EINVAL)
    printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc, bprm->filename);
  else if (rc == -ENODATA)
    rc = 0;
  else if (!rc)
    rc = bprm_caps_from_vfs_caps(&caps, bprm, effective, has_cap);
  if (rc) bprm_clear_caps(bprm, effective);
  return rc;
}

bool warned_mixed_setuid;

// The root rules: a program run by root, or made root by its set-user-ID
// bit, gets the bounding and inheritable sets, effective when the
// effective user is root; not a set-user-ID-root program with file
// capabilities run by another user.
void apply_root_rules(zelvo_binprm* bprm, const cred* old, bool has_cap, bool* effective) {
  cred* nw = bprm->cred;
  if (issecure(old, SECURE_NOROOT)) return;
  if (has_cap && !is_root(nw->uid) && is_root(nw->euid)) {
    if (!warned_mixed_setuid) {
      warned_mixed_setuid = true;
      printk(KERN_INFO
             "warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all capabilities.\n",
             bprm->filename);
    }
    return;
  }
  if (is_root(nw->euid) || is_root(nw->uid)) nw->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
  if (is_root(nw->euid)) *effective = true;
}

}  // namespace

int get_vfs_caps_from_disk(dentry* d, cpu_vfs_cap_data* caps) {
  memset(caps, 0, sizeof(*caps));
  inode* ino = d ? d->d_inode : nullptr;
  if (!ino || !ino->i_op || !ino->i_op->getxattr) return -ENODATA;
  u8 buf[XATTR_CAPS_SZ_2];
  ssize_t size = ino->i_op->getxattr(d, XATTR_NAME_CAPS, buf, sizeof(buf));
  if (size == -ENODATA || size == -EOPNOTSUPP) return -ENODATA;
  if (size < 0) return static_cast<int>(size);
  if (size < 4) return -EINVAL;
  caps->magic_etc = le32_at(buf);
  int words;
  switch (caps->magic_etc & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
      if (size != XATTR_CAPS_SZ_1) return -EINVAL;
      words = 1;
      break;
    case VFS_CAP_REVISION_2:
      if (size != XATTR_CAPS_SZ_2) return -EINVAL;
      words = 2;
      break;
    default:
      return -EINVAL;
  }
  for (int i = 0; i < words; i++) {
    caps->permitted.cap[i] = le32_at(buf + 4 + 8 * i);
    caps->inheritable.cap[i] = le32_at(buf + 8 + 8 * i);
  }
  return 0;
}

int cap_bprm_set_creds(zelvo_binprm* bprm) {
  const cred* old = current_cred();
  cred* nw = bprm->cred;
  bool effective = false, has_cap = false;
  int ret = get_file_caps(bprm, &effective, &has_cap);
  if (ret < 0) return ret;
  apply_root_rules(bprm, old, has_cap, &effective);
  if (!cap_issubset(nw->cap_permitted, old->cap_permitted)) bprm->per_clear |= PER_CLEAR_ON_SETID;
  // A traced, shared or no-new-privileges exec gains no identity and no
  // capabilities beyond the caller's.
  bool gains = !uid_eq(nw->euid, old->uid) || !gid_eq(nw->egid, old->gid) ||
               !cap_issubset(nw->cap_permitted, old->cap_permitted);
  if (gains && (bprm->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
    if (!capable(CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
      nw->euid = nw->uid;
      nw->egid = nw->gid;
    }
    nw->cap_permitted = cap_intersect(nw->cap_permitted, old->cap_permitted);
  }
  nw->suid = nw->fsuid = nw->euid;
  nw->sgid = nw->fsgid = nw->egid;
  if (effective) {
    nw->cap_effective = nw->cap_permitted;
    bprm->prepared |= BINPRM_CAP_EFFECTIVE;
  } else {
    nw->cap_effective = kernel_cap_t{};
    bprm->prepared &= ~BINPRM_CAP_EFFECTIVE;
  }
  nw->securebits &= ~(1u << SECURE_KEEP_CAPS);
  return 0;
}

int cap_bprm_secureexec(zelvo_binprm* bprm) {
  const cred* c = current_cred();
  if (!uid_eq(c->uid, GLOBAL_ROOT_UID)) {
    if (bprm->prepared & BINPRM_CAP_EFFECTIVE) return 1;
    if (!cap_isclear(c->cap_permitted)) return 1;
  }
  return !uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid);
}

}  // namespace zelvo

// ---- Memory and netlink ------------------------------------------------------------

namespace zelvo {

int cap_vm_enough_memory(mm_struct* mm, long pages) {
  int cap_sys_admin = cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, SECURITY_CAP_NOAUDIT) == 0 ? 1 : 0;
  return __vm_enough_memory(mm, pages, cap_sys_admin);
}

int cap_netlink_send(sock*, sk_buff*) { return 0; }

}  // namespace zelvo
