// The source address of routes the FIB gives: a route's own preferred
// source, else the address its next hop's device picks toward the
// gateway. The next hop keeps that choice until an address changes
// somewhere (dev_addr_genid moves), so that an output lookup does not
// scan the device's addresses each time.
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_device.h>

namespace zelvo {

namespace {

const fib_info* nh_info(const fib_nh* nh) {
  return reinterpret_cast<const fib_info*>(reinterpret_cast<const char*>(nh) - __builtin_offsetof(fib_info, fib_nh));
}

}  // namespace

u32 fib_info_update_nh_saddr(net*, fib_nh* nh) {
  nh->nh_saddr = inet_select_addr(nh->nh_dev, nh->nh_gw, nh_info(nh)->fib_scope);
  nh->nh_saddr_genid = atomic_read(&dev_addr_genid);
  return nh->nh_saddr;
}

u32 fib_result_prefsrc(net* n, const fib_result& res) {
  if (res.fi->fib_prefsrc) return res.fi->fib_prefsrc;
  fib_nh* nh = FIB_RES_NH(res);
  if (nh->nh_saddr_genid == atomic_read(&dev_addr_genid)) return nh->nh_saddr;
  return fib_info_update_nh_saddr(n, nh);
}

}  // namespace zelvo
