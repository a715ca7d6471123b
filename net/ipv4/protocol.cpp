// The receive handlers of the IPv4 transports, by protocol number.
#include <zelvo/errno.h>
#include <zelvo/net/ip.h>

namespace zelvo {

const inet_protocol* inet_protos[IPPROTO_MAX];

int inet_add_protocol(const inet_protocol* prot, u8 protocol) {
  const inet_protocol* expected = nullptr;
  return __atomic_compare_exchange_n(&inet_protos[protocol], &expected, prot, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)
             ? 0
             : -1;
}

int inet_del_protocol(const inet_protocol* prot, u8 protocol) {
  const inet_protocol* expected = prot;
  return __atomic_compare_exchange_n(&inet_protos[protocol], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)
             ? 0
             : -1;
}

}  // namespace zelvo
