// The translation tables of the binary sysctl call, one per directory
// level. Many name tunables of subsystems this kernel does not have: they
// translate normally and then fail when the file is opened.
#include "sysctl_binary.h"

namespace zelvo {

namespace {

constexpr bin_table dir(int ctl_name, const char* procname, const bin_table* child) {
  return {bin_dir, ctl_name, procname, child};
}

// The row that stands for any network device, by interface index.
constexpr bin_table device_dir(const bin_table* child) { return {bin_dir, 0, nullptr, child}; }

// /kernel/random
constexpr bin_table bin_kernel_random_table[] = {
    {bin_intvec, 1, "poolsize", nullptr},
    {bin_intvec, 2, "entropy_avail", nullptr},
    {bin_intvec, 3, "read_wakeup_threshold", nullptr},
    {bin_intvec, 4, "write_wakeup_threshold", nullptr},
    {bin_uuid, 5, "boot_id", nullptr},
    {bin_uuid, 6, "uuid", nullptr},
    {},
};

// /kernel/pty
constexpr bin_table bin_kernel_pty_table[] = {
    {bin_intvec, 1, "max", nullptr},
    {bin_intvec, 2, "nr", nullptr},
    {},
};

// /kernel
constexpr bin_table bin_kernel_table[] = {
    {bin_string, 1, "ostype", nullptr},
    {bin_string, 2, "osrelease", nullptr},
    {bin_string, 4, "version", nullptr},
    {bin_string, 7, "hostname", nullptr},
    {bin_string, 8, "domainname", nullptr},
    {bin_intvec, 15, "panic", nullptr},
    {bin_intvec, 16, "real-root-dev", nullptr},
    {bin_string, 21, "reboot-cmd", nullptr},
    {bin_intvec, 22, "ctrl-alt-del", nullptr},
    {bin_intvec, 23, "printk", nullptr},
    {bin_intvec, 27, "powersave-nap", nullptr},
    {bin_string, 28, "modprobe", nullptr},
    {bin_intvec, 29, "sg-big-buff", nullptr},
    {bin_intvec, 30, "acct", nullptr},
    {bin_ulongvec, 34, "shmmax", nullptr},
    {bin_intvec, 35, "msgmax", nullptr},
    {bin_intvec, 36, "msgmnb", nullptr},
    {bin_intvec, 38, "sysrq", nullptr},
    {bin_intvec, 39, "threads-max", nullptr},
    dir(40, "random", bin_kernel_random_table),
    {bin_ulongvec, 41, "shmall", nullptr},
    {bin_intvec, 42, "msgmni", nullptr},
    {bin_intvec, 43, "sem", nullptr},
    {bin_intvec, 44, "stop-a", nullptr},
    {bin_intvec, 45, "shmmni", nullptr},
    {bin_intvec, 46, "overflowuid", nullptr},
    {bin_intvec, 47, "overflowgid", nullptr},
    {bin_string, 49, "hotplug", nullptr},
    {bin_intvec, 50, "ieee_emulation_warnings", nullptr},
    {bin_intvec, 51, "userprocess_debug", nullptr},
    {bin_intvec, 52, "core_uses_pid", nullptr},
    {bin_intvec, 54, "cad_pid", nullptr},
    {bin_intvec, 55, "pid_max", nullptr},
    {bin_string, 56, "core_pattern", nullptr},
    {bin_intvec, 57, "panic_on_oops", nullptr},
    {bin_intvec, 58, "soft-power", nullptr},
    {bin_intvec, 59, "unaligned-trap", nullptr},
    {bin_intvec, 60, "printk_ratelimit", nullptr},
    {bin_intvec, 61, "printk_ratelimit_burst", nullptr},
    dir(62, "pty", bin_kernel_pty_table),
    {bin_intvec, 63, "ngroups_max", nullptr},
    {bin_intvec, 64, "scons-poweroff", nullptr},
    {bin_intvec, 66, "unknown_nmi_panic", nullptr},
    {bin_intvec, 67, "bootloader_type", nullptr},
    {bin_intvec, 68, "randomize_va_space", nullptr},
    {bin_intvec, 70, "spin_retry", nullptr},
    {bin_intvec, 72, "ignore-unaligned-usertrap", nullptr},
    {bin_intvec, 73, "compat-log", nullptr},
    {bin_intvec, 74, "max_lock_depth", nullptr},
    {bin_intvec, 76, "panic_on_unrecovered_nmi", nullptr},
    {},
};

// /vm
constexpr bin_table bin_vm_table[] = {
    {bin_intvec, 5, "overcommit_memory", nullptr},
    {bin_intvec, 10, "page-cluster", nullptr},
    {bin_intvec, 11, "dirty_background_ratio", nullptr},
    {bin_intvec, 12, "dirty_ratio", nullptr},
    {bin_intvec, 16, "overcommit_ratio", nullptr},
    {bin_intvec, 19, "swappiness", nullptr},
    {bin_intvec, 20, "lowmem_reserve_ratio", nullptr},
    {bin_intvec, 21, "min_free_kbytes", nullptr},
    {bin_intvec, 22, "max_map_count", nullptr},
    {bin_intvec, 23, "laptop_mode", nullptr},
    {bin_intvec, 24, "block_dump", nullptr},
    {bin_intvec, 25, "hugetlb_shm_group", nullptr},
    {bin_intvec, 26, "vfs_cache_pressure", nullptr},
    {bin_intvec, 27, "legacy_va_layout", nullptr},
    {bin_intvec, 29, "drop_caches", nullptr},
    {bin_intvec, 30, "percpu_pagelist_fraction", nullptr},
    {bin_intvec, 31, "zone_reclaim_mode", nullptr},
    {bin_intvec, 32, "min_unmapped_ratio", nullptr},
    {bin_intvec, 33, "panic_on_oom", nullptr},
    {bin_intvec, 34, "vdso_enabled", nullptr},
    {bin_intvec, 35, "min_slab_ratio", nullptr},
    {},
};

// /net/core
constexpr bin_table bin_net_core_table[] = {
    {bin_intvec, 1, "wmem_max", nullptr},
    {bin_intvec, 2, "rmem_max", nullptr},
    {bin_intvec, 3, "wmem_default", nullptr},
    {bin_intvec, 4, "rmem_default", nullptr},
    {bin_intvec, 6, "netdev_max_backlog", nullptr},
    {bin_intvec, 8, "message_cost", nullptr},
    {bin_intvec, 9, "message_burst", nullptr},
    {bin_intvec, 10, "optmem_max", nullptr},
    {bin_intvec, 17, "dev_weight", nullptr},
    {bin_intvec, 18, "somaxconn", nullptr},
    {bin_intvec, 19, "netdev_budget", nullptr},
    {bin_intvec, 20, "xfrm_aevent_etime", nullptr},
    {bin_intvec, 21, "xfrm_aevent_rseqth", nullptr},
    {bin_intvec, 22, "warnings", nullptr},
    {},
};

// /net/unix
constexpr bin_table bin_net_unix_table[] = {
    {bin_intvec, 3, "max_dgram_qlen", nullptr},
    {},
};

// /net/ipv4/conf/all, /net/ipv4/conf/default, /net/ipv4/conf/(device)
constexpr bin_table bin_net_ipv4_conf_all_table[] = {
    {bin_intvec, 1, "forwarding", nullptr},
    {bin_intvec, 2, "mc_forwarding", nullptr},
    {bin_intvec, 4, "accept_redirects", nullptr},
    {bin_intvec, 5, "secure_redirects", nullptr},
    {bin_intvec, 6, "send_redirects", nullptr},
    {bin_intvec, 7, "shared_media", nullptr},
    {bin_intvec, 8, "rp_filter", nullptr},
    {bin_intvec, 9, "accept_source_route", nullptr},
    {bin_intvec, 3, "proxy_arp", nullptr},
    {bin_intvec, 14, "medium_id", nullptr},
    {bin_intvec, 10, "bootp_relay", nullptr},
    {bin_intvec, 11, "log_martians", nullptr},
    {bin_intvec, 12, "tag", nullptr},
    {bin_intvec, 13, "arp_filter", nullptr},
    {bin_intvec, 18, "arp_announce", nullptr},
    {bin_intvec, 19, "arp_ignore", nullptr},
    {bin_intvec, 21, "arp_accept", nullptr},
    {bin_intvec, 22, "arp_notify", nullptr},
    {bin_intvec, 15, "disable_xfrm", nullptr},
    {bin_intvec, 16, "disable_policy", nullptr},
    {bin_intvec, 17, "force_igmp_version", nullptr},
    {bin_intvec, 20, "promote_secondaries", nullptr},
    {},
};

// /net/ipv4/conf
constexpr bin_table bin_net_ipv4_conf_table[] = {
    dir(-2, "all", bin_net_ipv4_conf_all_table),
    dir(-3, "default", bin_net_ipv4_conf_all_table),
    device_dir(bin_net_ipv4_conf_all_table),
    {},
};

// /net/ipv4/neigh/default, /net/ipv4/neigh/(device), /net/ipv6/neigh/default, /net/ipv6/neigh/(device)
constexpr bin_table bin_net_ipv4_neigh_default_table[] = {
    {bin_intvec, 1, "mcast_solicit", nullptr},
    {bin_intvec, 2, "ucast_solicit", nullptr},
    {bin_intvec, 3, "app_solicit", nullptr},
    {bin_intvec, 5, "base_reachable_time", nullptr},
    {bin_intvec, 6, "delay_first_probe_time", nullptr},
    {bin_intvec, 7, "gc_stale_time", nullptr},
    {bin_intvec, 8, "unres_qlen", nullptr},
    {bin_intvec, 9, "proxy_qlen", nullptr},
    {bin_intvec, 13, "gc_interval", nullptr},
    {bin_intvec, 14, "gc_thresh1", nullptr},
    {bin_intvec, 15, "gc_thresh2", nullptr},
    {bin_intvec, 16, "gc_thresh3", nullptr},
    {bin_intvec, 17, "retrans_time_ms", nullptr},
    {bin_intvec, 18, "base_reachable_time_ms", nullptr},
    {},
};

// /net/ipv4/neigh, /net/ipv6/neigh
constexpr bin_table bin_net_ipv4_neigh_table[] = {
    dir(-3, "default", bin_net_ipv4_neigh_default_table),
    device_dir(bin_net_ipv4_neigh_default_table),
    {},
};

// /net/ipv4/route
constexpr bin_table bin_net_ipv4_route_table[] = {
    {bin_intvec, 1, "flush", nullptr},
    {bin_intvec, 4, "gc_thresh", nullptr},
    {bin_intvec, 5, "max_size", nullptr},
    {bin_intvec, 6, "gc_min_interval", nullptr},
    {bin_intvec, 19, "gc_min_interval_ms", nullptr},
    {bin_intvec, 7, "gc_timeout", nullptr},
    {bin_intvec, 9, "redirect_load", nullptr},
    {bin_intvec, 10, "redirect_number", nullptr},
    {bin_intvec, 11, "redirect_silence", nullptr},
    {bin_intvec, 12, "error_cost", nullptr},
    {bin_intvec, 13, "error_burst", nullptr},
    {bin_intvec, 14, "gc_elasticity", nullptr},
    {bin_intvec, 15, "mtu_expires", nullptr},
    {bin_intvec, 16, "min_pmtu", nullptr},
    {bin_intvec, 17, "min_adv_mss", nullptr},
    {},
};

// /net/ipv4/netfilter
constexpr bin_table bin_net_ipv4_netfilter_table[] = {
    {bin_intvec, 1, "ip_conntrack_max", nullptr},
    {bin_intvec, 14, "ip_conntrack_buckets", nullptr},
    {bin_intvec, 15, "ip_conntrack_log_invalid", nullptr},
    {bin_intvec, 17, "ip_conntrack_tcp_loose", nullptr},
    {bin_intvec, 18, "ip_conntrack_tcp_be_liberal", nullptr},
    {bin_intvec, 19, "ip_conntrack_tcp_max_retrans", nullptr},
    {bin_intvec, 27, "ip_conntrack_count", nullptr},
    {bin_intvec, 28, "ip_conntrack_checksum", nullptr},
    {},
};

// /net/ipv4
constexpr bin_table bin_net_ipv4_table[] = {
    {bin_intvec, 8, "ip_forward", nullptr},
    dir(16, "conf", bin_net_ipv4_conf_table),
    dir(17, "neigh", bin_net_ipv4_neigh_table),
    dir(18, "route", bin_net_ipv4_route_table),
    dir(20, "netfilter", bin_net_ipv4_netfilter_table),
    {bin_intvec, 33, "tcp_timestamps", nullptr},
    {bin_intvec, 34, "tcp_window_scaling", nullptr},
    {bin_intvec, 35, "tcp_sack", nullptr},
    {bin_intvec, 36, "tcp_retrans_collapse", nullptr},
    {bin_intvec, 37, "ip_default_ttl", nullptr},
    {bin_intvec, 39, "ip_no_pmtu_disc", nullptr},
    {bin_intvec, 88, "ip_nonlocal_bind", nullptr},
    {bin_intvec, 40, "tcp_syn_retries", nullptr},
    {bin_intvec, 76, "tcp_synack_retries", nullptr},
    {bin_intvec, 77, "tcp_max_orphans", nullptr},
    {bin_intvec, 78, "tcp_max_tw_buckets", nullptr},
    {bin_intvec, 9, "ip_dynaddr", nullptr},
    {bin_intvec, 45, "tcp_keepalive_time", nullptr},
    {bin_intvec, 46, "tcp_keepalive_probes", nullptr},
    {bin_intvec, 68, "tcp_keepalive_intvl", nullptr},
    {bin_intvec, 47, "tcp_retries1", nullptr},
    {bin_intvec, 48, "tcp_retries2", nullptr},
    {bin_intvec, 49, "tcp_fin_timeout", nullptr},
    {bin_intvec, 51, "tcp_syncookies", nullptr},
    {bin_intvec, 66, "tcp_tw_recycle", nullptr},
    {bin_intvec, 75, "tcp_abort_on_overflow", nullptr},
    {bin_intvec, 52, "tcp_stdurg", nullptr},
    {bin_intvec, 53, "tcp_rfc1337", nullptr},
    {bin_intvec, 55, "tcp_max_syn_backlog", nullptr},
    {bin_intvec, 56, "ip_local_port_range", nullptr},
    {bin_intvec, 65, "igmp_max_memberships", nullptr},
    {bin_intvec, 96, "igmp_max_msf", nullptr},
    {bin_intvec, 69, "inet_peer_threshold", nullptr},
    {bin_intvec, 70, "inet_peer_minttl", nullptr},
    {bin_intvec, 71, "inet_peer_maxttl", nullptr},
    {bin_intvec, 72, "inet_peer_gc_mintime", nullptr},
    {bin_intvec, 73, "inet_peer_gc_maxtime", nullptr},
    {bin_intvec, 74, "tcp_orphan_retries", nullptr},
    {bin_intvec, 79, "tcp_fack", nullptr},
    {bin_intvec, 80, "tcp_reordering", nullptr},
    {bin_intvec, 81, "tcp_ecn", nullptr},
    {bin_intvec, 82, "tcp_dsack", nullptr},
    {bin_intvec, 83, "tcp_mem", nullptr},
    {bin_intvec, 84, "tcp_wmem", nullptr},
    {bin_intvec, 85, "tcp_rmem", nullptr},
    {bin_intvec, 86, "tcp_app_win", nullptr},
    {bin_intvec, 87, "tcp_adv_win_scale", nullptr},
    {bin_intvec, 91, "tcp_tw_reuse", nullptr},
    {bin_intvec, 92, "tcp_frto", nullptr},
    {bin_intvec, 125, "tcp_frto_response", nullptr},
    {bin_intvec, 93, "tcp_low_latency", nullptr},
    {bin_intvec, 97, "tcp_no_metrics_save", nullptr},
    {bin_intvec, 106, "tcp_moderate_rcvbuf", nullptr},
    {bin_intvec, 107, "tcp_tso_win_divisor", nullptr},
    {bin_string, 110, "tcp_congestion_control", nullptr},
    {bin_intvec, 113, "tcp_mtu_probing", nullptr},
    {bin_intvec, 114, "tcp_base_mss", nullptr},
    {bin_intvec, 115, "tcp_workaround_signed_windows", nullptr},
    {bin_intvec, 116, "tcp_dma_copybreak", nullptr},
    {bin_intvec, 117, "tcp_slow_start_after_idle", nullptr},
    {bin_intvec, 118, "cipso_cache_enable", nullptr},
    {bin_intvec, 119, "cipso_cache_bucket_size", nullptr},
    {bin_intvec, 120, "cipso_rbm_optfmt", nullptr},
    {bin_intvec, 121, "cipso_rbm_strictvalid", nullptr},
    {bin_string, 123, "tcp_allowed_congestion_control", nullptr},
    {bin_intvec, 124, "tcp_max_ssthresh", nullptr},
    {bin_intvec, 57, "icmp_echo_ignore_all", nullptr},
    {bin_intvec, 58, "icmp_echo_ignore_broadcasts", nullptr},
    {bin_intvec, 64, "icmp_ignore_bogus_error_responses", nullptr},
    {bin_intvec, 109, "icmp_errors_use_inbound_ifaddr", nullptr},
    {bin_intvec, 89, "icmp_ratelimit", nullptr},
    {bin_intvec, 90, "icmp_ratemask", nullptr},
    {bin_intvec, 41, "ipfrag_high_thresh", nullptr},
    {bin_intvec, 42, "ipfrag_low_thresh", nullptr},
    {bin_intvec, 43, "ipfrag_time", nullptr},
    {bin_intvec, 94, "ipfrag_secret_interval", nullptr},
    {bin_intvec, 2088, "ip_queue_maxlen", nullptr},
    {},
};

// /net/ipx
constexpr bin_table bin_net_ipx_table[] = {
    {bin_intvec, 1, "ipx_pprop_broadcasting", nullptr},
    {},
};

// /net/appletalk
constexpr bin_table bin_net_appletalk_table[] = {
    {bin_intvec, 1, "aarp-expiry-time", nullptr},
    {bin_intvec, 2, "aarp-tick-time", nullptr},
    {bin_intvec, 3, "aarp-retransmit-limit", nullptr},
    {bin_intvec, 4, "aarp-resolve-time", nullptr},
    {},
};

// /net/netrom
constexpr bin_table bin_net_netrom_table[] = {
    {bin_intvec, 1, "default_path_quality", nullptr},
    {bin_intvec, 2, "obsolescence_count_initialiser", nullptr},
    {bin_intvec, 3, "network_ttl_initialiser", nullptr},
    {bin_intvec, 4, "transport_timeout", nullptr},
    {bin_intvec, 5, "transport_maximum_tries", nullptr},
    {bin_intvec, 6, "transport_acknowledge_delay", nullptr},
    {bin_intvec, 7, "transport_busy_delay", nullptr},
    {bin_intvec, 8, "transport_requested_window_size", nullptr},
    {bin_intvec, 9, "transport_no_activity_timeout", nullptr},
    {bin_intvec, 10, "routing_control", nullptr},
    {bin_intvec, 11, "link_fails_count", nullptr},
    {bin_intvec, 12, "reset", nullptr},
    {},
};

// /net/ax25/(device)
constexpr bin_table bin_net_ax25_device_table[] = {
    {bin_intvec, 1, "ip_default_mode", nullptr},
    {bin_intvec, 2, "ax25_default_mode", nullptr},
    {bin_intvec, 3, "backoff_type", nullptr},
    {bin_intvec, 4, "connect_mode", nullptr},
    {bin_intvec, 5, "standard_window_size", nullptr},
    {bin_intvec, 6, "extended_window_size", nullptr},
    {bin_intvec, 7, "t1_timeout", nullptr},
    {bin_intvec, 8, "t2_timeout", nullptr},
    {bin_intvec, 9, "t3_timeout", nullptr},
    {bin_intvec, 10, "idle_timeout", nullptr},
    {bin_intvec, 11, "maximum_retry_count", nullptr},
    {bin_intvec, 12, "maximum_packet_length", nullptr},
    {bin_intvec, 13, "protocol", nullptr},
    {bin_intvec, 14, "dama_slave_timeout", nullptr},
    {},
};

// /net/ax25
constexpr bin_table bin_net_ax25_table[] = {
    device_dir(bin_net_ax25_device_table),
    {},
};

// /net/rose
constexpr bin_table bin_net_rose_table[] = {
    {bin_intvec, 1, "restart_request_timeout", nullptr},
    {bin_intvec, 2, "call_request_timeout", nullptr},
    {bin_intvec, 3, "reset_request_timeout", nullptr},
    {bin_intvec, 4, "clear_request_timeout", nullptr},
    {bin_intvec, 5, "acknowledge_hold_back_timeout", nullptr},
    {bin_intvec, 6, "routing_control", nullptr},
    {bin_intvec, 7, "link_fail_timeout", nullptr},
    {bin_intvec, 8, "maximum_virtual_circuits", nullptr},
    {bin_intvec, 9, "window_size", nullptr},
    {bin_intvec, 10, "no_activity_timeout", nullptr},
    {},
};

// /net/ipv6/conf/all, /net/ipv6/conf/default, /net/ipv6/conf/(device)
constexpr bin_table bin_net_ipv6_conf_all_table[] = {
    {bin_intvec, 1, "forwarding", nullptr},
    {bin_intvec, 2, "hop_limit", nullptr},
    {bin_intvec, 3, "mtu", nullptr},
    {bin_intvec, 4, "accept_ra", nullptr},
    {bin_intvec, 5, "accept_redirects", nullptr},
    {bin_intvec, 6, "autoconf", nullptr},
    {bin_intvec, 7, "dad_transmits", nullptr},
    {bin_intvec, 8, "router_solicitations", nullptr},
    {bin_intvec, 9, "router_solicitation_interval", nullptr},
    {bin_intvec, 10, "router_solicitation_delay", nullptr},
    {bin_intvec, 11, "use_tempaddr", nullptr},
    {bin_intvec, 12, "temp_valid_lft", nullptr},
    {bin_intvec, 13, "temp_prefered_lft", nullptr},
    {bin_intvec, 14, "regen_max_retry", nullptr},
    {bin_intvec, 15, "max_desync_factor", nullptr},
    {bin_intvec, 16, "max_addresses", nullptr},
    {bin_intvec, 17, "force_mld_version", nullptr},
    {bin_intvec, 18, "accept_ra_defrtr", nullptr},
    {bin_intvec, 19, "accept_ra_pinfo", nullptr},
    {bin_intvec, 20, "accept_ra_rtr_pref", nullptr},
    {bin_intvec, 21, "router_probe_interval", nullptr},
    {bin_intvec, 22, "accept_ra_rt_info_max_plen", nullptr},
    {bin_intvec, 23, "proxy_ndp", nullptr},
    {bin_intvec, 25, "accept_source_route", nullptr},
    {},
};

// /net/ipv6/conf
constexpr bin_table bin_net_ipv6_conf_table[] = {
    dir(-2, "all", bin_net_ipv6_conf_all_table),
    dir(-3, "default", bin_net_ipv6_conf_all_table),
    device_dir(bin_net_ipv6_conf_all_table),
    {},
};

// /net/ipv6/route
constexpr bin_table bin_net_ipv6_route_table[] = {
    {bin_intvec, 2, "gc_thresh", nullptr},
    {bin_intvec, 3, "max_size", nullptr},
    {bin_intvec, 4, "gc_min_interval", nullptr},
    {bin_intvec, 5, "gc_timeout", nullptr},
    {bin_intvec, 6, "gc_interval", nullptr},
    {bin_intvec, 7, "gc_elasticity", nullptr},
    {bin_intvec, 8, "mtu_expires", nullptr},
    {bin_intvec, 9, "min_adv_mss", nullptr},
    {bin_intvec, 10, "gc_min_interval_ms", nullptr},
    {},
};

// /net/ipv6/icmp
constexpr bin_table bin_net_ipv6_icmp_table[] = {
    {bin_intvec, 1, "ratelimit", nullptr},
    {},
};

// /net/ipv6
constexpr bin_table bin_net_ipv6_table[] = {
    dir(16, "conf", bin_net_ipv6_conf_table),
    dir(17, "neigh", bin_net_ipv4_neigh_table),
    dir(18, "route", bin_net_ipv6_route_table),
    dir(19, "icmp", bin_net_ipv6_icmp_table),
    {bin_intvec, 20, "bindv6only", nullptr},
    {bin_intvec, 21, "ip6frag_high_thresh", nullptr},
    {bin_intvec, 22, "ip6frag_low_thresh", nullptr},
    {bin_intvec, 23, "ip6frag_time", nullptr},
    {bin_intvec, 24, "ip6frag_secret_interval", nullptr},
    {bin_intvec, 25, "mld_max_msf", nullptr},
    {bin_intvec, 2088, "ip6_queue_maxlen", nullptr},
    {},
};

// /net/x25
constexpr bin_table bin_net_x25_table[] = {
    {bin_intvec, 1, "restart_request_timeout", nullptr},
    {bin_intvec, 2, "call_request_timeout", nullptr},
    {bin_intvec, 3, "reset_request_timeout", nullptr},
    {bin_intvec, 4, "clear_request_timeout", nullptr},
    {bin_intvec, 5, "acknowledgement_hold_back_timeout", nullptr},
    {bin_intvec, 6, "x25_forward", nullptr},
    {},
};

// /net/token-ring
constexpr bin_table bin_net_token_ring_table[] = {
    {bin_intvec, 1, "rif_timeout", nullptr},
    {},
};

// /net/decnet/conf/ethernet, /net/decnet/conf/ipgre, /net/decnet/conf/x25, /net/decnet/conf/ppp, /net/decnet/conf/ddcmp, /net/decnet/conf/loopback, /net/decnet/conf/(device)
constexpr bin_table bin_net_decnet_conf_ethernet_table[] = {
    {bin_intvec, 5, "forwarding", nullptr},
    {bin_intvec, 1, "priority", nullptr},
    {bin_intvec, 3, "t2", nullptr},
    {bin_intvec, 4, "t3", nullptr},
    {},
};

// /net/decnet/conf
constexpr bin_table bin_net_decnet_conf_table[] = {
    dir(-7, "ethernet", bin_net_decnet_conf_ethernet_table),
    dir(-6, "ipgre", bin_net_decnet_conf_ethernet_table),
    dir(-5, "x25", bin_net_decnet_conf_ethernet_table),
    dir(-4, "ppp", bin_net_decnet_conf_ethernet_table),
    dir(-3, "ddcmp", bin_net_decnet_conf_ethernet_table),
    dir(-2, "loopback", bin_net_decnet_conf_ethernet_table),
    device_dir(bin_net_decnet_conf_ethernet_table),
    {},
};

// /net/decnet
constexpr bin_table bin_net_decnet_table[] = {
    dir(10, "conf", bin_net_decnet_conf_table),
    {bin_dn_node_address, 2, "node_address", nullptr},
    {bin_string, 3, "node_name", nullptr},
    {bin_string, 4, "default_device", nullptr},
    {bin_intvec, 5, "time_wait", nullptr},
    {bin_intvec, 6, "dn_count", nullptr},
    {bin_intvec, 7, "di_count", nullptr},
    {bin_intvec, 8, "dr_count", nullptr},
    {bin_intvec, 9, "dst_gc_interval", nullptr},
    {bin_intvec, 11, "no_fc_max_cwnd", nullptr},
    {bin_intvec, 12, "decnet_mem", nullptr},
    {bin_intvec, 13, "decnet_rmem", nullptr},
    {bin_intvec, 14, "decnet_wmem", nullptr},
    {bin_intvec, 255, "debug", nullptr},
    {},
};

// /net/sctp
constexpr bin_table bin_net_sctp_table[] = {
    {bin_intvec, 1, "rto_initial", nullptr},
    {bin_intvec, 2, "rto_min", nullptr},
    {bin_intvec, 3, "rto_max", nullptr},
    {bin_intvec, 4, "rto_alpha_exp_divisor", nullptr},
    {bin_intvec, 5, "rto_beta_exp_divisor", nullptr},
    {bin_intvec, 6, "valid_cookie_life", nullptr},
    {bin_intvec, 7, "association_max_retrans", nullptr},
    {bin_intvec, 8, "path_max_retrans", nullptr},
    {bin_intvec, 9, "max_init_retransmits", nullptr},
    {bin_intvec, 10, "hb_interval", nullptr},
    {bin_intvec, 11, "cookie_preserve_enable", nullptr},
    {bin_intvec, 12, "max_burst", nullptr},
    {bin_intvec, 13, "addip_enable", nullptr},
    {bin_intvec, 14, "prsctp_enable", nullptr},
    {bin_intvec, 15, "sndbuf_policy", nullptr},
    {bin_intvec, 16, "sack_timeout", nullptr},
    {bin_intvec, 17, "rcvbuf_policy", nullptr},
    {},
};

// /net/llc/llc2/timeout
constexpr bin_table bin_net_llc_llc2_timeout_table[] = {
    {bin_intvec, 1, "ack", nullptr},
    {bin_intvec, 2, "p", nullptr},
    {bin_intvec, 3, "rej", nullptr},
    {bin_intvec, 4, "busy", nullptr},
    {},
};

// /net/llc/llc2
constexpr bin_table bin_net_llc_llc2_table[] = {
    dir(1, "timeout", bin_net_llc_llc2_timeout_table),
    {},
};

// /net/llc/station
constexpr bin_table bin_net_llc_station_table[] = {
    {bin_intvec, 1, "ack_timeout", nullptr},
    {},
};

// /net/llc
constexpr bin_table bin_net_llc_table[] = {
    dir(1, "llc2", bin_net_llc_llc2_table),
    dir(2, "station", bin_net_llc_station_table),
    {},
};

// /net/netfilter
constexpr bin_table bin_net_netfilter_table[] = {
    {bin_intvec, 1, "nf_conntrack_max", nullptr},
    {bin_intvec, 14, "nf_conntrack_buckets", nullptr},
    {bin_intvec, 15, "nf_conntrack_log_invalid", nullptr},
    {bin_intvec, 17, "nf_conntrack_tcp_loose", nullptr},
    {bin_intvec, 18, "nf_conntrack_tcp_be_liberal", nullptr},
    {bin_intvec, 19, "nf_conntrack_tcp_max_retrans", nullptr},
    {bin_intvec, 27, "nf_conntrack_count", nullptr},
    {bin_intvec, 30, "nf_conntrack_frag6_low_thresh", nullptr},
    {bin_intvec, 31, "nf_conntrack_frag6_high_thresh", nullptr},
    {bin_intvec, 32, "nf_conntrack_checksum", nullptr},
    {},
};

// /net/irda
constexpr bin_table bin_net_irda_table[] = {
    {bin_intvec, 1, "discovery", nullptr},
    {bin_string, 2, "devname", nullptr},
    {bin_intvec, 3, "debug", nullptr},
    {bin_intvec, 4, "fast_poll_increase", nullptr},
    {bin_intvec, 5, "discovery_slots", nullptr},
    {bin_intvec, 6, "discovery_timeout", nullptr},
    {bin_intvec, 7, "slot_timeout", nullptr},
    {bin_intvec, 8, "max_baud_rate", nullptr},
    {bin_intvec, 9, "min_tx_turn_time", nullptr},
    {bin_intvec, 10, "max_tx_data_size", nullptr},
    {bin_intvec, 11, "max_tx_window", nullptr},
    {bin_intvec, 12, "max_noreply_time", nullptr},
    {bin_intvec, 13, "warn_noreply_time", nullptr},
    {bin_intvec, 14, "lap_keepalive_time", nullptr},
    {},
};

// /net
constexpr bin_table bin_net_table[] = {
    dir(1, "core", bin_net_core_table),
    dir(4, "unix", bin_net_unix_table),
    dir(5, "ipv4", bin_net_ipv4_table),
    dir(6, "ipx", bin_net_ipx_table),
    dir(7, "appletalk", bin_net_appletalk_table),
    dir(8, "netrom", bin_net_netrom_table),
    dir(9, "ax25", bin_net_ax25_table),
    dir(11, "rose", bin_net_rose_table),
    dir(12, "ipv6", bin_net_ipv6_table),
    dir(13, "x25", bin_net_x25_table),
    dir(14, "token-ring", bin_net_token_ring_table),
    dir(15, "decnet", bin_net_decnet_table),
    dir(17, "sctp", bin_net_sctp_table),
    dir(18, "llc", bin_net_llc_table),
    dir(19, "netfilter", bin_net_netfilter_table),
    dir(412, "irda", bin_net_irda_table),
    {bin_intvec, 2089, "nf_conntrack_max", nullptr},
    {},
};

// /fs/quota
constexpr bin_table bin_fs_quota_table[] = {
    {bin_intvec, 1, "lookups", nullptr},
    {bin_intvec, 2, "drops", nullptr},
    {bin_intvec, 3, "reads", nullptr},
    {bin_intvec, 4, "writes", nullptr},
    {bin_intvec, 5, "cache_hits", nullptr},
    {bin_intvec, 6, "allocated_dquots", nullptr},
    {bin_intvec, 7, "free_dquots", nullptr},
    {bin_intvec, 8, "syncs", nullptr},
    {bin_intvec, 9, "warnings", nullptr},
    {},
};

// /fs/xfs
constexpr bin_table bin_fs_xfs_table[] = {
    {bin_intvec, 4, "irix_sgid_inherit", nullptr},
    {bin_intvec, 5, "irix_symlink_mode", nullptr},
    {bin_intvec, 6, "panic_mask", nullptr},
    {bin_intvec, 7, "error_level", nullptr},
    {bin_intvec, 8, "xfssyncd_centisecs", nullptr},
    {bin_intvec, 13, "inherit_sync", nullptr},
    {bin_intvec, 14, "inherit_nodump", nullptr},
    {bin_intvec, 15, "inherit_noatime", nullptr},
    {bin_intvec, 16, "xfsbufd_centisecs", nullptr},
    {bin_intvec, 17, "age_buffer_centisecs", nullptr},
    {bin_intvec, 19, "inherit_nosymlinks", nullptr},
    {bin_intvec, 20, "rotorstep", nullptr},
    {bin_intvec, 21, "inherit_nodefrag", nullptr},
    {bin_intvec, 22, "filestream_centisecs", nullptr},
    {bin_intvec, 12, "stats_clear", nullptr},
    {},
};

// /fs/inotify
constexpr bin_table bin_fs_inotify_table[] = {
    {bin_intvec, 1, "max_user_instances", nullptr},
    {bin_intvec, 2, "max_user_watches", nullptr},
    {bin_intvec, 3, "max_queued_events", nullptr},
    {},
};

// /fs/ocfs2/nm
constexpr bin_table bin_fs_ocfs2_nm_table[] = {
    {bin_string, 1, "hb_ctl_path", nullptr},
    {},
};

// /fs/ocfs2
constexpr bin_table bin_fs_ocfs2_table[] = {
    dir(1, "nm", bin_fs_ocfs2_nm_table),
    {},
};

// /fs
constexpr bin_table bin_fs_table[] = {
    {bin_intvec, 1, "inode-nr", nullptr},
    {bin_intvec, 2, "inode-state", nullptr},
    {bin_intvec, 7, "file-max", nullptr},
    {bin_intvec, 8, "dentry-state", nullptr},
    {bin_intvec, 11, "overflowuid", nullptr},
    {bin_intvec, 12, "overflowgid", nullptr},
    {bin_intvec, 13, "leases-enable", nullptr},
    {bin_intvec, 14, "dir-notify-enable", nullptr},
    {bin_intvec, 15, "lease-break-time", nullptr},
    dir(16, "quota", bin_fs_quota_table),
    dir(17, "xfs", bin_fs_xfs_table),
    {bin_ulongvec, 18, "aio-nr", nullptr},
    {bin_ulongvec, 19, "aio-max-nr", nullptr},
    dir(20, "inotify", bin_fs_inotify_table),
    dir(988, "ocfs2", bin_fs_ocfs2_table),
    {bin_intvec, 69, "suid_dumpable", nullptr},
    {},
};

// /dev/raid
constexpr bin_table bin_dev_raid_table[] = {
    {bin_intvec, 1, "speed_limit_min", nullptr},
    {bin_intvec, 2, "speed_limit_max", nullptr},
    {},
};

// /dev/mac_hid
constexpr bin_table bin_dev_mac_hid_table[] = {
    {bin_intvec, 3, "mouse_button_emulation", nullptr},
    {bin_intvec, 4, "mouse_button2_keycode", nullptr},
    {bin_intvec, 5, "mouse_button3_keycode", nullptr},
    {},
};

// /dev/scsi
constexpr bin_table bin_dev_scsi_table[] = {
    {bin_intvec, 1, "logging_level", nullptr},
    {},
};

// /dev/ipmi
constexpr bin_table bin_dev_ipmi_table[] = {
    {bin_intvec, 1, "poweroff_powercycle", nullptr},
    {},
};

// /dev
constexpr bin_table bin_dev_table[] = {
    dir(4, "raid", bin_dev_raid_table),
    dir(5, "mac_hid", bin_dev_mac_hid_table),
    dir(6, "scsi", bin_dev_scsi_table),
    dir(7, "ipmi", bin_dev_ipmi_table),
    {},
};

// /bus/isa
constexpr bin_table bin_bus_isa_table[] = {
    {bin_intvec, 1, "membase", nullptr},
    {bin_intvec, 2, "portbase", nullptr},
    {bin_intvec, 3, "portshift", nullptr},
    {},
};

// /bus
constexpr bin_table bin_bus_table[] = {
    dir(1, "isa", bin_bus_isa_table),
    {},
};

// /abi: no rows
constexpr bin_table bin_abi_table[] = {{}};

// /s390dbf
constexpr bin_table bin_s390dbf_table[] = {
    {bin_intvec, 5678, "debug_stoppable", nullptr},
    {bin_intvec, 5679, "debug_active", nullptr},
    {},
};

// /sunrpc
constexpr bin_table bin_sunrpc_table[] = {
    {bin_intvec, 5, "udp_slot_table_entries", nullptr},
    {bin_intvec, 6, "tcp_slot_table_entries", nullptr},
    {bin_intvec, 7, "min_resvport", nullptr},
    {bin_intvec, 8, "max_resvport", nullptr},
    {},
};

// /pm
constexpr bin_table bin_pm_table[] = {
    {bin_intvec, 2, "cmode", nullptr},
    {bin_intvec, 3, "p0", nullptr},
    {bin_intvec, 4, "cm", nullptr},
    {},
};

}  // namespace

// /
const bin_table bin_root_table[] = {
    dir(1, "kernel", bin_kernel_table),
    dir(2, "vm", bin_vm_table),
    dir(3, "net", bin_net_table),
    dir(5, "fs", bin_fs_table),
    dir(7, "dev", bin_dev_table),
    dir(8, "bus", bin_bus_table),
    dir(9, "abi", bin_abi_table),
    dir(5677, "s390dbf", bin_s390dbf_table),
    dir(7249, "sunrpc", bin_sunrpc_table),
    dir(9899, "pm", bin_pm_table),
    {},
};

}  // namespace zelvo
