// IPsec input: a received packet is taken through each association its
// IPsec headers name, in order; the associations used are recorded in the
// packet's security path for the inbound policy check.
#include <zelvo/errno.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

static_assert(sizeof(inet_skb_parm) <= XFRM_SKB_CB_OFFSET);
static_assert(XFRM_SKB_CB_OFFSET + sizeof(xfrm_skb_cb) <= sizeof(sk_buff::cb));

xfrm_skb_cb* XFRM_SKB_CB(sk_buff* skb) { return reinterpret_cast<xfrm_skb_cb*>(skb->cb + XFRM_SKB_CB_OFFSET); }

sec_path* skb_sec_path(const sk_buff* skb) { return skb->sp; }

sec_path* secpath_dup(const sec_path* src) {
  auto* sp = static_cast<sec_path*>(kzalloc(sizeof(sec_path), GFP_ATOMIC));
  if (!sp) return nullptr;
  if (src) {
    memcpy(sp, src, sizeof(*sp));
    for (int i = 0; i < sp->len; ++i) atomic_inc(&sp->xvec[i]->refcnt);
  }
  atomic_set(&sp->refcnt, 1);
  return sp;
}

void __secpath_destroy(sec_path* sp) {
  for (int i = 0; i < sp->len; ++i) xfrm_state_put(sp->xvec[i]);
  kfree(sp);
}

int xfrm_parse_spi(sk_buff* skb, u8 nexthdr, u32* spi, u32* seq) {
  u32 need, spi_at;
  switch (nexthdr) {
    case IPPROTO_AH:
      need = 12, spi_at = 4;
      break;
    case IPPROTO_ESP:
      need = 8, spi_at = 0;
      break;
    case IPPROTO_COMP:
      need = 4, spi_at = 0;
      break;
    default:
      return 1;
  }
  const u8* th = skb_transport_header(skb);
  s64 beyond = th + need - skb->data;
  if (beyond > 0 && !pskb_may_pull(skb, static_cast<unsigned>(beyond))) return -EINVAL;
  th = skb_transport_header(skb);
  if (nexthdr == IPPROTO_COMP) {
    // The 16-bit index stands for the SPI; compressed packets carry no sequence.
    *spi = cpu_to_be32(static_cast<u32>(th[2] << 8 | th[3]));
    *seq = 0;
    return 0;
  }
  memcpy(spi, th + spi_at, 4);
  memcpy(seq, th + spi_at + 4, 4);
  return 0;
}

namespace {

// The packet's own path, copied first when it has none or shares it.
bool own_sec_path(sk_buff* skb) {
  if (skb->sp && atomic_read(&skb->sp->refcnt) == 1) return true;
  sec_path* sp = secpath_dup(skb->sp);
  if (!sp) return false;
  secpath_put(skb->sp);
  skb->sp = sp;
  return true;
}

// Whether the association may take the packet: valid, reached the way it
// expects, not a replay and within its lifetime.
bool state_admits(xfrm_state* x, sk_buff* skb, u32 seq, int encap_type) {
  spin_guard_bh g(&x->lock);
  int expected = x->encap ? x->encap->encap_type : 0;
  if (x->km_state != XFRM_STATE_VALID || encap_type != expected) return false;
  if (xfrm_replay_ops_of(x)->check(x, skb, seq)) return false;
  return xfrm_state_check_expire(x) == 0;
}

}  // namespace

int xfrm_input(sk_buff* skb, int nexthdr, u32 spi, int encap_type) {
  u32 seq = 0;
  u32 daddr;
  memcpy(&daddr, skb_network_header(skb) + XFRM_SKB_CB(skb)->daddroff, 4);
  if (!own_sec_path(skb)) goto drop;
  if (!spi && xfrm_parse_spi(skb, static_cast<u8>(nexthdr), &spi, &seq)) goto drop;
  for (;;) {
    sec_path* sp = skb->sp;
    if (sp->len == XFRM_MAX_DEPTH) goto drop;
    xfrm_state* x = xfrm_state_lookup(nullptr, daddr, spi, static_cast<u8>(nexthdr));
    if (!x) goto drop;
    sp->xvec[sp->len++] = x;  // the path keeps the lookup's reference
    if (!state_admits(x, skb, seq, encap_type)) goto drop;
    XFRM_SKB_CB(skb)->seq = seq;
    XFRM_SKB_CB(skb)->seq_hi = cpu_to_be32(xfrm_replay_seqhi(x, seq));
    skb_dst_force(skb);
    nexthdr = x->type && x->type->input ? x->type->input(x, skb) : -EINVAL;
    if (nexthdr <= 0) goto drop;
    encap_type = 0;  // only the outermost association may be reached through UDP
    {
      spin_guard_bh g(&x->lock);
      // The window may have moved while the packet was being opened.
      if (xfrm_replay_ops_of(x)->recheck(x, skb, seq)) goto drop;
      xfrm_replay_ops_of(x)->advance(x, seq);
      x->curlft.bytes += skb->len;
      x->curlft.packets++;
    }
    // A tunnel ends the loop here: IPsec headers inside the inner packet
    // are taken when it arrives again.
    if (x->mode == XFRM_MODE_TUNNEL) return xfrm4_tunnel_input(skb, nexthdr);
    if (x->mode != XFRM_MODE_TRANSPORT) goto drop;
    daddr = x->daddr;
    skb_reset_transport_header(skb);
    int more = xfrm_parse_spi(skb, static_cast<u8>(nexthdr), &spi, &seq);
    if (more < 0) goto drop;
    if (more == 1) return xfrm4_transport_finish(skb, nexthdr);
  }
drop:
  kfree_skb(skb);
  return 0;
}

}  // namespace zelvo
