// The collector of unreachable Unix sockets. A socket whose descriptor sits
// only in messages queued on sockets that are themselves reachable only so
// (a socket sent to itself, two sockets holding each other) can never be
// read again. A collection finds such groups by comparing each in-flight
// socket's file references with its in-flight count, and frees the
// messages that keep them alive.
#include <zelvo/bitmap.h>
#include <zelvo/net_util.h>
#include <zelvo/bug.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/net/af_unix.h>
#include <zelvo/sched.h>
#include <zelvo/socket.h>
#include <zelvo/wait.h>

namespace zelvo {

u32 unix_tot_inflight;

namespace {

// More than this many files in flight make every sender collect first.
constexpr u32 UNIX_INFLIGHT_TRIGGER_GC = 16000;

spinlock unix_gc_lock;
list_head gc_inflight_list = {&gc_inflight_list, &gc_inflight_list};
list_head gc_candidates = {&gc_candidates, &gc_candidates};
bool gc_in_progress;
waitqueue_head unix_gc_wait = {{}, {&unix_gc_wait.task_list, &unix_gc_wait.task_list}};

bool is_candidate(unix_sock* u) { return test_bit(collect_candidate, &u->gc_flags); }

using gc_action = void (*)(unix_sock* u);

void dec_inflight(unix_sock* u) { atomic_sub(1, &u->inflight_count); }
void inc_inflight(unix_sock* u) { atomic_inc(&u->inflight_count); }
void inc_inflight_move_tail(unix_sock* u) {
  atomic_inc(&u->inflight_count);
  // Still a possible cycle member: visit it again in this pass.
  if (test_bit(collect_maybe_cycle, &u->gc_flags)) list_move_tail(&u->gc_link, &gc_candidates);
}

// Calls func on every candidate whose file sits in a packet queued on x;
// with a hit list, such packets move there.
void scan_inflight(struct sock* x, gc_action func, skb_queue* hitlist) {
  skb_queue* queue = &x->receive_queue;
  spin_lock(&queue->lock);
  sk_buff* skb;
  sk_buff* next;
  skb_queue_walk_safe(queue, skb, next) {
    scm_fp_list* fpl = UNIXCB(skb)->passed_files;
    if (!fpl) continue;
    bool hit = false;
    for (int i = 0; i < fpl->count; ++i) {
      struct sock* sk = unix_get_socket(fpl->fp[i]);
      if (!sk) continue;
      unix_sock* u = unix_sk(sk);
      // Sockets queued after the collection started are not candidates.
      if (!is_candidate(u)) continue;
      hit = true;
      func(u);
    }
    if (hit && hitlist) {
      __skb_unlink(skb, queue);
      __skb_queue_tail(hitlist, skb);
    }
  }
  spin_unlock(&queue->lock);
}

// Messages queued on a listener's embryos count as reachable through it.
void scan_children(struct sock* x, gc_action func, skb_queue* hitlist) {
  if (x->sk_state != TCP_LISTEN) {
    scan_inflight(x, func, hitlist);
    return;
  }
  list_head embryos;
  INIT_LIST_HEAD(&embryos);
  spin_lock(&x->receive_queue.lock);
  sk_buff* skb;
  skb_queue_walk(&x->receive_queue, skb) {
    unix_sock* u = unix_sk(skb->sk);
    // An embryo cannot be in flight, so its link is free.
    BUG_ON(!list_empty(&u->gc_link));
    list_add_tail(&u->gc_link, &embryos);
  }
  spin_unlock(&x->receive_queue.lock);
  unix_sock* u;
  unix_sock* n;
  list_for_each_entry_safe(u, n, &embryos, gc_link) {
    scan_inflight(&u->sk, func, hitlist);
    list_del_init(&u->gc_link);
  }
}

}  // namespace

struct sock* unix_get_socket(file* filp) {
  inode* ino = file_inode(filp);
  if (!ino || !S_ISSOCK(ino->i_mode) || (filp->f_mode & FM_PATH) || !is_socket_file(filp)) return nullptr;
  socket* sock = SOCKET_I(ino);
  struct sock* s = sock->sk;
  if (s && sock->ops && sock->ops->family == AF_UNIX) return s;
  return nullptr;
}

void unix_inflight(file* fp) {
  struct sock* s = unix_get_socket(fp);
  if (!s) return;
  unix_sock* u = unix_sk(s);
  spin_lock(&unix_gc_lock);
  if (atomic_add_return(1, &u->inflight_count) == 1) {
    BUG_ON(!list_empty(&u->gc_link));
    list_add_tail(&u->gc_link, &gc_inflight_list);
  } else {
    BUG_ON(list_empty(&u->gc_link));
  }
  unix_tot_inflight++;
  spin_unlock(&unix_gc_lock);
}

void unix_notinflight(file* fp) {
  struct sock* s = unix_get_socket(fp);
  if (!s) return;
  unix_sock* u = unix_sk(s);
  spin_lock(&unix_gc_lock);
  BUG_ON(list_empty(&u->gc_link));
  if (atomic_dec_return(&u->inflight_count) == 0) list_del_init(&u->gc_link);
  unix_tot_inflight--;
  spin_unlock(&unix_gc_lock);
}

void wait_for_unix_gc() {
  if (unix_tot_inflight > UNIX_INFLIGHT_TRIGGER_GC && !gc_in_progress) unix_gc();
  wait_event(&unix_gc_wait, [] { return !__atomic_load_n(&gc_in_progress, __ATOMIC_ACQUIRE); });
}

void unix_gc() {
  spin_lock(&unix_gc_lock);
  if (gc_in_progress) {
    spin_unlock(&unix_gc_lock);
    return;
  }
  gc_in_progress = true;

  // Candidates: sockets every reference of which is in flight.
  unix_sock* u;
  unix_sock* next;
  list_for_each_entry_safe(u, next, &gc_inflight_list, gc_link) {
    long total = atomic_read(&u->sk.sk_socket->file->f_count);
    long inflight = atomic_read(&u->inflight_count);
    BUG_ON(inflight < 1);
    BUG_ON(total < inflight);
    if (total == inflight) {
      list_move_tail(&u->gc_link, &gc_candidates);
      __set_bit(collect_candidate, &u->gc_flags);
      __set_bit(collect_maybe_cycle, &u->gc_flags);
    }
  }

  // Take away the references the candidates hold on each other.
  list_for_each_entry(u, &gc_candidates, gc_link) scan_children(&u->sk, dec_inflight, nullptr);

  // Whatever is still referenced from outside, and everything it reaches,
  // is not garbage.
  list_head not_cycle_list;
  INIT_LIST_HEAD(&not_cycle_list);
  list_head cursor;
  list_add(&cursor, &gc_candidates);
  while (cursor.next != &gc_candidates) {
    u = list_entry(cursor.next, unix_sock, gc_link);
    list_move(&cursor, &u->gc_link);
    if (atomic_read(&u->inflight_count) > 0) {
      list_move_tail(&u->gc_link, &not_cycle_list);
      __clear_bit(collect_maybe_cycle, &u->gc_flags);
      scan_children(&u->sk, inc_inflight_move_tail, nullptr);
    }
  }
  list_del(&cursor);

  while (!list_empty(&not_cycle_list)) {
    u = list_entry(not_cycle_list.next, unix_sock, gc_link);
    __clear_bit(collect_candidate, &u->gc_flags);
    list_move_tail(&u->gc_link, &gc_inflight_list);
  }

  // The rest is garbage: restore the counts and take the packets that
  // hold the candidates' files.
  skb_queue hitlist;
  skb_queue_head_init(&hitlist);
  list_for_each_entry(u, &gc_candidates, gc_link) scan_children(&u->sk, inc_inflight, &hitlist);
  spin_unlock(&unix_gc_lock);

  // Freeing them uncounts the files (under the lock) and releases the sockets.
  __skb_queue_purge(&hitlist);

  spin_lock(&unix_gc_lock);
  BUG_ON(!list_empty(&gc_candidates));
  __atomic_store_n(&gc_in_progress, false, __ATOMIC_RELEASE);
  wake_up_all(&unix_gc_wait);
  spin_unlock(&unix_gc_lock);
}

}  // namespace zelvo
