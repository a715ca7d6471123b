// Socket buffers: a packet's bytes in one linear data area, with room at
// the tail that builders fill with skb_put.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct sock;

struct sk_buff {
  // Link in a queue of buffers.
  sk_buff* next;
  sk_buff* prev;
  // The socket that owns the buffer (a receiver's, once queued).
  sock* sk;
  // Bytes of data, and the part of them held in pages (none so far).
  u32 len;
  u32 data_len;
  u8* head;
  u8* data;
  u8* tail;
  u8* end;
  // Private to the protocol layer that holds the buffer.
  alignas(8) char cb[48];
};

// A buffer with room for size bytes, or null. The fast-clone flag and the
// node are accepted for the callers' sake; every buffer is alike here.
sk_buff* __alloc_skb(unsigned int size, gfp_t gfp, int fclone, int node);
inline sk_buff* alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
// Frees a buffer and its data; null is ignored.
void kfree_skb(sk_buff* skb);
inline void consume_skb(sk_buff* skb) { kfree_skb(skb); }
// A second buffer with the same data and control block, or null.
sk_buff* skb_clone(const sk_buff* skb, gfp_t gfp);

// Extends the data at its tail by len bytes and returns the start of the
// added room; stops the system when the tail would pass the end.
u8* skb_put(sk_buff* skb, unsigned int len);

inline bool skb_is_nonlinear(const sk_buff* skb) { return skb->data_len != 0; }
// Room left at the tail; none for a buffer with paged data.
inline int skb_tailroom(const sk_buff* skb) {
  return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}

// A queue of buffers with its lock.
struct sk_buff_head {
  sk_buff* first;
  sk_buff* last;
  u32 qlen;
  spinlock lock;
};

void skb_queue_head_init(sk_buff_head* list);
void skb_queue_tail(sk_buff_head* list, sk_buff* skb);
// The first buffer, unlinked, or null when the queue is empty.
sk_buff* skb_dequeue(sk_buff_head* list);
// Frees every buffer of the queue.
void skb_queue_purge(sk_buff_head* list);

}  // namespace zelvo
