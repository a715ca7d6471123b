// net.unix.max_dgram_qlen: the namespace's limit on queued datagrams.
#include <zelvo/errno.h>
#include <zelvo/net/af_unix.h>
#include <zelvo/net_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>

namespace zelvo {

namespace {

const ctl_table unix_table_template[] = {
    {.procname = "max_dgram_qlen", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

ctl_table* unix_table;
ctl_table_header* unix_sysctl_header;

}  // namespace

int unix_sysctl_register(net* n) {
  // Each namespace registers its own copy, pointing at its own setting.
  unix_table = static_cast<ctl_table*>(kmemdup(unix_table_template, sizeof(unix_table_template), GFP_KERNEL));
  if (!unix_table) return -ENOMEM;
  unix_table[0].data = &unix_max_dgram_qlen;
  unix_sysctl_header = register_net_sysctl(n, "net/unix", unix_table);
  if (!unix_sysctl_header) {
    kfree(unix_table);
    unix_table = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void unix_sysctl_unregister(net*) {
  if (unix_sysctl_header) unregister_sysctl_table(unix_sysctl_header);
  unix_sysctl_header = nullptr;
  kfree(unix_table);
  unix_table = nullptr;
}

}  // namespace zelvo
