// The pending connections of a listening connection sock: request records,
// their per-protocol operations, the SYN table (sized from the listen
// backlog, keyed by a random seed) and the Fast Open queue.
#pragma once

#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct request_sock;
struct request_sock_queue;
struct kmem_cache;
struct sock;
struct sk_buff;

struct request_sock_ops {
  int family;
  int obj_size;
  kmem_cache* slab;
  char* slab_name;
  int (*rtx_syn_ack)(sock* sk, request_sock* req);
  void (*send_ack)(sock* sk, sk_buff* skb, request_sock* req);
  void (*send_reset)(sock* sk, sk_buff* skb);
  void (*destructor)(request_sock* req);
  void (*syn_ack_timeout)(sock* sk, request_sock* req);
};

// The SYN table: max_qlen_log is the power of two the queue may reach.
struct listen_sock {
  u8 max_qlen_log;
  u8 flood_reported;
  int request_count;
  int young_count;
  int clock_hand;
  u32 hash_rnd;
  u32 nr_table_entries;
  request_sock* syn_table[];
};

// Fast Open requests reset by their peer stay listed until they expire, so
// that a flood of resets counts against the limit.
struct fastopen_queue {
  request_sock* rskq_rst_head;
  request_sock* rskq_rst_tail;
  spinlock lock;
  int qlen;
  int max_qlen;
};

// Until the TCP start-up recomputes it from the memory size.
extern int sysctl_max_syn_backlog;

// The table size for a listen backlog: the backlog capped by
// sysctl_max_syn_backlog, at least 8, rounded to the next power of two
// strictly above it.
u32 reqsk_table_entries(u32 backlog);
// Frees a request: its destructor, then back to its protocol's slab.
void reqsk_free(request_sock* req);

// Makes the SYN table of a listener for a backlog of entries: 0 or -ENOMEM
// (the queue left as it was).
int reqsk_queue_alloc(request_sock_queue* queue, u32 nr_table_entries);
// Frees the table without looking at its entries.
void __reqsk_queue_destroy(request_sock_queue* queue);
// The listener stops listening: unpublishes the table and frees every
// request still in it.
void reqsk_queue_destroy(request_sock_queue* queue);

}  // namespace zelvo
