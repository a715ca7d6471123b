// The association database's tables, shared by the files that keep it:
// every association in a list, and three hash tables (by destination,
// source and SPI) of one size, a power of two, grown as they fill.
#pragma once

#include <zelvo/net/xfrm.h>
#include <zelvo/wait.h>

namespace zelvo {

// A lifetime timer's answer when no limit is set.
inline constexpr s32 NO_DEADLINE = 0x7FFFFFFF;

struct xfrm_state_tables {
  list_head all_states;  // newest first; walkers keep their places here too
  hlist_head* by_dst;
  hlist_head* by_src;
  hlist_head* by_spi;
  u32 hash_mask;
  u32 state_count;
};

// Guards the tables, the list of all associations and the larval search.
extern spinlock xfrm_state_lock;
extern xfrm_state_tables xfrm_sad;
// Woken whenever associations appear, expire or go.
extern waitqueue_head km_waitq;
// The bucket count at which the tables stop growing.
extern unsigned int xfrm_state_hashmax;

u32 state_dst_hash(u32 daddr, u32 saddr, u32 reqid, u16 family, u32 mask);
u32 state_src_hash(u32 daddr, u32 saddr, u16 family, u32 mask);
u32 state_spi_hash(u32 daddr, u32 spi, u8 proto, u16 family, u32 mask);

inline bool xfrm_state_mark_match(const xfrm_state* x, u32 mark) {
  return (mark & x->mark_mask) == x->mark_value;
}
// Protocols whose associations are found by SPI.
inline bool xfrm_id_proto_keyed(u8 proto) { return proto == 50 || proto == 51 || proto == 108 || proto == 255; }
// Whether a state's addresses serve an output lookup from saddr to daddr
// (a zero source on either side matches any).
bool state_addr_check(const xfrm_state* x, u32 daddr, u32 saddr, u16 family);

// With xfrm_state_lock held: links an association into the list and
// every table it belongs in (the SPI table only with an SPI), counts it
// and schedules growth when its bucket was occupied.
void xfrm_state_link(xfrm_state* x, u32 dst_bucket);
void __xfrm_state_insert(xfrm_state* x);
void __xfrm_state_bump_genids(xfrm_state* x);
xfrm_state* __xfrm_state_lookup(u32 mark, u32 daddr, u32 spi, u8 proto, u16 family);
xfrm_state* __xfrm_state_lookup_byaddr(u32 mark, u32 daddr, u32 saddr, u8 proto, u16 family);
xfrm_state* __find_acq_core(u32 mark, u16 family, u8 mode, u32 reqid, u8 proto, u32 daddr, u32 saddr, int create);
xfrm_state* __xfrm_find_acq_byseq(u32 mark, u32 seq);

// (Re)starts the lifetime check seconds from now.
void xfrm_state_arm_timer(xfrm_state* x, u32 seconds);

}  // namespace zelvo
