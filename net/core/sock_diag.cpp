// Socket diagnostics: the protocol's kernel socket in each namespace, the
// dispatch of requests to the handler of their address family (or of the
// old inet request types), and the cookie and memory helpers handlers use.
#include <zelvo/net_util.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kmod.h>
#include <zelvo/mutex.h>
#include <zelvo/net_namespace.h>
#include <zelvo/sock_diag.h>

namespace zelvo {

namespace {

const sock_diag_handler* sock_diag_handlers[SOCK_DIAG_FAMILIES];
int (*inet_rcv_compat)(sk_buff* skb, nlmsghdr* nlh);
mutex sock_diag_table_mutex;
mutex sock_diag_mutex;
bool mutexes_ready;

void init_mutexes() {
  if (mutexes_ready) return;
  mutexes_ready = true;
  mutex_init(&sock_diag_table_mutex);
  mutex_init(&sock_diag_mutex);
}

int sock_diag_rcv_msg(sk_buff* skb, nlmsghdr* nlh) {
  int err;
  switch (nlh->nlmsg_type) {
    case TCPDIAG_GETSOCK:
    case DCCPDIAG_GETSOCK:
      if (!inet_rcv_compat) request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG, 2);
      mutex_lock(&sock_diag_table_mutex);
      err = inet_rcv_compat ? inet_rcv_compat(skb, nlh) : -EOPNOTSUPP;
      mutex_unlock(&sock_diag_table_mutex);
      return err;
    case SOCK_DIAG_BY_FAMILY: {
      if (nlmsg_len(nlh) < static_cast<int>(sizeof(sock_diag_req))) return -EINVAL;
      u8 family = static_cast<const sock_diag_req*>(nlmsg_data(nlh))->sdiag_family;
      if (family >= SOCK_DIAG_FAMILIES) return -EINVAL;
      if (!__atomic_load_n(&sock_diag_handlers[family], __ATOMIC_ACQUIRE))
        request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG, family);
      mutex_lock(&sock_diag_table_mutex);
      const sock_diag_handler* h = sock_diag_handlers[family];
      err = h ? h->dump(skb, nlh) : -ENOENT;
      mutex_unlock(&sock_diag_table_mutex);
      return err;
    }
    default:
      return -EINVAL;
  }
}

int diag_net_init(net* n) {
  nl_kernel_config cfg = {.groups = 0, .flags = 0, .input = sock_diag_rcv, .cb_mutex = nullptr, .bind = nullptr};
  n->diag_nlsk = netlink_kernel_create(n, NETLINK_SOCK_DIAG, &cfg);
  return n->diag_nlsk ? 0 : -ENOMEM;
}

void diag_net_exit(net* n) {
  netlink_kernel_release(n->diag_nlsk);
  n->diag_nlsk = nullptr;
}

pernet_operations diag_net_ops = {.init = diag_net_init, .exit = diag_net_exit};

}  // namespace

int sock_diag_register(const sock_diag_handler* h) {
  if (h->family >= SOCK_DIAG_FAMILIES) return -EINVAL;
  init_mutexes();
  mutex_lock(&sock_diag_table_mutex);
  int err = 0;
  if (sock_diag_handlers[h->family]) err = -EBUSY;
  else __atomic_store_n(&sock_diag_handlers[h->family], h, __ATOMIC_RELEASE);
  mutex_unlock(&sock_diag_table_mutex);
  return err;
}

void sock_diag_unregister(const sock_diag_handler* h) {
  if (h->family >= SOCK_DIAG_FAMILIES) return;
  mutex_lock(&sock_diag_table_mutex);
  BUG_ON(sock_diag_handlers[h->family] != h);
  __atomic_store_n(&sock_diag_handlers[h->family], nullptr, __ATOMIC_RELEASE);
  mutex_unlock(&sock_diag_table_mutex);
}

void sock_diag_register_inet_compat(int (*fn)(sk_buff* skb, nlmsghdr* nlh)) {
  init_mutexes();
  mutex_lock(&sock_diag_table_mutex);
  inet_rcv_compat = fn;
  mutex_unlock(&sock_diag_table_mutex);
}

void sock_diag_unregister_inet_compat(int (*)(sk_buff* skb, nlmsghdr* nlh)) {
  mutex_lock(&sock_diag_table_mutex);
  inet_rcv_compat = nullptr;
  mutex_unlock(&sock_diag_table_mutex);
}

void sock_diag_save_cookie(const sock* sk, u32* cookie) {
  u64 id = reinterpret_cast<uintptr_t>(sk);
  cookie[0] = static_cast<u32>(id);
  cookie[1] = static_cast<u32>(id >> 32);
}

int sock_diag_check_cookie(const sock* sk, const u32* cookie) {
  if (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE) return 0;
  u32 own[2];
  sock_diag_save_cookie(sk, own);
  return cookie[0] == own[0] && cookie[1] == own[1] ? 0 : -ESTALE;
}

int sock_diag_put_meminfo(const sock* sk, sk_buff* skb, int attrtype) {
  u32 mem[SK_MEMINFO_VARS];
  mem[SK_MEMINFO_RMEM_ALLOC] = static_cast<u32>(sk_rmem_alloc_get(sk));
  mem[SK_MEMINFO_RCVBUF] = static_cast<u32>(sk->sk_rcvbuf);
  mem[SK_MEMINFO_WMEM_ALLOC] = static_cast<u32>(sk_wmem_alloc_get(sk));
  mem[SK_MEMINFO_SNDBUF] = static_cast<u32>(sk->sndbuf);
  mem[SK_MEMINFO_FWD_ALLOC] = static_cast<u32>(sk->sk_forward_alloc);
  mem[SK_MEMINFO_WMEM_QUEUED] = static_cast<u32>(sk->wmem_queued);
  mem[SK_MEMINFO_OPTMEM] = static_cast<u32>(atomic_read(&sk->sk_omem_alloc));
  mem[SK_MEMINFO_BACKLOG] = static_cast<u32>(sk->sk_backlog.len);
  return nla_put(skb, attrtype, sizeof mem, mem);
}

void sock_diag_rcv(sk_buff* skb) {
  mutex_lock(&sock_diag_mutex);
  netlink_rcv_skb(skb, sock_diag_rcv_msg);
  mutex_unlock(&sock_diag_mutex);
}

int sock_diag_init() {
  init_mutexes();
  return register_pernet_subsys(&diag_net_ops);
}
device_initcall(sock_diag_init);

void sock_diag_exit() { unregister_pernet_subsys(&diag_net_ops); }

}  // namespace zelvo
