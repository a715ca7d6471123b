// Checksums a device without offload needs: the copy that stores a pending
// checksum, scatterlists over a packet in place, and the incremental update
// of a transport checksum after an address changed, each against the sum
// computed over the bytes from scratch.
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/scatterlist.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

u8 byte_at(int i) { return static_cast<u8>(i * 13 + 5); }

// 24 linear bytes, fragments of 10 and 7 bytes, then a list packet of 9:
// 50 bytes numbered from 0, with headroom 16.
constexpr int PACKET_LEN = 50;
sk_buff* spread_packet() {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 16);
  u8* p = skb_put(skb, 24);
  for (int i = 0; i < 24; ++i) p[i] = byte_at(i);
  int pos = 24;
  const int frag_sizes[] = {10, 7};
  for (int f = 0; f < 2; ++f) {
    page* pg = alloc_page(GFP_KERNEL);
    u8* q = static_cast<u8*>(page_address(pg)) + 300;
    for (int i = 0; i < frag_sizes[f]; ++i) q[i] = byte_at(pos + i);
    skb_add_rx_frag(skb, f, pg, 300, frag_sizes[f], PAGE_SIZE);
    pos += frag_sizes[f];
  }
  sk_buff* list = alloc_skb(16, GFP_KERNEL);
  u8* l = skb_put(list, 9);
  for (int i = 0; i < 9; ++i) l[i] = byte_at(pos + i);
  skb_shinfo(skb)->frag_list = list;
  skb->len += 9;
  skb->data_len += 9;
  return skb;
}

KTEST(skbuff_csum, device_copy_stores_the_pending_checksum) {
  sk_buff* skb = spread_packet();
  KASSERT(skb != nullptr);
  u8 flat[PACKET_LEN];
  for (int i = 0; i < PACKET_LEN; ++i) flat[i] = byte_at(i);
  // Without a pending checksum the copy is the bytes as they are.
  u8 out[PACKET_LEN + 4];
  memset(out, 0, sizeof out);
  skb->ip_summed = CHECKSUM_NONE;
  skb_copy_and_csum_dev(skb, out);
  KEXPECT(!memcmp(out, flat, PACKET_LEN));
  // A checksum pending from byte 9 (odd, inside the linear part) stored 6
  // bytes further on: the copy carries the folded sum of bytes 9 to the end
  // and is otherwise unchanged.
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = static_cast<u16>(skb_headroom(skb) + 9);
  skb->csum_offset = 6;
  u16 want = csum_fold(csum_partial(flat + 9, PACKET_LEN - 9, 0));
  memset(out, 0, sizeof out);
  skb_copy_and_csum_dev(skb, out);
  u16 got;
  memcpy(&got, out + 15, sizeof got);
  KEXPECT_EQ(got, want);
  memcpy(out + 15, flat + 15, 2);
  KEXPECT(!memcmp(out, flat, PACKET_LEN));
  kfree_skb(skb);
}

KTEST(skbuff_csum, scatterlist_entries_cover_the_range_in_place) {
  sk_buff* skb = spread_packet();
  KASSERT(skb != nullptr);
  struct {
    int offset, len, entries;
  } ranges[] = {
      {0, PACKET_LEN, 4},  // linear part, both fragments, the list packet
      {3, 10, 1},          // inside the linear part
      {20, 8, 2},          // across into the first fragment
      {30, 15, 3},         // second half of the first fragment to the list
      {41, 9, 1},          // the list packet alone
  };
  for (auto& r : ranges) {
    scatterlist sg[8];
    sg_init_table(sg, 8);
    int n = skb_to_sgvec(skb, sg, r.offset, r.len);
    KEXPECT_EQ(n, r.entries);
    int pos = r.offset;
    for (int i = 0; i < n; ++i) {
      const u8* p = static_cast<const u8*>(sg_virt(&sg[i]));
      for (u32 b = 0; b < sg[i].length; ++b) KEXPECT_EQ(p[b], byte_at(pos + static_cast<int>(b)));
      pos += static_cast<int>(sg[i].length);
      KEXPECT_EQ(sg_is_last(&sg[i]), i == n - 1);
    }
    KEXPECT_EQ(pos, r.offset + r.len);
    // The unmarked form leaves the end to the caller.
    sg_init_table(sg, 8);
    KEXPECT_EQ(__skb_to_sgvec(skb, sg, r.offset, r.len), r.entries);
    KEXPECT(!sg_is_last(&sg[r.entries - 1]) || r.entries == 8);
  }
  kfree_skb(skb);
}

// A transport segment of 12 bytes with its checksum field at 6, covered by
// a pseudo-header of the two addresses (4 or 16 bytes each).
struct segment {
  u32 src[4], dst[4];
  u8 data[12];
  int words;
  u32 pseudo_sum() const {
    u32 s = csum_partial(src, words * 4, 0);
    s = csum_partial(dst, words * 4, s);
    return csum_add(s, cpu_to_be16(12));
  }
  u16 field() const {
    u16 f;
    memcpy(&f, data + 6, 2);
    return f;
  }
  void set_field(u16 f) { memcpy(data + 6, &f, 2); }
  // The field as a sender fills it: the complement of the sum of
  // pseudo-header and segment with the field zero.
  u16 full_checksum() {
    u16 saved = field();
    set_field(0);
    u16 c = csum_fold(csum_partial(data, 12, pseudo_sum()));
    set_field(saved);
    return c;
  }
};

// One's-complement values compare equal when 0 and 0xFFFF meet.
bool same_csum(u16 a, u16 b) { return a == b || ((a | b) == 0xFFFF && (a == 0 || b == 0)); }

KTEST(skbuff_csum, address_replacement_updates_the_checksum_incrementally) {
  struct {
    u8 state;
    bool pseudohdr;
    int words;
  } cases[] = {
      {CHECKSUM_NONE, true, 1},     {CHECKSUM_NONE, true, 4},     {CHECKSUM_COMPLETE, true, 1},
      {CHECKSUM_COMPLETE, true, 4}, {CHECKSUM_PARTIAL, true, 1},  {CHECKSUM_PARTIAL, true, 4},
      {CHECKSUM_PARTIAL, false, 1},
  };
  for (auto& c : cases) {
    sk_buff* skb = alloc_skb(16, GFP_KERNEL);
    KASSERT(skb != nullptr);
    segment seg = {};
    seg.words = c.words;
    for (int i = 0; i < 4; ++i) {
      seg.src[i] = 0x0A000001u + static_cast<u32>(i) * 0x01010101u;
      seg.dst[i] = 0xC0A80105u ^ static_cast<u32>(i);
    }
    for (int i = 0; i < 12; ++i) seg.data[i] = byte_at(i + c.words);
    skb->ip_summed = c.state;
    // Partial: the field holds the pseudo-header sum the device completes.
    if (c.state == CHECKSUM_PARTIAL) seg.set_field(static_cast<u16>(~csum_fold(seg.pseudo_sum())));
    else seg.set_field(seg.full_checksum());
    skb->csum = csum_partial(seg.data, 12, 0);  // a received segment's complete sum
    u16 before = seg.field();
    u32 from[4], to[4];
    memcpy(from, seg.src, sizeof from);
    for (int i = 0; i < 4; ++i) to[i] = from[i] ^ (0x00FF3300u + static_cast<u32>(i));
    memcpy(seg.src, to, sizeof to);
    u16 f = seg.field();
    if (c.words == 1) inet_proto_csum_replace4(&f, skb, from[0], to[0], c.pseudohdr);
    else inet_proto_csum_replace16(&f, skb, from, to, c.pseudohdr);
    seg.set_field(f);
    if (c.state == CHECKSUM_PARTIAL) {
      u16 want = c.pseudohdr ? static_cast<u16>(~csum_fold(seg.pseudo_sum())) : before;
      KEXPECT_EQ(f, want);
    } else if (c.pseudohdr) {
      KEXPECT(same_csum(f, seg.full_checksum()));
      // A complete sum follows the changed field.
      if (c.state == CHECKSUM_COMPLETE) KEXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(seg.data, 12, 0)));
    }
    kfree_skb(skb);
  }
}

// A complete checksum still covers what is left after a pull, those bytes
// counted at their original position (an odd pull swaps the halves).
KTEST(skbuff_csum, pulling_keeps_a_complete_checksum) {
  const unsigned pulls[] = {0, 1, 14, 15, 39};
  for (unsigned pulled : pulls) {
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb != nullptr);
    u8* p = skb_put(skb, 40);
    for (int i = 0; i < 40; ++i) p[i] = static_cast<u8>(i * 37 + 5);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(p, 40, 0);
    KEXPECT(skb_pull_rcsum(skb, pulled) == p + pulled);
    KEXPECT_EQ(skb->len, 40 - pulled);
    const u32 rest = csum_partial(skb->data, static_cast<int>(skb->len), 0);
    KEXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_block_add(0, rest, static_cast<int>(pulled))));
    kfree_skb(skb);
  }
}

// Offload marks only where the 2-byte field fits in the linear part.
KTEST(skbuff_csum, partial_checksum_must_lie_in_the_linear_part) {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  KASSERT(skb != nullptr);
  skb_reserve(skb, 16);
  skb_put(skb, 30);
  const struct {
    u16 start, offset;
    bool ok;
  } cases[] = {{20, 6, true}, {20, 8, true}, {20, 9, false}, {30, 0, false}, {31, 0, false}, {0, 28, true}};
  for (const auto& c : cases) {
    skb->ip_summed = CHECKSUM_NONE;
    KEXPECT_EQ(skb_partial_csum_set(skb, c.start, c.offset), c.ok);
    KEXPECT_EQ(skb->ip_summed, c.ok ? CHECKSUM_PARTIAL : CHECKSUM_NONE);
    if (c.ok) {
      KEXPECT_EQ(skb->csum_start, 16 + c.start);
      KEXPECT_EQ(skb->csum_offset, c.offset);
    }
  }
  kfree_skb(skb);
}

}  // namespace
}  // namespace zelvo
