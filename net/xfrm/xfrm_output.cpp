// IPsec output: a packet on a bundle passes through each entry's
// association in turn (room made, transport header inserted, lifetime and
// sequence counted, the type's transform applied) and leaves on the plain
// route the bundle ends in.
#include <zelvo/errno.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net/xfrm_dst.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// A private data area with room in front for the transform's header and
// the link-layer header of the device the packet leaves by.
int make_room(sk_buff* skb, const dst_entry* dst, u32 header_len) {
  int need = static_cast<int>(header_len + ll_reserved_space(dst->dev)) - static_cast<int>(skb_headroom(skb));
  if (need <= 0 && !skb_cloned(skb)) return 0;
  return pskb_expand_head(skb, need > 0 ? need : 0, 0, GFP_ATOMIC);
}

// Counts the packet against the association and takes its next sequence
// number; an association no longer valid (or past its hard limit, or out
// of numbers) refuses it.
int account(xfrm_state* x, sk_buff* skb) {
  spin_guard_bh g(&x->lock);
  if (x->km_state != XFRM_STATE_VALID) return -EINVAL;
  int err = xfrm_state_check_expire(x);
  if (!err) err = xfrm_replay_ops_of(x)->overflow(x, skb);
  if (err) return err;
  x->curlft.bytes += skb->len;
  x->curlft.packets++;
  return 0;
}

// Transport mode: the IP header moves to the front and the room for the
// association's header opens right behind it.
void open_transport_room(sk_buff* skb, u32 header_len) {
  u32 ihl = ip_hdrlen(skb);
  u8* old_nh = skb_network_header(skb);
  skb_push(skb, header_len);
  memmove(skb->data, old_nh, ihl);
  skb_reset_network_header(skb);
  skb->transport_header = static_cast<u16>(skb->network_header + ihl);
}

// Tunnel mode: a new IPv4 header from the tunnel's near end to its far
// end goes in front, the room for the association's header behind it, and
// the whole inner packet after that. The outer header names the inner
// one as IP in IP until the transform has taken that as its next header.
void open_tunnel_room(xfrm_state* x, sk_buff* skb) {
  const iphdr* inner = ip_hdr(skb);
  u8 tos = inner->tos, ttl = inner->ttl;
  u16 df = inner->frag_off & cpu_to_be16(IP_DF);
  skb_push(skb, sizeof(iphdr) + x->header_len);
  skb_reset_network_header(skb);
  skb->transport_header = static_cast<u16>(skb->network_header + sizeof(iphdr));
  iphdr* top = ip_hdr(skb);
  memset(top, 0, sizeof(*top));
  top->ihl_version = 0x45;
  top->tos = tos;
  top->frag_off = df;
  top->ttl = ttl;
  top->protocol = IPPROTO_IPIP;
  top->saddr = x->saddr;
  top->daddr = x->daddr;
  ip_select_ident(top, reinterpret_cast<ipv4_route*>(to_xfrm_dst(skb_dst(skb))->after), nullptr);
}

int apply(xfrm_state* x, sk_buff* skb) {
  int err = make_room(skb, skb_dst(skb), xfrm_state_overhead(x));
  if (!err) err = account(x, skb);
  if (err) return err;
  if (x->mode == XFRM_MODE_TUNNEL) open_tunnel_room(x, skb);
  else open_transport_room(skb, x->header_len);
  err = x->type && x->type->output ? x->type->output(x, skb) : -EINVAL;
  if (err) return err;
  ip_hdr(skb)->protocol = x->proto;
  return 0;
}

}  // namespace

int xfrm_output(sk_buff* skb) {
  skb_dst_force(skb);
  for (;;) {
    dst_entry* dst = skb_dst(skb);
    auto* x = static_cast<xfrm_state*>(dst->xfrm);
    int err = apply(x, skb);
    if (err) {
      kfree_skb(skb);
      return err;
    }
    // On to the next entry, or to the plain route after the last one.
    dst_entry* next = dst_clone(dst->child ? dst->child : to_xfrm_dst(dst)->after);
    skb_dst_drop(skb);
    skb_dst_set(skb, next);
    err = next->ops->local_out(skb);  // header length and checksum for what follows
    if (err != 1) return err;
    if (!next->xfrm) return next->output(skb);
  }
}

}  // namespace zelvo
