// IPsec's settings under /proc/sys/net/core.
#include <zelvo/errno.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>
#include <zelvo/sysctl.h>

namespace zelvo {

int sysctl_xfrm_aevent_etime = 10;
int sysctl_xfrm_aevent_rseqth = 2;

namespace {

ctl_table xfrm_table[] = {
    {"xfrm_aevent_etime", &sysctl_xfrm_aevent_etime, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"xfrm_aevent_rseqth", &sysctl_xfrm_aevent_rseqth, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"xfrm_larval_drop", &sysctl_xfrm_larval_drop, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"xfrm_acq_expires", &sysctl_xfrm_acq_expires, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {},
};

ctl_table_header* xfrm_sysctl_hdr;

}  // namespace

int xfrm_sysctl_init() {
  if (xfrm_sysctl_hdr) return 0;  // the one namespace has them already
  xfrm_sysctl_hdr = register_net_sysctl(&init_net, "net/core", xfrm_table);
  return xfrm_sysctl_hdr ? 0 : -ENOMEM;
}

}  // namespace zelvo
