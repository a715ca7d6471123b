// IPv4 fragment reassembly. Fragments of a datagram wait in a queue, keyed
// by identification, addresses, protocol and the reassembling user, sorted
// by offset, until every byte up to the end the last fragment names has
// come; the datagram is then joined into one linear packet (copied: packets
// here carry no fragment lists) that continues in place of the fragment
// that completed it. Overlaps keep the bytes of the fragment that starts
// earlier. Queues time out after ipfrag_time (the sender then gets "time
// exceeded, reassembly") and the oldest are evicted when the memory held
// passes the high threshold.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/err.h>
#include <zelvo/interrupt.h>
#include <zelvo/jhash.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_frag.h>
#include <zelvo/net/inetpeer.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

namespace zelvo {

frag_family ip4_frags;
frag_netns ip4_frags_net;
int sysctl_ipfrag_max_dist = 64;

namespace {

// The combined TOS of a datagram's fragments, by the set of ECN codepoints
// seen: 0xFF drops a mix of ECN-capable and not capable fragments.
constexpr u8 ip4_frag_ecn_table[16] = {0, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 3, 0xFF, 3, 0xFF, 3, 0xFF};

struct ipq {
  frag_queue q;
  u32 user;
  u32 saddr;
  u32 daddr;
  u16 id;
  u8 protocol;
  u8 ecn;
  int iif;
  u32 rid;         // the peer's fragment count when this queue took its last
  inet_peer* peer;  // the source's, held; null while ipfrag_max_dist is 0
};

// What identifies a queue: the header of a fragment and who reassembles.
struct ip4_create_arg {
  const iphdr* iph;
  u32 user;
};

// The offset of a queued fragment, kept behind the IP control block.
struct frag_cb {
  inet_skb_parm h;
  int offset;
};
frag_cb* FRAG_CB(sk_buff* skb) { return reinterpret_cast<frag_cb*>(skb->cb); }

ipq* to_ipq(frag_queue* q) { return container_of(q, ipq, q); }

unsigned int ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot) {
  return jhash_3words(static_cast<u32>(id) << 16 | prot, saddr, daddr, ip4_frags.rnd) & (INETFRAGS_HASHSZ - 1);
}

unsigned int ip4_hashfn(frag_queue* q) {
  ipq* qp = to_ipq(q);
  return ipqhashfn(qp->id, qp->saddr, qp->daddr, qp->protocol);
}

bool ip4_frag_match(frag_queue* q, void* a) {
  ipq* qp = to_ipq(q);
  auto* arg = static_cast<ip4_create_arg*>(a);
  return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr && qp->daddr == arg->iph->daddr &&
         qp->protocol == arg->iph->protocol && qp->user == arg->user;
}

u8 ip4_frag_ecn(u8 tos) { return static_cast<u8>(1 << (tos & 3)); }

void ip4_frag_init(frag_queue* q, void* a) {
  ipq* qp = to_ipq(q);
  auto* arg = static_cast<ip4_create_arg*>(a);
  qp->protocol = arg->iph->protocol;
  qp->id = arg->iph->id;
  qp->ecn = ip4_frag_ecn(arg->iph->tos);
  qp->saddr = arg->iph->saddr;
  qp->daddr = arg->iph->daddr;
  qp->user = arg->user;
  qp->peer = sysctl_ipfrag_max_dist ? inet_getpeer_v4(net_ipv4_peers(&init_net), arg->iph->saddr, 1) : nullptr;
}

void ip4_frag_free(frag_queue* q) {
  ipq* qp = to_ipq(q);
  if (qp->peer) inet_putpeer(qp->peer);
}

void ipq_put(ipq* qp) { inet_frag_put(&qp->q, &ip4_frags); }
void ipq_kill(ipq* qp) { inet_frag_kill(&qp->q, &ip4_frags); }

// Tells the sender its datagram timed out, about the first fragment routed
// again as received on the queue's input interface.
void ip_expire_notify(sk_buff* head, int iif) {
  net_device* dev = dev_get_by_index(&init_net, iif);
  if (!dev) return;
  head->dev = dev;
  skb_push(head, static_cast<u32>(head->data - skb_network_header(head)));
  const iphdr* iph = ip_hdr(head);
  skb_dst_drop(head);
  if (!ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, dev))
    icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
  dev_put(dev);
}

void ip_expire(unsigned long data) {
  ipq* qp = to_ipq(reinterpret_cast<frag_queue*>(data));
  sk_buff* head = nullptr;
  int iif = 0;
  spin_lock(&qp->q.lock);
  if (!(qp->q.last_in & INET_FRAG_COMPLETE)) {
    ipq_kill(qp);
    ip_stats_inc(IPSTATS_MIB_REASMTIMEOUT);
    ip_stats_inc(IPSTATS_MIB_REASMFAILS);
    // A packet socket's own reassembly tells the sender nothing.
    if ((qp->q.last_in & INET_FRAG_FIRST_IN) && qp->q.fragments && qp->user != IP_DEFRAG_AF_PACKET) {
      // The first fragment leaves the queue: the message quotes it.
      head = qp->q.fragments;
      qp->q.fragments = head->next;
      if (!qp->q.fragments) qp->q.fragments_tail = nullptr;
      head->next = nullptr;
      sub_frag_mem_limit(&qp->q, static_cast<int>(head->truesize));
      iif = qp->iif;
    }
  }
  spin_unlock(&qp->q.lock);
  if (head) {
    ip_expire_notify(head, iif);
    kfree_skb(head);
  }
  ipq_put(qp);  // the timer's reference
}

// The queue of the fragment's datagram, found or created, with a reference.
ipq* ip_find(const iphdr* iph, u32 user) {
  ip4_create_arg arg{iph, user};
  read_lock(&ip4_frags.lock);
  unsigned int hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
  frag_queue* q = inet_frag_find(&ip4_frags_net, &ip4_frags, &arg, hash);
  if (IS_ERR_OR_NULL(q)) {
    inet_frag_maybe_warn_overflow(q, "IPv4: ");
    return nullptr;
  }
  return to_ipq(q);
}

// The link-layer header of the completing fragment goes before the joined
// datagram, so that readers of whole frames (packet sockets) find one.
void ip_frag_copy_mac(sk_buff* head, const sk_buff* completing) {
  if (!skb_mac_header_was_set(completing)) return;
  const u8* mac = skb_mac_header(completing);
  const u8* nh = skb_network_header(completing);
  if (mac > nh || static_cast<u32>(nh - mac) > static_cast<u32>(skb_headroom(head))) return;
  u32 mac_len = static_cast<u32>(nh - mac);
  memcpy(head->data - mac_len, mac, mac_len);
  head->mac_header = static_cast<u16>(head->network_header - mac_len);
  head->mac_len = static_cast<u16>(mac_len);
}

// Joins the complete queue into one packet that replaces *pskb; a failure
// counts ReasmFails.
int ip_frag_reasm(ipq* qp, sk_buff** pskb) {
  ipq_kill(qp);
  u8 ecn = ip4_frag_ecn_table[qp->ecn];
  sk_buff* first = qp->q.fragments;
  u32 ihlen = ip_hdrlen(first);
  u32 len = ihlen + static_cast<u32>(qp->q.len);
  int err = 0;
  sk_buff* head = nullptr;
  if (ecn == 0xFF) {
    err = -EINVAL;
  } else if (len > 65535) {
    if (net_ratelimit()) printk(KERN_INFO "IPv4: Oversized IP packet from %pI4\n", &qp->saddr);
    err = -E2BIG;
  } else {
    u32 room = static_cast<u32>(skb_headroom(*pskb));
    head = alloc_skb(room + len, GFP_ATOMIC);
    if (!head) {
      if (net_msg_warn && net_ratelimit())
        printk(KERN_ERR "IPv4: queue_glue: no memory for gluing queue %p\n", static_cast<void*>(qp));
      err = -ENOMEM;
    }
  }
  if (err) {
    ip_stats_inc(IPSTATS_MIB_REASMFAILS);
    return err;
  }
  sk_buff* completing = *pskb;
  skb_reserve(head, skb_headroom(completing));
  skb_reset_network_header(head);
  u8* p = skb_put(head, len);
  memcpy(p, skb_network_header(first), ihlen);
  // A fragment's bytes may lie in pages or chained packets as well as in
  // its linear area.
  for (sk_buff* fp = qp->q.fragments; fp; fp = fp->next)
    skb_copy_bits(fp, 0, p + ihlen + FRAG_CB(fp)->offset, static_cast<int>(fp->len));
  head->transport_header = static_cast<u16>(head->network_header + ihlen);
  ip_frag_copy_mac(head, completing);
  head->dev = completing->dev;
  head->protocol = completing->protocol;
  head->pkt_type = completing->pkt_type;
  head->mark = completing->mark;
  head->tstamp = completing->tstamp;
  head->skb_iif = completing->skb_iif;
  skb_dst_copy(head, completing);
  *IPCB(head) = FRAG_CB(first)->h;
  IPCB(head)->frag_max_size = qp->q.max_size;
  iphdr* iph = ip_hdr(head);
  iph->frag_off = qp->q.max_size ? cpu_to_be16(IP_DF) : 0;
  iph->tot_len = cpu_to_be16(static_cast<u16>(len));
  iph->tos |= ecn;
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl());
  kfree_skb(completing);
  *pskb = head;
  ip_stats_inc(IPSTATS_MIB_REASMOKS);
  return 0;
}

// Where a fragment starting at offset goes: after *prev (none: at the
// head), before the returned fragment.
sk_buff* ip_frag_position(ipq* qp, int offset, sk_buff** prev) {
  sk_buff* tail = qp->q.fragments_tail;
  if (tail && FRAG_CB(tail)->offset < offset) {
    *prev = tail;
    return nullptr;
  }
  *prev = nullptr;
  sk_buff* next = qp->q.fragments;
  while (next && FRAG_CB(next)->offset < offset) {
    *prev = next;
    next = next->next;
  }
  return next;
}

// Whether the source sent more than ipfrag_max_dist other fragments since
// this queue's last one: its missing pieces are then likely lost, and an
// identification reused since could mix two datagrams.
bool ip_frag_too_far(ipq* qp) {
  inet_peer* peer = qp->peer;
  int max = sysctl_ipfrag_max_dist;
  if (!peer || max <= 0) return false;
  u32 start = qp->rid;
  u32 end = static_cast<u32>(atomic_add_return(1, &peer->rid));
  qp->rid = end;
  // The counter moved by one for this fragment, the rest for others.
  return qp->q.fragments && static_cast<int>(end - start) - 1 > max;
}

// Empties a queue to start the datagram afresh; -ETIMEDOUT when its timer
// had fired already (the queue is then killed).
int ip_frag_reinit(ipq* qp) {
  if (!mod_timer(&qp->q.timer, jiffies + static_cast<u32>(qp->q.net->timeout))) {
    atomic_inc(&qp->q.refcnt);  // the timer's, dropped by the kill
    ipq_kill(qp);
    return -ETIMEDOUT;
  }
  int sum = 0;
  for (sk_buff* fp = qp->q.fragments; fp;) {
    sk_buff* next = fp->next;
    fp->next = nullptr;
    sum += static_cast<int>(fp->truesize);
    kfree_skb(fp);
    fp = next;
  }
  sub_frag_mem_limit(&qp->q, sum);
  qp->q.last_in = 0;
  qp->q.len = 0;
  qp->q.meat = 0;
  qp->q.fragments = nullptr;
  qp->q.fragments_tail = nullptr;
  qp->iif = 0;
  qp->ecn = 0;
  return 0;
}

// Puts a fragment (its header pulled off) into its queue, under the queue's
// lock; 0 with the whole datagram in *pskb, -EINPROGRESS when it was kept,
// else an error (*pskb is then still the caller's to free, or nullptr).
int ip_frag_queue(ipq* qp, sk_buff** pskb) {
  sk_buff* skb = *pskb;
  if (qp->q.last_in & INET_FRAG_COMPLETE) return -ENOENT;
  if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp)) {
    ip_stats_inc(IPSTATS_MIB_REASMFAILS);
    if (int err = ip_frag_reinit(qp)) return err;
  }
  const iphdr* iph = ip_hdr(skb);
  u16 flags = be16_to_cpu(iph->frag_off);
  int offset = (flags & IP_OFFSET) << 3;
  u32 ihl = ip_hdrlen(skb);
  int end = offset + static_cast<int>(skb->len) - static_cast<int>(ihl);
  if (end < offset) return -EINVAL;
  // Refused before it can set the datagram's length.
  if (end > 65535) return -E2BIG;

  if (!(flags & IP_MF)) {
    if (end < qp->q.len || ((qp->q.last_in & INET_FRAG_LAST_IN) && end != qp->q.len)) return -EINVAL;
    qp->q.last_in |= INET_FRAG_LAST_IN;
    qp->q.len = end;
  } else {
    end &= ~7;
    if (end > qp->q.len) {
      if (qp->q.last_in & INET_FRAG_LAST_IN) return -EINVAL;
      qp->q.len = end;
    }
  }
  if (end == offset) return -EINVAL;
  __skb_pull(skb, ihl);
  skb_trim(skb, static_cast<u32>(end - offset));

  sk_buff* prev;
  sk_buff* next = ip_frag_position(qp, offset, &prev);
  // The earlier fragment's bytes win: trim our front.
  if (prev) {
    int i = FRAG_CB(prev)->offset + static_cast<int>(prev->len) - offset;
    if (i > 0) {
      offset += i;
      if (end <= offset) return -EINVAL;
      __skb_pull(skb, static_cast<u32>(i));
    }
  }
  // Fragments we cover lose their covered front, or go entirely.
  while (next && FRAG_CB(next)->offset < end) {
    int i = end - FRAG_CB(next)->offset;
    if (i < static_cast<int>(next->len)) {
      __skb_pull(next, static_cast<u32>(i));
      FRAG_CB(next)->offset += i;
      qp->q.meat -= i;
      break;
    }
    sk_buff* free_it = next;
    next = next->next;
    if (prev) prev->next = next;
    else qp->q.fragments = next;
    qp->q.meat -= static_cast<int>(free_it->len);
    free_it->next = nullptr;
    sub_frag_mem_limit(&qp->q, static_cast<int>(free_it->truesize));
    kfree_skb(free_it);
  }
  FRAG_CB(skb)->offset = offset;
  skb->next = next;
  if (!next) qp->q.fragments_tail = skb;
  if (prev) prev->next = skb;
  else qp->q.fragments = skb;
  qp->iif = skb->dev ? skb->dev->ifindex : 0;
  qp->q.stamp = jiffies;
  qp->q.meat += static_cast<int>(skb->len);
  qp->ecn |= ip4_frag_ecn(ip_hdr(skb)->tos);
  add_frag_mem_limit(&qp->q, static_cast<int>(skb->truesize));
  if (!offset) qp->q.last_in |= INET_FRAG_FIRST_IN;
  u32 fragsize = skb->len + ihl;
  if ((flags & IP_DF) && fragsize > qp->q.max_size) qp->q.max_size = static_cast<u16>(fragsize);

  if (qp->q.last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
    // The completing fragment stays queued and is replaced by the datagram.
    *pskb = nullptr;
    sk_buff* keep = skb_clone(skb, GFP_ATOMIC);
    if (!keep) {
      ipq_kill(qp);
      ip_stats_inc(IPSTATS_MIB_REASMFAILS);
      return -ENOMEM;
    }
    int err = ip_frag_reasm(qp, &keep);
    if (err) {
      kfree_skb(keep);
      return err;
    }
    *pskb = keep;
    return 0;
  }
  skb_dst_drop(skb);
  spin_lock(&ip4_frags_net.lru_lock);
  list_move_tail(&qp->q.lru_list, &ip4_frags_net.lru_list);
  spin_unlock(&ip4_frags_net.lru_lock);
  *pskb = nullptr;
  return -EINPROGRESS;
}

}  // namespace

int ip_defrag(sk_buff** pskb, u32 user) {
  ip_stats_inc(IPSTATS_MIB_REASMREQDS);
  local_bh_disable();
  int evicted = inet_frag_evictor(&ip4_frags_net, &ip4_frags, false);
  if (evicted) ip_stats_add(IPSTATS_MIB_REASMFAILS, static_cast<u32>(evicted));
  ipq* qp = ip_find(ip_hdr(*pskb), user);
  if (!qp) {
    local_bh_enable();
    ip_stats_inc(IPSTATS_MIB_REASMFAILS);
    kfree_skb(*pskb);
    *pskb = nullptr;
    return -ENOMEM;
  }
  spin_lock(&qp->q.lock);
  int ret = ip_frag_queue(qp, pskb);
  spin_unlock(&qp->q.lock);
  ipq_put(qp);
  local_bh_enable();
  if (ret) {
    // A refused fragment is freed (unless the queue already owns it).
    kfree_skb(*pskb);
    *pskb = nullptr;
  }
  return ret;
}

sk_buff* ip_check_defrag(sk_buff* skb, u32 user) {
  if (skb->protocol != cpu_to_be16(ETH_P_IP)) return skb;
  iphdr iph;
  if (skb_copy_bits(skb, 0, &iph, sizeof iph) < 0) return skb;
  u32 ihl = iph.ihl() * 4u;
  u32 len = be16_to_cpu(iph.tot_len);
  if (iph.ihl() < 5 || iph.version() != 4 || skb->len < len || len < ihl) return skb;
  if (!(be16_to_cpu(iph.frag_off) & (IP_MF | IP_OFFSET))) return skb;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return nullptr;
  if (!pskb_may_pull(skb, ihl)) return skb;
  skb_reset_network_header(skb);
  if (skb->len > len) skb_trim(skb, len);
  *IPCB(skb) = inet_skb_parm{};
  if (ip_defrag(&skb, user)) return nullptr;
  skb->rxhash = 0;
  skb->l4_rxhash = 0;
  return skb;
}

int ipfrag_init() {
  static bool done;
  if (done) return 0;
  done = true;
  ip4_frags_net.high_thresh = 4 * 1024 * 1024;
  ip4_frags_net.low_thresh = 3 * 1024 * 1024;
  ip4_frags_net.timeout = 30 * HZ;
  inet_frags_init_net(&ip4_frags_net);
  ip4_frags.hashfn = ip4_hashfn;
  ip4_frags.constructor = ip4_frag_init;
  ip4_frags.destructor = ip4_frag_free;
  ip4_frags.skb_free = nullptr;
  ip4_frags.qsize = sizeof(ipq);
  ip4_frags.match = ip4_frag_match;
  ip4_frags.frag_expire = ip_expire;
  ip4_frags.secret_interval = 10 * 60 * HZ;
  inet_frags_init(&ip4_frags);
  return 0;
}

int ip_frag_mem(net*) { return sum_frag_mem_limit(&ip4_frags_net); }
int ip_frag_nqueues(net*) { return ip4_frags_net.nqueues; }

}  // namespace zelvo
