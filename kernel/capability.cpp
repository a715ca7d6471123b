// Capability tests and the bodies of capget and capset.
#include <zelvo/capability.h>

#include <asm/uaccess.h>

#include <zelvo/binfmts.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/security.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

const int cap_last_cap = CAP_LAST_CAP;

namespace {

bool task_ns_capable(task_struct* task, user_namespace* ns, int cap, int audit) {
  rcu_read_lock();
  int ret = cap_capable(__task_cred(task), ns, cap, audit);
  rcu_read_unlock();
  return ret == 0;
}

// Once per boot each: the first caller of an old interface is named.
void warn_legacy_capability_use() {
  static bool warned;
  if (warned) return;
  warned = true;
  char name[TASK_COMM_LEN];
  printk(KERN_INFO "warning: `%s' uses 32-bit capabilities (legacy support in use)\n", get_task_comm(name, get_current()));
}

void warn_deprecated_v2() {
  static bool warned;
  if (warned) return;
  warned = true;
  char name[TASK_COMM_LEN];
  printk(KERN_INFO "warning: `%s' uses deprecated v2 capabilities in a way that may be insecure.\n",
         get_task_comm(name, get_current()));
}

}  // namespace

bool ns_capable(user_namespace* ns, int cap) {
  if (static_cast<u32>(cap) > CAP_LAST_CAP) {
    printk(KERN_CRIT "capable() called with invalid cap=%u\n", static_cast<u32>(cap));
    BUG();
  }
  if (cap_capable(current_cred(), ns, cap, SECURITY_CAP_AUDIT) != 0) return false;
  // Accounting reports processes that used a superuser privilege.
  get_current()->flags |= TASK_F_SUPERPRIV;
  return true;
}

bool capable(int cap) { return ns_capable(&init_user_ns, cap); }
bool nsown_capable(int cap) { return ns_capable(current_user_ns(), cap); }
// One user namespace: an inode's owner is always mapped in it.
bool inode_capable(const inode*, int cap) { return ns_capable(&init_user_ns, cap); }

bool file_ns_capable(const file* f, user_namespace* ns, int cap) {
  if (WARN_ON_ONCE(static_cast<u32>(cap) > CAP_LAST_CAP)) return false;
  return cap_capable(f->f_cred, ns, cap, SECURITY_CAP_AUDIT) == 0;
}

bool has_ns_capability(task_struct* task, user_namespace* ns, int cap) {
  return task_ns_capable(task, ns, cap, SECURITY_CAP_AUDIT);
}
bool has_capability(task_struct* task, int cap) { return has_ns_capability(task, &init_user_ns, cap); }
bool has_ns_capability_noaudit(task_struct* task, user_namespace* ns, int cap) {
  return task_ns_capable(task, ns, cap, SECURITY_CAP_NOAUDIT);
}
bool has_capability_noaudit(task_struct* task, int cap) { return has_ns_capability_noaudit(task, &init_user_ns, cap); }

int cap_validate_magic(user_cap_header* header) {
  switch (header->version) {
    case CAPABILITY_VERSION_1:
      warn_legacy_capability_use();
      return CAPABILITY_U32S_1;
    case CAPABILITY_VERSION_2:
      warn_deprecated_v2();
      return CAPABILITY_U32S_3;
    case CAPABILITY_VERSION_3:
      return CAPABILITY_U32S_3;
    default:
      header->version = CAPABILITY_VERSION_3;
      return -EINVAL;
  }
}

namespace {

// The sets of the task named by pid (0 or the caller's own id: the caller).
int capget_sets(s32 pid, kernel_cap_t* eff, kernel_cap_t* inh, kernel_cap_t* perm) {
  task_struct* current = get_current();
  if (pid && pid != __task_pid_nr_ns(current, PIDTYPE_PID, nullptr)) {
    rcu_read_lock();
    task_struct* target = find_task_by_vpid(pid);
    int ret = target ? cap_capget(target, eff, inh, perm) : -ESRCH;
    rcu_read_unlock();
    return ret;
  }
  return cap_capget(current, eff, inh, perm);
}

}  // namespace

int capget_to_data(user_cap_header* header, user_cap_data* data) {
  int words = cap_validate_magic(header);
  if (!data || words < 0) return (!data && words == -EINVAL) ? 0 : words;
  if (header->pid < 0) return -EINVAL;
  kernel_cap_t eff, inh, perm;
  int ret = capget_sets(header->pid, &eff, &inh, &perm);
  if (ret) return ret;
  for (int i = 0; i < words; ++i) data[i] = user_cap_data{eff.cap[i], perm.cap[i], inh.cap[i]};
  return 0;
}

int capset_from_data(user_cap_header* header, const user_cap_data* data) {
  int words = cap_validate_magic(header);
  if (words < 0) return words;
  s32 pid = header->pid;
  // Only the caller's own capabilities can be set.
  if (pid != 0 && pid != __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr)) return -EPERM;
  kernel_cap_t eff = CAP_EMPTY_SET, inh = CAP_EMPTY_SET, perm = CAP_EMPTY_SET;
  for (int i = 0; i < words; ++i) {
    eff.cap[i] = data[i].effective;
    perm.cap[i] = data[i].permitted;
    inh.cap[i] = data[i].inheritable;
  }
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  int ret = cap_capset(nw, current_cred(), &eff, &inh, &perm);
  if (ret < 0) {
    abort_creds(nw);
    return ret;
  }
  return commit_creds(nw);
}

s32 sys_capget(u32 header, u32 dataptr) {
  user_cap_header h;
  if (copy_from_user(&h, header, sizeof h)) return -EFAULT;
  u32 version = h.version;
  user_cap_data data[CAPABILITY_U32S_3] = {};
  // A null data pointer only asks which version the kernel prefers.
  int ret = capget_to_data(&h, dataptr ? data : nullptr);
  if (h.version != version && put_user(h.version, header)) return -EFAULT;
  if (ret || !dataptr) return ret;
  u32 words = h.version == CAPABILITY_VERSION_1 ? CAPABILITY_U32S_1 : CAPABILITY_U32S_3;
  if (copy_to_user(dataptr, data, words * sizeof data[0])) return -EFAULT;
  return 0;
}

s32 sys_capset(u32 header, u32 dataptr) {
  user_cap_header h;
  if (copy_from_user(&h, header, sizeof h)) return -EFAULT;
  u32 version = h.version;
  int words = cap_validate_magic(&h);
  if (words < 0) {
    if (put_user(h.version, header)) return -EFAULT;
    return words;
  }
  h.version = version;
  if (h.pid != 0 && h.pid != __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr)) return -EPERM;
  user_cap_data data[CAPABILITY_U32S_3] = {};
  if (copy_from_user(data, dataptr, static_cast<u32>(words) * sizeof data[0])) return -EFAULT;
  return capset_from_data(&h, data);
}

}  // namespace zelvo
