// The route layer's tunables and their net.ipv4.route rows: redirect and
// ICMP error rates, path-MTU floor and lifetime, the advertised MSS floor,
// and the collector settings kept for compatibility (IPv4 routes have no
// collector). A write to "flush" invalidates every route of the namespace.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/sysctl.h>

namespace zelvo {

int ip_rt_max_size = 0x7FFFFFFF;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 10 * 60 * HZ;
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;

namespace {

// Reading the row is refused; any write flushes.
int ipv4_sysctl_rtcache_flush(ctl_table*, int write, u32, size_t*, s64*) {
  if (!write) return -EINVAL;
  rt_cache_flush(&init_net);
  return 0;
}

ctl_table ipv4_route_table[] = {
    {"gc_thresh", &ipv4_dst_ops.gc_thresh, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", &ip_rt_max_size, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"gc_min_interval_ms", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, proc_dointvec_ms_jiffies, nullptr,
     nullptr, nullptr},
    {"gc_timeout", &ip_rt_gc_timeout, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_interval", &ip_rt_gc_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"redirect_load", &ip_rt_redirect_load, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"redirect_number", &ip_rt_redirect_number, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"redirect_silence", &ip_rt_redirect_silence, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_cost", &ip_rt_error_cost, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_burst", &ip_rt_error_burst, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_elasticity", &ip_rt_gc_elasticity, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mtu_expires", &ip_rt_mtu_expires, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"min_pmtu", &ip_rt_min_pmtu, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"min_adv_mss", &ip_rt_min_advmss, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

ctl_table ipv4_route_flush_table[] = {
    {"flush", nullptr, sizeof(int), 0200, nullptr, ipv4_sysctl_rtcache_flush, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

int ip_rt_sysctl_init() {
  static bool done;
  if (done) return 0;
  done = true;
  if (!register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table)) return -ENOMEM;
  if (!register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_flush_table)) return -ENOMEM;
  return 0;
}
device_initcall(ip_rt_sysctl_init);

}  // namespace zelvo
