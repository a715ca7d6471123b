// Small queues: a connection stops sending once "tcp_limit_output_bytes"
// of its segments wait below TCP (held by the test NIC) and starts again
// when the device frees one, from the tasklet or, when a process holds the
// sock, as it lets go (as do timers that find the sock held). Orphans
// that outlive the orphan limit are reset.
#include <asm/bitops.h>
#include <zelvo/interrupt.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_filter.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "ktest_inet_nic.h"
#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 SERVER_PORT = 4946;
constexpr u16 TIMER_PORT = 5120;
constexpr u8 NIC = 26;
constexpr u32 LEN = 12000;
constexpr u32 PEER_ISN = 7000;
const u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0x26, 2};

socket* accept_peer(ktest::lo_connection& conn) {
  socket* peer = nullptr;
  KEXPECT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0);
  return peer;
}

const tcphdr* tcp_of(const sk_buff* skb) {
  const auto* iph = reinterpret_cast<const iphdr*>(skb->data + ETH_HLEN);
  return reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(iph) + iph->ihl() * 4);
}

// The peer on the NIC's link answers the client's SYN (the first packet
// the device holds), which is then freed with everything sent so far.
void answer_syn(net_device* dev, u16 port) {
  ktest::test_nic* nic = ktest::nic_of(dev);
  sk_buff* syn = skb_peek(&nic->sent);
  KASSERT(syn != nullptr);
  const tcphdr* sth = tcp_of(syn);
  ktest::frame f = ktest::ipv4_frame(IPPROTO_TCP, sizeof(tcphdr) + 4);
  f.ip()->saddr = ktest::nic_addr(NIC, 2);
  f.ip()->daddr = ktest::nic_addr(NIC);
  ktest::reseal(f);
  memcpy(f.bytes + ETH_ALEN, PEER_MAC, ETH_ALEN);
  auto* th = reinterpret_cast<tcphdr*>(f.payload());
  th->source = cpu_to_be16(port);
  th->dest = sth->source;
  th->seq = cpu_to_be32(PEER_ISN);
  th->ack_seq = cpu_to_be32(be32_to_cpu(sth->seq) + 1);
  th->doff_res = 6 << 4;
  th->flags = TCPHDR_SYN | TCPHDR_ACK;
  th->window = cpu_to_be16(65535);
  const u8 mss[4] = {TCPOPT_MSS, TCPOLEN_MSS, 1460 >> 8, 1460 & 0xff};
  memcpy(th + 1, mss, sizeof mss);
  th->check = csum_tcpudp_magic(f.ip()->saddr, f.ip()->daddr, sizeof(tcphdr) + 4, IPPROTO_TCP,
                                csum_partial(th, sizeof(tcphdr) + 4, 0));
  ktest::inject_on(dev, f);
  skb_queue_purge(&nic->sent);
}

// Frees what the device holds, oldest first, appending each segment's
// payload to out; the bytes taken.
u32 free_sent(net_device* dev, u8* out, u32 room) {
  ktest::test_nic* nic = ktest::nic_of(dev);
  u32 took = 0;
  while (sk_buff* skb = skb_dequeue(&nic->sent)) {
    const tcphdr* th = tcp_of(skb);
    const auto* iph = reinterpret_cast<const iphdr*>(skb->data + ETH_HLEN);
    u32 hlen = iph->ihl() * 4u + th->doff() * 4u;
    u32 len = be16_to_cpu(iph->tot_len) - hlen;
    if (took + len <= room) memcpy(out + took, reinterpret_cast<const u8*>(th) + th->doff() * 4, len);
    took += len;
    kfree_skb(skb);
  }
  return took;
}

void run_softirqs() {
  local_bh_disable();
  local_bh_enable();
}

KTEST(tcp_tsq, sending_stops_at_the_limit_and_resumes_as_the_device_frees_segments) {
  const struct {
    const char* name;
    int limit;
    bool hold_sock;  // the process holds the sender while the device frees
    bool throttled;
  } cases[] = {
      {"no limit", 0, false, false},
      {"a limit of about two segments", 3000, false, true},
      {"the same while the sender is held", 3000, true, true},
  };
  softirq_init();  // the tasklet lists, as start-up leaves them
  int saved_limit = sysctl_tcp_limit_output_bytes;
  net_device* dev = ktest::add_inet_nic(NIC);
  KASSERT(dev != nullptr);
  ktest::set_neighbour(dev, ktest::nic_addr(NIC, 2), PEER_MAC);
  u8* data = static_cast<u8*>(kmalloc(LEN, GFP_KERNEL));
  u8* wire = static_cast<u8*>(kmalloc(LEN, GFP_KERNEL));
  for (u32 i = 0; i < LEN; ++i) data[i] = static_cast<u8>(i % 253);
  u16 port = SERVER_PORT;
  for (const auto& c : cases) {
    sysctl_tcp_limit_output_bytes = c.limit;
    socket* s = nullptr;
    KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    sockaddr_in a{AF_INET, cpu_to_be16(++port), ktest::nic_addr(NIC, 2), {}};
    KEXPECT_EQ(kernel_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a, O_NONBLOCK), -EINPROGRESS);
    answer_syn(dev, port);
    sock* sk = s->sk;
    tcp_sock* tp = tcp_sk(sk);
    KEXPECT_EQ(static_cast<int>(sk->sk_state), static_cast<int>(TCP_ESTABLISHED));
    u32 mss = tcp_current_mss(sk);
    kvec v{data, LEN};
    msghdr m{};
    m.msg_flags = MSG_DONTWAIT;
    KEXPECT_EQ(kernel_sendmsg(s, &m, &v, 1, LEN), static_cast<int>(LEN));
    u32 first = tp->send_next - tp->send_unacked;
    KEXPECT_EQ(test_bit(TSQ_THROTTLED, &tp->small_queue_flags), c.throttled);
    if (c.throttled) {
      // The segment that reached the limit is the last one out.
      KEXPECT(first <= static_cast<u32>(c.limit) + mss);
      KEXPECT(atomic_read(&sk->sk_wmem_alloc) >= c.limit);
    } else {
      KEXPECT_EQ(first, LEN);  // the initial window holds it all
    }
    // The peer never acknowledges: what leaves is due to freed segments alone.
    u32 got = 0;
    if (c.hold_sock) {
      lock_sock(sk);
      got += free_sent(dev, wire, LEN);
      run_softirqs();
      KEXPECT(test_bit(TCP_TSQ_DEFERRED, &tp->small_queue_flags));
      KEXPECT_EQ(tp->send_next - tp->send_unacked, first);
      release_sock(sk);
      KEXPECT(!test_bit(TCP_TSQ_DEFERRED, &tp->small_queue_flags));
      KEXPECT(tp->send_next - tp->send_unacked > first);
    }
    for (int round = 0; round < 20 && got < LEN; ++round) {
      got += free_sent(dev, wire + got, LEN - got);
      run_softirqs();
    }
    KEXPECT_EQ(got, LEN);
    KEXPECT(!memcmp(wire, data, LEN));
    KEXPECT(!test_bit(TSQ_QUEUED, &tp->small_queue_flags));
    // Closed with a reset: no orphan stays behind to retransmit its FIN.
    const s32 lg[2] = {1, 0};
    KEXPECT_EQ(kernel_setsockopt(s, SOL_SOCKET, SO_LINGER, lg, sizeof lg), 0);
    sock_release(s);
    run_softirqs();
    skb_queue_purge(&ktest::nic_of(dev)->sent);
  }
  kfree(data);
  kfree(wire);
  sysctl_tcp_limit_output_bytes = saved_limit;
  ktest::drop_inet_nic(dev);
}

// An orphan whose FIN the peer has not acknowledged (the peer is held) is
// judged against the orphan limit set to exactly the orphans there are:
// it dies only when its weight doubles (its peer no longer to be told, or
// an error on it), and the peer then gets a reset.
KTEST(tcp_tsq, orphans_beyond_the_limit_are_reset) {
  const struct {
    const char* name;
    bool do_reset;
    int soft_error;
    bool killed;
  } cases[] = {
      {"within the limit", true, 0, false},
      {"counted double: the peer no longer to be told", false, 0, true},
      {"counted double: a soft error", true, ETIMEDOUT, true},
  };
  ktest::inet_up();
  int saved_max = sysctl_tcp_max_orphans;
  // Only the orphans of this test are judged, not TCP's memory nor what
  // earlier tests left in the orphan count.
  const long saved_mem = sysctl_tcp_mem[2];
  sysctl_tcp_mem[2] = 0x7fffffff;
  const int earlier_orphans = atomic_read(&tcp_orphan_count);
  atomic_set(&tcp_orphan_count, 0);
  u16 port = SERVER_PORT + 10;
  for (const auto& c : cases) {
    ktest::lo_connection conn(++port);
    socket* peer = accept_peer(conn);
    KASSERT(peer != nullptr);
    sock* sk = conn.client->sk;
    // Sent lately: an orphan idle for minutes would count double.
    char byte = 'x';
    KEXPECT_EQ(ktest::send_over_lo(conn.client, &byte, 1), 1);
    sock_hold(sk);
    lock_sock(peer->sk);  // the FIN waits in the peer's backlog
    sysctl_tcp_max_orphans = 1;
    sock_release(conn.client);
    conn.client = nullptr;
    local_bh_disable();
    local_bh_enable();
    KEXPECT_EQ(static_cast<int>(sk->sk_state), static_cast<int>(TCP_FIN_WAIT1));
    u32 aborts = tcp_ext_stat("TCPAbortOnMemory");
    spin_lock_bh(&sk->sk_lock.slock);
    sk->err_soft = c.soft_error;
    KEXPECT_EQ(tcp_out_of_resources(sk, c.do_reset), c.killed ? 1 : 0);
    spin_unlock_bh(&sk->sk_lock.slock);
    KEXPECT_EQ(tcp_ext_stat("TCPAbortOnMemory"), aborts + (c.killed ? 1 : 0));
    KEXPECT_EQ(sk->sk_state == TCP_CLOSE, c.killed);
    release_sock(peer->sk);  // the FIN, then a reset if one was sent
    KEXPECT_EQ(static_cast<int>(peer->sk->sk_state), c.killed ? static_cast<int>(TCP_CLOSE) : static_cast<int>(TCP_CLOSE_WAIT));
    sysctl_tcp_max_orphans = saved_max;
    sock_put(sk);
    sock_release(peer);
    sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &conn.client);  // for the fixture to release
  }
  sysctl_tcp_mem[2] = saved_mem;
  atomic_add(earlier_orphans, &tcp_orphan_count);
}


u32 drop_everything(const sk_buff*, const sock_filter*) { return 0; }

// A timer that expires while a process holds the sock leaves its work to
// the release: nothing happens while the sock is held, it happens as the
// process lets go. The peer drops everything so sent data stays in flight.
KTEST(tcp_tsq, timers_finding_the_sock_held_run_as_it_is_released) {
  struct row {
    const char* name;
    int bit;
    timer_list* (*arm)(sock* sk);
    u32 (*count)(const tcp_sock* tp);
    const char* held_counter;  // grows as the timer finds the sock held (or null)
    const char* done_counter;  // grows as the work is done (or null)
  };
  static const row rows[] = {
      {"retransmit timer", TCP_WRITE_TIMER_DEFERRED,
       [](sock* sk) {
         inet_csk(sk)->timer_expiry = jiffies;
         return &inet_csk(sk)->retransmit_timer;
       },
       [](const tcp_sock* tp) { return tp->retrans_total; }, nullptr, "TCPTimeouts"},
      {"delayed ACK", TCP_DELACK_TIMER_DEFERRED,
       [](sock* sk) {
         inet_csk(sk)->icsk_ack.ack_flags |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
         return &inet_csk(sk)->delack_timer;
       },
       [](const tcp_sock* tp) { return tp->segs_out; }, "DelayedACKLocked", "DelayedACKs"},
  };
  u16 port = TIMER_PORT;
  for (const row& r : rows) {
    ktest::lo_connection conn(++port);
    socket* peer = accept_peer(conn);
    KASSERT(peer != nullptr);
    socket_filter filter{};
    filter.bpf_func = drop_everything;
    __atomic_store_n(&peer->sk->sk_filter, &filter, __ATOMIC_RELEASE);
    sock* sk = conn.client->sk;
    tcp_sock* tp = tcp_sk(sk);
    char data[1000] = {};
    KEXPECT_EQ(ktest::send_over_lo(conn.client, data, sizeof data), static_cast<int>(sizeof data));
    KEXPECT(tp->in_flight > 0u);

    lock_sock(sk);
    timer_list* t = r.arm(sk);
    if (!del_timer(t)) sock_hold(sk);  // the reference an armed timer holds
    u32 before = r.count(tp);
    u32 held = r.held_counter ? tcp_ext_stat(r.held_counter) : 0;
    u32 done = tcp_ext_stat(r.done_counter);
    local_bh_disable();
    t->function(t->data);
    local_bh_enable();
    if (!KEXPECT(test_bit(r.bit, &tp->small_queue_flags))) printk("row: %s\n", r.name);
    KEXPECT_EQ(r.count(tp), before);
    if (r.held_counter) KEXPECT_EQ(tcp_ext_stat(r.held_counter), held + 1);
    KEXPECT_EQ(tcp_ext_stat(r.done_counter), done);
    release_sock(sk);
    KEXPECT_EQ(tcp_ext_stat(r.done_counter), done + 1);
    if (!KEXPECT(r.count(tp) > before)) printk("row: %s\n", r.name);
    KEXPECT(!test_bit(r.bit, &tp->small_queue_flags));
    __atomic_store_n(&peer->sk->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
    // Closed with a reset: no orphan stays behind to retransmit its data.
    const s32 lg[2] = {1, 0};
    KEXPECT_EQ(kernel_setsockopt(conn.client, SOL_SOCKET, SO_LINGER, lg, sizeof lg), 0);
    sock_release(peer);
  }
}

}  // namespace
}  // namespace zelvo
