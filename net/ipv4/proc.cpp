// IPv4 statistics and tables under /proc/net: "snmp" (IP, ICMP, TCP, UDP
// and UDP-Lite counters), "netstat" (the extended TCP and IP counters),
// "sockstat" (sockets and memory in use), and the socket tables "raw",
// "udp" and "icmp" (ping sockets).
#include "route_proc.h"

#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/udp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/socket.h>

namespace zelvo {

namespace {

struct named_stat {
  const char* name;
  int index;
};

const named_stat ip_names[] = {
    {"InReceives", IPSTATS_MIB_INRECEIVES},     {"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"InAddrErrors", IPSTATS_MIB_INADDRERRORS}, {"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS}, {"InDiscards", IPSTATS_MIB_INDISCARDS},
    {"InDelivers", IPSTATS_MIB_INDELIVERS},     {"OutRequests", IPSTATS_MIB_OUTREQUESTS},
    {"OutDiscards", IPSTATS_MIB_OUTDISCARDS},   {"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT}, {"ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"ReasmOKs", IPSTATS_MIB_REASMOKS},         {"ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"FragOKs", IPSTATS_MIB_FRAGOKS},           {"FragFails", IPSTATS_MIB_FRAGFAILS},
    {"FragCreates", IPSTATS_MIB_FRAGCREATES},
};

const named_stat ipext_names[] = {
    {"InNoRoutes", IPSTATS_MIB_INNOROUTES},     {"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"InMcastPkts", IPSTATS_MIB_INMCASTPKTS},   {"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"InBcastPkts", IPSTATS_MIB_INBCASTPKTS},   {"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
    {"InOctets", IPSTATS_MIB_INOCTETS},         {"OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS}, {"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS}, {"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
};

const named_stat icmp_type_names[] = {
    {"DestUnreachs", ICMP_DEST_UNREACH}, {"TimeExcds", ICMP_TIME_EXCEEDED}, {"ParmProbs", ICMP_PARAMETERPROB},
    {"SrcQuenchs", ICMP_SOURCE_QUENCH},  {"Redirects", ICMP_REDIRECT},      {"Echos", ICMP_ECHO},
    {"EchoReps", ICMP_ECHOREPLY},        {"Timestamps", ICMP_TIMESTAMP},    {"TimestampReps", ICMP_TIMESTAMPREPLY},
    {"AddrMasks", ICMP_ADDRESS},         {"AddrMaskReps", ICMP_ADDRESSREPLY},
};

const char* const tcp_names[] = {"RtoAlgorithm", "RtoMin",      "RtoMax",      "MaxConn",  "ActiveOpens",
                                 "PassiveOpens", "AttemptFails", "EstabResets", "CurrEstab", "InSegs",
                                 "OutSegs",      "RetransSegs", "InErrs",      "OutRsts"};
// The TCP counters as start-up sets them: RtoAlgorithm 1, RtoMin 200,
// RtoMax 120000, MaxConn -1.
const long tcp_values[] = {1, 200, 120000, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

const char* const udp_names[] = {"InDatagrams", "NoPorts", "InErrors", "OutDatagrams", "RcvbufErrors", "SndbufErrors"};

const char* const tcpext_names[] = {
    "SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed", "EmbryonicRsts", "PruneCalled", "RcvPruned",
    "OfoPruned", "OutOfWindowIcmps", "LockDroppedIcmps", "ArpFilter", "TW", "TWRecycled", "TWKilled",
    "PAWSPassive", "PAWSActive", "PAWSEstab", "DelayedACKs", "DelayedACKLocked", "DelayedACKLost",
    "ListenOverflows", "ListenDrops", "TCPPrequeued", "TCPDirectCopyFromBacklog", "TCPDirectCopyFromPrequeue",
    "TCPPrequeueDropped", "TCPHPHits", "TCPHPHitsToUser", "TCPPureAcks", "TCPHPAcks", "TCPRenoRecovery",
    "TCPSackRecovery", "TCPSACKReneging", "TCPFACKReorder", "TCPSACKReorder", "TCPRenoReorder", "TCPTSReorder",
    "TCPFullUndo", "TCPPartialUndo", "TCPDSACKUndo", "TCPLossUndo", "TCPLostRetransmit", "TCPRenoFailures",
    "TCPSackFailures", "TCPLossFailures", "TCPFastRetrans", "TCPForwardRetrans", "TCPSlowStartRetrans",
    "TCPTimeouts", "TCPRenoRecoveryFail", "TCPSackRecoveryFail", "TCPSchedulerFailed", "TCPRcvCollapsed",
    "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKRecv", "TCPDSACKOfoRecv", "TCPAbortOnData", "TCPAbortOnClose",
    "TCPAbortOnMemory", "TCPAbortOnTimeout", "TCPAbortOnLinger", "TCPAbortFailed", "TCPMemoryPressures",
    "TCPSACKDiscard", "TCPDSACKIgnoredOld", "TCPDSACKIgnoredNoUndo", "TCPSpuriousRTOs", "TCPMD5NotFound",
    "TCPMD5Unexpected", "TCPSackShifted", "TCPSackMerged", "TCPSackShiftFallback", "TCPBacklogDrop",
    "TCPMinTTLDrop", "TCPDeferAcceptDrop", "IPReversePathFilter", "TCPTimeWaitOverflow", "TCPReqQFullDoCookies",
    "TCPReqQFullDrop", "TCPRetransFail", "TCPRcvCoalesce", "TCPOFOQueue", "TCPOFODrop", "TCPOFOMerge",
    "TCPChallengeACK", "TCPSYNChallenge", "TCPFastOpenActive", "TCPFastOpenPassive", "TCPFastOpenPassiveFail",
    "TCPFastOpenListenOverflow", "TCPFastOpenCookieReqd",
};
static_assert(sizeof(tcpext_names) / sizeof(tcpext_names[0]) == 91);

void show_icmp(seq_file* seq) {
  seq_puts(seq, "\nIcmp: InMsgs InErrors");
  for (auto& t : icmp_type_names) seq_printf(seq, " In%s", t.name);
  seq_puts(seq, " OutMsgs OutErrors");
  for (auto& t : icmp_type_names) seq_printf(seq, " Out%s", t.name);
  seq_printf(seq, "\nIcmp: %u %u", icmp_statistics[ICMP_MIB_INMSGS], icmp_statistics[ICMP_MIB_INERRORS]);
  for (auto& t : icmp_type_names) seq_printf(seq, " %u", icmp_msg_in[t.index]);
  seq_printf(seq, " %u %u", icmp_statistics[ICMP_MIB_OUTMSGS], icmp_statistics[ICMP_MIB_OUTERRORS]);
  for (auto& t : icmp_type_names) seq_printf(seq, " %u", icmp_msg_out[t.index]);
}

// The non-zero per-type counters, sixteen to a pair of lines.
void show_icmpmsg(seq_file* seq) {
  u32 index[16], value[16];
  int count = 0;
  auto flush = [&] {
    seq_puts(seq, "\nIcmpMsg:");
    for (int i = 0; i < count; ++i) seq_printf(seq, " %sType%u", index[i] >= 256 ? "Out" : "In", index[i] % 256);
    seq_puts(seq, "\nIcmpMsg:");
    for (int i = 0; i < count; ++i) seq_printf(seq, " %u", value[i]);
    count = 0;
  };
  for (u32 i = 0; i < 512; ++i) {
    u32 v = i < 256 ? icmp_msg_in[i] : icmp_msg_out[i - 256];
    if (!v) continue;
    index[count] = i;
    value[count++] = v;
    if (count == 16) flush();
  }
  if (count) flush();
}

int snmp_seq_show(seq_file* seq, void*) {
  seq_puts(seq, "Ip: Forwarding DefaultTTL");
  for (auto& s : ip_names) seq_printf(seq, " %s", s.name);
  seq_printf(seq, "\nIp: %d %d", ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_FORWARDING) ? 1 : 2,
             sysctl_ip_default_ttl);
  for (auto& s : ip_names) seq_printf(seq, " %u", ip_statistics[s.index]);
  show_icmp(seq);
  show_icmpmsg(seq);
  seq_puts(seq, "\nTcp:");
  for (const char* name : tcp_names) seq_printf(seq, " %s", name);
  seq_puts(seq, "\nTcp:");
  for (u32 i = 0; i < 4; ++i) seq_printf(seq, " %ld", tcp_values[i]);
  for (u32 i = 0; i < 10; ++i) seq_printf(seq, " %u", tcp_statistics[i]);
  seq_puts(seq, "\nUdp:");
  for (const char* name : udp_names) seq_printf(seq, " %s", name);
  seq_puts(seq, "\nUdp:");
  for (u32 i = 0; i < 6; ++i) seq_printf(seq, " %u", udp_statistics[i]);
  seq_puts(seq, "\nUdpLite:");
  for (const char* name : udp_names) seq_printf(seq, " %s", name);
  seq_puts(seq, "\nUdpLite:");
  for (u32 i = 0; i < 6; ++i) seq_printf(seq, " %u", udplite_statistics[i]);
  seq_putc(seq, '\n');
  return 0;
}

int netstat_seq_show(seq_file* seq, void*) {
  seq_puts(seq, "TcpExt:");
  for (const char* name : tcpext_names) seq_printf(seq, " %s", name);
  seq_puts(seq, "\nTcpExt:");
  for (const char* name : tcpext_names) seq_printf(seq, " %u", tcp_ext_stat(name));
  seq_puts(seq, "\nIpExt:");
  for (auto& s : ipext_names) seq_printf(seq, " %s", s.name);
  seq_puts(seq, "\nIpExt:");
  for (auto& s : ipext_names) seq_printf(seq, " %u", ip_statistics[s.index]);
  seq_putc(seq, '\n');
  return 0;
}

int sockstat_seq_show(seq_file* seq, void*) {
  net* n = static_cast<net*>(seq->priv);
  seq_printf(seq, "sockets: used %d\n", sockets_in_use_total());
  int inuse, orphans, tw, alloc;
  long mem;
  tcp_sockstat(&inuse, &orphans, &tw, &alloc, &mem);
  seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", inuse, orphans, tw, alloc, mem);
  seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(n, &udp_prot),
             static_cast<long>(atomic_read(udp_prot.memory_allocated)));
  seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(n, &udplite_prot));
  seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(n, &raw_prot));
  seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_frag_nqueues(n), ip_frag_mem(n));
  return 0;
}

int snmp_seq_open(inode* ino, file* f) { return single_open_net(ino, f, snmp_seq_show); }
int netstat_seq_open(inode* ino, file* f) { return single_open_net(ino, f, netstat_seq_show); }
int sockstat_seq_open(inode* ino, file* f) { return single_open_net(ino, f, sockstat_seq_show); }
const file_operations snmp_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = snmp_seq_open, .release = single_release_net};
const file_operations netstat_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = netstat_seq_open, .release = single_release_net};
const file_operations sockstat_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = sockstat_seq_open, .release = single_release_net};

}  // namespace

int inet_proc_init() {
  proc_dir_entry* dir = init_net.proc_net;
  if (!dir) return 0;
  if (!proc_create("sockstat", 0444, dir, &sockstat_seq_fops)) return -ENOMEM;
  if (!proc_create("netstat", 0444, dir, &netstat_seq_fops)) {
    remove_proc_entry("sockstat", dir);
    return -ENOMEM;
  }
  if (!proc_create("snmp", 0444, dir, &snmp_seq_fops)) {
    remove_proc_entry("netstat", dir);
    remove_proc_entry("sockstat", dir);
    return -ENOMEM;
  }
  raw_proc_init();
  ip_rt_proc_init();
  udp_proc_init();
  ping_proc_init();
  return 0;
}

}  // namespace zelvo
