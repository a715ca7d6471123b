// Transmit time stamps: a copy of the sent packet goes back to its sock's
// error queue with the time it left, for the sender to read; a wireless
// acknowledgement goes back the same way.
#include <zelvo/errno.h>
#include <zelvo/errqueue.h>
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

void skb_tstamp_tx(sk_buff* orig_skb, const skb_shared_hwtstamps* hwtstamps) {
  sock* sk = orig_skb->sk;
  if (!sk) return;
  sk_buff* skb = skb_clone(orig_skb, GFP_ATOMIC);
  if (!skb) return;
  if (hwtstamps) skb_shinfo(skb)->hwtstamps = *hwtstamps;
  else skb->tstamp = ktime_get_real();
  sock_exterr_skb* serr = SKB_EXT_ERR(skb);
  memset(serr, 0, sizeof *serr);
  serr->ee.ee_errno = ENOMSG;
  serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
  if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

// Without a sock (the driver lost track of it) there is nobody to tell.
void skb_complete_wifi_ack(sk_buff* skb, bool acked) {
  sock* sk = skb->sk;
  skb->wifi_acked_valid = 1;
  skb->wifi_acked = acked;
  sock_exterr_skb* serr = SKB_EXT_ERR(skb);
  memset(serr, 0, sizeof *serr);
  serr->ee.ee_errno = ENOMSG;
  serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
  if (!sk || sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

}  // namespace zelvo
