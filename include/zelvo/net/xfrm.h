// IPsec's framework: the policy and association databases, the lookups the
// IPv4 paths make on the way out and the check on the way in, and the
// registries of transforms and key managers.
#pragma once

#include <asm/atomic.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/net_flow_cache.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>

namespace zelvo {

struct net;
struct sock;
struct mutex;
struct sk_buff;
struct dst_entry;
struct flow_key;
struct xfrm_dst;

// Policy directions. A sock's own policies (inbound, outbound) sit in the
// database under XFRM_POLICY_MAX + their direction.
enum : int { XFRM_POLICY_IN = 0, XFRM_POLICY_OUT = 1, XFRM_POLICY_FWD = 2, XFRM_POLICY_MAX = 3 };
inline constexpr int XFRM_POLICY_DIRS = 2 * XFRM_POLICY_MAX;
// The IP socket options that give a sock its own policy, in a key
// manager's format.
inline constexpr int IP_IPSEC_POLICY = 16, IP_XFRM_POLICY = 17;
enum : u8 { XFRM_POLICY_ALLOW = 0, XFRM_POLICY_BLOCK = 1 };
// Policy flags: ICMP error messages may use the policy.
inline constexpr u8 XFRM_POLICY_ICMP = 2;
// Flags of an output lookup: for an ICMP error message.
inline constexpr int XFRM_LOOKUP_ICMP = 1;

// A traffic selector (addresses in network order, ports too).
struct xfrm_selector {
  u32 dest_addr;
  u32 source_addr;
  u16 dest_port;
  u16 dest_port_mask;
  u16 source_port;
  u16 source_port_mask;
  u16 family;
  u8 dest_prefix_len;
  u8 source_prefix_len;
  u8 proto;
  int ifindex;
};

// A template of an association a policy needs. The algorithm masks have
// bit n set for each acceptable algorithm number n; all_algorithms
// accepts any.
struct xfrm_template {
  u32 dest_addr;
  u32 spi;
  u8 proto;
  u32 source_addr;
  u16 encap_family;  // the family of the association's outer addresses
  u32 reqid;
  u8 mode;
  u8 share;
  u8 optional;
  u8 all_algorithms;
  u32 auth_algorithms;
  u32 cipher_algorithms;
  u32 compress_algorithms;
};
inline constexpr int XFRM_MAX_DEPTH = 6;
// A template protocol that any of ESP, AH and IPComp satisfies.
inline constexpr u8 IPSEC_PROTO_ANY = 255;

// Limits of an association or a policy (0 = none for the times); a
// policy enforces only the four times.
struct xfrm_lifetime_cfg {
  u64 soft_bytes, hard_bytes;
  u64 soft_packets, hard_packets;
  u64 soft_add_seconds, hard_add_seconds;
  u64 soft_use_seconds, hard_use_seconds;
};
// Wall-clock seconds; use_time 0: never used.
struct xfrm_lifetime_cur {
  u64 bytes;
  u64 packets;
  u64 add_time;
  u64 use_time;
};

// Packets held while a flow's associations are being acquired, and the
// timer that retries them (after 100 ms, doubling up to 60 s).
inline constexpr u32 XFRM_QUEUE_TMO_MIN = 100, XFRM_QUEUE_TMO_MAX = 60000;
inline constexpr u32 XFRM_MAX_QUEUE_LEN = 100;
// Policies a bundle records (a main and a sub policy).
inline constexpr int XFRM_POLICY_TYPE_MAX = 2;

// An entry of the list of all policies: a policy's, or the place a walk
// keeps there between calls. A cursor is always dead, so that lookups and
// other walks pass over it like over a policy being freed.
struct xfrm_policy_walk_entry {
  list_head all_link;
  u8 dead;
};

// Policy types: the main policies, and sub policies consulted beside them.
enum : u8 { XFRM_POLICY_TYPE_MAIN = 0, XFRM_POLICY_TYPE_SUB = 1, XFRM_POLICY_TYPE_ANY = 255 };

struct xfrm_policy {
  // Its chain in the direction's selector table (or inexact list), and in
  // the index table; an unhashed selector link: not in the database.
  hlist_node by_selector_link;
  hlist_node by_index_link;
  atomic_t refcnt;
  timer_list expiry_timer;  // the lifetime check, holding a reference while pending
  // The flow cache's handle on the policy (inbound decisions).
  flow_cache_object flow_object;
  // Changes when the policy is killed, so that bundles made for it fail
  // their check.
  u32 generation;
  u32 priority;  // the smaller, the more preferred
  u32 index;     // the direction in the low three bits
  // A flow's mark m matches when (m AND mark_mask) = mark_value.
  u32 mark_value;
  u32 mark_mask;
  xfrm_selector selector;
  xfrm_lifetime_cfg lifetime_limits;
  xfrm_lifetime_cur lifetime_current;
  xfrm_policy_walk_entry walk;  // the list of all policies, and the dead flag
  // Packets waiting for the policy's associations (a queueing bundle's),
  // retried by hold_timer every hold_timeout jiffies (0 while nothing
  // waits), the interval doubling each time.
  skb_queue hold_queue;
  timer_list hold_timer;
  u32 hold_timeout;
  u8 type;    // XFRM_POLICY_TYPE_MAIN or _SUB
  u8 action;
  u8 flags;  // XFRM_POLICY_ICMP
  u8 template_count;
  u16 family;
  // A security module's label for the policy: there is none, so always
  // null, and policies never differ by it.
  void* security_context;
  xfrm_template templates[XFRM_MAX_DEPTH];
};

// The legacy replay window of an association (up to 32 packets): the
// last number sent, the highest accepted, and a bitmap whose bit d stands
// for in_seq - d.
struct xfrm_replay_state {
  u32 out_seq;
  u32 in_seq;
  u32 in_bitmap;
};

// A replay window of any size, with the high halves of 64-bit (extended)
// sequence numbers: bitmap_words words used as a ring of `window` bits.
// Supplied by a key manager and owned by its association.
struct xfrm_replay_state_esn {
  u32 bitmap_words;
  u32 out_seq;
  u32 in_seq;  // the top of the window
  u32 out_seq_hi;
  u32 in_seq_hi;
  u32 window;  // 0: no replay protection
  u32 bitmap[];
};
inline u32 xfrm_replay_state_esn_len(const xfrm_replay_state_esn* r) {
  return static_cast<u32>(sizeof(*r) + r->bitmap_words * sizeof(u32));
}

struct xfrm_state;
// The replay operations an association uses (sequence numbers as
// received, network order), chosen by xfrm_init_replay.
struct replay_operations {
  void (*advance)(xfrm_state* x, u32 net_seq);
  int (*check)(xfrm_state* x, sk_buff* skb, u32 net_seq);
  int (*recheck)(xfrm_state* x, sk_buff* skb, u32 net_seq);
  void (*notify)(xfrm_state* x, int event);
  int (*overflow)(xfrm_state* x, sk_buff* skb);
};


struct xfrm_state;
struct module;
// A transform type (ESP, AH, ...), registered by its module.
struct xfrm_type {
  const char* description;
  module* owner;
  u8 proto;
  u8 flags;  // XFRM_TYPE_REPLAY_PROT
  int (*init_state)(xfrm_state* x);
  void (*destroy)(xfrm_state* x);
  // Removes the protection of a received packet whose data starts at the
  // type's header: the next header, with the data left at it, an error,
  // or -EINPROGRESS when it finishes later through xfrm_input_resume.
  int (*input)(xfrm_state* x, sk_buff* skb);
  // Protects a packet going out: the type's header goes at the transport
  // header (room for the association's header_bytes is made there); 0, an
  // error, or -EINPROGRESS when it finishes later through xfrm_output_resume.
  int (*output)(xfrm_state* x, sk_buff* skb);
  int (*reject)(xfrm_state* x, sk_buff* skb, const flow_key* fl);
  int (*header_offset)(xfrm_state* x, sk_buff* skb, u8** prevhdr);
  // The payload MTU inside the transform for a path MTU (null: the MTU
  // less the association's header_bytes).
  int (*payload_mtu)(xfrm_state* x, int mtu);
};

// An encapsulation mode (transport, tunnel, ...), registered by its module.
struct xfrm_state_afinfo;
struct xfrm_mode {
  // Removes the mode's outer header of a received packet (called through
  // xfrm_prepare_input, after the outer header's fields were copied into
  // the control block): 0 or an error.
  int (*strip_header)(xfrm_state* x, sk_buff* skb);
  // A received packet whose transform was removed, made into the mode's
  // inner packet: 0 or an error.
  int (*input)(xfrm_state* x, sk_buff* skb);
  // Puts the mode's outer header in front of an outgoing packet (called
  // through the family's prepare_output, after the inner header's fields
  // were copied into the control block).
  int (*add_header)(xfrm_state* x, sk_buff* skb);
  // Readies an outgoing packet for the transform: 0 or an error.
  int (*output)(xfrm_state* x, sk_buff* skb);
  xfrm_state_afinfo* family_record;  // set at registration
  module* owner;
  unsigned int number;  // the mode number, below XFRM_MODE_MAX
  int flags;            // XFRM_MODE_FLAG_TUNNEL
};
inline constexpr unsigned int XFRM_MODE_MAX = 5;
inline constexpr int XFRM_MODE_FLAG_TUNNEL = 1;
// A transform type that carries sequence numbers.
inline constexpr u8 XFRM_TYPE_REPLAY_PROT = 0x02;

// The states of an association.
enum : u8 { XFRM_STATE_VOID = 0, XFRM_STATE_ACQ, XFRM_STATE_VALID, XFRM_STATE_ERROR, XFRM_STATE_EXPIRED, XFRM_STATE_DEAD };

// Modes of an association.
enum : u8 { XFRM_MODE_TRANSPORT = 0, XFRM_MODE_TUNNEL = 1 };

// How an association's packets travel in UDP (ESP in UDP): the
// encapsulation type (UDP_ENCAP_ESPINUDP*), the ports (network order) and
// the peer's address before address translation.
struct xfrm_encap_tmpl {
  u16 encap_type;
  u16 encap_sport;
  u16 encap_dport;
  u32 encap_oa;
};

// Flags of an association: no path-MTU discovery; never chosen for
// output (receive only); extended (64-bit) sequence numbers.
inline constexpr u8 XFRM_STATE_NOPMTUDISC = 0x04, XFRM_STATE_RECV_ONLY = 0x08, XFRM_STATE_ESN = 0x80;
// extra_flags: a replay notice is deferred to the timer; the soft
// add-expiry is armed.
inline constexpr u32 XFRM_REPLAY_DEFERRED = 0x01, XFRM_TIME_DEFER = 0x02;

// Drops counted by an association.
struct xfrm_stats {
  u32 replay_window;  // sequence numbers left of the window
  u32 replay;         // sequence numbers seen before
  u32 integrity_failed;
};

// An entry of the list of all associations: an association's, or the
// place a walker keeps there between calls (walkers are skipped by the
// others).
struct xfrm_walk_entry {
  list_head list;
  bool walker;
};

// An address holder a key manager hands over: an IPv4 address in its
// first 4 bytes, an IPv6 one in all 16.
inline constexpr u32 XFRM_ADDR_BYTES = 16;
// An algorithm descriptor a key manager hands an association (opaque here).
struct xfrm_algo;

struct xfrm_state {
  // Chains of the by-destination, by-source and by-SPI tables (the last
  // only while spi is nonzero); a dead state awaiting destruction waits on
  // the destruction list through dst_chain.
  hlist_node dst_chain;
  hlist_node src_chain;
  hlist_node spi_chain;
  xfrm_walk_entry all;
  atomic_t refcnt;
  spinlock lock;
  u32 dest_addr;
  u32 source_addr;
  u32 spi;  // network order
  u8 protocol;
  u8 mode;
  u8 flags;  // XFRM_STATE_RECV_ONLY
  u16 family;  // outer family (AF_INET from allocation)
  u32 request_id;
  // A lookup mark m matches when (m AND mark_mask) = mark_value.
  u32 mark_value;
  u32 mark_mask;
  // Bumped when a newer association of the same kind is inserted, so
  // bundles notice a better one exists.
  u32 generation;
  // The acquire that created a larval association (0: none).
  u32 acquire_seq;
  xfrm_selector selector;  // the traffic it may carry; family 0: any
  u16 header_bytes;  // bytes its transform adds in front of the payload (set by the type)
  s32 trailer_bytes;  // and behind it
  u32 tfc_padding;    // the traffic-flow-confidentiality padding target, for the types
  // The algorithms a key manager chose (numbers, and descriptors the
  // association owns); the transform types read them.
  u8 auth_alg_id;
  u8 cipher_alg_id;
  u8 comp_alg_id;
  xfrm_algo* auth_alg;
  xfrm_algo* cipher_alg;
  xfrm_algo* comp_alg;
  xfrm_algo* aead_alg;
  u32* care_of_addr;   // owned, XFRM_ADDR_BYTES long (IPv4 in the first 4); null: none
  void* security_ctx;  // no security module uses it here
  void* type_data;     // the transform type's own
  u8 legacy_window;  // packets of the legacy replay window
  u8 sa_state;
  u8 dying;  // a soft limit was reached and announced
  xfrm_replay_state replay;
  xfrm_replay_state_esn* esn_replay;  // owned; null: the legacy window
  // The replay state at the last replay notice (the extended one owned).
  xfrm_replay_state notified_replay;
  xfrm_replay_state_esn* notified_esn_replay;
  const replay_operations* replay_ops;  // null: the legacy operations
  u32 replay_max_age;   // jiffies between timed replay notices (0: none)
  u32 replay_max_diff;  // packets between replay notices
  timer_list replay_timer;   // xfrm_replay_timer_handler
  xfrm_stats counters;
  u32 extra_flags;  // XFRM_TIME_DEFER
  s32 saved_timeout;  // the soft add-expiry's timeout while it is armed
  // An auxiliary tunnel association this one holds, and a count of the
  // users of an auxiliary association plus one (nonzero: kernel-internal).
  xfrm_state* aux_state;
  atomic_t aux_users;
  xfrm_lifetime_cfg limits;
  xfrm_lifetime_cur usage;
  const xfrm_type* transform;
  // The modes bound by __xfrm_init_state (each holding its module): the
  // inner family's, the other family's tunnel mode for a state carrying
  // both, and the outer one.
  xfrm_mode* inner_encap;
  xfrm_mode* inner_encap_other;
  xfrm_mode* outer_encap;
  xfrm_encap_tmpl* udp_encap;  // owned (kmalloc); null: not carried in UDP
  timer_list lifetime_timer;  // the lifetime check
  // Once in the tables its timers may run, so it is freed by a work item;
  // one never linked is freed at once.
  bool was_linked;
};

// Whether the association's outer mode wraps the packet in a new header:
// its bound mode says so, an association without one its mode number.
inline bool xfrm_outer_is_tunnel(const xfrm_state* x) {
  if (x->outer_encap) return x->outer_encap->flags & XFRM_MODE_FLAG_TUNNEL;
  return x->mode == XFRM_MODE_TUNNEL;
}

// A notice to the key managers: the hard flag of an expiry or the event
// of a replay notice, the netlink port that caused it (0: the kernel) and
// the message type.
struct key_event {
  u32 info;
  u32 sequence;
  u32 port_id;
  u32 message_type;
  net* n;
};
// A key manager: told about acquires, expiries and replay progress.
struct key_manager {
  list_head list;
  const char* id;
  int (*state_notify)(xfrm_state* x, const key_event* c);
  // Asked to negotiate an association for a larval one: 0 when it took it.
  int (*query)(xfrm_state* x, xfrm_template* t, xfrm_policy* xp);
  // Compiles a sock's policy option (data, len bytes): the policy with a
  // reference and *dir its sock direction (0 in, 1 out), or *dir < 0.
  xfrm_policy* (*parse_socket_policy)(sock* sk, int opt, u8* data, int len, int* dir);
  int (*new_mapping)(xfrm_state* x, u32 ipaddr, u16 sport);
  int (*policy_notify)(xfrm_policy* xp, int dir, const key_event* c);
  int (*report)(net* n, u8 proto, xfrm_selector* sel, u32 addr);
  void* migrate;  // never called here
};
// Key-manager message types.
enum : u32 { XFRM_MSG_EXPIRE = 24, XFRM_MSG_ACQUIRE = 23, XFRM_MSG_POLEXPIRE = 27, XFRM_MSG_NEWAE = 30 };

int xfrm_init();
// Flushes the flow cache whenever a device goes down.
int xfrm_dev_init();
int xfrm4_init();

// ---- Policies ----------------------------------------------------------------------

// A new unlinked policy with one reference, or null without memory.
xfrm_policy* xfrm_policy_alloc(net* n, gfp_t gfp);
// Frees a policy whose last reference went; it must have been killed and
// its lifetime check stopped.
void xfrm_policy_destroy(xfrm_policy* pol);
inline void xfrm_pol_put(xfrm_policy* pol) {
  if (pol && atomic_dec_return(&pol->refcnt) == 0) xfrm_policy_destroy(pol);
}
inline void xfrm_pol_hold(xfrm_policy* pol) { atomic_inc(&pol->refcnt); }
// Links a main policy into direction dir (0-2), replacing an equivalent
// one (same type and selector, and same mark or a covered mark at the same
// priority): 0, -EEXIST when excl is set and one exists, -EINVAL for a bad
// direction. The database takes a reference of its own.
int xfrm_policy_insert(int dir, xfrm_policy* policy, int excl);
// The policy of direction dir with this type, a mark it matches and this
// selector (by selector) or index (by id), with a reference, or null; with
// del it is also deleted. *err: 0; -ENOENT when the index names another
// direction; -EINVAL for a direction outside the database. No security
// module exists, so every context matches.
xfrm_policy* xfrm_policy_bysel_ctx(net* n, u32 mark, u8 type, int dir, const xfrm_selector* sel, void* ctx, int del,
                                   int* err);
xfrm_policy* xfrm_policy_byid(net* n, u32 mark, u8 type, int dir, u32 id, int del, int* err);
// Unlinks a policy from the database and kills it: 0, -ENOENT when it was
// not in it, -EINVAL for a direction outside the database.
int xfrm_policy_delete(xfrm_policy* pol, int dir);
// Deletes every policy of the type in the three main directions (a sock's
// own stay): 0, or -ESRCH when there was none. audit: unused.
int xfrm_policy_flush(net* n, u8 type, bool audit);
// The policies linked in a direction.
int xfrm_policy_count(int dir);
// Serialises the configuration changes of key managers; the databases'
// own locks do not depend on it.
extern mutex xfrm_cfg_mutex;

// A resumable walk over all policies: the cursor keeps its place in the
// list of all policies between calls.
struct xfrm_policy_walker {
  xfrm_policy_walk_entry walk;
  u8 type;   // XFRM_POLICY_TYPE_MAIN, _SUB or _ANY
  u32 seen;  // policies delivered so far
};
void xfrm_policy_walk_init(xfrm_policy_walker* walk, u8 type);
// Calls func on each policy not yet delivered: 0 at the end, -ENOENT when
// none was delivered, -EINVAL for a bad type, or func's nonzero result
// (the next call starts again at that policy).
int xfrm_policy_walk(net* n, xfrm_policy_walker* walk, int (*func)(xfrm_policy* pol, int dir, int count, void* data),
                     void* data);
void xfrm_policy_walk_done(xfrm_policy_walker* walk);

struct xfrmk_spdinfo {
  u32 incnt, outcnt, fwdcnt;           // main policies by direction
  u32 inscnt, outscnt, fwdscnt;        // a sock's own, by direction
  u32 spdhcnt;                         // the index table's buckets - 1
  u32 spdhmcnt;                        // the largest bucket count
};
void xfrm_spd_getinfo(net* n, xfrmk_spdinfo* si);
// Drops every packet of a queue, with what each holds.
void xfrm_queue_purge(skb_queue* list);
// Whether the selector matches a flow.
bool xfrm_selector_match(const xfrm_selector* sel, const flow_key* fl);
// The policy of the direction that matches the flow, with a reference, or null.
xfrm_policy* xfrm_policy_lookup_bytype(net* n, const flow_key* fl, int dir);
// The flow-cache resolver of policies: the old object's reference is
// dropped; the matching policy's handle with the cache's and the caller's
// references, or null.
flow_cache_object* xfrm_policy_lookup(net* n, const flow_key* fl, u16 family, u8 dir, flow_cache_object* old_obj,
                                      void* ctx);
// Handed out while the policy lives; the cache's reference dropped on delete.
extern const flow_cache_ops xfrm_policy_fc_ops;

// ---- A sock's own policies -----------------------------------------------------

// Sets (pol) or clears (null) the sock's policy of direction dir (0 in,
// 1 out); the database's reference on pol stands for the sock's. 0.
int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* pol);
// The sock's policy of direction dir if it matches the flow, with a
// reference, or null.
xfrm_policy* xfrm_sk_policy_lookup(const sock* sk, int dir, const flow_key* fl);
// A cloned sock, still pointing at its parent's policies, gets copies of
// its own: 0, or -ENOMEM (then it has none).
int __xfrm_sk_clone_policy(sock* sk);
// Deletes a closing sock's policies.
void xfrm_sk_free_policy(sock* sk);
// IP_IPSEC_POLICY and IP_XFRM_POLICY: the option (optlen bytes at the user
// address optval) compiled by the first key manager that understands it
// becomes the sock's policy. 0, -EMSGSIZE (length outside 1 to 4096),
// -ENOMEM, -EFAULT, -EINVAL (no manager took it) or the manager's error.
int xfrm_user_policy(sock* sk, int optname, u32 optval, u32 optlen);

// Output: the route itself when no policy applies, a bundle route when
// one does, or an error pointer (-EPERM for a blocking policy, -EAGAIN
// while an association is missing or being acquired;
// with XFRM_LOOKUP_ICMP, -ENOENT unless a policy admitting ICMP errors
// applies). The reference on the given route passes to the result.
dst_entry* xfrm_lookup(net* n, dst_entry* dst_orig, const flow_key* fl, sock* sk, int flags);
// "xfrm_larval_drop": while a flow's associations are being acquired its
// packets are refused (set, the default) or held in the policy's queue.
extern int sysctl_xfrm_larval_drop;
// The flow-cache resolver of outbound flows (ctx: the flow's plain route):
// the flow's bundle with the cache's and the caller's references, a dummy
// bundle recording the policies, null without policy, or an error pointer.
struct flow_cache_object;
flow_cache_object* xfrm_bundle_lookup(net* n, const flow_key* fl, u16 family, u8 dir, flow_cache_object* oldflo,
                                      void* ctx);
// Whether a bundle still holds: its associations valid and unchanged, its
// policy alive, its routes and device usable.
bool xfrm_bundle_ok(dst_entry* first);
// The output of a queueing bundle: the packet waits in the policy's hold
// queue (0), or is dropped when more than 100 wait (-EAGAIN).
int xdst_queue_output(sk_buff* skb);
// A replaced policy's waiting packets go in front of its successor's queue,
// retried at once.
void xfrm_policy_requeue(xfrm_policy* old, xfrm_policy* n);
// Drops every waiting packet and stops the retries.
void xfrm_policy_queue_stop(xfrm_policy* pol);
void xfrm_policy_queue_init(xfrm_policy* pol);
// Input: whether a received packet may pass (1) or must be dropped (0).
int __xfrm_policy_check(sock* sk, int dir, sk_buff* skb, u16 family);
inline int xfrm4_policy_check(sock* sk, int dir, sk_buff* skb) { return __xfrm_policy_check(sk, dir, skb, 2); }
// Forwarding: the packet's route replaced by what the outbound policies
// give its flow (1), or 0 to drop it (its route gone). Packets on routes
// of a "disable_xfrm" device, and all packets while there are no outbound
// policies, keep their route without a lookup.
int __xfrm_route_forward(sk_buff* skb, u16 family);
int xfrm4_route_forward(sk_buff* skb);
// The flow of a received IPv4 packet: addresses, protocol, TOS, mark and,
// unless it is a later fragment, the ports (ICMP type and code, SPI, GRE
// key) in the key's last four bytes; reverse: as its answer would travel.
// -EINVAL for an IP header too short to read.
int _decode_session4(sk_buff* skb, flow_key* fl, bool reverse);
inline int xfrm_decode_session(sk_buff* skb, flow_key* fl) { return _decode_session4(skb, fl, false); }
// Associations a received packet passed through, the outermost first;
// shared between clones (refcnt), so a path with more than one user is
// copied before it grows.
struct secpath {
  atomic_t refcnt;
  int len;
  xfrm_state* xvec[XFRM_MAX_DEPTH];
};
// A new path with one reference: a copy of src (its associations
// referenced again), or empty without one; null without memory.
secpath* secpath_dup(const secpath* src);
// Makes the slab cache of security paths (start-up; stops the system on failure).
void xfrm_input_init();
void __secpath_destroy(secpath* sp);
inline secpath* secpath_get(secpath* sp) {
  if (sp) atomic_inc(&sp->refcnt);
  return sp;
}
inline void secpath_put(secpath* sp) {
  if (sp && atomic_dec_return(&sp->refcnt) == 0) __secpath_destroy(sp);
}
secpath* skb_sec_path(const sk_buff* skb);

// IPsec's part of a packet's control block, behind the IP layer's (which
// stays intact): where the destination address is and the family on
// entry, the sequence number once an association is found.
//
// The header fields the family's extract functions copy for the modes
// (and the next header after each transform) share their place with the
// entry words, which are read before the first transform runs. The
// sequence words stay apart: the transform types read them after a mode
// has written its fields on the way out. 24 + 12 + 8 bytes fit the 48.
struct xfrm_mode_skb_cb {
  u16 id;        // network order
  u16 frag_off;  // network order, with the flag bits
  u8 ihl;
  u8 tos;
  u8 ttl;
  u8 protocol;  // the next header once a transform is removed
  u8 optlen;
  u8 flow_lbl[3];
};
struct xfrm_skb_cb {
  union {
    struct {
      u32 daddroff;  // the destination address, from the network header
      u32 family;
    } in;
    xfrm_mode_skb_cb outer;
  } header;
  // The sequence number: as received (network order) on input, and its
  // high half for extended numbers; the numbers given on output (host order).
  u32 seq;
  u32 seq_hi;
};
inline constexpr u32 XFRM_SKB_CB_OFFSET = 24;  // the IPv4 control block's size
xfrm_skb_cb* XFRM_SKB_CB(sk_buff* skb);
inline xfrm_mode_skb_cb* XFRM_MODE_SKB_CB(sk_buff* skb) { return &XFRM_SKB_CB(skb)->header.outer; }

// The SPI and sequence number of the IPsec header of protocol nexthdr at
// the transport header: 0; 1 when it is no IPsec header; -EINVAL when the
// packet is too short for it.
int xfrm_parse_spi(sk_buff* skb, u8 nexthdr, u32* spi, u32* seq);
// Takes a received packet whose next header is an IPsec protocol through
// its associations (spi 0: read from the packet). 0 when the packet was
// consumed or dropped, else the family's transport finish: minus the
// protocol to hand the packet to.
int xfrm_input(sk_buff* skb, int nexthdr, u32 spi, int encap_type);
// Continues input after a transform type's input that answered
// -EINPROGRESS; nexthdr is its result (0 or less: it failed).
int xfrm_input_resume(sk_buff* skb, int nexthdr);
// For the modes' input: the outer header's fields copied by its family,
// then the inner mode's strip_header. 0 or an error (-EAFNOSUPPORT when
// no inner mode fits).
int xfrm_prepare_input(xfrm_state* x, sk_buff* skb);
// The mode through which a received packet's next header leaves the
// association (its inner mode, or for one serving both inner families the
// one of that family), or null.
xfrm_mode* xfrm_inner_mode_for_input(xfrm_state* x, int nexthdr);
// IPv4's receive entries for the transform types' protocol handlers.
int xfrm4_rcv(sk_buff* skb);
int xfrm4_rcv_encap(sk_buff* skb, int nexthdr, u32 spi, int encap_type);
// The receive hook of a UDP sock with an ESP encapsulation type (data at
// the UDP header): 1 for a datagram the sock takes as plain UDP (IKE), 0
// when it was consumed (a keep-alive dropped, or ESP taken through
// xfrm_input), or xfrm_input's transport finish.
int xfrm4_udp_encap_rcv(sock* sk, sk_buff* skb);
// What an association without a bound mode does with a received packet
// whose transform was removed (data at the inner packet, the control
// block's protocol naming it): a tunnel leaves the inner IPv4 header at
// the front, transport moves the IPv4 header up to the inner transport
// header. 0, or -EINVAL for an inner packet the tunnel cannot carry.
int xfrm4_builtin_mode_input(xfrm_state* x, sk_buff* skb);
// The transforms removed in transport mode: the control block's protocol
// goes back into the IPv4 header. Without async the caller delivers the
// packet to that protocol (its negative is returned); after an
// asynchronous transform the packet is routed as received if it has no
// route and delivered here (0).
int xfrm4_transport_finish(sk_buff* skb, int async);
// Copies the IPv4 header's identification, fragment offset, TOS and TTL
// into the control block's outer-header fields (header length 20, the
// options' length, no flow label).
void xfrm4_extract_header(sk_buff* skb);
int xfrm4_extract_input(xfrm_state* x, sk_buff* skb);
// The inner IPv4 header's fields for an outgoing packet: -EMSGSIZE (the
// sender told) for a don't-fragment packet longer than its route's MTU
// unless its size was checked already; else 0 with the protocol copied too.
int xfrm4_extract_output(xfrm_state* x, sk_buff* skb);
// For encapsulation modes: the inner header's fields copied, the IPv4
// control block reset for the new outer packet, then the outer mode's
// add_header.
int xfrm4_prepare_output(xfrm_state* x, sk_buff* skb);

// Output of a packet whose route is a bundle: each entry's association is
// applied in turn, then the plain route at the end sends it. 0 or an error
// (the packet is consumed either way).
int xfrm_output(sk_buff* skb);
// Runs a packet through the rest of its bundle: err 1 starts at the
// packet's route, else err is the result a transform type's output that
// answered -EINPROGRESS reports when done. 0 or an error.
int xfrm_output_resume(sk_buff* skb, int err);
// Applies the packet's route's association, and those of transport mode
// after it, stepping the packet's route along: 0 once a tunnel or the
// plain route is next, -EINPROGRESS while a transform works on, else an
// error (the packet freed).
int xfrm_output_stage(sk_buff* skb, int err);
// The inner mode's family's extract_output: 0, its error, or -EAFNOSUPPORT.
int xfrm_inner_extract_output(xfrm_state* x, sk_buff* skb);
// Makes a bundle of n associations (references passed in) in front of the
// plain route (its reference passed in too): the bundle's first entry, or
// an error pointer (everything given is released then).
dst_entry* xfrm_bundle_create(xfrm_state** xv, int n, const flow_key* fl, dst_entry* route);
// The bundle the policies' templates make for a flow over `route` (its
// reference stays the caller's), recording the policies: null when no
// transform applies, or an error pointer (-EAGAIN while an association is
// being acquired).
dst_entry* xfrm_resolve_and_create_bundle(xfrm_policy** pols, int num_pols, const flow_key* fl, dst_entry* route);
// IPv4's bundle entry: a fresh entry for the flow over `route`, or null
// (no memory, or too many entries even after a garbage collection).
dst_entry* xfrm4_dst_alloc(dst_entry* route, const flow_key* fl);
int xfrm4_dst_init();
int xfrm4_output(sk_buff* skb);
// Hands a packet on an IPv4 bundle to the transforms.
int xfrm4_output_finish(sk_buff* skb);
// IPv4's operations of the family record.
dst_entry* xfrm4_dst_lookup(net* n, int tos, const u32* saddr, u32 daddr);
int xfrm4_get_saddr(net* n, u32* saddr, u32 daddr);
int xfrm4_get_tos(const flow_key* fl);
int xfrm4_init_path(xfrm_dst* path, dst_entry* dst, int nfheader_len);
int xfrm4_fill_dst(xfrm_dst* xdst, net_device* dev, const flow_key* fl);
// "xfrm4_gc_thresh" under net/ipv4, bound to the bundle entries' threshold.
int xfrm4_net_init(net* n);
void xfrm4_net_exit(net* n);

// ---- Associations -------------------------------------------------------------

// A new association with one reference, or null without memory.
xfrm_state* xfrm_state_alloc(net* n);
// Destruction of an association whose last reference went: it is freed by
// a work item, so a timer or softirq that drops the last one never waits.
void __xfrm_state_destroy(xfrm_state* x);
inline void xfrm_state_put(xfrm_state* x) {
  if (x && atomic_dec_return(&x->refcnt) == 0) __xfrm_state_destroy(x);
}
inline void xfrm_state_hold(xfrm_state* x) { atomic_inc(&x->refcnt); }
// Insert, add and update link a valid association into the tables, which
// take a reference of their own (the caller keeps its one).
void xfrm_state_insert(xfrm_state* x);
// 0, or -EEXIST for an association with the same identity (SPI-keyed:
// destination, SPI and protocol; else its addresses and protocol). A
// larval association it answers (by acquire sequence or addresses) is deleted.
int xfrm_state_add(xfrm_state* x);
// Replaces a larval association, or gives an existing valid one x's
// encapsulation, selector (not SPI-keyed) and limits: 0, -ESRCH (none),
// -EEXIST (kernel-internal) or -EINVAL (not valid). x itself is then dead.
int xfrm_state_update(xfrm_state* x);
// Unlinks an association and drops the tables' reference: 0 or -ESRCH.
int xfrm_state_delete(xfrm_state* x);
int __xfrm_state_delete(xfrm_state* x);  // x->lock held
void xfrm_state_delete_tunnel(xfrm_state* x);
// By destination, SPI and protocol (whatever its state), with a reference, or null.
xfrm_state* xfrm_state_lookup(net* n, u32 mark, u32 daddr, u32 spi, u8 proto, u16 family);
inline xfrm_state* xfrm_state_lookup(net* n, u32 daddr, u32 spi, u8 proto) {
  return xfrm_state_lookup(n, 0, daddr, spi, proto, 2);
}
xfrm_state* xfrm_state_lookup_byaddr(net* n, u32 mark, u32 daddr, u32 saddr, u8 proto, u16 family);
// A valid association by destination, request id, mode and protocol.
xfrm_state* xfrm_stateonly_find(net* n, u32 mark, u32 daddr, u32 saddr, u16 family, u8 mode, u8 proto, u32 reqid);
// The valid association for a template and flow, with a reference. Without
// one a larval association is made and an acquire sent to the key managers:
// null and *err -EAGAIN while one is pending, -ESRCH when none can come (or
// an association in error covers the flow), -EEXIST when the template's SPI
// belongs to another association, -ENOMEM.
xfrm_state* xfrm_state_find(const xfrm_template* tmpl, const flow_key* fl, xfrm_policy* pol, int* err);
// The larval association of these parameters, made when create is set
// and none exists; with a reference, or null.
xfrm_state* xfrm_find_acq(net* n, u32 mark, u8 mode, u32 reqid, u8 proto, u32 daddr, u32 saddr, int create, u16 family);
xfrm_state* xfrm_find_acq_byseq(net* n, u32 mark, u32 seq);
// The next acquire sequence number (never 0).
u32 xfrm_get_acqseq();
// Gives the association a free SPI in [low, high] (host order): 0, or
// -ENOENT (dead, the fixed SPI is taken, or no free value was found).
int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high);
// Deletes the associations of a protocol (0: all; 255: ESP, AH and
// IPComp), not kernel-internal ones: 0, or -ESRCH when none was deleted.
int xfrm_state_flush(u8 proto);
int xfrm_state_count();

// A resumable walk over the associations: the walker keeps its place in
// the list of all associations between calls.
struct state_walker {
  xfrm_walk_entry all;
  u8 proto;
  u32 delivered;  // associations delivered so far
};
void xfrm_state_walk_init(state_walker* walk, u8 proto);
// Calls func on each association not yet delivered: 0 at the end, -ENOENT
// when none was delivered, or func's error (the walk resumes at that one).
int xfrm_state_walk(net* n, state_walker* walk, int (*func)(xfrm_state* x, int count, void* data), void* data);
void xfrm_state_walk_done(state_walker* walk);

struct sad_info {
  u32 sadhcnt;     // buckets - 1
  u32 sadhmcnt;    // the largest bucket count
  u32 sadcnt;      // associations
};
void xfrm_sad_getinfo(net* n, sad_info* si);
// Runs pending table growth and destruction now (tests, tear-down).
void xfrm_state_flush_work();
// The database's tables for a namespace: three fresh tables of 8 buckets
// (0, or -ENOMEM), and their tear-down after flushing every association,
// which warns about any association left behind.
int xfrm_state_init(net* n);
void xfrm_state_fini(net* n);

// The byte and packet limits checked before a packet passes the
// association (x->lock held; the caller counts the packet after): 0, a
// soft limit announced once, or -EINVAL once a hard limit is reached (the
// association then expires at once).
int xfrm_state_check_expire(xfrm_state* x);
// The lifetime check of an association, run by its timer.
void xfrm_timer_handler(unsigned long data);
// The payload MTU inside the association's transform.
int xfrm_state_mtu(xfrm_state* x, int mtu);
// Seconds a larval association lives ("xfrm_acq_expires").
extern int sysctl_xfrm_acq_expires;
// "xfrm_aevent_etime" and "xfrm_aevent_rseqth": the defaults key managers
// give the replay notices' timer (in 100 ms units) and packet threshold.
extern int sysctl_xfrm_aevent_etime;
extern int sysctl_xfrm_aevent_rseqth;
// Registers the settings under "net/core" with their defaults: 0 or
// -ENOMEM; the namespace's tear-down removes them.
int xfrm_sysctl_init(net* n);
void xfrm_sysctl_fini(net* n);
// Table memory: a page or less from the general allocator, else pages.
hlist_head* xfrm_hash_alloc(unsigned int sz);
void xfrm_hash_free(hlist_head* n, unsigned int sz);

// A family's operations the association database uses.
struct xfrm_state_afinfo {
  unsigned int family;
  unsigned int proto;  // the protocol number of the family's encapsulation (IP in IP)
  u16 eth_proto;       // network order
  module* owner;
  // The transform types (by IP protocol) and modes (by number) registered
  // for the family.
  const xfrm_type* type_table[256];
  xfrm_mode* mode_table[XFRM_MODE_MAX];
  int (*init_flags)(xfrm_state* x);
  // A selector for exactly this flow.
  void (*init_tempsel)(xfrm_selector* sel, const flow_key* fl);
  // A larval association's identity from a template and the flow's addresses.
  int (*init_temprop)(xfrm_state* x, const xfrm_template* tmpl, u32 daddr, u32 saddr);
  // Orders of templates and associations for families that need one.
  int (*sort_templates)(xfrm_template** dst, xfrm_template** src, int n);
  int (*sort_states)(xfrm_state** dst, xfrm_state** src, int n);
  int (*output)(sk_buff* skb);
  int (*output_finish)(sk_buff* skb);
  // The outer header's fields into the control block for the modes.
  int (*extract_input)(xfrm_state* x, sk_buff* skb);
  int (*extract_output)(xfrm_state* x, sk_buff* skb);
  int (*transport_finish)(sk_buff* skb, int async);
};
// 0; -EINVAL (null), -EAFNOSUPPORT (family 41 or more), -ENOBUFS (taken).
int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo);
// 0 (also for an empty slot); -EINVAL for null or another family record.
int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo);
xfrm_state_afinfo* xfrm_state_get_afinfo(unsigned int family);
// A family's record for the policy side: its bundle entries' operations
// (empty ones get the common ones at registration) and what IPsec asks of it.
struct dst_ops;
struct net_device;
struct xfrm_policy_afinfo {
  u16 family;
  zelvo::dst_ops* dst_ops;
  void (*garbage_collect)(net* n);
  // A route towards daddr (from saddr when given): referenced, or an
  // error pointer.
  dst_entry* (*dst_lookup)(net* n, int tos, const u32* saddr, u32 daddr);
  // The source address routing chooses towards daddr: 0 or -EHOSTUNREACH.
  int (*get_saddr)(net* n, u32* saddr, u32 daddr);
  int (*decode_session)(sk_buff* skb, flow_key* fl, bool reverse);
  // The TOS bits a tunnel's route lookup keeps from the flow.
  int (*get_tos)(const flow_key* fl);
  // Family set-up of a new bundle entry; may be absent.
  int (*init_dst)(net* n, xfrm_dst* xdst);
  int (*init_path)(xfrm_dst* path, dst_entry* dst, int nfheader_len);
  // Copies the route fields a bundle entry carries from its plain route.
  int (*fill_dst)(xfrm_dst* xdst, net_device* dev, const flow_key* fl);
  dst_entry* (*blackhole_route)(net* n, dst_entry* dst_orig);
};
// 0; -EINVAL (null), -EAFNOSUPPORT (family 41 or more), -ENOBUFS (taken).
int xfrm_policy_register_afinfo(xfrm_policy_afinfo* afinfo);
// 0; -EINVAL (null, or the slot holds another record), -EAFNOSUPPORT.
int xfrm_policy_unregister_afinfo(xfrm_policy_afinfo* afinfo);
xfrm_policy_afinfo* xfrm_policy_get_afinfo(unsigned int family);
// The packet's flow through its family's decoder: 0 or -EAFNOSUPPORT.
int __xfrm_decode_session(sk_buff* skb, flow_key* fl, unsigned int family, bool reverse);
// A bundle entry's MTU: its own metric, else that of the route it ends in.
u32 xfrm_mtu(const dst_entry* dst);
// Bundles made for socks' own policies, each referenced by the list (linked
// through `next`) until __xfrm_garbage_collect lets go of them all.
extern dst_entry* xfrm_policy_sk_bundles;
extern spinlock xfrm_policy_sk_bundle_lock;
void xfrm_policy_sk_bundle_add(dst_entry* bundle);
void __xfrm_garbage_collect(net* n);
// Moves the bundle entries below dst that use a disappearing device to
// the loopback device.
void xfrm_dst_ifdown(dst_entry* dst, net_device* dev);
int xfrm4_policy_afinfo_init();

// The ports a selector compares for the flow's protocol (network order).
void xfrm_flow_ports(const flow_key* fl, u16* dport, u16* sport);
int xfrm4_state_init();

// ---- Replay --------------------------------------------------------------------

// Chooses the association's replay operations: the legacy window, a
// bitmap of any size, or that with extended sequence numbers. -EINVAL for
// a window larger than its bitmap or an extended one of size 0.
int xfrm_init_replay(xfrm_state* x);
// The operations in use (the legacy ones until xfrm_init_replay chose).
const replay_operations* xfrm_replay_ops_of(const xfrm_state* x);
extern const replay_operations xfrm_replay_legacy, xfrm_replay_bmp, xfrm_replay_esn;
// The operations of each window. Check (and recheck after an
// asynchronous transform): 0, or -EINVAL for a replay or a number left of
// the window (counted; 0 is refused uncounted). Advance: the number
// recorded, the window moved up to it. Overflow: the next number into
// the packet's control block (host order), -EOVERFLOW once exhausted.
// Notify: a replay notice to the key managers unless too little changed.
int xfrm_replay_check(xfrm_state* x, sk_buff* skb, u32 net_seq);
void xfrm_replay_advance(xfrm_state* x, u32 net_seq);
int xfrm_replay_overflow(xfrm_state* x, sk_buff* skb);
void xfrm_replay_notify(xfrm_state* x, int event);
int xfrm_replay_check_bmp(xfrm_state* x, sk_buff* skb, u32 net_seq);
void xfrm_replay_advance_bmp(xfrm_state* x, u32 net_seq);
int xfrm_replay_overflow_bmp(xfrm_state* x, sk_buff* skb);
void xfrm_replay_notify_bmp(xfrm_state* x, int event);
int xfrm_replay_check_esn(xfrm_state* x, sk_buff* skb, u32 net_seq);
int xfrm_replay_recheck_esn(xfrm_state* x, sk_buff* skb, u32 net_seq);
void xfrm_replay_advance_esn(xfrm_state* x, u32 net_seq);
int xfrm_replay_overflow_esn(xfrm_state* x, sk_buff* skb);
void xfrm_replay_notify_esn(xfrm_state* x, int event);
// The IPsec netlink socket a key manager makes (null: none); replay
// notices are made only while its group 5 has a listener.
extern sock* xfrm_nlsk;
// The high half of a received extended sequence number (0 without them).
u32 xfrm_replay_seqhi(xfrm_state* x, u32 net_seq);
void xfrm_replay_timer_handler(unsigned long data);
// Replay notice events.
inline constexpr int XFRM_REPLAY_UPDATE = 0x10, XFRM_REPLAY_TIMEOUT = 0x20;

// ---- Registries -------------------------------------------------------------------

// 0; -EAFNOSUPPORT (no family record), -EEXIST (the protocol is taken).
int xfrm_register_type(const xfrm_type* type, u16 family);
// 0, -EAFNOSUPPORT, or -ENOENT when another type holds the slot.
int xfrm_unregister_type(const xfrm_type* type, u16 family);
// The registered type of a protocol (no module reference), or null.
const xfrm_type* xfrm_get_type(u8 proto, u16 family);
// 0; -EINVAL (number 5 or more), -EAFNOSUPPORT, -EEXIST, -ENOENT (the
// family's module is going).
int xfrm_register_mode(xfrm_mode* mode, int family);
int xfrm_unregister_mode(xfrm_mode* mode, int family);
// The mode with a reference on its module, its module requested once
// when missing; null when there is none.
xfrm_mode* xfrm_get_mode(unsigned int encap, int family);
// Binds a key manager's association to its transform type and modes (and
// with init_replay its replay window) and makes it valid: 0,
// -EAFNOSUPPORT, -EPROTONOSUPPORT, or the type's or window's error.
int __xfrm_init_state(xfrm_state* x, bool init_replay);
inline int xfrm_init_state(xfrm_state* x) { return __xfrm_init_state(x, true); }
int xfrm_register_km(key_manager* km);
int xfrm_unregister_km(key_manager* km);
// Asks the key managers for an association: 0 when one took it, else -EINVAL.
int km_query(xfrm_state* x, xfrm_template* t, xfrm_policy* pol);
// A peer's new address and port (network order) after address translation:
// 0 when a manager took it, its error, or -EINVAL when none can.
int km_new_mapping(xfrm_state* x, u32 ipaddr, u16 sport);
// A report to the key managers: 0 when one took it, else -EINVAL.
int km_report(net* n, u8 proto, xfrm_selector* sel, u32 addr);
// Tells the key managers that an association's soft or hard limit was
// reached (port: the netlink port that caused it, 0 for the kernel).
void km_state_expired(xfrm_state* x, int hard, u32 port);
// Tells the key managers that a policy's soft or hard time limit passed.
void km_policy_expired(xfrm_policy* pol, int dir, int hard, u32 port);
// A notice to each key manager that takes notices of the kind.
void km_state_notify(xfrm_state* x, const key_event* c);
void km_policy_notify(xfrm_policy* pol, int dir, const key_event* c);

}  // namespace zelvo
