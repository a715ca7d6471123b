// Pages into a TCP sock: what each sendpage flag leaves unsent in the sock
// (nothing, or a partial segment held for the pages to come), queued
// segments that reference the pages instead of copies, paged segments cut
// and sent again after loss, and sendfile and splice from a MIPS program
// over lo with the bytes checked at the receiving program.
#include <zelvo/gfp.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/net_filter.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"
#include "ktest_tcp_user.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 5130;

KTEST(tcp_sendpage, flags_decide_whether_the_tail_is_pushed) {
  static const struct {
    const char* name;
    u32 flags;
    bool held;  // the partial segment stays unsent
  } rows[] = {
      {"no flags", 0, false},
      {"more data", MSG_MORE, true},
      {"more pages", MSG_SENDPAGE_NOTLAST, true},
      {"both", MSG_MORE | MSG_SENDPAGE_NOTLAST, true},
  };
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  auto* bytes = static_cast<u8*>(page_address(pg));
  for (u32 i = 0; i < PAGE_SIZE; ++i) bytes[i] = static_cast<u8>(i * 13 + 5);
  u16 port = PORT;
  for (const auto& r : rows) {
    ktest::lo_connection conn(++port);
    socket* peer = nullptr;
    KASSERT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0);
    sock* sk = conn.client->sk;
    tcp_sock* tp = tcp_sk(sk);
    local_bh_disable();
    KEXPECT_EQ(kernel_sendpage(conn.client, pg, 7, 300, static_cast<int>(r.flags)), 300);
    local_bh_enable();
    if (!KEXPECT_EQ(tp->write_end_seq - tp->send_next, r.held ? 300u : 0u)) printk("row: %s\n", r.name);
    // The last page of the request pushes what was held.
    local_bh_disable();
    KEXPECT_EQ(kernel_sendpage(conn.client, pg, 307, 200, 0), 200);
    local_bh_enable();
    KEXPECT_EQ(tp->write_end_seq, tp->send_next);
    u8 got[500] = {};
    kvec v{got, sizeof got};
    msghdr m{};
    KEXPECT_EQ(kernel_recvmsg(peer, &m, &v, 1, sizeof got, MSG_DONTWAIT), static_cast<int>(sizeof got));
    if (!KEXPECT(!memcmp(got, bytes + 7, sizeof got))) printk("row: %s\n", r.name);
    sock_release(peer);
  }
  __free_page(pg);
}

// The bytes of a page numbered from 0.
page* numbered_page(u8 seed) {
  page* pg = alloc_page(GFP_KERNEL);
  if (!pg) return nullptr;
  auto* bytes = static_cast<u8*>(page_address(pg));
  for (u32 i = 0; i < PAGE_SIZE; ++i) bytes[i] = static_cast<u8>(i * 13 + seed);
  return pg;
}

const u8* bytes_of(page* pg, int offset) { return static_cast<const u8*>(page_address(pg)) + offset; }

// Reads exactly len bytes that the peer holds already.
bool read_exactly(socket* peer, u8* out, u32 len) {
  kvec v{out, len};
  msghdr m{};
  return kernel_recvmsg(peer, &m, &v, 1, len, MSG_DONTWAIT) == static_cast<int>(len);
}

int send_page(socket* s, page* pg, int offset, u32 len, u32 flags) {
  local_bh_disable();
  int n = static_cast<int>(kernel_sendpage(s, pg, offset, len, static_cast<int>(flags)));
  local_bh_enable();
  return n;
}

// Held segments hold page references: bytes continuing the last fragment
// grow it, others take a new slot; once the peer acknowledged them the
// references are gone and the peer has the bytes in order.
KTEST(tcp_sendpage, queued_segments_reference_the_pages) {
  page* a = numbered_page(5);
  page* b = numbered_page(99);
  KASSERT(a != nullptr && b != nullptr);
  const s32 base_a = page_count(a), base_b = page_count(b);
  {
    ktest::lo_connection conn(PORT + 20);
    socket* peer = nullptr;
    KASSERT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0);
    sock* sk = conn.client->sk;
    KEXPECT_EQ(send_page(conn.client, a, 7, 300, MSG_MORE), 300);
    KEXPECT_EQ(send_page(conn.client, a, 307, 200, MSG_MORE), 200);
    KEXPECT_EQ(send_page(conn.client, b, 40, 100, MSG_MORE), 100);
    sk_buff* tail = skb_peek_tail(&sk->write_queue);
    KASSERT(tail != nullptr && tail == tcp_send_head(sk));
    const skb_shared_info* shinfo = skb_shinfo(tail);
    KEXPECT_EQ(skb_headlen(tail), 0u);
    KEXPECT_EQ(tail->len, 600u);
    KASSERT_EQ(shinfo->nr_frags, 2);
    KEXPECT(shinfo->frags[0].page == a && shinfo->frags[0].page_offset == 7 && shinfo->frags[0].size == 500);
    KEXPECT(shinfo->frags[1].page == b && shinfo->frags[1].page_offset == 40 && shinfo->frags[1].size == 100);
    KEXPECT_EQ(page_count(a), base_a + 1);
    KEXPECT_EQ(page_count(b), base_b + 1);
    // The last page of the request sends everything.
    KEXPECT_EQ(send_page(conn.client, b, 140, 50, 0), 50);
    KEXPECT_EQ(tcp_sk(sk)->send_next, tcp_sk(sk)->write_end_seq);
    u8 got[650];
    KEXPECT(read_exactly(peer, got, sizeof got));
    KEXPECT(!memcmp(got, bytes_of(a, 7), 500));
    KEXPECT(!memcmp(got + 500, bytes_of(b, 40), 150));
    // The peer's acknowledgement (not held back for a delayed ACK) frees
    // the segment and its page references.
    local_bh_disable();
    tcp_send_ack(peer->sk);
    local_bh_enable();
    KEXPECT(skb_queue_empty(&sk->write_queue));
    KEXPECT_EQ(page_count(a), base_a);
    KEXPECT_EQ(page_count(b), base_b);
    sock_release(peer);
  }
  __free_page(a);
  __free_page(b);
}

// Lent page bytes are charged like copied ones: the sock takes memory
// from the protocol's pool for them before it counts them, so what it has
// in hand never goes below zero, and the pool grew by at least what is
// queued.
KTEST(tcp_sendpage, held_pages_are_scheduled_before_they_are_charged) {
  page* a = numbered_page(11);
  KASSERT(a != nullptr);
  {
    ktest::lo_connection conn(PORT + 25);
    sock* sk = conn.client->sk;
    tcp_sock* tp = tcp_sk(sk);
    const long pool = atomic_read(&tcp_memory_allocated);
    const u32 cwnd = tp->cwnd;
    tp->cwnd = 0;  // everything stays queued
    for (int i = 0; i < 4; ++i) KEXPECT_EQ(send_page(conn.client, a, 0, 3000, MSG_MORE), 3000);
    KEXPECT_EQ(tp->write_end_seq - tp->send_next, 12000u);
    KEXPECT(sk->sk_forward_alloc >= 0);
    const long grown = atomic_read(&tcp_memory_allocated) - pool;
    KEXPECT(grown * SK_MEM_QUANTUM >= sk->wmem_queued);
    tp->cwnd = cwnd;
  }
  __free_page(a);
}

u32 drop_everything(const sk_buff*, const sock_filter*) { return 0; }

// Paged segments lost on the way are sent again intact, also when the path
// now takes smaller segments and they are cut without copying their pages.
KTEST(tcp_sendpage, lost_paged_segments_are_resent_intact) {
  constexpr u32 MSS = 1000, SMALLER = 600, BYTES = 3000;
  constexpr int OFFSET = 50;
  page* pg = numbered_page(17);
  KASSERT(pg != nullptr);
  const s32 base = page_count(pg);
  {
    ktest::lo_connection conn(PORT + 30);
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    KASSERT(req != nullptr && req->child_sock != nullptr);
    sock* child = req->child_sock;
    socket_filter filter{};
    filter.bpf_func = drop_everything;
    __atomic_store_n(&child->sk_filter, &filter, __ATOMIC_RELEASE);
    sock* sk = conn.client->sk;
    tcp_sock* tp = tcp_sk(sk);
    const u16 options = static_cast<u16>(tp->header_len - sizeof(tcphdr));
    tp->rx_opt.user_mss_limit = static_cast<u16>(MSS + options);
    KEXPECT_EQ(send_page(conn.client, pg, OFFSET, BYTES, 0), static_cast<int>(BYTES));
    KEXPECT_EQ(tp->send_next, tp->write_end_seq);  // all sent, none arrived
    KEXPECT_EQ(skb_queue_len(&sk->write_queue), BYTES / MSS);
    sk_buff* skb;
    skb_queue_walk(&sk->write_queue, skb) {
      KEXPECT_EQ(skb_headlen(skb), 0u);
      KEXPECT(skb_shinfo(skb)->nr_frags == 1 && skb_shinfo(skb)->frags[0].page == pg);
    }
    tp->rx_opt.user_mss_limit = static_cast<u16>(SMALLER + options);
    __atomic_store_n(&child->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
    for (int round = 0; round < 20 && tp->send_unacked != tp->write_end_seq; ++round) ktest::retransmit_time_out(sk);
    KEXPECT_EQ(tp->send_unacked, tp->write_end_seq);
    KEXPECT(skb_queue_empty(&sk->write_queue));
    KEXPECT_EQ(page_count(pg), base);
    socket* peer = nullptr;
    KASSERT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0);
    auto* got = static_cast<u8*>(kmalloc(BYTES, GFP_KERNEL));
    KASSERT(got != nullptr);
    KEXPECT(read_exactly(peer, got, BYTES));
    KEXPECT(!memcmp(got, bytes_of(pg, OFFSET), BYTES));
    kfree(got);
    sock_release(peer);
  }
  __free_page(pg);
}

KTEST(tcp_sendpage, sendfile_and_splice_from_a_program) {
  ktest::inet_up();
  ktest::tcp_clock clock;
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ktest::run_program("tcp_sendpage", "sendfile");
  ktest::run_program("tcp_sendpage", "sendfile_rewrite");
  ktest::run_program("tcp_sendpage", "splice_more");
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
