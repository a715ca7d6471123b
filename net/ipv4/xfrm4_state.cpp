// IPv4's record for the association database: the selector and identity
// of a larval association made for an IPv4 flow.
#include <zelvo/errno.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/net/xfrm.h>

namespace zelvo {

namespace {

// Associations do not discover the path MTU while IPv4 does not.
int xfrm4_init_flags(xfrm_state* x) {
  if (sysctl_ip_no_pmtu_disc) x->flags |= XFRM_STATE_NOPMTUDISC;
  return 0;
}

// A selector for exactly this flow.
void __xfrm4_init_tempsel(xfrm_selector* sel, const flow_key* fl) {
  sel->dest_addr = fl->daddr;
  sel->source_addr = fl->saddr;
  xfrm_flow_ports(fl, &sel->dest_port, &sel->source_port);
  sel->dest_port_mask = sel->source_port_mask = 0xFFFF;
  sel->family = 2;
  sel->dest_prefix_len = sel->source_prefix_len = 32;
  sel->proto = fl->proto;
  sel->ifindex = fl->out_ifindex;
}

int xfrm4_init_temprop(xfrm_state* x, const xfrm_template* tmpl, u32 daddr, u32 saddr) {
  x->dest_addr = tmpl->dest_addr ? tmpl->dest_addr : daddr;
  x->spi = tmpl->spi;
  x->protocol = tmpl->proto;
  x->source_addr = tmpl->source_addr ? tmpl->source_addr : saddr;
  x->mode = tmpl->mode;
  x->request_id = tmpl->reqid;
  x->family = 2;
  return 0;
}

xfrm_state_afinfo xfrm4_state_afinfo = {
    .family = 2,
    .proto = IPPROTO_IPIP,
    .eth_proto = cpu_to_be16(ETH_P_IP),
    .owner = nullptr,
    .type_table = {},
    .mode_table = {},
    .init_flags = xfrm4_init_flags,
    .init_tempsel = __xfrm4_init_tempsel,
    .init_temprop = xfrm4_init_temprop,
    .sort_templates = nullptr,
    .sort_states = nullptr,
    .output = xfrm4_output,
    .output_finish = xfrm4_output_finish,
    .extract_input = xfrm4_extract_input,
    .extract_output = xfrm4_extract_output,
    .transport_finish = xfrm4_transport_finish,
};

}  // namespace

int xfrm4_state_init() {
  int err = xfrm_state_register_afinfo(&xfrm4_state_afinfo);
  return err == -ENOBUFS ? 0 : err;  // registered at an earlier start-up
}

}  // namespace zelvo
