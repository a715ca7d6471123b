// The sender's SACK scoreboard over paged segments: SACKed ranges join the
// SACKed buffer before them (whole buffers merge, parts of merged buffers
// are shifted or cut at segment boundaries) while the counters keep
// counting segments, and a lossy transfer still arrives intact.
#include <zelvo/gfp.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/net_filter.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 6120;
constexpr u32 MSS = 1000;

u32 drop_everything(const sk_buff*, const sock_filter*) { return 0; }

// Every segment whose IP identification is a multiple of 16 is lost
// (resends get new identifications).
u32 drop_id_mod_16(const sk_buff* skb, const sock_filter*) {
  return be16_to_cpu(ip_hdr(skb)->id) % 16 ? skb->len : 0;
}

int send_page(socket* s, page* pg, int offset, u32 len) {
  local_bh_disable();
  int n = static_cast<int>(kernel_sendpage(s, pg, offset, len, MSG_DONTWAIT));
  local_bh_enable();
  return n;
}

// A client over lo that sent segments of MSS bytes of page data, one
// buffer each, to a peer whose filter drops what `drop` refuses.
struct paged_sender {
  ktest::lo_connection conn;
  sock* csk;
  tcp_sock* tp;
  sock* child = nullptr;
  u32 base;
  socket_filter filter{};  // last: its instructions follow it

  paged_sender(u16 port, u32 (*drop)(const sk_buff*, const sock_filter*))
      : conn(port), csk(conn.client->sk), tp(tcp_sk(csk)) {
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    child = req ? req->child_sock : nullptr;
    filter.bpf_func = drop;
    if (child) __atomic_store_n(&child->sk_filter, &filter, __ATOMIC_RELEASE);
    tp->rx_opt.user_mss_limit = static_cast<u16>(MSS + (tp->header_len - sizeof(tcphdr)));
    tcp_set_congestion_control(csk, "reno");
    base = tp->send_next;
  }
  ~paged_sender() { stop_dropping(); }
  void stop_dropping() {
    if (child) __atomic_store_n(&child->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
    child = nullptr;
  }
  u32 seq(u32 index) const { return base + index * MSS; }
  // An ACK of the segments below `acked` with SACK blocks of segment
  // ranges {first, last}, both included.
  void ack(u32 acked, const u32 (*ranges)[2] = nullptr, int count = 0) {
    tcp_sack_block blocks[TCP_NUM_SACKS];
    for (int i = 0; i < count; ++i) blocks[i] = {seq(ranges[i][0]), seq(ranges[i][1] + 1)};
    ktest::segment s{"ack", TCPHDR_ACK, 5, 0, 0, 65535, 0, {}, 0};
    if (count) s.doff = static_cast<u8>(5 + ktest::put_sack_option(s.options, blocks, count) / 4);
    ktest::receive(ktest::tcp_frame(s, conn.port, conn.client_port(), tp->recv_next, seq(acked)));
  }
  // The queue of sent buffers as "first segment x segments" items.
  void shape(char* out, u32 size) const {
    u32 at = 0;
    out[0] = 0;
    sk_buff* skb;
    skb_queue_walk(&csk->write_queue, skb) {
      if (skb == tcp_send_head(csk)) break;
      at += static_cast<u32>(snprintf(out + at, size - at, "%s%ux%u", at ? " " : "",
                                      (TCP_SKB_CB(skb)->seq_start - base) / MSS, tcp_skb_pcount(skb)));
      if (at >= size) break;
    }
  }
};

// SACKs over ten single-segment paged buffers, one ACK after the other:
// the queue they leave (first segment x segments per buffer), the SACKed
// and lost counts, and how many buffers were merged whole or shifted in part.
KTEST(tcp_sack, sacked_buffers_join_their_sacked_predecessor) {
  static const u32 sack_2_4[][2] = {{2, 4}};
  static const u32 sack_2_6[][2] = {{2, 6}};
  static const u32 two_holes[][2] = {{2, 3}, {5, 6}};
  static const u32 two_runs[][2] = {{1, 5}, {7, 9}};
  static const u32 sack_6_8[][2] = {{6, 8}};
  static const u32 sack_3_4[][2] = {{3, 4}};
  struct step {
    u32 acked;
    const u32 (*blocks)[2];
    int count;
    const char* shape;
    u32 sacked, lost, merged, shifted;
  };
  static const struct {
    const char* name;
    step steps[4];
    int nsteps;
  } cases[] = {
      {"a run of SACKed buffers becomes one, and grows",
       {{0, sack_2_4, 1, "0x1 1x1 2x3 5x1 6x1 7x1 8x1 9x1", 3, 2, 2, 0},
        {0, sack_2_6, 1, "0x1 1x1 2x5 7x1 8x1 9x1", 5, 2, 2, 0}},
       2},
      {"filling the hole between two SACKed runs joins them",
       {{0, two_holes, 2, "0x1 1x1 2x2 4x1 5x2 7x1 8x1 9x1", 4, 2, 2, 0},
        {0, sack_2_6, 1, "0x1 1x1 2x5 7x1 8x1 9x1", 5, 2, 2, 0}},
       2},
      // The peer drops what it SACKed: the merged buffers are lost whole
      // and the head's is resent alone. A SACK of part of a merged buffer
      // then shifts its whole segments into a SACKed predecessor, or cuts
      // it at segment boundaries when it starts inside it.
      {"parts of a merged buffer are shifted or cut at segment boundaries",
       {{0, two_runs, 2, "0x1 1x5 6x1 7x3", 8, 2, 6, 0},
        {1, nullptr, 0, "1x1 2x4 6x1 7x3", 0, 9, 0, 0},
        {1, sack_6_8, 1, "1x1 2x4 6x3 9x1", 3, 6, 0, 1},
        {1, sack_3_4, 1, "1x1 2x1 3x2 5x1 6x3 9x1", 5, 4, 0, 0}},
       4},
  };
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  u16 port = PORT;
  for (const auto& c : cases) {
    paged_sender s(port++, drop_everything);
    KASSERT(s.child != nullptr);
    for (u32 i = 0; i < 10; ++i) KEXPECT_EQ(send_page(s.conn.client, pg, 0, MSS), static_cast<int>(MSS));
    KEXPECT_EQ(s.tp->in_flight, 10u);
    for (int i = 0; i < c.nsteps; ++i) {
      const step& st = c.steps[i];
      const u32 merged = tcp_ext_stat("TCPSackMerged"), shifted = tcp_ext_stat("TCPSackShifted");
      s.ack(st.acked, st.blocks, st.count);
      char shape[128];
      s.shape(shape, sizeof shape);
      if (!KEXPECT_STREQ(shape, st.shape)) printk("%s, step %d\n", c.name, i);
      KEXPECT_EQ(s.tp->in_flight, 10 - st.acked);
      KEXPECT_EQ(s.tp->sacked_count, st.sacked);
      KEXPECT_EQ(s.tp->lost_count, st.lost);
      KEXPECT_EQ(tcp_ext_stat("TCPSackMerged") - merged, st.merged);
      KEXPECT_EQ(tcp_ext_stat("TCPSackShifted") - shifted, st.shifted);
    }
    // Everything acknowledged: the merged buffers go, the counters with them.
    s.ack(10);
    KEXPECT(skb_queue_empty(&s.csk->write_queue));
    KEXPECT_EQ(s.tp->in_flight, 0u);
    KEXPECT_EQ(s.tp->sacked_count, 0u);
  }
  __free_page(pg);
}

// The blocks of the previous ACK are remembered: what they covered is
// passed without examining its buffers again (no fallback from shifting
// is counted for them), while new ranges are tagged and the count of
// segments up to the highest SACKed one stays exact.
KTEST(tcp_sack, repeated_blocks_are_not_walked_again) {
  static const u32 sack_2_4[][2] = {{2, 4}};
  static const u32 sack_2_6[][2] = {{2, 6}};
  static const u32 sack_2_6_and_8[][2] = {{8, 8}, {2, 6}};
  static const struct {
    const char* name;
    const u32 (*blocks)[2];
    int count;
    u32 fallbacks, merged, sacked, fack;
  } steps[] = {
      {"a first block", sack_2_4, 1, 1, 2, 3, 5},
      {"the same block again", sack_2_4, 1, 0, 0, 3, 5},
      {"the block grown", sack_2_6, 1, 0, 2, 5, 7},
      {"a second block, listed first", sack_2_6_and_8, 2, 1, 0, 6, 9},
  };
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  {
    paged_sender s(PORT + 30, drop_everything);
    KASSERT(s.child != nullptr);
    for (u32 i = 0; i < 10; ++i) KEXPECT_EQ(send_page(s.conn.client, pg, 0, MSS), static_cast<int>(MSS));
    for (const auto& st : steps) {
      const u32 fallbacks = tcp_ext_stat("TCPSackShiftFallback"), merged = tcp_ext_stat("TCPSackMerged");
      s.ack(0, st.blocks, st.count);
      if (!KEXPECT_EQ(tcp_ext_stat("TCPSackShiftFallback") - fallbacks, st.fallbacks)) printk("%s\n", st.name);
      KEXPECT_EQ(tcp_ext_stat("TCPSackMerged") - merged, st.merged);
      KEXPECT_EQ(s.tp->sacked_count, st.sacked);
      KEXPECT_EQ(s.tp->fack_count, st.fack);
    }
    s.ack(10);
    KEXPECT_EQ(s.tp->sacked_count, 0u);
  }
  __free_page(pg);
}

// A block reaching above the highest SACKed buffer is walked from there
// on, not from the queue head. To tell the two apart, the count of
// segments up to the highest SACKed one (fack_count, 5 after the first
// ACK) is set to 1 before the second: a walk resumed there builds on it,
// one from the head would count 0 .. 4 again.
KTEST(tcp_sack, walk_resumes_above_the_highest_sacked_buffer) {
  static const u32 sack_2_4[][2] = {{2, 4}};
  static const u32 sack_2_6[][2] = {{2, 6}};
  static const u32 sack_7_8[][2] = {{7, 8}};
  static const struct {
    const char* name;
    const u32 (*blocks)[2];
    u32 fack;  // 1 + the segments from the highest SACKed buffer on
  } cases[] = {
      {"the remembered block grown", sack_2_6, 1 + 2},
      {"a new block above it", sack_7_8, 1 + 4},
  };
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  u16 port = PORT + 40;
  for (const auto& c : cases) {
    paged_sender s(port++, drop_everything);
    KASSERT(s.child != nullptr);
    for (u32 i = 0; i < 10; ++i) KEXPECT_EQ(send_page(s.conn.client, pg, 0, MSS), static_cast<int>(MSS));
    s.ack(0, sack_2_4, 1);
    KEXPECT_EQ(s.tp->fack_count, 5u);
    KEXPECT_EQ(tcp_highest_sack_seq(s.tp), s.seq(5));
    s.tp->fack_count = 1;
    s.ack(0, c.blocks, 1);
    if (!KEXPECT_EQ(s.tp->fack_count, c.fack)) printk("%s\n", c.name);
    KEXPECT_EQ(s.tp->sacked_count, 5u);
    KEXPECT_EQ(tcp_highest_sack_seq(s.tp), s.seq(c.blocks[0][1] + 1));
    s.ack(10);
    KEXPECT_EQ(s.tp->sacked_count, 0u);
  }
  __free_page(pg);
}

sk_buff* nth_buffer(sock* sk, u32 n) {
  sk_buff* skb = skb_peek(&sk->write_queue);
  while (skb && n--) skb = skb->next;
  return skb;
}

// The buffer the write-queue hints name is merged whole into the SACKed
// buffer before it: they name that buffer afterwards (the loss-marking
// count no longer passing its segments) and the highest-SACK mark moves
// past it. Acknowledging the buffer, or dropping the connection, clears
// them. The reordering degree is raised so that recovery leaves them be.
KTEST(tcp_sack, hints_follow_a_buffer_merged_or_freed) {
  static const u32 sack_2[][2] = {{2, 2}};
  static const u32 sack_2_3[][2] = {{2, 3}};
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  u16 port = PORT + 50;
  for (int round = 0; round < 2; ++round) {
    const bool disconnect = round == 1;
    paged_sender s(port++, drop_everything);
    KASSERT(s.child != nullptr);
    for (u32 i = 0; i < 10; ++i) KEXPECT_EQ(send_page(s.conn.client, pg, 0, MSS), static_cast<int>(MSS));
    s.tp->reorder_degree = 127;
    s.ack(0, sack_2, 1);
    sk_buff* second = nth_buffer(s.csk, 2);
    sk_buff* third = nth_buffer(s.csk, 3);
    KEXPECT_EQ(s.tp->highest_sacked, third);
    // As loss marking would have left them, its count the segments 0 .. 2.
    s.tp->lost_hint = s.tp->retransmit_hint = s.tp->scoreboard_hint = third;
    s.tp->lost_count_hint = 3;
    const u32 merged = tcp_ext_stat("TCPSackMerged");
    s.ack(0, sack_2_3, 1);
    KEXPECT_EQ(tcp_ext_stat("TCPSackMerged") - merged, 1u);
    KEXPECT_EQ(nth_buffer(s.csk, 2), second);
    KEXPECT_EQ(tcp_skb_pcount(second), 2u);
    KEXPECT_EQ(s.tp->lost_hint, second);
    KEXPECT_EQ(s.tp->lost_count_hint, 2);
    KEXPECT_EQ(s.tp->retransmit_hint, second);
    KEXPECT_EQ(s.tp->scoreboard_hint, second);
    KEXPECT_EQ(s.tp->highest_sacked, nth_buffer(s.csk, 3));
    if (disconnect) {
      ktest::disconnect(s.csk);
      KEXPECT(skb_queue_empty(&s.csk->write_queue));
      KEXPECT_EQ(s.tp->highest_sacked, static_cast<sk_buff*>(nullptr));
    } else {
      s.ack(4);
      KEXPECT_EQ(s.tp->sacked_count, 0u);
      KEXPECT_EQ(s.tp->lost_hint, static_cast<sk_buff*>(nullptr));
      KEXPECT_EQ(s.tp->scoreboard_hint, static_cast<sk_buff*>(nullptr));
      s.ack(10);
    }
    KEXPECT_EQ(s.tp->lost_hint, static_cast<sk_buff*>(nullptr));
    KEXPECT_EQ(s.tp->retransmit_hint, static_cast<sk_buff*>(nullptr));
    KEXPECT_EQ(s.tp->scoreboard_hint, static_cast<sk_buff*>(nullptr));
  }
  __free_page(pg);
}

// A FIN rides on the last paged buffer; when that buffer is merged into
// the SACKed one before it, the FIN goes along (its sequence number would
// otherwise lie beyond every buffer), and its ACK closes the half.
KTEST(tcp_sack, merged_buffer_keeps_the_fin) {
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  {
    paged_sender s(PORT + 10, drop_everything);
    KASSERT(s.child != nullptr);
    // The third buffer waits for the window, so that the FIN joins it.
    s.tp->cwnd = 2;
    for (u32 i = 0; i < 3; ++i) KEXPECT_EQ(send_page(s.conn.client, pg, 0, MSS), static_cast<int>(MSS));
    KEXPECT_EQ(kernel_sock_shutdown(s.conn.client, SEND_SHUTDOWN - 1), 0);
    local_bh_disable();
    lock_sock(s.csk);
    s.tp->cwnd = 10;
    tcp_push(s.csk, TCP_NAGLE_OFF);
    release_sock(s.csk);
    local_bh_enable();
    const u32 fin_end = s.seq(3) + 1;
    KASSERT_EQ(s.tp->send_next, fin_end);
    tcp_sack_block block{s.seq(1), fin_end};
    ktest::segment seg{"sack", TCPHDR_ACK, 5, 0, 0, 65535, 0, {}, 0};
    seg.doff = static_cast<u8>(5 + ktest::put_sack_option(seg.options, &block, 1) / 4);
    ktest::receive(ktest::tcp_frame(seg, s.conn.port, s.conn.client_port(), s.tp->recv_next, s.seq(0)));
    sk_buff* last = skb_peek_tail(&s.csk->write_queue);
    KASSERT(last != nullptr);
    KEXPECT_EQ(skb_queue_len(&s.csk->write_queue), 2u);
    KEXPECT_EQ(tcp_skb_pcount(last), 2u);
    KEXPECT(TCP_SKB_CB(last)->header_flags & TCPHDR_FIN);
    KEXPECT_EQ(TCP_SKB_CB(last)->seq_end, fin_end);
    seg.doff = 5;
    ktest::receive(ktest::tcp_frame(seg, s.conn.port, s.conn.client_port(), s.tp->recv_next, fin_end));
    KEXPECT(skb_queue_empty(&s.csk->write_queue));
    KEXPECT_EQ(static_cast<int>(s.csk->sk_state), static_cast<int>(TCP_FIN_WAIT2));
  }
  __free_page(pg);
}

// 256 KB of page data to a peer that loses one segment in 16: SACKed
// buffers are merged on the way, and the peer reads every byte in order.
KTEST(tcp_sack, lossy_paged_transfer_arrives_intact) {
  constexpr u32 PAGES = 4, BYTES = 256 * 1024;
  page* pages[PAGES];
  for (u32 p = 0; p < PAGES; ++p) {
    pages[p] = alloc_page(GFP_KERNEL);
    KASSERT(pages[p] != nullptr);
    auto* bytes = static_cast<u8*>(page_address(pages[p]));
    for (u32 i = 0; i < PAGE_SIZE; ++i) bytes[i] = static_cast<u8>(i * 7 + p * 31 + i / 251);
  }
  auto* got = static_cast<u8*>(kmalloc(BYTES, GFP_KERNEL));
  KASSERT(got != nullptr);
  const u32 merged = tcp_ext_stat("TCPSackMerged"), recoveries = tcp_ext_stat("TCPSackRecovery");
  {
    paged_sender s(PORT + 20, drop_id_mod_16);
    KASSERT(s.child != nullptr);
    socket* peer = nullptr;
    KASSERT_EQ(kernel_accept(s.conn.server, &peer, O_NONBLOCK), 0);
    u32 sent = 0, read = 0;
    for (int round = 0; round < 5000 && read < BYTES; ++round) {
      // The bytes at stream offset `sent` come from page (sent / 4096) % 4.
      while (sent < BYTES) {
        const u32 at = sent % PAGE_SIZE, len = PAGE_SIZE - at < 1500 ? PAGE_SIZE - at : 1500;
        const int n = send_page(s.conn.client, pages[(sent / PAGE_SIZE) % PAGES], static_cast<int>(at), len);
        if (n <= 0) break;
        sent += static_cast<u32>(n);
      }
      kvec v{got + read, BYTES - read};
      msghdr m{};
      const int n = kernel_recvmsg(peer, &m, &v, 1, BYTES - read, MSG_DONTWAIT);
      if (n > 0) read += static_cast<u32>(n);
      else if (s.tp->in_flight) ktest::retransmit_time_out(s.csk);
    }
    KEXPECT_EQ(read, BYTES);
    u32 bad = 0;
    for (u32 i = 0; i < read && !bad; ++i) {
      const u32 p = (i / PAGE_SIZE) % PAGES, at = i % PAGE_SIZE;
      if (got[i] != static_cast<u8>(at * 7 + p * 31 + at / 251)) bad = i + 1;
    }
    KEXPECT_EQ(bad, 0u);
    KEXPECT(tcp_ext_stat("TCPSackMerged") > merged);
    KEXPECT(tcp_ext_stat("TCPSackRecovery") > recoveries);
    s.stop_dropping();
    sock_release(peer);
  }
  kfree(got);
  for (page* pg : pages) __free_page(pg);
}

}  // namespace
}  // namespace zelvo
