// TCP's back end of inet socket diagnostics: its sockets are found in the
// TCP hash tables, and a reply carries the queues and, when asked for, the
// connection information record.
#include <zelvo/init.h>
#include <zelvo/net/inet_diag.h>
#include <zelvo/net/tcp.h>

namespace zelvo {

namespace {

void tcp_diag_get_info(sock* sk, diag_reply* r, tcp_info* info) {
  if (sk->sk_state == TCP_LISTEN) {
    r->rqueue = sk->ack_backlog;
    r->wqueue = sk->max_ack_backlog;
  } else {
    const tcp_sock* tp = tcp_sk(sk);
    const s32 unread = static_cast<s32>(tp->recv_next - tp->read_seq);
    r->rqueue = unread > 0 ? static_cast<u32>(unread) : 0;
    r->wqueue = tp->write_end_seq - tp->send_unacked;
  }
  if (info) tcp_get_info(sk, info);
}

int tcp_diag_dump(sk_buff* skb, netlink_callback* cb, const diag_request* r, const nlattr* bc) {
  return inet_diag_dump_icsk(&tcp_hashinfo, skb, cb, r, bc);
}

int tcp_diag_dump_one(sk_buff* in_skb, const nlmsghdr* nlh, const diag_request* r) {
  return inet_diag_dump_one_icsk(&tcp_hashinfo, in_skb, nlh, r);
}

const diag_proto_handler tcp_diag_handler = {
    .dump = tcp_diag_dump,
    .dump_one = tcp_diag_dump_one,
    .get_info = tcp_diag_get_info,
    .type = IPPROTO_TCP,
};

}  // namespace

int tcp_diag_init() {
  int err = inet_diag_init();
  if (err) return err;
  err = inet_diag_register(&tcp_diag_handler);
  return err == -EEXIST ? 0 : err;
}
device_initcall(tcp_diag_init);

void tcp_diag_exit() { inet_diag_unregister(&tcp_diag_handler); }

}  // namespace zelvo
