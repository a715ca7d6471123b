// The BSD socket layer: the user-visible socket records of the o32 ABI, the
// `socket` behind every socket descriptor, the operation tables of families
// and socket kinds, and the calls kernel code drives sockets with.
#pragma once

#include <zelvo/rcupdate.h>
#include <zelvo/types.h>
#include <zelvo/uio.h>
#include <zelvo/wait.h>

namespace zelvo {

struct file;
struct inode;
struct kiocb;
struct module;
struct net;
struct page;
struct pipe_inode_info;
struct poll_table;
struct sock;
struct vm_area_struct;
struct fasync_struct;

// ---- Families, types, levels and flags ------------------------------------

inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_UNIX = 1;
inline constexpr int AF_INET = 2;
inline constexpr int AF_BRIDGE = 7;
inline constexpr int AF_NETLINK = 16;
inline constexpr int AF_PACKET = 17;
inline constexpr int NPROTO = 41;  // families 0..40
inline constexpr int PF_NETLINK = AF_NETLINK;

inline constexpr int SOCK_DGRAM = 1;
inline constexpr int SOCK_STREAM = 2;
inline constexpr int SOCK_RAW = 3;
inline constexpr int SOCK_RDM = 4;
inline constexpr int SOCK_SEQPACKET = 5;
inline constexpr int SOCK_PACKET = 10;
inline constexpr int SOCK_MAX = 11;
inline constexpr int SOCK_TYPE_MASK = 0xF;
inline constexpr int SOCK_NONBLOCK = 0x80;
inline constexpr int SOCK_CLOEXEC = 0x80000;

inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SOL_NETLINK = 270;

inline constexpr u32 MSG_OOB = 0x1;
inline constexpr u32 MSG_PEEK = 0x2;
inline constexpr u32 MSG_DONTROUTE = 0x4;
inline constexpr u32 MSG_PROBE = 0x10;  // only look up the route, send nothing
inline constexpr u32 MSG_CTRUNC = 0x8;
inline constexpr u32 MSG_TRUNC = 0x20;
inline constexpr u32 MSG_DONTWAIT = 0x40;
inline constexpr u32 MSG_EOR = 0x80;
inline constexpr u32 MSG_WAITALL = 0x100;
inline constexpr u32 MSG_ERRQUEUE = 0x2000;
inline constexpr u32 MSG_NOSIGNAL = 0x4000;
inline constexpr u32 MSG_MORE = 0x8000;
inline constexpr u32 MSG_WAITFORONE = 0x10000;
inline constexpr u32 MSG_CMSG_CLOEXEC = 0x40000000;

// Control-message types at the socket level.
inline constexpr int SCM_RIGHTS = 1;
inline constexpr int SCM_CREDENTIALS = 2;

// Socket states of the BSD layer.
enum : s32 { SS_FREE = 0, SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING };

// Socket flag bits (socket::flags).
enum : int {
  SOCK_ASYNC_NOSPACE = 0,
  SOCK_ASYNC_WAITDATA = 1,
  SOCK_NOSPACE = 2,
  SOCK_PASSCRED = 3,
  SOCK_PASSSEC = 4,
  SOCK_EXTERNALLY_ALLOCATED = 5,
};

inline constexpr int MAX_SOCK_ADDR = 128;
inline constexpr int SOCK_WAKE_IO = 0, SOCK_WAKE_WAITD = 1, SOCK_WAKE_SPACE = 2, SOCK_WAKE_URG = 3;

// ---- User-visible records (o32) --------------------------------------------

struct sockaddr {
  u16 sa_family;
  char sa_data[14];
};

struct sockaddr_storage {
  u16 ss_family;
  char __data[MAX_SOCK_ADDR - 2];
};
static_assert(sizeof(sockaddr_storage) == 128);

struct user_msghdr {
  u32 msg_name;
  s32 msg_namelen;
  u32 msg_iov;
  u32 msg_iovlen;
  u32 msg_control;
  u32 msg_controllen;
  u32 msg_flags;
};
static_assert(sizeof(user_msghdr) == 28);

struct mmsghdr {
  user_msghdr msg_hdr;
  u32 msg_len;
};
static_assert(sizeof(mmsghdr) == 32);

struct cmsghdr {
  u32 cmsg_len;
  s32 cmsg_level;
  s32 cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);

inline constexpr u32 CMSG_ALIGN(u32 len) { return (len + 3) & ~3u; }
inline constexpr u32 CMSG_LEN(u32 len) { return CMSG_ALIGN(sizeof(cmsghdr)) + len; }
inline constexpr u32 CMSG_SPACE(u32 len) { return CMSG_ALIGN(sizeof(cmsghdr)) + CMSG_ALIGN(len); }

struct ucred {
  u32 pid;
  u32 uid;
  u32 gid;
};
static_assert(sizeof(ucred) == 12);

// ---- Kernel records -----------------------------------------------------------

// A message as the protocols see it: a kernel copy of the address, the
// vectors (user addresses, or kernel ones under the kernel address limit),
// the sender's control data in a kernel copy, and the receiver's control
// buffer as a user address that advances as control messages are put.
struct msghdr {
  void* msg_name;
  int msg_namelen;
  iovec* msg_iov;
  u32 msg_iovlen;
  void* msg_control;    // send: the kernel copy
  u32 msg_control_user;  // receive: where the next control message goes
  u32 msg_controllen;
  u32 msg_flags;
};

struct socket_wait {
  waitqueue_head wait;
  fasync_struct* fasync_list;
  rcu_head rcu;
};

struct socket_ops;

struct socket {
  s32 state;
  u16 type;
  u32 flags;  // SOCK_* bits, changed atomically
  socket_wait* wq;
  file* file;
  sock* sk;
  const socket_ops* ops;
};

struct socket_ops {
  int family;
  module* owner;
  int (*release)(socket* sock);
  int (*bind)(socket* sock, sockaddr* addr, int len);
  int (*connect)(socket* sock, sockaddr* addr, int len, int flags);
  int (*socketpair)(socket* a, socket* b);
  int (*accept)(socket* sock, socket* newsock, int flags);
  int (*getname)(socket* sock, sockaddr* addr, int* len, int peer);
  u32 (*poll)(file* f, socket* sock, poll_table* wait);
  int (*ioctl)(socket* sock, u32 cmd, u32 arg);
  int (*listen)(socket* sock, int backlog);
  int (*shutdown)(socket* sock, int how);
  int (*setsockopt)(socket* sock, int level, int optname, u32 optval, u32 optlen);
  int (*getsockopt)(socket* sock, int level, int optname, u32 optval, u32 optlen);
  int (*sendmsg)(kiocb* iocb, socket* sock, msghdr* m, size_t len);
  int (*recvmsg)(kiocb* iocb, socket* sock, msghdr* m, size_t len, int flags);
  int (*mmap)(file* f, socket* sock, vm_area_struct* vma);
  ssize_t (*sendpage)(socket* sock, page* pg, int offset, size_t size, int flags);
  ssize_t (*splice_read)(socket* sock, s64* ppos, pipe_inode_info* pipe, size_t len, u32 flags);
  int (*set_peek_off)(sock* sk, int val);
};

struct family_ops {
  int family;
  int (*create)(net* n, socket* sock, int protocol, int kern);
  module* owner;
};

// ---- Registry, creation and release ----------------------------------------

int sock_register(const family_ops* ops);
void sock_unregister(int family);

socket* sock_alloc();
int __sock_create(net* n, int family, int type, int protocol, socket** res, int kern);
int sock_create(int family, int type, int protocol, socket** res);
int sock_create_kern(int family, int type, int protocol, socket** res);
int sock_create_lite(int family, int type, int protocol, socket** res);
void sock_release(socket* sock);
file* sock_alloc_file(socket* sock, int flags, const char* dname);
int sock_map_fd(socket* sock, int flags);
socket* sock_from_file(file* f, int* err);
socket* sockfd_lookup(int fd, int* err);
socket* sockfd_lookup_light(int fd, int* err, int* fput_needed);
socket* SOCKET_I(inode* ino);
inode* SOCK_INODE(socket* sock);

int sock_sendmsg(socket* sock, msghdr* m, size_t len);
int sock_recvmsg(socket* sock, msghdr* m, size_t size, int flags);
int kernel_sendmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t len);
int kernel_recvmsg(socket* sock, msghdr* m, kvec* vec, size_t num, size_t len, int flags);
// Sends size bytes of a page at offset through the socket's family, or
// by copying them through sendmsg when the family has no page sender.
ssize_t kernel_sendpage(socket* sock, page* pg, int offset, size_t size, int flags);
int kernel_bind(socket* sock, sockaddr* addr, int addrlen);
int kernel_listen(socket* sock, int backlog);
int kernel_connect(socket* sock, sockaddr* addr, int addrlen, int flags);
// Accepts a connection on a listening kernel socket into a new socket with
// the listener's operations: 0 or an error (*newsock then null).
int kernel_accept(socket* sock, socket** newsock, int flags);
int kernel_getsockname(socket* sock, sockaddr* addr, int* addrlen);
int kernel_getpeername(socket* sock, sockaddr* addr, int* addrlen);
int kernel_sock_shutdown(socket* sock, int how);
int kernel_sock_ioctl(socket* sock, u32 cmd, u32 arg);

// Handlers for the bridge, virtual-LAN and frame-relay socket ioctls. None
// of those drivers is built in: a module loaded on demand installs its
// handler here (null removes it). arg is the caller's user address.
void brioctl_set(int (*hook)(net* n, u32 cmd, u32 arg));
void vlan_ioctl_set(int (*hook)(net* n, u32 arg));
void dlci_ioctl_set(int (*hook)(u32 cmd, u32 arg));
int kernel_setsockopt(socket* sock, int level, int optname, const void* optval, u32 optlen);
int kernel_getsockopt(socket* sock, int level, int optname, void* optval, u32* optlen);

int sock_wake_async(socket* sock, int how, int band);

// The sockets in use, summed over the CPUs (never negative).
int sockets_in_use_total();

// Whether the file is a socket file.
bool is_socket_file(const file* f);

// ---- Messages and vectors ----------------------------------------------------

int move_addr_to_kernel(u32 uaddr, int ulen, sockaddr_storage* kaddr);
int move_addr_to_user(const sockaddr_storage* kaddr, int klen, u32 uaddr, u32 ulen);
// Copies len bytes from the vectors into kdata, consuming them; 0 or -EFAULT.
int memcpy_fromiovec(u8* kdata, iovec* iov, int len);
// Copies len bytes of kdata into the vectors, consuming them; 0 or -EFAULT.
int memcpy_toiovec(iovec* iov, const u8* kdata, int len);
// The same from a byte offset into the vector, leaving the vector as it is.
int memcpy_toiovecend(const iovec* iov, const u8* kdata, int offset, int len);
int memcpy_fromiovecend(u8* kdata, const iovec* iov, int offset, int len);
// The same adding the bytes' sum to *csump (left alone on failure).
int csum_partial_copy_fromiovecend(u8* kdata, const iovec* iov, int offset, int len, u32* csump);
// Fills m from the user's header: the vectors copied into iov (room for
// um->msg_iovlen), each cut so that the total stays a signed 32-bit count;
// a sender's address copied into address, a receiver's name pointed at
// it. The total length, or -EFAULT / the address copy's error.
int verify_iovec(const user_msghdr* um, msghdr* m, iovec* iov, sockaddr_storage* address, int mode);
// Appends a control message to the receiver's buffer; 0 or -EFAULT. A
// buffer too short gets MSG_CTRUNC and what fits of the header.
int put_cmsg(msghdr* m, int level, int type, int len, const void* data);

// ---- Start-up ------------------------------------------------------------------

int sock_init();

}  // namespace zelvo
