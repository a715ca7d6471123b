// epoll instances: the tree of watched (file, descriptor) items, the hooks
// on the targets' wait queues that put items on the ready list, the scan
// of that list that reports events, and the checks that keep nested
// instances free of loops and of too deep or too wide wake-up paths.
#include <asm/uaccess.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/eventpoll.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/init.h>
#include <zelvo/hrtimer.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/rbtree.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal.h>
#include <zelvo/signal_calls.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmstat.h>

#include <asm/thread_info.h>

namespace zelvo {

unsigned long max_user_watches;

namespace {

constexpr u32 EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET;
constexpr int EP_MAX_NESTS = 4;
constexpr s32 EP_MAX_EVENTS = 0x7FFFFFF;

struct ep_item;

// The overflow chain's mark for "no scan running" and an item's for "not
// on the chain".
ep_item* const EP_UNACTIVE_PTR = reinterpret_cast<ep_item*>(~uintptr_t{0});

struct eventpoll {
  spinlock lock;  // the ready list, the overflow chain, the two queues' wake-ups
  mutex mtx;      // control operations, scans and teardown
  waitqueue_head wq;         // tasks in epoll_wait
  waitqueue_head poll_wait;  // pollers of the epoll file itself
  list_head rdllist;
  rb_root rbr;
  ep_item* ovflist;
  void* ws;  // wake-up sources do not exist here
  user_struct* user;
  file* file;
  int visited;
  list_head visited_list_link;
};

struct ep_item {
  rb_node rbn;
  list_head rdllink;  // self-linked when not on the ready list
  ep_item* next;      // on the overflow chain
  file* tfile;        // watched; it removes its items at its release
  int fd;
  int nwait;  // hooks; -1 after a failed hook allocation
  list_head pwqlist;
  eventpoll* ep;
  list_head fllink;  // on the target's f_ep_links
  void* ws;
  u32 events;
  u64 data;
};

// A hook on one of the target's wait queues.
struct ep_pwq {
  list_head llink;
  ep_item* base;
  waitqueue_entry wait;
  waitqueue_head* whead;  // null once the queue's owner announced POLLFREE
};

struct ep_pqueue {
  poll_table pt;
  ep_item* epi;
};

// Guards against recursion through chains of instances: the active calls
// of each kind, keyed by a cookie within a context (a task or a CPU).
struct nested_call_node {
  list_head llink;
  void* cookie;
  void* ctx;
};
struct nested_calls {
  list_head tasks_call_list;
  spinlock lock;
};

nested_calls poll_safewake_ncalls;
nested_calls poll_readywalk_ncalls;
nested_calls poll_loop_ncalls;

mutex epmutex;
list_head visited_list;
// Targets whose wake-up paths an ADD must check, linked by f_tfile_llink.
list_head tfile_check_list;

kmem_cache* epi_cache;
kmem_cache* pwq_cache;

constexpr int PATH_ARR_SIZE = 5;
// Paths allowed at each depth (depth 0, the target's own instances, is
// not limited).
constexpr int path_limits[PATH_ARR_SIZE] = {0, 500, 100, 50, 10};
int path_count[PATH_ARR_SIZE];

bool ep_is_linked(const list_head* p) { return !list_empty(p); }

bool ep_events_available(const eventpoll* ep) { return !list_empty(&ep->rdllist) || ep->ovflist != EP_UNACTIVE_PTR; }

void ep_nested_calls_init(nested_calls* ncalls) {
  INIT_LIST_HEAD(&ncalls->tasks_call_list);
  spin_lock_init(&ncalls->lock);
}

// Calls nproc unless the same cookie is already active in this context or
// max_nests calls of the context are; -1 then.
int ep_call_nested(nested_calls* ncalls, int max_nests, int (*nproc)(void*, void*, int), void* priv, void* cookie,
                   void* ctx) {
  u32 flags = spin_lock_irqsave(&ncalls->lock);
  int call_nests = 0;
  nested_call_node* tncur;
  list_for_each_entry(tncur, &ncalls->tasks_call_list, llink) {
    if (tncur->ctx == ctx && (tncur->cookie == cookie || ++call_nests > max_nests)) {
      spin_unlock_irqrestore(&ncalls->lock, flags);
      return -1;
    }
  }
  nested_call_node tnode;
  tnode.ctx = ctx;
  tnode.cookie = cookie;
  list_add(&tnode.llink, &ncalls->tasks_call_list);
  spin_unlock_irqrestore(&ncalls->lock, flags);

  int error = nproc(priv, cookie, call_nests);

  flags = spin_lock_irqsave(&ncalls->lock);
  list_del(&tnode.llink);
  spin_unlock_irqrestore(&ncalls->lock, flags);
  return error;
}

int ep_poll_wakeup_proc(void*, void* cookie, int) {
  wake_up_poll(static_cast<waitqueue_head*>(cookie), POLLIN);
  return 0;
}

// Wakes the pollers of an epoll file without recursing through a loop
// of instances or deeper than EP_MAX_NESTS.
void ep_poll_safewake(waitqueue_head* wq) {
  void* cpu = reinterpret_cast<void*>(static_cast<uintptr_t>(smp_processor_id()) + 1);
  ep_call_nested(&poll_safewake_ncalls, EP_MAX_NESTS, ep_poll_wakeup_proc, nullptr, wq, cpu);
}

void ep_remove_wait_queue(ep_pwq* pwq) {
  rcu_read_lock();
  waitqueue_head* whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
  if (whead) remove_wait_queue(whead, &pwq->wait);
  rcu_read_unlock();
}

void ep_unregister_pollwait(eventpoll*, ep_item* epi) {
  while (!list_empty(&epi->pwqlist)) {
    ep_pwq* pwq = list_entry(epi->pwqlist.next, ep_pwq, llink);
    list_del(&pwq->llink);
    ep_remove_wait_queue(pwq);
    kmem_cache_free(pwq_cache, pwq);
  }
  epi->nwait = 0;
}

u32 ep_item_poll(ep_item* epi, poll_table* pt) {
  pt->_key = epi->events;
  return epi->tfile->f_op->poll(epi->tfile, pt) & epi->events;
}

// Moves the ready list aside, runs sproc on it without the spinlock (new
// wake-ups go to the overflow chain meanwhile), then merges both back.
template <typename Proc> int ep_scan_ready_list(eventpoll* ep, Proc sproc) {
  list_head txlist;
  INIT_LIST_HEAD(&txlist);
  mutex_lock(&ep->mtx);
  u32 flags = spin_lock_irqsave(&ep->lock);
  list_splice_init(&ep->rdllist, &txlist);
  ep->ovflist = nullptr;
  spin_unlock_irqrestore(&ep->lock, flags);

  int error = sproc(ep, &txlist);

  int pwake = 0;
  flags = spin_lock_irqsave(&ep->lock);
  for (ep_item* epi = ep->ovflist; epi;) {
    ep_item* nepi = epi->next;
    epi->next = EP_UNACTIVE_PTR;
    if (!ep_is_linked(&epi->rdllink)) list_add_tail(&epi->rdllink, &ep->rdllist);
    epi = nepi;
  }
  ep->ovflist = EP_UNACTIVE_PTR;
  list_splice_init(&txlist, &ep->rdllist);
  if (!list_empty(&ep->rdllist)) {
    if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
    if (waitqueue_active(&ep->poll_wait)) pwake++;
  }
  spin_unlock_irqrestore(&ep->lock, flags);
  mutex_unlock(&ep->mtx);
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  return error;
}

void ep_remove(eventpoll* ep, ep_item* epi) {
  file* f = epi->tfile;
  ep_unregister_pollwait(ep, epi);
  spin_lock(&f->f_lock);
  if (ep_is_linked(&epi->fllink)) list_del_init(&epi->fllink);
  spin_unlock(&f->f_lock);
  rb_erase(&epi->rbn, &ep->rbr);
  u32 flags = spin_lock_irqsave(&ep->lock);
  if (ep_is_linked(&epi->rdllink)) list_del_init(&epi->rdllink);
  spin_unlock_irqrestore(&ep->lock, flags);
  kmem_cache_free(epi_cache, epi);
  atomic_dec_return(&ep->user->epoll_watches);
}

void ep_free(eventpoll* ep) {
  if (waitqueue_active(&ep->poll_wait)) ep_poll_safewake(&ep->poll_wait);
  mutex_lock(&epmutex);
  // Unhook everything first, so no callback runs while items go away.
  for (rb_node* rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    ep_unregister_pollwait(ep, rb_entry(rbp, ep_item, rbn));
    _cond_resched();
  }
  while (rb_node* rbp = rb_first(&ep->rbr)) {
    ep_remove(ep, rb_entry(rbp, ep_item, rbn));
    _cond_resched();
  }
  mutex_unlock(&epmutex);
  free_uid(ep->user);
  kfree(ep);
}

int ep_eventpoll_release(inode*, file* f) {
  auto* ep = static_cast<eventpoll*>(f->private_data);
  if (ep) ep_free(ep);
  return 0;
}

// An epoll file is readable when one of its ready items really is; stale
// items leave the ready list.
int ep_read_events_proc(eventpoll*, list_head* head) {
  poll_table pt;
  init_poll_funcptr(&pt, nullptr);
  while (!list_empty(head)) {
    ep_item* epi = list_entry(head->next, ep_item, rdllink);
    if (ep_item_poll(epi, &pt)) return static_cast<int>(POLLIN | POLLRDNORM);
    list_del_init(&epi->rdllink);
  }
  return 0;
}

int ep_poll_readyevents_proc(void* priv, void*, int) {
  return ep_scan_ready_list(static_cast<eventpoll*>(priv), ep_read_events_proc);
}

u32 ep_eventpoll_poll(file* f, poll_table* wait) {
  auto* ep = static_cast<eventpoll*>(f->private_data);
  poll_wait(f, &ep->poll_wait, wait);
  int pollflags =
      ep_call_nested(&poll_readywalk_ncalls, EP_MAX_NESTS, ep_poll_readyevents_proc, ep, ep, get_current());
  return pollflags != -1 ? static_cast<u32>(pollflags) : 0;
}

int ep_show_fdinfo(seq_file* m, file* f) {
  auto* ep = static_cast<eventpoll*>(f->private_data);
  mutex_lock(&ep->mtx);
  for (rb_node* rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    ep_item* epi = rb_entry(rbp, ep_item, rbn);
    seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->fd, epi->events,
               static_cast<unsigned long long>(epi->data));
    if (seq_has_overflowed(m)) break;
  }
  mutex_unlock(&ep->mtx);
  return 0;
}

const file_operations eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

bool is_file_epoll(const file* f) { return f->f_op == &eventpoll_fops; }

// ---- Wake-ups from the targets ----------------------------------------------------------

// Runs under the target queue's lock, often in interrupt context.
int ep_poll_callback(waitqueue_entry* wait, u32, int, void* key) {
  ep_pwq* pwq = container_of(wait, ep_pwq, wait);
  ep_item* epi = pwq->base;
  eventpoll* ep = epi->ep;
  u32 mask = key_to_poll(key);
  if (mask & POLLFREE) {
    // The owner is tearing the queue down: unlink at once.
    list_del_init(&wait->task_list);
    __atomic_store_n(&pwq->whead, nullptr, __ATOMIC_RELEASE);
  }
  int pwake = 0;
  u32 flags = spin_lock_irqsave(&ep->lock);
  // A one-shot item that fired stays silent until it is modified.
  if (!(epi->events & ~EP_PRIVATE_BITS)) goto out_unlock;
  if (key && !(mask & epi->events)) goto out_unlock;
  // A scan is copying events out: the item waits on the overflow chain.
  if (ep->ovflist != EP_UNACTIVE_PTR) {
    if (epi->next == EP_UNACTIVE_PTR) {
      epi->next = ep->ovflist;
      ep->ovflist = epi;
    }
    goto out_unlock;
  }
  if (!ep_is_linked(&epi->rdllink)) list_add_tail(&epi->rdllink, &ep->rdllist);
  if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
  if (waitqueue_active(&ep->poll_wait)) pwake++;
out_unlock:
  spin_unlock_irqrestore(&ep->lock, flags);
  if (pwake) ep_poll_safewake(&ep->poll_wait);
  return 1;
}

void ep_ptable_queue_proc(file*, waitqueue_head* whead, poll_table* pt) {
  ep_item* epi = container_of(pt, ep_pqueue, pt)->epi;
  if (epi->nwait < 0) return;
  auto* pwq = static_cast<ep_pwq*>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
  if (!pwq) {
    epi->nwait = -1;
    return;
  }
  pwq->wait.flags = 0;
  pwq->wait.private_ = nullptr;
  pwq->wait.func = ep_poll_callback;
  INIT_LIST_HEAD(&pwq->wait.task_list);
  pwq->whead = whead;
  pwq->base = epi;
  add_wait_queue(whead, &pwq->wait);
  list_add_tail(&pwq->llink, &epi->pwqlist);
  epi->nwait++;
}

// ---- The tree ---------------------------------------------------------------------------

int ep_cmp(const file* f1, int fd1, const file* f2, int fd2) {
  if (f1 != f2) return reinterpret_cast<uintptr_t>(f1) > reinterpret_cast<uintptr_t>(f2) ? 1 : -1;
  return fd1 - fd2;
}

ep_item* ep_find(eventpoll* ep, file* f, int fd) {
  for (rb_node* rbp = ep->rbr.rb_node; rbp;) {
    ep_item* epi = rb_entry(rbp, ep_item, rbn);
    int kcmp = ep_cmp(f, fd, epi->tfile, epi->fd);
    if (kcmp > 0) rbp = rbp->rb_right;
    else if (kcmp < 0) rbp = rbp->rb_left;
    else return epi;
  }
  return nullptr;
}

void ep_rbtree_insert(eventpoll* ep, ep_item* epi) {
  rb_node** p = &ep->rbr.rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    ep_item* epic = rb_entry(parent, ep_item, rbn);
    p = ep_cmp(epi->tfile, epi->fd, epic->tfile, epic->fd) > 0 ? &parent->rb_right : &parent->rb_left;
  }
  rb_link_node(&epi->rbn, parent, p);
  rb_insert_color(&epi->rbn, &ep->rbr);
}

// ---- Loop and path checks -------------------------------------------------------------

int path_count_inc(int nests) {
  // Depth 0 is the target's own instances: always allowed.
  if (nests == 0) return 0;
  if (++path_count[nests] > path_limits[nests]) return -1;
  return 0;
}

void path_count_init() {
  for (int& c : path_count) c = 0;
}

int reverse_path_check_proc(void* priv, void*, int call_nests) {
  auto* f = static_cast<file*>(priv);
  int error = 0;
  ep_item* epi;
  rcu_read_lock();
  list_for_each_entry(epi, &f->f_ep_links, fllink) {
    file* child_file = epi->ep->file;
    if (!is_file_epoll(child_file)) {
      printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
      continue;
    }
    if (list_empty(&child_file->f_ep_links)) {
      if (path_count_inc(call_nests)) error = -1;
    } else {
      error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc, child_file, child_file,
                             get_current());
    }
    if (error) break;
  }
  rcu_read_unlock();
  return error;
}

// Every target on the check list may wake at most so many paths of
// instances at each depth.
int reverse_path_check() {
  file* current_file;
  list_for_each_entry(current_file, &tfile_check_list, f_tfile_llink) {
    path_count_init();
    int error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc, current_file,
                               current_file, get_current());
    if (error) return error;
  }
  return 0;
}

void clear_tfile_check_list() {
  while (!list_empty(&tfile_check_list)) {
    file* f = list_entry(tfile_check_list.next, file, f_tfile_llink);
    list_del_init(&f->f_tfile_llink);
  }
}

int ep_loop_check_proc(void* priv, void*, int) {
  auto* f = static_cast<file*>(priv);
  auto* ep = static_cast<eventpoll*>(f->private_data);
  int error = 0;
  mutex_lock(&ep->mtx);
  ep->visited = 1;
  list_add(&ep->visited_list_link, &visited_list);
  for (rb_node* rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    ep_item* epi = rb_entry(rbp, ep_item, rbn);
    if (is_file_epoll(epi->tfile)) {
      auto* ep_tovisit = static_cast<eventpoll*>(epi->tfile->private_data);
      if (ep_tovisit->visited) continue;
      error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, epi->tfile, ep_tovisit,
                             get_current());
      if (error) break;
    } else if (list_empty(&epi->tfile->f_tfile_llink)) {
      // Its wake-up paths are checked once the item is in place.
      list_add(&epi->tfile->f_tfile_llink, &tfile_check_list);
    }
  }
  mutex_unlock(&ep->mtx);
  return error;
}

// Whether adding f to ep closes a loop or nests too deep: non-zero then.
int ep_loop_check(eventpoll* ep, file* f) {
  int ret = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, f, ep, get_current());
  while (!list_empty(&visited_list)) {
    eventpoll* visited = list_entry(visited_list.next, eventpoll, visited_list_link);
    visited->visited = 0;
    list_del(&visited->visited_list_link);
  }
  return ret;
}

// ---- Control ---------------------------------------------------------------------------

int ep_insert(eventpoll* ep, const epoll_event* event, file* tfile, int fd) {
  user_struct* user = ep->user;
  if (static_cast<unsigned long>(atomic_read(&user->epoll_watches)) >= max_user_watches) return -ENOSPC;
  auto* epi = static_cast<ep_item*>(kmem_cache_alloc(epi_cache, GFP_KERNEL));
  if (!epi) return -ENOMEM;
  INIT_LIST_HEAD(&epi->rdllink);
  INIT_LIST_HEAD(&epi->fllink);
  INIT_LIST_HEAD(&epi->pwqlist);
  RB_CLEAR_NODE(&epi->rbn);
  epi->ep = ep;
  epi->tfile = tfile;
  epi->fd = fd;
  epi->events = event->events;
  epi->data = event->data;
  epi->nwait = 0;
  epi->next = EP_UNACTIVE_PTR;
  epi->ws = nullptr;
  if (epi->events & EPOLLWAKEUP) {
    // Only a caller allowed to block suspend gets here, and no wake-up
    // source can be made for it.
    kmem_cache_free(epi_cache, epi);
    return -ENOMEM;
  }

  ep_pqueue epq;
  epq.epi = epi;
  init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
  u32 revents = ep_item_poll(epi, &epq.pt);

  int error = -ENOMEM;
  if (epi->nwait < 0) goto error_unregister;

  spin_lock(&tfile->f_lock);
  list_add_tail(&epi->fllink, &tfile->f_ep_links);
  spin_unlock(&tfile->f_lock);
  ep_rbtree_insert(ep, epi);

  error = -EINVAL;
  if (reverse_path_check()) goto error_remove_epi;

  {
    int pwake = 0;
    u32 flags = spin_lock_irqsave(&ep->lock);
    if (revents && !ep_is_linked(&epi->rdllink)) {
      list_add_tail(&epi->rdllink, &ep->rdllist);
      if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
      if (waitqueue_active(&ep->poll_wait)) pwake++;
    }
    spin_unlock_irqrestore(&ep->lock, flags);
    atomic_inc(&user->epoll_watches);
    if (pwake) ep_poll_safewake(&ep->poll_wait);
  }
  return 0;

error_remove_epi:
  spin_lock(&tfile->f_lock);
  if (ep_is_linked(&epi->fllink)) list_del_init(&epi->fllink);
  spin_unlock(&tfile->f_lock);
  rb_erase(&epi->rbn, &ep->rbr);
error_unregister:
  ep_unregister_pollwait(ep, epi);
  {
    // A wake-up may already have put it on the ready list.
    u32 flags = spin_lock_irqsave(&ep->lock);
    if (ep_is_linked(&epi->rdllink)) list_del_init(&epi->rdllink);
    spin_unlock_irqrestore(&ep->lock, flags);
  }
  kmem_cache_free(epi_cache, epi);
  return error;
}

int ep_modify(eventpoll* ep, ep_item* epi, const epoll_event* event) {
  poll_table pt;
  init_poll_funcptr(&pt, nullptr);
  // A wake-up source can never be attached: the bit has no effect.
  epi->events = event->events & ~EPOLLWAKEUP;
  pt._key = epi->events;
  epi->data = event->data;
  // The new events are seen by callbacks before the target is polled.
  smp_mb();
  u32 revents = ep_item_poll(epi, &pt);
  if (revents) {
    int pwake = 0;
    spin_lock_irq(&ep->lock);
    if (!ep_is_linked(&epi->rdllink)) {
      list_add_tail(&epi->rdllink, &ep->rdllist);
      if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
      if (waitqueue_active(&ep->poll_wait)) pwake++;
    }
    spin_unlock_irq(&ep->lock);
    if (pwake) ep_poll_safewake(&ep->poll_wait);
  }
  return 0;
}

// ---- Waiting ---------------------------------------------------------------------------

int ep_send_events(eventpoll* ep, u32 uevents, int maxevents) {
  return ep_scan_ready_list(ep, [uevents, maxevents](eventpoll* e, list_head* head) {
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    int eventcnt = 0;
    u32 uevent = uevents;
    while (!list_empty(head) && eventcnt < maxevents) {
      ep_item* epi = list_entry(head->next, ep_item, rdllink);
      list_del_init(&epi->rdllink);
      u32 revents = ep_item_poll(epi, &pt);
      // Not ready after all: it simply leaves the ready list.
      if (!revents) continue;
      if (put_user(revents, uevent) || copy_to_user(uevent + 8, &epi->data, sizeof epi->data)) {
        list_add(&epi->rdllink, head);
        return eventcnt ? eventcnt : -EFAULT;
      }
      eventcnt++;
      uevent += sizeof(epoll_event);
      if (epi->events & EPOLLONESHOT) {
        epi->events &= EP_PRIVATE_BITS;
      } else if (!(epi->events & EPOLLET)) {
        // Level-triggered: checked again by the next wait. No callback
        // touches the ready list while the scan runs.
        list_add_tail(&epi->rdllink, &e->rdllist);
      }
    }
    return eventcnt;
  });
}

int ep_poll(eventpoll* ep, u32 events, int maxevents, s32 timeout) {
  int res = 0;
  bool timed_out = false;
  u32 slack = 0;
  ktime_t expires;
  ktime_t* to = nullptr;
  if (timeout > 0) {
    timespec end;
    ktime_get_ts(&end);
    end = timespec_add_safe(end, timespec{timeout / 1000, (timeout % 1000) * NSEC_PER_MSEC});
    slack = select_estimate_accuracy(&end);
    expires = timespec_to_ktime(end);
    to = &expires;
  } else if (timeout == 0) {
    timed_out = true;
  }
  for (;;) {
    u32 flags = spin_lock_irqsave(&ep->lock);
    if (!timed_out && !ep_events_available(ep)) {
      // Exclusive, so that one wake-up wakes one waiter.
      waitqueue_entry wait;
      init_waitqueue_entry(&wait, get_current());
      wait.flags |= WQ_EXCLUSIVE;
      list_add(&wait.task_list, &ep->wq.task_list);
      for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (ep_events_available(ep) || timed_out) break;
        if (signal_pending(get_current())) {
          res = -EINTR;
          break;
        }
        spin_unlock_irqrestore(&ep->lock, flags);
        if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS)) timed_out = true;
        flags = spin_lock_irqsave(&ep->lock);
      }
      list_del_init(&wait.task_list);
      __set_current_state(TASK_RUNNING);
    }
    bool eavail = ep_events_available(ep);
    spin_unlock_irqrestore(&ep->lock, flags);
    // Try to deliver; with nothing delivered and time left, wait again.
    if (!res && eavail && !(res = ep_send_events(ep, events, maxevents)) && !timed_out) continue;
    return res;
  }
}

}  // namespace

// ---- Entry points -------------------------------------------------------------------------

void eventpoll_release_file(file* f) {
  mutex_lock(&epmutex);
  while (!list_empty(&f->f_ep_links)) {
    ep_item* epi = list_entry(f->f_ep_links.next, ep_item, fllink);
    eventpoll* ep = epi->ep;
    list_del_init(&epi->fllink);
    mutex_lock(&ep->mtx);
    ep_remove(ep, epi);
    mutex_unlock(&ep->mtx);
  }
  mutex_unlock(&epmutex);
}

int eventpoll_init() {
  sysinfo_mem si;
  si_meminfo(&si);
  max_user_watches = (((si.totalram - si.totalhigh) / 25) << PAGE_SHIFT) / 116;
  mutex_init(&epmutex);
  INIT_LIST_HEAD(&visited_list);
  INIT_LIST_HEAD(&tfile_check_list);
  ep_nested_calls_init(&poll_loop_ncalls);
  ep_nested_calls_init(&poll_safewake_ncalls);
  ep_nested_calls_init(&poll_readywalk_ncalls);
  epi_cache = kmem_cache_create("eventpoll_epi", sizeof(ep_item), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(ep_pwq), 0, SLAB_PANIC, nullptr);
  return 0;
}
fs_initcall(eventpoll_init);

s32 sys_epoll_create1(u32 flags) {
  if (flags & ~EPOLL_CLOEXEC) return -EINVAL;
  auto* ep = static_cast<eventpoll*>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
  if (!ep) return -ENOMEM;
  spin_lock_init(&ep->lock);
  mutex_init(&ep->mtx);
  init_waitqueue_head(&ep->wq);
  init_waitqueue_head(&ep->poll_wait);
  INIT_LIST_HEAD(&ep->rdllist);
  INIT_LIST_HEAD(&ep->visited_list_link);
  ep->rbr.rb_node = nullptr;
  ep->ovflist = EP_UNACTIVE_PTR;
  ep->user = get_uid(current_cred()->user);

  int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
  if (fd < 0) {
    ep_free(ep);
    return fd;
  }
  file* f = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
  if (IS_ERR(f)) {
    put_unused_fd(static_cast<u32>(fd));
    ep_free(ep);
    return static_cast<s32>(PTR_ERR(f));
  }
  ep->file = f;
  fd_install(static_cast<u32>(fd), f);
  return fd;
}

s32 sys_epoll_create(s32 size) {
  if (size <= 0) return -EINVAL;
  return sys_epoll_create1(0);
}

s32 sys_epoll_ctl(s32 epfd, s32 op, s32 fd, u32 event) {
  epoll_event epds = {};
  if (op != EPOLL_CTL_DEL && copy_from_user(&epds, event, sizeof epds)) return -EFAULT;
  file* f = fget(static_cast<u32>(epfd));
  if (!f) return -EBADF;
  int error = -EBADF;
  file* tf = fget(static_cast<u32>(fd));
  if (!tf) goto error_fput;
  error = -EPERM;
  if (!tf->f_op || !tf->f_op->poll) goto error_tgt_fput;
  if ((epds.events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND)) epds.events &= ~EPOLLWAKEUP;
  error = -EINVAL;
  if (f == tf || !is_file_epoll(f)) goto error_tgt_fput;
  {
    auto* ep = static_cast<eventpoll*>(f->private_data);
    bool global_lock = op == EPOLL_CTL_ADD || op == EPOLL_CTL_DEL;
    if (global_lock) mutex_lock(&epmutex);
    if (op == EPOLL_CTL_ADD) {
      if (is_file_epoll(tf)) {
        error = -ELOOP;
        if (ep_loop_check(ep, tf)) {
          clear_tfile_check_list();
          mutex_unlock(&epmutex);
          goto error_tgt_fput;
        }
      } else if (list_empty(&tf->f_tfile_llink)) {
        list_add(&tf->f_tfile_llink, &tfile_check_list);
      }
    }
    mutex_lock(&ep->mtx);
    ep_item* epi = ep_find(ep, tf, fd);
    error = -EINVAL;
    switch (op) {
      case EPOLL_CTL_ADD:
        if (!epi) {
          epds.events |= POLLERR | POLLHUP;
          error = ep_insert(ep, &epds, tf, fd);
        } else {
          error = -EEXIST;
        }
        clear_tfile_check_list();
        break;
      case EPOLL_CTL_DEL:
        if (epi) {
          ep_remove(ep, epi);
          error = 0;
        } else {
          error = -ENOENT;
        }
        break;
      case EPOLL_CTL_MOD:
        if (epi) {
          epds.events |= POLLERR | POLLHUP;
          error = ep_modify(ep, epi, &epds);
        } else {
          error = -ENOENT;
        }
        break;
    }
    mutex_unlock(&ep->mtx);
    if (global_lock) mutex_unlock(&epmutex);
  }
error_tgt_fput:
  fput(tf);
error_fput:
  fput(f);
  return error;
}

s32 sys_epoll_wait(s32 epfd, u32 events, s32 maxevents, s32 timeout) {
  if (maxevents <= 0 || maxevents > EP_MAX_EVENTS) return -EINVAL;
  if (!access_ok(events, static_cast<u32>(maxevents) * sizeof(epoll_event))) return -EFAULT;
  int fput_needed;
  file* f = fget_light(static_cast<u32>(epfd), &fput_needed);
  if (!f) return -EBADF;
  int error = -EINVAL;
  if (is_file_epoll(f)) error = ep_poll(static_cast<eventpoll*>(f->private_data), events, maxevents, timeout);
  fput_light(f, fput_needed);
  return error;
}

s32 sys_epoll_pwait(s32 epfd, u32 events, s32 maxevents, s32 timeout, u32 sigmask, u32 sigsetsize) {
  if (!sigmask) return sys_epoll_wait(epfd, events, maxevents, timeout);
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t ksigmask, sigsaved;
  if (copy_from_user(&ksigmask, sigmask, sizeof ksigmask)) return -EFAULT;
  sigdelset(&ksigmask, SIGKILL);
  sigdelset(&ksigmask, SIGSTOP);
  sigprocmask(SIG_SETMASK, &ksigmask, &sigsaved);
  s32 error = sys_epoll_wait(epfd, events, maxevents, timeout);
  task_struct* cur = get_current();
  if (error == -EINTR) {
    // The temporary mask stays until the handler has run.
    cur->saved_sigmask = sigsaved;
    set_ti_thread_flag(task_thread_info(cur), TIF_RESTORE_SIGMASK);
    if (!signal_pending(cur)) printk(KERN_WARNING "epoll_pwait: interrupted without a pending signal\n");
  } else {
    sigprocmask(SIG_SETMASK, &sigsaved, nullptr);
  }
  return error;
}

}  // namespace zelvo
