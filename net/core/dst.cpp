// Destination cache entries: allocation, references and release, and the
// routes cached on socks and carried by packets.
#include <zelvo/net/dst.h>
#include <zelvo/netdevice.h>
#include <zelvo/net_util.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

void dst_free_rcu(rcu_head* head) {
  dst_entry* dst = container_of(head, dst_entry, rcu);
  if (dst->ops->destroy) dst->ops->destroy(dst);
  if (dst->dev) dev_put(dst->dev);
  atomic_dec_return(&dst->ops->entries);
  kmem_cache_free(dst->ops->kmem_cachep, dst);
}

}  // namespace

int dst_discard(sk_buff* skb) {
  kfree_skb(skb);
  return 0;
}

dst_entry* dst_alloc(dst_ops* ops, net_device* dev, int initial_ref, s16 initial_obsolete, u16 flags) {
  auto* dst = static_cast<dst_entry*>(kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC));
  if (!dst) return nullptr;
  memset(dst, 0, sizeof(*dst));
  dst->dev = dev;
  if (dev) dev_hold(dev);
  dst->ops = ops;
  dst->path = dst;
  dst->input = dst_discard;
  dst->output = dst_discard;
  dst->obsolete = initial_obsolete;
  dst->flags = flags;
  dst->lastuse = jiffies;
  atomic_set(&dst->__refcnt, initial_ref);
  atomic_inc(&ops->entries);
  return dst;
}

void dst_release(dst_entry* dst) {
  if (!dst) return;
  int left = atomic_dec_return(&dst->__refcnt);
  WARN_ON(left < 0);
  if (left == 0) call_rcu(&dst->rcu, dst_free_rcu);
}

void skb_dst_drop(sk_buff* skb) {
  if (!(skb->_skb_refdst & SKB_DST_NOREF)) dst_release(skb_dst(skb));
  skb->_skb_refdst = 0;
}

void skb_dst_copy(sk_buff* nskb, const sk_buff* oskb) {
  nskb->_skb_refdst = oskb->_skb_refdst;
  if (nskb->_skb_refdst && !(nskb->_skb_refdst & SKB_DST_NOREF)) dst_hold(skb_dst(nskb));
}

dst_entry* sk_dst_get(sock* sk) {
  spin_guard g(&sk->sk_dst_lock);
  return dst_clone(sk->sk_dst_cache);
}

void sk_dst_set(sock* sk, dst_entry* dst) {
  dst_entry* old;
  {
    spin_guard g(&sk->sk_dst_lock);
    old = sk->sk_dst_cache;
    sk->sk_dst_cache = dst;
  }
  dst_release(old);
}

void sk_dst_reset(sock* sk) { sk_dst_set(sk, nullptr); }

dst_entry* __sk_dst_check(sock* sk, u32 cookie) {
  dst_entry* dst = sk->sk_dst_cache;
  if (dst && dst->obsolete && (!dst->ops->check || dst->ops->check(dst, cookie) == nullptr)) {
    sk->sk_tx_queue_mapping = -1;
    sk_dst_reset(sk);
    return nullptr;
  }
  return dst;
}

}  // namespace zelvo
