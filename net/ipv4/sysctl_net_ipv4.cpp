// The net.ipv4 settings: TTL and path-MTU defaults, binding, the local port
// range and reserved ports, ping groups, ICMP echo, fragment limits, UDP
// and TCP memory, the peer cache and the TCP settings.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_frag.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/inetpeer.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net/udp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/uidgid.h>

namespace zelvo {

namespace {

int one = 1;
int ttl_max = 255;
int port_min = 1;
int port_max = 65535;
int tcp_syn_retries_max = 255;
int zero = 0;
int early_retrans_max = 2;
int win_scale_min = -31;
int win_scale_max = 31;
int gid_max = 0x7fffffff;

// The local port range as a bounded pair; a write whose high end lies
// below its low end changes nothing.
int ipv4_local_port_range(ctl_table* ctl, int write, u32 buffer, size_t* lenp, s64* ppos) {
  int range[2];
  inet_get_local_port_range(&range[0], &range[1]);
  ctl_table row = *ctl;
  row.data = range;
  row.maxlen = sizeof range;
  row.extra1 = &port_min;
  row.extra2 = &port_max;
  int err = proc_dointvec_minmax(&row, write, buffer, lenp, ppos);
  if (!write || err) return err;
  if (range[1] < range[0]) return -EINVAL;
  sysctl_local_ports[0] = range[0];
  sysctl_local_ports[1] = range[1];
  return 0;
}

// The groups that may open ping sockets. A pair that is reversed or names
// an invalid group closes them to everyone (1 0).
int ipv4_ping_group_range(ctl_table* ctl, int write, u32 buffer, size_t* lenp, s64* ppos) {
  constexpr u32 INVALID_GID = 0xFFFFFFFFu;
  int range[2];
  for (int i = 0; i < 2; ++i) {
    u32 gid = sysctl_ping_group_range[i];
    range[i] = static_cast<int>(gid == INVALID_GID ? static_cast<u32>(overflowgid) : gid);
  }
  ctl_table row = *ctl;
  row.data = range;
  row.maxlen = sizeof range;
  row.extra1 = &zero;
  row.extra2 = &gid_max;
  int err = proc_dointvec_minmax(&row, write, buffer, lenp, ppos);
  if (!write || err) return err;
  u32 low = static_cast<u32>(range[0]), high = static_cast<u32>(range[1]);
  if (low == INVALID_GID || high == INVALID_GID || high < low) {
    low = 1;
    high = 0;
  }
  sysctl_ping_group_range[0] = low;
  sysctl_ping_group_range[1] = high;
  return 0;
}

// The default algorithm's name, shown and set through a 16-byte buffer.
int proc_tcp_congestion_control(ctl_table* ctl, int write, u32 buffer, size_t* lenp, s64* ppos) {
  char name[16];
  tcp_get_default_congestion_control(name);
  ctl_table row = *ctl;
  row.data = name;
  row.maxlen = sizeof name;
  int err = proc_dostring(&row, write, buffer, lenp, ppos);
  if (write && err == 0) err = tcp_set_default_congestion_control(name);
  return err;
}

// A list of algorithm names in a temporary buffer: filled by get, and on
// a write handed to set (null for a row that cannot be written).
int proc_ca_list(ctl_table* ctl, int write, u32 buffer, size_t* lenp, s64* ppos, void (*get)(char*, size_t),
                 int (*set)(char*)) {
  auto* text = static_cast<char*>(kmalloc(TCP_CA_LIST_MAX, GFP_USER));
  if (!text) return -ENOMEM;
  get(text, TCP_CA_LIST_MAX);
  ctl_table row = *ctl;
  row.data = text;
  row.maxlen = TCP_CA_LIST_MAX;
  int err = write && !set ? -EPERM : proc_dostring(&row, write, buffer, lenp, ppos);
  if (write && err == 0) err = set(text);
  kfree(text);
  return err;
}

int proc_tcp_available_congestion_control(ctl_table* ctl, int write, u32 buffer, size_t* lenp, s64* ppos) {
  return proc_ca_list(ctl, write, buffer, lenp, ppos, tcp_get_available_congestion_control, nullptr);
}

int proc_allowed_congestion_control(ctl_table* ctl, int write, u32 buffer, size_t* lenp, s64* ppos) {
  return proc_ca_list(ctl, write, buffer, lenp, ppos, tcp_get_allowed_congestion_control,
                      tcp_set_allowed_congestion_control);
}

ctl_table ipv4_table[] = {
    {"ip_default_ttl", &sysctl_ip_default_ttl, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, &ttl_max},
    {"ip_no_pmtu_disc", &sysctl_ip_no_pmtu_disc, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"ip_nonlocal_bind", &sysctl_ip_nonlocal_bind, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"ip_local_port_range", sysctl_local_ports, 2 * sizeof(int), 0644, nullptr, ipv4_local_port_range, nullptr, nullptr,
     nullptr},
    // Bound to the bitmap at start-up.
    {"ip_local_reserved_ports", nullptr, 65536, 0644, nullptr, proc_do_large_bitmap, nullptr, nullptr, nullptr},
    {"ip_dynaddr", &sysctl_ip_dynaddr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"ip_early_demux", &sysctl_ip_early_demux, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"inet_peer_threshold", &inet_peer_threshold, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"inet_peer_minttl", &inet_peer_minttl, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"inet_peer_maxttl", &inet_peer_maxttl, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"ping_group_range", sysctl_ping_group_range, 2 * sizeof(int), 0644, nullptr, ipv4_ping_group_range, nullptr, nullptr,
     nullptr},
    {"icmp_echo_ignore_all", &sysctl_icmp_echo_ignore_all, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"icmp_echo_ignore_broadcasts", &sysctl_icmp_echo_ignore_broadcasts, sizeof(int), 0644, nullptr, proc_dointvec,
     nullptr, nullptr, nullptr},
    {"icmp_ratelimit", &sysctl_icmp_ratelimit, sizeof(int), 0644, nullptr, proc_dointvec_ms_jiffies, nullptr, nullptr,
     nullptr},
    {"icmp_ratemask", &sysctl_icmp_ratemask, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"ipfrag_high_thresh", &ip4_frags_net.high_thresh, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"ipfrag_low_thresh", &ip4_frags_net.low_thresh, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"ipfrag_time", &ip4_frags_net.timeout, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"ipfrag_max_dist", &sysctl_ipfrag_max_dist, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {"ipfrag_secret_interval", &ip4_frags.secret_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
    {"udp_mem", sysctl_udp_mem, 3 * sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, nullptr, nullptr},
    {"udp_rmem_min", &sysctl_udp_rmem_min, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"udp_wmem_min", &sysctl_udp_wmem_min, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"igmp_max_memberships", &sysctl_igmp_max_memberships, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"igmp_max_msf", &sysctl_igmp_max_msf, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_syn_retries", &sysctl_tcp_syn_retries, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, &tcp_syn_retries_max},
    {"tcp_synack_retries", &sysctl_tcp_synack_retries, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_retries1", &sysctl_tcp_retries1, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, nullptr, &ttl_max},
    {"tcp_retries2", &sysctl_tcp_retries2, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_orphan_retries", &sysctl_tcp_orphan_retries, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_fin_timeout", &sysctl_tcp_fin_timeout, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"tcp_keepalive_time", &sysctl_tcp_keepalive_time, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"tcp_keepalive_probes", &sysctl_tcp_keepalive_probes, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"tcp_keepalive_intvl", &sysctl_tcp_keepalive_intvl, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"tcp_window_scaling", &sysctl_tcp_window_scaling, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_sack", &sysctl_tcp_sack, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_max_syn_backlog", &sysctl_tcp_max_syn_backlog, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_max_orphans", &sysctl_tcp_max_orphans, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_max_tw_buckets", &tcp_death_row.sysctl_max_tw_buckets, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"tcp_rfc1337", &sysctl_tcp_rfc1337, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_abort_on_overflow", &sysctl_tcp_abort_on_overflow, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"tcp_reordering", &sysctl_tcp_reordering, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_frto", &sysctl_tcp_frto, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_fack", &sysctl_tcp_fack, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_early_retrans", &sysctl_tcp_early_retrans, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &early_retrans_max},
    {"tcp_thin_linear_timeouts", &sysctl_tcp_thin_linear_timeouts, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"tcp_thin_dupack", &sysctl_tcp_thin_dupack, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_frto_response", &sysctl_tcp_frto_response, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_low_latency", &sysctl_tcp_low_latency, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_ecn", &sysctl_tcp_ecn, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_mtu_probing", &sysctl_tcp_mtu_probing, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_base_mss", &sysctl_tcp_base_mss, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_limit_output_bytes", &sysctl_tcp_limit_output_bytes, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"tcp_tw_reuse", &sysctl_tcp_tw_reuse, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_tw_recycle", &tcp_death_row.sysctl_tw_recycle, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"tcp_fastopen_key", nullptr, 42, 0600, nullptr, proc_tcp_fastopen_key, nullptr, nullptr, nullptr},
    {"tcp_challenge_ack_limit", &sysctl_tcp_challenge_ack_limit, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"tcp_wmem", sysctl_tcp_wmem, 3 * sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"tcp_rmem", sysctl_tcp_rmem, 3 * sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"tcp_fastopen", &sysctl_tcp_fastopen, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_moderate_rcvbuf", &sysctl_tcp_moderate_rcvbuf, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"tcp_congestion_control", nullptr, 16, 0644, nullptr, proc_tcp_congestion_control, nullptr, nullptr, nullptr},
    {"tcp_available_congestion_control", nullptr, TCP_CA_LIST_MAX, 0444, nullptr,
     proc_tcp_available_congestion_control, nullptr, nullptr, nullptr},
    {"tcp_allowed_congestion_control", nullptr, TCP_CA_LIST_MAX, 0644, nullptr, proc_allowed_congestion_control,
     nullptr, nullptr, nullptr},
    {"tcp_no_metrics_save", &sysctl_tcp_no_metrics_save, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"tcp_mem", sysctl_tcp_mem, sizeof sysctl_tcp_mem, 0644, nullptr, proc_doulongvec_kernel_minmax, nullptr, nullptr,
     nullptr},
    {"tcp_timestamps", &sysctl_tcp_timestamps, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_dsack", &sysctl_tcp_dsack, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_stdurg", &sysctl_tcp_stdurg, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_retrans_collapse", &sysctl_tcp_retrans_collapse, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"tcp_slow_start_after_idle", &sysctl_tcp_slow_start_after_idle, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"tcp_tso_win_divisor", &sysctl_tcp_tso_win_divisor, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"tcp_adv_win_scale", &sysctl_tcp_adv_win_scale, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &win_scale_min, &win_scale_max},
    {"tcp_app_win", &sysctl_tcp_app_win, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_workaround_signed_windows", &sysctl_tcp_workaround_signed_windows, sizeof(int), 0644, nullptr, proc_dointvec,
     nullptr, nullptr, nullptr},
    {"tcp_max_ssthresh", &sysctl_tcp_max_ssthresh, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_cookie_size", &sysctl_tcp_cookie_size, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

// Registers the table; IPv4's own start-up runs first.
int sysctl_ipv4_init() {
  static bool done;
  if (done) return 0;
  done = true;
  ctl_table* reserved = ipv4_table;
  while (reserved->procname && strcmp(reserved->procname, "ip_local_reserved_ports")) ++reserved;
  if (!reserved->procname) return -EINVAL;
  reserved->data = sysctl_local_reserved_ports;
  return register_net_sysctl(&init_net, "net/ipv4", ipv4_table) ? 0 : -ENOMEM;
}
device_initcall(sysctl_ipv4_init);

}  // namespace zelvo
