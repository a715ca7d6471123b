// Receive time stamps and drop counts as control messages of a receive,
// and the transmit stamps a sock asks for on the packets it sends.
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>
#include <zelvo/socket.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

timespec to_timespec(ktime_t t) { return timespec{t.sec, t.nsec}; }

// The three stamps of SO_TIMESTAMPING, each as the sock asks to see it:
// software, hardware converted to system time, raw hardware.
bool fill_timestamping(const sock* sk, const sk_buff* skb, timespec ts[3]) {
  bool any = false;
  if (!ktime_is_zero(skb->tstamp) && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE)) {
    ts[0] = to_timespec(skb->tstamp);
    any = true;
  }
  const skb_shared_hwtstamps* hw = &skb_shinfo(skb)->hwtstamps;
  if (!ktime_is_zero(hw->syststamp) && sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE)) {
    ts[1] = to_timespec(hw->syststamp);
    any = true;
  }
  if (!ktime_is_zero(hw->hwtstamp) && sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE)) {
    ts[2] = to_timespec(hw->hwtstamp);
    any = true;
  }
  return any;
}

}  // namespace

void __sock_recv_timestamp(msghdr* m, sock* sk, sk_buff* skb) {
  if (sock_flag(sk, SOCK_RCVTSTAMP)) {
    if (ktime_is_zero(skb->tstamp)) skb->tstamp = ktime_get_real();
    if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
      timespec ts = to_timespec(skb->tstamp);
      put_cmsg(m, SOL_SOCKET, SO_TIMESTAMPNS, sizeof ts, &ts);
    } else {
      timeval tv = {skb->tstamp.sec, skb->tstamp.nsec / 1000};
      put_cmsg(m, SOL_SOCKET, SO_TIMESTAMP, sizeof tv, &tv);
    }
  }
  timespec ts[3] = {};
  if (fill_timestamping(sk, skb, ts)) put_cmsg(m, SOL_SOCKET, SO_TIMESTAMPING, sizeof ts, ts);
}

void __sock_recv_ts_and_drops(msghdr* m, sock* sk, sk_buff* skb) {
  const skb_shared_hwtstamps* hw = &skb_shinfo(skb)->hwtstamps;
  bool wanted = sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE) ||
                (!ktime_is_zero(skb->tstamp) && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE)) ||
                (!ktime_is_zero(hw->hwtstamp) && sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE)) ||
                (!ktime_is_zero(hw->syststamp) && sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE));
  if (wanted) __sock_recv_timestamp(m, sk, skb);
  else sk->sk_stamp = skb->tstamp;
  if (sock_flag(sk, SOCK_RXQ_OVFL) && skb->dropcount) {
    u32 drops = skb->dropcount;
    put_cmsg(m, SOL_SOCKET, SO_RXQ_OVFL, sizeof drops, &drops);
  }
}

int sock_tx_timestamp(const sock* sk, u8* tx_flags) {
  *tx_flags = 0;
  if (sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE)) *tx_flags |= SKBTX_HW_TSTAMP;
  if (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE)) *tx_flags |= SKBTX_SW_TSTAMP;
  if (sock_flag(sk, SOCK_WIFI_STATUS)) *tx_flags |= SKBTX_WIFI_STATUS;
  return 0;
}

}  // namespace zelvo
