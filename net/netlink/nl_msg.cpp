// Netlink message processing: building messages, walking the requests of a
// received packet with acknowledgements and errors, dumps in rounds, and
// notifications.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/net_filter.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "af_netlink.h"

namespace zelvo {

nlmsghdr* __nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int len, int flags) {
  int size = nlmsg_msg_size(len);
  auto* nlh = reinterpret_cast<nlmsghdr*>(skb_put(skb, static_cast<u32>(NLMSG_ALIGN(size))));
  nlh->nlmsg_type = static_cast<u16>(type);
  nlh->nlmsg_len = static_cast<u32>(size);
  nlh->nlmsg_flags = static_cast<u16>(flags);
  nlh->nlmsg_pid = portid;
  nlh->nlmsg_seq = seq;
  if (NLMSG_ALIGN(size) - size != 0) memset(reinterpret_cast<u8*>(nlmsg_data(nlh)) + len, 0, static_cast<size_t>(NLMSG_ALIGN(size) - size));
  return nlh;
}

nlmsghdr* nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int payload, int flags) {
  if (skb_tailroom(skb) < nlmsg_total_size(payload)) return nullptr;
  return __nlmsg_put(skb, portid, seq, type, payload, flags);
}

int nlmsg_parse(const nlmsghdr* nlh, int hdrlen, nlattr** tb, int maxtype, const nla_policy* policy) {
  if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen))) return -EINVAL;
  return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}

int nla_put_string(sk_buff* skb, int type, const char* s) {
  return nla_put(skb, type, static_cast<int>(strlen(s)) + 1, s);
}

void netlink_ack(sk_buff* in_skb, nlmsghdr* nlh, int err) {
  size_t payload = sizeof(nlmsgerr);
  if (err) payload += nlmsg_len(nlh);
  sk_buff* skb = nlmsg_new(static_cast<u32>(payload), GFP_KERNEL);
  if (!skb) {
    sock* sk = netlink_lookup(sock_net(in_skb->sk), static_cast<int>(in_skb->sk->sk_protocol),
                              NETLINK_CB(in_skb).portid);
    if (sk) {
      sk->sk_err = ENOBUFS;
      sk->sk_error_report(sk);
      sock_put(sk);
    }
    return;
  }
  nlmsghdr* rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, static_cast<int>(payload), 0);
  auto* errmsg = static_cast<nlmsgerr*>(nlmsg_data(rep));
  errmsg->error = err;
  memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
  netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, MSG_DONTWAIT);
}

int netlink_rcv_skb(sk_buff* skb, int (*cb)(sk_buff*, nlmsghdr*)) {
  while (skb->len >= static_cast<u32>(nlmsg_total_size(0))) {
    nlmsghdr* nlh = nlmsg_hdr(skb);
    int err = 0;
    if (nlh->nlmsg_len < static_cast<u32>(NLMSG_HDRLEN) || skb->len < nlh->nlmsg_len) return 0;
    if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
      err = cb(skb, nlh);
      if (err == -EINTR) goto skip;
    }
    if ((nlh->nlmsg_flags & NLM_F_ACK) || err) netlink_ack(skb, nlh, err);
  skip: {
    u32 msglen = static_cast<u32>(NLMSG_ALIGN(static_cast<int>(nlh->nlmsg_len)));
    if (msglen > skb->len) msglen = skb->len;
    skb_pull(skb, msglen);
  }
  }
  return 0;
}

int netlink_dump(sock* sk) {
  netlink_endpoint* nlk = nlk_sk(sk);
  mutex_lock(nlk->cb_mutex);
  netlink_callback* cb = nlk->cb;
  int err = -EINVAL;
  if (!cb) goto errout;
  {
    u32 alloc_size = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;
    sk_buff* skb = sock_rmalloc(sk, alloc_size, 0, GFP_KERNEL);
    err = -ENOBUFS;
    if (!skb) goto errout;
    int len = cb->dump(skb, cb);
    if (len > 0) {
      mutex_unlock(nlk->cb_mutex);
      if (sk_filter(sk, skb)) kfree_skb(skb);
      else netlink_queue_skb(sk, skb);
      return 0;
    }
    nlmsghdr* nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE, sizeof(len), NLM_F_MULTI);
    if (!nlh) {
      kfree_skb(skb);
      goto errout;
    }
    nl_dump_check_consistent(cb, nlh);
    memcpy(nlmsg_data(nlh), &len, sizeof len);
    if (sk_filter(sk, skb)) kfree_skb(skb);
    else netlink_queue_skb(sk, skb);
    if (cb->done) cb->done(cb);
    nlk->cb = nullptr;
    mutex_unlock(nlk->cb_mutex);
    module_put(cb->module);
    consume_skb(cb->skb);
    kfree(cb);
    return 0;
  }
errout:
  mutex_unlock(nlk->cb_mutex);
  return err;
}

int __netlink_dump_start(sock* ssk, sk_buff* skb, const nlmsghdr* nlh, nl_dump_request* control) {
  auto* cb = static_cast<netlink_callback*>(kzalloc(sizeof(netlink_callback), GFP_KERNEL));
  if (!cb) return -ENOBUFS;
  cb->dump = control->dump;
  cb->done = control->done;
  cb->nlh = nlh;
  cb->data = control->data;
  cb->module = control->module;
  cb->min_dump_alloc = control->min_dump_alloc;
  atomic_inc(&skb->users);
  cb->skb = skb;
  sock* sk = netlink_lookup(sock_net(ssk), static_cast<int>(ssk->sk_protocol), NETLINK_CB(skb).portid);
  if (!sk) {
    kfree_skb(skb);
    kfree(cb);
    return -ECONNREFUSED;
  }
  netlink_endpoint* nlk = nlk_sk(sk);
  mutex_lock(nlk->cb_mutex);
  int ret = 0;
  if (nlk->cb) ret = -EBUSY;
  else if (!try_module_get(cb->module)) ret = -EPROTONOSUPPORT;
  if (ret) {
    mutex_unlock(nlk->cb_mutex);
    kfree_skb(skb);
    kfree(cb);
    sock_put(sk);
    return ret;
  }
  nlk->cb = cb;
  mutex_unlock(nlk->cb_mutex);
  ret = netlink_dump(sk);
  sock_put(sk);
  if (ret) return ret;
  // Answered by the dump: no acknowledgement.
  return -EINTR;
}

int nlmsg_notify(sock* sk, sk_buff* skb, u32 portid, unsigned int group, int report, gfp_t flags) {
  int err = 0;
  if (!group && !report) {
    // Nobody to tell: the packet is dropped rather than left behind.
    kfree_skb(skb);
    return 0;
  }
  if (group) {
    u32 exclude_portid = 0;
    if (report) {
      atomic_inc(&skb->users);
      exclude_portid = portid;
    }
    err = netlink_broadcast(sk, skb, exclude_portid, group, flags);
    if (err > 0) err = 0;
  }
  if (report) {
    int err2 = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
    if (err2 > 0) err2 = 0;
    if (!err || err == -ESRCH) err = err2;
  }
  return err;
}

}  // namespace zelvo
