// The hold queue of a policy: packets of flows whose associations are still
// being acquired wait here, behind a queueing bundle, and are retried by a
// timer (after 100 ms, doubling each time) until a lookup of their flow
// gives a real bundle or a refusal, or the wait has reached 60 s.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net/xfrm_dst.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>

namespace zelvo {

namespace {

// (Re)arms the retry; a pending timer holds a reference on the policy.
// Queue lock held.
void arm_retry(xfrm_policy* pol, u32 expires) {
  if (!mod_timer(&pol->hold_timer, expires)) xfrm_pol_hold(pol);
}

// Takes every waiting packet out (queue lock held) and stops the retries;
// whether the timer's reference on the policy is now the caller's to drop.
bool take_all(xfrm_policy* pol, skb_queue* list) {
  skb_queue_splice_tail_init(&pol->hold_queue, list);
  pol->hold_timeout = 0;
  return del_timer(&pol->hold_timer);
}

net* route_net(const dst_entry* dst) { return dst->dev ? dev_net(dst->dev) : &init_net; }

// The route a held packet takes now: a fresh lookup of its flow from the
// plain route under its queueing bundle.
dst_entry* relookup(sk_buff* skb) {
  flow_key fl{};
  dst_entry* path = skb_dst(skb)->path;
  if (_decode_session4(skb, &fl, false)) return reinterpret_cast<dst_entry*>(ERR_PTR(-EINVAL));
  return xfrm_lookup(route_net(path), dst_clone(path), &fl, skb->sk, 0);
}

// Sends every packet taken off the queue through its flow's new route;
// a packet whose flow is refused now is dropped.
void send_all(skb_queue* list) {
  while (sk_buff* skb = __skb_dequeue(list)) {
    dst_entry* dst = relookup(skb);
    if (IS_ERR(dst)) {
      kfree_skb(skb);
      continue;
    }
    skb_dst_drop(skb);
    skb_dst_set(skb, dst);
    dst_output(skb);
  }
}

// The retry: the flow of the first waiting packet decides for all of them.
void xfrm_policy_queue_process(unsigned long data) {
  auto* pol = reinterpret_cast<xfrm_policy*>(data);
  skb_queue list;
  __skb_queue_head_init(&list);
  spin_lock(&pol->hold_queue.lock);
  sk_buff* head = skb_peek(&pol->hold_queue);
  if (head) skb_get(head);  // a concurrent stop may free it meanwhile
  spin_unlock(&pol->hold_queue.lock);
  if (!head) {
    xfrm_pol_put(pol);
    return;
  }
  dst_entry* dst = relookup(head);
  kfree_skb(head);
  bool still_waiting = !IS_ERR(dst) && (dst->flags & DST_XFRM_QUEUE);
  if (!IS_ERR(dst)) dst_release(dst);
  spin_lock(&pol->hold_queue.lock);
  bool give_up = IS_ERR(dst) || (still_waiting && pol->hold_timeout >= XFRM_QUEUE_TMO_MAX);
  if (still_waiting && !give_up) {
    pol->hold_timeout <<= 1;
    arm_retry(pol, jiffies + pol->hold_timeout);
  } else if (take_all(pol, &list)) {
    xfrm_pol_put(pol);  // the timer re-armed by a new packet meanwhile; the policy is still ours
  }
  spin_unlock(&pol->hold_queue.lock);
  if (give_up) xfrm_queue_purge(&list);
  else send_all(&list);
  xfrm_pol_put(pol);
}

}  // namespace

void xfrm_queue_purge(skb_queue* list) {
  while (sk_buff* skb = __skb_dequeue(list)) kfree_skb(skb);  // with its route and device
}

void xfrm_policy_queue_init(xfrm_policy* pol) {
  skb_queue_head_init(&pol->hold_queue);
  setup_timer(&pol->hold_timer, xfrm_policy_queue_process, reinterpret_cast<unsigned long>(pol));
}

int xdst_queue_output(sk_buff* skb) {
  xfrm_policy* pol = to_xfrm_dst(skb_dst(skb))->policies[0];
  skb_dst_force(skb);
  spin_lock_bh(&pol->hold_queue.lock);
  // A killed policy's queue is never retried again: its packets would wait forever.
  if (skb_queue_len(&pol->hold_queue) > XFRM_MAX_QUEUE_LEN || pol->walk.dead) {
    spin_unlock_bh(&pol->hold_queue.lock);
    kfree_skb(skb);
    return -EAGAIN;
  }
  if (!pol->hold_timeout) pol->hold_timeout = XFRM_QUEUE_TMO_MIN;
  u32 expires = jiffies + pol->hold_timeout;
  bool pending = del_timer(&pol->hold_timer);
  if (pending && time_before(pol->hold_timer.expires, expires)) expires = pol->hold_timer.expires;
  __skb_queue_tail(&pol->hold_queue, skb);
  if (!mod_timer(&pol->hold_timer, expires) && !pending) xfrm_pol_hold(pol);
  spin_unlock_bh(&pol->hold_queue.lock);
  return 0;
}

void xfrm_policy_requeue(xfrm_policy* old, xfrm_policy* n) {
  skb_queue list;
  __skb_queue_head_init(&list);
  bool old_timer;
  {
    spin_guard_bh g(&old->hold_queue.lock);
    old_timer = take_all(old, &list);
  }
  if (old_timer) xfrm_pol_put(old);
  if (skb_queue_empty(&list)) return;
  spin_guard_bh g(&n->hold_queue.lock);
  skb_queue_splice_tail_init(&n->hold_queue, &list);
  skb_queue_splice_tail_init(&list, &n->hold_queue);
  n->hold_timeout = XFRM_QUEUE_TMO_MIN;
  arm_retry(n, jiffies);
}

void xfrm_policy_queue_stop(xfrm_policy* pol) {
  skb_queue list;
  __skb_queue_head_init(&list);
  bool had_timer;
  {
    spin_guard_bh g(&pol->hold_queue.lock);
    had_timer = take_all(pol, &list);
  }
  xfrm_queue_purge(&list);
  if (had_timer) xfrm_pol_put(pol);
}

}  // namespace zelvo
