// Receive buffers for drivers: small ones cut from the per-CPU receive
// page, large or sleeping ones from the heap, and the receive page reused
// only once every buffer cut from it came back.
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/skbuff.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

page* head_page_of(void* p) { return compound_head(virt_to_page(p)); }
void release_frag(void* p) { put_page(head_page_of(p)); }

KTEST(skbuff_rx_alloc, small_atomic_buffers_come_from_the_receive_page) {
  net_device* dev = ktest::add_test_nic(73);
  KASSERT(dev != nullptr);
  struct {
    unsigned int length;
    gfp_t gfp;
    bool from_page;
  } cases[] = {
      {100, GFP_ATOMIC, true},
      {1500, GFP_ATOMIC, true},
      {5000, GFP_ATOMIC, false},  // more than a page with the shared info
      {100, GFP_KERNEL, false},   // may sleep: the heap
  };
  for (auto& c : cases) {
    sk_buff* skb = __netdev_alloc_skb(dev, c.length, c.gfp);
    KASSERT(skb != nullptr);
    KEXPECT_EQ(static_cast<bool>(skb->head_frag), c.from_page);
    KEXPECT_EQ(skb_headroom(skb), NET_SKB_PAD);
    KEXPECT(skb_tailroom(skb) >= static_cast<int>(c.length));
    KEXPECT(skb->dev == dev);
    KEXPECT_EQ(skb->len, 0u);
    // The whole tailroom is usable and freeing gives the memory back.
    memset(skb_put(skb, c.length), 0x5A, c.length);
    kfree_skb(skb);
  }
  ktest::remove_test_nic(dev);
}

// Cuts fragments of size until the receive page starts over (an address
// below the previous one); the first fragment of the new round. Every
// fragment but the one held is released at once.
void* cut_until_wrap(unsigned int size, void* held) {
  void* prev = netdev_alloc_frag(size);
  if (prev != held) release_frag(prev);
  for (int i = 0; i < 64; ++i) {
    void* p = netdev_alloc_frag(size);
    if (p < prev || head_page_of(p) != head_page_of(prev)) return p;
    release_frag(p);
    prev = p;
  }
  return nullptr;
}

KTEST(skbuff_rx_alloc, receive_page_is_reused_only_when_all_fragments_came_back) {
  const unsigned int size = 2048;
  // Every fragment released: the same page starts over.
  void* first = netdev_alloc_frag(size);
  KASSERT(first != nullptr);
  page* pg = head_page_of(first);
  release_frag(first);
  void* wrapped = cut_until_wrap(size, nullptr);
  KASSERT(wrapped != nullptr);
  KEXPECT(head_page_of(wrapped) == pg);
  KEXPECT(wrapped == page_address(pg));
  release_frag(wrapped);
  // One fragment still held: the cache moves to a new page and the held
  // fragment keeps the old one alive.
  void* held = netdev_alloc_frag(size);
  page* old = head_page_of(held);
  memset(held, 0x77, size);
  wrapped = cut_until_wrap(size, held);
  KASSERT(wrapped != nullptr);
  KEXPECT(head_page_of(wrapped) != old);
  KEXPECT_EQ(page_count(old), 1);
  KEXPECT_EQ(static_cast<u8*>(held)[size - 1], 0x77);
  release_frag(held);
  release_frag(wrapped);
}

}  // namespace
}  // namespace zelvo
