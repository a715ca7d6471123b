// IPsec's settings under /proc/sys/net/core.
#include <zelvo/errno.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>

namespace zelvo {

int sysctl_xfrm_aevent_etime = 10;
int sysctl_xfrm_aevent_rseqth = 2;

namespace {

// The rows' template; a namespace registers a copy bound to its settings.
const ctl_table xfrm_table[] = {
    {"xfrm_aevent_etime", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"xfrm_aevent_rseqth", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"xfrm_larval_drop", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"xfrm_acq_expires", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

ctl_table* xfrm_sysctl_table;
ctl_table_header* xfrm_sysctl_hdr;

}  // namespace

int xfrm_sysctl_init(net* n) {
  if (xfrm_sysctl_hdr) return 0;  // the one namespace has them already
  sysctl_xfrm_aevent_etime = 10;
  sysctl_xfrm_aevent_rseqth = 2;
  sysctl_xfrm_larval_drop = 1;
  sysctl_xfrm_acq_expires = 30;
  auto* table = static_cast<ctl_table*>(kmemdup(xfrm_table, sizeof(xfrm_table), GFP_KERNEL));
  if (!table) return -ENOMEM;
  table[0].data = &sysctl_xfrm_aevent_etime;
  table[1].data = &sysctl_xfrm_aevent_rseqth;
  table[2].data = &sysctl_xfrm_larval_drop;
  table[3].data = &sysctl_xfrm_acq_expires;
  xfrm_sysctl_hdr = register_net_sysctl(n, "net/core", table);
  if (!xfrm_sysctl_hdr) {
    kfree(table);
    return -ENOMEM;
  }
  xfrm_sysctl_table = table;
  return 0;
}

void xfrm_sysctl_fini(net*) {
  if (!xfrm_sysctl_hdr) return;
  unregister_net_sysctl_table(xfrm_sysctl_hdr);
  kfree(xfrm_sysctl_table);
  xfrm_sysctl_hdr = nullptr;
  xfrm_sysctl_table = nullptr;
}

}  // namespace zelvo
