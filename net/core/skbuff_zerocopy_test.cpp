// Lent pages: the lender hears once, with "sent as they were" when the
// packet is freed and "copied" when a clone or a failed transmission
// forces copies; and bytes appended to a packet's fragments through the
// task's page fragment.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

struct lender {
  ubuf_info uarg;
  int calls;
  bool success;
};

void lender_told(ubuf_info* uarg, bool zerocopy_success) {
  auto* l = reinterpret_cast<lender*>(uarg);
  l->calls++;
  l->success = zerocopy_success;
}

// A packet of 8 linear bytes and two lent pages of 100 bytes each; the
// test keeps a reference of its own on each lent page.
sk_buff* lent_packet(lender* l, page** pages) {
  sk_buff* skb = alloc_skb(32, GFP_KERNEL);
  memset(skb_put(skb, 8), 0x11, 8);
  for (int i = 0; i < 2; ++i) {
    pages[i] = alloc_page(GFP_KERNEL);
    memset(page_address(pages[i]), 0x40 + i, PAGE_SIZE);
    get_page(pages[i]);
    skb_add_rx_frag(skb, i, pages[i], 50, 100, 100);
  }
  *l = {};
  l->uarg.callback = lender_told;
  skb_shinfo(skb)->destructor_arg = &l->uarg;
  skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
  return skb;
}

void drop_pages(page** pages) {
  for (int i = 0; i < 2; ++i) put_page(pages[i]);
}

KTEST(skbuff_zerocopy, lender_hears_once_how_its_pages_went) {
  lender l;
  page* pages[2];
  // Freed as it is: sent without copying.
  sk_buff* skb = lent_packet(&l, pages);
  kfree_skb(skb);
  KEXPECT_EQ(l.calls, 1);
  KEXPECT(l.success);
  KEXPECT_EQ(page_count(pages[0]), 1);
  drop_pages(pages);

  // Cloned: the fragments become private copies first, the lender hears
  // "copied" at once and nothing more when the two heads go.
  skb = lent_packet(&l, pages);
  sk_buff* clone = skb_clone(skb, GFP_KERNEL);
  KASSERT(clone != nullptr);
  KEXPECT_EQ(l.calls, 1);
  KEXPECT(!l.success);
  KEXPECT(!skb_zcopy(skb));
  KEXPECT(skb_shinfo(clone)->frags[0].page != pages[0]);
  KEXPECT_EQ(page_count(pages[0]), 1);
  KEXPECT_EQ(page_count(pages[1]), 1);
  u8 out[208];
  KEXPECT_EQ(skb_copy_bits(clone, 0, out, 208), 0);
  KEXPECT(out[7] == 0x11 && out[8] == 0x40 && out[107] == 0x40 && out[108] == 0x41 && out[207] == 0x41);
  kfree_skb(clone);
  kfree_skb(skb);
  KEXPECT_EQ(l.calls, 1);
  drop_pages(pages);

  // A failed transmission: "copied" (not sent), once.
  skb = lent_packet(&l, pages);
  skb_tx_error(skb);
  KEXPECT_EQ(l.calls, 1);
  KEXPECT(!l.success);
  skb_tx_error(skb);
  kfree_skb(skb);
  KEXPECT_EQ(l.calls, 1);
  drop_pages(pages);
}

KTEST(skbuff_zerocopy, fraglist_clone_takes_a_user_on_each_list_packet) {
  sk_buff* skb = alloc_skb(16, GFP_KERNEL);
  sk_buff* a = alloc_skb(16, GFP_KERNEL);
  sk_buff* b = alloc_skb(16, GFP_KERNEL);
  a->next = b;
  skb_shinfo(skb)->frag_list = a;
  skb_clone_fraglist(skb);
  KEXPECT_EQ(atomic_read(&a->users), 2);
  KEXPECT_EQ(atomic_read(&b->users), 2);
  kfree_skb(a);
  kfree_skb(b);
  kfree_skb(skb);
}

int copy_from_buffer(void* from, char* to, int offset, int len, int, sk_buff*) {
  memcpy(to, static_cast<const char*>(from) + offset, static_cast<size_t>(len));
  return 0;
}
int failing_copy(void*, char*, int, int, int, sk_buff*) { return -1; }

KTEST(skbuff_zerocopy, appended_bytes_land_in_fragments_and_are_charged) {
  static sock sk;
  sk.sk_allocation = GFP_KERNEL;
  atomic_set(&sk.sk_wmem_alloc, 0);
  sk_buff* skb = alloc_skb(16, GFP_KERNEL);
  char text[300];
  for (int i = 0; i < 300; ++i) text[i] = static_cast<char>(i * 3);
  u32 truesize = skb->truesize;
  KEXPECT_EQ(skb_append_datato_frags(&sk, skb, copy_from_buffer, text, 300), 0);
  KEXPECT_EQ(skb_append_datato_frags(&sk, skb, copy_from_buffer, text, 300), 0);
  KEXPECT_EQ(skb->len, 600u);
  KEXPECT_EQ(skb->data_len, 600u);
  KEXPECT_EQ(skb->truesize, truesize + 600);
  KEXPECT_EQ(atomic_read(&sk.sk_wmem_alloc), 600);
  char out[600];
  KEXPECT_EQ(skb_copy_bits(skb, 0, out, 600), 0);
  KEXPECT(!memcmp(out, text, 300) && !memcmp(out + 300, text, 300));
  KEXPECT_EQ(skb_append_datato_frags(&sk, skb, failing_copy, text, 10), -EFAULT);
  KEXPECT_EQ(skb->len, 600u);
  // Every slot used: nothing more fits.
  while (skb_shinfo(skb)->nr_frags < MAX_SKB_FRAGS) KEXPECT_EQ(skb_append_datato_frags(&sk, skb, copy_from_buffer, text, 1), 0);
  KEXPECT_EQ(skb_append_datato_frags(&sk, skb, copy_from_buffer, text, 1), -EMSGSIZE);
  kfree_skb(skb);
}

}  // namespace
}  // namespace zelvo
