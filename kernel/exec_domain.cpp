// Execution domains: the registry of domains by personality number, the
// personality call, the default domain, and /proc/execdomains.
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kmod.h>
#include <zelvo/kobject.h>
#include <zelvo/module.h>
#include <zelvo/personality.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal.h>
#include <zelvo/spinlock.h>

namespace zelvo {

namespace {

// Signal numbers seen by programs of the default domain: their own.
constexpr u32 ident_map[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

rwlock exec_domains_lock;

// A task in a domain holds a reference on the module that provides it.
bool get_domain_module(module* mod) { return try_module_get(mod); }
void put_domain_module(module* mod) { module_put(mod); }

}  // namespace

exec_domain default_exec_domain = {
    .name = "Zelvo",
    .handler = default_handler,
    .pers_low = 0,
    .pers_high = 0,
    .signal_map = ident_map,
    .signal_invmap = ident_map,
    .err_map = nullptr,
    .socktype_map = nullptr,
    .sockopt_map = nullptr,
    .af_map = nullptr,
    .module = nullptr,
    .next = nullptr,
};

namespace {

exec_domain* exec_domains = &default_exec_domain;

// The first registered domain serving pers whose module can be pinned;
// null if none. The read lock is held.
exec_domain* find_domain(u32 pers) {
  for (exec_domain* ep = exec_domains; ep; ep = ep->next)
    if (pers >= ep->pers_low && pers <= ep->pers_high && get_domain_module(ep->module)) return ep;
  return nullptr;
}

exec_domain* lookup_exec_domain(u32 personality) {
  u32 pers = personality & PER_MASK;
  read_lock(&exec_domains_lock);
  exec_domain* ep = find_domain(pers);
  read_unlock(&exec_domains_lock);
  if (ep) return ep;
  // A module may provide it; a failed load leaves the default domain.
  __request_module(true, "personality-%d", static_cast<int>(pers));
  read_lock(&exec_domains_lock);
  ep = find_domain(pers);
  read_unlock(&exec_domains_lock);
  return ep ? ep : &default_exec_domain;
}

}  // namespace

int register_exec_domain(exec_domain* ep) {
  if (!ep) return -EINVAL;
  if (ep->next) return -EBUSY;
  int err = 0;
  write_lock(&exec_domains_lock);
  for (exec_domain* tmp = exec_domains; tmp; tmp = tmp->next)
    if (tmp == ep) err = -EBUSY;
  if (!err) {
    ep->next = exec_domains;
    exec_domains = ep;
  }
  write_unlock(&exec_domains_lock);
  return err;
}

int unregister_exec_domain(exec_domain* ep) {
  int err = -EINVAL;
  write_lock(&exec_domains_lock);
  for (exec_domain** link = &exec_domains; *link; link = &(*link)->next) {
    if (*link != ep) continue;
    *link = ep->next;
    ep->next = nullptr;
    err = 0;
    break;
  }
  write_unlock(&exec_domains_lock);
  return err;
}

int __set_personality(u32 personality) {
  thread_info* ti = current_thread_info();
  exec_domain* old = ti->exec_domain;
  ti->exec_domain = lookup_exec_domain(personality);
  get_current()->personality = personality;
  if (old) put_domain_module(old->module);
  return 0;
}

s32 sys_personality(u32 personality) {
  u32 old = get_current()->personality;
  if (personality != PER_QUERY && personality != old) __set_personality(personality);
  return static_cast<s32>(old);
}

void default_handler(int segment, pt_regs* regs) {
  task_struct* cur = get_current();
  if (cur->personality != PER_ZELVO) __set_personality(PER_ZELVO);
  exec_domain* ep = current_thread_info()->exec_domain;
  if (ep && ep->handler != default_handler) ep->handler(segment, regs);
  else send_sig(SIGSEGV, cur, 1);
}

int execdomains_proc_show(seq_file* m, void*) {
  read_lock(&exec_domains_lock);
  for (exec_domain* ep = exec_domains; ep; ep = ep->next)
    seq_printf(m, "%d-%d\t%-16s\t[%s]\n", ep->pers_low, ep->pers_high, ep->name,
               ep->module ? kobject_name(&ep->module->mkobj.kobj) : "kernel");
  read_unlock(&exec_domains_lock);
  return 0;
}

namespace {

int execdomains_proc_open(inode*, file* f) { return single_open(f, execdomains_proc_show, nullptr); }

const file_operations execdomains_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = execdomains_proc_open, .release = single_release};

}  // namespace

int proc_execdomains_init() {
  proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
  return 0;
}
device_initcall(proc_execdomains_init);

}  // namespace zelvo
