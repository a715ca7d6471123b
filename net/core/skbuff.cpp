// Socket buffers: allocation, tail extension, copies and queues.
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

sk_buff* __alloc_skb(unsigned int size, gfp_t gfp, int, int) {
  auto* skb = static_cast<sk_buff*>(kzalloc(sizeof(sk_buff), gfp));
  if (!skb) return nullptr;
  // A buffer of zero bytes still gets a data area, so that head is never null.
  skb->head = static_cast<u8*>(kmalloc(size ? size : 1, gfp));
  if (!skb->head) {
    kfree(skb);
    return nullptr;
  }
  skb->data = skb->head;
  skb->tail = skb->head;
  skb->end = skb->head + size;
  return skb;
}

void kfree_skb(sk_buff* skb) {
  if (!skb) return;
  kfree(skb->head);
  kfree(skb);
}

sk_buff* skb_clone(const sk_buff* skb, gfp_t gfp) {
  auto size = static_cast<unsigned int>(skb->end - skb->head);
  sk_buff* copy = __alloc_skb(size, gfp, 0, -1);
  if (!copy) return nullptr;
  memcpy(copy->head, skb->head, size);
  copy->data = copy->head + (skb->data - skb->head);
  copy->tail = copy->head + (skb->tail - skb->head);
  copy->len = skb->len;
  memcpy(copy->cb, skb->cb, sizeof(copy->cb));
  return copy;
}

u8* skb_put(sk_buff* skb, unsigned int len) {
  u8* start = skb->tail;
  if (skb_is_nonlinear(skb) || len > static_cast<size_t>(skb->end - skb->tail)) {
    printk(KERN_EMERG "skb_over_panic: len:%u put:%u room:%d\n", skb->len, len, skb_tailroom(skb));
    BUG();
  }
  skb->tail += len;
  skb->len += len;
  return start;
}

void skb_queue_head_init(sk_buff_head* list) {
  spin_lock_init(&list->lock);
  list->first = list->last = nullptr;
  list->qlen = 0;
}

void skb_queue_tail(sk_buff_head* list, sk_buff* skb) {
  spin_irqsave_guard guard(&list->lock);
  skb->next = nullptr;
  skb->prev = list->last;
  if (list->last) list->last->next = skb;
  else list->first = skb;
  list->last = skb;
  list->qlen++;
}

sk_buff* skb_dequeue(sk_buff_head* list) {
  spin_irqsave_guard guard(&list->lock);
  sk_buff* skb = list->first;
  if (!skb) return nullptr;
  list->first = skb->next;
  if (list->first) list->first->prev = nullptr;
  else list->last = nullptr;
  skb->next = skb->prev = nullptr;
  list->qlen--;
  return skb;
}

void skb_queue_purge(sk_buff_head* list) {
  while (sk_buff* skb = skb_dequeue(list)) kfree_skb(skb);
}

}  // namespace zelvo
