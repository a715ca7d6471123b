// Segmentation of IPv4 super-packets for devices that cannot cut them:
// the transport's handler (by protocol number) cuts the payload, and each
// piece gets its own IP header fields here. UDP's pieces are fragments of
// one datagram; other protocols' are packets of their own. On receive,
// IPv4 decides which held packets a new packet may join (same addresses
// and protocol, no options or fragments, consecutive identifications)
// and the transport's handler merges it.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net/udp.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/netdevice_gro.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>

namespace zelvo {

const inet_offload* inet_offloads[IPPROTO_MAX];

int inet_add_offload(const inet_offload* prot, u8 protocol) {
  const inet_offload* expected = nullptr;
  return __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, prot, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)
             ? 0
             : -1;
}

int inet_del_offload(const inet_offload* prot, u8 protocol) {
  const inet_offload* expected = prot;
  int ret = __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)
                ? 0
                : -1;
  synchronize_net();
  return ret;
}

namespace {

constexpr u32 INET_GSO_TYPES = SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | (1u << 3) | SKB_GSO_GRE;

sk_buff* gso_error(int err) { return static_cast<sk_buff*>(ERR_PTR(err)); }

// Takes the IP header off the front (data then at the transport header)
// once it is whole; its length, or 0 when the header is short or broken.
u32 pull_ip_header(sk_buff* skb) {
  if (!pskb_may_pull(skb, sizeof(iphdr))) return 0;
  u32 ihl = ip_hdr(skb)->ihl() * 4u;
  if (ihl < sizeof(iphdr) || !pskb_may_pull(skb, ihl)) return 0;
  __skb_pull(skb, ihl);
  skb_reset_transport_header(skb);
  return ihl;
}

const inet_offload* offload_of(u8 protocol) { return __atomic_load_n(&inet_offloads[protocol], __ATOMIC_ACQUIRE); }

int inet_gso_send_check(sk_buff* skb) {
  if (!pull_ip_header(skb)) return -EINVAL;
  const inet_offload* ops = offload_of(ip_hdr(skb)->protocol);
  return ops && ops->gso_send_check ? ops->gso_send_check(skb) : -EPROTONOSUPPORT;
}

// Fixes the IP header of every piece: UDP's pieces are the fragments of
// one datagram (same identification, offsets, more-fragments on all but
// the last); any other protocol's get consecutive identifications.
void fix_segment_headers(sk_buff* segs, u8 protocol, u16 id) {
  u32 offset = 0;
  for (sk_buff* seg = segs; seg; seg = seg->next) {
    iphdr* iph = ip_hdr(seg);
    const u32 ihl = iph->ihl() * 4u;
    if (protocol == IPPROTO_UDP) {
      iph->id = cpu_to_be16(id);
      iph->frag_off = cpu_to_be16(static_cast<u16>((offset >> 3) | (seg->next ? IP_MF : 0)));
      offset += seg->len - seg->mac_len - ihl;
    } else {
      iph->id = cpu_to_be16(id++);
    }
    iph->tot_len = cpu_to_be16(static_cast<u16>(seg->len - seg->mac_len));
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl());
  }
}

sk_buff* inet_gso_segment(sk_buff* skb, u64 features) {
  // Pieces the device cannot checksum are summed in software, which
  // needs them linear.
  if (!(features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM))) features &= ~NETIF_F_SG;
  if (skb_shinfo(skb)->gso_type & ~INET_GSO_TYPES) return gso_error(-EINVAL);
  if (!pull_ip_header(skb)) return gso_error(-EINVAL);
  const iphdr* iph = ip_hdr(skb);
  const u16 id = be16_to_cpu(iph->id);
  const u8 protocol = iph->protocol;
  sk_buff* segs = gso_error(-EPROTONOSUPPORT);
  rcu_read_lock();
  const inet_offload* ops = offload_of(protocol);
  if (ops && ops->gso_segment) segs = ops->gso_segment(skb, features);
  rcu_read_unlock();
  if (segs && !IS_ERR(segs)) fix_segment_headers(segs, protocol, id);
  return segs;
}

// Whether a held packet's IPv4 header rules out the new one joining it.
u32 held_header_differs(sk_buff* p, const iphdr* iph) {
  const iphdr* held = ip_hdr(p);
  const u16 next_id = static_cast<u16>(be16_to_cpu(held->id) + NAPI_GRO_CB(p)->count);
  return (held->ttl ^ iph->ttl) | (held->tos ^ iph->tos) | (next_id ^ be16_to_cpu(iph->id));
}

sk_buff** inet_gro_receive(sk_buff** head, sk_buff* skb) {
  napi_gro_cb* cb = NAPI_GRO_CB(skb);
  sk_buff** pp = nullptr;
  u32 flush = 1;
  const u32 off = cb->data_offset;
  const inet_offload* ops;
  if (!pskb_may_pull(skb, off + sizeof(iphdr))) goto out;
  {
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data + off);
    ops = offload_of(iph->protocol);
    if (!ops || !ops->gro_receive) goto out;
    // Only plain headers (version 4, no options) that are intact.
    if (*reinterpret_cast<const u8*>(iph) != 0x45 || ip_fast_csum(iph, 5)) goto out;
    // Nothing but the bytes received, and not a fragment: only the
    // don't-fragment flag may be set.
    flush = static_cast<u16>((be16_to_cpu(iph->tot_len) ^ (skb->len - off)) | (be16_to_cpu(iph->frag_off) ^ IP_DF));
    for (sk_buff* p = *head; p; p = p->next) {
      if (!NAPI_GRO_CB(p)->same_flow) continue;
      const iphdr* held = ip_hdr(p);
      if (held->protocol != iph->protocol || held->saddr != iph->saddr || held->daddr != iph->daddr) {
        NAPI_GRO_CB(p)->same_flow = 0;
        continue;
      }
      NAPI_GRO_CB(p)->flush |= held_header_differs(p, iph) | flush;
    }
    cb->flush |= flush;
    cb->data_offset = off + sizeof(iphdr);
    skb->transport_header = static_cast<u16>(skb->data - skb->head + cb->data_offset);
    pp = ops->gro_receive(head, skb);
  }
out:
  cb->flush |= flush;
  return pp;
}

// A merged packet's IPv4 header covers all its bytes; the transport
// finishes the rest.
int inet_gro_complete(sk_buff* skb) {
  iphdr* iph = ip_hdr(skb);
  iph->tot_len = cpu_to_be16(static_cast<u16>(skb->len - static_cast<u32>(skb_network_header(skb) - skb->data)));
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl());
  const inet_offload* ops = offload_of(iph->protocol);
  if (WARN_ON(!ops || !ops->gro_complete)) return -ENOSYS;
  return ops->gro_complete(skb);
}

packet_offload ip_packet_offload = {
    .type = cpu_to_be16(ETH_P_IP),
    .gso_segment = inet_gso_segment,
    .gso_send_check = inet_gso_send_check,
    .gro_receive = inet_gro_receive,
    .gro_complete = inet_gro_complete,
};

const inet_offload udp_offload = {
    .gso_segment = udp4_ufo_fragment,
    .gso_send_check = udp4_ufo_send_check,
};

const inet_offload tcp_offload = {
    .gso_segment = tcp_tso_segment,
    .gso_send_check = tcp_v4_gso_send_check,
    .gro_receive = tcp4_gro_receive,
    .gro_complete = tcp4_gro_complete,
};

}  // namespace

int ipv4_offload_init() {
  static bool done;  // tests bring IPv4 up more than once
  if (done) return 0;
  done = true;
  if (inet_add_offload(&udp_offload, IPPROTO_UDP) < 0)
    printk(KERN_CRIT "IPv4: %s: Cannot add UDP protocol offload\n", __func__);
  if (inet_add_offload(&tcp_offload, IPPROTO_TCP) < 0)
    printk(KERN_CRIT "IPv4: %s: Cannot add TCP protocol offlaod\n", __func__);
  dev_add_offload(&ip_packet_offload);
  return 0;
}
fs_initcall(ipv4_offload_init);

}  // namespace zelvo
