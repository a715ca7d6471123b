// Walks over the extension headers of an IPv6 packet and over the options
// of one header. Every byte is read through bounds checks: the headers
// come from the wire.
#include <zelvo/errno.h>
#include <zelvo/net/ipv6.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>

namespace zelvo {

bool ipv6_ext_hdr(u8 nexthdr) {
  return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
         nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

namespace {

// Copies len bytes at offset (from the packet's data) into to; false when
// the packet is too short or the offset negative.
bool read_packet_bytes(const sk_buff* skb, int offset, void* to, int len) {
  return offset >= 0 && skb_copy_bits(skb, offset, to, len) == 0;
}

// The offset-and-flags field of the fragment header at offset, as it lies
// in the packet.
bool read_frag_off(const sk_buff* skb, int offset, u16* field) {
  return read_packet_bytes(skb, offset + static_cast<int>(__builtin_offsetof(frag_hdr, frag_off)), field, sizeof *field);
}

bool ends_the_chain(u8 nexthdr) { return !ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE; }

}  // namespace

int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp, u16* frag_offp) {
  u8 nexthdr = *nexthdrp;
  *frag_offp = 0;
  while (ipv6_ext_hdr(nexthdr)) {
    if (nexthdr == NEXTHDR_NONE) return -1;
    ipv6_opt_hdr hp;
    if (!read_packet_bytes(skb, start, &hp, sizeof hp)) return -1;
    int hdrlen;
    if (nexthdr == NEXTHDR_FRAGMENT) {
      if (!read_frag_off(skb, start, frag_offp)) return -1;
      // A later fragment: what follows is not here.
      if (be16_to_cpu(*frag_offp) & ~0x7) break;
      hdrlen = 8;
    } else if (nexthdr == NEXTHDR_AUTH) {
      hdrlen = (hp.hdrlen + 2) << 2;
    } else {
      hdrlen = static_cast<int>(ipv6_optlen(&hp));
    }
    nexthdr = hp.nexthdr;
    start += hdrlen;
  }
  *nexthdrp = nexthdr;
  return start;
}

int ipv6_find_hdr(const sk_buff* skb, u32* offset, int target, u16* fragoff, int* flags) {
  int start = static_cast<int>(skb_network_header(skb) - skb->data) + static_cast<int>(sizeof(ipv6hdr));
  u8 nexthdr;
  if (fragoff) *fragoff = 0;
  if (*offset) {
    ipv6hdr ip6;
    if (!read_packet_bytes(skb, static_cast<int>(*offset), &ip6, sizeof ip6) || (ip6.priority_version >> 4) != 6) {
      printk(KERN_ERR "IPv6 header not found\n");
      return -EBADMSG;
    }
    start = static_cast<int>(*offset) + static_cast<int>(sizeof ip6);
    nexthdr = ip6.nexthdr;
  } else {
    ipv6hdr ip6;
    if (!read_packet_bytes(skb, start - static_cast<int>(sizeof ip6), &ip6, sizeof ip6)) return -EBADMSG;
    nexthdr = ip6.nexthdr;
  }
  bool found;
  do {
    found = nexthdr == target;
    // The upper-layer header ends the walk; it is the answer when it is
    // the header sought.
    if (ends_the_chain(nexthdr)) {
      if (target < 0 || found) break;
      return -ENOENT;
    }
    ipv6_opt_hdr hp;
    if (!read_packet_bytes(skb, start, &hp, sizeof hp)) return -EBADMSG;
    int hdrlen;
    if (nexthdr == NEXTHDR_ROUTING) {
      ipv6_rt_hdr rh;
      if (!read_packet_bytes(skb, start, &rh, sizeof rh)) return -EBADMSG;
      if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh.segments_left == 0) found = false;
    }
    if (nexthdr == NEXTHDR_FRAGMENT) {
      if (flags) *flags |= IP6_FH_F_FRAG;
      u16 field;
      if (!read_frag_off(skb, start, &field)) return -EBADMSG;
      const u16 frag_offset = static_cast<u16>(be16_to_cpu(field) & ~0x7);
      if (frag_offset) {
        // A later fragment: only the protocol right behind it can be told.
        if (target < 0 && ends_the_chain(hp.nexthdr)) {
          if (fragoff) *fragoff = frag_offset;
          return hp.nexthdr;
        }
        return -ENOENT;
      }
      hdrlen = 8;
    } else if (nexthdr == NEXTHDR_AUTH) {
      if (flags && (*flags & IP6_FH_F_AUTH) && target < 0) break;
      hdrlen = (hp.hdrlen + 2) << 2;
    } else {
      hdrlen = static_cast<int>(ipv6_optlen(&hp));
    }
    if (!found) {
      nexthdr = hp.nexthdr;
      start += hdrlen;
    }
  } while (!found);
  *offset = static_cast<u32>(start);
  return nexthdr;
}

// offset counts from the network header; so does the result.
int ipv6_find_tlv(const sk_buff* skb, int offset, int type) {
  const u8* nh = skb_network_header(skb);
  const int packet_len = static_cast<int>(skb_tail_pointer(skb) - nh);
  if (offset < 0 || offset + 2 > packet_len) return -1;
  int len = static_cast<int>(ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr*>(nh + offset)));
  if (offset + len > packet_len) return -1;
  offset += 2;
  len -= 2;
  while (len > 0) {
    const int opttype = nh[offset];
    if (opttype == type) return offset;
    int optlen = 1;  // pad1
    if (opttype != 0) {
      // The length byte must lie inside the header too.
      if (len < 2) return -1;
      optlen = nh[offset + 1] + 2;
      if (optlen > len) return -1;
    }
    offset += optlen;
    len -= optlen;
  }
  return -1;
}

}  // namespace zelvo
