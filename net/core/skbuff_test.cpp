// Packet buffers: clones share one data area until the last user goes,
// fast-clone pairs lend their companion, copies and head expansion give a
// private one, and queues keep order.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/list.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

KTEST(skbuff, clones_share_data_until_the_last_user) {
  sk_buff* skb = alloc_skb(100, GFP_KERNEL);
  KASSERT(skb != nullptr);
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, 5), "hello", 5);
  KEXPECT(!skb_cloned(skb));
  sk_buff* c = skb_clone(skb, GFP_KERNEL);
  KASSERT(c != nullptr);
  KEXPECT(c->data == skb->data);
  KEXPECT(skb_cloned(skb) && skb_cloned(c));
  KEXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 2);
  // Pulling from the clone moves only its own view.
  skb_pull(c, 2);
  KEXPECT_EQ(c->len, 3u);
  KEXPECT_EQ(skb->len, 5u);
  // The original goes first: the area stays for the clone.
  kfree_skb(skb);
  KEXPECT(!memcmp(c->data, "llo", 3));
  KEXPECT_EQ(atomic_read(&skb_shinfo(c)->dataref), 1);
  // An extra user keeps the record.
  skb_get(c);
  KEXPECT(skb_shared(c));
  kfree_skb(c);
  KEXPECT(!skb_shared(c));
  kfree_skb(c);
}

// A fast-clone parent's first clone is its companion, with no allocation;
// a second clone while the companion is in use is an ordinary record; a
// freed companion serves the next clone again, and the pair lives while
// either of its two heads does.
KTEST(skbuff, fast_clone_pair_serves_one_clone_at_a_time) {
  sk_buff* skb = alloc_skb_fclone(100, GFP_KERNEL);
  KASSERT(skb != nullptr);
  auto* pair = container_of(skb, sk_buff_fclones, skb1);
  KEXPECT_EQ(skb->fclone, SKB_FCLONE_ORIG);
  KEXPECT_EQ(atomic_read(&pair->fclone_ref), 1);
  memcpy(skb_put(skb, 5), "hello", 5);
  sk_buff* first = skb_clone(skb, GFP_KERNEL);
  sk_buff* second = skb_clone(skb, GFP_KERNEL);
  KASSERT(first && second);
  KEXPECT(first == &pair->skb2);
  KEXPECT_EQ(first->fclone, SKB_FCLONE_CLONE);
  KEXPECT_EQ(atomic_read(&pair->fclone_ref), 2);
  KEXPECT(second != &pair->skb2);
  KEXPECT_EQ(second->fclone, SKB_FCLONE_UNAVAILABLE);
  KEXPECT(!memcmp(first->data, "hello", 5) && !memcmp(second->data, "hello", 5));
  kfree_skb(first);
  KEXPECT_EQ(pair->skb2.fclone, SKB_FCLONE_UNAVAILABLE);
  KEXPECT_EQ(atomic_read(&pair->fclone_ref), 1);
  sk_buff* again = skb_clone(skb, GFP_KERNEL);
  KEXPECT(again == &pair->skb2);
  // The parent goes first: the companion keeps the pair and the data.
  kfree_skb(skb);
  kfree_skb(second);
  KEXPECT_EQ(atomic_read(&pair->fclone_ref), 1);
  KEXPECT(!memcmp(again->data, "hello", 5));
  KEXPECT_EQ(atomic_read(&skb_shinfo(again)->dataref), 1);
  kfree_skb(again);
  // A buffer outside a pair never lends a companion it does not have.
  sk_buff* plain = alloc_skb(16, GFP_KERNEL);
  KASSERT(plain != nullptr);
  sk_buff* c = skb_clone(plain, GFP_KERNEL);
  KEXPECT(c && c->fclone == SKB_FCLONE_UNAVAILABLE && !plain->pfmemalloc);
  kfree_skb(c);
  kfree_skb(plain);
}

KTEST(skbuff, copy_and_expand_give_private_data) {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  KASSERT(skb != nullptr);
  skb_reserve(skb, 8);
  memcpy(skb_put(skb, 4), "abcd", 4);
  skb_reset_network_header(skb);
  sk_buff* c = skb_clone(skb, GFP_KERNEL);
  sk_buff* copy = skb_copy(skb, GFP_KERNEL);
  KASSERT(c && copy);
  KEXPECT(copy->data != skb->data && !memcmp(copy->data, "abcd", 4));
  KEXPECT_EQ(skb_headroom(copy), 8);
  KEXPECT(!skb_cloned(copy));
  // Expanding the clone's head unshares it; the original keeps its bytes.
  KEXPECT_EQ(pskb_expand_head(c, 32, 0, GFP_KERNEL), 0);
  KEXPECT(!skb_cloned(c));
  KEXPECT_EQ(skb_headroom(c), 40);
  KEXPECT(skb_network_header(c) == c->data);
  memcpy(skb_push(c, 2), "xy", 2);
  c->data[2] = 'A';
  KEXPECT(!memcmp(skb->data, "abcd", 4));
  KEXPECT(!skb_cloned(skb));
  // skb_copy_bits stays inside the data.
  char out[4];
  KEXPECT_EQ(skb_copy_bits(skb, 1, out, 3), 0);
  KEXPECT_EQ(skb_copy_bits(skb, 2, out, 3), -EFAULT);
  KEXPECT_EQ(skb_copy_bits(skb, -1, out, 1), -EFAULT);
  kfree_skb(c);
  kfree_skb(copy);
  kfree_skb(skb);
}

KTEST(skbuff, queues_keep_order) {
  skb_queue q;
  skb_queue_head_init(&q);
  sk_buff* a = alloc_skb(1, GFP_KERNEL);
  sk_buff* b = alloc_skb(1, GFP_KERNEL);
  sk_buff* c = alloc_skb(1, GFP_KERNEL);
  skb_queue_tail(&q, b);
  skb_queue_tail(&q, c);
  skb_queue_head(&q, a);
  KEXPECT_EQ(skb_queue_len(&q), 3u);
  skb_unlink(b, &q);
  KEXPECT(skb_dequeue(&q) == a);
  KEXPECT(skb_dequeue_tail(&q) == c);
  KEXPECT(skb_dequeue(&q) == nullptr);
  kfree_skb(a);
  kfree_skb(b);
  kfree_skb(c);
}

KTEST(skbuff, insert_and_append_link_beside_a_queued_packet) {
  skb_queue q;
  skb_queue_head_init(&q);
  sk_buff* p[5];
  for (auto& s : p) s = alloc_skb(1, GFP_KERNEL);
  skb_queue_tail(&q, p[1]);
  skb_insert(p[1], p[0], &q);  // before the only packet: the new first
  skb_append(p[1], p[3], &q);  // after the last: the new last
  skb_append(p[1], p[2], &q);  // in the middle
  skb_insert(p[0], p[4], &q);  // before the first again
  KEXPECT_EQ(skb_queue_len(&q), 5u);
  KEXPECT(skb_peek_tail(&q) == p[3]);
  sk_buff* order[] = {p[4], p[0], p[1], p[2], p[3]};
  // Forward through the next links, then back through the prev links.
  int i = 0;
  sk_buff* walk;
  skb_queue_walk(&q, walk) KEXPECT(i < 5 && walk == order[i++]);
  KEXPECT_EQ(i, 5);
  for (i = 4; i >= 0; --i) KEXPECT(skb_dequeue_tail(&q) == order[i]);
  KEXPECT(skb_queue_empty(&q));
  for (auto& s : p) kfree_skb(s);
}

}  // namespace
}  // namespace zelvo
