// The policy database's tables, shared by the files that keep it: every
// policy in a list, per direction a hash table of exact selectors and a
// list of the others (prefixes), and a table by index. Tables are powers
// of two, grown by a work item as they fill.
#pragma once

#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/socket.h>
#include <zelvo/workqueue.h>

namespace zelvo {

// A direction's table of selectors whose addresses are both full length.
struct xfrm_policy_hash {
  hlist_head* table;
  u32 hmask;  // buckets - 1
};

struct xfrm_policy_tables {
  list_head all;  // newest first; walk cursors keep their places here too
  hlist_head* by_index;
  u32 index_hmask;
  hlist_head inexact[XFRM_POLICY_DIRS];
  xfrm_policy_hash by_selector[XFRM_POLICY_DIRS];
  u32 policy_count[XFRM_POLICY_DIRS];
  work_struct resize_work;  // xfrm_hash_resize
};

// Links node directly behind prev in prev's chain: chains keep priority order.
inline void hlist_add_behind(hlist_node* node, hlist_node* prev) {
  node->next = prev->next;
  prev->next = node;
  node->pprev = &prev->next;
  if (node->next) node->next->pprev = &node->next;
}

// The bucket count a table grows to at most.
inline constexpr u32 xfrm_policy_hashmax = 1024 * 1024;
inline constexpr u32 XFRM_POLICY_INITIAL_BUCKETS = 8;

// Guards the tables, the list, the counters and the socks' policy slots.
extern spinlock xfrm_policy_lock;
extern xfrm_policy_tables xfrm_spd;

// The bucket of an address pair (network order) in a table of hmask + 1
// buckets; bucket 0 for a family without hashing.
u32 xfrm_policy_addr_bucket(u32 daddr, u32 saddr, u16 family, u32 hmask);
inline u32 xfrm_policy_index_bucket(u32 index, u32 hmask) { return (index ^ (index >> 8)) & hmask; }
// The chain a selector's policies live in for direction dir (lock held).
hlist_head* policy_hash_bysel(net* n, const xfrm_selector* sel, u16 family, int dir);
// Whether the direction's selector table may grow (lock held).
bool xfrm_policy_table_may_grow(int dir);
void xfrm_hash_resize(work_struct* work);
// The namespace's tables: fresh ones of 8 buckets (0, or -ENOMEM), and
// their tear-down after flushing the main policies and waiting for
// growth, which warns about any policy left behind.
int xfrm_policy_init(net* n);
void xfrm_policy_fini(net* n);

// A new index for direction dir, never 0 and never that of a linked
// policy (lock held).
u32 xfrm_gen_index(int dir);
// Links a policy at the head of its chains (a sock's own policies are not
// ordered by priority), with the database's reference (lock held).
void __xfrm_policy_link(xfrm_policy* pol, int dir);
// Takes a policy out of every chain (lock held): the policy, whose
// database reference passes to the caller for xfrm_policy_kill, or null
// when it was not linked.
xfrm_policy* __xfrm_policy_unlink(xfrm_policy* pol, int dir);
// A policy taken out of the database: dead for the flow cache and the
// bundles made for it, its held packets dropped, its lifetime check
// stopped, and the database's reference dropped.
void xfrm_policy_kill(xfrm_policy* pol);

}  // namespace zelvo
