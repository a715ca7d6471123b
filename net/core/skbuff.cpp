// Socket buffers: allocation with a shared data area, clones that share
// it, copies, head and tail changes, and queues.
#include <zelvo/net/dst.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/panic.h>
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>
#include <zelvo/mm.h>
#include <zelvo/netdevice.h>

#include "skbuff_internal.h"

namespace zelvo {

namespace {

// Records come from the heap until skb_init made the caches (tests and
// early callers may allocate first).
kmem_cache* skbuff_head_cache;
kmem_cache* skbuff_fclone_cache;

sk_buff* alloc_record(gfp_t gfp) {
  void* p = skbuff_head_cache ? kmem_cache_alloc(skbuff_head_cache, gfp & ~__GFP_ZERO) : kmalloc(sizeof(sk_buff), gfp);
  if (p) memset(p, 0, sizeof(sk_buff));
  return static_cast<sk_buff*>(p);
}

// A fast-clone pair: the parent, zeroed, is returned; its companion is free.
sk_buff* alloc_fclone_pair(gfp_t gfp) {
  void* p = skbuff_fclone_cache ? kmem_cache_alloc(skbuff_fclone_cache, gfp & ~__GFP_ZERO)
                                : kmalloc(sizeof(sk_buff_fclones), gfp);
  if (!p) return nullptr;
  auto* pair = static_cast<sk_buff_fclones*>(p);
  memset(static_cast<void*>(&pair->skb1), 0, sizeof(sk_buff));
  pair->skb1.fclone = SKB_FCLONE_ORIG;
  pair->skb2.fclone = SKB_FCLONE_UNAVAILABLE;
  atomic_set(&pair->fclone_ref, 1);
  return &pair->skb1;
}

void free_fclone_pair(sk_buff_fclones* pair) {
  if (skbuff_fclone_cache) kmem_cache_free(skbuff_fclone_cache, pair);
  else kfree(pair);
}

void free_record(sk_buff* skb) {
  switch (skb->fclone) {
    case SKB_FCLONE_ORIG: {
      auto* pair = container_of(skb, sk_buff_fclones, skb1);
      if (atomic_dec_return(&pair->fclone_ref) == 0) free_fclone_pair(pair);
      return;
    }
    case SKB_FCLONE_CLONE: {
      // The companion is free again for the parent's next clone.
      auto* pair = container_of(skb, sk_buff_fclones, skb2);
      skb->fclone = SKB_FCLONE_UNAVAILABLE;
      if (atomic_dec_return(&pair->fclone_ref) == 0) free_fclone_pair(pair);
      return;
    }
    default:
      if (skbuff_head_cache) kmem_cache_free(skbuff_head_cache, skb);
      else kfree(skb);
  }
}

// A data block kept out of the emergency reserves when it can be, and taken
// from them only by a caller allowed to; *pfmemalloc says which happened.
void* alloc_data_block(size_t size, gfp_t gfp, bool* pfmemalloc) {
  *pfmemalloc = false;
  void* data = kmalloc(size, (gfp & ~__GFP_ZERO) | __GFP_NOMEMALLOC | __GFP_NOWARN);
  if (data || !gfp_pfmemalloc_allowed(gfp)) return data;
  data = kmalloc(size, gfp & ~__GFP_ZERO);
  *pfmemalloc = data != nullptr;
  return data;
}

// Points a fresh record at a data area of size usable bytes; the shared
// information follows at an aligned offset.
void attach_data(sk_buff* skb, u8* data, u32 size) {
  skb->head = skb->data = skb->tail = data;
  skb->end = data + size;
  skb->truesize = SKB_TRUESIZE(size);
  skb->mac_header = skb->network_header = skb->transport_header = SKB_HEADER_UNSET;
  atomic_set(&skb->users, 1);
  skb_shared_info* shinfo = skb_shinfo(skb);
  memset(shinfo, 0, offsetof(skb_shared_info, frags));
  atomic_set(&shinfo->dataref, 1);
}

[[noreturn]] void skb_panic(const sk_buff* skb, unsigned int len, const char* msg) {
  printk(KERN_EMERG "skbuff: %s: len:%u put:%u head:%p data:%p tail:%ld end:%ld\n", msg, skb->len, len,
         static_cast<void*>(skb->head), static_cast<void*>(skb->data), static_cast<long>(skb->tail - skb->head),
         static_cast<long>(skb->end - skb->head));
  BUG();
}

}  // namespace

void __skb_warn_lro_forwarding(const sk_buff* skb) {
  if (net_ratelimit())
    printk(KERN_WARNING "skbuff: %s: received packets cannot be forwarded while LRO is enabled\n", skb->dev->name);
}

void skb_init() {
  if (!skbuff_head_cache)
    skbuff_head_cache =
        kmem_cache_create("skbuff_head_cache", sizeof(sk_buff), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  if (!skbuff_fclone_cache)
    skbuff_fclone_cache =
        kmem_cache_create("skbuff_fclone_cache", sizeof(sk_buff_fclones), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

sk_buff* __alloc_skb(unsigned int size, gfp_t gfp, int flags, int) {
  // A receive buffer may dip into the reserves while some sock needs them
  // to make progress (swap over the network).
  if ((flags & SKB_ALLOC_RX) && memalloc_socks) gfp |= __GFP_MEMALLOC;
  gfp &= ~__GFP_DMA;
  sk_buff* skb = (flags & SKB_ALLOC_FCLONE) ? alloc_fclone_pair(gfp) : alloc_record(gfp);
  if (!skb) return nullptr;
  bool pfmemalloc;
  auto* data = static_cast<u8*>(alloc_data_block(skb_data_alloc_size(size), gfp, &pfmemalloc));
  if (!data) {
    free_record(skb);
    return nullptr;
  }
  attach_data(skb, data, size);
  skb->pfmemalloc = pfmemalloc;
  if (flags & SKB_ALLOC_FCLONE) container_of(skb, sk_buff_fclones, skb1)->skb2.pfmemalloc = pfmemalloc;
  return skb;
}

sk_buff* build_skb(void* data, unsigned int frag_size) {
  u32 size = frag_size ? frag_size : static_cast<u32>(ksize(data));
  sk_buff* skb = alloc_record(GFP_ATOMIC);
  if (!skb) return nullptr;
  attach_data(skb, static_cast<u8*>(data), size - SKB_DATA_ALIGN(sizeof(skb_shared_info)));
  skb->head_frag = frag_size != 0;
  return skb;
}

void skb_free_head(sk_buff* skb) {
  if (skb->head_frag) put_page(compound_head(virt_to_page(skb->head)));
  else kfree(skb->head);
}

void skb_release_data(sk_buff* skb) {
  skb_shared_info* shinfo = skb_shinfo(skb);
  if (skb->cloned && atomic_add_return(skb->nohdr ? -((1 << 16) + 1) : -1, &shinfo->dataref)) return;
  for (int i = 0; i < shinfo->nr_frags; ++i) put_page(shinfo->frags[i].page);
  // Lent pages that were never copied went out as they were.
  if (shinfo->tx_flags & SKBTX_DEV_ZEROCOPY) {
    auto* uarg = static_cast<ubuf_info*>(shinfo->destructor_arg);
    if (uarg && uarg->callback) uarg->callback(uarg, true);
  }
  if (shinfo->frag_list) {
    kfree_skb_list(shinfo->frag_list);
    shinfo->frag_list = nullptr;
  }
  skb_free_head(skb);
}

// A list packet may have other users that still walk the list through it,
// so its link is left as it is.
void kfree_skb_list(sk_buff* segs) {
  while (segs) {
    sk_buff* next = segs->next;
    kfree_skb(segs);
    segs = next;
  }
}

void skb_orphan(sk_buff* skb) {
  if (skb->destructor) skb->destructor(skb);
  skb->destructor = nullptr;
  skb->sk = nullptr;
}

void skb_release_head_state(sk_buff* skb) {
  skb_dst_drop(skb);
  secpath_put(skb->sp);
  skb->sp = nullptr;
  skb_orphan(skb);
}

void __kfree_skb(sk_buff* skb) {
  skb_release_head_state(skb);
  skb_release_data(skb);
  free_record(skb);
}

void kfree_skb_partial(sk_buff* skb, bool head_stolen) {
  if (!head_stolen) {
    __kfree_skb(skb);
    return;
  }
  skb_release_head_state(skb);
  free_record(skb);
}

void kfree_skb(sk_buff* skb) {
  if (!skb) return;
  if (atomic_read(&skb->users) != 1 && atomic_dec_return(&skb->users) != 0) return;
  __kfree_skb(skb);
}

void consume_skb(sk_buff* skb) { kfree_skb(skb); }

namespace {

// Makes n a second head of skb's data area; n keeps its own place in a
// fast-clone pair.
void clone_into(sk_buff* n, sk_buff* skb) {
  u8 fclone = n->fclone;
  memcpy(static_cast<void*>(n), skb, sizeof(sk_buff));
  n->fclone = fclone;
  n->next = n->prev = nullptr;
  n->sk = nullptr;
  n->destructor = nullptr;
  skb_dst_copy(n, skb);
  secpath_get(n->sp);
  atomic_set(&n->users, 1);
  // Both records now share the area; the first clone of an area counts the
  // original as one of its users.
  if (skb->nohdr) n->hdr_len = static_cast<u16>(skb_headroom(skb));
  skb->cloned = 1;
  n->cloned = 1;
  n->nohdr = 0;
  atomic_inc(&skb_shinfo(skb)->dataref);
}

}  // namespace

sk_buff* skb_clone(sk_buff* skb, gfp_t gfp) {
  // A clone may outlive the lender's interest in its pages: share copies.
  if (skb_zcopy(skb) && skb_copy_ubufs(skb, gfp)) return nullptr;
  sk_buff* n;
  sk_buff* companion = skb->fclone == SKB_FCLONE_ORIG ? &container_of(skb, sk_buff_fclones, skb1)->skb2 : nullptr;
  if (companion && companion->fclone == SKB_FCLONE_UNAVAILABLE) {
    n = companion;
    n->fclone = SKB_FCLONE_CLONE;
    atomic_inc(&container_of(skb, sk_buff_fclones, skb1)->fclone_ref);
  } else {
    n = alloc_record(skb->pfmemalloc ? gfp | __GFP_MEMALLOC : gfp);
    if (!n) return nullptr;
  }
  clone_into(n, skb);
  return n;
}

sk_buff* skb_morph(sk_buff* dst, sk_buff* src) {
  skb_release_head_state(dst);
  skb_release_data(dst);
  clone_into(dst, src);
  return dst;
}

sk_buff* skb_share_check(sk_buff* skb, gfp_t gfp) {
  if (!skb_shared(skb)) return skb;
  sk_buff* n = skb_clone(skb, gfp);
  kfree_skb(skb);
  return n;
}

void skb_trim(sk_buff* skb, unsigned int len) {
  if (skb->len <= len) return;
  skb->len = len;
  skb_set_tail_pointer(skb, static_cast<int>(len));
}

u8* skb_frag_address(const skb_frag_t* frag) { return static_cast<u8*>(page_address(frag->page)) + frag->page_offset; }

void __skb_fill_page_desc(sk_buff* skb, int i, page* pg, int off, int size) {
  skb_frag_t* frag = &skb_shinfo(skb)->frags[i];
  frag->page = pg;
  frag->page_offset = static_cast<u16>(off);
  frag->size = static_cast<u16>(size);
}

void skb_add_rx_frag(sk_buff* skb, int i, page* pg, int off, int size, unsigned int truesize) {
  __skb_fill_page_desc(skb, i, pg, off, size);
  skb_shinfo(skb)->nr_frags = static_cast<u8>(i + 1);
  skb->len += static_cast<u32>(size);
  skb->data_len += static_cast<u32>(size);
  skb->truesize += truesize;
}

u8* skb_put(sk_buff* skb, unsigned int len) {
  u8* start = skb->tail;
  if (skb_is_nonlinear(skb) || len > static_cast<size_t>(skb->end - skb->tail)) skb_panic(skb, len, "skb_over_panic");
  skb->tail += len;
  skb->len += len;
  return start;
}

u8* skb_push(sk_buff* skb, unsigned int len) {
  if (len > static_cast<size_t>(skb->data - skb->head)) skb_panic(skb, len, "skb_under_panic");
  skb->data -= len;
  skb->len += len;
  return skb->data;
}

u8* skb_pull(sk_buff* skb, unsigned int len) {
  if (len > skb->len || len > skb_headlen(skb)) return nullptr;
  return __skb_pull(skb, len);
}

void skb_queue_head_init(skb_queue* list) {
  spin_lock_init(&list->lock);
  __skb_queue_head_init(list);
}

void __skb_queue_tail(skb_queue* list, sk_buff* skb) {
  skb->next = nullptr;
  skb->prev = list->prev;
  if (list->prev) list->prev->next = skb;
  else list->next = skb;
  list->prev = skb;
  list->qlen++;
}

void __skb_queue_head(skb_queue* list, sk_buff* skb) {
  skb->prev = nullptr;
  skb->next = list->next;
  if (list->next) list->next->prev = skb;
  else list->prev = skb;
  list->next = skb;
  list->qlen++;
}

void __skb_unlink(sk_buff* skb, skb_queue* list) {
  if (skb->prev) skb->prev->next = skb->next;
  else list->next = skb->next;
  if (skb->next) skb->next->prev = skb->prev;
  else list->prev = skb->prev;
  skb->next = skb->prev = nullptr;
  list->qlen--;
}

sk_buff* __skb_dequeue(skb_queue* list) {
  sk_buff* skb = list->next;
  if (skb) __skb_unlink(skb, list);
  return skb;
}

void __skb_queue_purge(skb_queue* list) {
  while (sk_buff* skb = __skb_dequeue(list)) kfree_skb(skb);
}

// Links skb between prev and next (either may be null at an end of the queue).
void __skb_insert(sk_buff* skb, sk_buff* prev, sk_buff* next, skb_queue* list) {
  skb->prev = prev;
  skb->next = next;
  if (prev) prev->next = skb;
  else list->next = skb;
  if (next) next->prev = skb;
  else list->prev = skb;
  list->qlen++;
}

void skb_queue_splice_tail_init(skb_queue* list, skb_queue* head) {
  while (sk_buff* skb = __skb_dequeue(list)) __skb_queue_tail(head, skb);
}

void skb_queue_tail(skb_queue* list, sk_buff* skb) {
  spin_irqsave_guard guard(&list->lock);
  __skb_queue_tail(list, skb);
}

void skb_queue_head(skb_queue* list, sk_buff* skb) {
  spin_irqsave_guard guard(&list->lock);
  __skb_queue_head(list, skb);
}

sk_buff* skb_dequeue(skb_queue* list) {
  spin_irqsave_guard guard(&list->lock);
  return __skb_dequeue(list);
}

sk_buff* skb_dequeue_tail(skb_queue* list) {
  spin_irqsave_guard guard(&list->lock);
  sk_buff* skb = list->prev;
  if (skb) __skb_unlink(skb, list);
  return skb;
}

void skb_append(sk_buff* old, sk_buff* newsk, skb_queue* list) {
  spin_irqsave_guard guard(&list->lock);
  __skb_insert(newsk, old, old->next, list);
}

void skb_insert(sk_buff* old, sk_buff* newsk, skb_queue* list) {
  spin_irqsave_guard guard(&list->lock);
  __skb_insert(newsk, old->prev, old, list);
}

void skb_unlink(sk_buff* skb, skb_queue* list) {
  spin_irqsave_guard guard(&list->lock);
  __skb_unlink(skb, list);
}

void skb_queue_purge(skb_queue* list) {
  while (sk_buff* skb = skb_dequeue(list)) kfree_skb(skb);
}

}  // namespace zelvo
