// Socket buffers: a packet's bytes in one linear data area with room in
// front (headroom, for headers pushed on the way down) and behind (tailroom,
// filled with skb_put). The data area ends in a skb_shared_info record whose
// reference count lets clones share one area; only a buffer with a single
// user and an unshared area may be changed in place.
#pragma once

#include <limits.h>

#include <asm/atomic.h>
#include <zelvo/gfp.h>
#include <zelvo/spinlock.h>
#include <zelvo/ktime.h>
#include <zelvo/types.h>

namespace zelvo {

struct sock;
struct net_device;
struct sk_buff;
struct page;
struct pipe_inode_info;
struct scatterlist;

inline constexpr int MAX_SKB_FRAGS = 17;
// Packet data and the shared info behind it are aligned to this many bytes.
inline constexpr u32 SKB_DATA_ALIGN_BYTES = 32;
// Head room drivers leave in front of a received frame, and the shift
// that aligns the IP header behind a 14-byte Ethernet header.
inline constexpr int NET_SKB_PAD = 32;
inline constexpr int NET_IP_ALIGN = 2;
inline constexpr u32 SKB_DATA_ALIGN(u32 x) { return (x + SKB_DATA_ALIGN_BYTES - 1) & ~(SKB_DATA_ALIGN_BYTES - 1); }

// Packet types as the receive path classifies them.
enum : u8 {
  PACKET_HOST = 0,
  PACKET_BROADCAST = 1,
  PACKET_MULTICAST = 2,
  PACKET_OTHERHOST = 3,
  PACKET_OUTGOING = 4,
  PACKET_LOOPBACK = 5,
};

// Checksum states.
enum : u8 {
  CHECKSUM_NONE = 0,
  CHECKSUM_UNNECESSARY = 1,
  CHECKSUM_COMPLETE = 2,
  CHECKSUM_PARTIAL = 3,
};

// Transmit flags: time stamps the sender wants of the packet, and that
// its page data is shared with another packet.
inline constexpr u8 SKBTX_HW_TSTAMP = 1u << 0;
inline constexpr u8 SKBTX_SW_TSTAMP = 1u << 1;
// The fragments are user pages lent for the transmission: the lender's
// ubuf_info (destructor_arg) is told when they are no longer used.
inline constexpr u8 SKBTX_DEV_ZEROCOPY = 1u << 3;
inline constexpr u8 SKBTX_WIFI_STATUS = 1u << 4;
inline constexpr u8 SKBTX_SHARED_FRAG = 1u << 5;

// Time stamps a device took of a packet: by its own clock, and the same
// converted to system time. Zero: none.
struct skb_shared_hwtstamps {
  ktime_t hwtstamp;
  ktime_t syststamp;
};

// A piece of packet data held in a page.
struct skb_frag_t {
  struct page* page;
  u16 page_offset;
  u16 size;
};

// The record at the end of every data area. A packet's bytes lie in the
// linear area, then in the page fragments in order, then in the packets of
// the fragment list (linked through next), each laid out the same way.
struct skb_shared_info {
  u8 nr_frags;
  u8 tx_flags;
  u16 gso_size;
  u16 gso_segs;
  u16 gso_type;
  // Heads that use this data area: the low half counts all of them, the
  // high half those that use only its payload (no-header heads).
  atomic_t dataref;
  sk_buff* frag_list;
  skb_shared_hwtstamps hwtstamps;
  // The ubuf_info of zero-copy fragments (SKBTX_DEV_ZEROCOPY).
  void* destructor_arg;
  // Left as they are when an area is set up: only nr_frags entries count.
  skb_frag_t frags[MAX_SKB_FRAGS];
};

struct secpath;

// The lender of zero-copy pages: callback is called once, when the pages
// are let go, with zerocopy_success false when they had to be copied (or
// the transmission failed) and true when they were sent as they are.
struct ubuf_info {
  void (*callback)(ubuf_info* uarg, bool zerocopy_success);
  void* ctx;
  unsigned long desc;
};

struct sk_buff {
  // Link in a queue of buffers.
  sk_buff* next;
  sk_buff* prev;
  ktime_t tstamp;
  // The socket that owns the buffer (a receiver's, once queued).
  sock* sk;
  net_device* dev;
  // Private to the protocol layer that holds the buffer.
  alignas(8) char cb[48];
  unsigned long _skb_refdst;  // route reference; bit 0 set: not counted
  // Bytes of data, and the part of them held in pages (none so far).
  u32 len;
  u32 data_len;
  u16 mac_len;
  u16 hdr_len;
  u16 queue_mapping;
  u8 cloned : 1;
  u8 ip_summed : 2;
  u8 pkt_type : 3;
  u8 peeked : 1;
  u8 nohdr : 1;
  u8 l4_rxhash : 1;  // rxhash covers the ports
  u8 head_frag : 1;  // the data area is part of a page, not a kmalloc block
  u8 pfmemalloc : 1;  // the data came from the emergency reserves
  u8 ooo_okay : 1;  // may leave by another transmit queue than its socket's last packets
  u8 wifi_acked_valid : 1;  // wifi_acked holds the link's answer for this frame
  u8 wifi_acked : 1;
  u8 fclone : 2;  // SKB_FCLONE_*: place in a fast-clone pair
  u16 protocol;  // network order
  void (*destructor)(sk_buff* skb);
  secpath* sp;  // the IPsec associations a received packet passed through
  u32 priority;
  u32 mark;
  u32 rxhash;
  int skb_iif;
  u16 vlan_tci;
  u32 dropcount;
  // A partial checksum: summed from csum_start (from head) to the end and
  // stored csum_offset bytes after csum_start.
  u16 csum_start;
  u16 csum_offset;
  u32 csum;  // a complete checksum: the sum of the data
  u16 transport_header;  // offsets from head; 0xFFFF unset
  u16 network_header;
  u16 mac_header;
  u8* head;
  u8* data;
  u8* tail;
  u8* end;
  u32 truesize;
  atomic_t users;
};

inline constexpr u16 SKB_HEADER_UNSET = 0xFFFF;

// The shared information sits at the first aligned address past the end.
inline skb_shared_info* skb_shinfo(const sk_buff* skb) {
  constexpr uintptr_t mask = alignof(skb_shared_info) - 1;
  return reinterpret_cast<skb_shared_info*>((reinterpret_cast<uintptr_t>(skb->end) + mask) & ~mask);
}
// Bytes to allocate for a data area of size usable bytes.
inline size_t skb_data_alloc_size(u32 size) {
  return ((size + alignof(skb_shared_info) - 1) & ~(alignof(skb_shared_info) - 1)) + sizeof(skb_shared_info);
}

// The memory a buffer of size data bytes is charged for.
inline u32 SKB_TRUESIZE(u32 size) {
  return size + SKB_DATA_ALIGN(sizeof(sk_buff)) + SKB_DATA_ALIGN(sizeof(skb_shared_info));
}

// Flags of __alloc_skb: a record of a fast-clone pair; a receive buffer.
inline constexpr int SKB_ALLOC_FCLONE = 0x01;
inline constexpr int SKB_ALLOC_RX = 0x02;

// A buffer with room for size bytes, or null.
sk_buff* __alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
inline sk_buff* alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
// A buffer whose first clone needs no allocation of its own: a sender that
// keeps every packet it transmits until it is acknowledged.
inline sk_buff* alloc_skb_fclone(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, SKB_ALLOC_FCLONE, -1); }

// Fast-clone states: not in a pair (or the companion, free); the parent of
// a pair; the companion, in use as the parent's clone.
inline constexpr u8 SKB_FCLONE_UNAVAILABLE = 0, SKB_FCLONE_ORIG = 1, SKB_FCLONE_CLONE = 2;

// A parent and its companion, allocated together; the pair goes back to
// its cache when neither is in use.
struct sk_buff_fclones {
  sk_buff skb1;
  sk_buff skb2;
  atomic_t fclone_ref;
};
// Drops one user of a buffer; the last frees it (and the data area when no
// clone shares it). Null is ignored. kfree_skb counts a drop, consume_skb a
// packet that was used.
void kfree_skb(sk_buff* skb);
void consume_skb(sk_buff* skb);
void __kfree_skb(sk_buff* skb);
// A second buffer record sharing the data area, or null.
sk_buff* skb_clone(sk_buff* skb, gfp_t gfp);
// A private copy of record and data, or null.
sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp);
// Gives the buffer a data area of its own with the given extra head and
// tail room; 0 or -ENOMEM (the buffer is then unchanged).
int pskb_expand_head(sk_buff* skb, int nhead, int ntail, gfp_t gfp);
// The buffer itself when it has one user, else a clone that replaces it
// (the original's reference dropped); null when the clone fails.
sk_buff* skb_share_check(sk_buff* skb, gfp_t gfp);
// Cuts the data to len bytes.
void skb_trim(sk_buff* skb, unsigned int len);
// The buffer with its destructor run and owner cleared.
void skb_orphan(sk_buff* skb);

inline sk_buff* skb_get(sk_buff* skb) {
  atomic_inc(&skb->users);
  return skb;
}
inline bool skb_shared(const sk_buff* skb) { return atomic_read(&skb->users) != 1; }
inline bool skb_cloned(const sk_buff* skb) { return skb->cloned && atomic_read(&skb_shinfo(skb)->dataref) != 1; }
inline bool skb_is_nonlinear(const sk_buff* skb) { return skb->data_len != 0; }
inline u32 skb_headlen(const sk_buff* skb) { return skb->len - skb->data_len; }
inline int skb_headroom(const sk_buff* skb) { return static_cast<int>(skb->data - skb->head); }
// Room left at the tail; none for a buffer with paged data.
inline int skb_tailroom(const sk_buff* skb) {
  return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}
inline u8* skb_tail_pointer(const sk_buff* skb) { return skb->tail; }
inline void skb_reserve(sk_buff* skb, int len) {
  skb->data += len;
  skb->tail += len;
}
inline void skb_reset_tail_pointer(sk_buff* skb) { skb->tail = skb->data; }
inline void skb_set_tail_pointer(sk_buff* skb, int offset) { skb->tail = skb->data + offset; }

// Extends the data at its tail by len bytes and returns the start of the
// added room; stops the system when the tail would pass the end.
u8* skb_put(sk_buff* skb, unsigned int len);
// Extends the data at its head; stops the system when the head is passed.
u8* skb_push(sk_buff* skb, unsigned int len);
// Removes len bytes from the front; null (nothing removed) when fewer are there.
u8* skb_pull(sk_buff* skb, unsigned int len);
inline u8* __skb_pull(sk_buff* skb, unsigned int len) {
  skb->len -= len;
  return skb->data += len;
}

inline void skb_reset_mac_header(sk_buff* skb) { skb->mac_header = static_cast<u16>(skb->data - skb->head); }
inline void skb_reset_network_header(sk_buff* skb) { skb->network_header = static_cast<u16>(skb->data - skb->head); }
inline void skb_reset_transport_header(sk_buff* skb) {
  skb->transport_header = static_cast<u16>(skb->data - skb->head);
}
inline u8* skb_mac_header(const sk_buff* skb) { return skb->head + skb->mac_header; }
inline u8* skb_network_header(const sk_buff* skb) { return skb->head + skb->network_header; }
inline u8* skb_transport_header(const sk_buff* skb) { return skb->head + skb->transport_header; }
inline bool skb_mac_header_was_set(const sk_buff* skb) { return skb->mac_header != SKB_HEADER_UNSET; }

// Copies len bytes at offset of the packet's data into to; 0 or -EFAULT
// when the range passes the end.
int skb_copy_bits(const sk_buff* skb, int offset, void* to, int len);
// Hands up to len bytes at offset of the packet to the pipe by page
// reference, letting the owning sock go while the pipe is filled; the bytes
// the pipe took, 0 when nothing could be collected, or the pipe's error.
// Queues a copy of a sent packet on its sock's error queue, carrying the
// device's stamps when given, else the current time.
void skb_tstamp_tx(sk_buff* orig_skb, const skb_shared_hwtstamps* hwtstamps);
// A wireless driver's answer for a sent frame: the frame goes back to its
// sock's error queue with whether the peer acknowledged it.
void skb_complete_wifi_ack(sk_buff* skb, bool acked);
// Warns (rate-limited) that a packet merged by large receive offload on
// its device was not forwarded.
void __skb_warn_lro_forwarding(const sk_buff* skb);
ssize_t skb_splice_bits(sk_buff* skb, u32 offset, pipe_inode_info* pipe, u32 len, u32 flags);
u8* __pskb_pull_tail(sk_buff* skb, int delta);
// Whether len bytes are readable at the front, pulling paged data into the
// linear part when needed.
inline bool pskb_may_pull(sk_buff* skb, unsigned int len) {
  if (len <= skb_headlen(skb)) return true;
  if (len > skb->len) return false;
  return __pskb_pull_tail(skb, static_cast<int>(len - skb_headlen(skb))) != nullptr;
}

// A queue of buffers with its lock.
struct skb_queue {
  sk_buff* next;  // first
  sk_buff* prev;  // last
  u32 qlen;
  spinlock lock;
};

void skb_queue_head_init(skb_queue* list);
inline void __skb_queue_head_init(skb_queue* list) {
  list->next = list->prev = nullptr;
  list->qlen = 0;
}
inline u32 skb_queue_len(const skb_queue* list) { return list->qlen; }
inline bool skb_queue_empty(const skb_queue* list) { return list->qlen == 0; }
inline sk_buff* skb_peek(const skb_queue* list) { return list->next; }
inline sk_buff* skb_peek_tail(const skb_queue* list) { return list->prev; }
// The unlocked forms; the caller holds the queue's lock or owns the queue.
void __skb_queue_tail(skb_queue* list, sk_buff* skb);
void __skb_queue_head(skb_queue* list, sk_buff* skb);
sk_buff* __skb_dequeue(skb_queue* list);
void __skb_unlink(sk_buff* skb, skb_queue* list);
void __skb_queue_purge(skb_queue* list);
void __skb_insert(sk_buff* skb, sk_buff* prev, sk_buff* next, skb_queue* list);
// Moves every buffer of list to the tail of head.
void skb_queue_splice_tail_init(skb_queue* list, skb_queue* head);
// The locked forms.
void skb_queue_tail(skb_queue* list, sk_buff* skb);
void skb_queue_head(skb_queue* list, sk_buff* skb);
// The first buffer, unlinked, or null when the queue is empty.
sk_buff* skb_dequeue(skb_queue* list);
sk_buff* skb_dequeue_tail(skb_queue* list);
void skb_unlink(sk_buff* skb, skb_queue* list);
// Queues newsk right after, respectively right before, old, which is on list.
void skb_append(sk_buff* old, sk_buff* newsk, skb_queue* list);
void skb_insert(sk_buff* old, sk_buff* newsk, skb_queue* list);
// Frees every buffer of the queue.
void skb_queue_purge(skb_queue* list);

#define skb_queue_walk(queue, skb) for (skb = (queue)->next; skb; skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp) \
  for (skb = (queue)->next, tmp = skb ? skb->next : nullptr; skb; skb = tmp, tmp = skb ? skb->next : nullptr)

// Copies the fields that describe a packet (not its data, length or
// header offsets) from old to n.
void __copy_skb_header(sk_buff* n, const sk_buff* old);
// Copies len bytes at offset of the data to to and returns their sum
// added to sum.
u32 skb_copy_and_csum_bits(const sk_buff* skb, int offset, u8* to, int len, u32 sum);
// Cuts a segmentation super-packet into packets of its segment size, each
// with a copy of its headers; without scatter-gather in features each
// carries the sum of its payload with checksum state none. Returns the
// first of the list (linked through next) or an error pointer; the
// super-packet stays the caller's, its data moved back to its link header.
sk_buff* skb_segment(sk_buff* skb, u64 features);

// ---- Page fragments ---------------------------------------------------------

inline u32 skb_frag_size(const skb_frag_t* frag) { return frag->size; }
u8* skb_frag_address(const skb_frag_t* frag);
inline bool skb_has_frag_list(const sk_buff* skb) { return skb_shinfo(skb)->frag_list != nullptr; }
#define skb_walk_frags(skb, iter) for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)
// Sets fragment i (its page reference now belongs to the packet) without
// touching the lengths.
void __skb_fill_page_desc(sk_buff* skb, int i, struct page* pg, int off, int size);
// Installs a received page fragment as fragment i and counts it: the
// fragment count becomes i + 1, length and paged length grow by size and the
// true size by truesize.
void skb_add_rx_frag(sk_buff* skb, int i, struct page* pg, int off, int size, unsigned int truesize);
// Whether off in pg continues fragment i - 1 of the packet, so that bytes
// there can grow that fragment instead of taking a new slot.
inline bool skb_can_coalesce(const sk_buff* skb, int i, const struct page* pg, int off) {
  if (!i) return false;
  const skb_frag_t* frag = &skb_shinfo(skb)->frags[i - 1];
  return frag->page == pg && static_cast<u32>(frag->page_offset) + frag->size == static_cast<u32>(off);
}

// ---- Allocation and copies ----------------------------------------------------

// A packet around an existing data block: frag_size bytes of a page
// fragment (the packet then owns one page reference), or with frag_size 0
// the whole of a kmalloc block. Null when no record can be had; the block
// stays the caller's then.
sk_buff* build_skb(void* data, unsigned int frag_size);
// Releases dst's state and data and makes it a clone of src; returns dst.
sk_buff* skb_morph(sk_buff* dst, sk_buff* src);
// Copies the header fields from old to n, moves n's header positions by the
// distance between the two packets' headrooms, and copies the segmentation
// fields.
void copy_skb_header(sk_buff* n, const sk_buff* old);
// A private copy of the linear part with headroom bytes in front, sharing
// the page fragments and the fragment list; null on failure.
sk_buff* __pskb_copy(sk_buff* skb, int headroom, gfp_t gfp);
// A private linear copy with the given head and tail room; null on failure.
sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, gfp_t gfp);
// A new packet (copy or clone) with at least headroom bytes in front; the
// source stays as it is. Null on failure.
sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom);
// Frees a packet whose data another packet took over: with head_stolen only
// the record goes.
void kfree_skb_partial(sk_buff* skb, bool head_stolen);
// Frees every packet of a list linked through next.
void kfree_skb_list(sk_buff* segs);

// ---- Data across the linear part, fragments and fragment list -------------------

// Copies len bytes from from into the packet at offset; 0 or -EFAULT when
// the range passes the end.
int skb_store_bits(sk_buff* skb, int offset, const void* from, int len);
// The sum of len bytes at offset added to csum.
u32 skb_checksum(const sk_buff* skb, int offset, int len, u32 csum);
// Pulls len bytes from the front and takes their sum out of a complete
// checksum, so that it still covers the data; stops the system when the
// bytes are not all in the linear part.
u8* skb_pull_rcsum(sk_buff* skb, unsigned int len);
// Marks the packet for checksum offload: the sum runs from start (from the
// data) and is stored offset bytes further. False, with a rate-limited
// warning, when that does not lie inside the linear part.
bool skb_partial_csum_set(sk_buff* skb, u16 start, u16 offset);
// Copies the whole packet to to for a device that cannot sum it, storing
// the pending checksum of a partial-checksum packet into the copy.
void skb_copy_and_csum_dev(const sk_buff* skb, u8* to);
// Describes len bytes at offset by one scatterlist entry per piece; the
// entries used. skb_to_sgvec marks the last one as the end.
int __skb_to_sgvec(const sk_buff* skb, scatterlist* sg, int offset, int len);
int skb_to_sgvec(const sk_buff* skb, scatterlist* sg, int offset, int len);
// Moves delta bytes of paged data into the linear part; the new tail, or
// null when memory ran out.
u8* __pskb_pull_tail(sk_buff* skb, int delta);
// Cuts a packet with paged data to len bytes; 0 or a negative error.
int ___pskb_trim(sk_buff* skb, unsigned int len);
// Drops the first len bytes without copying what stays: linear bytes
// first, then whole or partial fragments, whose page references go. A
// packet sharing its area with a clone gets a private one first; 0 or
// -ENOMEM.
int __pskb_trim_head(sk_buff* skb, unsigned int len);
// Makes every byte linear (for a device that takes only one piece); 0 or
// -ENOMEM.
int __skb_linearize(sk_buff* skb);
inline int skb_linearize(sk_buff* skb) { return skb_is_nonlinear(skb) ? __skb_linearize(skb) : 0; }
// Makes pad zeroed bytes available after the data without counting them;
// 0, or a negative error with the packet freed.
int skb_pad(sk_buff* skb, int pad);
// Makes every byte writable and leaves tailbits bytes of tailroom in the
// last piece (*trailer); the number of pieces, or -ENOMEM.
int skb_cow_data(sk_buff* skb, int tailbits, sk_buff** trailer);

// ---- Moving page data between packets ------------------------------------------

// Moves everything after len bytes into skb1 (which must be empty).
void skb_split(sk_buff* skb, sk_buff* skb1, u32 len);
// Appends from's data to to when it fits without copying pages: true, with
// *fragstolen telling whether from's head page now belongs to to and
// *delta_truesize the true size to moved over.
bool skb_try_coalesce(sk_buff* to, sk_buff* from, bool* fragstolen, int* delta_truesize);
// Moves shiftlen bytes of page data from the front of skb (which has no
// linear data) to the end of tgt; the bytes moved, or 0.
int skb_shift(sk_buff* tgt, sk_buff* skb, int shiftlen);

// ---- Sequential reads and text search --------------------------------------------

struct skb_seq_state {
  u32 lower_offset;
  u32 upper_offset;
  u32 frag_idx;
  u32 stepped_offset;
  sk_buff* root_skb;
  sk_buff* cur_skb;
  u8* frag_data;
};

void skb_prepare_seq_read(sk_buff* skb, unsigned int from, unsigned int to, skb_seq_state* st);
// The next block at consumed bytes from the start: its length (0 at the
// end) with *data pointing at it.
unsigned int skb_seq_read(unsigned int consumed, const u8** data, skb_seq_state* st);
void skb_abort_seq_read(skb_seq_state* st);

// A text search: the caller's configuration with its find operation; this
// layer fills in how the text is fetched block by block.
struct ts_state {
  unsigned int offset;
  alignas(8) char cb[40];  // the fetcher's own state
};
struct ts_config;
struct ts_ops {
  const char* name;
  unsigned int (*find)(ts_config* conf, ts_state* state);
};
struct ts_config {
  const ts_ops* ops;
  int flags;
  unsigned int (*get_next_block)(unsigned int consumed, const u8** dst, ts_config* conf, ts_state* state);
  void (*finish)(ts_config* conf, ts_state* state);
};
// The position of the first match in [from, to) relative to from, or
// UINT_MAX.
unsigned int skb_find_text(sk_buff* skb, unsigned int from, unsigned int to, ts_config* config, ts_state* state);

// ---- Zero-copy fragments ------------------------------------------------------------

inline bool skb_zcopy(const sk_buff* skb) { return skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY; }
// Replaces lent user pages by private copies and tells the lender they
// were copied: 0, or -ENOMEM with the packet unchanged.
int skb_copy_ubufs(sk_buff* skb, gfp_t gfp);
// Tells the lender of zero-copy pages that the transmission failed.
void skb_tx_error(sk_buff* skb);
// Takes a user reference on every packet of the fragment list.
void skb_clone_fraglist(sk_buff* skb);
// Appends length bytes to the page data of skb, copied by getfrag (from,
// destination, offset so far, length, 0, skb; negative on failure) into
// the task's page fragment: 0, -EMSGSIZE when the fragment slots ran out,
// -ENOMEM or -EFAULT. Bytes appended before a failure stay.
int skb_append_datato_frags(sock* sk, sk_buff* skb,
                            int (*getfrag)(void* from, char* to, int offset, int len, int odd, sk_buff* skb),
                            void* from, int length);

// ---- Receive buffers for drivers ------------------------------------------------

// fragsz bytes cut from this CPU's receive page, owning one reference on
// it; null when no page could be had.
void* netdev_alloc_frag(unsigned int fragsz);
// A receive buffer of dev with at least length bytes of tailroom behind
// NET_SKB_PAD bytes of headroom, or null. Small ones not allowed to sleep
// come from this CPU's receive page.
sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t gfp);
inline sk_buff* netdev_alloc_skb(net_device* dev, unsigned int length) {
  return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}

// Start-up: the record caches.
void skb_init();

}  // namespace zelvo
