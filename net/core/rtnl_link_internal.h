// What the link-message files share.
#pragma once

#include <zelvo/rtnetlink.h>

namespace zelvo {

// The most attribute types a link kind may declare for its own data.
inline constexpr int RTNL_KIND_MAX_TYPE = 48;

// Applies a requested operational-state transition (up or dormant) when
// the device's state allows it, announcing a change.
void set_operstate(net_device* dev, u8 transition);
// The flags a request asks for: those of its change mask from the
// request, the rest as they are (promiscuous and all-multicast as the
// user set them); all of the request's without a mask.
u32 rtnl_dev_combine_flags(const net_device* dev, const ifinfomsg* ifm);
// Creates a device of the kind for a new-link request (the name may be
// empty: the kind's name and the first free unit) and registers and
// announces it: 0 or an error, with nothing left behind.
int rtnl_newlink_create(net* n, const ifinfomsg* ifm, nlattr** tb, nlattr** data, const rtnl_link_kind* ops,
                        const char* ifname);

// The virtual-function and port items of a device's description: the
// room they need beyond the fixed estimate, and appending them (0 or
// -EMSGSIZE). Applying those of a set request through the driver's hooks:
// 0 or the first error, *modified set by each change made.
size_t rtnl_vf_size(const net_device* dev, u32 ext_filter_mask);
int rtnl_vf_fill(sk_buff* skb, net_device* dev, u32 ext_filter_mask);
int rtnl_vf_setlink(net_device* dev, nlattr** tb, int* modified);

}  // namespace zelvo
