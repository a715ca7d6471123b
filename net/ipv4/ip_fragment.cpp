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
#include <zelvo/net/icmp.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

namespace zelvo {

int sysctl_ipfrag_high_thresh = 4 * 1024 * 1024;
int sysctl_ipfrag_low_thresh = 3 * 1024 * 1024;
int sysctl_ipfrag_time = 30 * HZ;

namespace {

constexpr int IPQ_HASHSZ = 64;
constexpr u8 INET_FRAG_LAST_IN = 1, INET_FRAG_FIRST_IN = 2, INET_FRAG_COMPLETE = 4;
// The combined TOS of a datagram's fragments, by the set of ECN codepoints
// seen: 0xFF drops a mix of ECN-capable and not capable fragments.
constexpr u8 ip4_frag_ecn_table[16] = {0, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 3, 0xFF, 3, 0xFF, 3, 0xFF};

struct ipq {
  list_head hash_link;
  list_head lru;
  timer_list timer;
  sk_buff* fragments;  // sorted by offset, linked through next
  int len;             // the datagram's data length as far as known
  int meat;            // bytes received
  int mem;             // true sizes held
  u8 last_in;
  u8 ecn;
  u16 max_df_size;
  u32 user;
  u32 saddr;
  u32 daddr;
  u16 id;
  u8 protocol;
  int iif;
  u32 stamp;
};

// The offset of a queued fragment, kept behind the IP control block.
struct frag_cb {
  inet_skb_parm h;
  int offset;
};
frag_cb* FRAG_CB(sk_buff* skb) { return reinterpret_cast<frag_cb*>(skb->cb); }

spinlock ipfrag_lock;
list_head ipq_hash[IPQ_HASHSZ];
list_head ipq_lru = {&ipq_lru, &ipq_lru};
u32 ipfrag_rnd;
int frag_mem;
int frag_nqueues;

u32 ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot) {
  u32 h = (static_cast<u32>(id) << 16 | prot) ^ ipfrag_rnd;
  h = h * 0x9E3779B1u ^ saddr;
  h = h * 0x9E3779B1u ^ daddr;
  h *= 0x9E3779B1u;
  return (h >> 16) & (IPQ_HASHSZ - 1);
}

u8 ip4_frag_ecn(u8 tos) { return static_cast<u8>(1 << (tos & 3)); }

void frag_kfree(ipq* q, sk_buff* skb) {
  q->mem -= static_cast<int>(skb->truesize);
  frag_mem -= static_cast<int>(skb->truesize);
  kfree_skb(skb);
}

// Unhashes the queue (the caller holds ipfrag_lock); its fragments stay.
void ipq_kill(ipq* q) {
  if (q->last_in & INET_FRAG_COMPLETE) return;
  del_timer(&q->timer);
  list_del(&q->hash_link);
  list_del(&q->lru);
  q->last_in |= INET_FRAG_COMPLETE;
  frag_nqueues--;
}

void ipq_destroy(ipq* q) {
  for (sk_buff* fp = q->fragments; fp;) {
    sk_buff* next = fp->next;
    fp->next = nullptr;
    frag_kfree(q, fp);
    fp = next;
  }
  kfree(q);
}

void ip_expire(unsigned long data) {
  auto* q = reinterpret_cast<ipq*>(data);
  sk_buff* head = nullptr;
  {
    spin_guard g(&ipfrag_lock);
    if (q->last_in & INET_FRAG_COMPLETE) return;
    ipq_kill(q);
    ip_stats_inc(IPSTATS_MIB_REASMTIMEOUT);
    ip_stats_inc(IPSTATS_MIB_REASMFAILS);
    if ((q->last_in & INET_FRAG_FIRST_IN) && q->fragments) {
      head = q->fragments;
      q->fragments = head->next;
      head->next = nullptr;
      q->mem -= static_cast<int>(head->truesize);
      frag_mem -= static_cast<int>(head->truesize);
    }
    ipq_destroy(q);
  }
  if (!head) return;
  // Tell the sender, about the first fragment routed again as received.
  net_device* dev = dev_get_by_index(&init_net, FRAG_CB(head)->h.iif);
  if (dev) {
    head->dev = dev;
    skb_push(head, static_cast<u32>(head->data - skb_network_header(head)));
    const iphdr* iph = ip_hdr(head);
    skb_dst_drop(head);
    if (!ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, dev))
      icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
    dev_put(dev);
  }
  kfree_skb(head);
}

// Kills the oldest queues while the memory held is above the high threshold.
void ip_evictor() {
  if (frag_mem <= sysctl_ipfrag_high_thresh) return;
  while (frag_mem > sysctl_ipfrag_low_thresh && !list_empty(&ipq_lru)) {
    ipq* q = list_first_entry(&ipq_lru, ipq, lru);
    ipq_kill(q);
    ipq_destroy(q);
    ip_stats_inc(IPSTATS_MIB_REASMFAILS);
  }
}

ipq* ip_find(const iphdr* iph, u32 user) {
  u32 hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
  ipq* q;
  list_for_each_entry(q, &ipq_hash[hash], hash_link) {
    if (q->id == iph->id && q->saddr == iph->saddr && q->daddr == iph->daddr && q->protocol == iph->protocol &&
        q->user == user)
      return q;
  }
  q = static_cast<ipq*>(kzalloc(sizeof(ipq), GFP_ATOMIC));
  if (!q) return nullptr;
  q->id = iph->id;
  q->saddr = iph->saddr;
  q->daddr = iph->daddr;
  q->protocol = iph->protocol;
  q->user = user;
  q->ecn = ip4_frag_ecn(iph->tos);
  setup_timer(&q->timer, ip_expire, reinterpret_cast<unsigned long>(q));
  mod_timer(&q->timer, jiffies + static_cast<u32>(sysctl_ipfrag_time));
  list_add(&q->hash_link, &ipq_hash[hash]);
  list_add_tail(&q->lru, &ipq_lru);
  frag_nqueues++;
  return q;
}

// Joins the complete queue into one packet that replaces *pskb.
int ip_frag_reasm(ipq* q, sk_buff** pskb) {
  ipq_kill(q);
  u8 ecn = ip4_frag_ecn_table[q->ecn];
  if (ecn == 0xFF) return -EINVAL;
  sk_buff* first = q->fragments;
  u32 ihlen = ip_hdrlen(first);
  u32 len = ihlen + static_cast<u32>(q->len);
  if (len > 65535) {
    printk(KERN_INFO "IPv4: Oversized IP packet from %pI4\n", &q->saddr);
    return -E2BIG;
  }
  sk_buff* completing = *pskb;
  u32 room = static_cast<u32>(skb_headroom(completing));
  sk_buff* head = alloc_skb(room + len, GFP_ATOMIC);
  if (!head) return -ENOMEM;
  skb_reserve(head, static_cast<int>(room));
  skb_reset_network_header(head);
  u8* p = skb_put(head, len);
  memcpy(p, skb_network_header(first), ihlen);
  for (sk_buff* fp = q->fragments; fp; fp = fp->next)
    memcpy(p + ihlen + FRAG_CB(fp)->offset, fp->data, fp->len);
  head->transport_header = static_cast<u16>(head->network_header + ihlen);
  head->dev = completing->dev;
  head->protocol = completing->protocol;
  head->pkt_type = completing->pkt_type;
  head->mark = completing->mark;
  head->tstamp = completing->tstamp;
  head->skb_iif = completing->skb_iif;
  skb_dst_copy(head, completing);
  *IPCB(head) = FRAG_CB(first)->h;
  IPCB(head)->frag_max_size = q->max_df_size;
  iphdr* iph = ip_hdr(head);
  iph->frag_off = q->max_df_size ? cpu_to_be16(IP_DF) : 0;
  iph->tot_len = cpu_to_be16(static_cast<u16>(len));
  iph->tos |= ecn;
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl());
  kfree_skb(completing);
  *pskb = head;
  ip_stats_inc(IPSTATS_MIB_REASMOKS);
  return 0;
}

// Puts a fragment (its header pulled off) into its queue; 0 with the whole
// datagram in *pskb, -EINPROGRESS when it was kept, else an error (the
// fragment is then freed).
int ip_frag_queue(ipq* q, sk_buff** pskb) {
  sk_buff* skb = *pskb;
  if (q->last_in & INET_FRAG_COMPLETE) return -ENOENT;
  const iphdr* iph = ip_hdr(skb);
  u16 flags = be16_to_cpu(iph->frag_off);
  int offset = (flags & IP_OFFSET) << 3;
  u32 ihl = ip_hdrlen(skb);
  int end = offset + static_cast<int>(skb->len) - static_cast<int>(ihl);
  if (end < offset) return -EINVAL;

  if (!(flags & IP_MF)) {
    if (end < q->len || ((q->last_in & INET_FRAG_LAST_IN) && end != q->len)) return -EINVAL;
    q->last_in |= INET_FRAG_LAST_IN;
    q->len = end;
  } else {
    end &= ~7;
    if (end > q->len) {
      if (q->last_in & INET_FRAG_LAST_IN) return -EINVAL;
      q->len = end;
    }
  }
  if (end == offset) return -EINVAL;
  if (end > 65535) return -E2BIG;
  __skb_pull(skb, ihl);
  skb_trim(skb, static_cast<u32>(end - offset));

  // Where it goes: after the last fragment starting before it.
  sk_buff* prev = nullptr;
  sk_buff* next = q->fragments;
  while (next && FRAG_CB(next)->offset < offset) {
    prev = next;
    next = next->next;
  }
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
      q->meat -= i;
      break;
    }
    sk_buff* free_it = next;
    next = next->next;
    if (prev) prev->next = next;
    else q->fragments = next;
    q->meat -= static_cast<int>(free_it->len);
    free_it->next = nullptr;
    frag_kfree(q, free_it);
  }
  FRAG_CB(skb)->offset = offset;
  skb->next = next;
  if (prev) prev->next = skb;
  else q->fragments = skb;
  q->iif = skb->dev ? skb->dev->ifindex : 0;
  q->stamp = jiffies;
  q->meat += static_cast<int>(skb->len);
  q->ecn |= ip4_frag_ecn(ip_hdr(skb)->tos);
  q->mem += static_cast<int>(skb->truesize);
  frag_mem += static_cast<int>(skb->truesize);
  if (!offset) q->last_in |= INET_FRAG_FIRST_IN;
  u32 fragsize = skb->len + ihl;
  if ((flags & IP_DF) && fragsize > q->max_df_size) q->max_df_size = static_cast<u16>(fragsize);

  if (q->last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && q->meat == q->len) {
    // The completing fragment stays queued and is replaced by the datagram.
    sk_buff* keep = skb_clone(skb, GFP_ATOMIC);
    if (!keep) return -ENOMEM;
    int err = ip_frag_reasm(q, &keep);
    if (err) {
      kfree_skb(keep);
      *pskb = nullptr;
      return err;
    }
    *pskb = keep;
    return 0;
  }
  skb_dst_drop(skb);
  list_del(&q->lru);
  list_add_tail(&q->lru, &ipq_lru);
  return -EINPROGRESS;
}

}  // namespace

int ip_defrag(sk_buff** pskb, u32 user) {
  ip_stats_inc(IPSTATS_MIB_REASMREQDS);
  spin_lock_bh(&ipfrag_lock);
  ip_evictor();
  ipq* q = ip_find(ip_hdr(*pskb), user);
  if (!q) {
    spin_unlock_bh(&ipfrag_lock);
    ip_stats_inc(IPSTATS_MIB_REASMFAILS);
    kfree_skb(*pskb);
    *pskb = nullptr;
    return -ENOMEM;
  }
  sk_buff* skb = *pskb;
  int ret = ip_frag_queue(q, pskb);
  bool done = q->last_in & INET_FRAG_COMPLETE;
  if (ret != 0 && ret != -EINPROGRESS) {
    // A refused fragment is freed (unless the queue already owns it).
    if (*pskb == skb) kfree_skb(skb);
    *pskb = nullptr;
    if (done) ip_stats_inc(IPSTATS_MIB_REASMFAILS);
  }
  if (done) ipq_destroy(q);
  spin_unlock_bh(&ipfrag_lock);
  if (ret == -EINPROGRESS) *pskb = nullptr;
  return ret;
}

int ipfrag_init() {
  static bool done;
  if (done) return 0;
  done = true;
  for (auto& head : ipq_hash) INIT_LIST_HEAD(&head);
  get_random_bytes(&ipfrag_rnd, sizeof ipfrag_rnd);
  return 0;
}

int ip_frag_mem(net*) { return frag_mem > 0 ? frag_mem : 0; }
int ip_frag_nqueues(net*) { return frag_nqueues; }

}  // namespace zelvo
