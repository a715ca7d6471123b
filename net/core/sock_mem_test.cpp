// Page accounting of a protocol with a small pool (low 4, pressure 6, high
// 8 pages): charges in pages, memory pressure entered and left, the minimum
// guarantees past the high limit, the stream send rule, receive charges of
// queued datagrams returned when they are read; then cloning a sock, the
// fast ownership lock and route capabilities.
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/ktest.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

atomic_t pool_pages;
atomic_t pool_socks;
int pool_pressure;
int pressure_calls;
long pool_limits[3] = {4, 6, 8};
int pool_wmem[3] = {4096, 16384, 65536};
int pool_rmem[3] = {4096, 16384, 65536};

void enter_pressure(sock*) {
  ++pressure_calls;
  pool_pressure = 1;
}

proto accounted_proto = [] {
  proto p = {};
  p.enter_memory_pressure = enter_pressure;
  p.memory_allocated = &pool_pages;
  p.sockets_allocated = &pool_socks;
  p.memory_pressure = &pool_pressure;
  p.sysctl_mem = pool_limits;
  p.sysctl_wmem = pool_wmem;
  p.sysctl_rmem = pool_rmem;
  p.obj_size = sizeof(sock);
  return p;
}();

void reset_pool() {
  atomic_set(&pool_pages, 0);
  atomic_set(&pool_socks, 0);
  pool_pressure = 0;
  pressure_calls = 0;
}

sock* new_sock(int type) {
  sock* sk = sk_alloc(&init_net, 99, GFP_KERNEL, &accounted_proto);
  if (!sk) return nullptr;
  sock_init_data(nullptr, sk);
  sk->sk_type = static_cast<u32>(type) & 0xFFFF;
  sock_set_flag(sk, SOCK_DEAD);
  return sk;
}

KTEST(sock_mem, charges_in_pages_and_pressure) {
  ktest::net_up();
  reset_pool();
  sock* sk = new_sock(SOCK_DGRAM);
  KASSERT(sk != nullptr);
  // 5000 bytes take two pages; the pool stays at the low limit.
  KEXPECT_EQ(__sk_mem_schedule(sk, 5000, SK_MEM_RECV), 1);
  KEXPECT_EQ(sk->sk_forward_alloc, 2 * SK_MEM_QUANTUM);
  KEXPECT_EQ(atomic_read(&pool_pages), 2);
  KEXPECT_EQ(sk_rmem_schedule(sk, nullptr, 8000), true);  // covered by the forward allocation
  // Past the pressure limit: the protocol is told. Still under the high
  // one and under the minimum receive buffer, so allowed.
  KEXPECT_EQ(__sk_mem_schedule(sk, 5 * SK_MEM_QUANTUM, SK_MEM_RECV), 1);
  KEXPECT_EQ(atomic_read(&pool_pages), 7);
  KEXPECT_EQ(pressure_calls, 1);
  KEXPECT_EQ(pool_pressure, 1);
  // Past the high limit nothing is allowed and nothing stays charged.
  KEXPECT_EQ(__sk_mem_schedule(sk, 2 * SK_MEM_QUANTUM, SK_MEM_RECV), 0);
  KEXPECT_EQ(atomic_read(&pool_pages), 7);
  KEXPECT_EQ(sk->sk_forward_alloc, 7 * SK_MEM_QUANTUM);
  // Reclaiming whole pages below the low limit ends the pressure; the
  // part of a page in use stays.
  sk->sk_forward_alloc -= 100;
  __sk_mem_reclaim(sk);
  KEXPECT_EQ(atomic_read(&pool_pages), 1);
  KEXPECT_EQ(sk->sk_forward_alloc, SK_MEM_QUANTUM - 100);
  KEXPECT_EQ(pool_pressure, 0);
  sk->sk_forward_alloc += 100;
  __sk_mem_reclaim(sk);
  KEXPECT_EQ(atomic_read(&pool_pages), 0);
  sk_free(sk);
}

KTEST(sock_mem, guarantees_past_the_limits) {
  ktest::net_up();
  reset_pool();
  sock* sk = new_sock(SOCK_DGRAM);
  KASSERT(sk != nullptr);
  atomic_set(&pool_pages, 5);  // others hold most of the pool
  pool_pressure = 1;
  // Under pressure with many socks, a sock under its minimum still gets
  // pages for receiving...
  atomic_set(&pool_socks, 100);
  KEXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_RECV), 1);
  // ...but not once its receive memory reached the minimum.
  atomic_set(&sk->sk_backlog.rmem_alloc, pool_rmem[0]);
  KEXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_RECV), 0);
  // With few socks its share still fits under the high limit.
  atomic_set(&pool_socks, 1);
  KEXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_RECV), 1);
  atomic_set(&sk->sk_backlog.rmem_alloc, 0);
  sk->sk_forward_alloc = 0;
  sk_free(sk);

  // A stream send refused by the pool shrinks the send buffer, and is let
  // through when the queue already fills it.
  reset_pool();
  sock* st = new_sock(SOCK_STREAM);
  atomic_set(&pool_pages, 8);
  st->sndbuf = 100000;
  st->wmem_queued = 1000;
  KEXPECT_EQ(__sk_mem_schedule(st, 100, SK_MEM_SEND), 0);
  KEXPECT_EQ(st->sndbuf, SOCK_MIN_SNDBUF);
  KEXPECT_EQ(atomic_read(&pool_pages), 8);
  st->wmem_queued = 10000;
  KEXPECT_EQ(__sk_mem_schedule(st, 100, SK_MEM_SEND), 1);
  KEXPECT_EQ(atomic_read(&pool_pages), 9);
  // A user-sized send buffer is not shrunk.
  st->user_locks |= SOCK_SNDBUF_LOCK;
  st->sndbuf = 100000;
  st->wmem_queued = 1000;
  KEXPECT_EQ(__sk_mem_schedule(st, 100, SK_MEM_SEND), 0);
  KEXPECT_EQ(st->sndbuf, 100000);
  st->wmem_queued = 0;
  st->sk_forward_alloc = 0;
  sk_free(st);
}

KTEST(sock_mem, memory_reserve_socks) {
  ktest::net_up();
  reset_pool();
  sock* sk = new_sock(SOCK_DGRAM);
  KASSERT(sk != nullptr);
  int socks = memalloc_socks;
  sk_set_memalloc(sk);
  KEXPECT(sock_flag(sk, SOCK_MEMALLOC));
  KEXPECT(sk->sk_allocation & __GFP_MEMALLOC);
  KEXPECT_EQ(memalloc_socks, socks + 1);
  // Past the high limit and its minimum, only a packet from the reserves
  // is still taken.
  atomic_set(&pool_pages, 8);
  atomic_set(&sk->sk_backlog.rmem_alloc, pool_rmem[0]);
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  KASSERT(skb);
  KEXPECT(!sk_rmem_schedule(sk, skb, 100));
  skb->pfmemalloc = 1;
  KEXPECT(sk_rmem_schedule(sk, skb, 100));
  kfree_skb(skb);
  atomic_set(&sk->sk_backlog.rmem_alloc, 0);
  // Clearing it returns whole pages still forward-allocated (with a warning).
  atomic_set(&pool_pages, 2);
  sk->sk_forward_alloc = 2 * SK_MEM_QUANTUM + 10;
  sk_clear_memalloc(sk);
  KEXPECT(!sock_flag(sk, SOCK_MEMALLOC));
  KEXPECT(!(sk->sk_allocation & __GFP_MEMALLOC));
  KEXPECT_EQ(memalloc_socks, socks);
  KEXPECT_EQ(sk->sk_forward_alloc, 10);
  KEXPECT_EQ(atomic_read(&pool_pages), 0);
  sk->sk_forward_alloc = 0;
  sk_free(sk);
}

KTEST(sock_mem, queued_datagrams_are_charged_until_read) {
  ktest::net_up();
  reset_pool();
  sock* sk = new_sock(SOCK_DGRAM);
  KASSERT(sk != nullptr);
  sk->sk_rcvbuf = 1 << 20;
  sk_buff* skb = alloc_skb(1000, GFP_KERNEL);
  KEXPECT_EQ(sock_queue_rcv_skb(sk, skb), 0);
  KEXPECT_EQ(atomic_read(&pool_pages), 1);
  KEXPECT_EQ(sk->sk_forward_alloc, SK_MEM_QUANTUM - static_cast<int>(skb->truesize));
  // A full pool refuses the next one and counts it as dropped.
  atomic_set(&pool_pages, 9);
  atomic_set(&sk->sk_backlog.rmem_alloc, pool_rmem[0]);  // past the minimum guarantee
  sk_buff* big = alloc_skb(8000, GFP_KERNEL);
  KEXPECT_EQ(sock_queue_rcv_skb(sk, big), -ENOBUFS);
  KEXPECT_EQ(atomic_read(&sk->sk_drops), 1);
  kfree_skb(big);
  atomic_set(&sk->sk_backlog.rmem_alloc, static_cast<int>(skb->truesize));
  atomic_set(&pool_pages, 1);
  // Reading it returns the page to the pool.
  skb_free_datagram(sk, skb_dequeue(&sk->receive_queue));
  KEXPECT_EQ(sk->sk_forward_alloc, 0);
  KEXPECT_EQ(atomic_read(&pool_pages), 0);
  KEXPECT_EQ(sk_rmem_alloc_get(sk), 0);
  sk_free(sk);
}

KTEST(sock_mem, clone_starts_empty_and_locked) {
  ktest::net_up();
  reset_pool();
  sock* sk = new_sock(SOCK_STREAM);
  KASSERT(sk != nullptr);
  sk->user_locks = SOCK_SNDBUF_LOCK | SOCK_BINDPORT_LOCK;
  sk->sndbuf = 12345;
  sock_set_flag(sk, SOCK_DONE);
  sk->sk_err = 5;
  skb_queue_tail(&sk->receive_queue, alloc_skb(10, GFP_KERNEL));
  atomic_set(&sk->sk_omem_alloc, 77);
  sk->sk_forward_alloc = 300;
  sock* c = sk_clone_lock(sk, GFP_KERNEL);
  KASSERT(c != nullptr);
  KEXPECT(spin_is_locked(&c->sk_lock.slock));
  spin_unlock(&c->sk_lock.slock);
  KEXPECT_EQ(atomic_read(&c->sk_refcnt), 2);
  KEXPECT_EQ(c->sndbuf, 12345);
  KEXPECT_EQ(c->user_locks, static_cast<u32>(SOCK_SNDBUF_LOCK));
  KEXPECT(!sock_flag(c, SOCK_DONE));
  KEXPECT_EQ(c->sk_err, 0);
  KEXPECT(skb_queue_empty(&c->receive_queue));
  KEXPECT_EQ(atomic_read(&c->sk_omem_alloc), 0);
  KEXPECT_EQ(c->sk_forward_alloc, 0);
  KEXPECT_EQ(atomic_read(&c->sk_wmem_alloc), 1);
  KEXPECT_EQ(atomic_read(&pool_socks), 1);
  KEXPECT(c->sk_socket == nullptr && c->sk_wq == nullptr);
  __sock_put(c);
  sk_free(c);
  sk->sk_forward_alloc = 0;
  skb_queue_purge(&sk->receive_queue);
  sk_free(sk);
}

KTEST(sock_mem, fast_lock_without_an_owner) {
  ktest::net_up();
  sock* sk = new_sock(SOCK_DGRAM);
  KASSERT(sk != nullptr);
  bool slow = lock_sock_fast(sk);
  KEXPECT(!slow);
  KEXPECT(spin_is_locked(&sk->sk_lock.slock));
  KEXPECT_EQ(sk->sk_lock.owned, 0);
  unlock_sock_fast(sk, slow);
  KEXPECT(!spin_is_locked(&sk->sk_lock.slock));
  sk_free(sk);
}

void no_destroy(dst_entry*) {}

KTEST(sock_mem, route_capabilities_follow_the_device) {
  net_device* dev = ktest::add_test_nic(7);
  KASSERT(dev != nullptr);
  static dst_ops ops = {.family = 98, .gc_thresh = ~0u, .destroy = no_destroy};
  if (!ops.kmem_cachep) ops.kmem_cachep = kmem_cache_create("ktest_caps_dst", sizeof(dst_entry), 0, 0, nullptr);
  struct {
    u64 features;
    int gso_type;
    u16 header_len;
    u64 want_set, want_clear;
  } cases[] = {
      // Software segmentation covers TCP segmentation: the sock gains
      // scatter-gather and checksumming.
      {NETIF_F_GSO, 1, 0, NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM, 0},
      // Extra route headers take every segmentation feature away.
      {NETIF_F_GSO, 1, 8, 0, NETIF_F_GSO_MASK | NETIF_F_SG},
      // Without segmentation nothing is added.
      {0, 1, 0, 0, NETIF_F_TSO | NETIF_F_SG},
  };
  for (auto& t : cases) {
    sock* sk = new_sock(SOCK_STREAM);
    sk->sk_gso_type = t.gso_type;
    sk->sk_tx_queue_mapping = 3;
    dev->features = t.features;
    dev->gso_max_size = 12345;
    dst_entry* dst = dst_alloc(&ops, dev, 1, 0, DST_NOCACHE);
    KASSERT(dst != nullptr);
    dst->header_len = t.header_len;
    sk_setup_caps(sk, dst);
    KEXPECT(sk->sk_dst_cache == dst);
    KEXPECT_EQ(sk->sk_tx_queue_mapping, -1);
    KEXPECT_EQ(sk->sk_route_caps & t.want_set, t.want_set);
    KEXPECT_EQ(sk->sk_route_caps & t.want_clear, 0ull);
    KEXPECT_EQ(sk->sk_gso_max_size, t.want_set ? 12345u : 0u);
    sk_dst_reset(sk);
    sk_free(sk);
  }
  rcu_barrier();
  ktest::remove_test_nic(dev);
}

// The page fragment: a page only the fragment holds starts over, one with
// room left stays, a full one someone else still holds is replaced.
KTEST(sock_mem, page_fragment_refill) {
  reset_pool();
  sock* sk = new_sock(SOCK_STREAM);
  KASSERT(sk != nullptr);
  page_frag* pfrag = &sk->sk_frag;
  KEXPECT(sk_page_frag_refill(sk, pfrag));
  page* first = pfrag->frag_page;
  KASSERT(first != nullptr);
  KEXPECT(pfrag->size >= PAGE_SIZE);
  pfrag->offset = pfrag->size;
  KEXPECT(sk_page_frag_refill(sk, pfrag));  // nobody else holds it
  KEXPECT_EQ(pfrag->frag_page, first);
  KEXPECT_EQ(pfrag->offset, 0u);
  get_page(first);  // a reader still holds the page
  pfrag->offset = 100;
  KEXPECT(sk_page_frag_refill(sk, pfrag));
  KEXPECT_EQ(pfrag->frag_page, first);
  KEXPECT_EQ(pfrag->offset, 100u);
  pfrag->offset = pfrag->size;
  KEXPECT(sk_page_frag_refill(sk, pfrag));
  KEXPECT(pfrag->frag_page != first);
  KEXPECT_EQ(page_count(first), 1);
  put_page(first);
  sk_free(sk);  // releases the fragment's page
}

}  // namespace
}  // namespace zelvo
