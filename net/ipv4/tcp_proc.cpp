// /proc/net/tcp: one line per listener, pending request, full sock and
// time-wait sock of the namespace. The walk holds one bucket lock at a
// time and remembers its bucket and offset, so that a read that stopped
// in the middle of the tables resumes there instead of walking from the
// start.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

tcp_proc_iter* iter_of(seq_file* seq) { return static_cast<tcp_proc_iter*>(seq->priv); }

sock* sk_next_in_chain(const sock* sk) {
  hlist_node* node = sk->sk_node.next;
  return node ? hlist_entry(node, sock, sk_node) : nullptr;
}

sock* sk_chain_head(const hlist_head* head) { return head->first ? hlist_entry(head->first, sock, sk_node) : nullptr; }

bool shown_here(const tcp_proc_iter* st, net* n, const sock* sk) {
  return sk->sk_family == st->family && sock_net(sk) == n;
}

// ---- The listening walk ------------------------------------------------------------

listen_slot* listening_bucket(const tcp_proc_iter* st) { return &tcp_hashinfo.listening_hash[st->bucket]; }

listen_sock* syn_table_of(const sock* sk) { return inet_csk(sk)->icsk_accept_queue.listen_opt; }
rwlock* syn_wait_lock_of(sock* sk) { return &inet_csk(sk)->icsk_accept_queue.syn_wait_lock; }

// The request of the file's family from req on along the current
// SYN-table slot's chain, then through the following slots; null when the
// listener's table is exhausted.
request_sock* next_request_from(tcp_proc_iter* st, request_sock* req) {
  listen_sock* lopt = syn_table_of(st->syn_wait_sk);
  for (;;) {
    for (; req; req = req->next_in_chain)
      if (req->ops->family == st->family) return req;
    if (static_cast<u32>(++st->sbucket) >= lopt->nr_table_entries) return nullptr;
    req = lopt->syn_table[st->sbucket];
  }
}

// The listener's first pending request of the file's family, with its
// SYN-wait lock taken and the walk in the request state; null (lock not
// held) when it has none.
request_sock* start_requests(tcp_proc_iter* st, sock* sk) {
  read_lock(syn_wait_lock_of(sk));
  listen_sock* lopt = syn_table_of(sk);
  if (lopt && lopt->request_count) {
    st->uid = sock_i_uid(sk);
    st->syn_wait_sk = sk;
    st->state = TCP_SEQ_STATE_OPENREQ;
    st->sbucket = 0;
    if (request_sock* req = next_request_from(st, lopt->syn_table[0])) return req;
    st->state = TCP_SEQ_STATE_LISTENING;
  }
  read_unlock(syn_wait_lock_of(sk));
  return nullptr;
}

// The first entry at or after sk in the locked current bucket, then in the
// following buckets; null (no lock held) at the end of the listening hash.
void* listening_scan(seq_file* seq, sock* sk) {
  tcp_proc_iter* st = iter_of(seq);
  net* n = seq_file_net(seq);
  for (;;) {
    for (; sk; sk = sk_next_in_chain(sk)) {
      if (sock_net(sk) != n) continue;
      if (sk->sk_family == st->family) return sk;
      // A listener of another family may hold requests of this one.
      if (request_sock* req = start_requests(st, sk)) return req;
    }
    spin_unlock_bh(&listening_bucket(st)->lock);
    st->offset = 0;
    if (++st->bucket >= static_cast<int>(INET_LHTABLE_SIZE)) return nullptr;
    spin_lock_bh(&listening_bucket(st)->lock);
    sk = sk_chain_head(&listening_bucket(st)->head);
  }
}

void* listening_get_next(seq_file* seq, void* cur) {
  tcp_proc_iter* st = iter_of(seq);
  if (!cur) {
    spin_lock_bh(&listening_bucket(st)->lock);
    st->offset = 0;
    return listening_scan(seq, sk_chain_head(&listening_bucket(st)->head));
  }
  ++st->num;
  ++st->offset;
  if (st->state == TCP_SEQ_STATE_OPENREQ) {
    if (request_sock* req = next_request_from(st, static_cast<request_sock*>(cur)->next_in_chain)) return req;
    read_unlock(syn_wait_lock_of(st->syn_wait_sk));
    st->state = TCP_SEQ_STATE_LISTENING;
    return listening_scan(seq, sk_next_in_chain(st->syn_wait_sk));
  }
  auto* sk = static_cast<sock*>(cur);
  if (request_sock* req = start_requests(st, sk)) return req;
  return listening_scan(seq, sk_next_in_chain(sk));
}

void* listening_get_idx(seq_file* seq, s64* pos) {
  tcp_proc_iter* st = iter_of(seq);
  st->bucket = 0;
  st->offset = 0;
  void* rc = listening_get_next(seq, nullptr);
  while (rc && *pos) {
    rc = listening_get_next(seq, rc);
    --*pos;
  }
  return rc;
}

// ---- The established walk ----------------------------------------------------------

established_slot* established_bucket(const tcp_proc_iter* st) { return &tcp_hashinfo.ehash[st->bucket]; }
spinlock* established_lock(const tcp_proc_iter* st) {
  return &tcp_hashinfo.ehash_locks[static_cast<u32>(st->bucket) & tcp_hashinfo.ehash_locks_mask];
}

sock* first_shown_from(tcp_proc_iter* st, net* n, sock* sk) {
  for (; sk; sk = sk_next_in_chain(sk))
    if (shown_here(st, n, sk)) return sk;
  return nullptr;
}

// The current bucket's time-wait socks from sk on (its lock held); at
// their end the lock is dropped and the walk moves to the next bucket.
void* established_tw_from(seq_file* seq, sock* sk);

// The first entry of the file's family from the current bucket on, with
// that bucket locked; empty buckets are passed without their lock.
void* established_get_first(seq_file* seq) {
  tcp_proc_iter* st = iter_of(seq);
  net* n = seq_file_net(seq);
  for (; static_cast<u32>(st->bucket) <= tcp_hashinfo.ehash_mask; ++st->bucket) {
    st->offset = 0;
    established_slot* b = established_bucket(st);
    if (hlist_empty(&b->chain) && hlist_empty(&b->twchain)) continue;
    spin_lock_bh(established_lock(st));
    st->state = TCP_SEQ_STATE_ESTABLISHED;
    if (sock* sk = first_shown_from(st, n, sk_chain_head(&b->chain))) return sk;
    st->state = TCP_SEQ_STATE_TIME_WAIT;
    if (sock* tw = first_shown_from(st, n, sk_chain_head(&b->twchain))) return tw;
    spin_unlock_bh(established_lock(st));
    st->state = TCP_SEQ_STATE_ESTABLISHED;
  }
  return nullptr;
}

void* established_tw_from(seq_file* seq, sock* sk) {
  tcp_proc_iter* st = iter_of(seq);
  st->state = TCP_SEQ_STATE_TIME_WAIT;
  if (sock* tw = first_shown_from(st, seq_file_net(seq), sk)) return tw;
  spin_unlock_bh(established_lock(st));
  st->state = TCP_SEQ_STATE_ESTABLISHED;
  ++st->bucket;
  return established_get_first(seq);
}

void* established_get_next(seq_file* seq, void* cur) {
  tcp_proc_iter* st = iter_of(seq);
  auto* sk = static_cast<sock*>(cur);
  ++st->num;
  ++st->offset;
  if (st->state == TCP_SEQ_STATE_TIME_WAIT) return established_tw_from(seq, sk_next_in_chain(sk));
  if (sock* next = first_shown_from(st, seq_file_net(seq), sk_next_in_chain(sk))) return next;
  return established_tw_from(seq, sk_chain_head(&established_bucket(st)->twchain));
}

void* established_get_idx(seq_file* seq, s64 pos) {
  tcp_proc_iter* st = iter_of(seq);
  st->bucket = 0;
  st->offset = 0;
  void* rc = established_get_first(seq);
  while (rc && pos) {
    rc = established_get_next(seq, rc);
    --pos;
  }
  return rc;
}

// ---- Positioning --------------------------------------------------------------------

// Entry pos (from 0) of the whole walk: listeners with their requests,
// then the established hash.
void* tcp_get_idx(seq_file* seq, s64 pos) {
  tcp_proc_iter* st = iter_of(seq);
  st->state = TCP_SEQ_STATE_LISTENING;
  void* rc = listening_get_idx(seq, &pos);
  if (!rc) {
    st->state = TCP_SEQ_STATE_ESTABLISHED;
    rc = established_get_idx(seq, pos);
  }
  return rc;
}

// The entry the previous read stopped at, found again by rescanning its
// bucket; null when the bucket changed so much that it is gone.
void* tcp_seek_last_pos(seq_file* seq) {
  tcp_proc_iter* st = iter_of(seq);
  int offset = st->offset;
  int orig_num = st->num;
  void* rc = nullptr;
  if (st->state == TCP_SEQ_STATE_LISTENING || st->state == TCP_SEQ_STATE_OPENREQ) {
    if (st->bucket >= static_cast<int>(INET_LHTABLE_SIZE)) return nullptr;
    st->state = TCP_SEQ_STATE_LISTENING;
    rc = listening_get_next(seq, nullptr);
    for (int skip = offset; skip > 0 && rc; --skip) rc = listening_get_next(seq, rc);
    if (!rc) {
      // The listening tables shrank under the reader: carry on with the
      // first established entry rather than skip into that walk.
      st->bucket = 0;
      st->state = TCP_SEQ_STATE_ESTABLISHED;
      rc = established_get_first(seq);
    }
  } else if (static_cast<u32>(st->bucket) <= tcp_hashinfo.ehash_mask) {
    rc = established_get_first(seq);
    for (int skip = offset; skip > 0 && rc; --skip) rc = established_get_next(seq, rc);
  }
  st->num = orig_num;
  return rc;
}

}  // namespace

void* tcp_seq_start(seq_file* seq, s64* pos) {
  tcp_proc_iter* st = iter_of(seq);
  void* rc = nullptr;
  if (*pos && *pos == st->last_pos) rc = tcp_seek_last_pos(seq);
  if (!rc) {
    st->state = TCP_SEQ_STATE_LISTENING;
    st->num = 0;
    st->bucket = 0;
    st->offset = 0;
    rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
  }
  st->last_pos = *pos;
  return rc;
}

void* tcp_seq_next(seq_file* seq, void* v, s64* pos) {
  tcp_proc_iter* st = iter_of(seq);
  void* rc = nullptr;
  if (v == SEQ_START_TOKEN) {
    rc = tcp_get_idx(seq, 0);
  } else if (st->state == TCP_SEQ_STATE_LISTENING || st->state == TCP_SEQ_STATE_OPENREQ) {
    rc = listening_get_next(seq, v);
    if (!rc) {
      st->state = TCP_SEQ_STATE_ESTABLISHED;
      st->bucket = 0;
      st->offset = 0;
      rc = established_get_first(seq);
    }
  } else {
    rc = established_get_next(seq, v);
  }
  ++*pos;
  st->last_pos = *pos;
  return rc;
}

void tcp_seq_stop(seq_file* seq, void* v) {
  tcp_proc_iter* st = iter_of(seq);
  switch (st->state) {
    case TCP_SEQ_STATE_OPENREQ:
      if (v) read_unlock(syn_wait_lock_of(st->syn_wait_sk));
      [[fallthrough]];
    case TCP_SEQ_STATE_LISTENING:
      if (v != SEQ_START_TOKEN) spin_unlock_bh(&listening_bucket(st)->lock);
      break;
    case TCP_SEQ_STATE_TIME_WAIT:
    case TCP_SEQ_STATE_ESTABLISHED:
      if (v) spin_unlock_bh(established_lock(st));
      break;
  }
}

int tcp_seq_open(inode* ino, file* f) {
  auto* afinfo = static_cast<tcp_seq_afinfo*>(PDE_DATA(ino));
  int err = seq_open_net(ino, f, &afinfo->seq_ops, sizeof(tcp_proc_iter));
  if (err < 0) return err;
  tcp_proc_iter* st = iter_of(static_cast<seq_file*>(f->private_data));
  st->family = afinfo->family;
  st->last_pos = 0;
  return 0;
}

int tcp_proc_register(net* n, tcp_seq_afinfo* afinfo) {
  afinfo->seq_ops.start = tcp_seq_start;
  afinfo->seq_ops.next = tcp_seq_next;
  afinfo->seq_ops.stop = tcp_seq_stop;
  return proc_create_data(afinfo->name, 0444, n->proc_net, afinfo->seq_fops, afinfo) ? 0 : -ENOMEM;
}

void tcp_proc_unregister(net* n, tcp_seq_afinfo* afinfo) { remove_proc_entry(afinfo->name, n->proc_net); }

}  // namespace zelvo
