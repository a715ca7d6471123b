// Netlink sockets: the protocol table with its port tables, subscriber
// lists and listener masks; creation, binding, connecting, naming, options
// and release of netlink sockets; kernel sockets; /proc/net/netlink and
// start-up.
#include <asm/uaccess.h>
#include <zelvo/jhash.h>
#include <zelvo/net_util.h>
#include <zelvo/panic.h>
#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kmod.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/net_namespace.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/random.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "af_netlink.h"

namespace zelvo {

nl_table_entry nl_table[MAX_LINKS];
rwlock nl_table_lock;

namespace {

atomic_t nl_table_users;
waitqueue_head nl_table_wait;
blocking_notifier_head netlink_chain;
s32 rover = -4097;
bool table_ready;

proto netlink_proto = {.obj_size = sizeof(netlink_endpoint), .name = "NETLINK"};

const socket_ops netlink_ops_table();

// A re-seeded table keeps its seed for ten minutes before a long chain
// may reseed it again.
constexpr u32 NL_REHASH_INTERVAL = 10 * 60 * HZ;

u32 fls_long(unsigned long x) { return x ? static_cast<u32>(sizeof(long) * 8 - __builtin_clzl(x)) : 0; }

unsigned int pages_order(size_t size) {
  unsigned int order = 0;
  while ((size_t{PAGE_SIZE} << order) < size) ++order;
  return order;
}

size_t bucket_bytes(u32 mask) { return (size_t{mask} + 1) * sizeof(hlist_head); }

// Small arrays from the object allocator, larger ones as whole pages; both
// without sleeping, as insertion holds the table writer lock.
hlist_head* nl_portid_hash_zalloc(size_t size) {
  if (size <= PAGE_SIZE) return static_cast<hlist_head*>(kzalloc(size, GFP_ATOMIC));
  return reinterpret_cast<hlist_head*>(__get_free_pages(GFP_ATOMIC | __GFP_ZERO, pages_order(size)));
}

void nl_portid_hash_free(hlist_head* table, size_t size) {
  if (size <= PAGE_SIZE) kfree(table);
  else free_pages(reinterpret_cast<unsigned long>(table), pages_order(size));
}

// On average more than one socket per chain: the table should grow. Else
// a chain longer than the average, once the seed is old enough, suggests
// port ids that collide under this seed: draw another at the same size.
bool nl_portid_hash_dilute(nl_port_table* hash, u32 chain_len) {
  u32 avg = hash->entries >> hash->shift;
  if (avg > 1 && nl_portid_hash_rehash(hash, true)) return true;
  if (chain_len > avg && time_after(jiffies, hash->rehash_time)) return nl_portid_hash_rehash(hash, false);
  return false;
}

u32 listener_words(unsigned int groups) { return (groups + 31) / 32; }

// Listener masks are replaced while readers may hold the old ones, so each
// array sits behind a grace-period record.
u32* alloc_listeners(unsigned int groups, gfp_t gfp) {
  auto* p = static_cast<u8*>(kzalloc(sizeof(rcu_head) + listener_words(groups) * sizeof(u32), gfp));
  return p ? reinterpret_cast<u32*>(p + sizeof(rcu_head)) : nullptr;
}

rcu_head* listeners_head(u32* listeners) { return reinterpret_cast<rcu_head*>(reinterpret_cast<u8*>(listeners) - sizeof(rcu_head)); }

void free_listeners_rcu(rcu_head* head) { kfree(head); }

void free_listeners(u32* listeners) {
  if (listeners) call_rcu(listeners_head(listeners), free_listeners_rcu);
}

void netlink_update_listeners(sock* sk) {
  nl_table_entry* tbl = &nl_table[sk->sk_protocol];
  if (!tbl->listeners) return;
  for (u32 i = 0; i < listener_words(tbl->groups); ++i) {
    u32 mask = 0;
    sock* s;
    hlist_for_each_entry(s, &tbl->mc_list, sk_bind_node) {
      netlink_endpoint* n = nlk_sk(s);
      if (i < listener_words(n->ngroups) && n->groups) mask |= n->groups[i];
    }
    tbl->listeners[i] = mask;
  }
}

void netlink_update_subscriptions(sock* sk, u32 subscriptions) {
  netlink_endpoint* nlk = nlk_sk(sk);
  if (nlk->subscriptions && !subscriptions) hlist_del_init(&sk->sk_bind_node);
  else if (!nlk->subscriptions && subscriptions) hlist_add_head(&sk->sk_bind_node, &nl_table[sk->sk_protocol].mc_list);
  nlk->subscriptions = subscriptions;
}

int netlink_insert(sock* sk, net* n, u32 portid) {
  nl_port_table* hash = &nl_table[sk->sk_protocol].hash;
  netlink_table_grab();
  int err = -EADDRINUSE;
  hlist_head* head = nl_portid_hashfn(hash, portid);
  u32 chain_len = 0;
  sock* s;
  hlist_for_each_entry(s, head, sk_node) {
    if (sock_net(s) == n && nlk_sk(s)->portid == portid) goto out;
    chain_len++;
  }
  err = -EBUSY;
  if (nlk_sk(sk)->portid) goto out;
  if (chain_len && nl_portid_hash_dilute(hash, chain_len)) head = nl_portid_hashfn(hash, portid);
  hash->entries++;
  nlk_sk(sk)->portid = portid;
  hlist_add_head(&sk->sk_node, head);
  sock_hold(sk);
  err = 0;
out:
  netlink_table_ungrab();
  return err;
}

void netlink_remove(sock* sk) {
  netlink_table_grab();
  if (!hlist_unhashed(&sk->sk_node)) {
    hlist_del_init(&sk->sk_node);
    nl_table[sk->sk_protocol].hash.entries--;
    __sock_put(sk);
  }
  if (nlk_sk(sk)->subscriptions) hlist_del_init(&sk->sk_bind_node);
  netlink_table_ungrab();
}

int netlink_realloc_groups(sock* sk) {
  netlink_endpoint* nlk = nlk_sk(sk);
  netlink_table_grab();
  int err = 0;
  unsigned int groups = nl_table[sk->sk_protocol].groups;
  if (!nl_table[sk->sk_protocol].registered) {
    err = -ENOENT;
  } else if (nlk->ngroups < groups) {
    u32 words = listener_words(groups);
    auto* new_groups = static_cast<u32*>(kzalloc(words * sizeof(u32), GFP_ATOMIC));
    if (!new_groups) {
      err = -ENOMEM;
    } else {
      if (nlk->groups) memcpy(new_groups, nlk->groups, listener_words(nlk->ngroups) * sizeof(u32));
      kfree(nlk->groups);
      nlk->groups = new_groups;
      nlk->ngroups = groups;
    }
  }
  netlink_table_ungrab();
  return err;
}

void netlink_sock_destruct(sock* sk) {
  netlink_endpoint* nlk = nlk_sk(sk);
  if (nlk->cb) {
    if (nlk->cb->done) nlk->cb->done(nlk->cb);
    module_put(nlk->cb->module);
    kfree_skb(nlk->cb->skb);
    kfree(nlk->cb);
    nlk->cb = nullptr;
  }
  skb_queue_purge(&sk->receive_queue);
  if (!sock_flag(sk, SOCK_DEAD)) {
    printk(KERN_ERR "Freeing alive netlink socket %p\n", static_cast<void*>(sk));
    return;
  }
  WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
  WARN_ON(atomic_read(&sk->sk_wmem_alloc));
  WARN_ON(nlk->groups);
}

int __netlink_create(net* n, socket* sock, mutex* cb_mutex, int protocol) {
  static const socket_ops ops = netlink_ops_table();
  sock->ops = &ops;
  struct sock* sk = sk_alloc(n, PF_NETLINK, GFP_KERNEL, &netlink_proto);
  if (!sk) return -ENOMEM;
  sock_init_data(sock, sk);
  netlink_endpoint* nlk = nlk_sk(sk);
  mutex_init(&nlk->cb_def_mutex);
  nlk->cb_mutex = cb_mutex ? cb_mutex : &nlk->cb_def_mutex;
  init_waitqueue_head(&nlk->wait);
  INIT_HLIST_NODE(&sk->sk_node);
  INIT_HLIST_NODE(&sk->sk_bind_node);
  sk->sk_destruct = netlink_sock_destruct;
  sk->sk_protocol = static_cast<u32>(protocol);
  return 0;
}

int netlink_create(net* n, socket* sock, int protocol, int) {
  sock->state = SS_UNCONNECTED;
  if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM) return -ESOCKTNOSUPPORT;
  if (protocol < 0 || protocol >= MAX_LINKS) return -EPROTONOSUPPORT;
  netlink_lock_table();
  if (!nl_table[protocol].registered) {
    netlink_unlock_table();
    request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
    netlink_lock_table();
  }
  module* owner = nullptr;
  int err = 0;
  if (!nl_table[protocol].registered || !try_module_get(nl_table[protocol].module)) err = -EPROTONOSUPPORT;
  else owner = nl_table[protocol].module;
  mutex* cb_mutex = nl_table[protocol].cb_mutex;
  void (*bind)(int) = nl_table[protocol].bind;
  netlink_unlock_table();
  if (err) return err;
  err = __netlink_create(n, sock, cb_mutex, protocol);
  if (err) {
    module_put(owner);
    return err;
  }
  sock_prot_inuse_add(n, &netlink_proto, 1);
  nlk_sk(sock->sk)->module = owner;
  nlk_sk(sock->sk)->netlink_bind = bind;
  return 0;
}

int netlink_release(socket* sock) {
  struct sock* sk = sock->sk;
  if (!sk) return 0;
  netlink_remove(sk);
  sock_orphan(sk);
  netlink_endpoint* nlk = nlk_sk(sk);
  sock->sk = nullptr;
  wake_up_interruptible_all(&nlk->wait);
  skb_queue_purge(&sk->write_queue);
  if (nlk->portid) {
    nl_release_note n = {sock_net(sk), static_cast<int>(sk->sk_protocol), nlk->portid};
    blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
  }
  module_put(nlk->module);
  netlink_table_grab();
  if (netlink_is_kernel(sk)) {
    nl_table_entry* t = &nl_table[sk->sk_protocol];
    BUG_ON(t->registered == 0);
    if (--t->registered == 0) {
      free_listeners(t->listeners);
      t->listeners = nullptr;
      t->module = nullptr;
      t->bind = nullptr;
      t->flags = 0;
    }
  } else if (nlk->subscriptions) {
    netlink_update_listeners(sk);
  }
  netlink_table_ungrab();
  kfree(nlk->groups);
  nlk->groups = nullptr;
  sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
  sock_put(sk);
  return 0;
}

int netlink_bind(socket* sock, sockaddr* addr, int addr_len) {
  struct sock* sk = sock->sk;
  net* n = sock_net(sk);
  netlink_endpoint* nlk = nlk_sk(sk);
  auto* nladdr = reinterpret_cast<sockaddr_nl*>(addr);
  if (addr_len < static_cast<int>(sizeof(sockaddr_nl)) || nladdr->nl_family != AF_NETLINK) return -EINVAL;
  int err;
  if (nladdr->nl_groups) {
    if (!netlink_capable(sock, NL_CFG_F_NONROOT_RECV)) return -EPERM;
    err = netlink_realloc_groups(sk);
    if (err) return err;
  }
  if (nlk->portid) {
    if (nladdr->nl_pid != nlk->portid) return -EINVAL;
  } else {
    err = nladdr->nl_pid ? netlink_insert(sk, n, nladdr->nl_pid) : netlink_autobind(sock);
    if (err) return err;
  }
  if (!nladdr->nl_groups && (!nlk->groups || !nlk->groups[0])) return 0;
  netlink_table_grab();
  u32 old = nlk->groups ? nlk->groups[0] : 0;
  netlink_update_subscriptions(
      sk, nlk->subscriptions + static_cast<u32>(__builtin_popcount(nladdr->nl_groups)) - static_cast<u32>(__builtin_popcount(old)));
  if (nlk->groups) nlk->groups[0] = nladdr->nl_groups;
  netlink_update_listeners(sk);
  netlink_table_ungrab();
  if (nlk->netlink_bind && nlk->groups && nlk->groups[0]) {
    for (u32 i = 0; i < nlk->ngroups && i < 32; i++)
      if (nlk->groups[0] & (1u << i)) nlk->netlink_bind(static_cast<int>(i));
  }
  return 0;
}

int netlink_connect(socket* sock, sockaddr* addr, int alen, int) {
  struct sock* sk = sock->sk;
  netlink_endpoint* nlk = nlk_sk(sk);
  auto* nladdr = reinterpret_cast<sockaddr_nl*>(addr);
  if (alen < static_cast<int>(sizeof(addr->sa_family))) return -EINVAL;
  if (addr->sa_family == AF_UNSPEC) {
    sk->sk_state = 0;
    nlk->dst_portid = 0;
    nlk->dst_group = 0;
    return 0;
  }
  if (addr->sa_family != AF_NETLINK) return -EINVAL;
  if (nladdr->nl_groups && !netlink_capable(sock, NL_CFG_F_NONROOT_SEND)) return -EPERM;
  int err = 0;
  if (!nlk->portid) err = netlink_autobind(sock);
  if (err == 0) {
    sk->sk_state = 1;
    nlk->dst_portid = nladdr->nl_pid;
    nlk->dst_group = nladdr->nl_groups ? static_cast<u32>(__builtin_ffs(static_cast<int>(nladdr->nl_groups))) : 0;
  }
  return err;
}

int netlink_getname(socket* sock, sockaddr* addr, int* addr_len, int peer) {
  netlink_endpoint* nlk = nlk_sk(sock->sk);
  auto* nladdr = reinterpret_cast<sockaddr_nl*>(addr);
  nladdr->nl_family = AF_NETLINK;
  nladdr->nl_pad = 0;
  *addr_len = sizeof(*nladdr);
  if (peer) {
    nladdr->nl_pid = nlk->dst_portid;
    nladdr->nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
  } else {
    nladdr->nl_pid = nlk->portid;
    nladdr->nl_groups = nlk->groups ? nlk->groups[0] : 0;
  }
  return 0;
}

void set_flag(netlink_endpoint* nlk, u32 flag, bool on) {
  if (on) nlk->flags |= flag;
  else nlk->flags &= ~flag;
}

int netlink_setsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen) {
  struct sock* sk = sock->sk;
  netlink_endpoint* nlk = nlk_sk(sk);
  if (level != SOL_NETLINK) return -ENOPROTOOPT;
  u32 val = 0;
  if (optlen >= sizeof(int) && get_user(val, optval)) return -EFAULT;
  switch (optname) {
    case NETLINK_PKTINFO:
      set_flag(nlk, NETLINK_RECV_PKTINFO, val != 0);
      return 0;
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
      if (!netlink_capable(sock, NL_CFG_F_NONROOT_RECV)) return -EPERM;
      int err = netlink_realloc_groups(sk);
      if (err) return err;
      if (!val || val - 1 >= nlk->ngroups) return -EINVAL;
      netlink_table_grab();
      u32 word = (val - 1) / 32, bit = 1u << ((val - 1) % 32);
      bool was = nlk->groups[word] & bit;
      bool join = optname == NETLINK_ADD_MEMBERSHIP;
      if (join) nlk->groups[word] |= bit;
      else nlk->groups[word] &= ~bit;
      netlink_update_subscriptions(sk, nlk->subscriptions + (join ? 1u : 0u) - (was ? 1u : 0u));
      netlink_update_listeners(sk);
      netlink_table_ungrab();
      if (nlk->netlink_bind) nlk->netlink_bind(static_cast<int>(val));
      return 0;
    }
    case NETLINK_BROADCAST_ERROR:
      set_flag(nlk, NETLINK_BROADCAST_SEND_ERROR, val != 0);
      return 0;
    case NETLINK_NO_ENOBUFS:
      if (val) {
        nlk->flags |= NETLINK_RECV_NO_ENOBUFS;
        clear_bit(NETLINK_CONGESTED, &nlk->state);
        wake_up_interruptible(&nlk->wait);
      } else {
        nlk->flags &= ~NETLINK_RECV_NO_ENOBUFS;
      }
      return 0;
    default:
      return -ENOPROTOOPT;
  }
}

int netlink_getsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen) {
  netlink_endpoint* nlk = nlk_sk(sock->sk);
  if (level != SOL_NETLINK) return -ENOPROTOOPT;
  s32 len;
  if (get_user(len, optlen)) return -EFAULT;
  if (len < 0) return -EINVAL;
  u32 flag;
  switch (optname) {
    case NETLINK_PKTINFO: flag = NETLINK_RECV_PKTINFO; break;
    case NETLINK_BROADCAST_ERROR: flag = NETLINK_BROADCAST_SEND_ERROR; break;
    case NETLINK_NO_ENOBUFS: flag = NETLINK_RECV_NO_ENOBUFS; break;
    default: return -ENOPROTOOPT;
  }
  if (len < static_cast<s32>(sizeof(int))) return -EINVAL;
  s32 val = (nlk->flags & flag) ? 1 : 0;
  if (put_user(static_cast<s32>(sizeof(int)), optlen) || put_user(val, optval)) return -EFAULT;
  return 0;
}

// Netlink has no ioctls of its own; the interface ioctls answer instead, so
// that programs may configure links through a netlink socket.
int netlink_ioctl(socket*, u32, u32) { return -ENOIOCTLCMD; }

const socket_ops netlink_ops_table() {
  return socket_ops{
      .family = PF_NETLINK,
      .owner = nullptr,
      .release = netlink_release,
      .bind = netlink_bind,
      .connect = netlink_connect,
      .socketpair = sock_no_socketpair,
      .accept = sock_no_accept,
      .getname = netlink_getname,
      .poll = datagram_poll,
      .ioctl = netlink_ioctl,
      .listen = sock_no_listen,
      .shutdown = sock_no_shutdown,
      .setsockopt = netlink_setsockopt,
      .getsockopt = netlink_getsockopt,
      .sendmsg = netlink_sendmsg,
      .recvmsg = netlink_recvmsg,
      .mmap = sock_no_mmap,
      .sendpage = sock_no_sendpage,
      .splice_read = nullptr,
      .set_peek_off = nullptr,
  };
}

const family_ops netlink_family_ops = {.family = PF_NETLINK, .create = netlink_create, .owner = nullptr};

void netlink_data_ready(sock*, int) { BUG(); }

// ---- /proc/net/netlink --------------------------------------------------------

int netlink_seq_show(seq_file* seq, void*) {
  net* n = static_cast<net*>(seq->priv);
  seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
  read_lock(&nl_table_lock);
  for (int i = 0; i < MAX_LINKS; i++) {
    const nl_port_table* hash = &nl_table[i].hash;
    for (u32 b = 0; b <= hash->mask; b++) {
      sock* s;
      hlist_for_each_entry(s, &hash->table[b], sk_node) {
        if (sock_net(s) != n) continue;
        netlink_endpoint* nlk = nlk_sk(s);
        seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %pK %-8d %-8d %-8lu\n", static_cast<void*>(s), i,
                   nlk->portid, nlk->groups ? nlk->groups[0] : 0u, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s),
                   static_cast<void*>(nlk->cb), atomic_read(&s->sk_refcnt), atomic_read(&s->sk_drops),
                   sock_i_ino(s));
      }
    }
  }
  read_unlock(&nl_table_lock);
  return 0;
}

int netlink_seq_open(inode* ino, file* f) { return single_open_net(ino, f, netlink_seq_show); }

const file_operations netlink_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = netlink_seq_open,
    .release = single_release,
};

int netlink_net_init(net* n) {
  if (n->proc_net && !proc_create("netlink", 0, n->proc_net, &netlink_seq_fops)) return -ENOMEM;
  return 0;
}

void netlink_net_exit(net* n) {
  if (n->proc_net) remove_proc_entry("netlink", n->proc_net);
}

pernet_operations netlink_net_ops = {.init = netlink_net_init, .exit = netlink_net_exit};

void netlink_table_setup() {
  if (table_ready) return;
  table_ready = true;
  rwlock_init(&nl_table_lock);
  init_waitqueue_head(&nl_table_wait);
  init_rwsem(&netlink_chain.rwsem);
  netlink_chain.head = nullptr;
  for (auto& t : nl_table) {
    if (nl_port_table_init(&t.hash)) {
      for (auto& allocated : nl_table) nl_port_table_free(&allocated.hash);
      panic("netlink_init: Cannot allocate nl_table\n");
    }
    INIT_HLIST_HEAD(&t.mc_list);
  }
  // Protocol 2 is open to user programs talking to each other.
  nl_table_entry* usersock = &nl_table[NETLINK_USERSOCK];
  usersock->groups = 32;
  usersock->listeners = alloc_listeners(32, GFP_KERNEL);
  if (!usersock->listeners) panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
  usersock->flags = NL_CFG_F_NONROOT_SEND;
  usersock->registered = 1;
}

}  // namespace

u32 nl_port_max_shift(unsigned long ram_pages) {
  // The largest bucket array takes about 1/2048 of memory, 1/512 from
  // 512 MiB on (up to twice that, being a power of two), counted in 4-byte
  // pointers.
  unsigned long limit = ram_pages >= 131072 ? ram_pages >> 9 : ram_pages >> 11;
  return fls_long(limit) + 9;
}

int nl_port_table_init(nl_port_table* hash) {
  *hash = {};
  hash->table = nl_portid_hash_zalloc(bucket_bytes(0));
  if (!hash->table) return -ENOMEM;
  hash->max_shift = nl_port_max_shift(totalram_pages);
  hash->rehash_time = jiffies;
  get_random_bytes(&hash->rnd, sizeof hash->rnd);
  return 0;
}

void nl_port_table_free(nl_port_table* hash) {
  if (hash->table) nl_portid_hash_free(hash->table, bucket_bytes(hash->mask));
  hash->table = nullptr;
}

hlist_head* nl_portid_hashfn(nl_port_table* hash, u32 portid) {
  // The final mix of a lookup3 hash of the port id with the table's seed.
  u32 a = portid + JHASH_INITVAL, b = JHASH_INITVAL, c = hash->rnd;
  jhash_final(a, b, c);
  return &hash->table[c & hash->mask];
}

bool nl_portid_hash_rehash(nl_port_table* hash, bool grow) {
  u32 shift = hash->shift, mask = hash->mask;
  if (grow) {
    if (++shift > hash->max_shift) return false;
    mask = mask * 2 + 1;
  }
  hlist_head* table = nl_portid_hash_zalloc(bucket_bytes(mask));
  if (!table) return false;
  hlist_head* old = hash->table;
  u32 old_mask = hash->mask;
  hash->table = table;
  hash->mask = mask;
  hash->shift = shift;
  get_random_bytes(&hash->rnd, sizeof hash->rnd);
  for (u32 i = 0; i <= old_mask; i++) {
    sock* sk;
    hlist_node* next;
    hlist_for_each_entry_safe(sk, next, &old[i], sk_node) hlist_add_head(&sk->sk_node, nl_portid_hashfn(hash, nlk_sk(sk)->portid));
  }
  nl_portid_hash_free(old, bucket_bytes(old_mask));
  hash->rehash_time = jiffies + NL_REHASH_INTERVAL;
  return true;
}

bool netlink_is_kernel(const sock* sk) { return nlk_sk(const_cast<sock*>(sk))->flags & NETLINK_KERNEL_SOCKET; }

bool netlink_capable(const socket* sock, unsigned int flag) {
  return (nl_table[sock->sk->sk_protocol].flags & flag) || capable(CAP_NET_ADMIN);
}

void netlink_table_grab() {
  _raw_write_lock_irq(&nl_table_lock);
  if (atomic_read(&nl_table_users)) {
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    add_wait_queue_exclusive(&nl_table_wait, &wait);
    for (;;) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      if (atomic_read(&nl_table_users) == 0) break;
      write_unlock_irq(&nl_table_lock);
      schedule();
      _raw_write_lock_irq(&nl_table_lock);
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&nl_table_wait, &wait);
  }
}

void netlink_table_ungrab() {
  write_unlock_irq(&nl_table_lock);
  wake_up(&nl_table_wait);
}

void netlink_lock_table() {
  read_lock(&nl_table_lock);
  atomic_inc(&nl_table_users);
  read_unlock(&nl_table_lock);
}

void netlink_unlock_table() {
  if (atomic_dec_return(&nl_table_users) == 0) wake_up(&nl_table_wait);
}

sock* netlink_lookup(net* n, int protocol, u32 portid) {
  read_lock(&nl_table_lock);
  sock* found = nullptr;
  sock* s;
  hlist_for_each_entry(s, nl_portid_hashfn(&nl_table[protocol].hash, portid), sk_node) {
    if (sock_net(s) == n && nlk_sk(s)->portid == portid) {
      sock_hold(s);
      found = s;
      break;
    }
  }
  read_unlock(&nl_table_lock);
  return found;
}

int netlink_autobind(socket* sock) {
  struct sock* sk = sock->sk;
  net* n = sock_net(sk);
  nl_port_table* hash = &nl_table[sk->sk_protocol].hash;
  s32 portid = get_current()->tgid;
  for (;;) {
    cond_resched();
    netlink_table_grab();
    bool clash = false;
    struct sock* s;
    hlist_for_each_entry(s, nl_portid_hashfn(hash, static_cast<u32>(portid)), sk_node) {
      if (sock_net(s) == n && nlk_sk(s)->portid == static_cast<u32>(portid)) {
        clash = true;
        break;
      }
    }
    if (clash) {
      portid = rover--;
      if (rover > -4097) rover = -4097;
      netlink_table_ungrab();
      continue;
    }
    netlink_table_ungrab();
    int err = netlink_insert(sk, n, static_cast<u32>(portid));
    if (err == -EADDRINUSE) continue;
    return err == -EBUSY ? 0 : err;
  }
}

int netlink_has_listeners(sock* sk, unsigned int group) {
  BUG_ON(!netlink_is_kernel(sk));
  rcu_read_lock();
  const u32* listeners = __atomic_load_n(&nl_table[sk->sk_protocol].listeners, __ATOMIC_ACQUIRE);
  int res = 0;
  if (listeners && group - 1 < nl_table[sk->sk_protocol].groups)
    res = (listeners[(group - 1) / 32] >> ((group - 1) % 32)) & 1;
  rcu_read_unlock();
  return res;
}

int __netlink_change_ngroups(sock* sk, unsigned int groups) {
  nl_table_entry* tbl = &nl_table[sk->sk_protocol];
  if (groups < 32) groups = 32;
  if (listener_words(tbl->groups) < listener_words(groups)) {
    u32* n = alloc_listeners(groups, GFP_ATOMIC);
    if (!n) return -ENOMEM;
    if (tbl->listeners) memcpy(n, tbl->listeners, listener_words(tbl->groups) * sizeof(u32));
    u32* old = tbl->listeners;
    __atomic_store_n(&tbl->listeners, n, __ATOMIC_RELEASE);
    free_listeners(old);
  }
  tbl->groups = groups;
  return 0;
}

int netlink_change_ngroups(sock* sk, unsigned int groups) {
  netlink_table_grab();
  int err = __netlink_change_ngroups(sk, groups);
  netlink_table_ungrab();
  return err;
}

void __netlink_clear_multicast_users(sock* ksk, unsigned int group) {
  sock* sk;
  hlist_node* tmp;
  hlist_for_each_entry_safe(sk, tmp, &nl_table[ksk->sk_protocol].mc_list, sk_bind_node) {
    netlink_endpoint* nlk = nlk_sk(sk);
    if (!nlk->groups || group - 1 >= nlk->ngroups) continue;
    u32 word = (group - 1) / 32, bit = 1u << ((group - 1) % 32);
    if (!(nlk->groups[word] & bit)) continue;
    nlk->groups[word] &= ~bit;
    netlink_update_subscriptions(sk, nlk->subscriptions - 1);
    netlink_update_listeners(sk);
  }
}

void netlink_clear_multicast_users(sock* sk, unsigned int group) {
  netlink_table_grab();
  __netlink_clear_multicast_users(sk, group);
  netlink_table_ungrab();
}

sock* __netlink_kernel_create(net* n, int unit, module* owner, nl_kernel_config* cfg) {
  if (unit < 0 || unit >= MAX_LINKS) return nullptr;
  netlink_table_setup();
  socket* sock;
  if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock)) return nullptr;
  if (__netlink_create(&init_net, sock, cfg ? cfg->cb_mutex : nullptr, unit) < 0) {
    sock_release(sock);
    return nullptr;
  }
  struct sock* sk = sock->sk;
  sk->sk_net = n;
  unsigned int groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
  u32* listeners = alloc_listeners(groups, GFP_KERNEL);
  if (!listeners) {
    sock_release(sock);
    return nullptr;
  }
  sk->data_ready = netlink_data_ready;
  if (cfg && cfg->input) nlk_sk(sk)->netlink_rcv = cfg->input;
  if (netlink_insert(sk, n, 0)) {
    free_listeners(listeners);
    sock_release(sock);
    return nullptr;
  }
  nlk_sk(sk)->flags |= NETLINK_KERNEL_SOCKET;
  netlink_table_grab();
  nl_table_entry* t = &nl_table[unit];
  if (!t->registered) {
    t->groups = groups;
    __atomic_store_n(&t->listeners, listeners, __ATOMIC_RELEASE);
    t->cb_mutex = cfg ? cfg->cb_mutex : nullptr;
    t->module = owner;
    if (cfg) {
      t->bind = cfg->bind;
      t->flags = cfg->flags;
    }
    t->registered = 1;
  } else {
    free_listeners(listeners);
    t->registered++;
  }
  netlink_table_ungrab();
  return sk;
}

void netlink_kernel_release(sock* sk) {
  if (sk && sk->sk_socket) sock_release(sk->sk_socket);
}

int netlink_register_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&netlink_chain, nb); }
int netlink_unregister_notifier(notifier_block* nb) { return blocking_notifier_chain_unregister(&netlink_chain, nb); }

int netlink_proto_init() {
  static bool done;
  if (done) return 0;
  int err = proto_register(&netlink_proto, 0);
  if (err) return err;
  netlink_table_setup();
  sock_register(&netlink_family_ops);
  register_pernet_subsys(&netlink_net_ops);
  rtnetlink_init();
  done = true;
  return 0;
}
core_initcall(netlink_proto_init);

}  // namespace zelvo
