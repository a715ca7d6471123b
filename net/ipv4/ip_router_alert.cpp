// The router-alert list: raw socks that asked (IP_ROUTER_ALERT) to see
// forwarded packets carrying the router-alert option, such as routing
// daemons of protocols that signal hop by hop. Changed under ip_ra_lock,
// read under RCU by the forwarding path.
#include <zelvo/errno.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>

namespace zelvo {

struct ip_ra_chain {
  ip_ra_chain* next;
  sock* sk;  // null while the record is being removed
  void (*destructor)(sock*);
  sock* saved_sk;  // the sock whose reference the record holds
  rcu_head rcu;
};

namespace {

ip_ra_chain* ra_chain_head;
spinlock ip_ra_lock;

void ip_ra_destroy_rcu(rcu_head* head) {
  ip_ra_chain* ra = container_of(head, ip_ra_chain, rcu);
  sock_put(ra->saved_sk);
  kfree(ra);
}

bool is_fragment(const iphdr* iph) { return (iph->frag_off & cpu_to_be16(IP_MF | IP_OFFSET)) != 0; }

bool ra_matches(const sock* sk, const sk_buff* skb, int protocol) {
  return sk && sk->skc_num == protocol && (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == skb->dev->ifindex);
}

}  // namespace

int ip_ra_control(sock* sk, int on, void (*destructor)(sock*)) {
  if (sk->sk_type != SOCK_RAW || inet_num(sk) == IPPROTO_RAW) return -EINVAL;
  // Allocated before the lock: the list is changed with bottom halves off.
  ip_ra_chain* new_ra = on ? static_cast<ip_ra_chain*>(kmalloc(sizeof(ip_ra_chain), GFP_KERNEL)) : nullptr;
  spin_lock_bh(&ip_ra_lock);
  ip_ra_chain** rap = &ra_chain_head;
  for (ip_ra_chain* ra; (ra = *rap) != nullptr; rap = &ra->next) {
    if (ra->sk != sk) continue;
    if (on) {
      spin_unlock_bh(&ip_ra_lock);
      kfree(new_ra);
      return -EADDRINUSE;
    }
    // Readers may still walk through it: they see no sock, and the next
    // pointer stays valid until the grace period ends.
    __atomic_store_n(&ra->sk, nullptr, __ATOMIC_RELEASE);
    rcu_assign_pointer(*rap, ra->next);
    spin_unlock_bh(&ip_ra_lock);
    if (ra->destructor) ra->destructor(sk);
    call_rcu(&ra->rcu, ip_ra_destroy_rcu);
    return 0;
  }
  if (!new_ra) {
    spin_unlock_bh(&ip_ra_lock);
    return -ENOBUFS;
  }
  new_ra->sk = sk;
  new_ra->saved_sk = sk;
  new_ra->destructor = destructor;
  new_ra->next = nullptr;
  sock_hold(sk);
  rcu_assign_pointer(*rap, new_ra);
  spin_unlock_bh(&ip_ra_lock);
  return 0;
}

bool ip_call_ra_chain(sk_buff* skb) {
  const int protocol = ip_hdr(skb)->protocol;
  sock* last = nullptr;
  rcu_read_lock();
  for (ip_ra_chain* ra = rcu_dereference(ra_chain_head); ra; ra = rcu_dereference(ra->next)) {
    // A record being removed still holds its sock until the grace period.
    sock* sk = __atomic_load_n(&ra->sk, __ATOMIC_ACQUIRE);
    if (!ra_matches(sk, skb, protocol)) continue;
    // The socks want the whole datagram: reassemble before the first copy.
    if (!last && is_fragment(ip_hdr(skb)) && ip_defrag(&skb, IP_DEFRAG_CALL_RA_CHAIN)) {
      rcu_read_unlock();
      return true;
    }
    if (last) {
      if (sk_buff* clone = skb_clone(skb, GFP_ATOMIC)) raw_rcv(last, clone);
    }
    last = sk;
  }
  if (last) raw_rcv(last, skb);
  rcu_read_unlock();
  return last != nullptr;
}

}  // namespace zelvo
