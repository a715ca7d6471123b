// The generic protocol socket: allocation and freeing, initialisation with
// the default callbacks, the ownership lock and its backlog, memory charged
// to a sock, and the generic socket operations for kinds without one.
#include <asm/uaccess.h>
#include <zelvo/net_util.h>
#include <zelvo/mm.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/bitmap.h>
#include <zelvo/bottom_half.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/net_filter.h>
#include <zelvo/net_namespace.h>
#include <zelvo/pid.h>
#include <zelvo/poll.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/inet_hashtables.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

int memalloc_socks;
atomic_t netstamp_needed;

namespace {

void drop_netstamp(sock* sk) {
  if (sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE)) {
    sock_reset_flag(sk, SOCK_TIMESTAMP);
    sock_reset_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    net_disable_timestamp();
  }
}

sock* sk_prot_alloc(proto* prot, gfp_t priority) {
  void* obj = prot->slab ? kmem_cache_alloc(prot->slab, priority & ~__GFP_ZERO) : kmalloc(prot->obj_size, priority);
  if (!obj) return nullptr;
  auto* sk = static_cast<sock*>(obj);
  if (prot->clear_sk) {
    prot->clear_sk(sk, static_cast<int>(prot->obj_size));
  } else {
    // Everything but the hash-chain forward link, which lock-free readers
    // may still follow through a just-freed object.
    hlist_node* next = sk->sk_node.next;
    memset(obj, 0, prot->obj_size);
    if (prot->slab) sk->sk_node.next = next;
  }
  if (!try_module_get(prot->owner)) {
    if (prot->slab) kmem_cache_free(prot->slab, obj);
    else kfree(obj);
    return nullptr;
  }
  sk->sk_tx_queue_mapping = -1;
  return sk;
}

void sk_prot_free(proto* prot, sock* sk) {
  module* owner = prot->owner;
  if (prot->slab) kmem_cache_free(prot->slab, sk);
  else kfree(sk);
  module_put(owner);
}

void __sk_free(sock* sk) {
  if (sk->sk_destruct) sk->sk_destruct(sk);
  if (sk->sk_filter) {
    sk_filter_uncharge(sk, sk->sk_filter);
    sk->sk_filter = nullptr;
  }
  drop_netstamp(sk);
  if (sk->sk_frag.frag_page) put_page(sk->sk_frag.frag_page);
  if (sk->sk_peer_cred) put_cred(sk->sk_peer_cred);
  put_pid(sk->sk_peer_pid);
  sk_prot_free(sk->sk_prot_creator, sk);
}

// ---- Default callbacks ------------------------------------------------------

void sock_def_wakeup(sock* sk) {
  socket_wait* wq = sk->sk_wq;
  if (wq_has_sleeper(wq)) wake_up_interruptible_all(&wq->wait);
}

void sock_def_readable(sock* sk, int) {
  socket_wait* wq = sk->sk_wq;
  if (wq_has_sleeper(wq)) wake_up_interruptible_sync_poll(&wq->wait, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
  sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
}

bool sock_writeable(const sock* sk) { return atomic_read(&sk->sk_wmem_alloc) < (sk->sndbuf >> 1); }

void sock_def_write_space(sock* sk) {
  if ((atomic_read(&sk->sk_wmem_alloc) << 1) > sk->sndbuf) return;
  socket_wait* wq = sk->sk_wq;
  if (wq_has_sleeper(wq)) wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
  if (sock_writeable(sk)) sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
}

void sock_def_error_report(sock* sk) {
  socket_wait* wq = sk->sk_wq;
  if (wq_has_sleeper(wq)) wake_up_interruptible_poll(&wq->wait, POLLERR);
  sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
}

void sock_def_destruct(sock* sk) {
  kfree(sk->sk_protinfo);
  sk->sk_protinfo = nullptr;
}

}  // namespace

// ---- Allocation ------------------------------------------------------------------

sock* sk_alloc(net* n, int family, gfp_t priority, proto* prot) {
  sock* sk = sk_prot_alloc(prot, priority | __GFP_ZERO);
  if (!sk) return nullptr;
  sk->sk_family = static_cast<u16>(family);
  sk->sk_prot = sk->sk_prot_creator = prot;
  spin_lock_init(&sk->sk_lock.slock);
  sk->sk_lock.owned = 0;
  init_waitqueue_head(&sk->sk_lock.wq);
  sk->sk_net = n;
  atomic_set(&sk->sk_wmem_alloc, 1);
  return sk;
}

sock* sk_clone_lock(const sock* sk, gfp_t priority) {
  proto* prot = sk->sk_prot;
  sock* newsk = sk_prot_alloc(prot, priority);
  if (!newsk) return nullptr;
  // Everything but the hash-chain node, the transmit queue choice and the
  // reference count, then what a new connection must not share.
  hlist_node node = newsk->sk_node;
  memcpy(static_cast<void*>(newsk), sk, prot->obj_size);
  newsk->sk_node = node;
  // The parent's own IPsec policies are copied for the new connection.
  if ((newsk->xfrm_policies[0] || newsk->xfrm_policies[1]) && __xfrm_sk_clone_policy(newsk)) {
    sk_prot_free(prot, newsk);
    return nullptr;
  }
  newsk->sk_tx_queue_mapping = -1;
  newsk->sk_node.pprev = nullptr;  // unhashed; the forward link stays for lock-free readers
  spin_lock_init(&newsk->sk_lock.slock);
  newsk->sk_lock.owned = 0;
  init_waitqueue_head(&newsk->sk_lock.wq);
  spin_lock(&newsk->sk_lock.slock);
  atomic_set(&newsk->sk_wmem_alloc, 1);
  atomic_set(&newsk->sk_backlog.rmem_alloc, 0);
  atomic_set(&newsk->sk_omem_alloc, 0);
  newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
  newsk->sk_backlog.len = 0;
  newsk->sk_forward_alloc = 0;
  newsk->wmem_queued = 0;
  skb_queue_head_init(&newsk->receive_queue);
  skb_queue_head_init(&newsk->write_queue);
  skb_queue_head_init(&newsk->sk_error_queue);
  spin_lock_init(&newsk->sk_dst_lock);
  rwlock_init(&newsk->sk_callback_lock);
  newsk->sk_dst_cache = nullptr;
  newsk->rx_route = nullptr;
  newsk->send_head = nullptr;
  newsk->sk_peer_pid = nullptr;
  newsk->sk_peer_cred = nullptr;
  newsk->sk_frag.frag_page = nullptr;
  newsk->user_locks = sk->user_locks & ~SOCK_BINDPORT_LOCK;
  sock_reset_flag(newsk, SOCK_DONE);
  if (newsk->sk_filter) {
    atomic_inc(&newsk->sk_filter->refcnt);
    atomic_add(static_cast<int>(sk_filter_size(newsk->sk_filter->len)), &newsk->sk_omem_alloc);
  }
  newsk->sk_err = 0;
  newsk->sk_priority = 0;
  atomic_set(&newsk->sk_refcnt, 2);
  newsk->sk_socket = nullptr;
  newsk->sk_wq = nullptr;
  if (prot->sockets_allocated) atomic_inc(prot->sockets_allocated);
  if (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE))
    net_enable_timestamp();
  return newsk;
}

void sk_setup_caps(sock* sk, dst_entry* dst) {
  sk_reset_txq(sk);
  sk_dst_set(sk, dst);
  net_device* dev = dst->dev;
  sk->sk_route_caps = dev->features;
  if (sk->sk_route_caps & NETIF_F_GSO) sk->sk_route_caps |= NETIF_F_GSO_SOFTWARE;
  sk->sk_route_caps &= ~sk->sk_route_nocaps;
  if (!net_gso_ok(sk->sk_route_caps, static_cast<u32>(sk->sk_gso_type))) return;
  if (dst->header_len) {
    // Extra headers on the route would push segments past the MTU.
    sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
  } else {
    sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
    sk->sk_gso_max_size = dev->gso_max_size;
    sk->sk_gso_max_segs = dev->gso_max_segs;
  }
}

void sk_free(sock* sk) {
  // Packets still charged to the sock keep it until sock_wfree.
  if (atomic_dec_return(&sk->sk_wmem_alloc) == 0) __sk_free(sk);
}

void sock_init_data(socket* sock, struct sock* sk) {
  skb_queue_head_init(&sk->receive_queue);
  skb_queue_head_init(&sk->write_queue);
  skb_queue_head_init(&sk->sk_error_queue);
  sk->send_head = nullptr;
  init_timer(&sk->sk_timer);
  sk->sk_allocation = GFP_KERNEL;
  sk->sk_rcvbuf = sysctl_rmem_default;
  sk->sndbuf = sysctl_wmem_default;
  sk->sk_state = TCP_CLOSE;
  sk->sk_tx_queue_mapping = -1;
  sk->sk_socket = sock;
  sock_set_flag(sk, SOCK_ZAPPED);
  if (sock) {
    sk->sk_type = sock->type;
    sk->sk_wq = sock->wq;
    sock->sk = sk;
  } else {
    sk->sk_wq = nullptr;
  }
  spin_lock_init(&sk->sk_dst_lock);
  rwlock_init(&sk->sk_callback_lock);
  sk->state_change = sock_def_wakeup;
  sk->data_ready = sock_def_readable;
  sk->sk_write_space = sock_def_write_space;
  sk->sk_error_report = sock_def_error_report;
  sk->sk_destruct = sock_def_destruct;
  sk->sk_frag.frag_page = nullptr;
  sk->sk_peek_off = -1;
  sk->sk_peer_pid = nullptr;
  sk->sk_peer_cred = nullptr;
  sk->write_pending = 0;
  sk->rcvlowat = 1;
  sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
  sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
  sk->sk_stamp = ktime_set(-1, 0);
  smp_wmb();
  atomic_set(&sk->sk_refcnt, 1);
  atomic_set(&sk->sk_drops, 0);
}

void sock_orphan(sock* sk) {
  _raw_write_lock_bh(&sk->sk_callback_lock);
  sock_set_flag(sk, SOCK_DEAD);
  sk->sk_tx_queue_mapping = -1;
  sk->sk_socket = nullptr;
  sk->sk_wq = nullptr;
  _raw_write_unlock_bh(&sk->sk_callback_lock);
}

void sock_graft(sock* sk, socket* parent) {
  _raw_write_lock_bh(&sk->sk_callback_lock);
  sk->sk_wq = parent->wq;
  parent->sk = sk;
  sk->sk_socket = parent;
  _raw_write_unlock_bh(&sk->sk_callback_lock);
}

void sk_common_release(sock* sk) {
  if (sk->sk_prot->destroy) sk->sk_prot->destroy(sk);
  if (sk->sk_prot->unhash) sk->sk_prot->unhash(sk);
  sock_orphan(sk);
  xfrm_sk_free_policy(sk);
  sock_put(sk);
}

// ---- Ownership lock ------------------------------------------------------------

namespace {

void __lock_sock(sock* sk) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  for (;;) {
    prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_bh(&sk->sk_lock.slock);
    schedule();
    spin_lock_bh(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk)) break;
  }
  finish_wait(&sk->sk_lock.wq, &wait);
}

void __release_sock(sock* sk) {
  sk_buff* skb = sk->sk_backlog.head;
  do {
    sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
    spin_unlock_bh(&sk->sk_lock.slock);
    while (skb) {
      sk_buff* next = skb->next;
      skb->next = nullptr;
      sk_backlog_rcv(sk, skb);
      cond_resched();
      skb = next;
    }
    spin_lock_bh(&sk->sk_lock.slock);
  } while ((skb = sk->sk_backlog.head) != nullptr);
  sk->sk_backlog.len = 0;
}

}  // namespace

void lock_sock_nested(sock* sk, int) {
  spin_lock_bh(&sk->sk_lock.slock);
  if (sk->sk_lock.owned) __lock_sock(sk);
  sk->sk_lock.owned = 1;
  spin_unlock_bh(&sk->sk_lock.slock);
}

bool lock_sock_fast(sock* sk) {
  spin_lock_bh(&sk->sk_lock.slock);
  if (!sk->sk_lock.owned) return false;
  __lock_sock(sk);
  sk->sk_lock.owned = 1;
  spin_unlock_bh(&sk->sk_lock.slock);
  return true;
}

void unlock_sock_fast(sock* sk, bool slow) {
  if (slow) release_sock(sk);
  else spin_unlock_bh(&sk->sk_lock.slock);
}

void release_sock(sock* sk) {
  spin_lock_bh(&sk->sk_lock.slock);
  if (sk->sk_backlog.tail) __release_sock(sk);
  if (sk->sk_prot && sk->sk_prot->release_cb) sk->sk_prot->release_cb(sk);
  sk->sk_lock.owned = 0;
  if (waitqueue_active(&sk->sk_lock.wq)) wake_up(&sk->sk_lock.wq);
  spin_unlock_bh(&sk->sk_lock.slock);
}

int sk_add_backlog(sock* sk, sk_buff* skb, u32 limit) {
  u32 qsize = static_cast<u32>(sk->sk_backlog.len) + static_cast<u32>(sk_rmem_alloc_get(sk));
  if (qsize > limit) return -ENOBUFS;
  skb->next = nullptr;
  if (!sk->sk_backlog.tail) sk->sk_backlog.head = skb;
  else sk->sk_backlog.tail->next = skb;
  sk->sk_backlog.tail = skb;
  sk->sk_backlog.len += static_cast<int>(skb->truesize);
  return 0;
}

int sk_wait_data(sock* sk, s32* timeo) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
  release_sock(sk);
  if (skb_queue_empty(&sk->receive_queue)) *timeo = schedule_timeout(*timeo);
  lock_sock(sk);
  int rc = !skb_queue_empty(&sk->receive_queue);
  clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
  finish_wait(sk_sleep(sk), &wait);
  return rc;
}

int sk_wake_async(sock* sk, int how, int band) {
  if (sock_flag(sk, SOCK_FASYNC)) return sock_wake_async(sk->sk_socket, how, band);
  return 0;
}

void sk_send_sigurg(sock* sk) {
  if (sk->sk_socket && sk->sk_socket->file && send_sigurg(&sk->sk_socket->file->f_owner))
    sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}

void sk_release_kernel(sock* sk) {
  if (!sk || !sk->sk_socket) return;
  sock_hold(sk);
  sock_release(sk->sk_socket);
  sock_put(sk);
}

int sock_intr_errno(s32 timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

// ---- Memory ----------------------------------------------------------------------

void sock_rfree(sk_buff* skb) {
  sock* sk = skb->sk;
  atomic_sub(static_cast<int>(skb->truesize), &sk->sk_backlog.rmem_alloc);
  sk_mem_uncharge(sk, static_cast<int>(skb->truesize));
}

void sock_wfree(sk_buff* skb) {
  sock* sk = skb->sk;
  u32 len = skb->truesize;
  if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
    // Keep one unit so the sock survives the write-space callback.
    atomic_sub(static_cast<int>(len) - 1, &sk->sk_wmem_alloc);
    sk->sk_write_space(sk);
    len = 1;
  }
  if (atomic_add_return(-static_cast<int>(len), &sk->sk_wmem_alloc) == 0) __sk_free(sk);
}

void skb_set_owner_r(sk_buff* skb, sock* sk) {
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_rfree;
  atomic_add(static_cast<int>(skb->truesize), &sk->sk_backlog.rmem_alloc);
  sk_mem_charge(sk, static_cast<int>(skb->truesize));
}

void skb_set_owner_w(sk_buff* skb, sock* sk) {
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_wfree;
  atomic_add(static_cast<int>(skb->truesize), &sk->sk_wmem_alloc);
}

sk_buff* sock_wmalloc(sock* sk, u32 size, int force, gfp_t priority) {
  if (force || atomic_read(&sk->sk_wmem_alloc) < sk->sndbuf) {
    sk_buff* skb = alloc_skb(size, priority);
    if (skb) {
      skb_set_owner_w(skb, sk);
      return skb;
    }
  }
  return nullptr;
}

sk_buff* sock_rmalloc(sock* sk, u32 size, int force, gfp_t priority) {
  if (force || atomic_read(&sk->sk_backlog.rmem_alloc) < sk->sk_rcvbuf) {
    sk_buff* skb = alloc_skb(size, priority);
    if (skb) {
      skb_set_owner_r(skb, sk);
      return skb;
    }
  }
  return nullptr;
}

void* sock_kmalloc(sock* sk, int size, gfp_t priority) {
  if (size < 0 || static_cast<u32>(size) > static_cast<u32>(sysctl_optmem_max) ||
      atomic_read(&sk->sk_omem_alloc) + size >= sysctl_optmem_max)
    return nullptr;
  // Charged first, so that concurrent callers cannot both pass the check.
  atomic_add(size, &sk->sk_omem_alloc);
  void* mem = kmalloc(static_cast<size_t>(size), priority);
  if (!mem) atomic_sub(size, &sk->sk_omem_alloc);
  return mem;
}

void sock_kfree_s(sock* sk, void* mem, int size) {
  kfree(mem);
  atomic_sub(size, &sk->sk_omem_alloc);
}

void sock_rps_record_flow(const sock* sk) {
  if (sk->rx_hash && atomic_read(&rps_needed)) rps_record_sock_flow(sk->rx_hash);
}

int sock_queue_rcv_skb(sock* sk, sk_buff* skb) {
  if (atomic_read(&sk->sk_backlog.rmem_alloc) >= sk->sk_rcvbuf) {
    atomic_inc(&sk->sk_drops);
    return -ENOMEM;
  }
  int err = sk_filter(sk, skb);
  if (err) return err;
  if (!sk_rmem_schedule(sk, skb, static_cast<int>(skb->truesize))) {
    atomic_inc(&sk->sk_drops);
    return -ENOBUFS;
  }
  sock_rps_save_rxhash(sk, skb);
  skb->dev = nullptr;
  skb_set_owner_r(skb, sk);
  skb->dropcount = static_cast<u32>(atomic_read(&sk->sk_drops));
  int len = static_cast<int>(skb->len);
  skb_queue_tail(&sk->receive_queue, skb);
  if (!sock_flag(sk, SOCK_DEAD)) sk->data_ready(sk, len);
  return 0;
}

int __sk_backlog_rcv(sock* sk, sk_buff* skb) {
  BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
  // What the hook allocates for the packet (the reply that lets reclaim go
  // on) may come from the reserves; the task's own flag is put back after.
  task_struct* cur = get_current();
  const u32 saved = cur->flags & TASK_F_MEMALLOC;
  cur->flags |= TASK_F_MEMALLOC;
  int ret = sk->sk_backlog_rcv(sk, skb);
  cur->flags = (cur->flags & ~TASK_F_MEMALLOC) | saved;
  return ret;
}

void sock_edemux(sk_buff* skb) {
  sock* sk = skb->sk;
  if (sk->sk_state == TCP_TIME_WAIT) inet_twsk_put(inet_twsk(sk));
  else sock_put(sk);
}

int sk_receive_skb(sock* sk, sk_buff* skb, int nested) {
  (void)nested;  // one lock class: nesting needs no annotation
  int rc = 0;
  if (sk_filter(sk, skb)) goto discard;
  skb->dev = nullptr;
  if (static_cast<u32>(sk->sk_backlog.len) + static_cast<u32>(sk_rmem_alloc_get(sk)) > static_cast<u32>(sk->sk_rcvbuf)) {
    atomic_inc(&sk->sk_drops);
    goto discard;
  }
  spin_lock_bh(&sk->sk_lock.slock);
  if (!sock_owned_by_user(sk)) {
    rc = sk_backlog_rcv(sk, skb);
  } else {
    // The packet waits past this softirq: its route needs a reference.
    skb_dst_force(skb);
    if (sk_add_backlog(sk, skb, static_cast<u32>(sk->sk_rcvbuf))) {
      spin_unlock_bh(&sk->sk_lock.slock);
      atomic_inc(&sk->sk_drops);
      goto discard;
    }
  }
  spin_unlock_bh(&sk->sk_lock.slock);
  sock_put(sk);
  return rc;
discard:
  kfree_skb(skb);
  sock_put(sk);
  return rc;
}

// An error-queue packet counts against the receive buffer only: it was never
// scheduled against the protocol's page pool, so it must not take from or
// return to the sock's forward allocation.
static void sock_rmem_free(sk_buff* skb) {
  atomic_sub(static_cast<int>(skb->truesize), &skb->sk->sk_backlog.rmem_alloc);
}

int sock_queue_err_skb(sock* sk, sk_buff* skb) {
  if (atomic_read(&sk->sk_backlog.rmem_alloc) + static_cast<int>(skb->truesize) >= sk->sk_rcvbuf) return -ENOMEM;
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = sock_rmem_free;
  atomic_add(static_cast<int>(skb->truesize), &sk->sk_backlog.rmem_alloc);
  // The packet outlives the read-side section its route was lent for.
  skb_dst_force(skb);
  int len = static_cast<int>(skb->len);
  skb_queue_tail(&sk->sk_error_queue, skb);
  if (!sock_flag(sk, SOCK_DEAD)) sk->data_ready(sk, len);
  return 0;
}

// ---- Generic socket operations ----------------------------------------------------

int sock_no_bind(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket*, sockaddr*, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket*, socket*) { return -EOPNOTSUPP; }
int sock_no_accept(socket*, socket*, int) { return -EOPNOTSUPP; }
int sock_no_getname(socket*, sockaddr*, int*, int) { return -EOPNOTSUPP; }
u32 sock_no_poll(file*, socket*, poll_table*) { return 0; }
int sock_no_ioctl(socket*, u32, u32) { return -EOPNOTSUPP; }
int sock_no_listen(socket*, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket*, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket*, int, int, u32, u32) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket*, int, int, u32, u32) { return -EOPNOTSUPP; }
int sock_no_sendmsg(kiocb*, socket*, msghdr*, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(kiocb*, socket*, msghdr*, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(file*, socket*, vm_area_struct*) { return -ENODEV; }

int sock_common_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags) {
  struct sock* sk = sock->sk;
  int addr_len = 0;
  int err = sk->sk_prot->recvmsg(iocb, sk, m, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
  if (err >= 0) m->msg_namelen = addr_len;
  return err;
}

ssize_t sock_no_sendpage(socket* sock, page* pg, int offset, size_t size, int flags) {
  msghdr m = {};
  m.msg_flags = static_cast<u32>(flags);
  kvec iov = {static_cast<u8*>(page_address(pg)) + offset, size};
  return kernel_sendmsg(sock, &m, &iov, 1, size);
}

}  // namespace zelvo
