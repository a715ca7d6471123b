// Packets whose bytes lie in the linear part, page fragments and a fragment
// list: byte access and checksums across the three, pulling, trimming,
// padding, splitting, coalescing and shifting page data, copies with new
// room, and sequential reads. Every check compares against the same bytes
// laid out flat, and page references are counted where data moves.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

u8 byte_at(int i) { return static_cast<u8>(i * 7 + 3); }

// A page whose bytes continue the pattern from start.
page* pattern_page(int start, int len, int page_off) {
  page* pg = alloc_page(GFP_KERNEL);
  if (!pg) return nullptr;
  u8* p = static_cast<u8*>(page_address(pg)) + page_off;
  for (int i = 0; i < len; ++i) p[i] = byte_at(start + i);
  return pg;
}

// A packet of headroom 16 with lin linear bytes and one fragment per entry
// of frag_sizes, its bytes numbered from start.
sk_buff* paged_packet(int start, int lin, const int* frag_sizes, int nfrags) {
  sk_buff* skb = alloc_skb(static_cast<u32>(16 + lin + 16), GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 16);
  u8* p = skb_put(skb, static_cast<u32>(lin));
  for (int i = 0; i < lin; ++i) p[i] = byte_at(start + i);
  int pos = start + lin;
  for (int f = 0; f < nfrags; ++f) {
    page* pg = pattern_page(pos, frag_sizes[f], 100);
    skb_add_rx_frag(skb, f, pg, 100, frag_sizes[f], PAGE_SIZE);
    pos += frag_sizes[f];
  }
  return skb;
}

// Hangs list packets of the given linear and fragment sizes behind skb,
// continuing its pattern.
void add_frag_list(sk_buff* skb, int start, const int (*pieces)[2], int n) {
  sk_buff** link = &skb_shinfo(skb)->frag_list;
  for (int i = 0; i < n; ++i) {
    const int frag[] = {pieces[i][1]};
    sk_buff* list = paged_packet(start, pieces[i][0], frag, pieces[i][1] ? 1 : 0);
    start += static_cast<int>(list->len);
    skb->len += list->len;
    skb->data_len += list->len;
    *link = list;
    link = &list->next;
  }
}

// 10 linear bytes, fragments of 7 and 9, then a list of a 5-byte linear
// packet and a 4-byte packet with a 6-byte fragment: 41 bytes.
constexpr int THREE_PLACES_LEN = 41;
sk_buff* three_places() {
  const int frags[] = {7, 9};
  sk_buff* skb = paged_packet(0, 10, frags, 2);
  const int pieces[][2] = {{5, 0}, {4, 6}};
  add_frag_list(skb, 26, pieces, 2);
  return skb;
}

bool holds_pattern(const sk_buff* skb, int start) {
  u8 buf[128];
  if (skb->len > sizeof buf || skb_copy_bits(skb, 0, buf, static_cast<int>(skb->len))) return false;
  for (u32 i = 0; i < skb->len; ++i)
    if (buf[i] != byte_at(start + static_cast<int>(i))) return false;
  return true;
}

KTEST(skbuff_paged, byte_access_and_sums_across_the_three_places) {
  sk_buff* skb = three_places();
  KASSERT(skb != nullptr);
  KEXPECT_EQ(skb->len, static_cast<u32>(THREE_PLACES_LEN));
  u8 flat[THREE_PLACES_LEN];
  for (int i = 0; i < THREE_PLACES_LEN; ++i) flat[i] = byte_at(i);
  struct {
    int offset, len, ret;
  } ranges[] = {
      {0, THREE_PLACES_LEN, 0}, {3, 20, 0}, {11, 3, 0},  {17, 12, 0}, {33, 8, 0},
      {40, 1, 0},  {41, 0, 0},  {40, 2, -EFAULT}, {0, 42, -EFAULT}, {-1, 2, -EFAULT},
  };
  for (auto& r : ranges) {
    u8 out[64] = {};
    KEXPECT_EQ(skb_copy_bits(skb, r.offset, out, r.len), r.ret);
    if (r.ret == 0) KEXPECT(!memcmp(out, flat + r.offset, static_cast<size_t>(r.len)));
    if (r.ret == 0 && r.len) {
      // Odd starts inside one piece and continuing into the next sum as
      // the contiguous bytes do.
      KEXPECT_EQ(csum_fold(skb_checksum(skb, r.offset, r.len, 0)), csum_fold(csum_partial(flat + r.offset, r.len, 0)));
      u8 copy[64];
      KEXPECT_EQ(csum_fold(skb_copy_and_csum_bits(skb, r.offset, copy, r.len, 0)),
                 csum_fold(csum_partial(flat + r.offset, r.len, 0)));
      KEXPECT(!memcmp(copy, flat + r.offset, static_cast<size_t>(r.len)));
    }
  }
  // Stores land in the right piece and nowhere else.
  u8 mark[15];
  memset(mark, 0xEE, sizeof mark);
  KEXPECT_EQ(skb_store_bits(skb, 14, mark, 15), 0);
  memset(flat + 14, 0xEE, 15);
  u8 out[THREE_PLACES_LEN];
  KEXPECT_EQ(skb_copy_bits(skb, 0, out, THREE_PLACES_LEN), 0);
  KEXPECT(!memcmp(out, flat, sizeof out));
  KEXPECT_EQ(skb_store_bits(skb, 30, mark, 12), -EFAULT);
  kfree_skb(skb);
}

KTEST(skbuff_paged, pulling_paged_data_into_the_linear_part) {
  sk_buff* skb = three_places();
  KASSERT(skb != nullptr);
  page* first = skb_shinfo(skb)->frags[0].page;
  get_page(first);
  // Part of the first fragment: it stays, shortened.
  KEXPECT(pskb_may_pull(skb, 13));
  KEXPECT_EQ(skb_headlen(skb), 13u);
  KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
  KEXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[0]), 4u);
  KEXPECT(holds_pattern(skb, 0));
  // Past both fragments into the list: the fragments' pages go, the first
  // list packet is eaten and the second shortened.
  KEXPECT(pskb_may_pull(skb, 33));
  KEXPECT_EQ(skb_headlen(skb), 33u);
  KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
  KEXPECT_EQ(page_count(first), 1);
  sk_buff* rest = skb_shinfo(skb)->frag_list;
  KASSERT(rest != nullptr);
  KEXPECT(rest->next == nullptr);
  KEXPECT_EQ(rest->len, 8u);
  KEXPECT(holds_pattern(skb, 0));
  KEXPECT(!pskb_may_pull(skb, 42));
  KEXPECT(pskb_may_pull(skb, 41));
  KEXPECT_EQ(skb->data_len, 0u);
  KEXPECT(holds_pattern(skb, 0));
  kfree_skb(skb);
  put_page(first);
}

KTEST(skbuff_paged, trimming_at_every_place) {
  struct {
    u32 len;
    int nr_frags;
    bool list;
  } cuts[] = {{5, 0, false}, {10, 0, false}, {12, 1, false}, {17, 1, false}, {20, 2, false},
              {28, 2, true}, {35, 2, true},  {41, 2, true}};
  for (auto& c : cuts) {
    sk_buff* skb = three_places();
    KASSERT(skb != nullptr);
    KEXPECT_EQ(___pskb_trim(skb, c.len), 0);
    KEXPECT_EQ(skb->len, c.len);
    KEXPECT_EQ(skb_shinfo(skb)->nr_frags, c.nr_frags);
    KEXPECT_EQ(skb_has_frag_list(skb), c.list);
    KEXPECT(holds_pattern(skb, 0));
    kfree_skb(skb);
  }
  // A shared list packet is replaced by a clone before it is cut.
  sk_buff* skb = three_places();
  sk_buff* b = skb_shinfo(skb)->frag_list->next;
  skb_get(b);
  KEXPECT_EQ(___pskb_trim(skb, 35), 0);
  KEXPECT(skb_shinfo(skb)->frag_list->next != b);
  KEXPECT_EQ(b->len, 10u);
  KEXPECT(holds_pattern(skb, 0));
  kfree_skb(skb);
  KEXPECT(!skb_shared(b));
  kfree_skb(b);
}

// Dropping bytes from the front without copying: linear bytes first, then
// fragments, whose pages go once eaten whole. A clone keeps its bytes.
KTEST(skbuff_paged, trimming_the_front_keeps_the_pages_that_stay) {
  const struct {
    u32 cut;
    int nr_frags;
    bool first_page_kept;
  } cuts[] = {{4, 2, true}, {10, 2, true}, {16, 2, true}, {17, 1, false}, {21, 1, false}, {26, 0, false}};
  const int frags[] = {7, 9};
  for (const auto& c : cuts) {
    sk_buff* skb = paged_packet(0, 10, frags, 2);
    KASSERT(skb != nullptr);
    page* first = skb_shinfo(skb)->frags[0].page;
    get_page(first);
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    KASSERT(clone != nullptr);
    KEXPECT_EQ(__pskb_trim_head(skb, c.cut), 0);
    KEXPECT_EQ(skb->len, 26 - c.cut);
    KEXPECT_EQ(skb_shinfo(skb)->nr_frags, c.nr_frags);
    KEXPECT(holds_pattern(skb, static_cast<int>(c.cut)));
    KEXPECT(holds_pattern(clone, 0));
    KEXPECT_EQ(clone->len, 26u);
    kfree_skb(clone);
    // The clone let go; the trimmed packet holds the first page only
    // while a byte of it stays.
    KEXPECT_EQ(page_count(first), c.first_page_kept ? 2 : 1);
    kfree_skb(skb);
    KEXPECT_EQ(page_count(first), 1);
    put_page(first);
  }
}

KTEST(skbuff_paged, pad_unshares_and_keeps_the_length) {
  sk_buff* skb = paged_packet(0, 20, nullptr, 0);
  KASSERT(skb != nullptr);
  sk_buff* clone = skb_clone(skb, GFP_KERNEL);
  KEXPECT_EQ(skb_pad(skb, 8), 0);
  KEXPECT(!skb_cloned(skb));
  KEXPECT(skb->data != clone->data);
  KEXPECT_EQ(skb->len, 20u);
  u8 zeros[8] = {};
  KEXPECT(!memcmp(skb->data + 20, zeros, 8));
  // A paged packet becomes linear with the pad behind its data.
  const int frags[] = {30};
  sk_buff* paged = paged_packet(0, 4, frags, 1);
  KEXPECT_EQ(skb_pad(paged, 40), 0);
  KEXPECT_EQ(paged->data_len, 0u);
  KEXPECT_EQ(paged->len, 34u);
  KEXPECT(holds_pattern(paged, 0));
  KEXPECT(skb_tailroom(paged) >= 40);
  kfree_skb(paged);
  kfree_skb(clone);
  kfree_skb(skb);
}

KTEST(skbuff_paged, split_in_the_header_and_across_a_fragment) {
  const int frags[] = {8, 8};
  sk_buff* skb = paged_packet(0, 10, frags, 2);
  sk_buff* second = alloc_skb(64, GFP_KERNEL);
  skb_split(skb, second, 6);
  KEXPECT_EQ(skb->len, 6u);
  KEXPECT_EQ(skb->data_len, 0u);
  KEXPECT_EQ(second->len, 20u);
  KEXPECT_EQ(skb_shinfo(second)->nr_frags, 2);
  KEXPECT(holds_pattern(skb, 0));
  KEXPECT(holds_pattern(second, 6));
  kfree_skb(skb);
  kfree_skb(second);

  skb = paged_packet(0, 10, frags, 2);
  page* straddled = skb_shinfo(skb)->frags[1].page;
  second = alloc_skb(64, GFP_KERNEL);
  skb_split(skb, second, 21);
  KEXPECT_EQ(skb->len, 21u);
  KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
  KEXPECT_EQ(second->len, 5u);
  KEXPECT_EQ(skb_shinfo(second)->nr_frags, 1);
  KEXPECT_EQ(page_count(straddled), 2);
  KEXPECT(holds_pattern(skb, 0));
  KEXPECT(holds_pattern(second, 21));
  kfree_skb(skb);
  KEXPECT_EQ(page_count(straddled), 1);
  kfree_skb(second);
}

// A packet without linear data and n one-byte fragments.
sk_buff* frags_only(int start, int n) {
  int sizes[MAX_SKB_FRAGS];
  for (int i = 0; i < n; ++i) sizes[i] = 1;
  return paged_packet(start, 0, sizes, n);
}

KTEST(skbuff_paged, coalescing_counts_the_fragment_slots) {
  bool stolen;
  int delta;
  // Bytes that fit the target's tailroom are copied.
  sk_buff* to = paged_packet(0, 4, nullptr, 0);
  sk_buff* from = paged_packet(4, 10, nullptr, 0);
  KEXPECT(skb_try_coalesce(to, from, &stolen, &delta));
  KEXPECT(!stolen);
  KEXPECT_EQ(delta, 0);
  KEXPECT(holds_pattern(to, 0));
  kfree_skb_partial(from, stolen);
  kfree_skb(to);
  // 16 + 1 fragments without linear data in the source: 17 in all.
  to = frags_only(0, 16);
  from = frags_only(16, 1);
  KEXPECT(skb_try_coalesce(to, from, &stolen, &delta));
  KEXPECT_EQ(skb_shinfo(to)->nr_frags, 17);
  KEXPECT_EQ(skb_shinfo(from)->nr_frags, 0);
  KEXPECT(holds_pattern(to, 0));
  kfree_skb_partial(from, stolen);
  // One more does not fit.
  from = frags_only(17, 1);
  KEXPECT(!skb_try_coalesce(to, from, &stolen, &delta));
  kfree_skb(from);
  kfree_skb(to);
  // A source with linear data in a page fragment needs a free slot for
  // its head: 15 + 1 + head is fine, 16 + 1 + head is not.
  const int target_counts[] = {15, 16};
  for (int target_frags : target_counts) {
    to = frags_only(0, target_frags);
    page* pg = alloc_page(GFP_KERNEL);
    sk_buff* src = build_skb(page_address(pg), 2048);
    KASSERT(src != nullptr);
    skb_reserve(src, 64);
    u8* p = skb_put(src, 100);
    for (int i = 0; i < 100; ++i) p[i] = byte_at(target_frags + i);
    page* tail_pg = pattern_page(target_frags + 100, 3, 0);
    skb_add_rx_frag(src, 0, tail_pg, 0, 3, PAGE_SIZE);
    bool ok = skb_try_coalesce(to, src, &stolen, &delta);
    KEXPECT_EQ(ok, target_frags == 15);
    if (ok) {
      KEXPECT(stolen);
      KEXPECT_EQ(skb_shinfo(to)->nr_frags, 17);
      KEXPECT_EQ(to->len, static_cast<u32>(target_frags + 103));
      KEXPECT(holds_pattern(to, 0));
      kfree_skb_partial(src, stolen);
    } else {
      kfree_skb(src);
    }
    kfree_skb(to);
  }
  // A target that shares its data area is left alone.
  to = paged_packet(0, 4, nullptr, 0);
  sk_buff* clone = skb_clone(to, GFP_KERNEL);
  from = paged_packet(4, 2, nullptr, 0);
  KEXPECT(!skb_try_coalesce(to, from, &stolen, &delta));
  kfree_skb(from);
  kfree_skb(clone);
  kfree_skb(to);
}

KTEST(skbuff_paged, shifting_fragments_between_packets) {
  // Overflowing the target's slots with the whole source changes nothing.
  sk_buff* tgt = frags_only(0, 10);
  sk_buff* src = frags_only(10, 8);
  KEXPECT_EQ(skb_shift(tgt, src, 8), 0);
  KEXPECT_EQ(skb_shinfo(tgt)->nr_frags, 10);
  KEXPECT_EQ(skb_shinfo(src)->nr_frags, 8);
  KEXPECT_EQ(src->len, 8u);
  // Part of it fits, the last fragment moved split.
  kfree_skb(src);
  const int sizes[] = {4, 6};
  src = paged_packet(10, 0, sizes, 2);
  page* split_page = skb_shinfo(src)->frags[1].page;
  KEXPECT_EQ(skb_shift(tgt, src, 7), 7);
  KEXPECT_EQ(skb_shinfo(tgt)->nr_frags, 12);
  KEXPECT_EQ(tgt->len, 17u);
  KEXPECT_EQ(src->len, 3u);
  KEXPECT_EQ(page_count(split_page), 2);
  KEXPECT(holds_pattern(tgt, 0));
  KEXPECT(holds_pattern(src, 17));
  // A source fragment that continues the target's last one grows it.
  KEXPECT_EQ(skb_shift(tgt, src, 2), 2);
  KEXPECT_EQ(skb_shinfo(tgt)->nr_frags, 12);
  KEXPECT_EQ(skb_frag_size(&skb_shinfo(tgt)->frags[11]), 5u);
  KEXPECT(holds_pattern(tgt, 0));
  KEXPECT(holds_pattern(src, 19));
  KEXPECT_EQ(skb_shift(tgt, src, 1), 1);
  KEXPECT_EQ(skb_shinfo(src)->nr_frags, 0);
  KEXPECT_EQ(page_count(split_page), 1);
  KEXPECT(holds_pattern(tgt, 0));
  kfree_skb(src);
  kfree_skb(tgt);
}

KTEST(skbuff_paged, copies_with_new_room) {
  sk_buff* skb = three_places();
  KASSERT(skb != nullptr);
  skb_reset_network_header(skb);
  const int headrooms[] = {4, 16, 40};
  for (int headroom : headrooms) {
    sk_buff* n = skb_copy_expand(skb, headroom, 10, GFP_KERNEL);
    KASSERT(n != nullptr);
    KEXPECT_EQ(skb_headroom(n), headroom);
    KEXPECT(skb_tailroom(n) >= 10);
    KEXPECT_EQ(n->data_len, 0u);
    KEXPECT(skb_network_header(n) == n->data);
    KEXPECT(holds_pattern(n, 0));
    kfree_skb(n);
  }
  // No more headroom wanted: a private linear part sharing the pages.
  page* first = skb_shinfo(skb)->frags[0].page;
  sk_buff* n = skb_realloc_headroom(skb, 8);
  KASSERT(n != nullptr);
  KEXPECT_EQ(skb_headroom(n), 16);
  KEXPECT(n->data != skb->data);
  KEXPECT(!skb_cloned(n));
  KEXPECT_EQ(page_count(first), 2);
  KEXPECT(holds_pattern(n, 0));
  kfree_skb(n);
  KEXPECT_EQ(page_count(first), 1);
  // More: a clone re-headed, the original untouched.
  n = skb_realloc_headroom(skb, 100);
  KASSERT(n != nullptr);
  KEXPECT(skb_headroom(n) >= 100);
  KEXPECT(!skb_cloned(skb));
  KEXPECT(holds_pattern(n, 0));
  KEXPECT(holds_pattern(skb, 0));
  kfree_skb(n);
  // A full copy is linear.
  n = skb_copy(skb, GFP_KERNEL);
  KEXPECT_EQ(n->data_len, 0u);
  KEXPECT(holds_pattern(n, 0));
  kfree_skb(n);
  // Morphing makes a packet a clone of another.
  sk_buff* m = paged_packet(500, 30, nullptr, 0);
  skb_morph(m, skb);
  KEXPECT(m->data == skb->data);
  KEXPECT(skb_cloned(skb));
  KEXPECT(holds_pattern(m, 0));
  kfree_skb(m);
  KEXPECT(!skb_cloned(skb));
  kfree_skb(skb);
}

KTEST(skbuff_paged, cow_data_counts_the_pieces) {
  sk_buff* trailer = nullptr;
  // Page fragments make all paged data linear, the list included.
  sk_buff* skb = three_places();
  KEXPECT_EQ(skb_cow_data(skb, 20, &trailer), 1);
  KEXPECT(trailer == skb);
  KEXPECT_EQ(skb->data_len, 0u);
  KEXPECT(skb_tailroom(skb) >= 20);
  KEXPECT(holds_pattern(skb, 0));
  kfree_skb(skb);
  // A list is kept: its first packet has another user, so it and every
  // later one are copied, and the last gets room for 20 trailer bytes.
  skb = paged_packet(0, 10, nullptr, 0);
  const int pieces[][2] = {{5, 0}, {4, 6}};
  add_frag_list(skb, 10, pieces, 2);
  sk_buff* shared_list = skb_get(skb_shinfo(skb)->frag_list);
  KEXPECT_EQ(skb_cow_data(skb, 20, &trailer), 3);
  KEXPECT(skb_shinfo(skb)->frag_list != shared_list);
  KEXPECT(trailer == skb_shinfo(skb)->frag_list->next);
  KEXPECT(skb_tailroom(trailer) >= 20);
  KEXPECT_EQ(skb_shinfo(trailer)->nr_frags, 0);
  KEXPECT(holds_pattern(skb, 0));
  kfree_skb(shared_list);
  kfree_skb(skb);
  skb = paged_packet(0, 10, nullptr, 0);
  KEXPECT_EQ(skb_cow_data(skb, 200, &trailer), 1);
  KEXPECT(trailer == skb);
  KEXPECT(skb_tailroom(skb) >= 200);
  kfree_skb(skb);
}

// A search for one byte value over the blocks the packet hands out.
unsigned int find_byte(ts_config* conf, ts_state* state) {
  u8 wanted = static_cast<u8>(conf->flags);
  unsigned int consumed = state->offset;
  const u8* block;
  while (unsigned int n = conf->get_next_block(consumed, &block, conf, state)) {
    for (unsigned int i = 0; i < n; ++i)
      if (block[i] == wanted) return consumed + i;
    consumed += n;
  }
  conf->finish(conf, state);
  return UINT_MAX;
}

KTEST(skbuff_paged, sequential_read_and_text_search) {
  sk_buff* skb = three_places();
  skb_seq_state st;
  skb_prepare_seq_read(skb, 3, 38, &st);
  unsigned int consumed = 0;
  const u8* block;
  u8 seen[64];
  int blocks = 0;
  while (unsigned int n = skb_seq_read(consumed, &block, &st)) {
    memcpy(seen + consumed, block, n > 35 - consumed ? 35 - consumed : n);
    consumed += n;
    ++blocks;
  }
  // Linear rest, two fragments, the first list packet, the second's
  // linear part and fragment.
  KEXPECT_EQ(blocks, 6);
  for (int i = 0; i < 35; ++i) KEXPECT_EQ(seen[i], byte_at(3 + i));
  static const ts_ops ops = {.name = "byte", .find = find_byte};
  ts_config conf = {.ops = &ops, .flags = byte_at(33), .get_next_block = nullptr, .finish = nullptr};
  ts_state state;
  KEXPECT_EQ(skb_find_text(skb, 2, 41, &conf, &state), 31u);
  // A match outside [from, to) is none.
  KEXPECT_EQ(skb_find_text(skb, 2, 20, &conf, &state), UINT_MAX);
  conf.flags = 2;  // no byte of the pattern
  KEXPECT_EQ(skb_find_text(skb, 0, 41, &conf, &state), UINT_MAX);
  kfree_skb(skb);
}

}  // namespace
}  // namespace zelvo
