// The line a datagram sock shows in /proc/net/udp, raw and icmp: bound and
// remote address and port, state, queued memory, owner, inode, references,
// the sock's address and its drops.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/seq_file.h>

namespace zelvo {

inline void inet_dgram_sock_line(seq_file* seq, const char* fmt, int slot, sock* sk, u16 local_port, u16 remote_port) {
  inode* ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket) : nullptr;
  int len = 0;
  seq_printf(seq, fmt, slot, sk->skc_rcv_saddr, local_port, sk->skc_daddr, remote_port, sk->sk_state,
             sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk), 0, 0UL, 0, ino ? static_cast<int>(from_kuid(nullptr, ino->i_uid)) : 0, 0,
             static_cast<unsigned long>(ino ? ino->i_ino : 0), atomic_read(&sk->sk_refcnt), static_cast<void*>(sk),
             atomic_read(&sk->sk_drops), &len);
  if (fmt[0] == '%' && fmt[1] == '5') seq_printf(seq, "%*s\n", 127 - len, "");
}

inline constexpr const char* INET_DGRAM_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops";
// The padded line of /proc/net/udp and icmp; raw's is not padded.
inline constexpr const char* INET_DGRAM_PADDED_FMT =
    "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %pK %d%n";
inline constexpr const char* INET_RAW_FMT = "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %pK %d\n%n";

}  // namespace zelvo
