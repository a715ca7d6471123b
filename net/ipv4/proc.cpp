// IPv4 statistics under /proc/net: "snmp" (IP, ICMP and UDP counters).
#include <zelvo/errno.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net_namespace.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

int snmp_seq_show(seq_file* seq, void*) {
  seq_puts(seq, "Ip: InReceives InHdrErrors InAddrErrors InUnknownProtos InDiscards InDelivers OutRequests "
                "OutDiscards OutNoRoutes ReasmReqds ReasmOKs ReasmFails FragOKs FragFails FragCreates\nIp:");
  for (int i = IPSTATS_MIB_INRECEIVES; i <= IPSTATS_MIB_FRAGCREATES; ++i)
    seq_printf(seq, " %u", ip_statistics[i]);
  seq_puts(seq, "\nIcmp: InMsgs InErrors OutMsgs OutErrors InCsumErrors\nIcmp:");
  for (u32 v : icmp_statistics) seq_printf(seq, " %u", v);
  seq_puts(seq, "\nUdp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors\nUdp:");
  for (u32 v : udp_statistics) seq_printf(seq, " %u", v);
  seq_putc(seq, '\n');
  return 0;
}

int snmp_seq_open(inode* ino, file* f) { return single_open_net(ino, f, snmp_seq_show); }
const file_operations snmp_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = snmp_seq_open, .release = single_release_net};

}  // namespace

int inet_proc_init() {
  if (!init_net.proc_net) return 0;
  return proc_create("snmp", 0444, init_net.proc_net, &snmp_seq_fops) ? 0 : -ENOMEM;
}

}  // namespace zelvo
