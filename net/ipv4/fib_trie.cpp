// The route tables as level-compressed tries. Keys are host-order
// destination prefixes; a leaf holds every prefix length stored under its
// key (longest first), each with its aliases (the routes of that prefix).
// Internal nodes index their children by index_bits key bits from
// index_pos on, and grow or shrink so that the trie stays shallow.
//
// Writers run under rtnl_lock; lookups and walks read without locks, so
// every pointer is published after the record it points to is complete,
// and whatever leaves the trie is freed only after a grace period.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/netlink.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rculist.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/workqueue.h>

namespace zelvo {

using t_key = u32;

inline constexpr uintptr_t T_TNODE = 0, T_LEAF = 1, NODE_TYPE_MASK = 1;

// What every node starts with: the parent pointer with the kind bit, and the key.
struct rt_trie_node {
  uintptr_t parent;
  t_key key;
};

struct leaf {
  uintptr_t parent;
  t_key key;
  list_head list;  // leaf_info, longest prefix first
  rcu_head rcu;
};

struct leaf_info {
  list_head hlist;
  int plen;
  u32 mask_plen;   // host order
  list_head falh;  // fib_alias
  rcu_head rcu;
};

struct tnode {
  uintptr_t parent;
  t_key key;
  u8 pos;
  u8 bits;
  u32 full_children;
  u32 empty_children;
  // Used only once the node has left the trie.
  rcu_head rcu;
  work_struct work;
  tnode* tnode_free;
  rt_trie_node** slots() { return reinterpret_cast<rt_trie_node**>(this + 1); }
};
static_assert(sizeof(tnode) % sizeof(void*) == 0);

namespace {

// Every node kind starts with the parent word and the key.
rt_trie_node* N(tnode* tn) { return reinterpret_cast<rt_trie_node*>(tn); }
rt_trie_node* N(leaf* l) { return reinterpret_cast<rt_trie_node*>(l); }

constexpr int KEYLENGTH = 32;
constexpr u32 MAX_WORK = 10;
constexpr u32 inflate_threshold = 50, halve_threshold = 25;
constexpr u32 inflate_threshold_root = 30, halve_threshold_root = 15;
// Queued nodes beyond this wait for a grace period before the writer goes on.
constexpr u32 sync_pages = 128;

kmem_cache* fn_alias_kmem;
kmem_cache* trie_leaf_kmem;
tnode* tnode_free_head;
u32 tnode_free_size;

// The route types' errors: what a lookup that matches one returns.
const int fib_type_error[RTN_MAX + 1] = {0, 0, 0, 0, 0, 0, -EINVAL, -EHOSTUNREACH, -EACCES, -EAGAIN, -EINVAL, -EINVAL};

template <typename T>
bool IS_LEAF(const T* n) {
  return (n->parent & NODE_TYPE_MASK) == T_LEAF;
}
template <typename T>
bool IS_TNODE(const T* n) {
  return !IS_LEAF(n);
}

template <typename T>
tnode* node_parent(const T* n) {
  return reinterpret_cast<tnode*>(__atomic_load_n(&n->parent, __ATOMIC_ACQUIRE) & ~NODE_TYPE_MASK);
}

template <typename T>
void node_set_parent(T* n, tnode* p) {
  uintptr_t v = reinterpret_cast<uintptr_t>(p) | (n->parent & NODE_TYPE_MASK);
  __atomic_store_n(&n->parent, v, __ATOMIC_RELEASE);
}

u32 tnode_child_length(const tnode* tn) { return 1u << tn->bits; }

rt_trie_node* tnode_get_child(tnode* tn, u32 i) {
  BUG_ON(i >= tnode_child_length(tn));
  return __atomic_load_n(&tn->slots()[i], __ATOMIC_ACQUIRE);
}

// extract(k, pos, n): the n bits of k from position pos (0 = most significant).
t_key tkey_extract_bits(t_key a, u32 offset, u32 bits) {
  if (offset >= KEYLENGTH || bits == 0) return 0;
  return (a << offset) >> (KEYLENGTH - bits);
}

// k with every bit from position l on cleared.
t_key mask_pfx(t_key k, u32 l) {
  if (l == 0) return 0;
  if (l >= KEYLENGTH) return k;
  return k & ~(0xFFFFFFFFu >> l);
}

bool tkey_sub_equals(t_key a, u32 offset, u32 bits, t_key b) {
  if (bits == 0 || offset >= KEYLENGTH) return true;
  if (bits > KEYLENGTH) bits = KEYLENGTH;
  return (((a ^ b) << offset) >> (KEYLENGTH - bits)) == 0;
}

// The first position at or after offset where a and b differ.
u32 tkey_mismatch(t_key a, u32 offset, t_key b) {
  t_key diff = a ^ b;
  if (!diff) return 0;
  u32 i = offset;
  while (i < KEYLENGTH && !((diff << i) >> (KEYLENGTH - 1))) ++i;
  return i;
}

u32 prefix_mask(int plen) { return plen ? ~0u << (KEYLENGTH - plen) : 0; }

// A node whose index runs past the key is a broken trie: say so and go on.
void check_tnode(const tnode* tn) {
  if (tn) WARN_ON(tn->pos + tn->bits > KEYLENGTH);
}

// ---- Allocation and deferred freeing --------------------------------------------------

size_t tnode_size(u32 bits) { return sizeof(tnode) + sizeof(rt_trie_node*) * (size_t{1} << bits); }

tnode* tnode_new(t_key key, u32 pos, u32 bits) {
  size_t sz = tnode_size(bits);
  void* mem = sz <= PAGE_SIZE ? kzalloc(sz, GFP_KERNEL) : vzalloc(sz);
  if (!mem) return nullptr;
  auto* tn = reinterpret_cast<tnode*>(mem);
  tn->parent = T_TNODE;
  tn->key = key;
  tn->pos = static_cast<u8>(pos);
  tn->bits = static_cast<u8>(bits);
  tn->full_children = 0;
  tn->empty_children = 1u << bits;
  return tn;
}

void tnode_vfree(work_struct* work) {
  tnode* tn = container_of(work, tnode, work);
  vfree(tn);
}

// Freed at once: a node no reader ever saw.
void tnode_free_now(tnode* tn) {
  if (tnode_size(tn->bits) <= PAGE_SIZE) kfree(tn);
  else vfree(tn);
}

void tnode_free_rcu(rcu_head* head) {
  tnode* tn = container_of(head, tnode, rcu);
  if (tnode_size(tn->bits) <= PAGE_SIZE) {
    kfree(tn);
  } else {
    // Virtually mapped memory cannot be released from the callback's context.
    INIT_WORK(&tn->work, tnode_vfree);
    schedule_work(&tn->work);
  }
}

void leaf_free_rcu(rcu_head* head) { kmem_cache_free(trie_leaf_kmem, container_of(head, leaf, rcu)); }

void leaf_info_free_rcu(rcu_head* head) { kfree(container_of(head, leaf_info, rcu)); }

// The alias's fib_info was released when it left its list.
void alias_free_rcu(rcu_head* head) { kmem_cache_free(fn_alias_kmem, container_of(head, fib_alias, rcu)); }

// Takes an alias out of its list; readers may still walk it until a grace
// period has passed, and so may they read its fib_info.
void alias_unlink(fib_alias* fa) {
  list_del_rcu(&fa->fa_list);
  fib_release_info(fa->fa_info);
  call_rcu_sched(&fa->rcu, alias_free_rcu);
}

void tnode_free_safe(tnode* tn) {
  BUG_ON(IS_LEAF(tn));
  tn->tnode_free = tnode_free_head;
  tnode_free_head = tn;
  tnode_free_size += static_cast<u32>(tnode_size(tn->bits));
}

void tnode_free_flush() {
  while (tnode* tn = tnode_free_head) {
    tnode_free_head = tn->tnode_free;
    tn->tnode_free = nullptr;
    call_rcu_sched(&tn->rcu, tnode_free_rcu);
  }
  if (tnode_free_size >= PAGE_SIZE * sync_pages) {
    tnode_free_size = 0;
    synchronize_sched();
  }
}

leaf* leaf_new(t_key key) {
  auto* l = reinterpret_cast<leaf*>(kmem_cache_zalloc(trie_leaf_kmem, GFP_KERNEL));
  if (!l) return nullptr;
  l->parent = T_LEAF;
  l->key = key;
  INIT_LIST_HEAD(&l->list);
  return l;
}

leaf_info* leaf_info_new(int plen) {
  auto* li = static_cast<leaf_info*>(kzalloc(sizeof(leaf_info), GFP_KERNEL));
  if (!li) return nullptr;
  li->plen = plen;
  li->mask_plen = prefix_mask(plen);
  INIT_LIST_HEAD(&li->falh);
  return li;
}

// ---- Child placement and resizing -----------------------------------------------------

// A child is full when it is an internal node that skips no key bits.
bool tnode_full(const tnode* tn, const rt_trie_node* n) {
  if (!n || IS_LEAF(n)) return false;
  return reinterpret_cast<const tnode*>(n)->pos == tn->pos + tn->bits;
}

void tnode_put_child_reorg(tnode* tn, u32 i, rt_trie_node* n, int wasfull) {
  BUG_ON(i >= tnode_child_length(tn));
  rt_trie_node* chi = tn->slots()[i];
  if (!n && chi) tn->empty_children++;
  else if (n && !chi) tn->empty_children--;
  if (wasfull == -1) wasfull = tnode_full(tn, chi);
  bool isfull = tnode_full(tn, n);
  if (wasfull && !isfull) tn->full_children--;
  else if (!wasfull && isfull) tn->full_children++;
  if (n) node_set_parent(n, tn);
  __atomic_store_n(&tn->slots()[i], n, __ATOMIC_RELEASE);
}

void put_child(tnode* tn, u32 i, rt_trie_node* n) { tnode_put_child_reorg(tn, i, n, -1); }

rt_trie_node* resize(tnode* tn);

tnode* inflate(tnode* oldtnode) {
  u32 olen = tnode_child_length(oldtnode);
  tnode* tn = tnode_new(oldtnode->key, oldtnode->pos, oldtnode->bits + 1u);
  if (!tn) return nullptr;
  // Split nodes are made first so that running out of memory leaves the old node as it was.
  for (u32 i = 0; i < olen; i++) {
    rt_trie_node* c = tnode_get_child(oldtnode, i);
    if (!c || IS_LEAF(c)) continue;
    auto* inode = reinterpret_cast<tnode*>(c);
    if (inode->pos != oldtnode->pos + oldtnode->bits || inode->bits <= 1) continue;
    t_key m = 1u << (KEYLENGTH - 1 - inode->pos);
    tnode* left = tnode_new(inode->key & ~m, inode->pos + 1u, inode->bits - 1u);
    tnode* right = left ? tnode_new(inode->key | m, inode->pos + 1u, inode->bits - 1u) : nullptr;
    if (!right) {
      if (left) tnode_free_now(left);
      for (u32 j = 0; j < tnode_child_length(tn); j++)
        if (rt_trie_node* p = tn->slots()[j]) tnode_free_now(reinterpret_cast<tnode*>(p));
      tnode_free_now(tn);
      return nullptr;
    }
    put_child(tn, 2 * i, N(left));
    put_child(tn, 2 * i + 1, N(right));
  }
  for (u32 i = 0; i < olen; i++) {
    rt_trie_node* node = tnode_get_child(oldtnode, i);
    if (!node) continue;
    if (IS_LEAF(node) || reinterpret_cast<tnode*>(node)->pos > tn->pos + tn->bits - 1u) {
      put_child(tn, tkey_extract_bits(node->key, oldtnode->pos, oldtnode->bits + 1u), node);
      continue;
    }
    auto* inode = reinterpret_cast<tnode*>(node);
    if (inode->bits == 1) {
      put_child(tn, 2 * i, tnode_get_child(inode, 0));
      put_child(tn, 2 * i + 1, tnode_get_child(inode, 1));
      tnode_free_safe(inode);
      continue;
    }
    auto* left = reinterpret_cast<tnode*>(tn->slots()[2 * i]);
    put_child(tn, 2 * i, nullptr);
    auto* right = reinterpret_cast<tnode*>(tn->slots()[2 * i + 1]);
    put_child(tn, 2 * i + 1, nullptr);
    u32 size = tnode_child_length(left);
    for (u32 j = 0; j < size; j++) {
      put_child(left, j, tnode_get_child(inode, j));
      put_child(right, j, tnode_get_child(inode, j + size));
    }
    put_child(tn, 2 * i, resize(left));
    put_child(tn, 2 * i + 1, resize(right));
    tnode_free_safe(inode);
  }
  tnode_free_safe(oldtnode);
  return tn;
}

tnode* halve(tnode* oldtnode) {
  u32 olen = tnode_child_length(oldtnode);
  tnode* tn = tnode_new(oldtnode->key, oldtnode->pos, oldtnode->bits - 1u);
  if (!tn) return nullptr;
  for (u32 i = 0; i < olen; i += 2) {
    rt_trie_node* left = tnode_get_child(oldtnode, i);
    rt_trie_node* right = tnode_get_child(oldtnode, i + 1);
    if (!left || !right) continue;
    tnode* bin = tnode_new(left->key, tn->pos + tn->bits, 1);
    if (!bin) {
      for (u32 j = 0; j < tnode_child_length(tn); j++)
        if (rt_trie_node* p = tn->slots()[j]) tnode_free_now(reinterpret_cast<tnode*>(p));
      tnode_free_now(tn);
      return nullptr;
    }
    put_child(tn, i / 2, N(bin));
  }
  for (u32 i = 0; i < olen; i += 2) {
    rt_trie_node* left = tnode_get_child(oldtnode, i);
    rt_trie_node* right = tnode_get_child(oldtnode, i + 1);
    if (!left) {
      if (right) put_child(tn, i / 2, right);
      continue;
    }
    if (!right) {
      put_child(tn, i / 2, left);
      continue;
    }
    auto* bin = reinterpret_cast<tnode*>(tn->slots()[i / 2]);
    put_child(tn, i / 2, nullptr);
    put_child(bin, 0, left);
    put_child(bin, 1, right);
    put_child(tn, i / 2, resize(bin));
  }
  tnode_free_safe(oldtnode);
  return tn;
}

// The node that takes tn's place once tn has the size its children ask for.
rt_trie_node* resize(tnode* tn) {
  if (!tn) return nullptr;
  check_tnode(tn);
  if (tn->empty_children == tnode_child_length(tn)) {
    tnode_free_safe(tn);
    return nullptr;
  }
  if (tn->empty_children != tnode_child_length(tn) - 1) {
    bool root = node_parent(tn) == nullptr;
    u32 inflate_use = root ? inflate_threshold_root : inflate_threshold;
    u32 halve_use = root ? halve_threshold_root : halve_threshold;
    // Double while at least the threshold share of the doubled node's slots
    // would be used, counting full children twice.
    u32 rounds = 0;
    while (rounds < MAX_WORK && tn->full_children > 0 &&
           50 * (tn->full_children + tnode_child_length(tn) - tn->empty_children) >=
               inflate_use * tnode_child_length(tn)) {
      ++rounds;
      tnode* nt = inflate(tn);
      if (!nt) break;
      tn = nt;
    }
    if (rounds) return N(tn);
    while (rounds < MAX_WORK && tn->bits > 1 &&
           100 * (tnode_child_length(tn) - tn->empty_children) < halve_use * tnode_child_length(tn)) {
      ++rounds;
      tnode* nt = halve(tn);
      if (!nt) break;
      tn = nt;
    }
  }
  if (tn->empty_children == tnode_child_length(tn) - 1) {
    for (u32 i = 0; i < tnode_child_length(tn); i++) {
      rt_trie_node* n = tn->slots()[i];
      if (!n) continue;
      node_set_parent(n, nullptr);
      tnode_free_safe(tn);
      return n;
    }
  }
  return N(tn);
}

void trie_rebalance(fib_table* t, tnode* tn) {
  tnode* tp;
  while ((tp = node_parent(tn)) != nullptr) {
    u32 cindex = tkey_extract_bits(tn->key, tp->pos, tp->bits);
    int wasfull = tnode_full(tp, tnode_get_child(tp, cindex));
    rt_trie_node* nn = resize(tn);
    tnode_put_child_reorg(tp, cindex, nn, wasfull);
    tnode_free_flush();
    tn = tp;
  }
  rt_trie_node* top = resize(tn);
  __atomic_store_n(&t->tb_root, top, __ATOMIC_RELEASE);
  tnode_free_flush();
}

// ---- Exact search and node insertion ----------------------------------------------------

leaf* fib_find_node(fib_table* t, t_key key) {
  rt_trie_node* n = __atomic_load_n(&t->tb_root, __ATOMIC_ACQUIRE);
  u32 pos = 0;
  while (n && IS_TNODE(n)) {
    auto* tn = reinterpret_cast<tnode*>(n);
    check_tnode(tn);
    if (!tkey_sub_equals(tn->key, pos, tn->pos - pos, key)) return nullptr;
    pos = tn->pos + tn->bits;
    n = tnode_get_child(tn, tkey_extract_bits(key, tn->pos, tn->bits));
  }
  if (n && IS_LEAF(n) && n->key == key) return reinterpret_cast<leaf*>(n);
  return nullptr;
}

leaf_info* find_leaf_info(leaf* l, int plen) {
  leaf_info* li;
  list_for_each_entry_rcu(li, &l->list, hlist) if (li->plen == plen) return li;
  return nullptr;
}

list_head* get_fa_head(leaf* l, int plen) {
  leaf_info* li = find_leaf_info(l, plen);
  return li ? &li->falh : nullptr;
}

void insert_leaf_info(leaf* l, leaf_info* nw) {
  leaf_info* li;
  list_for_each_entry(li, &l->list, hlist) {
    if (li->plen < nw->plen) {
      list_add_tail_rcu(&nw->hlist, &li->hlist);
      return;
    }
  }
  list_add_tail_rcu(&nw->hlist, &l->list);
}

// A new prefix length under key: the alias list of its new leaf_info.
list_head* fib_insert_node(fib_table* t, t_key key, int plen) {
  u32 pos = 0;
  tnode* tp = nullptr;
  rt_trie_node* n = t->tb_root;
  while (n && IS_TNODE(n)) {
    auto* tn = reinterpret_cast<tnode*>(n);
    check_tnode(tn);
    if (!tkey_sub_equals(tn->key, pos, tn->pos - pos, key)) break;
    tp = tn;
    pos = tn->pos + tn->bits;
    n = tnode_get_child(tn, tkey_extract_bits(key, tn->pos, tn->bits));
  }
  if (n && IS_LEAF(n) && n->key == key) {
    leaf_info* li = leaf_info_new(plen);
    if (!li) return nullptr;
    insert_leaf_info(reinterpret_cast<leaf*>(n), li);
    return &li->falh;
  }
  leaf* l = leaf_new(key);
  leaf_info* li = l ? leaf_info_new(plen) : nullptr;
  if (!li) {
    if (l) kmem_cache_free(trie_leaf_kmem, l);
    return nullptr;
  }
  insert_leaf_info(l, li);
  if (t->tb_root && !n) {
    put_child(tp, tkey_extract_bits(key, tp->pos, tp->bits), N(l));
  } else {
    pos = tp ? tp->pos + tp->bits : 0;
    tnode* tn = n ? tnode_new(n->key, tkey_mismatch(key, pos, n->key), 1) : tnode_new(key, 0, 1);
    if (!tn) {
      kfree(li);
      kmem_cache_free(trie_leaf_kmem, l);
      return nullptr;
    }
    node_set_parent(tn, tp);
    u32 missbit = tkey_extract_bits(key, tn->pos, 1);
    put_child(tn, missbit, N(l));
    put_child(tn, 1 - missbit, n);
    if (tp) {
      put_child(tp, tkey_extract_bits(key, tp->pos, tp->bits), N(tn));
    } else {
      __atomic_store_n(&t->tb_root, N(tn), __ATOMIC_RELEASE);
      tp = tn;
    }
  }
  if (tp && tp->pos + tp->bits > KEYLENGTH)
    printk(KERN_WARNING "fib_trie tp=%p pos=%d, bits=%d, key=%0x plen=%d\n", static_cast<void*>(tp), tp->pos,
           tp->bits, key, plen);
  trie_rebalance(t, tp);
  return &li->falh;
}

void trie_leaf_remove(fib_table* t, leaf* l) {
  tnode* tp = node_parent(l);
  if (tp) {
    put_child(tp, tkey_extract_bits(l->key, tp->pos, tp->bits), nullptr);
    trie_rebalance(t, tp);
  } else {
    __atomic_store_n(&t->tb_root, static_cast<rt_trie_node*>(nullptr), __ATOMIC_RELEASE);
  }
  call_rcu_sched(&l->rcu, leaf_free_rcu);
}

// ---- Lookup -------------------------------------------------------------------------------

bool fib_info_dead(const fib_info* fi) { return fi->fib_flags & RTNH_F_DEAD; }

int check_leaf(fib_table* tb, leaf* l, t_key key, const flow_key* flp, fib_result* res, int fib_flags) {
  leaf_info* li;
  list_for_each_entry_rcu(li, &l->list, hlist) {
    if (l->key != (key & li->mask_plen)) continue;
    fib_alias* fa;
    list_for_each_entry_rcu(fa, &li->falh, fa_list) {
      fib_info* fi = fa->fa_info;
      if (fa->fa_tos && fa->fa_tos != flp->tos) continue;
      if (fib_info_dead(fi)) continue;
      if (fi->fib_scope < flp->scope) continue;
      fa->fa_state |= FA_S_ACCESSED;
      if (int err = fib_type_error[fa->fa_type]) return err;
      const fib_nh* nh = &fi->fib_nh[0];
      if (nh->nh_flags & RTNH_F_DEAD) continue;
      if (flp->out_ifindex && (!nh->nh_dev || flp->out_ifindex != nh->nh_dev->ifindex)) continue;
      res->prefixlen = static_cast<u8>(li->plen);
      res->nh_sel = 0;
      res->type = fa->fa_type;
      res->scope = fi->fib_scope;
      res->fi = fi;
      res->table = tb;
      res->fa_head = &li->falh;
      if (!(fib_flags & FIB_LOOKUP_NOREF)) atomic_inc(&fi->fib_clntref);
      return 0;
    }
  }
  return 1;
}

// ---- Route contents -----------------------------------------------------------------------

// The device through which a gateway is reached: the next hop of the
// gateway's own route, at link scope or nearer, with a reference taken.
// Null with the error when no usable route leads there.
net_device* gateway_device(const fib_config* cfg, int* errp) {
  flow_key key{};
  key.daddr = cfg->fc_gw;
  key.out_ifindex = static_cast<s32>(cfg->fc_oif);
  int scope = cfg->fc_scope + 1;
  key.scope = static_cast<u8>(scope > RT_SCOPE_LINK ? (scope > RT_SCOPE_HOST ? RT_SCOPE_HOST : scope) : RT_SCOPE_LINK);
  fib_result res{};
  if (fib_lookup(cfg->fc_nlinfo_net, &key, &res) != 0 || !res.fi) {
    *errp = -ENETUNREACH;
    return nullptr;
  }
  if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
    *errp = -EINVAL;
    return nullptr;
  }
  net_device* dev = res.fi->fib_nh[0].nh_dev;
  if (!dev) {
    *errp = -EINVAL;
    return nullptr;
  }
  dev_hold(dev);
  return dev;
}

fib_info* fib_create_info(const fib_config* cfg, int* errp) {
  net_device* dev = nullptr;
  if (cfg->fc_oif) {
    dev = dev_get_by_index(cfg->fc_nlinfo_net, cfg->fc_oif);
    if (!dev) {
      *errp = -ENODEV;
      return nullptr;
    }
  } else if (cfg->fc_gw && !(cfg->fc_flags & RTNH_F_ONLINK)) {
    // A gateway named without a device: the route goes through the device
    // that reaches the gateway, so that it leaves with that device.
    dev = gateway_device(cfg, errp);
    if (!dev) return nullptr;
  }
  auto* fi = static_cast<fib_info*>(kzalloc(sizeof(fib_info), GFP_KERNEL));
  if (!fi) {
    if (dev) dev_put(dev);
    *errp = -ENOBUFS;
    return nullptr;
  }
  fi->fib_protocol = cfg->fc_protocol;
  fi->fib_scope = cfg->fc_scope;
  fi->fib_type = cfg->fc_type;
  fi->fib_prefsrc = cfg->fc_prefsrc;
  fi->fib_priority = cfg->fc_priority;
  fi->fib_flags = cfg->fc_flags & ~RTNH_F_DEAD;
  fi->fib_nh[0].nh_dev = dev;
  fi->fib_nh[0].nh_oif = cfg->fc_oif ? cfg->fc_oif : (dev ? dev->ifindex : 0);
  fi->fib_nh[0].nh_gw = cfg->fc_gw;
  // Host-scope (local) routes get the narrowest next-hop scope, so that a
  // device going down can spare them.
  fi->fib_nh[0].nh_scope = cfg->fc_scope >= RT_SCOPE_HOST ? RT_SCOPE_NOWHERE : cfg->fc_gw ? RT_SCOPE_LINK : RT_SCOPE_HOST;
  // The next hop's source address is chosen now; without a device it is
  // marked stale, to be chosen at first use.
  if (dev) fib_info_update_nh_saddr(cfg->fc_nlinfo_net, &fi->fib_nh[0]);
  else fi->fib_nh[0].nh_saddr_genid = atomic_read(&dev_addr_genid) - 1;
  // A route whose contents another route has already shares its record.
  if (fib_info* same = fib_find_info(fi)) {
    free_fib_info(fi);
    return same;
  }
  if (int err = fib_info_link(fi)) {
    free_fib_info(fi);
    *errp = err;
    return nullptr;
  }
  return fi;
}

// Two routes with equal contents are one route.
bool fib_info_same(const fib_info* a, const fib_info* b) {
  return a->fib_protocol == b->fib_protocol && a->fib_scope == b->fib_scope && a->fib_prefsrc == b->fib_prefsrc &&
         a->fib_priority == b->fib_priority && a->fib_flags == b->fib_flags &&
         a->fib_nh[0].nh_oif == b->fib_nh[0].nh_oif && a->fib_nh[0].nh_gw == b->fib_nh[0].nh_gw;
}

// Whether the request's next-hop fields (those given) name the route's.
bool fib_nh_match(const fib_config* cfg, const fib_info* fi) {
  if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority) return false;
  if (cfg->fc_oif && cfg->fc_oif != fi->fib_nh[0].nh_oif) return false;
  if (cfg->fc_gw && cfg->fc_gw != fi->fib_nh[0].nh_gw) return false;
  return true;
}

// The first alias of the list with tos <= the given tos that sorts at or after prio.
fib_alias* fib_find_alias(list_head* fah, u8 tos, u32 prio) {
  if (!fah) return nullptr;
  fib_alias* fa;
  list_for_each_entry(fa, fah, fa_list) {
    if (fa->fa_tos > tos) continue;
    if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos) return fa;
  }
  return nullptr;
}

fib_alias* alias_new(fib_info* fi, const fib_config* cfg, u8 tos, u8 state) {
  auto* fa = static_cast<fib_alias*>(kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL));
  if (!fa) return nullptr;
  fa->fa_info = fi;
  fa->fa_tos = tos;
  fa->fa_type = cfg->fc_type;
  fa->fa_state = state;
  fa->fa_dst = cfg->fc_dst;
  fa->fa_dst_len = cfg->fc_dst_len;
  return fa;
}

// Unlinks an alias; its leaf_info and leaf go when they become empty.
void remove_alias(fib_table* t, leaf* l, leaf_info* li, fib_alias* fa) {
  alias_unlink(fa);
  if (list_empty(&li->falh)) {
    list_del_rcu(&li->hlist);
    call_rcu_sched(&li->rcu, leaf_info_free_rcu);
  }
  if (list_empty(&l->list)) trie_leaf_remove(t, l);
}

leaf* trie_nextleaf(leaf* l);

}  // namespace

// ---- Interfaces ---------------------------------------------------------------------------

void fib_trie_init() {
  if (fn_alias_kmem) return;
  fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_alias), 0, SLAB_PANIC, nullptr);
  trie_leaf_kmem = kmem_cache_create("ip_fib_trie", sizeof(leaf), 0, SLAB_PANIC, nullptr);
}

fib_table* fib_trie_table(u32 id) {
  auto* tb = static_cast<fib_table*>(kzalloc(sizeof(fib_table), GFP_KERNEL));
  if (!tb) return nullptr;
  tb->tb_id = id;
  tb->tb_default = -1;
  tb->tb_num_default = 0;
  tb->tb_root = nullptr;
  return tb;
}

void fib_free_table(fib_table* tb) { kfree(tb); }

int fib_table_lookup(fib_table* tb, const flow_key* flp, fib_result* res, int fib_flags) {
  t_key key = be32_to_cpu(flp->daddr);
  rcu_read_lock();
  rt_trie_node* n = __atomic_load_n(&tb->tb_root, __ATOMIC_ACQUIRE);
  int ret = 1;
  if (!n) goto out;
  if (IS_LEAF(n)) {
    ret = check_leaf(tb, reinterpret_cast<leaf*>(n), key, flp, res, fib_flags);
    goto out;
  }
  {
    auto* pn = reinterpret_cast<tnode*>(n);
    u32 chopped = 0, cindex = 0, current_prefix_length = KEYLENGTH;
    for (;;) {
      u32 pos = pn->pos, bits = pn->bits;
      if (!chopped) cindex = tkey_extract_bits(mask_pfx(key, current_prefix_length), pos, bits);
      n = tnode_get_child(pn, cindex);
      if (n) {
        if (IS_LEAF(n)) {
          ret = check_leaf(tb, reinterpret_cast<leaf*>(n), key, flp, res, fib_flags);
          if (ret <= 0) goto out;
        } else {
          auto* cn = reinterpret_cast<tnode*>(n);
          bool ok = true;
          if (current_prefix_length < pos + bits &&
              (tkey_extract_bits(cn->key, current_prefix_length, cn->pos - current_prefix_length) ||
               !tnode_get_child(cn, 0)))
            ok = false;
          if (ok) {
            t_key cn_key = cn->key;
            t_key node_prefix = mask_pfx(cn_key, cn->pos);
            t_key key_prefix = mask_pfx(key, cn->pos);
            t_key mismatch = node_prefix ^ key_prefix;
            if (mismatch) {
              u32 mp = static_cast<u32>(__builtin_clz(mismatch));
              if (tkey_extract_bits(cn_key, mp, cn->pos - mp)) ok = false;
              else if (current_prefix_length >= cn->pos) current_prefix_length = mp;
            }
          }
          if (ok) {
            pn = cn;
            chopped = 0;
            continue;
          }
        }
      }
      // Backtrack: clear the lowest set bits of the index one after another, so
      // that shorter prefixes in the zero-padded slots get their turn.
      for (;;) {
        chopped++;
        while (chopped <= bits && !(cindex & (1u << (chopped - 1)))) chopped++;
        if (current_prefix_length > pos + bits - chopped) current_prefix_length = pos + bits - chopped;
        if (chopped <= bits) {
          cindex &= ~(1u << (chopped - 1));
          break;
        }
        tnode* parent = node_parent(pn);
        if (!parent) {
          ret = 1;
          goto out;
        }
        cindex = tkey_extract_bits(pn->key, parent->pos, parent->bits);
        pn = parent;
        chopped = 0;
        pos = pn->pos;
        bits = pn->bits;
      }
    }
  }
out:
  rcu_read_unlock();
  return ret;
}

int fib_table_insert(fib_table* tb, fib_config* cfg) {
  u32 plen = cfg->fc_dst_len;
  u8 tos = cfg->fc_tos;
  if (plen > 32) return -EINVAL;
  t_key key = be32_to_cpu(cfg->fc_dst);
  if (key & ~prefix_mask(static_cast<int>(plen))) return -EINVAL;
  if (cfg->fc_type > RTN_MAX) return -EINVAL;
  int err = 0;
  fib_info* fi = fib_create_info(cfg, &err);
  if (!fi) return err;

  leaf* l = fib_find_node(tb, key);
  list_head* fa_head = l ? get_fa_head(l, static_cast<int>(plen)) : nullptr;
  fib_alias* fa = fib_find_alias(fa_head, tos, fi->fib_priority);
  // New aliases go before fa, or at the end of the list.
  list_head* insert_before = fa ? &fa->fa_list : fa_head;

  if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
    if (cfg->fc_nlflags & NLM_F_EXCL) {
      fib_release_info(fi);
      return -EEXIST;
    }
    fib_alias* match = nullptr;
    fib_alias* fa_stop = nullptr;
    for (fib_alias* it = fa; &it->fa_list != fa_head; it = list_entry(it->fa_list.next, fib_alias, fa_list)) {
      if (it->fa_tos != tos || it->fa_info->fib_priority != fi->fib_priority) {
        fa_stop = it;
        break;
      }
      if (it->fa_type == cfg->fc_type && fib_info_same(it->fa_info, fi)) {
        match = it;
        break;
      }
    }
    if (cfg->fc_nlflags & NLM_F_REPLACE) {
      if (match) {
        fib_release_info(fi);
        return match == fa ? 0 : -EEXIST;
      }
      fib_alias* nfa = alias_new(fi, cfg, fa->fa_tos, fa->fa_state & ~FA_S_ACCESSED);
      if (!nfa) {
        fib_release_info(fi);
        return -ENOBUFS;
      }
      list_add_rcu(&nfa->fa_list, &fa->fa_list);
      bool accessed = fa->fa_state & FA_S_ACCESSED;
      alias_unlink(fa);
      if (accessed) rt_cache_flush(cfg->fc_nlinfo_net);
      return 0;
    }
    if (match) {
      fib_release_info(fi);
      return -EEXIST;
    }
    if (cfg->fc_nlflags & NLM_F_APPEND) insert_before = fa_stop ? &fa_stop->fa_list : fa_head;
  }
  if (!(cfg->fc_nlflags & NLM_F_CREATE)) {
    fib_release_info(fi);
    return -ENOENT;
  }
  fib_alias* nfa = alias_new(fi, cfg, tos, 0);
  if (!nfa) {
    fib_release_info(fi);
    return -ENOBUFS;
  }
  if (!fa_head) {
    fa_head = fib_insert_node(tb, key, static_cast<int>(plen));
    if (!fa_head) {
      kmem_cache_free(fn_alias_kmem, nfa);
      fib_release_info(fi);
      return -ENOMEM;
    }
    insert_before = fa_head;
  }
  if (!plen) tb->tb_num_default++;
  list_add_tail_rcu(&nfa->fa_list, insert_before);
  rt_cache_flush(cfg->fc_nlinfo_net);
  return 0;
}

int fib_table_delete(fib_table* tb, fib_config* cfg) {
  u32 plen = cfg->fc_dst_len;
  u8 tos = cfg->fc_tos;
  if (plen > 32) return -EINVAL;
  t_key key = be32_to_cpu(cfg->fc_dst);
  if (key & ~prefix_mask(static_cast<int>(plen))) return -EINVAL;
  leaf* l = fib_find_node(tb, key);
  if (!l) return -ESRCH;
  leaf_info* li = find_leaf_info(l, static_cast<int>(plen));
  if (!li) return -ESRCH;
  fib_alias* fa = fib_find_alias(&li->falh, tos, 0);
  if (!fa) return -ESRCH;
  fib_alias* to_delete = nullptr;
  for (fib_alias* it = fa; &it->fa_list != &li->falh; it = list_entry(it->fa_list.next, fib_alias, fa_list)) {
    const fib_info* fi = it->fa_info;
    if (it->fa_tos != fa->fa_tos) break;
    if ((!cfg->fc_type || it->fa_type == cfg->fc_type) &&
        (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
        (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
        (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nh_match(cfg, fi)) {
      to_delete = it;
      break;
    }
  }
  if (!to_delete) return -ESRCH;
  bool accessed = to_delete->fa_state & FA_S_ACCESSED;
  if (!plen) tb->tb_num_default--;
  remove_alias(tb, l, li, to_delete);
  if (accessed) rt_cache_flush(cfg->fc_nlinfo_net);
  return 0;
}

namespace {

// The leaf after c below p in key order (the first below p without c).
leaf* leaf_walk_rcu(tnode* p, rt_trie_node* c) {
  while (p) {
    u32 idx = c ? tkey_extract_bits(c->key, p->pos, p->bits) + 1 : 0;
    bool descended = false;
    while (idx < tnode_child_length(p)) {
      c = tnode_get_child(p, idx++);
      if (!c) continue;
      if (IS_LEAF(c)) return reinterpret_cast<leaf*>(c);
      p = reinterpret_cast<tnode*>(c);
      idx = 0;
      descended = true;
      break;
    }
    if (descended) {
      c = nullptr;
      continue;
    }
    c = N(p);
    p = node_parent(p);
  }
  return nullptr;
}

leaf* trie_firstleaf(fib_table* t) {
  rt_trie_node* n = __atomic_load_n(&t->tb_root, __ATOMIC_ACQUIRE);
  if (!n) return nullptr;
  if (IS_LEAF(n)) return reinterpret_cast<leaf*>(n);
  return leaf_walk_rcu(reinterpret_cast<tnode*>(n), nullptr);
}

leaf* trie_nextleaf(leaf* l) {
  tnode* p = node_parent(l);
  return p ? leaf_walk_rcu(p, N(l)) : nullptr;
}

// Removes the dead aliases of a leaf; the count.
int trie_flush_leaf(leaf* l) {
  int found = 0;
  leaf_info* li;
  leaf_info* lin;
  list_for_each_entry_safe(li, lin, &l->list, hlist) {
    fib_alias* fa;
    fib_alias* fan;
    list_for_each_entry_safe(fa, fan, &li->falh, fa_list) {
      if (!fib_info_dead(fa->fa_info)) continue;
      alias_unlink(fa);
      ++found;
    }
    if (list_empty(&li->falh)) {
      list_del_rcu(&li->hlist);
      call_rcu_sched(&li->rcu, leaf_info_free_rcu);
    }
  }
  return found;
}

}  // namespace

int fib_table_flush(fib_table* tb) {
  int found = 0;
  leaf* ll = nullptr;
  for (leaf* l = trie_firstleaf(tb); l; l = trie_nextleaf(l)) {
    found += trie_flush_leaf(l);
    // The emptied leaf goes once the walk has moved past it.
    if (ll && list_empty(&ll->list)) trie_leaf_remove(tb, ll);
    ll = l;
  }
  if (ll && list_empty(&ll->list)) trie_leaf_remove(tb, ll);
  return found;
}

void fib_table_walk_fn(fib_table* tb, bool (*fn)(fib_alias* fa, void* arg), void* arg) {
  rcu_read_lock();
  for (leaf* l = trie_firstleaf(tb); l; l = trie_nextleaf(l)) {
    leaf_info* li;
    list_for_each_entry_rcu(li, &l->list, hlist) {
      fib_alias* fa;
      list_for_each_entry_rcu(fa, &li->falh, fa_list) if (fn(fa, arg)) goto out;
    }
  }
out:
  rcu_read_unlock();
}

// ---- /proc/net/fib_trie and /proc/net/fib_triestat ----------------------------------------

namespace {

// A pre-order walk over the nodes of one table, children in slot order.
struct fib_trie_iter {
  tnode* tnode_ = nullptr;
  u32 index = 0;
  u32 depth = 0;

  rt_trie_node* init(fib_table* t) {
    rt_trie_node* n = __atomic_load_n(&t->tb_root, __ATOMIC_ACQUIRE);
    if (!n) return nullptr;
    if (IS_TNODE(n)) {
      tnode_ = reinterpret_cast<tnode*>(n);
      index = 0;
      depth = 1;
    } else {
      tnode_ = nullptr;
      index = 0;
      depth = 0;
    }
    return n;
  }

  rt_trie_node* next() {
    tnode* tn = tnode_;
    u32 cindex = index;
    while (tn) {
      while (cindex < tnode_child_length(tn)) {
        rt_trie_node* n = tnode_get_child(tn, cindex);
        if (n) {
          if (IS_LEAF(n)) {
            tnode_ = tn;
            index = cindex + 1;
          } else {
            tnode_ = reinterpret_cast<tnode*>(n);
            index = 0;
            ++depth;
          }
          return n;
        }
        ++cindex;
      }
      tnode* p = node_parent(tn);
      if (!p) break;
      cindex = tkey_extract_bits(tn->key, p->pos, p->bits) + 1;
      tn = p;
      --depth;
    }
    return nullptr;
  }
};

const char* rtn_scope(char* buf, size_t len, u32 s) {
  switch (s) {
    case RT_SCOPE_UNIVERSE:
      return "universe";
    case RT_SCOPE_SITE:
      return "site";
    case RT_SCOPE_LINK:
      return "link";
    case RT_SCOPE_HOST:
      return "host";
    case RT_SCOPE_NOWHERE:
      return "nowhere";
    default:
      snprintf(buf, len, "scope=%d", s);
      return buf;
  }
}

const char* const rtn_type_names[RTN_MAX + 1] = {"UNSPEC",    "UNICAST", "LOCAL",       "BROADCAST",
                                                 "ANYCAST",   "MULTICAST", "BLACKHOLE", "UNREACHABLE",
                                                 "PROHIBIT",  "THROW",   "NAT",         "XRESOLVE"};

const char* rtn_type(char* buf, size_t len, u32 t) {
  if (t <= RTN_MAX) return rtn_type_names[t];
  snprintf(buf, len, "type %u", t);
  return buf;
}

void seq_indent(seq_file* seq, u32 n) {
  while (n-- > 0) seq_puts(seq, "   ");
}

fib_table* proc_tables(net* n, int i) { return fib_get_table(n, i == 0 ? RT_TABLE_LOCAL : RT_TABLE_MAIN); }

const char* table_title(u32 id, char* buf, size_t len) {
  if (id == RT_TABLE_LOCAL) return "Local:";
  if (id == RT_TABLE_MAIN) return "Main:";
  snprintf(buf, len, "Id %d:", id);
  return buf;
}

void fib_trie_show_node(seq_file* seq, fib_table* tb, const rt_trie_node* n, u32 depth) {
  char title[24];
  if (!node_parent(n)) seq_printf(seq, "%s\n", table_title(tb->tb_id, title, sizeof title));
  if (IS_TNODE(n)) {
    auto* tn = reinterpret_cast<const tnode*>(n);
    u32 prf = cpu_to_be32(mask_pfx(tn->key, tn->pos));
    seq_indent(seq, depth - 1);
    seq_printf(seq, "  +-- %pI4/%d %d %d %d\n", &prf, tn->pos, tn->bits, tn->full_children, tn->empty_children);
    return;
  }
  auto* l = const_cast<leaf*>(reinterpret_cast<const leaf*>(n));
  u32 val = cpu_to_be32(l->key);
  seq_indent(seq, depth);
  seq_printf(seq, "  |-- %pI4\n", &val);
  leaf_info* li;
  list_for_each_entry_rcu(li, &l->list, hlist) {
    fib_alias* fa;
    list_for_each_entry_rcu(fa, &li->falh, fa_list) {
      char buf1[32], buf2[32];
      seq_indent(seq, depth + 1);
      seq_printf(seq, "  /%d %s %s", li->plen, rtn_scope(buf1, sizeof buf1, fa->fa_info->fib_scope),
                 rtn_type(buf2, sizeof buf2, fa->fa_type));
      if (fa->fa_tos) seq_printf(seq, " tos=%d", fa->fa_tos);
      seq_putc(seq, '\n');
    }
  }
}

int fib_trie_seq_show(seq_file* seq, void*) {
  net* n = static_cast<net*>(seq->priv);
  rcu_read_lock();
  for (int i = 0; i < 2; i++) {
    fib_table* tb = proc_tables(n, i);
    if (!tb) continue;
    fib_trie_iter iter;
    for (rt_trie_node* node = iter.init(tb); node; node = iter.next())
      fib_trie_show_node(seq, tb, node, iter.depth);
  }
  rcu_read_unlock();
  return 0;
}

struct trie_stat {
  u32 totdepth = 0;
  u32 maxdepth = 0;
  u32 tnodes = 0;
  u32 leaves = 0;
  u32 nullpointers = 0;
  u32 prefixes = 0;
  u32 nodesizes[KEYLENGTH] = {};
};

void trie_collect_stats(fib_table* t, trie_stat* s) {
  fib_trie_iter iter;
  for (rt_trie_node* n = iter.init(t); n; n = iter.next()) {
    if (IS_LEAF(n)) {
      auto* l = reinterpret_cast<leaf*>(n);
      s->leaves++;
      s->totdepth += iter.depth;
      if (iter.depth > s->maxdepth) s->maxdepth = iter.depth;
      leaf_info* li;
      list_for_each_entry_rcu(li, &l->list, hlist)++ s->prefixes;
    } else {
      auto* tn = reinterpret_cast<tnode*>(n);
      s->tnodes++;
      if (tn->bits < KEYLENGTH) s->nodesizes[tn->bits]++;
      for (u32 i = 0; i < tnode_child_length(tn); i++)
        if (!tn->slots()[i]) s->nullpointers++;
    }
  }
}

// Sizes as the board lays the records out (32-bit pointers).
constexpr u32 LEAF_SIZE = 20, TNODE_SIZE = 36, LEAF_INFO_SIZE = 32, POINTER_SIZE = 4;

void trie_show_stats(seq_file* seq, const trie_stat* stat) {
  u32 avdepth = stat->leaves ? stat->totdepth * 100 / stat->leaves : 0;
  seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, avdepth % 100);
  seq_printf(seq, "\tMax depth:      %u\n", stat->maxdepth);
  seq_printf(seq, "\tLeaves:         %u\n", stat->leaves);
  seq_printf(seq, "\tPrefixes:       %u\n", stat->prefixes);
  seq_printf(seq, "\tInternal nodes: %u\n\t", stat->tnodes);
  u32 max = KEYLENGTH;
  while (max > 0 && stat->nodesizes[max - 1] == 0) max--;
  u32 pointers = 0;
  for (u32 i = 1; i < max; i++) {
    if (stat->nodesizes[i] != 0) {
      seq_printf(seq, "  %u: %u", i, stat->nodesizes[i]);
      pointers += (1u << i) * stat->nodesizes[i];
    }
  }
  seq_putc(seq, '\n');
  seq_printf(seq, "\tPointers: %u\n", pointers);
  seq_printf(seq, "Null ptrs: %u\n", stat->nullpointers);
  u32 bytes = stat->leaves * LEAF_SIZE + stat->prefixes * LEAF_INFO_SIZE + stat->tnodes * TNODE_SIZE +
              pointers * POINTER_SIZE;
  seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

int fib_triestat_seq_show(seq_file* seq, void*) {
  net* n = static_cast<net*>(seq->priv);
  seq_printf(seq, "Basic info: size of leaf: %u bytes, size of tnode: %u bytes.\n", LEAF_SIZE, TNODE_SIZE);
  rcu_read_lock();
  for (int i = 0; i < 2; i++) {
    fib_table* tb = proc_tables(n, i);
    if (!tb) continue;
    char title[24];
    seq_printf(seq, "%s\n", table_title(tb->tb_id, title, sizeof title));
    trie_stat stat;
    trie_collect_stats(tb, &stat);
    trie_show_stats(seq, &stat);
  }
  rcu_read_unlock();
  return 0;
}

int fib_trie_seq_open(inode* ino, file* f) { return single_open_net(ino, f, fib_trie_seq_show); }
int fib_triestat_seq_open(inode* ino, file* f) { return single_open_net(ino, f, fib_triestat_seq_show); }
const file_operations fib_trie_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = fib_trie_seq_open, .release = single_release_net};
const file_operations fib_triestat_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = fib_triestat_seq_open, .release = single_release_net};

}  // namespace

int fib_trie_proc_init() {
  if (!proc_create("fib_trie", 0444, init_net.proc_net, &fib_trie_fops)) return -ENOMEM;
  if (!proc_create("fib_triestat", 0444, init_net.proc_net, &fib_triestat_fops)) {
    remove_proc_entry("fib_trie", init_net.proc_net);
    return -ENOMEM;
  }
  return 0;
}

}  // namespace zelvo
