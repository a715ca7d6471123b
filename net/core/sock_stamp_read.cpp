// The receive time stamp of a sock's last packet, as the families'
// SIOCGSTAMP and SIOCGSTAMPNS ioctls hand it out. Asking for it switches
// stamping on for the packets that follow.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/ktime.h>
#include <zelvo/sock.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

// The stamp to report: -ENOENT when no packet was stamped yet. A zero
// stamp (a packet received before stamping was on) becomes the time now.
int last_stamp(sock* sk, ktime_t* stamp) {
  sock_enable_timestamp(sk, SOCK_TIMESTAMP);
  if (sk->sk_stamp.sec == -1) return -ENOENT;
  if (sk->sk_stamp.sec == 0) sk->sk_stamp = ktime_get_real();
  *stamp = sk->sk_stamp;
  return 0;
}

}  // namespace

int sock_get_timestamp(sock* sk, u32 userstamp) {
  ktime_t stamp;
  int err = last_stamp(sk, &stamp);
  if (err) return err;
  const s32 tv[2] = {stamp.sec, stamp.nsec / 1000};
  return copy_to_user(userstamp, tv, sizeof tv) ? -EFAULT : 0;
}

int sock_get_timestampns(sock* sk, u32 userstamp) {
  ktime_t stamp;
  int err = last_stamp(sk, &stamp);
  if (err) return err;
  const s32 ts[2] = {stamp.sec, stamp.nsec};
  return copy_to_user(userstamp, ts, sizeof ts) ? -EFAULT : 0;
}

}  // namespace zelvo
