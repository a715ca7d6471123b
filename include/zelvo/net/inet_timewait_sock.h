// The TIME_WAIT mini sock (`tw_sock`) that keeps a closed connection's
// identity in the connection hash tables, and the death row (`inet_twdr`)
// that kills it when its time runs out: a slow wheel of bins for the normal
// length and a fine calendar for short time-outs.
#pragma once

#include <zelvo/list.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct inet_bind_bucket;
struct inet_hashinfo;

// The mini sock: the common header of a sock (same layout up to the
// reference count, so table walks treat both alike), then its own fields.
// Its references: the established table, the bind bucket, the death row
// while scheduled, and every lookup that returned it.
struct tw_sock {
  u32 skc_daddr;
  u32 skc_rcv_saddr;
  u32 skc_hash;
  u16 skc_dport;
  u16 skc_num;
  u16 sk_family;
  volatile u8 sk_state;  // always TCP_TIME_WAIT
  u8 sk_reuse : 4;
  u8 sk_reuseport : 4;
  int sk_bound_dev_if;
  hlist_node tw_bind_node;
  proto* sk_prot;
  net* sk_net;
  hlist_node tw_node;
  int sk_tx_queue_mapping;
  atomic_t tw_refcnt;

  int tw_timeout;
  u8 tw_substate;
  u8 tw_rcv_wscale;
  u16 tw_sport;
  u8 tw_ipv6only : 1;
  u8 tw_transparent : 1;
  u8 tw_tos;
  u32 tw_ttd;  // jiffies when the death row lets it die
  inet_bind_bucket* tw_tb;
  hlist_node tw_death_node;  // in a calendar row or a wheel bin; unhashed while not scheduled
};
static_assert(__builtin_offsetof(tw_sock, sk_state) == __builtin_offsetof(sock, sk_state));
static_assert(__builtin_offsetof(tw_sock, tw_node) == __builtin_offsetof(sock, sk_node));
static_assert(__builtin_offsetof(tw_sock, tw_refcnt) == __builtin_offsetof(sock, sk_refcnt));
inline tw_sock* inet_twsk(const sock* sk) { return reinterpret_cast<tw_sock*>(const_cast<sock*>(sk)); }

struct kmem_cache;
// A protocol's time-wait socks: their slab (made at the first one), its
// name and the object size (the generic part first, the protocol's after
// it), whether a new connection may take over a time-wait pair, and what
// runs before one is freed.
struct timewait_sock_ops {
  kmem_cache* twsk_slab;
  const char* twsk_slab_name;
  u32 twsk_obj_size;
  int (*twsk_unique)(sock* sk, tw_sock* tw, tw_sock** twp);
  void (*twsk_destructor)(sock* sk);
};

// The calendar: 32 rows, one per 128 jiffies, so it covers 4,096 jiffies.
inline constexpr int INET_TWDR_CAL_ROWS = 32;
inline constexpr int INET_TWDR_CAL_TICK_SHIFT = 7;
inline constexpr u32 INET_TWDR_CAL_TICK = 1u << INET_TWDR_CAL_TICK_SHIFT;
// The wheel: 8 bins, one step every period.
inline constexpr int INET_TWDR_BINS = 8;
// A pass over a bin stops after this many kills and one more; the work
// item finishes the bin in process context.
inline constexpr int INET_TWDR_KILL_QUOTA = 100;

// The death row. The row lock covers every field up to the bins.
struct inet_twdr {
  int cal_hand;   // calendar row that falls due next; -1 when the calendar is idle
  u32 cal_time;   // jiffies at which the hand's row falls due
  timer_list cal_timer;
  hlist_head cal_rows[INET_TWDR_CAL_ROWS];
  spinlock row_lock;
  int tw_count;   // scheduled mini socks
  int period;     // jiffies between two steps of the wheel
  u32 pending_bins;  // bit i: bin i still holds socks the work item must kill
  work_struct kill_work;
  timer_list wheel_timer;
  int current_bin;
  hlist_head bins[INET_TWDR_BINS];
  inet_hashinfo* hashinfo;
  // "tcp_tw_recycle": TIME_WAIT lasts only a few RTOs for peers whose last
  // timestamp the metrics cache keeps (their old segments fail PAWS).
  int sysctl_tw_recycle;
  int sysctl_max_tw_buckets;  // "tcp_max_tw_buckets"
};

// Sets up the lists, lock, timers and work item of a death row whose
// hashinfo, period and settings are filled; the calendar starts idle.
void inet_twdr_init(inet_twdr* dr);

tw_sock* inet_twsk_alloc(const sock* sk, int state);
// Puts tw in the tables in place of sk (same established slot, sk's port)
// and gives the caller a reference.
void __inet_twsk_hashdance(tw_sock* tw, sock* sk, inet_hashinfo* hashinfo);
// (Re)schedules tw's death timeo jiffies from now; timewait_len is the
// normal TIME_WAIT length (what goes to the wheel's farthest bin).
void inet_twsk_schedule(tw_sock* tw, inet_twdr* dr, u32 timeo, u32 timewait_len);
// Takes tw off the death row and out of the tables (dropping their references).
void inet_twsk_deschedule(tw_sock* tw, inet_twdr* dr);
void inet_twsk_put(tw_sock* tw);
// 1 when tw was taken out of its established chain (the caller holds that
// chain's lock), 0 when it was not there.
int inet_twsk_unhash(tw_sock* tw);
// 1 when tw was taken out of its bind bucket (the caller holds the bind
// slot's lock; an empty bucket is freed), else 0.
int inet_twsk_bind_unhash(tw_sock* tw, inet_hashinfo* hashinfo);
// Takes tw out of both tables under their locks, dropping a reference for
// each removal.
void __inet_twsk_kill(tw_sock* tw, inet_hashinfo* hashinfo);
// Kills every mini sock of the family whose namespace has no users left.
void inet_twsk_purge(inet_hashinfo* hashinfo, inet_twdr* dr, int family);

// The death row's handlers (data and work point at the death row). The bin
// killer runs with the row lock held and returns 1 when the quota stopped it.
void inet_twdr_hangman(unsigned long data);
void inet_twdr_twkill_work(work_struct* work);
void inet_twdr_twcal_tick(unsigned long data);
int inet_twdr_do_twkill_work(inet_twdr* dr, int bin);

}  // namespace zelvo
