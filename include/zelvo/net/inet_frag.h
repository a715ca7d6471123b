// Reassembly queues shared by the protocols that reassemble datagrams: one
// queue per datagram in a hash table keyed by a periodically changed
// secret, with lookup-or-create bounded by the chain length, per-namespace
// memory accounting and an evictor that frees the oldest queues when the
// memory held passes the high threshold.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/percpu_counter.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>

namespace zelvo {

struct sk_buff;

inline constexpr int INETFRAGS_HASHSZ = 64;
// Lookups passing more queues than this in one chain refuse to add another.
inline constexpr int INETFRAGS_MAXDEPTH = 128;
// The memory counter's per-CPU batch: its shared value may lag by this much
// per CPU.
inline constexpr s32 INET_FRAG_MEM_BATCH = 130000;

// Queue state bits.
inline constexpr u8 INET_FRAG_FIRST_IN = 1, INET_FRAG_LAST_IN = 2, INET_FRAG_COMPLETE = 4;

// Per protocol and network namespace: the queues' memory and limits.
struct frag_netns {
  int nqueues;
  list_head lru_list;  // oldest first
  spinlock lru_lock;
  percpu_counter mem;  // true sizes of the fragments plus queue records
  int timeout;         // ticks a queue may wait
  int high_thresh;     // bytes: above this the evictor runs ...
  int low_thresh;      // ... until the memory held is down to this
};

// The start of each protocol's queue record.
struct frag_queue {
  spinlock lock;
  timer_list timer;  // the protocol's expiry; pending holds a reference
  list_head lru_list;
  list_head list;  // hash chain
  atomic_t refcnt;
  sk_buff* fragments;  // sorted by offset, linked through next
  sk_buff* fragments_tail;
  u32 stamp;
  int len;   // the datagram's data length as far as known
  int meat;  // bytes received
  u8 last_in;
  u16 max_size;  // largest fragment seen that carried don't-fragment
  frag_netns* net;
};

// Per protocol, filled by the protocol before inet_frags_init.
struct frag_family {
  list_head hash[INETFRAGS_HASHSZ];
  rwlock lock;  // over the chains; the secret changes under it too
  int secret_interval;  // ticks
  timer_list secret_timer;
  u32 rnd;
  int qsize;  // bytes of the protocol's queue record
  unsigned int (*hashfn)(frag_queue* q);
  bool (*match)(frag_queue* q, void* arg);
  void (*constructor)(frag_queue* q, void* arg);
  void (*destructor)(frag_queue* q);
  void (*skb_free)(sk_buff* skb);
  void (*frag_expire)(unsigned long data);
};

void inet_frags_init(frag_family* f);
void inet_frags_fini(frag_family* f);
void inet_frags_init_net(frag_netns* nf);
void inet_frags_exit_net(frag_netns* nf, frag_family* f);

// Called with f->lock held for reading, which it releases in every case:
// the queue with a reference, nullptr when no memory, or ERR_PTR(-ENOBUFS)
// when the chain is too long.
frag_queue* inet_frag_find(frag_netns* nf, frag_family* f, void* key, unsigned int hash);
void inet_frag_kill(frag_queue* q, frag_family* f);
// Frees the fragments and the record; work, when given, is reduced by the
// memory released.
void inet_frag_destroy(frag_queue* q, frag_family* f, int* work);
// Kills the oldest queues while the memory is above the low threshold, when
// it passed the high one (always with force); the number evicted.
int inet_frag_evictor(frag_netns* nf, frag_family* f, bool force);
void inet_frag_maybe_warn_overflow(frag_queue* q, const char* prefix);

inline void inet_frag_put(frag_queue* q, frag_family* f) {
  if (atomic_dec_return(&q->refcnt) == 0) inet_frag_destroy(q, f, nullptr);
}

// The memory held: the shared (approximate) value, and the exact sum.
inline int frag_mem_limit(frag_netns* nf) { return static_cast<int>(percpu_counter_read(&nf->mem)); }
inline void add_frag_mem_limit(frag_queue* q, int i) { __percpu_counter_add(&q->net->mem, i, INET_FRAG_MEM_BATCH); }
inline void sub_frag_mem_limit(frag_queue* q, int i) { __percpu_counter_add(&q->net->mem, -i, INET_FRAG_MEM_BATCH); }
int sum_frag_mem_limit(frag_netns* nf);

}  // namespace zelvo
