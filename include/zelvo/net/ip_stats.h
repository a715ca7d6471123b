// The IP, ICMP and UDP counters of /proc/net/snmp: one set for the system,
// counted with atomic increments (32 bits: the board has no 64-bit atomics).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

enum ip_stat : int {
  IPSTATS_MIB_INRECEIVES,
  IPSTATS_MIB_INHDRERRORS,
  IPSTATS_MIB_INADDRERRORS,
  IPSTATS_MIB_INUNKNOWNPROTOS,
  IPSTATS_MIB_INDISCARDS,
  IPSTATS_MIB_INDELIVERS,
  IPSTATS_MIB_OUTREQUESTS,
  IPSTATS_MIB_OUTDISCARDS,
  IPSTATS_MIB_OUTNOROUTES,
  IPSTATS_MIB_REASMREQDS,
  IPSTATS_MIB_REASMOKS,
  IPSTATS_MIB_REASMFAILS,
  IPSTATS_MIB_FRAGOKS,
  IPSTATS_MIB_FRAGFAILS,
  IPSTATS_MIB_FRAGCREATES,
  IPSTATS_MIB_INNOROUTES,
  IPSTATS_MIB_INTRUNCATEDPKTS,
  IPSTATS_MIB_INMCASTPKTS,
  IPSTATS_MIB_INBCASTPKTS,
  IPSTATS_MIB_CSUMERRORS,
  IPSTATS_MIB_OUTFORWDATAGRAMS,
  IPSTATS_MIB_REASMTIMEOUT,
  IPSTATS_MIB_OUTMCASTPKTS,
  IPSTATS_MIB_OUTBCASTPKTS,
  IPSTATS_MIB_INOCTETS,
  IPSTATS_MIB_OUTOCTETS,
  IPSTATS_MIB_INMCASTOCTETS,
  IPSTATS_MIB_OUTMCASTOCTETS,
  IPSTATS_MIB_INBCASTOCTETS,
  IPSTATS_MIB_OUTBCASTOCTETS,
  IPSTATS_MIB_MAX,
};

enum udp_stat : int {
  UDP_MIB_INDATAGRAMS,
  UDP_MIB_NOPORTS,
  UDP_MIB_INERRORS,
  UDP_MIB_OUTDATAGRAMS,
  UDP_MIB_RCVBUFERRORS,
  UDP_MIB_SNDBUFERRORS,
  UDP_MIB_CSUMERRORS,
  UDP_MIB_MAX,
};

enum icmp_stat : int { ICMP_MIB_INMSGS, ICMP_MIB_INERRORS, ICMP_MIB_OUTMSGS, ICMP_MIB_OUTERRORS, ICMP_MIB_CSUMERRORS, ICMP_MIB_MAX };

extern u32 ip_statistics[IPSTATS_MIB_MAX];
extern u32 udp_statistics[UDP_MIB_MAX];
extern u32 icmp_statistics[ICMP_MIB_MAX];
inline void ip_stats_inc(ip_stat s) { __atomic_add_fetch(&ip_statistics[s], 1, __ATOMIC_RELAXED); }
inline void ip_stats_add(ip_stat s, u32 n) { __atomic_add_fetch(&ip_statistics[s], n, __ATOMIC_RELAXED); }
inline void udp_stats_inc(udp_stat s) { __atomic_add_fetch(&udp_statistics[s], 1, __ATOMIC_RELAXED); }
inline void icmp_stats_inc(icmp_stat s) { __atomic_add_fetch(&icmp_statistics[s], 1, __ATOMIC_RELAXED); }

}  // namespace zelvo
