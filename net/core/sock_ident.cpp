// Who a sock belongs to, as /proc/net tables and socket diagnostics show
// it: the owner and inode number of its socket's inode. The callback lock
// keeps the socket from being detached (orphaned) while it is read.
#include <zelvo/fs.h>
#include <zelvo/sock.h>
#include <zelvo/socket.h>

namespace zelvo {

kuid_t sock_i_uid(sock* sk) {
  _raw_read_lock_bh(&sk->sk_callback_lock);
  kuid_t uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
  _raw_read_unlock_bh(&sk->sk_callback_lock);
  return uid;
}

unsigned long sock_i_ino(sock* sk) {
  _raw_read_lock_bh(&sk->sk_callback_lock);
  unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
  _raw_read_unlock_bh(&sk->sk_callback_lock);
  return ino;
}

}  // namespace zelvo
