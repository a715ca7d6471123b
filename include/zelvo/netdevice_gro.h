// Receive merging: segments of one flow received in one poll are merged
// into one packet before they climb the stack. Protocols register the
// merge handlers of their ethertype as packet offloads.
#pragma once

#include <zelvo/list.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>

namespace zelvo {

inline constexpr u32 MAX_GRO_SKBS = 8;

// What napi_gro_receive did with a packet.
enum gro_result : int { GRO_MERGED, GRO_MERGED_FREE, GRO_HELD, GRO_NORMAL, GRO_DROP };

// Kept in a packet's control block while it passes the merge step.
struct napi_gro_cb {
  void* frag0;
  u32 frag0_len;
  u32 data_offset;  // how far the handlers have parsed
  u32 flush;        // set by a handler: the packet must not be held
  u16 count;        // segments merged into a held packet
  u8 same_flow;     // set by a handler that merged the packet
  u8 free;          // NAPI_GRO_FREE*: what becomes of a merged packet
  u32 age;          // tick of arrival
  sk_buff* last;    // the last packet chained to a held packet's list
};
// A merged packet is freed whole, or only its record (its head now lies
// in the held packet's page pieces).
inline constexpr u8 NAPI_GRO_FREE = 1, NAPI_GRO_FREE_STOLEN_HEAD = 2;
static_assert(sizeof(napi_gro_cb) <= sizeof(sk_buff::cb));
inline napi_gro_cb* NAPI_GRO_CB(sk_buff* skb) { return reinterpret_cast<napi_gro_cb*>(skb->cb); }

struct packet_offload {
  u16 type;  // network order
  sk_buff* (*gso_segment)(sk_buff* skb, u64 features);
  int (*gso_send_check)(sk_buff* skb);
  // Merges skb into a held packet of its flow (setting same_flow) or not;
  // returns the link of a held packet that must be completed now, or null.
  sk_buff** (*gro_receive)(sk_buff** head, sk_buff* skb);
  int (*gro_complete)(sk_buff* skb);
  list_head list;
};

void dev_add_offload(packet_offload* po);
// Unlinks po without waiting for receivers (a warning when it is not
// registered); dev_remove_offload also waits for a grace period.
void __dev_remove_offload(packet_offload* po);
void dev_remove_offload(packet_offload* po);

gro_result napi_gro_receive(napi_struct* napi, sk_buff* skb);
gro_result dev_gro_receive(napi_struct* napi, sk_buff* skb);
// Passes held packets up, oldest first; with only_old those that arrived
// in the current tick stay held.
void napi_gro_flush(napi_struct* napi, bool only_old);
int napi_gro_complete(sk_buff* skb);

// Header room of a fragment-receive buffer.
inline constexpr u32 GRO_MAX_HEAD = 272;
// Fragment receive: the driver fills the buffer napi_get_frags hands out
// (this build's buffers are linear, so the whole frame goes into the
// linear part) and passes it with napi_gro_frags, which takes the
// Ethernet header off itself.
sk_buff* napi_get_frags(napi_struct* napi);
gro_result napi_gro_frags(napi_struct* napi);
// Empties a buffer and keeps it in the context for the next frame.
void napi_reuse_skb(napi_struct* napi, sk_buff* skb);

// Appends skb's payload (past its merge offset) to the held packet *head:
// 0 when merged (skb is then to be freed), -E2BIG when the held packet
// would reach 64 KB, -ENOMEM when it cannot grow; both packets are left
// unchanged on failure.
int skb_gro_receive(sk_buff** head, sk_buff* skb);

}  // namespace zelvo
