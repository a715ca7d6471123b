// IPsec output: a packet on a bundle passes through each entry's
// association in turn (room made, transport header inserted, lifetime and
// sequence counted, the type's transform applied) and leaves on the plain
// route the bundle ends in.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net/xfrm_dst.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Room in front for the bundle's headers and the link-layer header of the
// device the packet leaves by, and behind for what that device needs.
// A clone gets a private data area too, since the headers are written
// into it.
int make_room(sk_buff* skb, const dst_entry* dst) {
  int nhead = static_cast<int>(dst->header_len + ll_reserved_space(dst->dev)) - skb_headroom(skb);
  int tailroom = skb_is_nonlinear(skb) ? 0 : skb_tailroom(skb);
  int ntail = static_cast<int>(dst->dev->needed_tailroom) - tailroom;
  if (nhead <= 0 && ntail <= 0 && !skb_cloned(skb)) return 0;
  return pskb_expand_head(skb, nhead > 0 ? nhead : 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
}

// Counts the packet against the association and takes its next sequence
// number; an association no longer valid (or past its hard limit, or out
// of numbers) refuses it.
int account(xfrm_state* x, sk_buff* skb) {
  spin_guard_bh g(&x->lock);
  if (x->sa_state != XFRM_STATE_VALID) return -EINVAL;
  int err = xfrm_state_check_expire(x);
  if (!err) err = xfrm_replay_ops_of(x)->overflow(x, skb);
  if (err) return err;
  x->usage.bytes += skb->len;
  x->usage.packets++;
  return 0;
}

// Transport mode without a bound mode: the IP header moves to the front
// and the room for the association's header opens right behind it.
void open_transport_room(sk_buff* skb, u32 header_bytes) {
  u32 ihl = ip_hdrlen(skb);
  u8* old_nh = skb_network_header(skb);
  skb_push(skb, header_bytes);
  memmove(skb->data, old_nh, ihl);
  skb_reset_network_header(skb);
  skb->transport_header = static_cast<u16>(skb->network_header + ihl);
}

// Tunnel mode without a bound mode: a new IPv4 header from the tunnel's
// near end to its far end goes in front, the room for the association's
// header behind it, and the whole inner packet after that. The outer
// header names the inner one as IP in IP until the transform has taken
// that as its next header.
void open_tunnel_room(xfrm_state* x, sk_buff* skb) {
  const iphdr* inner = ip_hdr(skb);
  u8 tos = inner->tos, ttl = inner->ttl;
  u16 df = inner->frag_off & cpu_to_be16(IP_DF);
  skb_push(skb, sizeof(iphdr) + x->header_bytes);
  skb_reset_network_header(skb);
  skb->transport_header = static_cast<u16>(skb->network_header + sizeof(iphdr));
  iphdr* top = ip_hdr(skb);
  memset(top, 0, sizeof(*top));
  top->ihl_version = 0x45;
  top->tos = tos;
  top->frag_off = df;
  top->ttl = ttl;
  top->protocol = IPPROTO_IPIP;
  top->saddr = x->source_addr;
  top->daddr = x->dest_addr;
  ip_select_ident(top, reinterpret_cast<ipv4_route*>(to_xfrm_dst(skb_dst(skb))->after), nullptr);
}

// The association's mode readies the packet for its transform.
int mode_output(xfrm_state* x, sk_buff* skb) {
  if (x->outer_encap) return x->outer_encap->output(x, skb);
  if (x->mode == XFRM_MODE_TUNNEL) open_tunnel_room(x, skb);
  else if (x->mode == XFRM_MODE_TRANSPORT) open_transport_room(skb, x->header_bytes);
  else return -EINVAL;
  return 0;
}

// The packet moves on to the route after its current one: 0, or
// -EHOSTUNREACH when the bundle ends early.
int step_route(sk_buff* skb) {
  dst_entry* dst = skb_dst(skb);
  dst_entry* next = dst->child ? dst->child : to_xfrm_dst(dst)->after;
  if (!next) return -EHOSTUNREACH;
  dst_clone(next);
  skb_dst_drop(skb);
  skb_dst_set(skb, next);
  return 0;
}

int finish_state(xfrm_state* x, sk_buff* skb, int err) {
  if (err) return err;
  // Without a bound mode the outer header names the transform's protocol
  // once the transform took the inner one as its next header.
  if (!x->outer_encap) ip_hdr(skb)->protocol = x->protocol;
  return step_route(skb);
}

int transform(xfrm_state* x, sk_buff* skb) {
  int err = make_room(skb, skb_dst(skb));
  if (!err) err = mode_output(x, skb);
  if (!err) err = account(x, skb);
  if (err) return err;
  skb_dst_force(skb);
  return x->transform && x->transform->output ? x->transform->output(x, skb) : -EINVAL;
}

}  // namespace

int xfrm_output_stage(sk_buff* skb, int err) {
  auto* x = static_cast<xfrm_state*>(skb_dst(skb)->xfrm);
  if (err > 0) err = transform(x, skb);
  while (err != -EINPROGRESS) {
    err = finish_state(x, skb, err);
    if (err) {
      kfree_skb(skb);
      return err;
    }
    // Transport-mode associations are applied back to back; a tunnel
    // first needs the IP layer's work on the packet so far.
    x = static_cast<xfrm_state*>(skb_dst(skb)->xfrm);
    if (!x || xfrm_outer_is_tunnel(x)) return 0;
    err = transform(x, skb);
  }
  return err;
}

int xfrm_output_resume(sk_buff* skb, int err) {
  for (;;) {
    err = xfrm_output_stage(skb, err);
    if (err == -EINPROGRESS) return 0;  // the type resumes through here
    if (err) return err;
    dst_entry* dst = skb_dst(skb);
    err = dst->ops->local_out(skb);  // header length and checksum for what follows
    if (err != 1) return err;
    if (!dst->xfrm) return dst->output(skb);
    err = 1;
  }
}

namespace {

// Each segment of an offloaded packet is transformed on its own; the
// first failure drops the segments after it.
int output_segments(sk_buff* skb) {
  sk_buff* segs = __skb_gso_segment(skb, 0, true);
  kfree_skb(skb);
  if (IS_ERR(segs)) return static_cast<int>(PTR_ERR(segs));
  while (segs) {
    sk_buff* next = segs->next;
    segs->next = nullptr;
    int err = xfrm_output_resume(segs, 1);
    if (err) {
      kfree_skb_list(next);
      return err;
    }
    segs = next;
  }
  return 0;
}

}  // namespace

int xfrm_output(sk_buff* skb) {
  if (skb_is_gso(skb)) return output_segments(skb);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    int err = skb_checksum_help(skb);
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  return xfrm_output_resume(skb, 1);
}

int xfrm_inner_extract_output(xfrm_state* x, sk_buff* skb) {
  xfrm_mode* inner = x->inner_encap;
  if (x->selector.family == 0) {
    u16 route_family = skb_dst(skb)->ops->family;
    bool same = (route_family == 2 || route_family == 10) && route_family == x->family;
    inner = same ? x->inner_encap : x->inner_encap_other;
  }
  if (!inner) return -EAFNOSUPPORT;
  return inner->family_record->extract_output(x, skb);
}

}  // namespace zelvo
