// The socket system calls of the o32 interface and the socketcall
// multiplexer: address and message-header copying, single and multiple
// message sends and receives.
#include <asm/uaccess.h>
#include <zelvo/net_util.h>
#include <zelvo/open_calls.h>
#include <zelvo/bitmap.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/hrtimer.h>
#include <zelvo/module.h>
#include <zelvo/net_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>
#include <zelvo/socket.h>
#include <zelvo/socket_calls.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

int move_addr_to_kernel(u32 uaddr, int ulen, sockaddr_storage* kaddr) {
  if (static_cast<u32>(ulen) > sizeof(sockaddr_storage)) return -EINVAL;
  if (ulen == 0) return 0;
  if (copy_from_user(kaddr, uaddr, static_cast<u32>(ulen))) return -EFAULT;
  return 0;
}

int move_addr_to_user(const sockaddr_storage* kaddr, int klen, u32 uaddr, u32 ulen) {
  s32 len;
  if (get_user(len, ulen)) return -EFAULT;
  if (len > klen) len = klen;
  if (static_cast<u32>(len) > sizeof(sockaddr_storage)) return -EINVAL;
  if (len && copy_to_user(uaddr, kaddr, static_cast<u32>(len))) return -EFAULT;
  return put_user(static_cast<s32>(klen), ulen);
}

namespace {

// The socket behind a descriptor for the length of one call.
struct fd_socket {
  socket* sock;
  int err = 0;
  int fput_needed = 0;
  explicit fd_socket(int fd) { sock = sockfd_lookup_light(fd, &err, &fput_needed); }
  ~fd_socket() {
    if (sock) fput_light(sock->file, fput_needed);
  }
  fd_socket(const fd_socket&) = delete;
  fd_socket& operator=(const fd_socket&) = delete;
};

constexpr u32 INT_MAX_U = 0x7FFFFFFF;

bool bad_type_flags(int type) { return type & ~(SOCK_TYPE_MASK | SOCK_NONBLOCK | SOCK_CLOEXEC); }

int file_dontwait(const socket* sock) { return (sock->file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0; }

}  // namespace

s32 sys_socket(s32 family, s32 type, s32 protocol) {
  if (bad_type_flags(type)) return -EINVAL;
  socket* sock;
  int err = sock_create(family, type & SOCK_TYPE_MASK, protocol, &sock);
  if (err < 0) return err;
  int fd = sock_map_fd(sock, type & (SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (fd < 0) sock_release(sock);
  return fd;
}

s32 sys_socketpair(s32 family, s32 type, s32 protocol, u32 usockvec) {
  if (bad_type_flags(type)) return -EINVAL;
  int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
  socket* sock1;
  socket* sock2;
  int err = sock_create(family, type & SOCK_TYPE_MASK, protocol, &sock1);
  if (err < 0) return err;
  err = sock_create(family, type & SOCK_TYPE_MASK, protocol, &sock2);
  if (err < 0) {
    sock_release(sock1);
    return err;
  }
  err = sock1->ops->socketpair(sock1, sock2);
  if (err < 0) {
    sock_release(sock2);
    sock_release(sock1);
    return err;
  }
  int fd1 = get_unused_fd_flags(static_cast<u32>(flags));
  int fd2 = fd1 < 0 ? fd1 : get_unused_fd_flags(static_cast<u32>(flags));
  if (fd2 < 0) {
    if (fd1 >= 0) put_unused_fd(static_cast<u32>(fd1));
    sock_release(sock2);
    sock_release(sock1);
    return fd2;
  }
  file* f1 = sock_alloc_file(sock1, flags, nullptr);
  if (IS_ERR(f1)) {
    put_unused_fd(static_cast<u32>(fd1));
    put_unused_fd(static_cast<u32>(fd2));
    sock_release(sock2);
    sock_release(sock1);
    return static_cast<s32>(PTR_ERR(f1));
  }
  file* f2 = sock_alloc_file(sock2, flags, nullptr);
  if (IS_ERR(f2)) {
    put_unused_fd(static_cast<u32>(fd1));
    put_unused_fd(static_cast<u32>(fd2));
    fput(f1);
    sock_release(sock2);
    return static_cast<s32>(PTR_ERR(f2));
  }
  fd_install(static_cast<u32>(fd1), f1);
  fd_install(static_cast<u32>(fd2), f2);
  s32 fds[2] = {fd1, fd2};
  if (copy_to_user(usockvec, fds, sizeof fds)) {
    sys_close(static_cast<u32>(fd2));
    sys_close(static_cast<u32>(fd1));
    return -EFAULT;
  }
  return 0;
}

s32 sys_bind(s32 fd, u32 umyaddr, s32 addrlen) {
  fd_socket s(fd);
  if (!s.sock) return s.err;
  sockaddr_storage address;
  int err = move_addr_to_kernel(umyaddr, addrlen, &address);
  if (err) return err;
  return s.sock->ops->bind(s.sock, reinterpret_cast<sockaddr*>(&address), addrlen);
}

s32 sys_listen(s32 fd, s32 backlog) {
  fd_socket s(fd);
  if (!s.sock) return s.err;
  u32 somaxconn = static_cast<u32>(sock_net(s.sock->sk)->core.sysctl_somaxconn);
  if (static_cast<u32>(backlog) > somaxconn) backlog = static_cast<s32>(somaxconn);
  return s.sock->ops->listen(s.sock, backlog);
}

s32 sys_accept4(s32 fd, u32 upeer_sockaddr, u32 upeer_addrlen, s32 flags) {
  if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) return -EINVAL;
  fd_socket s(fd);
  if (!s.sock) return s.err;
  socket* newsock = sock_alloc();
  if (!newsock) return -ENFILE;
  newsock->type = s.sock->type;
  newsock->ops = s.sock->ops;
  __module_get(newsock->ops->owner);
  int newfd = get_unused_fd_flags(static_cast<u32>(flags));
  if (newfd < 0) {
    sock_release(newsock);
    return newfd;
  }
  file* newfile = sock_alloc_file(newsock, flags, s.sock->sk ? s.sock->sk->sk_prot_creator->name : "");
  if (IS_ERR(newfile)) {
    put_unused_fd(static_cast<u32>(newfd));
    sock_release(newsock);
    return static_cast<s32>(PTR_ERR(newfile));
  }
  int err = s.sock->ops->accept(s.sock, newsock, static_cast<int>(s.sock->file->f_flags));
  if (err >= 0 && upeer_sockaddr) {
    sockaddr_storage address;
    int len;
    if (newsock->ops->getname(newsock, reinterpret_cast<sockaddr*>(&address), &len, 2) < 0) err = -ECONNABORTED;
    else err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
  }
  if (err < 0) {
    fput(newfile);
    put_unused_fd(static_cast<u32>(newfd));
    return err;
  }
  fd_install(static_cast<u32>(newfd), newfile);
  return newfd;
}

s32 sys_accept(s32 fd, u32 upeer_sockaddr, u32 upeer_addrlen) { return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0); }

s32 sys_connect(s32 fd, u32 uservaddr, s32 addrlen) {
  fd_socket s(fd);
  if (!s.sock) return s.err;
  sockaddr_storage address;
  int err = move_addr_to_kernel(uservaddr, addrlen, &address);
  if (err) return err;
  return s.sock->ops->connect(s.sock, reinterpret_cast<sockaddr*>(&address), addrlen,
                              static_cast<int>(s.sock->file->f_flags));
}

namespace {

s32 getname(s32 fd, u32 usockaddr, u32 usockaddr_len, int peer) {
  fd_socket s(fd);
  if (!s.sock) return s.err;
  sockaddr_storage address;
  int len = 0;
  int err = s.sock->ops->getname(s.sock, reinterpret_cast<sockaddr*>(&address), &len, peer);
  if (err) return err;
  return move_addr_to_user(&address, len, usockaddr, usockaddr_len);
}

}  // namespace

s32 sys_getsockname(s32 fd, u32 usockaddr, u32 usockaddr_len) { return getname(fd, usockaddr, usockaddr_len, 0); }
s32 sys_getpeername(s32 fd, u32 usockaddr, u32 usockaddr_len) { return getname(fd, usockaddr, usockaddr_len, 1); }

s32 sys_sendto(s32 fd, u32 buff, u32 len, u32 flags, u32 addr, s32 addr_len) {
  if (len > INT_MAX_U) len = INT_MAX_U;
  fd_socket s(fd);
  if (!s.sock) return s.err;
  iovec iov = {buff, len};
  sockaddr_storage address;
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (addr) {
    int err = move_addr_to_kernel(addr, addr_len, &address);
    if (err < 0) return err;
    m.msg_name = &address;
    m.msg_namelen = addr_len;
  }
  flags |= static_cast<u32>(file_dontwait(s.sock));
  m.msg_flags = flags;
  return sock_sendmsg(s.sock, &m, len);
}

s32 sys_send(s32 fd, u32 buff, u32 len, u32 flags) { return sys_sendto(fd, buff, len, flags, 0, 0); }

s32 sys_recvfrom(s32 fd, u32 ubuf, u32 size, u32 flags, u32 addr, u32 addr_len) {
  if (size > INT_MAX_U) size = INT_MAX_U;
  fd_socket s(fd);
  if (!s.sock) return s.err;
  iovec iov = {ubuf, size};
  sockaddr_storage address;
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_name = &address;
  m.msg_namelen = sizeof address;
  flags |= static_cast<u32>(file_dontwait(s.sock));
  int err = sock_recvmsg(s.sock, &m, size, static_cast<int>(flags));
  if (err >= 0 && addr) {
    int err2 = move_addr_to_user(&address, m.msg_namelen, addr, addr_len);
    if (err2 < 0) err = err2;
  }
  return err;
}

s32 sys_recv(s32 fd, u32 ubuf, u32 size, u32 flags) { return sys_recvfrom(fd, ubuf, size, flags, 0, 0); }

s32 sys_setsockopt(s32 fd, s32 level, s32 optname, u32 optval, s32 optlen) {
  if (optlen < 0) return -EINVAL;
  fd_socket s(fd);
  if (!s.sock) return s.err;
  if (level == SOL_SOCKET) return sock_setsockopt(s.sock, level, optname, optval, static_cast<u32>(optlen));
  return s.sock->ops->setsockopt(s.sock, level, optname, optval, static_cast<u32>(optlen));
}

s32 sys_getsockopt(s32 fd, s32 level, s32 optname, u32 optval, u32 optlen) {
  fd_socket s(fd);
  if (!s.sock) return s.err;
  if (level == SOL_SOCKET) return sock_getsockopt(s.sock, level, optname, optval, optlen);
  return s.sock->ops->getsockopt(s.sock, level, optname, optval, optlen);
}

s32 sys_shutdown(s32 fd, s32 how) {
  fd_socket s(fd);
  if (!s.sock) return s.err;
  return s.sock->ops->shutdown(s.sock, how);
}

// ---- Messages ------------------------------------------------------------------------

namespace {

constexpr u32 CTL_STACK = 32;

// The vectors of a message header copied in: a stack array for a few,
// heap memory for more.
struct msg_vectors {
  iovec fast[UIO_FASTIOV];
  iovec* vec = fast;
  ~msg_vectors() {
    if (vec != fast) kfree(vec);
  }
  // Room for the header's vectors, filled with the message by
  // verify_iovec: the total length, or -EMSGSIZE, -ENOMEM, -EFAULT.
  int fetch(const user_msghdr& h, msghdr* m, sockaddr_storage* address, int mode) {
    if (h.msg_iovlen > UIO_MAXIOV) return -EMSGSIZE;
    if (h.msg_iovlen > UIO_FASTIOV) {
      vec = static_cast<iovec*>(kmalloc(h.msg_iovlen * sizeof(iovec), GFP_KERNEL));
      if (!vec) return -ENOMEM;
    }
    return verify_iovec(&h, m, vec, address, mode);
  }
};

// Where the previous message of a multiple send went.
struct used_address {
  sockaddr_storage name;
  u32 name_len = 0xFFFFFFFF;
};

s32 __sys_sendmsg(socket* sock, u32 umsg, u32 flags, used_address* used) {
  user_msghdr h;
  if (copy_from_user(&h, umsg, sizeof h)) return -EFAULT;
  msg_vectors vectors;
  sockaddr_storage address;
  msghdr m = {};
  int err = vectors.fetch(h, &m, &address, VERIFY_READ);
  if (err < 0) return err;
  u32 total = static_cast<u32>(err);
  err = 0;
  if (h.msg_controllen > INT_MAX_U) return -ENOBUFS;
  alignas(8) u8 ctl[CTL_STACK];
  u8* ctl_buf = ctl;
  if (h.msg_controllen > CTL_STACK) {
    ctl_buf = static_cast<u8*>(sock_kmalloc(sock->sk, static_cast<int>(h.msg_controllen), GFP_KERNEL));
    if (!ctl_buf) return -ENOBUFS;
  }
  if (h.msg_controllen) {
    if (copy_from_user(ctl_buf, h.msg_control, h.msg_controllen)) err = -EFAULT;
    m.msg_control = ctl_buf;
    m.msg_controllen = h.msg_controllen;
  }
  if (!err) {
    m.msg_flags = flags | static_cast<u32>(file_dontwait(sock));
    if (used && m.msg_name && used->name_len == static_cast<u32>(m.msg_namelen) &&
        !memcmp(&used->name, m.msg_name, used->name_len)) {
      err = sock_sendmsg(sock, &m, total);
    } else {
      err = sock_sendmsg(sock, &m, total);
      if (used && err >= 0) {
        used->name_len = static_cast<u32>(m.msg_namelen);
        if (m.msg_name) memcpy(&used->name, m.msg_name, used->name_len);
      }
    }
  }
  if (ctl_buf != ctl) sock_kfree_s(sock->sk, ctl_buf, static_cast<int>(h.msg_controllen));
  return err;
}

s32 __sys_recvmsg(socket* sock, u32 umsg, u32 flags) {
  user_msghdr h;
  if (copy_from_user(&h, umsg, sizeof h)) return -EFAULT;
  msg_vectors vectors;
  sockaddr_storage address;
  msghdr m = {};
  u32 uaddr = h.msg_name;
  int err = vectors.fetch(h, &m, &address, VERIFY_WRITE);
  if (err < 0) return err;
  u32 total = static_cast<u32>(err);
  if (m.msg_name) m.msg_namelen = sizeof address;
  m.msg_control_user = h.msg_control;
  m.msg_controllen = h.msg_controllen;
  u32 cmsg_start = h.msg_control;
  flags |= static_cast<u32>(file_dontwait(sock));
  err = sock_recvmsg(sock, &m, total, static_cast<int>(flags));
  m.msg_flags |= flags & MSG_CMSG_CLOEXEC;
  if (err < 0) return err;
  int len = err;
  if (uaddr && m.msg_name) {
    err = move_addr_to_user(&address, m.msg_namelen, uaddr, umsg + offsetof(user_msghdr, msg_namelen));
    if (err < 0) return err;
  }
  if (put_user(m.msg_flags, umsg + offsetof(user_msghdr, msg_flags))) return -EFAULT;
  if (put_user(m.msg_control_user - cmsg_start, umsg + offsetof(user_msghdr, msg_controllen))) return -EFAULT;
  return len;
}

}  // namespace

s32 sys_sendmsg(s32 fd, u32 msg, u32 flags) {
  fd_socket s(fd);
  if (!s.sock) return s.err;
  return __sys_sendmsg(s.sock, msg, flags, nullptr);
}

s32 sys_recvmsg(s32 fd, u32 msg, u32 flags) {
  fd_socket s(fd);
  if (!s.sock) return s.err;
  return __sys_recvmsg(s.sock, msg, flags);
}

s32 sys_sendmmsg(s32 fd, u32 mmsg, u32 vlen, u32 flags) {
  if (vlen > UIO_MAXIOV) vlen = UIO_MAXIOV;
  fd_socket s(fd);
  if (!s.sock) return s.err;
  used_address used;
  u32 sent = 0;
  s32 err = 0;
  for (; sent < vlen; ++sent) {
    u32 entry = mmsg + sent * sizeof(mmsghdr);
    err = __sys_sendmsg(s.sock, entry, flags, &used);
    if (err < 0) break;
    if (put_user(static_cast<u32>(err), entry + offsetof(mmsghdr, msg_len))) {
      err = -EFAULT;
      break;
    }
  }
  return sent ? static_cast<s32>(sent) : (err < 0 ? err : 0);
}

s32 sys_recvmmsg(s32 fd, u32 mmsg, u32 vlen, u32 flags, u32 utimeout) {
  timespec timeout = {};
  timespec end = {};
  if (utimeout) {
    s32 t[2];
    if (copy_from_user(t, utimeout, sizeof t)) return -EFAULT;
    if (t[0] < 0 || t[1] < 0 || t[1] >= 1000000000) return -EINVAL;
    timeout = {t[0], t[1]};
    ktime_get_ts(&end);
    end = timespec_add(end, timeout);
  }
  fd_socket s(fd);
  if (!s.sock) return s.err;
  s32 err = sock_error(s.sock->sk);
  if (err) return err;
  u32 received = 0;
  u32 call_flags = flags & ~MSG_WAITFORONE;
  while (received < vlen) {
    u32 entry = mmsg + received * sizeof(mmsghdr);
    err = __sys_recvmsg(s.sock, entry, call_flags);
    if (err < 0) break;
    if (put_user(static_cast<u32>(err), entry + offsetof(mmsghdr, msg_len))) {
      err = -EFAULT;
      break;
    }
    ++received;
    err = 0;
    if (flags & MSG_WAITFORONE) call_flags |= MSG_DONTWAIT;
    if (utimeout) {
      timespec now;
      ktime_get_ts(&now);
      timeout = timespec_sub(end, now);
      if (timeout.tv_sec < 0) {
        timeout = {0, 0};
        break;
      }
      if (timeout.tv_sec == 0 && timeout.tv_nsec == 0) break;
    }
    // Out-of-band data ends the batch.
    u32 mflags = 0;
    if (!get_user(mflags, entry + offsetof(user_msghdr, msg_flags)) && (mflags & MSG_OOB)) break;
  }
  s32 result;
  if (err == 0) {
    result = static_cast<s32>(received);
  } else if (received) {
    if (err != -EAGAIN) s.sock->sk->sk_err = -err;
    result = static_cast<s32>(received);
  } else {
    result = err;
  }
  if (utimeout && result > 0) {
    s32 t[2] = {static_cast<s32>(timeout.tv_sec), static_cast<s32>(timeout.tv_nsec)};
    if (copy_to_user(utimeout, t, sizeof t)) result = -EFAULT;
  }
  return result;
}

// ---- socketcall --------------------------------------------------------------------------

namespace {

// Bytes of arguments per call number.
constexpr u8 nargs[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12, 16, 20, 16};

}  // namespace

s32 sys_socketcall(s32 call, u32 args) {
  if (call < 1 || call > 20) return -EINVAL;
  u32 len = nargs[call];
  if (len > 6 * sizeof(u32)) return -EINVAL;
  u32 a[6] = {};
  if (copy_from_user(a, args, len)) return -EFAULT;
  auto i = [&](int n) { return static_cast<s32>(a[n]); };
  switch (call) {
    case 1: return sys_socket(i(0), i(1), i(2));
    case 2: return sys_bind(i(0), a[1], i(2));
    case 3: return sys_connect(i(0), a[1], i(2));
    case 4: return sys_listen(i(0), i(1));
    case 5: return sys_accept4(i(0), a[1], a[2], 0);
    case 6: return sys_getsockname(i(0), a[1], a[2]);
    case 7: return sys_getpeername(i(0), a[1], a[2]);
    case 8: return sys_socketpair(i(0), i(1), i(2), a[3]);
    case 9: return sys_sendto(i(0), a[1], a[2], a[3], 0, 0);
    case 10: return sys_recvfrom(i(0), a[1], a[2], a[3], 0, 0);
    case 11: return sys_sendto(i(0), a[1], a[2], a[3], a[4], i(5));
    case 12: return sys_recvfrom(i(0), a[1], a[2], a[3], a[4], a[5]);
    case 13: return sys_shutdown(i(0), i(1));
    case 14: return sys_setsockopt(i(0), i(1), i(2), a[3], i(4));
    case 15: return sys_getsockopt(i(0), i(1), i(2), a[3], a[4]);
    case 16: return sys_sendmsg(i(0), a[1], a[2]);
    case 17: return sys_recvmsg(i(0), a[1], a[2]);
    case 18: return sys_accept4(i(0), a[1], a[2], i(3));
    case 19: return sys_recvmmsg(i(0), a[1], a[2], a[3], a[4]);
    case 20: return sys_sendmmsg(i(0), a[1], a[2], a[3]);
    default: return -EINVAL;
  }
}

}  // namespace zelvo
