// The error queue: a queued packet changes owner (its old destructor runs),
// counts against the receive buffer but never against the sock's page
// allocation, keeps its route with a reference of its own, and wakes a
// live reader; a receive buffer that the packet would fill refuses it.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_namespace.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>

#include "../ktest_net.h"

namespace zelvo {
namespace {

atomic_t err_pool_pages;
int err_pool_pressure;
long err_pool_limits[3] = {64, 96, 128};
int err_pool_rmem[3] = {4096, 16384, 65536};

proto err_queue_proto = [] {
  proto p = {};
  p.memory_allocated = &err_pool_pages;
  p.memory_pressure = &err_pool_pressure;
  p.sysctl_mem = err_pool_limits;
  p.sysctl_wmem = err_pool_rmem;
  p.sysctl_rmem = err_pool_rmem;
  p.obj_size = sizeof(sock);
  return p;
}();

int old_owner_released;
int ready_calls;
int ready_bytes;

void release_old_owner(sk_buff*) { ++old_owner_released; }
void note_ready(sock*, int bytes) {
  ++ready_calls;
  ready_bytes = bytes;
}

dst_ops* err_dst_ops() {
  static dst_ops ops = {.family = 98, .gc_thresh = ~0u};
  if (!ops.kmem_cachep) ops.kmem_cachep = kmem_cache_create("ktest_err_dst", sizeof(dst_entry), 0, 0, nullptr);
  return &ops;
}

sk_buff* error_packet(int bytes) {
  sk_buff* skb = alloc_skb(static_cast<u32>(bytes), GFP_KERNEL);
  if (skb) {
    skb_put(skb, static_cast<u32>(bytes));
    skb->destructor = release_old_owner;
  }
  return skb;
}

KTEST(sock_err_queue, owner_route_and_wake_up) {
  ktest::net_up();
  sock* sk = sk_alloc(&init_net, 98, GFP_KERNEL, &err_queue_proto);
  KASSERT(sk != nullptr);
  sock_init_data(nullptr, sk);
  sk->data_ready = note_ready;
  KASSERT(sk_has_account(sk));
  dst_entry* route = dst_alloc(err_dst_ops(), nullptr, 1, 0, DST_NOCACHE);
  KASSERT(route != nullptr);
  old_owner_released = ready_calls = ready_bytes = 0;
  const int forward = sk->sk_forward_alloc;

  sk_buff* skb = error_packet(40);
  KASSERT(skb != nullptr);
  skb->_skb_refdst = reinterpret_cast<unsigned long>(route) | SKB_DST_NOREF;  // lent, not counted
  const u32 truesize = skb->truesize;
  KEXPECT_EQ(sock_queue_err_skb(sk, skb), 0);
  KEXPECT_EQ(old_owner_released, 1);
  KEXPECT_EQ(skb->sk, sk);
  KEXPECT_EQ(atomic_read(&sk->sk_backlog.rmem_alloc), static_cast<int>(truesize));
  KEXPECT_EQ(sk->sk_forward_alloc, forward);  // the page pool is not touched
  KEXPECT_EQ(skb->_skb_refdst & SKB_DST_NOREF, 0ul);
  KEXPECT_EQ(atomic_read(&route->__refcnt), 2);
  KEXPECT_EQ(ready_calls, 1);
  KEXPECT_EQ(ready_bytes, 40);

  // Read and freed: the receive charge and the route reference go back.
  kfree_skb(skb_dequeue(&sk->sk_error_queue));
  KEXPECT_EQ(atomic_read(&sk->sk_backlog.rmem_alloc), 0);
  KEXPECT_EQ(sk->sk_forward_alloc, forward);
  KEXPECT_EQ(atomic_read(&route->__refcnt), 1);

  // A dead sock still queues, but nobody is woken.
  sock_set_flag(sk, SOCK_DEAD);
  skb = error_packet(8);
  KASSERT(skb != nullptr);
  KEXPECT_EQ(sock_queue_err_skb(sk, skb), 0);
  KEXPECT_EQ(ready_calls, 1);
  KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
  skb_queue_purge(&sk->sk_error_queue);

  dst_release(route);
  rcu_barrier();
  sk_free(sk);
}

// The refusal comes when the packet would exactly fill the buffer; the
// caller keeps the packet as it was.
KTEST(sock_err_queue, a_packet_filling_the_buffer_is_refused) {
  ktest::net_up();
  sock* sk = sk_alloc(&init_net, 98, GFP_KERNEL, &err_queue_proto);
  KASSERT(sk != nullptr);
  sock_init_data(nullptr, sk);
  sock_set_flag(sk, SOCK_DEAD);
  old_owner_released = 0;
  sk_buff* skb = error_packet(16);
  KASSERT(skb != nullptr);
  atomic_set(&sk->sk_backlog.rmem_alloc, 100);

  struct {
    int rcvbuf;
    int result;
  } const cases[] = {
      {100 + static_cast<int>(skb->truesize), -ENOMEM},
      {100 + static_cast<int>(skb->truesize) - 1, -ENOMEM},
      {100 + static_cast<int>(skb->truesize) + 1, 0},
  };
  for (const auto& c : cases) {
    sk->sk_rcvbuf = c.rcvbuf;
    KEXPECT_EQ(sock_queue_err_skb(sk, skb), c.result);
    if (c.result) {
      KEXPECT_EQ(old_owner_released, 0);
      KEXPECT_EQ(skb->sk, static_cast<sock*>(nullptr));
      KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 0u);
    }
  }
  KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
  skb_queue_purge(&sk->sk_error_queue);
  KEXPECT_EQ(atomic_read(&sk->sk_backlog.rmem_alloc), 100);
  atomic_set(&sk->sk_backlog.rmem_alloc, 0);
  sk_free(sk);
}

}  // namespace
}  // namespace zelvo
