// The reassembly queues' shared machinery: the hash table with its secret
// (changed every secret interval, moving the queues to their new chains),
// lookup-or-create, kill, destroy and the memory evictor.
//
// Locking: a queue's lock may be held while the family lock or the LRU lock
// is taken, never the reverse, and those two are never held together.
// Every caller runs with bottom halves off (the secret timer takes the
// family lock for writing from softirq context).
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/net/inet_frag.h>
#include <zelvo/interrupt.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// Picks a new secret and moves every queue whose chain changed to the head
// of its new chain, so that lookups keep finding it.
void inet_frag_secret_rebuild(unsigned long data) {
  auto* f = reinterpret_cast<frag_family*>(data);
  u32 now = jiffies;
  write_lock(&f->lock);
  get_random_bytes(&f->rnd, sizeof f->rnd);
  for (unsigned int i = 0; i < INETFRAGS_HASHSZ; ++i) {
    frag_queue *q, *next;
    list_for_each_entry_safe(q, next, &f->hash[i], list) {
      unsigned int hval = f->hashfn(q);
      if (hval == i) continue;
      list_del(&q->list);
      list_add(&q->list, &f->hash[hval]);
    }
  }
  write_unlock(&f->lock);
  mod_timer(&f->secret_timer, now + static_cast<u32>(f->secret_interval));
}

frag_queue* inet_frag_alloc(frag_netns* nf, frag_family* f, void* key) {
  auto* q = static_cast<frag_queue*>(kzalloc(static_cast<size_t>(f->qsize), GFP_ATOMIC));
  if (!q) return nullptr;
  q->net = nf;
  f->constructor(q, key);
  add_frag_mem_limit(q, f->qsize);
  setup_timer(&q->timer, f->frag_expire, reinterpret_cast<unsigned long>(q));
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->list);
  INIT_LIST_HEAD(&q->lru_list);
  atomic_set(&q->refcnt, 1);
  return q;
}

// Puts a new queue in the table, unless another CPU put one for the same
// key there meanwhile: that one is returned and the new one released. The
// new queue's lock is held throughout, so nobody can kill it before it
// reaches the LRU list.
frag_queue* inet_frag_intern(frag_queue* qp_in, frag_netns* nf, frag_family* f, void* key) {
  spin_lock(&qp_in->lock);
  write_lock(&f->lock);
  // The secret may have changed since the caller hashed the key.
  unsigned int hash = f->hashfn(qp_in);
  frag_queue* qp;
  list_for_each_entry(qp, &f->hash[hash], list) {
    if (qp->net == nf && f->match(qp, key)) {
      atomic_inc(&qp->refcnt);
      write_unlock(&f->lock);
      qp_in->last_in |= INET_FRAG_COMPLETE;
      spin_unlock(&qp_in->lock);
      inet_frag_put(qp_in, f);
      return qp;
    }
  }
  qp = qp_in;
  if (!mod_timer(&qp->timer, jiffies + static_cast<u32>(nf->timeout))) atomic_inc(&qp->refcnt);
  atomic_inc(&qp->refcnt);  // the table's
  list_add(&qp->list, &f->hash[hash]);
  nf->nqueues++;
  write_unlock(&f->lock);
  spin_lock(&nf->lru_lock);
  list_add_tail(&qp->lru_list, &nf->lru_list);
  spin_unlock(&nf->lru_lock);
  spin_unlock(&qp->lock);
  return qp;
}

}  // namespace

void inet_frags_init(frag_family* f) {
  for (auto& chain : f->hash) INIT_LIST_HEAD(&chain);
  rwlock_init(&f->lock);
  u32 pages = static_cast<u32>(totalram_pages);
  f->rnd = pages ^ (pages >> 7) ^ jiffies ^ (jiffies >> 6);
  setup_timer(&f->secret_timer, inet_frag_secret_rebuild, reinterpret_cast<unsigned long>(f));
  mod_timer(&f->secret_timer, jiffies + static_cast<u32>(f->secret_interval));
}

void inet_frags_fini(frag_family* f) { del_timer(&f->secret_timer); }

void inet_frags_init_net(frag_netns* nf) {
  nf->nqueues = 0;
  percpu_counter_init(&nf->mem, 0);
  INIT_LIST_HEAD(&nf->lru_list);
  spin_lock_init(&nf->lru_lock);
}

void inet_frags_exit_net(frag_netns* nf, frag_family* f) {
  nf->low_thresh = 0;
  local_bh_disable();
  inet_frag_evictor(nf, f, true);
  local_bh_enable();
  percpu_counter_destroy(&nf->mem);
}

frag_queue* inet_frag_find(frag_netns* nf, frag_family* f, void* key, unsigned int hash) {
  int depth = 0;
  frag_queue* q;
  list_for_each_entry(q, &f->hash[hash], list) {
    if (q->net == nf && f->match(q, key)) {
      atomic_inc(&q->refcnt);
      read_unlock(&f->lock);
      return q;
    }
    depth++;
  }
  read_unlock(&f->lock);
  // A chain is never let grow past the limit: a flood of distinct keys
  // hashing alike costs a dropped fragment, not a long walk per packet.
  if (depth >= INETFRAGS_MAXDEPTH) return static_cast<frag_queue*>(ERR_PTR(-ENOBUFS));
  q = inet_frag_alloc(nf, f, key);
  return q ? inet_frag_intern(q, nf, f, key) : nullptr;
}

void inet_frag_kill(frag_queue* q, frag_family* f) {
  if (del_timer(&q->timer)) atomic_add(-1, &q->refcnt);
  if (q->last_in & INET_FRAG_COMPLETE) return;
  write_lock(&f->lock);
  list_del(&q->list);
  q->net->nqueues--;
  write_unlock(&f->lock);
  spin_lock(&q->net->lru_lock);
  list_del_init(&q->lru_list);
  spin_unlock(&q->net->lru_lock);
  atomic_add(-1, &q->refcnt);  // the table's; the caller still holds one
  q->last_in |= INET_FRAG_COMPLETE;
}

void inet_frag_destroy(frag_queue* q, frag_family* f, int* work) {
  WARN_ON(!(q->last_in & INET_FRAG_COMPLETE));
  WARN_ON(timer_pending(&q->timer));
  int sum = 0;
  for (sk_buff* fp = q->fragments; fp;) {
    sk_buff* next = fp->next;
    fp->next = nullptr;
    sum += static_cast<int>(fp->truesize);
    if (f->skb_free) f->skb_free(fp);
    kfree_skb(fp);
    fp = next;
  }
  sum += f->qsize;
  if (work) *work -= sum;
  sub_frag_mem_limit(q, sum);
  if (f->destructor) f->destructor(q);
  kfree(q);
}

int inet_frag_evictor(frag_netns* nf, frag_family* f, bool force) {
  if (!force && frag_mem_limit(nf) <= nf->high_thresh) return 0;
  int work = frag_mem_limit(nf) - nf->low_thresh;
  int evicted = 0;
  // Forced (namespace exit) it goes on until the list is empty: the shared
  // memory value may lag behind what the queues really hold.
  while (work > 0 || force) {
    spin_lock(&nf->lru_lock);
    if (list_empty(&nf->lru_list)) {
      spin_unlock(&nf->lru_lock);
      break;
    }
    frag_queue* q = list_first_entry(&nf->lru_list, frag_queue, lru_list);
    atomic_inc(&q->refcnt);
    spin_unlock(&nf->lru_lock);
    spin_lock(&q->lock);
    if (!(q->last_in & INET_FRAG_COMPLETE)) inet_frag_kill(q, f);
    spin_unlock(&q->lock);
    if (atomic_dec_return(&q->refcnt) == 0) inet_frag_destroy(q, f, &work);
    evicted++;
  }
  return evicted;
}

void inet_frag_maybe_warn_overflow(frag_queue* q, const char* prefix) {
  if (PTR_ERR(q) != -ENOBUFS) return;
  if (net_msg_warn && net_ratelimit())
    printk(KERN_WARNING "%s%s", prefix,
           "inet_frag_find: Fragment hash bucket list length grew over limit 128. Dropping fragment.\n");
}

int sum_frag_mem_limit(frag_netns* nf) {
  s64 sum = percpu_counter_sum_positive(&nf->mem);
  return static_cast<int>(sum);
}

}  // namespace zelvo
