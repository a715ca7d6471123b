// The inet peer store: an AVL tree of per-host records per namespace.
// Lookups, creation and collection run under the base's lock with bottom
// halves off; a record taken off the tree unreferenced is still freed only
// after a grace period, so that code which found it just before (inside
// its own read-side section) never touches freed memory. Collection looks
// only at the records on the path a missed lookup walked, removing those
// idle longer than a time-to-live that shrinks as the store fills. A
// flushed tree is detached at once; after a grace period it goes to a
// worker that frees its records once nobody holds them.
#include <zelvo/net/inetpeer.h>

#include <zelvo/jiffies.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_secure_seq.h>
#include <zelvo/net_util.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>

namespace zelvo {

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;

namespace {

constexpr int PEER_MAXDEPTH = 40;
constexpr u32 XRLIM_BURST_FACTOR = 6;

// The empty marker: its own children, height 0.
inet_peer peer_fake_node = {&peer_fake_node, &peer_fake_node, {}, 0, {}, 0, 0, {nullptr}, {}, {}, 0, {}};
inet_peer* const peer_avl_empty = &peer_fake_node;

atomic_t v4_seq;
atomic_t v6_seq;

kmem_cache* peer_cachep;
spinlock gc_lock;
inet_peer* gc_list;
delayed_work gc_work;
bool gc_ready;

int addr_words(const inetpeer_addr* a) { return a->family == 2 ? 1 : 4; }

int addr_compare(const inetpeer_addr* a, const inetpeer_addr* b) {
  for (int i = 0; i < addr_words(a); ++i) {
    if (a->a4[i] == b->a4[i]) continue;
    return a->a4[i] < b->a4[i] ? -1 : 1;
  }
  return 0;
}

atomic_t* family_seq(int family) { return family == 2 ? &v4_seq : &v6_seq; }

// Walks from the root to daddr, recording the links passed in stack;
// the record or null.
inet_peer* lookup(const inetpeer_addr* daddr, inet_peer_base* base, inet_peer*** stack, int* depth) {
  inet_peer** pp = &base->root;
  *depth = 0;
  while (*pp != peer_avl_empty) {
    inet_peer* u = *pp;
    int cmp = addr_compare(daddr, &u->daddr);
    if (cmp == 0) return u;
    if (*depth < PEER_MAXDEPTH) stack[(*depth)++] = pp;
    pp = cmp < 0 ? &u->avl_left : &u->avl_right;
  }
  if (*depth < PEER_MAXDEPTH + 1) stack[(*depth)++] = pp;
  return nullptr;
}

void peer_avl_rebalance(inet_peer*** stack, int depth) {
  while (depth > 0) {
    inet_peer** nodep = stack[--depth];
    inet_peer* node = *nodep;
    // A removal can leave the deepest link empty: nothing to balance there.
    if (node == peer_avl_empty) continue;
    inet_peer* l = node->avl_left;
    inet_peer* r = node->avl_right;
    u32 lh = l->avl_height, rh = r->avl_height;
    if (lh > rh + 1) {
      inet_peer* ll = l->avl_left;
      inet_peer* lr = l->avl_right;
      if (lr->avl_height <= ll->avl_height) {
        node->avl_left = lr;
        node->avl_height = lr->avl_height + 1;
        l->avl_right = node;
        l->avl_height = node->avl_height + 1;
        *nodep = l;
      } else {
        node->avl_left = lr->avl_right;
        node->avl_height = rh + 1;
        l->avl_right = lr->avl_left;
        l->avl_height = rh + 1;
        lr->avl_left = l;
        lr->avl_right = node;
        lr->avl_height = rh + 2;
        *nodep = lr;
      }
    } else if (rh > lh + 1) {
      inet_peer* rr = r->avl_right;
      inet_peer* rl = r->avl_left;
      if (rl->avl_height <= rr->avl_height) {
        node->avl_right = rl;
        node->avl_height = rl->avl_height + 1;
        r->avl_left = node;
        r->avl_height = node->avl_height + 1;
        *nodep = r;
      } else {
        node->avl_right = rl->avl_left;
        node->avl_height = lh + 1;
        r->avl_left = rl->avl_right;
        r->avl_height = lh + 1;
        rl->avl_right = r;
        rl->avl_left = node;
        rl->avl_height = lh + 2;
        *nodep = rl;
      }
    } else {
      node->avl_height = (lh > rh ? lh : rh) + 1;
    }
  }
}

void free_peer(inet_peer* p) { kmem_cache_free(peer_cachep, p); }

void inetpeer_free_rcu(rcu_head* head) { free_peer(container_of(head, inet_peer, rcu)); }

// Takes p off the tree: its place goes to its right child when it has no
// left one, else to the rightmost record of its left subtree.
void unlink_from_pool(inet_peer* p, inet_peer_base* base, inet_peer*** stack) {
  // Walk to p, keeping the link that holds it on the stack too.
  inet_peer** pp = &base->root;
  int depth = 0;
  while (*pp != p) {
    if (*pp == peer_avl_empty) return;
    stack[depth++] = pp;
    pp = addr_compare(&p->daddr, &(*pp)->daddr) < 0 ? &(*pp)->avl_left : &(*pp)->avl_right;
  }
  int del = depth;
  stack[depth++] = pp;
  if (p->avl_left == peer_avl_empty) {
    *pp = p->avl_right;
    --depth;
  } else {
    stack[depth++] = &p->avl_left;
    inet_peer* t = p->avl_left;
    while (t->avl_right != peer_avl_empty) {
      stack[depth++] = &t->avl_right;
      t = t->avl_right;
    }
    *stack[depth - 1] = t->avl_left;
    t->avl_left = p->avl_left;
    t->avl_right = p->avl_right;
    t->avl_height = p->avl_height;
    *pp = t;
    stack[del + 1] = &t->avl_left;
  }
  peer_avl_rebalance(stack, depth);
  base->total--;
}

// Removes the idle unreferenced records on the path; how many went.
int inet_peer_gc(inet_peer_base* base, inet_peer*** stack, int depth) {
  u32 ttl;
  if (base->total >= inet_peer_threshold) {
    ttl = 0;
  } else {
    ttl = static_cast<u32>(inet_peer_maxttl -
                           (inet_peer_maxttl - inet_peer_minttl) / HZ * base->total / inet_peer_threshold * HZ);
  }
  inet_peer* gchead = nullptr;
  for (int i = depth - 1; i >= 0; --i) {
    inet_peer* p = *stack[i];
    if (p == peer_avl_empty) continue;
    if (atomic_read(&p->refcnt) == 0 && jiffies - p->dtime >= ttl && atomic_cmpxchg(&p->refcnt, 0, -1) == 0) {
      p->gc_next = gchead;
      gchead = p;
    }
  }
  int count = 0;
  while (inet_peer* p = gchead) {
    gchead = p->gc_next;
    unlink_from_pool(p, base, stack);
    call_rcu_sched(&p->rcu, inetpeer_free_rcu);
    ++count;
  }
  return count;
}

bool take_ref(inet_peer* p) {
  for (;;) {
    int v = atomic_read(&p->refcnt);
    if (v < 0) return false;
    if (atomic_cmpxchg(&p->refcnt, v, v + 1) == v) return true;
  }
}

// Frees what flushed trees left once their records are unused; records
// still held wait for the next run.
void inetpeer_gc_worker(work_struct*) {
  inet_peer* list;
  {
    spin_guard_bh g(&gc_lock);
    list = gc_list;
    gc_list = nullptr;
  }
  inet_peer* keep = nullptr;
  while (inet_peer* p = list) {
    list = p->gc_next;
    if (p->avl_left != peer_avl_empty) {
      p->avl_left->gc_next = list;
      list = p->avl_left;
      p->avl_left = peer_avl_empty;
    }
    if (p->avl_right != peer_avl_empty) {
      p->avl_right->gc_next = list;
      list = p->avl_right;
      p->avl_right = peer_avl_empty;
    }
    if (atomic_read(&p->refcnt) == 0) {
      free_peer(p);
    } else {
      p->gc_next = keep;
      keep = p;
    }
  }
  if (!keep) return;
  spin_guard_bh g(&gc_lock);
  inet_peer* last = keep;
  while (last->gc_next) last = last->gc_next;
  last->gc_next = gc_list;
  gc_list = keep;
  if (system_wq) schedule_delayed_work(&gc_work, 60 * HZ);
}

// A flushed tree's old root, once no reader can be inside the tree any
// more: handed to the worker, which looks at it a minute later.
void inetpeer_inval_rcu(rcu_head* head) {
  inet_peer* root = container_of(head, inet_peer, rcu);
  spin_guard_bh g(&gc_lock);
  root->gc_next = gc_list;
  gc_list = root;
  if (gc_ready && system_wq && !delayed_work_pending(&gc_work)) schedule_delayed_work(&gc_work, 60 * HZ);
}

void peer_setup() {
  if (peer_cachep) return;
  peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, SLAB_HWCACHE_ALIGN, nullptr);
  INIT_DELAYED_WORK(&gc_work, inetpeer_gc_worker);
  gc_ready = true;
}

}  // namespace

void inet_peer_base_init(inet_peer_base* base) {
  base->root = peer_avl_empty;
  spin_lock_init(&base->lock);
  base->flush_seq = ~0u;
  base->total = 0;
}

void inetpeer_invalidate_tree(inet_peer_base* base) {
  inet_peer* root;
  {
    spin_guard_bh g(&base->lock);
    root = base->root;
    if (root == peer_avl_empty) return;
    base->root = peer_avl_empty;
    base->total = 0;
  }
  call_rcu_sched(&root->rcu, inetpeer_inval_rcu);
}

void inetpeer_invalidate_family(int family) { atomic_inc(family_seq(family)); }

inet_peer* inet_getpeer(inet_peer_base* base, const inetpeer_addr* daddr, int create) {
  peer_setup();
  u32 seq = static_cast<u32>(atomic_read(family_seq(daddr->family)));
  if (base->flush_seq != seq) {
    inetpeer_invalidate_tree(base);
    base->flush_seq = seq;
  }
  inet_peer** stack[PEER_MAXDEPTH + 2];
  int depth;
  spin_guard_bh g(&base->lock);
  bool collected = false;
  for (;;) {
    inet_peer* p = lookup(daddr, base, stack, &depth);
    if (p && take_ref(p)) return p;
    if (collected) break;
    collected = true;
    if (!inet_peer_gc(base, stack, depth) || !create) break;
  }
  if (!create) return nullptr;
  lookup(daddr, base, stack, &depth);
  auto* p = static_cast<inet_peer*>(kmem_cache_zalloc(peer_cachep, GFP_ATOMIC));
  if (!p) return nullptr;
  p->daddr = *daddr;
  atomic_set(&p->refcnt, 1);
  atomic_set(&p->rid, 0);
  atomic_set(&p->ip_id_count, static_cast<int>(daddr->family == 2 ? secure_ip_id(daddr->a4[0])
                                                                    : secure_ipv6_id(daddr->a4)));
  p->metrics[0] = ~0u;
  p->rate_tokens = 0;
  p->rate_last = jiffies - 60 * HZ;
  p->dtime = jiffies;
  p->avl_height = 1;
  p->avl_left = p->avl_right = peer_avl_empty;
  __atomic_store_n(stack[depth - 1], p, __ATOMIC_RELEASE);
  peer_avl_rebalance(stack, depth - 1);
  base->total++;
  return p;
}

void inet_putpeer(inet_peer* p) {
  p->dtime = jiffies;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  atomic_dec_return(&p->refcnt);
}

bool inet_peer_xrlim_allow(inet_peer* peer, int timeout) {
  if (!peer) return true;
  u32 now = jiffies;
  u32 token = peer->rate_tokens + (now - peer->rate_last);
  peer->rate_last = now;
  if (token > XRLIM_BURST_FACTOR * static_cast<u32>(timeout)) token = XRLIM_BURST_FACTOR * static_cast<u32>(timeout);
  bool rc = false;
  if (token >= static_cast<u32>(timeout)) {
    token -= static_cast<u32>(timeout);
    rc = true;
  }
  peer->rate_tokens = token;
  return rc;
}

namespace {

int peers_net_id;

int peers_net_init(net* n) {
  inet_peer_base_init(static_cast<inet_peer_base*>(net_generic_ptr(n, peers_net_id)));
  return 0;
}

void peers_net_exit(net* n) { inetpeer_invalidate_tree(static_cast<inet_peer_base*>(net_generic_ptr(n, peers_net_id))); }

pernet_operations peers_net_ops = {
    .init = peers_net_init, .exit = peers_net_exit, .exit_batch = nullptr, .id = &peers_net_id, .size = sizeof(inet_peer_base)};

}  // namespace

inet_peer_base* net_ipv4_peers(net* n) {
  if (!peers_net_id) return nullptr;
  return static_cast<inet_peer_base*>(net_generic_ptr(n, peers_net_id));
}

int inet_peers_init() {
  if (peers_net_id) return 0;
  peer_setup();
  return register_pernet_subsys(&peers_net_ops);
}

}  // namespace zelvo
