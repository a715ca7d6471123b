// Loss recovery and ECN seen from a sender over lo: its peer's filter
// drops every segment, and the ACKs (with SACK blocks, timestamps, ECN
// flags) are built here, so each test decides exactly what the peer
// received.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_filter.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

using ktest::put_be32;
using ktest::receive;
using ktest::segment;
using ktest::tcp_frame;

constexpr u16 SERVER_PORT = 4733;
constexpr u16 CUBIC_PORT = 5140;
constexpr u32 MSS = 1000;

u32 drop_everything(const sk_buff*, const sock_filter*) { return 0; }

struct sack_range {
  u32 first, last;  // segment indices, both included
};

// A setting's value while it lives.
struct setting {
  int* where;
  int saved;
  setting(int* w, int value) : where(w), saved(*w) { *w = value; }
  ~setting() { *where = saved; }
};
struct ecn_setting : setting {
  explicit ecn_setting(int value) : setting(&sysctl_tcp_ecn, value) {}
};

// What earlier connections to 127.0.0.1 left in the metrics cache (the
// threshold of a lossy transfer) would set a new one's slow-start
// threshold; these tests start from a fresh path.
struct fresh_path {
  fresh_path() {
    ktest::inet_up();  // the cache lives in IPv4's per-namespace data
    tcp_metrics_flush(&init_net);
  }
};

// A client that has sent `segments` segments of MSS bytes (those its
// window allows go out at once, the rest wait), none of which arrived.
struct lossy_sender {
  ecn_setting ecn;
  fresh_path path;
  ktest::lo_connection conn;
  sock* csk;
  tcp_sock* tp;
  sock* child;
  u16 cport;
  u32 base = 0;
  socket_filter filter{};

  lossy_sender(u16 port, u32 segments, bool sack, int tcp_ecn = 2)
      : ecn(tcp_ecn),
        path(),
        conn(port), csk(conn.client->sk), tp(tcp_sk(csk)), child(nullptr), cport(conn.client_port()) {
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    child = req ? req->child_sock : nullptr;
    filter.bpf_func = drop_everything;
    if (child) __atomic_store_n(&child->sk_filter, &filter, __ATOMIC_RELEASE);
    tp->rx_opt.user_mss_limit = static_cast<u16>(MSS + (tp->header_len - sizeof(tcphdr)));
    if (!sack) tp->rx_opt.sack_mode = 0;
    tcp_set_congestion_control(csk, "reno");
    base = tp->send_next;
    if (!segments) return;
    auto* data = static_cast<char*>(kmalloc(segments * MSS, GFP_KERNEL));
    memset(data, 'd', segments * MSS);
    kvec v{data, segments * MSS};
    msghdr m{};
    m.msg_flags = MSG_DONTWAIT;
    local_bh_disable();
    kernel_sendmsg(conn.client, &m, &v, 1, segments * MSS);
    local_bh_enable();
    kfree(data);
  }
  ~lossy_sender() {
    if (child) __atomic_store_n(&child->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
  }
  u32 seq(u32 index) const { return base + index * MSS; }

  // An ACK from the peer of everything below segment `acked`, with SACK
  // blocks (a D-SACK first when given) and, when tsecr is not 0, timestamps.
  void ack(u32 acked, const sack_range* blocks = nullptr, int count = 0, u32 tsecr = 0, u8 flags = TCPHDR_ACK,
           u32 data_len = 0, u8 tos = 0) {
    segment s{"ack", flags, 5, 0, 0, 65535, 0, {}, data_len};
    u8* o = s.options;
    if (tsecr) {
      o[0] = TCPOPT_NOP;
      o[1] = TCPOPT_NOP;
      o[2] = TCPOPT_TIMESTAMP;
      o[3] = TCPOLEN_TIMESTAMP;
      put_be32(o + 4, tp->rx_opt.peer_ts_recent);
      put_be32(o + 8, tsecr);
      o += 12;
    }
    tcp_sack_block sacks[TCP_NUM_SACKS];
    for (int i = 0; i < count; ++i) sacks[i] = {seq(blocks[i].first), seq(blocks[i].last + 1)};
    if (count) o += ktest::put_sack_option(o, sacks, count);
    s.doff = static_cast<u8>(5 + (o - s.options) / 4);
    ktest::frame f = tcp_frame(s, conn.port, cport, tp->recv_next, seq(acked));
    f.ip()->tos = tos;
    ktest::reseal(f);
    receive(f);
  }
  void sack(u32 first, u32 last) {
    sack_range r{first, last};
    ack(0, &r, 1);
  }
  u8 ca_state() const { return inet_csk(csk)->ca_state; }
  int tcp_option(int name, int value) { return kernel_setsockopt(conn.client, SOL_TCP, name, &value, sizeof value); }
  // The retransmission timer comes due now.
  void time_out() {
    inet_connection_sock* icsk = inet_csk(csk);
    icsk->timer_expiry = jiffies;
    if (del_timer(&icsk->retransmit_timer)) {
      local_bh_disable();
      icsk->retransmit_timer.function(icsk->retransmit_timer.data);
      local_bh_enable();
    }
  }
};

// Three segments SACKed above a hole (or three duplicate ACKs without
// SACK) start fast recovery: the head is marked lost and sent again.
KTEST(tcp_recovery, third_duplicate_starts_recovery) {
  const struct {
    const char* name;
    bool sack;
    tcp_ext_mib counter;
  } cases[] = {{"SACK", true, TCPEXT_SACKRECOVERY}, {"Reno", false, TCPEXT_RENORECOVERY}};
  u16 port = SERVER_PORT;
  for (const auto& c : cases) {
    lossy_sender s(port++, 10, c.sack);
    KASSERT(s.child != nullptr);
    KEXPECT_EQ(s.tp->in_flight, 10u);
    s.ack(0);  // the window settles
    u32 recoveries = tcp_ext_statistics[c.counter], retrans = s.tp->retrans_total;
    for (u32 i = 1; i <= 3; ++i) {
      if (c.sack) s.sack(1, i);
      else s.ack(0);
      KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(i < 3 ? CA_DISORDER : CA_RECOVERY));
    }
    KEXPECT_EQ(tcp_ext_statistics[c.counter] - recoveries, 1u);
    KEXPECT_EQ(s.tp->retrans_total - retrans, 1u);
    sk_buff* head = tcp_write_queue_head(s.csk);
    KEXPECT_EQ(TCP_SKB_CB(head)->seq_start, s.seq(0));
    KEXPECT_EQ(TCP_SKB_CB(head)->score_bits & (SEG_LOST | SEG_RETRANS), SEG_LOST | SEG_RETRANS);
    KEXPECT_EQ(s.tp->ssthresh, 5u);  // Reno halves the window of 10
    // Everything acknowledged ends a SACK recovery with cwnd at ssthresh;
    // without SACK an ACK exactly at the recovery point holds it, as it
    // may be a partial ACK in disguise.
    s.ack((s.tp->send_next - s.base) / MSS);
    KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(c.sack ? CA_OPEN : CA_RECOVERY));
    if (c.sack) KEXPECT_EQ(s.tp->cwnd, s.tp->ssthresh);
  }
}

// The sent buffer that starts with segment `index`, or null.
sk_buff* buffer_at(const lossy_sender& s, u32 index) {
  sk_buff* skb;
  skb_queue_walk(&s.csk->write_queue, skb) {
    if (skb == tcp_send_head(s.csk)) break;
    if (TCP_SKB_CB(skb)->seq_start == s.seq(index)) return skb;
  }
  return nullptr;
}

// During recovery a D-SACK inside a SACK block reports that the peer got
// a resent segment twice: that resend leaves the network and counts once
// toward an undo. A resend SACKed by a plain block may be the original
// arriving late: it stays counted in flight.
KTEST(tcp_recovery, dsack_of_a_resend_takes_it_out_of_flight) {
  lossy_sender s(SERVER_PORT + 104, 10, true);
  KASSERT(s.child != nullptr);
  s.ack(0);
  for (u32 i = 1; i <= 3; ++i) s.sack(1, i);
  KASSERT(s.ca_state() == CA_RECOVERY);
  // Segments 4 to 9 (one buffer) were resent as well, not known lost.
  sk_buff* rest = buffer_at(s, 4);
  KASSERT(rest != nullptr);
  const u32 resent = tcp_skb_pcount(rest);
  TCP_SKB_CB(rest)->score_bits |= SEG_RETRANS | SEG_EVER_RETRANS;
  s.tp->retrans_in_flight += resent;
  s.tp->undo_count += resent;
  const u32 in_flight = s.tp->retrans_in_flight, undo_count = s.tp->undo_count;
  const u32 ofo_dsacks = tcp_ext_statistics[TCPEXT_DSACKOFORECV];
  const sack_range blocks[] = {{4, 4}, {1, 4}, {6, 6}};
  s.ack(0, blocks, 3);
  KEXPECT_EQ(tcp_ext_statistics[TCPEXT_DSACKOFORECV] - ofo_dsacks, 1u);
  KEXPECT_EQ(s.tp->undo_count, undo_count - 1);
  KEXPECT_EQ(s.tp->retrans_in_flight, in_flight - 1);
  sk_buff* dup = buffer_at(s, 4);
  sk_buff* late = buffer_at(s, 6);
  KASSERT(dup && late && tcp_skb_pcount(dup) == 1 && tcp_skb_pcount(late) == 1);
  KEXPECT_EQ(TCP_SKB_CB(dup)->score_bits & (SEG_SACKED | SEG_RETRANS), SEG_SACKED);
  KEXPECT_EQ(TCP_SKB_CB(late)->score_bits & (SEG_SACKED | SEG_RETRANS), SEG_SACKED | SEG_RETRANS);
  KEXPECT_EQ(s.tp->sacked_count, 5u);
}

// SACK blocks that cannot be used tag nothing and are counted by kind; a
// block at or below the acknowledged edge on an ACK older than that edge
// (overtaken on the way) is dropped without being counted.
KTEST(tcp_recovery, unusable_sack_blocks_are_counted) {
  const struct {
    const char* name;
    int earlier_ack;  // segments acknowledged by an ACK before, -1: none
    int undo_from;    // undo episode from this segment, -1: none
    u32 acked;
    sack_range block;
    u32 discard, ignored_no_undo, ignored_old, sacked;
  } cases[] = {
      {"a usable block", -1, -1, 0, {2, 3}, 0, 0, 0, 2},
      {"a block at the acknowledged edge", -1, -1, 0, {0, 1}, 1, 0, 0, 0},
      {"a block beyond what was sent", -1, -1, 0, {8, 11}, 1, 0, 0, 0},
      {"a block of an overtaken ACK", 3, -1, 1, {1, 2}, 0, 0, 0, 0},
      {"a D-SACK without an undo episode", -1, -1, 2, {0, 0}, 0, 1, 0, 0},
      {"a D-SACK older than the undo episode", -1, 1, 3, {0, 0}, 0, 0, 1, 0},
  };
  u16 port = SERVER_PORT + 80;
  for (const auto& c : cases) {
    lossy_sender s(port++, 10, true);
    KASSERT(s.child != nullptr);
    if (c.earlier_ack >= 0) s.ack(static_cast<u32>(c.earlier_ack));
    if (c.undo_from >= 0) s.tp->undo_seq = s.seq(static_cast<u32>(c.undo_from));
    const u32 discard = tcp_ext_stat("TCPSACKDiscard"), no_undo = tcp_ext_stat("TCPDSACKIgnoredNoUndo"),
              old = tcp_ext_stat("TCPDSACKIgnoredOld");
    s.ack(c.acked, &c.block, 1);
    if (!KEXPECT_EQ(tcp_ext_stat("TCPSACKDiscard") - discard, c.discard)) printk("case: %s\n", c.name);
    KEXPECT_EQ(tcp_ext_stat("TCPDSACKIgnoredNoUndo") - no_undo, c.ignored_no_undo);
    KEXPECT_EQ(tcp_ext_stat("TCPDSACKIgnoredOld") - old, c.ignored_old);
    if (!KEXPECT_EQ(s.tp->sacked_count, c.sacked)) printk("case: %s\n", c.name);
  }
}

// During recovery the sender sends ssthresh/cwnd of what the peer
// delivers: with ssthresh 5 of 10, one segment every other ACK, until
// what is in flight falls to ssthresh.
KTEST(tcp_recovery, proportional_rate_reduction) {
  lossy_sender s(SERVER_PORT, 30, true);
  KASSERT(s.child != nullptr);
  s.ack(0);
  s.sack(1, 1);
  s.sack(1, 2);
  KEXPECT_EQ(s.tp->in_flight, 12u);  // one new segment per SACK while in disorder
  const u32 expected_cwnd[] = {9, 8, 8, 7, 7, 6, 5};
  for (u32 i = 3; i <= 9; ++i) {
    s.sack(1, i);
    KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_RECOVERY));
    KEXPECT_EQ(s.tp->recovery_start_cwnd, 10u);
    KEXPECT_EQ(s.tp->recovery_delivered, i - 2);
    if (i < 9) KEXPECT_EQ(s.tp->recovery_sent, (i - 2 + 1) / 2);
    KEXPECT_EQ(s.tp->cwnd, expected_cwnd[i - 3]);
    KEXPECT(tcp_pipe(s.tp) <= s.tp->cwnd);
  }
  KEXPECT_EQ(s.tp->ssthresh, 5u);
}

// An undo: the reduction of a recovery is taken back when the peer shows
// that the resend was needless, by a D-SACK for it or by a timestamp
// echoing the original transmission.
KTEST(tcp_recovery, needless_reduction_is_undone) {
  enum proof { DSACK_AFTER_END, TS_ON_FULL_ACK, TS_ON_PARTIAL_ACK };
  const struct {
    const char* name;
    proof how;
    tcp_ext_mib counter;
    bool restores_ssthresh;
    u32 min_cwnd;  // a partial undo's window is reduced again as recovery goes on
  } cases[] = {
      {"D-SACK of the resend after recovery", DSACK_AFTER_END, TCPEXT_DSACKUNDO, true, 10},
      {"old timestamp echoed by the ACK ending recovery", TS_ON_FULL_ACK, TCPEXT_FULLUNDO, true, 10},
      {"old timestamp echoed by a partial ACK", TS_ON_PARTIAL_ACK, TCPEXT_PARTIALUNDO, false, 0},
  };
  u16 port = SERVER_PORT + 10;
  for (const auto& c : cases) {
    lossy_sender s(port++, 10, true);
    KASSERT(s.child != nullptr);
    s.ack(0);
    for (u32 i = 1; i <= 3; ++i) s.sack(1, i);
    KASSERT(s.ca_state() == CA_RECOVERY);
    KEXPECT_EQ(s.tp->undo_count, 1u);
    KEXPECT_EQ(s.tp->ssthresh, 5u);
    u32 undos = tcp_ext_statistics[c.counter];
    u32 end = (s.tp->recovery_point - s.base) / MSS;
    u32 old_echo = s.tp->first_retrans_time - 1;
    switch (c.how) {
      case DSACK_AFTER_END: {
        s.ack(end);
        KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_OPEN));
        KEXPECT_EQ(tcp_ext_statistics[c.counter], undos);
        sack_range dsack{0, 0};
        s.ack(end, &dsack, 1);
        break;
      }
      case TS_ON_FULL_ACK:
        s.ack(end, nullptr, 0, old_echo);
        break;
      case TS_ON_PARTIAL_ACK: {
        // The echo also shows the SACKed segments were only reordered.
        const u32 ts_reorders = tcp_ext_statistics[TCPEXT_TSREORDER];
        s.ack(4, nullptr, 0, old_echo);
        KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_RECOVERY));
        KEXPECT_EQ(tcp_ext_statistics[TCPEXT_TSREORDER] - ts_reorders, 1u);
        break;
      }
    }
    KEXPECT_EQ(tcp_ext_statistics[c.counter] - undos, 1u);
    KEXPECT(s.tp->cwnd >= c.min_cwnd);
    KEXPECT_EQ(s.tp->ssthresh, c.restores_ssthresh ? TCP_INFINITE_SSTHRESH : 5u);
  }
}

// Under CUBIC an undo gives back the window the loss found, not twice the
// reduced threshold.
KTEST(tcp_recovery, cubic_undo_restores_the_window_before_the_loss) {
  lossy_sender s(CUBIC_PORT, 10, true);
  KASSERT(s.child != nullptr);
  KASSERT_EQ(tcp_set_congestion_control(s.csk, "cubic"), 0);
  u32 before = s.tp->cwnd;
  s.ack(0);
  for (u32 i = 1; i <= 3; ++i) s.sack(1, i);
  KASSERT(s.ca_state() == CA_RECOVERY);
  KEXPECT_EQ(s.tp->ssthresh, before * 717 / 1024);
  u32 end = (s.tp->recovery_point - s.base) / MSS;
  s.ack(end);
  sack_range dsack{0, 0};
  s.ack(end, &dsack, 1);
  KEXPECT_EQ(s.tp->cwnd, before);
  KEXPECT_EQ(s.tp->ssthresh, TCP_INFINITE_SSTHRESH);
}

// F-RTO after a retransmission time-out: two ACKs of new data in a row
// show the time-out was spurious (the window is halved, not collapsed);
// a duplicate ACK instead shows it was real (everything outstanding is
// lost, slow start from a window of a few segments).
KTEST(tcp_recovery, frto_tells_spurious_timeouts_from_real_ones) {
  const struct {
    const char* name;
    bool second_acks_new_data;
    u8 state;
    u32 spurious;
  } cases[] = {
      {"spurious", true, CA_CWR, 1},
      {"real", false, CA_LOSS, 0},
  };
  u16 port = SERVER_PORT + 20;
  for (const auto& c : cases) {
    lossy_sender s(port++, 20, true);
    KASSERT(s.child != nullptr);
    s.ack(0);
    u32 retrans = s.tp->retrans_total, spurious = tcp_ext_statistics[TCPEXT_SPURIOUSRTOS];
    s.time_out();
    KEXPECT_EQ(s.tp->retrans_total - retrans, 1u);  // the head alone
    KEXPECT_EQ(static_cast<u32>(s.tp->frto_ack_count), 1u);
    KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_DISORDER));
    KEXPECT_EQ(s.tp->ssthresh, 5u);
    u32 sent = s.tp->send_next;
    s.ack(1);
    KEXPECT_EQ(static_cast<u32>(s.tp->frto_ack_count), 3u);  // its probe is out
    KEXPECT_EQ(s.tp->send_next - sent, 2 * MSS);  // two new segments probe the path
    s.ack(c.second_acks_new_data ? 2 : 1);
    KEXPECT_EQ(static_cast<u32>(s.tp->frto_ack_count), 0u);
    KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(c.state));
    KEXPECT_EQ(tcp_ext_statistics[TCPEXT_SPURIOUSRTOS] - spurious, c.spurious);
    if (c.state == CA_LOSS) {
      KEXPECT_EQ(s.tp->lost_count, s.tp->in_flight - s.tp->sacked_count);
      KEXPECT_EQ(s.tp->retrans_total - retrans, 4u);  // the head, then pipe + 3 of the lost
    }
  }
}

// A peer that drops data it had SACKed: the next ACK stops at a SACKed
// segment. All SACK marks are forgotten and the head is sent at once.
KTEST(tcp_recovery, sack_reneging_forgets_sacks_and_resends_the_head) {
  lossy_sender s(SERVER_PORT + 30, 10, true);
  KASSERT(s.child != nullptr);
  s.ack(0);
  s.sack(2, 3);
  KEXPECT_EQ(s.tp->sacked_count, 2u);
  u32 reneging = tcp_ext_statistics[TCPEXT_SACKRENEGING], retrans = s.tp->retrans_total;
  s.ack(2);
  KEXPECT_EQ(tcp_ext_statistics[TCPEXT_SACKRENEGING] - reneging, 1u);
  KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_LOSS));
  KEXPECT_EQ(s.tp->sacked_count, 0u);
  KEXPECT_EQ(s.tp->lost_count, 8u);
  KEXPECT_EQ(s.tp->retrans_total - retrans, 1u);
  KEXPECT_EQ(TCP_SKB_CB(tcp_write_queue_head(s.csk))->seq_start, s.seq(2));
}

// The first segment that was marked lost and never sent again, or -1.
int first_lost_unsent(sock* sk, u32 base) {
  sk_buff* skb;
  skb_queue_walk(&sk->write_queue, skb) {
    if (skb == tcp_send_head(sk)) break;
    u8 bits = TCP_SKB_CB(skb)->score_bits;
    if ((bits & SEG_LOST) && !(bits & SEG_EVER_RETRANS)) return static_cast<int>((TCP_SKB_CB(skb)->seq_start - base) / MSS);
  }
  return -1;
}

// One SACK far above the head: with forward acknowledgement everything
// below it past the reordering degree is lost at once (recovery on the
// first SACK); plain SACK counts one SACKed segment and waits.
KTEST(tcp_recovery, fack_marks_holes_below_the_highest_sack) {
  const struct {
    const char* name;
    int fack;
    u8 state;
    u32 lost;
  } cases[] = {{"FACK", 1, CA_RECOVERY, 2}, {"plain SACK", 0, CA_DISORDER, 0}};
  u16 port = SERVER_PORT + 60;
  for (const auto& c : cases) {
    setting fack(&sysctl_tcp_fack, c.fack);
    lossy_sender s(port++, 10, true);
    KASSERT(s.child != nullptr);
    KEXPECT_EQ(tcp_is_fack(s.tp), c.fack != 0);
    s.ack(0);
    u32 retrans = s.tp->retrans_total;
    s.sack(4, 4);
    KEXPECT_EQ(s.tp->fack_count, 5u);
    if (!KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(c.state))) printk("case: %s\n", c.name);
    KEXPECT_EQ(s.tp->lost_count, c.lost);  // resent or not, still marked
    KEXPECT_EQ(s.tp->retrans_total - retrans > 0, c.lost > 0);
    // Acknowledging the head moves the forward count along.
    s.ack(1);
    KEXPECT_EQ(s.tp->fack_count, 4u);
  }
}

// A segment FACK took for lost arrives after all (SACKed, never resent):
// that is reordering. The degree grows, FACK and early retransmit go off.
KTEST(tcp_recovery, late_segment_turns_fack_off) {
  lossy_sender s(SERVER_PORT + 70, 10, true);
  KASSERT(s.child != nullptr);
  s.ack(0);
  s.sack(5, 5);
  KASSERT(s.ca_state() == CA_RECOVERY);
  int late = first_lost_unsent(s.csk, s.base);
  KASSERT(late > 0);
  u32 reorders = tcp_ext_statistics[TCPEXT_FACKREORDER];
  sack_range blocks[] = {{static_cast<u32>(late), static_cast<u32>(late)}, {5, 5}};
  s.ack(0, blocks, 2);
  KEXPECT_EQ(tcp_ext_statistics[TCPEXT_FACKREORDER] - reorders, 1u);
  KEXPECT_EQ(static_cast<u32>(s.tp->reorder_degree), 6u - static_cast<u32>(late));
  KEXPECT(!tcp_is_fack(s.tp));
  KEXPECT(s.tp->rx_opt.sack_mode & 1);  // still SACK
  KEXPECT(!s.tp->early_retrans_enabled);
}

// Two segments out, the second SACKed, nothing more to send: too little
// for three duplicate ACKs. Early retransmit resends the head at once
// (setting 1), or a quarter RTT later (2: 25 ms of a 100 ms RTT, through
// the retransmission timer), or not before the time-out (0).
KTEST(tcp_recovery, early_retransmit_of_a_lone_hole) {
  const struct {
    const char* name;
    int setting;
    u8 state;
    u32 resent;
    bool armed;
  } cases[] = {
      {"off", 0, CA_DISORDER, 0, false},
      {"at once", 1, CA_RECOVERY, 1, false},
      {"delayed", 2, CA_DISORDER, 0, true},
  };
  u16 port = SERVER_PORT + 80;
  for (const auto& c : cases) {
    setting er(&sysctl_tcp_early_retrans, c.setting);
    lossy_sender s(port++, 2, true);
    KASSERT(s.child != nullptr);
    s.ack(0);
    s.tp->smoothed_rtt = 100 * 8;
    u32 retrans = s.tp->retrans_total;
    s.sack(1, 1);
    if (!KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(c.state))) printk("case: %s\n", c.name);
    KEXPECT_EQ(s.tp->retrans_total - retrans, c.resent);
    KEXPECT_EQ(static_cast<bool>(s.tp->early_retrans_armed), c.armed);
    if (!c.armed) continue;
    KEXPECT_EQ(inet_csk(s.csk)->timer_expiry - jiffies, 25u);
    s.time_out();
    KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_RECOVERY));
    KEXPECT_EQ(s.tp->retrans_total - retrans, 1u);
    KEXPECT(!s.tp->early_retrans_armed);
    KEXPECT_EQ(TCP_SKB_CB(tcp_write_queue_head(s.csk))->score_bits & SEG_RETRANS, SEG_RETRANS);
  }
}

// A retransmission lost again: once data sent after the resend is SACKed
// while the resend is not, FACK marks it lost and sends it once more
// (TCPLostRetransmit). Data sent before the resend proves nothing, and
// plain SACK does not look.
KTEST(tcp_recovery, lost_retransmission_is_sent_again) {
  const struct {
    const char* name;
    int fack;
    u32 detected;
  } cases[] = {{"FACK", 1, 1}, {"plain SACK", 0, 0}};
  u16 port = SERVER_PORT + 90;
  for (const auto& c : cases) {
    setting fack(&sysctl_tcp_fack, c.fack);
    lossy_sender s(port++, 30, true);
    KASSERT(s.child != nullptr);
    s.ack(0);
    for (u32 i = 1; i <= 4 && s.ca_state() != CA_RECOVERY; ++i) s.sack(1, i);
    KASSERT(s.ca_state() == CA_RECOVERY);
    tcp_segment_cb* head = TCP_SKB_CB(tcp_write_queue_head(s.csk));
    KASSERT(head->score_bits & SEG_RETRANS);
    // The first segment sent after the resend.
    u32 first_after = (head->ack_number - s.base) / MSS;
    for (u32 i = 5; i < first_after; ++i) s.sack(1, i);
    KASSERT(after(s.tp->send_next, s.seq(first_after)));
    u32 lost = tcp_ext_statistics[TCPEXT_LOSTRETRANSMIT], retrans = s.tp->retrans_total;
    KEXPECT_EQ(s.tp->retrans_in_flight, 1u);
    s.sack(1, first_after);
    if (!KEXPECT_EQ(tcp_ext_statistics[TCPEXT_LOSTRETRANSMIT] - lost, c.detected)) printk("case: %s\n", c.name);
    KEXPECT_EQ(s.tp->retrans_total - retrans, c.detected);  // sent again at once
    KEXPECT_EQ(head->score_bits & (SEG_LOST | SEG_RETRANS), SEG_LOST | SEG_RETRANS);
    KEXPECT_EQ(s.tp->retrans_in_flight, 1u);
    // The new copy's own mark: SACKs of older data leave it alone.
    s.sack(1, first_after);
    KEXPECT_EQ(tcp_ext_statistics[TCPEXT_LOSTRETRANSMIT] - lost, c.detected);
  }
}

// Transmissions of each of the first 16 segments that reached the peer's
// filter (which then drops them), counted from holes_base; lo passes a
// packet of several segments whole, and each of them counts.
u32 holes_base;
u8 holes_seen[16];
u32 count_and_drop(const sk_buff* skb, const sock_filter*) {
  const tcphdr* th = tcp_hdr(skb);
  const u32 payload = skb->len > th->doff() * 4u ? skb->len - th->doff() * 4u : 0;
  const u32 start = be32_to_cpu(th->seq) - holes_base;
  for (u32 off = 0; off < payload; off += MSS) {
    const u32 index = (start + off) / MSS;
    if (index < sizeof holes_seen) holes_seen[index]++;
  }
  return 0;
}

// Three holes among ten segments, reported by SACKs that grow one ACK at
// a time: loss marking and resending resume where they stopped, and each
// hole goes again exactly once, also while the ACKs that fill them free
// the buffers the hints named. Dropping the connection instead clears them.
KTEST(tcp_recovery, each_of_many_holes_is_resent_once) {
  static const sack_range one[] = {{1, 2}};
  static const sack_range two[] = {{4, 5}, {1, 2}};
  static const sack_range three[] = {{7, 9}, {4, 5}, {1, 2}};
  static const sack_range* const reports[] = {one, two, three};
  static const u32 holes[] = {0, 3, 6};
  u16 port = SERVER_PORT + 95;
  for (int round = 0; round < 2; ++round) {
    const bool disconnect = round == 1;
    lossy_sender s(port++, 0, true);
    KASSERT(s.child != nullptr);
    holes_base = s.base;
    memset(holes_seen, 0, sizeof holes_seen);
    s.filter.bpf_func = count_and_drop;
    auto* data = static_cast<char*>(kmalloc(10 * MSS, GFP_KERNEL));
    KASSERT(data != nullptr);
    memset(data, 'h', 10 * MSS);
    KEXPECT_EQ(ktest::send_over_lo(s.conn.client, data, 10 * MSS), static_cast<int>(10 * MSS));
    kfree(data);
    KASSERT_EQ(s.tp->in_flight, 10u);
    const u32 resent = s.tp->retrans_total;
    const u32 fast = tcp_ext_stat("TCPFastRetrans"), forward = tcp_ext_stat("TCPForwardRetrans");
    for (int i = 0; i < 3; ++i) s.ack(0, reports[i], i + 1);
    KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_RECOVERY));
    KEXPECT_EQ(s.tp->lost_count, 3u);
    KEXPECT(s.tp->lost_hint != nullptr);
    KEXPECT(s.tp->retransmit_hint != nullptr);
    if (disconnect) {
      ktest::disconnect(s.csk);
      KEXPECT_EQ(s.tp->lost_hint, static_cast<sk_buff*>(nullptr));
      KEXPECT_EQ(s.tp->retransmit_hint, static_cast<sk_buff*>(nullptr));
      continue;
    }
    // The holes filled one by one, the SACKs repeated with each ACK.
    s.ack(3, three, 2);
    s.ack(6, three, 1);
    s.ack(10);
    KEXPECT_EQ(s.tp->in_flight, 0u);
    KEXPECT_EQ(s.tp->retrans_total - resent, 3u);
    // Each marked lost before it went.
    KEXPECT_EQ(tcp_ext_stat("TCPFastRetrans") - fast, 3u);
    KEXPECT_EQ(tcp_ext_stat("TCPForwardRetrans") - forward, 0u);
    for (u32 i = 0; i < 10; ++i) {
      const bool hole = i == holes[0] || i == holes[1] || i == holes[2];
      if (!KEXPECT_EQ(holes_seen[i], hole ? 2 : 1)) printk("segment %u\n", i);
    }
  }
}

// Plain SACK marks lost only what lies reorder_degree SACKed segments
// below the highest SACK: a hole above that (segment 7) is resent in
// recovery after the lost head, as a forward retransmission, but only when
// no new data could go out instead.
KTEST(tcp_recovery, forward_retransmission_only_without_new_data) {
  static const sack_range report[] = {{8, 8}, {1, 6}};
  static const struct {
    const char* name;
    u32 segments;
    u8 hole_sent;
  } cases[] = {{"nothing new to send", 10, 2}, {"new data waiting", 12, 1}};
  setting fack(&sysctl_tcp_fack, 0);
  u16 port = SERVER_PORT + 97;
  for (const auto& c : cases) {
    lossy_sender s(port++, 0, true);
    KASSERT(s.child != nullptr);
    holes_base = s.base;
    memset(holes_seen, 0, sizeof holes_seen);
    s.filter.bpf_func = count_and_drop;
    auto* data = static_cast<char*>(kmalloc(c.segments * MSS, GFP_KERNEL));
    KASSERT(data != nullptr);
    memset(data, 'f', c.segments * MSS);
    ktest::send_over_lo(s.conn.client, data, c.segments * MSS);
    kfree(data);
    KASSERT_EQ(s.tp->in_flight, 10u);
    const u32 forward = tcp_ext_stat("TCPForwardRetrans");
    s.ack(0, report, 2);
    bool ok = KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_RECOVERY));
    ok &= KEXPECT_EQ(holes_seen[0], 2);
    ok &= KEXPECT_EQ(holes_seen[7], c.hole_sent);
    ok &= KEXPECT_EQ(tcp_ext_stat("TCPForwardRetrans") - forward, c.hole_sent - 1u);
    if (!ok) printk("%s\n", c.name);
  }
}

// Thin streams (fewer than four segments in flight, past slow start):
// with the socket option or the setting, the first duplicate ACK (one
// SACKed segment above the hole) starts recovery; otherwise the sender
// waits, as early retransmit needs the hole to be the only segment left.
KTEST(tcp_recovery, thin_stream_recovers_on_the_first_duplicate) {
  const struct {
    const char* name;
    bool option;
    int setting;
    u8 state;
  } cases[] = {
      {"plain", false, 0, CA_DISORDER},
      {"TCP_THIN_DUPACK", true, 0, CA_RECOVERY},
      {"tcp_thin_dupack", false, 1, CA_RECOVERY},
  };
  u16 port = SERVER_PORT + 95;
  for (const auto& c : cases) {
    setting thin(&sysctl_tcp_thin_dupack, c.setting);
    lossy_sender s(port++, 3, true);
    KASSERT(s.child != nullptr);
    KEXPECT_EQ(static_cast<bool>(s.tp->early_retrans_enabled), c.setting == 0);
    if (c.option) {
      KEXPECT_EQ(s.tcp_option(TCP_THIN_DUPACK, 1), 0);
      KEXPECT(!s.tp->early_retrans_enabled);
    }
    s.ack(0);
    s.tp->ssthresh = 2;  // past the initial slow start
    u32 retrans = s.tp->retrans_total;
    s.sack(1, 1);
    if (!KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(c.state))) printk("case: %s\n", c.name);
    KEXPECT_EQ(s.tp->retrans_total - retrans, c.state == CA_RECOVERY ? 1u : 0u);
  }
}

// Thin streams with linear time-outs keep the measured RTO for their
// first six retransmissions instead of doubling it each time.
KTEST(tcp_recovery, thin_stream_linear_timeouts) {
  const struct {
    const char* name;
    bool option;
    int setting;
    u32 factor;  // RTO after three time-outs, in multiples of the first
  } cases[] = {{"plain", false, 0, 8}, {"option", true, 0, 1}, {"setting", false, 1, 1}};
  u16 port = SERVER_PORT + 100;
  for (const auto& c : cases) {
    setting thin(&sysctl_tcp_thin_linear_timeouts, c.setting);
    lossy_sender s(port++, 3, true);
    KASSERT(s.child != nullptr);
    if (c.option) KEXPECT_EQ(s.tcp_option(TCP_THIN_LINEAR_TIMEOUTS, 1), 0);
    s.ack(0);
    s.tp->ssthresh = 2;
    u32 rto = inet_csk(s.csk)->icsk_rto;
    for (int i = 0; i < 3; ++i) s.time_out();
    if (!KEXPECT_EQ(inet_csk(s.csk)->icsk_rto, rto * c.factor)) printk("case: %s\n", c.name);
    KEXPECT_EQ(static_cast<u32>(inet_csk(s.csk)->icsk_backoff), c.factor == 1 ? 0u : 3u);
  }
}

// A peer that shrank its window to nothing is probed with the head on
// each time-out without backing off or counting a time-out; only two
// minutes without any ACK end the connection.
KTEST(tcp_recovery, zero_window_timeouts_do_not_back_off) {
  lossy_sender s(SERVER_PORT + 101, 3, true);
  KASSERT(s.child != nullptr);
  inet_connection_sock* icsk = inet_csk(s.csk);
  s.ack(0);
  s.tp->send_window = 0;
  u32 rto = icsk->icsk_rto;
  u32 timeouts = tcp_ext_statistics[TCPEXT_TIMEOUTS];
  for (int i = 0; i < 3; ++i) s.time_out();
  KEXPECT_EQ(static_cast<u32>(icsk->icsk_retransmits), 0u);
  KEXPECT_EQ(static_cast<u32>(icsk->icsk_backoff), 0u);
  KEXPECT_EQ(icsk->icsk_rto, rto * 8);
  KEXPECT_EQ(tcp_ext_statistics[TCPEXT_TIMEOUTS], timeouts);
  KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_LOSS));
  KEXPECT_EQ(s.csk->sk_err, 0);

  s.tp->last_ack_time = jiffies - TCP_RTO_MAX - 1;
  s.time_out();
  KEXPECT_EQ(s.csk->sk_err, ETIMEDOUT);
}

// A time-out whose resend cannot go out (here: no route) is retried after
// at most half a second, without backing off; once the route is back the
// resend goes and the back-off resumes.
KTEST(tcp_recovery, failed_timeout_resend_retries_without_back_off) {
  lossy_sender s(SERVER_PORT + 102, 3, true);
  KASSERT(s.child != nullptr);
  inet_connection_sock* icsk = inet_csk(s.csk);
  s.ack(0);
  icsk->icsk_rto = 3000;
  u32 retrans = s.tp->retrans_total;
  s.csk->sk_bound_dev_if = 999;  // no such device: no route
  sk_dst_reset(s.csk);
  for (int i = 0; i < 2; ++i) {
    s.time_out();
    KEXPECT_EQ(s.tp->retrans_total, retrans);
    KEXPECT_EQ(static_cast<u32>(icsk->icsk_retransmits), 1u);
    KEXPECT_EQ(static_cast<u32>(icsk->icsk_backoff), 0u);
    KEXPECT_EQ(icsk->icsk_rto, 3000u);
    KEXPECT_EQ(static_cast<int>(icsk->icsk_pending), static_cast<int>(ICSK_TIME_RETRANS));
    KEXPECT_EQ(icsk->timer_expiry - jiffies, TCP_RESOURCE_PROBE_INTERVAL);
  }
  s.csk->sk_bound_dev_if = 0;
  s.time_out();
  KEXPECT_EQ(s.tp->retrans_total, retrans + 1);
  KEXPECT_EQ(static_cast<u32>(icsk->icsk_retransmits), 2u);
  KEXPECT_EQ(static_cast<u32>(icsk->icsk_backoff), 1u);
  KEXPECT_EQ(icsk->icsk_rto, 6000u);
}

// The SYN-ACK is the client's first ACK: its time is recorded, so an
// idle or zero-window connection measures from it, not from boot.
KTEST(tcp_recovery, syn_ack_counts_as_the_last_ack) {
  u32 before = jiffies;
  lossy_sender s(SERVER_PORT + 103, 0, true);
  u32 after = jiffies;
  KASSERT(s.child != nullptr);
  KEXPECT(s.tp->last_ack_time - before <= after - before);
}

// ECN is agreed when the client asks (tcp_ecn 1) and the server accepts
// (tcp_ecn not 0); with 2 the client does not ask.
KTEST(tcp_ecn, negotiated_when_the_client_asks) {
  const struct {
    int setting;
    u8 agreed;
  } cases[] = {{1, TCP_ECN_OK}, {2, 0}, {0, 0}};
  u16 port = SERVER_PORT + 40;
  for (const auto& c : cases) {
    lossy_sender s(port++, 0, true, c.setting);
    KASSERT(s.child != nullptr);
    KEXPECT_EQ(s.tp->ecn_state, c.agreed);
    KEXPECT_EQ(tcp_sk(s.child)->ecn_state, c.agreed);
  }
}

// The receiver of a CE-marked segment echoes ECE until the sender's CWR;
// the sender of data takes an ECE as a congestion signal: it reduces its
// window once (CA_CWR) and says so with CWR on its next new data.
KTEST(tcp_ecn, congestion_marks_are_echoed_and_answered) {
  lossy_sender s(SERVER_PORT + 50, 20, true, 1);
  KASSERT(s.child != nullptr);
  KASSERT(s.tp->ecn_state & TCP_ECN_OK);
  s.ack(0);
  // Receiver side.
  s.ack(0, nullptr, 0, 0, TCPHDR_ACK, 8, INET_ECN_ECT_0);
  KEXPECT_EQ(s.tp->ecn_state & TCP_ECN_DEMAND_CWR, 0);
  s.ack(0, nullptr, 0, 0, TCPHDR_ACK, 8, INET_ECN_CE);
  KEXPECT(s.tp->ecn_state & TCP_ECN_DEMAND_CWR);
  s.ack(0, nullptr, 0, 0, TCPHDR_ACK, 8, INET_ECN_ECT_0);
  KEXPECT(s.tp->ecn_state & TCP_ECN_DEMAND_CWR);  // until CWR comes
  s.ack(0, nullptr, 0, 0, TCPHDR_ACK | TCPHDR_CWR, 8, INET_ECN_ECT_0);
  KEXPECT_EQ(s.tp->ecn_state & TCP_ECN_DEMAND_CWR, 0);
  // Sender side: one reduction per window, whatever the number of ECEs.
  u32 sent = s.tp->send_next;
  s.ack(1, nullptr, 0, 0, TCPHDR_ACK | TCPHDR_ECE);
  KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_CWR));
  KEXPECT_EQ(s.tp->ssthresh, 5u);
  KEXPECT_EQ(s.tp->recovery_start_ssthresh, 0u);  // no undo after an ECN signal
  KEXPECT(after(s.tp->send_next, sent));
  KEXPECT_EQ(s.tp->ecn_state & TCP_ECN_QUEUE_CWR, 0);  // CWR went out with the new data
  s.ack(2, nullptr, 0, 0, TCPHDR_ACK | TCPHDR_ECE);
  KEXPECT_EQ(s.tp->ssthresh, 5u);
  KEXPECT_EQ(static_cast<int>(s.ca_state()), static_cast<int>(CA_CWR));
}

}  // namespace
}  // namespace zelvo
