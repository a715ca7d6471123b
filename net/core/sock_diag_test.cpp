// Socket diagnostics: the handler table, cookies and the memory attribute,
// and the protocol as a MIPS program sees it (user/programs/net_diag.c),
// with a handler of family 16 that describes the asking socket.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net_namespace.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/sock_diag.h>

#include "../../fs/ktest_user.h"

#include "../ktest_net.h"

namespace zelvo {
namespace {

struct diag_req {
  u8 family;
  u8 protocol;
  u16 pad;
  u32 cookie[2];
};
struct diag_msg {
  u8 family;
  u8 protocol;
  u16 pad;
  u32 portid;
  u32 cookie[2];
};

int fill_asker(sk_buff* skb, netlink_callback* cb) {
  if (cb->args[0]) return 0;
  sock* sk = NETLINK_CB(cb->skb).sk;
  nlmsghdr* nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, SOCK_DIAG_BY_FAMILY,
                            sizeof(diag_msg), NLM_F_MULTI);
  if (!nlh) return -EMSGSIZE;
  auto* m = static_cast<diag_msg*>(nlmsg_data(nlh));
  *m = {};
  m->family = static_cast<u8>(sk->sk_family);
  m->protocol = static_cast<u8>(sk->sk_protocol);
  m->portid = nlk_sk(sk)->portid;
  sock_diag_save_cookie(sk, m->cookie);
  if (sock_diag_put_meminfo(sk, skb, 1)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  cb->args[0] = 1;
  return static_cast<int>(skb->len);
}

// Dumps the asking socket, or checks the cookie of a request without the
// dump flag against it.
int netlink_family_dump(sk_buff* skb, nlmsghdr* nlh) {
  if (nlmsg_len(nlh) < static_cast<int>(sizeof(diag_req))) return -EINVAL;
  if (nlh->nlmsg_flags & NLM_F_DUMP) {
    nl_dump_request c = {.dump = fill_asker, .done = nullptr, .data = nullptr, .module = nullptr, .min_dump_alloc = 0};
    return netlink_dump_start(sock_net(NETLINK_CB(skb).sk)->diag_nlsk, skb, nlh, &c);
  }
  return sock_diag_check_cookie(NETLINK_CB(skb).sk, static_cast<diag_req*>(nlmsg_data(nlh))->cookie);
}

const sock_diag_handler netlink_family = {.family = AF_NETLINK, .dump = netlink_family_dump};

KTEST(sock_diag, handler_table_cookies_and_meminfo) {
  ktest::net_up();
  KASSERT(init_net.diag_nlsk != nullptr);
  KEXPECT_EQ(sock_diag_register(&netlink_family), 0);
  const sock_diag_handler other = {.family = AF_NETLINK, .dump = netlink_family_dump};
  KEXPECT_EQ(sock_diag_register(&other), -EBUSY);
  const sock_diag_handler past = {.family = 41, .dump = netlink_family_dump};
  KEXPECT_EQ(sock_diag_register(&past), -EINVAL);
  sock_diag_unregister(&past);  // ignored
  sock_diag_unregister(&netlink_family);
  KEXPECT_EQ(sock_diag_register(&other), 0);  // the slot is free again
  sock_diag_unregister(&other);

  socket *a = nullptr, *b = nullptr;
  KASSERT_EQ(sock_create_kern(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG, &a), 0);
  KASSERT_EQ(sock_create_kern(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG, &b), 0);
  u32 cookie[2];
  sock_diag_save_cookie(a->sk, cookie);
  KEXPECT_EQ(sock_diag_check_cookie(a->sk, cookie), 0);
  KEXPECT_EQ(sock_diag_check_cookie(b->sk, cookie), -ESTALE);
  const u32 any[2] = {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE};
  KEXPECT_EQ(sock_diag_check_cookie(b->sk, any), 0);
  const u32 half[2] = {cookie[0], INET_DIAG_NOCOOKIE};
  KEXPECT_EQ(sock_diag_check_cookie(a->sk, half), -ESTALE);

  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  KASSERT(skb != nullptr);
  KEXPECT_EQ(sock_diag_put_meminfo(a->sk, skb, 7), 0);
  KEXPECT_EQ(skb->len, 36u);
  u32 mem[SK_MEMINFO_VARS];
  memcpy(mem, skb->data + 4, sizeof mem);
  KEXPECT_EQ(mem[SK_MEMINFO_WMEM_ALLOC], 0u);  // the base reference is not counted
  KEXPECT_EQ(mem[SK_MEMINFO_RCVBUF], static_cast<u32>(a->sk->sk_rcvbuf));
  KEXPECT_EQ(mem[SK_MEMINFO_SNDBUF], static_cast<u32>(a->sk->sndbuf));
  KEXPECT_EQ(sock_diag_put_meminfo(a->sk, skb, 7), -EMSGSIZE);  // no room left
  kfree_skb(skb);
  sock_release(a);
  sock_release(b);
}

KTEST(sock_diag, requests_from_a_program) {
  ktest::net_up();
  KASSERT_EQ(sock_diag_register(&netlink_family), 0);
  const char* const cases[] = {"errors", "dump"};
  for (const char* name : cases) {
    ktest::exec_env env;
    ktest::program_run run(env, "net_diag", name);
    char expected[32];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
  sock_diag_unregister(&netlink_family);
}

}  // namespace
}  // namespace zelvo
