// The FIB-lookup netlink protocol: a program sends an address (with mark,
// TOS, minimum scope and a table selector) and gets its own message back
// with the match of the local or the main table filled in.
#include <zelvo/interrupt.h>
#include <zelvo/errno.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netlink.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>
#include <zelvo/socket.h>

namespace zelvo {

namespace {

// The payload after the netlink header; addresses in network order.
struct fib_lookup_request {
  u32 fl_addr;
  u32 fl_mark;
  u8 fl_tos;
  u8 fl_scope;
  u8 tb_id_in;  // 255 the local table, anything else the main table
  u8 tb_id;
  u8 prefixlen;
  u8 nh_sel;
  u8 type;
  u8 scope;
  s32 err;  // 0 a match, 1 none, -ENOENT no table, or the route type's error
};
static_assert(sizeof(fib_lookup_request) == 20);

void nl_fib_lookup(net* n, fib_lookup_request* frn) {
  flow_key fl{};
  fl.daddr = frn->fl_addr;
  fl.mark = frn->fl_mark;
  fl.tos = frn->fl_tos;
  fl.scope = frn->fl_scope;
  frn->err = -ENOENT;
  fib_table* tb = fib_get_table(n, frn->tb_id_in == RT_TABLE_LOCAL ? RT_TABLE_LOCAL : RT_TABLE_MAIN);
  if (!tb) return;
  local_bh_disable();
  rcu_read_lock();
  frn->tb_id = static_cast<u8>(tb->tb_id);
  fib_result res{};
  frn->err = fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF);
  if (!frn->err) {
    frn->prefixlen = res.prefixlen;
    frn->nh_sel = res.nh_sel;
    frn->type = res.type;
    frn->scope = res.scope;
  }
  rcu_read_unlock();
  local_bh_enable();
}

// Malformed requests and those that cannot be copied are dropped unanswered.
void nl_fib_input(sk_buff* skb) {
  net* n = sock_net(skb->sk);
  const nlmsghdr* nlh = nlmsg_hdr(skb);
  if (skb->len < static_cast<u32>(NLMSG_HDRLEN) || skb->len < nlh->nlmsg_len ||
      nlh->nlmsg_len < static_cast<u32>(NLMSG_LENGTH(static_cast<int>(sizeof(fib_lookup_request)))))
    return;
  sk_buff* reply = skb_clone(skb, GFP_KERNEL);
  if (!reply) return;
  nlh = nlmsg_hdr(reply);
  nl_fib_lookup(n, static_cast<fib_lookup_request*>(nlmsg_data(nlh)));
  const u32 portid = NETLINK_CB(reply).portid;
  NETLINK_CB(reply).portid = 0;
  NETLINK_CB(reply).dst_group = 0;
  netlink_unicast(n->ipv4.fibnl, reply, portid, MSG_DONTWAIT);
}

}  // namespace

int nl_fib_lookup_init(net* n) {
  nl_kernel_config cfg = {.groups = 0, .flags = 0, .input = nl_fib_input, .cb_mutex = nullptr, .bind = nullptr};
  n->ipv4.fibnl = netlink_kernel_create(n, NETLINK_FIB_LOOKUP, &cfg);
  return n->ipv4.fibnl ? 0 : -EAFNOSUPPORT;
}

void nl_fib_lookup_exit(net* n) {
  netlink_kernel_release(n->ipv4.fibnl);
  n->ipv4.fibnl = nullptr;
}

}  // namespace zelvo
