// Unix domain sockets: creation, the name table, binding to file-system,
// abstract and generated names, connecting, accepting, socket pairs,
// shutdown and release. Data moves in unix_xfer.cpp; passed descriptors
// in unix_scm.cpp; the collector of unreachable sockets in garbage.cpp.
#include <asm/checksum.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/net/af_unix.h>
#include <zelvo/net_namespace.h>
#include <zelvo/pid.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysctl.h>
#include <zelvo/fcntl.h>
#include <zelvo/bitmap.h>
#include <zelvo/net_util.h>
#include <zelvo/dcache.h>
#include <zelvo/bug.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
spinlock unix_table_lock;
int unix_max_dgram_qlen = 10;
atomic_t unix_nr_socks;

namespace {

constexpr u32 AUTOBIND_TRIES = 0x100000;

u32 ordernum = 1;

proto unix_proto = {.obj_size = sizeof(unix_sock), .name = "UNIX"};

u32 unix_bucket_of(u32 h) {
  h ^= h >> 16;
  h ^= h >> 8;
  return h & (UNIX_HASH_SIZE - 1);
}

hlist_head* unix_sockets_unbound(void* addr) {
  return &unix_socket_table[UNIX_HASH_SIZE + unix_bucket_of(static_cast<u32>(reinterpret_cast<uintptr_t>(addr)))];
}

void unix_release_name(unix_bound_name* name) {
  if (name && atomic_dec_return(&name->refcount) == 0) kfree(name);
}

// Table changes; the caller holds unix_table_lock.
void __unix_remove_socket(struct sock* sk) {
  if (hlist_unhashed(&sk->sk_node)) return;
  hlist_del_init(&sk->sk_node);
  __sock_put(sk);
}

void __unix_insert_socket(hlist_head* list, struct sock* sk) {
  WARN_ON(!hlist_unhashed(&sk->sk_node));
  hlist_add_head(&sk->sk_node, list);
  sock_hold(sk);
}

void unix_remove_socket(struct sock* sk) {
  spin_lock(&unix_table_lock);
  __unix_remove_socket(sk);
  spin_unlock(&unix_table_lock);
}

// The sock bound to an abstract name of this type; unix_table_lock held.
struct sock* __unix_find_socket_byname(const sockaddr_un* sunname, int len, int type, u32 hash) {
  struct sock* s;
  hlist_for_each_entry(s, &unix_socket_table[hash ^ static_cast<u32>(type)], sk_node) {
    unix_bound_name* name = unix_sk(s)->bound_name;
    if (name && name->length == len && !memcmp(&name->name, sunname, static_cast<size_t>(len))) return s;
  }
  return nullptr;
}

struct sock* unix_find_socket_byname(const sockaddr_un* sunname, int len, int type, u32 hash) {
  spin_lock(&unix_table_lock);
  struct sock* s = __unix_find_socket_byname(sunname, len, type, hash);
  if (s) sock_hold(s);
  spin_unlock(&unix_table_lock);
  return s;
}

struct sock* unix_find_socket_byinode(inode* i) {
  spin_lock(&unix_table_lock);
  struct sock* s;
  struct sock* found = nullptr;
  hlist_for_each_entry(s, &unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)], sk_node) {
    dentry* d = unix_sk(s)->fs_path.dentry;
    if (d && d->d_inode == i) {
      sock_hold(s);
      found = s;
      break;
    }
  }
  spin_unlock(&unix_table_lock);
  return found;
}

void init_peercred(struct sock* sk) {
  put_pid(sk->sk_peer_pid);
  if (sk->sk_peer_cred) put_cred(sk->sk_peer_cred);
  task_struct* me = get_current();
  sk->sk_peer_pid = get_pid(me->group_leader->pids[PIDTYPE_PID].pid);
  sk->sk_peer_cred = get_cred(current_cred());
}

void copy_peercred(struct sock* sk, struct sock* peersk) {
  put_pid(sk->sk_peer_pid);
  if (sk->sk_peer_cred) put_cred(sk->sk_peer_cred);
  sk->sk_peer_pid = get_pid(peersk->sk_peer_pid);
  sk->sk_peer_cred = peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr;
}

void unix_sock_destructor(struct sock* sk) {
  unix_sock* u = unix_sk(sk);
  skb_queue_purge(&sk->receive_queue);
  WARN_ON(atomic_read(&sk->sk_wmem_alloc) != 0);
  WARN_ON(!hlist_unhashed(&sk->sk_node));
  WARN_ON(sk->sk_socket != nullptr);
  if (!sock_flag(sk, SOCK_DEAD)) {
    printk(KERN_INFO "Attempt to release alive unix socket: %p\n", static_cast<void*>(sk));
    return;
  }
  unix_release_name(u->bound_name);
  u->bound_name = nullptr;
  atomic_sub(1, &unix_nr_socks);
  sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

struct sock* unix_create1(net* n, socket* sock) {
  if (static_cast<unsigned long>(atomic_add_return(1, &unix_nr_socks)) > 2 * get_max_files()) {
    atomic_sub(1, &unix_nr_socks);
    return nullptr;
  }
  struct sock* sk = sk_alloc(n, AF_UNIX, GFP_KERNEL, &unix_proto);
  if (!sk) {
    atomic_sub(1, &unix_nr_socks);
    return nullptr;
  }
  sock_init_data(sock, sk);
  sk->sk_write_space = unix_write_space;
  sk->max_ack_backlog = static_cast<u16>(unix_max_dgram_qlen);
  sk->sk_destruct = unix_sock_destructor;
  unix_sock* u = unix_sk(sk);
  u->fs_path = {};
  spin_lock_init(&u->state_lock);
  atomic_set(&u->inflight_count, 0);
  INIT_LIST_HEAD(&u->gc_link);
  mutex_init(&u->readlock);
  init_waitqueue_head(&u->peer_wait.wait);
  u->peer_wait.fasync_list = nullptr;
  spin_lock(&unix_table_lock);
  __unix_insert_socket(unix_sockets_unbound(sk), sk);
  spin_unlock(&unix_table_lock);
  sock_prot_inuse_add(n, &unix_proto, 1);
  return sk;
}

int unix_create(net* n, socket* sock, int protocol, int) {
  if (protocol && protocol != AF_UNIX) return -EPROTONOSUPPORT;
  sock->state = SS_UNCONNECTED;
  switch (sock->type) {
    case SOCK_STREAM:
      sock->ops = &unix_stream_ops;
      break;
    case SOCK_RAW:
      // Raw Unix sockets are datagram sockets.
      sock->type = SOCK_DGRAM;
      [[fallthrough]];
    case SOCK_DGRAM:
      sock->ops = &unix_dgram_ops;
      break;
    case SOCK_SEQPACKET:
      sock->ops = &unix_seqpacket_ops;
      break;
    default:
      return -ESOCKTNOSUPPORT;
  }
  return unix_create1(n, sock) ? 0 : -ENOMEM;
}

// ---- Binding ------------------------------------------------------------------------

int unix_mknod(const char* sun_path, u16 mode, path* res) {
  path parent;
  dentry* d = kern_path_create(AT_FDCWD, sun_path, &parent, 0);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  int err = vfs_mknod(parent.dentry->d_inode, d, mode, 0);
  if (!err) {
    res->mnt = mntget(parent.mnt);
    res->dentry = dget(d);
  }
  done_path_create(&parent, d);
  return err;
}

int unix_bind(socket* sock, sockaddr* uaddr, int addr_len) {
  struct sock* sk = sock->sk;
  unix_sock* u = unix_sk(sk);
  auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
  if (addr_len < 2 || sunaddr->sun_family != AF_UNIX) return -EINVAL;
  if (addr_len == 2) return unix_autobind(sock);
  u32 hash = 0;
  int len = unix_mkname(sunaddr, addr_len, &hash);
  if (len < 0) return len;
  mutex_lock(&u->readlock);
  int err = -EINVAL;
  if (u->bound_name) {
    mutex_unlock(&u->readlock);
    return err;
  }
  auto* name = static_cast<unix_bound_name*>(kzalloc(sizeof(unix_bound_name), GFP_KERNEL));
  if (!name) {
    mutex_unlock(&u->readlock);
    return -ENOMEM;
  }
  memcpy(&name->name, sunaddr, static_cast<size_t>(len));
  name->length = len;
  name->hash = hash ^ sk->sk_type;
  atomic_set(&name->refcount, 1);
  hlist_head* list;
  path p = {};
  if (sunaddr->sun_path[0]) {
    u16 mode = static_cast<u16>(S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~current_umask() & S_IALLUGO));
    err = unix_mknod(sunaddr->sun_path, mode, &p);
    if (err) {
      if (err == -EEXIST) err = -EADDRINUSE;
      unix_release_name(name);
      mutex_unlock(&u->readlock);
      return err;
    }
    name->hash = UNIX_FS_HASH;
    spin_lock(&unix_table_lock);
    u->fs_path = p;
    list = &unix_socket_table[p.dentry->d_inode->i_ino & (UNIX_HASH_SIZE - 1)];
  } else {
    spin_lock(&unix_table_lock);
    if (__unix_find_socket_byname(sunaddr, len, sk->sk_type, hash)) {
      spin_unlock(&unix_table_lock);
      unix_release_name(name);
      mutex_unlock(&u->readlock);
      return -EADDRINUSE;
    }
    list = &unix_socket_table[name->hash];
  }
  __unix_remove_socket(sk);
  u->bound_name = name;
  __unix_insert_socket(list, sk);
  spin_unlock(&unix_table_lock);
  mutex_unlock(&u->readlock);
  return 0;
}

// ---- Connecting --------------------------------------------------------------------

int unix_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags) {
  auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
  struct sock* sk = sock->sk;
  net* n = sock_net(sk);
  unix_sock* u = unix_sk(sk);
  u32 hash = 0;
  int err = unix_mkname(sunaddr, addr_len, &hash);
  if (err < 0) return err;
  addr_len = err;
  if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->bound_name) {
    err = unix_autobind(sock);
    if (err) return err;
  }
  s32 timeo = sock_sndtimeo(sk, (flags & O_NONBLOCK) != 0);
  struct sock* newsk = unix_create1(n, nullptr);
  sk_buff* skb = newsk ? sock_wmalloc(newsk, 1, 1, GFP_KERNEL) : nullptr;
  struct sock* other = nullptr;
  if (!skb) {
    err = -ENOMEM;
    goto out;
  }
restart:
  other = unix_find_other(n, sunaddr, addr_len, sk->sk_type, hash, &err);
  if (!other) goto out;
  unix_state_lock(other);
  if (sock_flag(other, SOCK_DEAD)) {
    unix_state_unlock(other);
    sock_put(other);
    goto restart;
  }
  err = -ECONNREFUSED;
  if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN)) goto out_unlock;
  if (skb_queue_len(&other->receive_queue) > other->max_ack_backlog) {
    err = -EAGAIN;
    if (!timeo) goto out_unlock;
    timeo = unix_wait_for_peer(other, timeo);
    err = sock_intr_errno(timeo);
    if (signal_pending(get_current())) goto out;
    sock_put(other);
    goto restart;
  }
  switch (sk->sk_state) {
    case TCP_CLOSE:
      break;
    case UNIX_ESTABLISHED:
      err = -EISCONN;
      goto out_unlock;
    default:
      err = -EINVAL;
      goto out_unlock;
  }
  spin_lock(&u->state_lock);
  if (sk->sk_state != TCP_CLOSE) {
    unix_state_unlock(sk);
    unix_state_unlock(other);
    sock_put(other);
    goto restart;
  }
  {
    unix_sock* newu = unix_sk(newsk);
    unix_sock* otheru = unix_sk(other);
    sock_hold(sk);
    newu->partner = sk;
    newsk->sk_state = UNIX_ESTABLISHED;
    newsk->sk_type = sk->sk_type;
    init_peercred(newsk);
    newsk->sk_wq = &newu->peer_wait;
    if (otheru->bound_name) {
      atomic_inc(&otheru->bound_name->refcount);
      newu->bound_name = otheru->bound_name;
    }
    if (otheru->fs_path.dentry) {
      path_get(&otheru->fs_path);
      newu->fs_path = otheru->fs_path;
    }
    copy_peercred(sk, other);
    sock->state = SS_CONNECTED;
    sk->sk_state = UNIX_ESTABLISHED;
    sock_hold(newsk);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    u->partner = newsk;
  }
  unix_state_unlock(sk);
  skb_queue_tail(&other->receive_queue, skb);
  unix_state_unlock(other);
  other->data_ready(other, 0);
  sock_put(other);
  return 0;

out_unlock:
  if (other) unix_state_unlock(other);
out:
  kfree_skb(skb);
  if (newsk) unix_release_sock(newsk, true);
  if (other) sock_put(other);
  return err;
}

int unix_dgram_connect(socket* sock, sockaddr* addr, int alen, int) {
  struct sock* sk = sock->sk;
  net* n = sock_net(sk);
  auto* sunaddr = reinterpret_cast<sockaddr_un*>(addr);
  struct sock* other;
  int err;
  if (alen >= 2 && addr->sa_family != AF_UNSPEC) {
    u32 hash = 0;
    alen = unix_mkname(sunaddr, alen, &hash);
    if (alen < 0) return alen;
    if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->bound_name) {
      err = unix_autobind(sock);
      if (err) return err;
    }
  restart:
    other = unix_find_other(n, sunaddr, alen, sock->type, hash, &err);
    if (!other) return err;
    unix_state_double_lock(sk, other);
    if (sock_flag(other, SOCK_DEAD)) {
      unix_state_double_unlock(sk, other);
      sock_put(other);
      goto restart;
    }
    if (unix_peer(other) && unix_peer(other) != sk) {
      unix_state_double_unlock(sk, other);
      sock_put(other);
      return -EPERM;
    }
  } else {
    // Dissolves the association.
    other = nullptr;
    unix_state_double_lock(sk, other);
  }
  struct sock* old_peer = unix_peer(sk);
  unix_sk(sk)->partner = other;
  unix_state_double_unlock(sk, other);
  if (old_peer) {
    if (other != old_peer) unix_dgram_disconnected(sk, old_peer);
    sock_put(old_peer);
  }
  return 0;
}

int unix_socketpair(socket* socka, socket* sockb) {
  struct sock* ska = socka->sk;
  struct sock* skb = sockb->sk;
  sock_hold(ska);
  sock_hold(skb);
  unix_sk(ska)->partner = skb;
  unix_sk(skb)->partner = ska;
  init_peercred(ska);
  init_peercred(skb);
  if (ska->sk_type != SOCK_DGRAM) {
    ska->sk_state = UNIX_ESTABLISHED;
    skb->sk_state = UNIX_ESTABLISHED;
    socka->state = SS_CONNECTED;
    sockb->state = SS_CONNECTED;
  }
  return 0;
}

int unix_listen(socket* sock, int backlog) {
  struct sock* sk = sock->sk;
  unix_sock* u = unix_sk(sk);
  if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
  if (!u->bound_name) return -EINVAL;
  unix_state_lock(sk);
  int err = -EINVAL;
  if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN) {
    if (backlog > sk->max_ack_backlog) wake_up_interruptible_all(&u->peer_wait.wait);
    sk->max_ack_backlog = static_cast<u16>(backlog);
    sk->sk_state = TCP_LISTEN;
    init_peercred(sk);
    err = 0;
  }
  unix_state_unlock(sk);
  return err;
}

int unix_accept(socket* sock, socket* newsock, int flags) {
  struct sock* sk = sock->sk;
  if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
  if (sk->sk_state != TCP_LISTEN) return -EINVAL;
  int err = 0;
  sk_buff* skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
  if (!skb) return err ? err : -EINVAL;
  struct sock* tsk = skb->sk;
  // Freeing the request returns its charge to the embryo, which the
  // listener's queue no longer holds once it is taken.
  skb_free_datagram(sk, skb);
  wake_up_interruptible(&unix_sk(sk)->peer_wait.wait);
  unix_state_lock(tsk);
  newsock->state = SS_CONNECTED;
  sock_graft(tsk, newsock);
  unix_state_unlock(tsk);
  return 0;
}

int unix_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer) {
  struct sock* sk = sock->sk;
  if (peer) {
    sk = unix_peer_get(sk);
    if (!sk) return -ENOTCONN;
  } else {
    sock_hold(sk);
  }
  auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
  unix_state_lock(sk);
  unix_bound_name* name = unix_sk(sk)->bound_name;
  if (name) {
    memcpy(sunaddr, &name->name, static_cast<size_t>(name->length));
    *uaddr_len = name->length;
  } else {
    sunaddr->sun_family = AF_UNIX;
    sunaddr->sun_path[0] = 0;
    *uaddr_len = 2;
  }
  unix_state_unlock(sk);
  sock_put(sk);
  return 0;
}

int unix_shutdown(socket* sock, int how) {
  struct sock* sk = sock->sk;
  if (how < 0 || how > 2) return -EINVAL;
  int mode = how + 1;
  unix_state_lock(sk);
  sk->sk_shutdown |= static_cast<u32>(mode);
  struct sock* other = unix_peer(sk);
  if (other) sock_hold(other);
  unix_state_unlock(sk);
  sk->state_change(sk);
  if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
    int peer_mode = 0;
    if (mode & RCV_SHUTDOWN) peer_mode |= SEND_SHUTDOWN;
    if (mode & SEND_SHUTDOWN) peer_mode |= RCV_SHUTDOWN;
    unix_state_lock(other);
    other->sk_shutdown |= static_cast<u32>(peer_mode);
    unix_state_unlock(other);
    other->state_change(other);
    if (peer_mode == SHUTDOWN_MASK) sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
    else if (peer_mode & RCV_SHUTDOWN) sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
  }
  if (other) sock_put(other);
  return 0;
}

int unix_release(socket* sock) {
  struct sock* sk = sock->sk;
  if (!sk) return 0;
  unix_release_sock(sk, false);
  sock->sk = nullptr;
  return 0;
}

// ---- /proc/net/unix and net.unix ----------------------------------------------------

int unix_seq_show(seq_file* seq, void*) {
  seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
  spin_lock(&unix_table_lock);
  for (u32 bucket = 0; bucket < 2 * UNIX_HASH_SIZE; ++bucket) {
    struct sock* s;
    hlist_for_each_entry(s, &unix_socket_table[bucket], sk_node) {
      unix_sock* u = unix_sk(s);
      unix_state_lock(s);
      u32 st = s->sk_socket ? (s->sk_state == UNIX_ESTABLISHED ? 3 : 1) : (s->sk_state == UNIX_ESTABLISHED ? 2 : 4);
      unsigned long ino = sock_i_ino(s);
      seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", static_cast<void*>(s),
                 static_cast<u32>(atomic_read(&s->sk_refcnt)), 0u, s->sk_state == TCP_LISTEN ? 0x10000u : 0u,
                 static_cast<u32>(s->sk_type), st, ino);
      if (unix_bound_name* name = u->bound_name) {
        seq_putc(seq, ' ');
        if (name->name.sun_path[0]) {
          seq_write(seq, name->name.sun_path, static_cast<size_t>(name->length - 3));
        } else {
          seq_putc(seq, '@');
          seq_write(seq, name->name.sun_path + 1, static_cast<size_t>(name->length - 3));
        }
      }
      unix_state_unlock(s);
      seq_putc(seq, '\n');
    }
  }
  spin_unlock(&unix_table_lock);
  return 0;
}

int unix_seq_open(inode* ino, file* f) { return single_open_net(ino, f, unix_seq_show); }

const file_operations unix_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = unix_seq_open,
    .release = single_release_net,
};

int unix_net_init(net* n) {
  unix_max_dgram_qlen = 10;
  if (unix_sysctl_register(n)) return -ENOMEM;
  if (n->proc_net && !proc_create("unix", 0, n->proc_net, &unix_seq_fops)) {
    unix_sysctl_unregister(n);
    return -ENOMEM;
  }
  return 0;
}

void unix_net_exit(net* n) {
  unix_sysctl_unregister(n);
  if (n->proc_net) remove_proc_entry("unix", n->proc_net);
}

pernet_operations unix_net_ops = {.init = unix_net_init, .exit = unix_net_exit};

const family_ops unix_family_ops = {.family = AF_UNIX, .create = unix_create, .owner = nullptr};

}  // namespace

namespace {
// Tests bring the family up again after start-up did.
bool af_unix_registered;
}  // namespace

int af_unix_init() {
  if (af_unix_registered) return 0;
  int rc = proto_register(&unix_proto, 1);
  if (rc) {
    printk(KERN_CRIT "%s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
    return rc;
  }
  sock_register(&unix_family_ops);
  register_pernet_subsys(&unix_net_ops);
  af_unix_registered = true;
  return 0;
}
fs_initcall(af_unix_init);

void af_unix_exit() {
  if (!af_unix_registered) return;
  sock_unregister(AF_UNIX);
  proto_unregister(&unix_proto);
  unregister_pernet_subsys(&unix_net_ops);
  af_unix_registered = false;
}

// ---- Shared with the data path ---------------------------------------------------------

void unix_state_double_lock(struct sock* a, struct sock* b) {
  if (!b || a == b) {
    unix_state_lock(a);
    return;
  }
  if (a < b) {
    unix_state_lock(a);
    unix_state_lock(b);
  } else {
    unix_state_lock(b);
    unix_state_lock(a);
  }
}

void unix_state_double_unlock(struct sock* a, struct sock* b) {
  unix_state_unlock(a);
  if (b && a != b) unix_state_unlock(b);
}

struct sock* unix_peer_get(struct sock* s) {
  unix_state_lock(s);
  struct sock* peer = unix_peer(s);
  if (peer) sock_hold(peer);
  unix_state_unlock(s);
  return peer;
}

int unix_mkname(sockaddr_un* sunaddr, int len, u32* hashp) {
  if (len <= 2 || len > static_cast<int>(sizeof(sockaddr_un)) || !sunaddr || sunaddr->sun_family != AF_UNIX)
    return -EINVAL;
  if (sunaddr->sun_path[0]) {
    // The caller's copy is a sockaddr_storage, so the byte at len exists.
    reinterpret_cast<char*>(sunaddr)[len] = 0;
    return static_cast<int>(strlen(sunaddr->sun_path)) + 1 + 2;
  }
  *hashp = unix_bucket_of(csum_partial(sunaddr, len, 0));
  return len;
}

int unix_autobind(socket* sock) {
  struct sock* sk = sock->sk;
  unix_sock* u = unix_sk(sk);
  mutex_lock(&u->readlock);
  if (u->bound_name) {
    mutex_unlock(&u->readlock);
    return 0;
  }
  auto* name = static_cast<unix_bound_name*>(kzalloc(sizeof(unix_bound_name), GFP_KERNEL));
  if (!name) {
    mutex_unlock(&u->readlock);
    return -ENOMEM;
  }
  name->name.sun_family = AF_UNIX;
  atomic_set(&name->refcount, 1);
  u32 retries = AUTOBIND_TRIES;
  for (;;) {
    int digits = snprintf(name->name.sun_path + 1, 16, "%05x", ordernum);
    name->length = digits + 1 + 2;
    name->hash = unix_bucket_of(csum_partial(&name->name, name->length, 0));
    spin_lock(&unix_table_lock);
    ordernum = (ordernum + 1) & 0xFFFFF;
    if (!__unix_find_socket_byname(&name->name, name->length, sock->type, name->hash)) break;
    spin_unlock(&unix_table_lock);
    cond_resched();
    if (--retries == 0) {
      unix_release_name(name);
      mutex_unlock(&u->readlock);
      return -ENOSPC;
    }
  }
  name->hash ^= sk->sk_type;
  __unix_remove_socket(sk);
  u->bound_name = name;
  __unix_insert_socket(&unix_socket_table[name->hash], sk);
  spin_unlock(&unix_table_lock);
  mutex_unlock(&u->readlock);
  return 0;
}

struct sock* unix_find_other(net*, sockaddr_un* sunname, int len, int type, u32 hash, int* error) {
  struct sock* u;
  if (sunname->sun_path[0]) {
    path p;
    int err = kern_path(sunname->sun_path, WALK_FOLLOW, &p);
    if (err) {
      *error = err;
      return nullptr;
    }
    inode* i = p.dentry->d_inode;
    err = inode_permission(i, MAY_WRITE);
    if (err) {
      path_put(&p);
      *error = err;
      return nullptr;
    }
    u = S_ISSOCK(i->i_mode) ? unix_find_socket_byinode(i) : nullptr;
    if (!u) {
      path_put(&p);
      *error = -ECONNREFUSED;
      return nullptr;
    }
    if (u->sk_type == type) touch_atime(&p);
    path_put(&p);
    if (u->sk_type != type) {
      sock_put(u);
      *error = -EPROTOTYPE;
      return nullptr;
    }
    return u;
  }
  u = unix_find_socket_byname(sunname, len, type, hash);
  if (!u) *error = -ECONNREFUSED;
  return u;
}

s32 unix_wait_for_peer(struct sock* other, s32 timeo) {
  unix_sock* u = unix_sk(other);
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  prepare_to_wait_exclusive(&u->peer_wait.wait, &wait, TASK_INTERRUPTIBLE);
  bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) &&
               skb_queue_len(&other->receive_queue) > other->max_ack_backlog;
  unix_state_unlock(other);
  if (sched) timeo = schedule_timeout(timeo);
  finish_wait(&u->peer_wait.wait, &wait);
  return timeo;
}

void unix_dgram_disconnected(struct sock* sk, struct sock* other) {
  if (!skb_queue_empty(&sk->receive_queue)) {
    skb_queue_purge(&sk->receive_queue);
    wake_up_interruptible_all(&unix_sk(sk)->peer_wait.wait);
    // A peer that still points here lost messages it sent.
  }
  if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
    other->sk_err = ECONNRESET;
    other->sk_error_report(other);
  }
}

void unix_release_sock(struct sock* sk, bool embryo) {
  unix_sock* u = unix_sk(sk);
  unix_remove_socket(sk);
  unix_state_lock(sk);
  sock_orphan(sk);
  sk->sk_shutdown = SHUTDOWN_MASK;
  path p = u->fs_path;
  u->fs_path = {};
  u8 state = sk->sk_state;
  sk->sk_state = TCP_CLOSE;
  unix_state_unlock(sk);
  wake_up_interruptible_all(&u->peer_wait.wait);
  struct sock* peer = unix_peer(sk);
  if (peer) {
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
      unix_state_lock(peer);
      peer->sk_shutdown = SHUTDOWN_MASK;
      if (!skb_queue_empty(&sk->receive_queue) || embryo) peer->sk_err = ECONNRESET;
      unix_state_unlock(peer);
      peer->state_change(peer);
      sk_wake_async(peer, SOCK_WAKE_WAITD, POLL_HUP);
    }
    sock_put(peer);
    u->partner = nullptr;
  }
  while (sk_buff* skb = skb_dequeue(&sk->receive_queue)) {
    if (state == TCP_LISTEN) unix_release_sock(skb->sk, true);
    kfree_skb(skb);
  }
  if (p.dentry) path_put(&p);
  sock_put(sk);
  if (unix_tot_inflight) unix_gc();
}

const socket_ops unix_stream_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

const socket_ops unix_dgram_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

const socket_ops unix_seqpacket_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = unix_set_peek_off,
};

}  // namespace zelvo
