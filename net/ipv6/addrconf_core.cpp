// IPv6 address classification and the chain that announces IPv6 address
// events; both serve code outside IPv6 (the offloads, RPC), so they stay
// in the kernel whether or not IPv6 is loaded.
#include <zelvo/net/ipv6.h>
#include <zelvo/net_util.h>

namespace zelvo {

atomic_notifier_head inet6addr_chain;

int register_inet6addr_notifier(notifier_block* nb) { return atomic_notifier_chain_register(&inet6addr_chain, nb); }

int unregister_inet6addr_notifier(notifier_block* nb) { return atomic_notifier_chain_unregister(&inet6addr_chain, nb); }

int inet6addr_notifier_call_chain(u32 event, void* data) { return atomic_notifier_call_chain(&inet6addr_chain, event, data); }

namespace {

constexpr int GLOBAL_UNICAST = IPV6_ADDR_UNICAST | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_GLOBAL);

// A multicast address: its scope is the low nibble of the second byte.
int multicast_type(u32 first_word) {
  const int scope = static_cast<int>((first_word >> 16) & 0x0F);
  switch (scope) {
    case IPV6_ADDR_SCOPE_NODELOCAL:
      return ipv6_addr_scope_type(scope) | IPV6_ADDR_LOOPBACK | IPV6_ADDR_MULTICAST;
    case IPV6_ADDR_SCOPE_LINKLOCAL:
      return ipv6_addr_scope_type(scope) | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_MULTICAST;
    case IPV6_ADDR_SCOPE_SITELOCAL:
      return ipv6_addr_scope_type(scope) | IPV6_ADDR_SITELOCAL | IPV6_ADDR_MULTICAST;
    default:
      return ipv6_addr_scope_type(scope) | IPV6_ADDR_MULTICAST;
  }
}

}  // namespace

int __ipv6_addr_type(const in6_addr* addr) {
  const u32 w0 = be32_to_cpu(addr->s6_addr32[0]);
  // Anything but 000 or 111 in the first three bits is global unicast.
  if ((w0 & 0xE0000000) != 0 && (w0 & 0xE0000000) != 0xE0000000) return GLOBAL_UNICAST;
  if ((w0 & 0xFF000000) == 0xFF000000) return multicast_type(w0);
  if ((w0 & 0xFFC00000) == 0xFE800000)
    return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_LINKLOCAL);
  if ((w0 & 0xFFC00000) == 0xFEC00000)
    return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_SITELOCAL);
  if ((w0 & 0xFE000000) == 0xFC000000) return GLOBAL_UNICAST;  // unique local
  if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
    const u32 w2 = be32_to_cpu(addr->s6_addr32[2]), w3 = be32_to_cpu(addr->s6_addr32[3]);
    if (w2 == 0) {
      if (w3 == 0) return IPV6_ADDR_ANY;
      if (w3 == 1) return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_LINKLOCAL);
      return IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_GLOBAL);
    }
    if (w2 == 0x0000FFFF) return IPV6_ADDR_MAPPED | ipv6_addr_scope_type(IPV6_ADDR_SCOPE_GLOBAL);
  }
  return GLOBAL_UNICAST;
}

}  // namespace zelvo
