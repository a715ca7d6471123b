// The BSD socket layer: sockfs and the socket/inode pair, the registry of
// protocol families, creation and release of sockets, socket files and
// their operations, and the calls kernel code drives sockets with.
#include <asm/uaccess.h>
#include <zelvo/net_util.h>
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/smp.h>
#include <zelvo/fs_struct.h>
#include <zelvo/read_write.h>
#include <zelvo/bitmap.h>
#include <zelvo/aio.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/mount.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/nsproxy.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>
#include <zelvo/socket.h>
#include <zelvo/sockios.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

#include "socket_ioctl_hooks.h"

namespace zelvo {

namespace {

constexpr u32 SOCKFS_MAGIC = 0x534F434B;

struct socket_alloc {
  socket sock;
  inode vfs_inode;
};

const family_ops* net_families[NPROTO];
spinlock net_family_lock;
kmem_cache* sock_inode_cachep;
vfsmount* sock_mnt;
int sockets_in_use[NR_CPUS];

void count_socket(int delta) {
  u32 flags = arch_local_irq_save();
  sockets_in_use[smp_processor_id()] += delta;
  arch_local_irq_restore(flags);
}

inode* sock_alloc_inode(super_block*) {
  auto* ei = static_cast<socket_alloc*>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
  if (!ei) return nullptr;
  auto* wq = static_cast<socket_wait*>(kmalloc(sizeof(socket_wait), GFP_KERNEL));
  if (!wq) {
    kmem_cache_free(sock_inode_cachep, ei);
    return nullptr;
  }
  init_waitqueue_head(&wq->wait);
  wq->fasync_list = nullptr;
  ei->sock.wq = wq;
  ei->sock.state = SS_UNCONNECTED;
  ei->sock.flags = 0;
  ei->sock.ops = nullptr;
  ei->sock.sk = nullptr;
  ei->sock.file = nullptr;
  return &ei->vfs_inode;
}

void free_wait_rcu(rcu_head* head) { kfree(container_of(head, socket_wait, rcu)); }

void sock_destroy_inode(inode* ino) {
  auto* ei = container_of(ino, socket_alloc, vfs_inode);
  call_rcu(&ei->sock.wq->rcu, free_wait_rcu);
  kmem_cache_free(sock_inode_cachep, ei);
}

void init_once(void* p) { inode_init_once(&static_cast<socket_alloc*>(p)->vfs_inode); }

const super_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .destroy_inode = sock_destroy_inode,
    .statfs = simple_statfs,
};

char* sockfs_dname(dentry* d, char* buffer, int buflen) {
  char name[32];
  int len = snprintf(name, sizeof name, "socket:[%lu]", static_cast<unsigned long>(d->d_inode->i_ino)) + 1;
  if (len > buflen) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
  char* start = buffer + buflen - len;
  memcpy(start, name, static_cast<size_t>(len));
  return start;
}

const dentry_operations sockfs_dentry_operations = {.d_dname = sockfs_dname};

dentry* sockfs_mount(fs_type* type, int, const char*, void*) {
  return mount_pseudo(type, "socket:", &sockfs_ops, &sockfs_dentry_operations, SOCKFS_MAGIC);
}

fs_type sock_fs_type = {.name = "sockfs", .fs_flags = 0, .mount = sockfs_mount, .kill_sb = kill_anon_super,
                        .owner = nullptr, .next = nullptr, .fs_supers = {}};

constexpr char XATTR_NAME[] = "system.sockprotoname";
constexpr size_t XATTR_NAME_LEN = sizeof(XATTR_NAME) - 1;

ssize_t sockfs_getxattr(dentry* d, const char* name, void* value, size_t size) {
  if (strncmp(name, XATTR_NAME, XATTR_NAME_LEN)) return -ENODATA;
  const char* proto_name = reinterpret_cast<const char*>(d->d_name.name);
  size_t len = strlen(proto_name) + 1;
  if (value) {
    if (len > size) return -ERANGE;
    memcpy(value, proto_name, len);
  }
  return static_cast<ssize_t>(len);
}

ssize_t sockfs_listxattr(dentry*, char* buffer, size_t size) {
  size_t len = XATTR_NAME_LEN + 1;
  if (buffer) {
    if (size < len) return -ERANGE;
    memcpy(buffer, XATTR_NAME, len);
  }
  return static_cast<ssize_t>(len);
}

const inode_operations sockfs_inode_ops = {
    .getxattr = sockfs_getxattr,
    .listxattr = sockfs_listxattr,
};

// ---- Socket file operations --------------------------------------------------

int sock_no_open(inode*, file*) { return -ENXIO; }

int sock_close(inode* ino, file*) {
  if (!ino) {
    printk(KERN_DEBUG "sock_close: NULL inode\n");
    return 0;
  }
  sock_release(SOCKET_I(ino));
  return 0;
}

// The total of the vectors, or -EINVAL past the largest signed value.
ssize_t iov_total(const iovec* iov, unsigned long nr_segs) {
  u64 total = 0;
  for (unsigned long i = 0; i < nr_segs; ++i) total += iov[i].iov_len;
  return total > 0x7FFFFFFF ? -EINVAL : static_cast<ssize_t>(total);
}

// Runs one read or write of a socket file through a private copy of the
// vectors, which the protocol consumes.
ssize_t sock_file_io(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos, bool write) {
  if (pos != 0) return -ESPIPE;
  ssize_t total = iov_total(iov, nr_segs);
  if (total < 0) return total;
  file* f = iocb->ki_filp;
  socket* sock = static_cast<socket*>(f->private_data);
  if (!write && total == 0) return 0;
  iovec fast[UIO_FASTIOV];
  iovec* vec = fast;
  if (nr_segs > UIO_FASTIOV) {
    vec = static_cast<iovec*>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
    if (!vec) return -ENOMEM;
  }
  memcpy(vec, iov, nr_segs * sizeof(iovec));
  msghdr m = {};
  m.msg_iov = vec;
  m.msg_iovlen = static_cast<u32>(nr_segs);
  u32 flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
  int ret;
  if (write) {
    if (sock->type == SOCK_SEQPACKET) flags |= MSG_EOR;
    m.msg_flags = flags;
    ret = sock->ops->sendmsg(iocb, sock, &m, static_cast<size_t>(total));
  } else {
    m.msg_flags = flags;
    ret = sock->ops->recvmsg(iocb, sock, &m, static_cast<size_t>(total), static_cast<int>(flags));
  }
  if (vec != fast) kfree(vec);
  return ret;
}

ssize_t sock_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos) {
  return sock_file_io(iocb, iov, nr_segs, pos, false);
}

ssize_t sock_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos) {
  return sock_file_io(iocb, iov, nr_segs, pos, true);
}

u32 sock_poll(file* f, poll_table* wait) {
  socket* sock = static_cast<socket*>(f->private_data);
  return sock->ops->poll(f, sock, wait);
}

int sock_mmap(file* f, vm_area_struct* vma) {
  socket* sock = static_cast<socket*>(f->private_data);
  return sock->ops->mmap(f, sock, vma);
}

int sock_fasync(int fd, file* f, int on) {
  socket* sock = static_cast<socket*>(f->private_data);
  struct sock* sk = sock->sk;
  if (!sk) return -EINVAL;
  lock_sock(sk);
  fasync_helper(fd, f, on, &sock->wq->fasync_list);
  sock_valbool_flag(sk, SOCK_FASYNC, sock->wq->fasync_list != nullptr);
  release_sock(sk);
  return 0;
}

ssize_t sock_sendpage(file* f, page* pg, int offset, size_t size, s64*, int more) {
  socket* sock = static_cast<socket*>(f->private_data);
  int flags = ((f->f_flags & O_NONBLOCK) ? static_cast<int>(MSG_DONTWAIT) : 0) | more;
  return kernel_sendpage(sock, pg, offset, size, flags);
}

ssize_t sock_splice_read(file* f, s64* ppos, pipe_inode_info* pipe, size_t len, u32 flags) {
  socket* sock = static_cast<socket*>(f->private_data);
  if (!sock->ops->splice_read) return -EINVAL;
  return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

s32 sock_ioctl(file* f, u32 cmd, u32 arg);

const file_operations socket_file_ops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .aio_read = sock_aio_read,
    .aio_write = sock_aio_write,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .open = sock_no_open,
    .release = sock_close,
    .fasync = sock_fasync,
    .sendpage = sock_sendpage,
    .splice_write = generic_splice_sendpage,
    .splice_read = sock_splice_read,
};

s32 sock_ioctl(file* f, u32 cmd, u32 arg) {
  socket* sock = static_cast<socket*>(f->private_data);
  net* n = &init_net;
  if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) || (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST))
    return dev_ioctl(n, cmd, arg);
  switch (cmd) {
    case FIOSETOWN:
    case SIOCSPGRP: {
      s32 pid;
      if (get_user(pid, arg)) return -EFAULT;
      return f_setown(f, pid, 1);
    }
    case FIOGETOWN:
    case SIOCGPGRP:
      return put_user(f_getown(f), arg);
    case SIOCGIFBR:
    case SIOCSIFBR:
    case SIOCBRADDBR:
    case SIOCBRDELBR:
      return br_ioctl_call(n, cmd, arg);
    case SIOCGIFVLAN:
    case SIOCSIFVLAN:
      return vlan_ioctl_call(n, arg);
    case SIOCADDDLCI:
    case SIOCDELDLCI:
      return dlci_ioctl_call(cmd, arg);
    default:
      break;
  }
  int err = sock->ops->ioctl(sock, cmd, arg);
  if (err == -ENOIOCTLCMD) err = dev_ioctl(n, cmd, arg);
  return err;
}

}  // namespace

// ---- The socket/inode pair ----------------------------------------------------

socket* SOCKET_I(inode* ino) { return &container_of(ino, socket_alloc, vfs_inode)->sock; }
inode* SOCK_INODE(socket* sock) { return &container_of(sock, socket_alloc, sock)->vfs_inode; }

bool is_socket_file(const file* f) { return f && f->f_op == &socket_file_ops; }

int sockets_in_use_total() {
  int sum = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) sum += sockets_in_use[cpu];
  return sum < 0 ? 0 : sum;
}

socket* sock_alloc() {
  if (!sock_mnt) return nullptr;
  inode* ino = new_inode_pseudo(sock_mnt->mnt_sb);
  if (!ino) return nullptr;
  socket* sock = SOCKET_I(ino);
  ino->i_ino = get_next_ino();
  ino->i_mode = S_IFSOCK | 0777;
  ino->i_uid = current_cred()->fsuid;
  ino->i_gid = current_cred()->fsgid;
  ino->i_op = &sockfs_inode_ops;
  count_socket(1);
  return sock;
}

void sock_release(socket* sock) {
  if (sock->ops) {
    module* owner = sock->ops->owner;
    sock->ops->release(sock);
    sock->ops = nullptr;
    module_put(owner);
  }
  if (sock->wq->fasync_list) printk(KERN_ERR "sock_release: fasync list not empty!\n");
  if (test_bit(SOCK_EXTERNALLY_ALLOCATED, &sock->flags)) return;
  count_socket(-1);
  if (!sock->file) {
    iput(SOCK_INODE(sock));
    return;
  }
  sock->file = nullptr;
}

// ---- Registry ------------------------------------------------------------------

int sock_register(const family_ops* ops) {
  if (ops->family < 0 || ops->family >= NPROTO) {
    printk(KERN_CRIT "protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
    return -ENOBUFS;
  }
  int err;
  {
    spin_guard guard(&net_family_lock);
    if (net_families[ops->family]) {
      err = -EEXIST;
    } else {
      smp_wmb();
      net_families[ops->family] = ops;
      err = 0;
    }
  }
  if (!err) printk(KERN_INFO "NET: Registered protocol family %d\n", ops->family);
  return err;
}

void sock_unregister(int family) {
  BUG_ON(family < 0 || family >= NPROTO);
  {
    spin_guard guard(&net_family_lock);
    net_families[family] = nullptr;
  }
  synchronize_sched();
  printk(KERN_INFO "NET: Unregistered protocol family %d\n", family);
}

// ---- Creation --------------------------------------------------------------------

int __sock_create(net* n, int family, int type, int protocol, socket** res, int kern) {
  if (family < 0 || family >= NPROTO) return -EAFNOSUPPORT;
  if (type < 0 || type >= SOCK_MAX) return -EINVAL;
  if (family == AF_INET && type == SOCK_PACKET) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", get_current()->comm);
    }
    family = AF_PACKET;
  }
  socket* sock = sock_alloc();
  if (!sock) {
    if (net_ratelimit()) printk(KERN_WARNING "socket: no more sockets\n");
    return -ENFILE;
  }
  sock->type = static_cast<u16>(type);
  const family_ops* pf = __atomic_load_n(&net_families[family], __ATOMIC_ACQUIRE);
  if (!pf) {
    request_module("net-pf-%d", family);
    pf = __atomic_load_n(&net_families[family], __ATOMIC_ACQUIRE);
  }
  if (!pf || !try_module_get(pf->owner)) {
    sock_release(sock);
    return -EAFNOSUPPORT;
  }
  int err = pf->create(n, sock, protocol, kern);
  if (err < 0) {
    sock->ops = nullptr;
    module_put(pf->owner);
    sock_release(sock);
    return err;
  }
  if (!try_module_get(sock->ops->owner)) {
    sock->ops = nullptr;
    module_put(pf->owner);
    sock_release(sock);
    return -EAFNOSUPPORT;
  }
  module_put(pf->owner);
  *res = sock;
  return 0;
}

int sock_create(int family, int type, int protocol, socket** res) {
  nsproxy* ns = get_current()->nsproxy;
  net* n = ns && ns->net_ns ? ns->net_ns : &init_net;
  return __sock_create(n, family, type, protocol, res, 0);
}

int sock_create_kern(int family, int type, int protocol, socket** res) {
  return __sock_create(&init_net, family, type, protocol, res, 1);
}

int sock_create_lite(int, int type, int, socket** res) {
  socket* sock = sock_alloc();
  if (!sock) {
    *res = nullptr;
    return -ENOMEM;
  }
  sock->type = static_cast<u16>(type);
  *res = sock;
  return 0;
}

file* sock_alloc_file(socket* sock, int flags, const char* dname) {
  if (!dname) dname = sock->sk && sock->sk->sk_prot_creator ? sock->sk->sk_prot_creator->name : "";
  hashed_name name = {0, static_cast<u32>(strlen(dname)), dname};
  path p;
  p.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
  if (!p.dentry) return static_cast<file*>(ERR_PTR(-ENOMEM));
  p.mnt = mntget(sock_mnt);
  d_instantiate(p.dentry, SOCK_INODE(sock));
  SOCK_INODE(sock)->i_fop = &socket_file_ops;
  file* f = alloc_file(&p, FM_READ | FM_WRITE, &socket_file_ops);
  if (IS_ERR(f)) {
    // The inode stays with the socket.
    ihold(p.dentry->d_inode);
    path_put(&p);
    return f;
  }
  sock->file = f;
  f->f_flags = O_RDWR | (static_cast<u32>(flags) & O_NONBLOCK);
  f->private_data = sock;
  return f;
}

int sock_map_fd(socket* sock, int flags) {
  int fd = get_unused_fd_flags(static_cast<u32>(flags));
  if (fd < 0) return fd;
  file* f = sock_alloc_file(sock, flags, nullptr);
  if (IS_ERR(f)) {
    put_unused_fd(static_cast<u32>(fd));
    return static_cast<int>(PTR_ERR(f));
  }
  fd_install(static_cast<u32>(fd), f);
  return fd;
}

socket* sock_from_file(file* f, int* err) {
  if (f->f_op == &socket_file_ops) return static_cast<socket*>(f->private_data);
  *err = -ENOTSOCK;
  return nullptr;
}

socket* sockfd_lookup(int fd, int* err) {
  file* f = fd < 0 ? nullptr : fget(static_cast<u32>(fd));
  if (!f) {
    *err = -EBADF;
    return nullptr;
  }
  socket* sock = sock_from_file(f, err);
  if (!sock) fput(f);
  return sock;
}

socket* sockfd_lookup_light(int fd, int* err, int* fput_needed) {
  *err = -EBADF;
  file* f = fd < 0 ? nullptr : fget_light(static_cast<u32>(fd), fput_needed);
  if (!f) return nullptr;
  socket* sock = sock_from_file(f, err);
  if (sock) return sock;
  fput_light(f, *fput_needed);
  return nullptr;
}

// ---- Send and receive ---------------------------------------------------------------

int sock_sendmsg(socket* sock, msghdr* m, size_t len) {
  kiocb iocb = {};
  init_sync_kiocb(&iocb, nullptr);
  return sock->ops->sendmsg(&iocb, sock, m, len);
}

int sock_recvmsg(socket* sock, msghdr* m, size_t size, int flags) {
  kiocb iocb = {};
  init_sync_kiocb(&iocb, nullptr);
  m->msg_flags = 0;
  if (sock->sk) sock_rps_record_flow(sock->sk);
  return sock->ops->recvmsg(&iocb, sock, m, size, flags);
}

namespace {

// Kernel vectors as vectors of kernel addresses, for the kernel limit.
struct kernel_vectors {
  iovec fast[UIO_FASTIOV];
  iovec* vec = fast;
  bool ok = true;
  kernel_vectors(const kvec* k, size_t num) {
    if (num > UIO_FASTIOV) {
      vec = static_cast<iovec*>(kmalloc(num * sizeof(iovec), GFP_KERNEL));
      if (!vec) {
        ok = false;
        return;
      }
    }
    for (size_t i = 0; i < num; ++i) vec[i] = {__user_copy_kaddr(k[i].iov_base), static_cast<u32>(k[i].iov_len)};
  }
  ~kernel_vectors() {
    if (vec != fast) kfree(vec);
  }
};

}  // namespace

int kernel_sendmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t len) {
  kernel_vectors kv(vec, num);
  if (!kv.ok) return -ENOMEM;
  u32 oldfs = get_fs();
  set_fs(KERNEL_DS);
  m->msg_iov = kv.vec;
  m->msg_iovlen = static_cast<u32>(num);
  int result = sock_sendmsg(sock, m, len);
  set_fs(oldfs);
  return result;
}

int kernel_recvmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t len, int flags) {
  kernel_vectors kv(vec, num);
  if (!kv.ok) return -ENOMEM;
  u32 oldfs = get_fs();
  set_fs(KERNEL_DS);
  m->msg_iov = kv.vec;
  m->msg_iovlen = static_cast<u32>(num);
  int result = sock_recvmsg(sock, m, len, flags);
  set_fs(oldfs);
  return result;
}

int kernel_bind(socket* sock, sockaddr* addr, int addrlen) { return sock->ops->bind(sock, addr, addrlen); }
int kernel_listen(socket* sock, int backlog) { return sock->ops->listen(sock, backlog); }
int kernel_accept(socket* sock, socket** newsock, int flags) {
  socket* ns = sock_alloc();
  *newsock = nullptr;
  if (!ns) return -ENOMEM;
  ns->type = sock->type;
  int err = sock->ops->accept(sock, ns, flags);
  if (err < 0) {
    sock_release(ns);
    return err;
  }
  ns->ops = sock->ops;
  __module_get(ns->ops->owner);
  *newsock = ns;
  return err;
}

int kernel_connect(socket* sock, sockaddr* addr, int addrlen, int flags) {
  return sock->ops->connect(sock, addr, addrlen, flags);
}
int kernel_getsockname(socket* sock, sockaddr* addr, int* addrlen) { return sock->ops->getname(sock, addr, addrlen, 0); }
int kernel_getpeername(socket* sock, sockaddr* addr, int* addrlen) { return sock->ops->getname(sock, addr, addrlen, 1); }
int kernel_sock_shutdown(socket* sock, int how) { return sock->ops->shutdown(sock, how); }

int kernel_sock_ioctl(socket* sock, u32 cmd, u32 arg) {
  u32 oldfs = get_fs();
  set_fs(KERNEL_DS);
  int err = sock->ops->ioctl(sock, cmd, arg);
  set_fs(oldfs);
  return err;
}

int kernel_setsockopt(socket* sock, int level, int optname, const void* optval, u32 optlen) {
  u32 oldfs = get_fs();
  set_fs(KERNEL_DS);
  u32 uval = __user_copy_kaddr(optval);
  int err = level == SOL_SOCKET ? sock_setsockopt(sock, level, optname, uval, optlen)
                                : sock->ops->setsockopt(sock, level, optname, uval, optlen);
  set_fs(oldfs);
  return err;
}

int kernel_getsockopt(socket* sock, int level, int optname, void* optval, u32* optlen) {
  u32 oldfs = get_fs();
  set_fs(KERNEL_DS);
  u32 uval = __user_copy_kaddr(optval);
  u32 ulen = __user_copy_kaddr(optlen);
  int err = level == SOL_SOCKET ? sock_getsockopt(sock, level, optname, uval, ulen)
                                : sock->ops->getsockopt(sock, level, optname, uval, ulen);
  set_fs(oldfs);
  return err;
}

int sock_wake_async(socket* sock, int how, int band) {
  if (!sock || !sock->wq || !sock->wq->fasync_list) return -1;
  socket_wait* wq = sock->wq;
  // Socks name the bare reason; a signal chosen by F_SETSIG carries it
  // with the poll class in si_code.
  band |= __SI_POLL;
  switch (how) {
    case SOCK_WAKE_WAITD:
      if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags)) break;
      kill_fasync(&wq->fasync_list, SIGIO, band);
      break;
    case SOCK_WAKE_SPACE:
      if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags)) break;
      kill_fasync(&wq->fasync_list, SIGIO, band);
      break;
    case SOCK_WAKE_IO:
      kill_fasync(&wq->fasync_list, SIGIO, band);
      break;
    case SOCK_WAKE_URG:
      kill_fasync(&wq->fasync_list, SIGURG, band);
      break;
    default:
      break;
  }
  return 0;
}

// ---- Start-up --------------------------------------------------------------------------

int sock_init() {
  if (sock_mnt) return 0;
  sock_ioctl_hooks_init();
  int err = net_sysctl_init();
  if (err) return err;
  skb_init();
  if (!sock_inode_cachep)
    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_alloc), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, init_once);
  if (!sock_inode_cachep) return -ENOMEM;
  err = register_filesystem(&sock_fs_type);
  if (err) return err;
  sock_mnt = kern_mount(&sock_fs_type);
  if (IS_ERR(sock_mnt)) {
    err = static_cast<int>(PTR_ERR(sock_mnt));
    sock_mnt = nullptr;
    unregister_filesystem(&sock_fs_type);
  }
  return err;
}
core_initcall(sock_init);

ssize_t kernel_sendpage(socket* sock, page* pg, int offset, size_t size, int flags) {
  if (sock->ops->sendpage) return sock->ops->sendpage(sock, pg, offset, size, flags);
  return sock_no_sendpage(sock, pg, offset, size, flags);
}

}  // namespace zelvo
