// The SYN table of a listening sock: allocation sized from the backlog,
// publication under the table lock, and its destruction with the requests
// still in it.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/net/inet_hashtables.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

int sysctl_max_syn_backlog = 256;

namespace {

constexpr u32 HEAP_LIMIT = 4096;

u32 table_bytes(u32 entries) { return static_cast<u32>(sizeof(listen_sock) + entries * sizeof(request_sock*)); }

void free_table(listen_sock* lopt) {
  if (!lopt) return;
  if (table_bytes(lopt->nr_table_entries) <= HEAP_LIMIT)
    kfree(lopt);
  else
    vfree(lopt);
}

listen_sock* unpublish(request_sock_queue* queue) {
  _raw_write_lock_bh(&queue->syn_wait_lock);
  listen_sock* lopt = queue->listen_opt;
  queue->listen_opt = nullptr;
  _raw_write_unlock_bh(&queue->syn_wait_lock);
  return lopt;
}

}  // namespace

u32 reqsk_table_entries(u32 backlog) {
  u32 entries = backlog < static_cast<u32>(sysctl_max_syn_backlog) ? backlog : static_cast<u32>(sysctl_max_syn_backlog);
  if (entries < 8) entries = 8;
  u32 size = 1;
  while (size <= entries) size <<= 1;
  return size;
}

void reqsk_free(request_sock* req) {
  const request_sock_ops* ops = req->ops;
  if (ops && ops->destructor) ops->destructor(req);
  if (ops && ops->slab)
    kmem_cache_free(ops->slab, req);
  else
    kfree(req);
}

int reqsk_queue_alloc(request_sock_queue* queue, u32 nr_table_entries) {
  u32 entries = reqsk_table_entries(nr_table_entries);
  u32 bytes = table_bytes(entries);
  auto* lopt = static_cast<listen_sock*>(bytes <= HEAP_LIMIT ? kzalloc(bytes, GFP_KERNEL) : vzalloc(bytes));
  if (!lopt) return -ENOMEM;
  u8 log = 3;
  while ((1u << log) < entries) ++log;
  lopt->max_qlen_log = log;
  get_random_bytes(&lopt->hash_rnd, sizeof lopt->hash_rnd);
  lopt->nr_table_entries = entries;
  rwlock_init(&queue->syn_wait_lock);
  queue->accept_head = nullptr;
  queue->accept_tail = nullptr;
  _raw_write_lock_bh(&queue->syn_wait_lock);
  queue->listen_opt = lopt;
  _raw_write_unlock_bh(&queue->syn_wait_lock);
  return 0;
}

void __reqsk_queue_destroy(request_sock_queue* queue) { free_table(unpublish(queue)); }

void reqsk_queue_destroy(request_sock_queue* queue) {
  listen_sock* lopt = unpublish(queue);
  if (!lopt) return;
  if (lopt->request_count != 0) {
    for (u32 i = 0; i < lopt->nr_table_entries; ++i) {
      while (request_sock* req = lopt->syn_table[i]) {
        lopt->syn_table[i] = req->next_in_chain;
        lopt->request_count--;
        reqsk_free(req);
      }
    }
  }
  WARN_ON(lopt->request_count != 0);
  free_table(lopt);
}

}  // namespace zelvo
