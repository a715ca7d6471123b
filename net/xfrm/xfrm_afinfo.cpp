// The registry of address families' records for the association
// database. Readers take a record without a lock; removal waits for a
// grace period so no reader holds a record its family is dropping.
#include <zelvo/errno.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/rcupdate.h>
#include <zelvo/socket.h>

namespace zelvo {

namespace {

spinlock xfrm_state_afinfo_lock;
xfrm_state_afinfo* state_afinfo_table[NPROTO];

}  // namespace

int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo) {
  if (!afinfo) return -EINVAL;
  if (afinfo->family >= static_cast<unsigned int>(NPROTO)) return -EAFNOSUPPORT;
  spin_guard_bh g(&xfrm_state_afinfo_lock);
  if (state_afinfo_table[afinfo->family]) return -ENOBUFS;
  __atomic_store_n(&state_afinfo_table[afinfo->family], afinfo, __ATOMIC_RELEASE);
  return 0;
}

int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo) {
  if (!afinfo) return -EINVAL;
  if (afinfo->family >= static_cast<unsigned int>(NPROTO)) return -EAFNOSUPPORT;
  int err = 0;
  {
    spin_guard_bh g(&xfrm_state_afinfo_lock);
    xfrm_state_afinfo* cur = state_afinfo_table[afinfo->family];
    if (cur == afinfo) __atomic_store_n(&state_afinfo_table[afinfo->family], nullptr, __ATOMIC_RELEASE);
    else if (cur) err = -EINVAL;
  }
  synchronize_rcu();
  return err;
}

xfrm_state_afinfo* xfrm_state_get_afinfo(unsigned int family) {
  if (family >= static_cast<unsigned int>(NPROTO)) return nullptr;
  return __atomic_load_n(&state_afinfo_table[family], __ATOMIC_ACQUIRE);
}

}  // namespace zelvo
