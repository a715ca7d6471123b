// The slots a loadable IPv6 fills with its transport protocols and their
// offloads. Receive paths read them without locks; a slot changes only
// from empty to a record and back, by compare-and-exchange.
#include <zelvo/net/ip.h>
#include <zelvo/net/ipv6.h>
#include <zelvo/netdevice.h>

namespace zelvo {

const inet6_protocol* inet6_protos[256];
const inet_offload* inet6_offloads[256];

namespace {

template <typename T>
int fill_slot(const T** slot, const T* record) {
  const T* expected = nullptr;
  return __atomic_compare_exchange_n(slot, &expected, record, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ? 0 : -1;
}

// Empties the slot if it holds the record, then lets the receive paths
// that may still use it finish.
template <typename T>
int empty_slot(const T** slot, const T* record) {
  const T* expected = record;
  const int ret = __atomic_compare_exchange_n(slot, &expected, static_cast<const T*>(nullptr), false, __ATOMIC_ACQ_REL,
                                              __ATOMIC_ACQUIRE)
                      ? 0
                      : -1;
  synchronize_net();
  return ret;
}

}  // namespace

int inet6_add_protocol(const inet6_protocol* prot, u8 protocol) { return fill_slot(&inet6_protos[protocol], prot); }

int inet6_del_protocol(const inet6_protocol* prot, u8 protocol) { return empty_slot(&inet6_protos[protocol], prot); }

int inet6_add_offload(const inet_offload* prot, u8 protocol) { return fill_slot(&inet6_offloads[protocol], prot); }

int inet6_del_offload(const inet_offload* prot, u8 protocol) { return empty_slot(&inet6_offloads[protocol], prot); }

}  // namespace zelvo
