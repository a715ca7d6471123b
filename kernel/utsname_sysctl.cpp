// The UTS names under /proc/sys/kernel: each row's handler works on the
// field of the calling task's UTS namespace, under uts_sem.
#include <zelvo/init.h>
#include <zelvo/rwsem.h>
#include <zelvo/sysctl.h>
#include <zelvo/utsname.h>

namespace zelvo {

namespace {

ctl_table_poll hostname_poll = {{0}, {{}, {&hostname_poll.wait.task_list, &hostname_poll.wait.task_list}}};
ctl_table_poll domainname_poll = {{0}, {{}, {&domainname_poll.wait.task_list, &domainname_poll.wait.task_list}}};

int proc_do_uts_string(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);

// The rows name the fields of the initial namespace; the handler moves them
// to the caller's.
ctl_table uts_kern_table[] = {
    {"ostype", init_uts_ns.name.sysname, sizeof(init_uts_ns.name.sysname), 0444, nullptr, proc_do_uts_string,
     nullptr, nullptr, nullptr},
    {"osrelease", init_uts_ns.name.release, sizeof(init_uts_ns.name.release), 0444, nullptr, proc_do_uts_string,
     nullptr, nullptr, nullptr},
    {"version", init_uts_ns.name.version, sizeof(init_uts_ns.name.version), 0444, nullptr, proc_do_uts_string,
     nullptr, nullptr, nullptr},
    {"hostname", init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename), 0644, nullptr, proc_do_uts_string,
     &hostname_poll, nullptr, nullptr},
    {"domainname", init_uts_ns.name.domainname, sizeof(init_uts_ns.name.domainname), 0644, nullptr,
     proc_do_uts_string, &domainname_poll, nullptr, nullptr},
    {},
};

ctl_table uts_root_table[] = {
    {"kernel", nullptr, 0, 0555, uts_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

// The same field in the caller's namespace.
void* get_uts(const ctl_table* table) {
  auto offset = static_cast<char*>(table->data) - reinterpret_cast<char*>(&init_uts_ns.name);
  return reinterpret_cast<char*>(utsname()) + offset;
}

int proc_do_uts_string(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  ctl_table uts_table = *table;
  uts_table.data = get_uts(table);
  if (write) down_write(&uts_sem);
  else down_read(&uts_sem);
  int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
  if (write) up_write(&uts_sem);
  else up_read(&uts_sem);
  if (write) proc_sys_poll_notify(table->poll);
  return r;
}

}  // namespace

int utsname_sysctl_init() {
  register_sysctl_table(uts_root_table);
  return 0;
}
device_initcall(utsname_sysctl_init);

void uts_proc_notify(uts_proc_field proc) { proc_sys_poll_notify(uts_kern_table[proc].poll); }

}  // namespace zelvo
