// Socket-level options (level 0xFFFF) for every family.
#include <asm/uaccess.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/net_filter.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr int SOCK_MIN_RCVBUF_SET = 2224;
constexpr u32 OVERFLOW_ID = 65534;

void sock_warn_obsolete_bsdism(const char* name) {
  static int warned;
  static char warncomm[TASK_COMM_LEN];
  if (strcmp(warncomm, get_current()->comm) && warned < 5) {
    strcpy(warncomm, get_current()->comm);
    printk(KERN_WARNING "sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
    warned++;
  }
}

void sock_disable_timestamp(sock* sk, u32 flags) {
  bool had = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
  sk->sk_flags &= ~flags;
  bool has = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
  if (had && !has) net_disable_timestamp();
}

int sock_set_timeout(s32* timeo, u32 optval, u32 optlen) {
  s32 tv[2];
  if (optlen < sizeof tv) return -EINVAL;
  if (copy_from_user(tv, optval, sizeof tv)) return -EFAULT;
  if (tv[1] < 0 || tv[1] >= 1000000) return -EDOM;
  if (tv[0] < 0) {
    static int warned;
    static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    *timeo = 0;
    if (warned < 10 && __ratelimit(&rs)) {
      warned++;
      printk(KERN_INFO "sock: %s: `%s' (pid %d) tries to set negative timeout\n", __func__, get_current()->comm,
             get_current()->pid);
    }
    return 0;
  }
  *timeo = MAX_SCHEDULE_TIMEOUT;
  if (tv[0] == 0 && tv[1] == 0) return 0;
  if (tv[0] < MAX_SCHEDULE_TIMEOUT / 1000 - 1) *timeo = tv[0] * 1000 + (tv[1] + 999) / 1000;
  return 0;
}

int sock_bindtodevice(sock* sk, u32 optval, int optlen) {
  if (!capable(CAP_NET_RAW)) return -EPERM;
  if (optlen < 0) return -EINVAL;
  char devname[IFNAMSIZ] = {};
  if (optlen > IFNAMSIZ - 1) optlen = IFNAMSIZ - 1;
  if (copy_from_user(devname, optval, static_cast<u32>(optlen))) return -EFAULT;
  int index = 0;
  if (devname[0]) {
    net_device* dev = dev_get_by_name(sock_net(sk), devname);
    if (!dev) return -ENODEV;
    index = dev->ifindex;
    dev_put(dev);
  }
  lock_sock(sk);
  sk->sk_bound_dev_if = index;
  sk->sk_tx_queue_mapping = -1;
  release_sock(sk);
  return 0;
}

int set_buffer(sock* sk, u32 val, int maxval, bool send) {
  if (maxval >= 0 && val > static_cast<u32>(maxval)) val = static_cast<u32>(maxval);
  if (val > 0x7FFFFFFF / 2) val = 0x7FFFFFFF / 2;
  int size = static_cast<int>(val * 2);
  if (send) {
    sk->user_locks |= SOCK_SNDBUF_LOCK;
    sk->sndbuf = size < SOCK_MIN_SNDBUF ? SOCK_MIN_SNDBUF : size;
    sk->sk_write_space(sk);
  } else {
    sk->user_locks |= SOCK_RCVBUF_LOCK;
    sk->sk_rcvbuf = size < SOCK_MIN_RCVBUF_SET ? SOCK_MIN_RCVBUF_SET : size;
  }
  return 0;
}

// The options that take one int, under the ownership lock.
int set_int_option(socket* sock, struct sock* sk, int optname, int val, u32 optval, u32 optlen) {
  bool valbool = val != 0;
  switch (optname) {
    case SO_DEBUG:
      if (val && !capable(CAP_NET_ADMIN)) return -EACCES;
      sock_valbool_flag(sk, SOCK_DBG, valbool);
      return 0;
    case SO_REUSEADDR: sk->sk_reuse = valbool; return 0;
    case SO_REUSEPORT: sk->sk_reuseport = valbool; return 0;
    case SO_DONTROUTE: sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool); return 0;
    case SO_BROADCAST: sock_valbool_flag(sk, SOCK_BROADCAST, valbool); return 0;
    case SO_SNDBUF: return set_buffer(sk, static_cast<u32>(val), sysctl_wmem_max, true);
    case SO_SNDBUFFORCE:
      if (!capable(CAP_NET_ADMIN)) return -EPERM;
      return set_buffer(sk, static_cast<u32>(val), -1, true);
    case SO_RCVBUF: return set_buffer(sk, static_cast<u32>(val), sysctl_rmem_max, false);
    case SO_RCVBUFFORCE:
      if (!capable(CAP_NET_ADMIN)) return -EPERM;
      return set_buffer(sk, static_cast<u32>(val), -1, false);
    case SO_KEEPALIVE:
      if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM) tcp_set_keepalive(sk, valbool);
      sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
      return 0;
    case SO_OOBINLINE: sock_valbool_flag(sk, SOCK_URGINLINE, valbool); return 0;
    case SO_NO_CHECK: sk->sk_no_check = valbool; return 0;
    case SO_PRIORITY:
      if ((val >= 0 && val <= 6) || capable(CAP_NET_ADMIN)) {
        sk->sk_priority = static_cast<u32>(val);
        return 0;
      }
      return -EPERM;
    case SO_LINGER: {
      s32 ling[2];
      if (optlen < sizeof ling) return -EINVAL;
      if (copy_from_user(ling, optval, sizeof ling)) return -EFAULT;
      if (!ling[0]) {
        sock_reset_flag(sk, SOCK_LINGER);
      } else {
        u32 secs = static_cast<u32>(ling[1]);
        sk->linger_time = secs < static_cast<u32>(MAX_SCHEDULE_TIMEOUT / 1000) ? secs * 1000 : MAX_SCHEDULE_TIMEOUT;
        sock_set_flag(sk, SOCK_LINGER);
      }
      return 0;
    }
    case SO_BSDCOMPAT: sock_warn_obsolete_bsdism("setsockopt"); return 0;
    case SO_PASSCRED:
      if (valbool) set_bit(SOCK_PASSCRED, &sock->flags);
      else clear_bit(SOCK_PASSCRED, &sock->flags);
      return 0;
    case SO_PASSSEC:
      if (valbool) set_bit(SOCK_PASSSEC, &sock->flags);
      else clear_bit(SOCK_PASSSEC, &sock->flags);
      return 0;
    case SO_TIMESTAMP:
    case SO_TIMESTAMPNS:
      if (valbool) {
        if (optname == SO_TIMESTAMP) sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
        else sock_set_flag(sk, SOCK_RCVTSTAMPNS);
        sock_set_flag(sk, SOCK_RCVTSTAMP);
        sock_enable_timestamp(sk, SOCK_TIMESTAMP);
      } else {
        sock_reset_flag(sk, SOCK_RCVTSTAMP);
        sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
      }
      return 0;
    case SO_TIMESTAMPING: {
      if (val & ~0x7F) return -EINVAL;
      sock_valbool_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE, val & 0x1);
      sock_valbool_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE, val & 0x2);
      sock_valbool_flag(sk, SOCK_TIMESTAMPING_RX_HARDWARE, val & 0x4);
      if (val & 0x8) sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
      else sock_disable_timestamp(sk, 1u << SOCK_TIMESTAMPING_RX_SOFTWARE);
      sock_valbool_flag(sk, SOCK_TIMESTAMPING_SOFTWARE, val & 0x10);
      sock_valbool_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE, val & 0x20);
      sock_valbool_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE, val & 0x40);
      return 0;
    }
    case SO_RCVLOWAT:
      if (val < 0) val = 0x7FFFFFFF;
      sk->rcvlowat = val ? val : 1;
      return 0;
    case SO_RCVTIMEO: return sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen);
    case SO_SNDTIMEO: return sock_set_timeout(&sk->sk_sndtimeo, optval, optlen);
    case SO_ATTACH_FILTER: {
      if (optlen != sizeof(sock_fprog)) return -EINVAL;
      sock_fprog fprog;
      if (copy_from_user(&fprog, optval, sizeof fprog)) return -EFAULT;
      return sk_attach_filter(&fprog, sk);
    }
    case SO_DETACH_FILTER: return sk_detach_filter(sk);
    case SO_LOCK_FILTER:
      if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool) return -EPERM;
      sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
      return 0;
    case SO_MARK:
      if (!capable(CAP_NET_ADMIN)) return -EPERM;
      sk->sk_mark = static_cast<u32>(val);
      return 0;
    case SO_RXQ_OVFL: sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool); return 0;
    case SO_WIFI_STATUS: sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool); return 0;
    case SO_PEEK_OFF:
      if (!sock->ops->set_peek_off) return -EOPNOTSUPP;
      sock->ops->set_peek_off(sk, val);
      return 0;
    case SO_NOFCS: sock_valbool_flag(sk, SOCK_NOFCS, valbool); return 0;
    default: return -ENOPROTOOPT;
  }
}

}  // namespace

void sock_enable_timestamp(sock* sk, sock_flags flag) {
  if (sock_flag(sk, flag)) return;
  bool had = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
  sock_set_flag(sk, flag);
  if (!had) net_enable_timestamp();
}

int sock_setsockopt(socket* sock, int, int optname, u32 optval, u32 optlen) {
  struct sock* sk = sock->sk;
  if (optname == SO_BINDTODEVICE) return sock_bindtodevice(sk, optval, static_cast<int>(optlen));
  if (optlen < sizeof(int)) return -EINVAL;
  s32 val;
  if (get_user(val, optval)) return -EFAULT;
  lock_sock(sk);
  int ret = set_int_option(sock, sk, optname, val, optval, optlen);
  release_sock(sk);
  return ret;
}

namespace {

// The value of a read option into v (its natural size in *lv); 0, a
// negative error, or 1 when the option wrote its answer itself.
int get_option(socket* sock, struct sock* sk, int optname, u8* v, int* lv, u32 optval, u32 optlen, s32 len) {
  s32 val = 0;
  *lv = sizeof(s32);
  switch (optname) {
    case SO_DEBUG: val = sock_flag(sk, SOCK_DBG); break;
    case SO_DONTROUTE: val = sock_flag(sk, SOCK_LOCALROUTE); break;
    case SO_BROADCAST: val = sock_flag(sk, SOCK_BROADCAST); break;
    case SO_SNDBUF: val = sk->sndbuf; break;
    case SO_RCVBUF: val = sk->sk_rcvbuf; break;
    case SO_REUSEADDR: val = sk->sk_reuse; break;
    case SO_REUSEPORT: val = sk->sk_reuseport; break;
    case SO_KEEPALIVE: val = sock_flag(sk, SOCK_KEEPOPEN); break;
    case SO_TYPE: val = static_cast<s32>(sk->sk_type); break;
    case SO_PROTOCOL: val = static_cast<s32>(sk->sk_protocol); break;
    case SO_DOMAIN: val = sk->sk_family; break;
    case SO_ERROR:
      val = -sock_error(sk);
      if (!val) val = __atomic_exchange_n(&sk->err_soft, 0, __ATOMIC_RELAXED);
      break;
    case SO_OOBINLINE: val = sock_flag(sk, SOCK_URGINLINE); break;
    case SO_NO_CHECK: val = sk->sk_no_check; break;
    case SO_PRIORITY: val = static_cast<s32>(sk->sk_priority); break;
    case SO_LINGER: {
      s32 ling[2] = {sock_flag(sk, SOCK_LINGER), static_cast<s32>(sk->linger_time / 1000)};
      memcpy(v, ling, sizeof ling);
      *lv = sizeof ling;
      return 0;
    }
    case SO_BSDCOMPAT: sock_warn_obsolete_bsdism("getsockopt"); break;
    case SO_TIMESTAMP: val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS); break;
    case SO_TIMESTAMPNS: val = sock_flag(sk, SOCK_RCVTSTAMPNS); break;
    case SO_TIMESTAMPING:
      val = sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE) | sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE) << 1 |
            sock_flag(sk, SOCK_TIMESTAMPING_RX_HARDWARE) << 2 | sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE) << 3 |
            sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE) << 4 | sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE) << 5 |
            sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE) << 6;
      break;
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
      s32 t = optname == SO_RCVTIMEO ? sk->sk_rcvtimeo : sk->sk_sndtimeo;
      s32 tv[2] = {0, 0};
      if (t != MAX_SCHEDULE_TIMEOUT) tv[0] = t / 1000, tv[1] = (t % 1000) * 1000;
      memcpy(v, tv, sizeof tv);
      *lv = sizeof tv;
      return 0;
    }
    case SO_RCVLOWAT: val = sk->rcvlowat; break;
    case SO_SNDLOWAT: val = 1; break;
    case SO_PASSCRED: val = test_bit(SOCK_PASSCRED, &sock->flags); break;
    case SO_PASSSEC: val = test_bit(SOCK_PASSSEC, &sock->flags); break;
    case SO_PEERCRED: {
      ucred peer = {0, 0xFFFFFFFF, 0xFFFFFFFF};
      if (sk->sk_peer_pid) peer.pid = static_cast<u32>(pid_vnr(sk->sk_peer_pid));
      if (sk->sk_peer_cred) peer.uid = sk->sk_peer_cred->euid.val, peer.gid = sk->sk_peer_cred->egid.val;
      if (peer.uid == 0xFFFFFFFF) peer.uid = OVERFLOW_ID;
      if (peer.gid == 0xFFFFFFFF) peer.gid = OVERFLOW_ID;
      memcpy(v, &peer, sizeof peer);
      *lv = sizeof peer;
      return 0;
    }
    case SO_PEERNAME: {
      sockaddr_storage address;
      int alen = 0;
      if (sock->ops->getname(sock, reinterpret_cast<sockaddr*>(&address), &alen, 2)) return -ENOTCONN;
      if (len > alen) return -EINVAL;
      if (copy_to_user(optval, &address, static_cast<u32>(len))) return -EFAULT;
      if (put_user(len, optlen)) return -EFAULT;
      return 1;
    }
    case SO_ACCEPTCONN: val = sk->sk_state == TCP_LISTEN; break;
    case SO_MARK: val = static_cast<s32>(sk->sk_mark); break;
    case SO_RXQ_OVFL: val = sock_flag(sk, SOCK_RXQ_OVFL); break;
    case SO_WIFI_STATUS: val = sock_flag(sk, SOCK_WIFI_STATUS); break;
    case SO_PEEK_OFF:
      if (!sock->ops->set_peek_off) return -EOPNOTSUPP;
      val = sk->sk_peek_off;
      break;
    case SO_NOFCS: val = sock_flag(sk, SOCK_NOFCS); break;
    case SO_LOCK_FILTER: val = sock_flag(sk, SOCK_FILTER_LOCKED); break;
    case SO_GET_FILTER: {
      int ret = sk_get_filter(sk, optval, static_cast<u32>(len));
      if (ret < 0) return ret;
      if (put_user(static_cast<s32>(ret), optlen)) return -EFAULT;
      return 1;
    }
    case SO_BINDTODEVICE: {
      if (!sk->sk_bound_dev_if) {
        if (put_user(0, optlen)) return -EFAULT;
        return 1;
      }
      if (len < IFNAMSIZ) return -EINVAL;
      char name[IFNAMSIZ];
      if (netdev_get_name(sock_net(sk), name, sk->sk_bound_dev_if)) return -ENODEV;
      s32 n = static_cast<s32>(strlen(name)) + 1;
      if (copy_to_user(optval, name, static_cast<u32>(n))) return -EFAULT;
      if (put_user(n, optlen)) return -EFAULT;
      return 1;
    }
    default: return -ENOPROTOOPT;
  }
  memcpy(v, &val, sizeof val);
  return 0;
}

}  // namespace

int sock_getsockopt(socket* sock, int, int optname, u32 optval, u32 optlen) {
  s32 len;
  if (get_user(len, optlen)) return -EFAULT;
  if (len < 0) return -EINVAL;
  alignas(8) u8 v[16] = {};
  int lv = 0;
  int ret = get_option(sock, sock->sk, optname, v, &lv, optval, optlen, len);
  if (ret < 0) return ret;
  if (ret == 1) return 0;
  if (len > lv) len = lv;
  if (copy_to_user(optval, v, static_cast<u32>(len))) return -EFAULT;
  if (put_user(len, optlen)) return -EFAULT;
  return 0;
}

}  // namespace zelvo
