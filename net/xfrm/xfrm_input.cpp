// IPsec input: a received packet is taken through each association its
// IPsec headers name, in order; the associations used are recorded in the
// packet's security path for the inbound policy check.
#include <zelvo/errno.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

static_assert(sizeof(inet_skb_parm) <= XFRM_SKB_CB_OFFSET);
static_assert(XFRM_SKB_CB_OFFSET + sizeof(xfrm_skb_cb) <= sizeof(sk_buff::cb));

xfrm_skb_cb* XFRM_SKB_CB(sk_buff* skb) { return reinterpret_cast<xfrm_skb_cb*>(skb->cb + XFRM_SKB_CB_OFFSET); }

secpath* skb_sec_path(const sk_buff* skb) { return skb->sp; }

namespace {

kmem_cache* secpath_cachep;

}  // namespace

void xfrm_input_init() {
  // Start-up runs again in tests; the cache is made once.
  if (!secpath_cachep)
    secpath_cachep = kmem_cache_create("secpath_cache", sizeof(secpath), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

secpath* secpath_dup(const secpath* src) {
  auto* sp = static_cast<secpath*>(kmem_cache_zalloc(secpath_cachep, GFP_ATOMIC));
  if (!sp) return nullptr;
  if (src) {
    memcpy(sp, src, sizeof(*sp));
    for (int i = 0; i < sp->len; ++i) atomic_inc(&sp->xvec[i]->refcnt);
  }
  atomic_set(&sp->refcnt, 1);
  return sp;
}

void __secpath_destroy(secpath* sp) {
  for (int i = 0; i < sp->len; ++i) xfrm_state_put(sp->xvec[i]);
  kmem_cache_free(secpath_cachep, sp);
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
  secpath* sp = secpath_dup(skb->sp);
  if (!sp) return false;
  secpath_put(skb->sp);
  skb->sp = sp;
  return true;
}

int drop(sk_buff* skb) {
  kfree_skb(skb);
  return 0;
}

// Whether the association may take the packet: valid, reached the way it
// expects, not a replay and within its lifetime.
bool state_admits(xfrm_state* x, sk_buff* skb, u32 seq, int encap_type) {
  spin_guard_bh g(&x->lock);
  int expected = x->udp_encap ? x->udp_encap->encap_type : 0;
  if (x->sa_state != XFRM_STATE_VALID || encap_type != expected) return false;
  if (xfrm_replay_ops_of(x)->check(x, skb, seq)) return false;
  return xfrm_state_check_expire(x) == 0;
}

// After the transform: a failure counted, the window moved past the
// packet and the packet counted. False when the packet is to be dropped.
bool state_accepts(xfrm_state* x, sk_buff* skb, int nexthdr, u32 seq) {
  spin_guard_bh g(&x->lock);
  if (nexthdr <= 0) {
    if (nexthdr == -EBADMSG) x->counters.integrity_failed++;
    return false;
  }
  // The window may have moved while the packet was being opened (on
  // another CPU, or during an asynchronous transform).
  if (xfrm_replay_ops_of(x)->recheck(x, skb, seq)) return false;
  xfrm_replay_ops_of(x)->advance(x, seq);
  x->usage.bytes += skb->len;
  x->usage.packets++;
  return true;
}

// Where a received packet stands between two associations.
struct input_position {
  u32 daddr;
  u16 family;
  u32 spi;
  u32 seq;
  int nexthdr;
  int encap_type;
  int async;  // a transform before completed asynchronously: nobody waits for the result
};

int input_after_transform(sk_buff* skb, xfrm_state* x, int nexthdr, u32 seq, int async);

// The association the packet's IPsec header names, its checks, and its
// transform: the packet's result.
int input_through_state(sk_buff* skb, const input_position& at) {
  secpath* sp = skb->sp;
  if (sp->len == XFRM_MAX_DEPTH) return drop(skb);
  xfrm_state* x = xfrm_state_lookup(nullptr, skb->mark, at.daddr, at.spi, static_cast<u8>(at.nexthdr), at.family);
  if (!x) return drop(skb);
  sp->xvec[sp->len++] = x;  // the path keeps the lookup's reference
  if (!state_admits(x, skb, at.seq, at.encap_type)) return drop(skb);
  XFRM_SKB_CB(skb)->seq = at.seq;
  XFRM_SKB_CB(skb)->seq_hi = cpu_to_be32(xfrm_replay_seqhi(x, at.seq));
  skb_dst_force(skb);
  int nexthdr = x->transform && x->transform->input ? x->transform->input(x, skb) : -EINVAL;
  if (nexthdr == -EINPROGRESS) return 0;  // the type resumes through xfrm_input_resume
  return input_after_transform(skb, x, nexthdr, at.seq, at.async);
}

// The inner packet through the association's mode: 0 or an error.
int inner_mode_input(xfrm_state* x, sk_buff* skb, int nexthdr) {
  if (!x->inner_encap) return xfrm4_builtin_mode_input(x, skb);
  xfrm_mode* inner = xfrm_inner_mode_for_input(x, nexthdr);
  return inner ? inner->input(x, skb) : -EAFNOSUPPORT;
}

int transport_finish(xfrm_state* x, sk_buff* skb, int nexthdr, int async) {
  xfrm_mode* inner = x->inner_encap ? xfrm_inner_mode_for_input(x, nexthdr) : nullptr;
  if (inner && inner->family_record->transport_finish) return inner->family_record->transport_finish(skb, async);
  return xfrm4_transport_finish(skb, async);
}

int input_after_transform(sk_buff* skb, xfrm_state* x, int nexthdr, u32 seq, int async) {
  if (!state_accepts(x, skb, nexthdr, seq)) return drop(skb);
  XFRM_MODE_SKB_CB(skb)->protocol = static_cast<u8>(nexthdr);
  if (inner_mode_input(x, skb, nexthdr)) return drop(skb);
  // A tunnel ends the loop here: IPsec headers inside the inner packet
  // are taken when it arrives again.
  if (xfrm_outer_is_tunnel(x)) {
    skb_dst_drop(skb);
    netif_rx(skb);
    return 0;
  }
  // Transport mode: another IPsec header may follow, for this host too.
  input_position next{x->dest_addr, x->outer_encap ? static_cast<u16>(x->outer_encap->family_record->family) : x->family,
                      0, 0, nexthdr, 0, async};  // only the outermost association may be reached through UDP
  int more = xfrm_parse_spi(skb, static_cast<u8>(nexthdr), &next.spi, &next.seq);
  if (more < 0) return drop(skb);
  if (more == 0) return input_through_state(skb, next);
  return transport_finish(x, skb, nexthdr, async);
}

}  // namespace

int xfrm_input(sk_buff* skb, int nexthdr, u32 spi, int encap_type) {
  if (encap_type < 0) {
    // Resumed after an asynchronous transform of the path's last association.
    secpath* sp = skb->sp;
    return input_after_transform(skb, sp->xvec[sp->len - 1], nexthdr, XFRM_SKB_CB(skb)->seq, 1);
  }
  if (!own_sec_path(skb)) return drop(skb);
  input_position at{0, static_cast<u16>(XFRM_SKB_CB(skb)->header.in.family), spi, 0, nexthdr, encap_type, 0};
  memcpy(&at.daddr, skb_network_header(skb) + XFRM_SKB_CB(skb)->header.in.daddroff, 4);
  if (!spi && xfrm_parse_spi(skb, static_cast<u8>(nexthdr), &at.spi, &at.seq)) return drop(skb);
  return input_through_state(skb, at);
}

int xfrm_input_resume(sk_buff* skb, int nexthdr) { return xfrm_input(skb, nexthdr, 0, -1); }

// The next header of IPv6 carried in IP.
constexpr int IPV6_IN_IP = 41;

xfrm_mode* xfrm_inner_mode_for_input(xfrm_state* x, int nexthdr) {
  if (x->selector.family != 0) return x->inner_encap;
  bool same_family = (nexthdr == IPPROTO_IPIP && x->family == 2) || (nexthdr == IPV6_IN_IP && x->family == 10);
  return same_family ? x->inner_encap : x->inner_encap_other;
}

int xfrm_prepare_input(xfrm_state* x, sk_buff* skb) {
  int err = x->outer_encap->family_record->extract_input(x, skb);
  if (err) return err;
  xfrm_mode* inner = xfrm_inner_mode_for_input(x, XFRM_MODE_SKB_CB(skb)->protocol);
  if (!inner) return -EAFNOSUPPORT;
  skb->protocol = inner->family_record->eth_proto;
  return inner->strip_header(x, skb);
}

}  // namespace zelvo
