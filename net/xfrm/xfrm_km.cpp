// The key managers: their list, the notices and requests sent to them,
// and the sock policy option they compile.
#include "xfrm_state_tables.h"

#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

spinlock xfrm_km_lock;
list_head xfrm_km_list = {&xfrm_km_list, &xfrm_km_list};

// The longest sock policy option a key manager is given: a page.
constexpr u32 MAX_SOCKET_POLICY = 4096;

}  // namespace

int xfrm_register_km(key_manager* km) {
  spin_guard_bh g(&xfrm_km_lock);
  list_add_tail(&km->list, &xfrm_km_list);
  return 0;
}

int xfrm_unregister_km(key_manager* km) {
  {
    spin_guard_bh g(&xfrm_km_lock);
    list_del(&km->list);
  }
  synchronize_rcu();  // nobody is still calling it
  return 0;
}

int km_query(xfrm_state* x, xfrm_template* t, xfrm_policy* pol) {
  int err = -EINVAL;
  spin_guard_bh g(&xfrm_km_lock);
  key_manager* km;
  list_for_each_entry(km, &xfrm_km_list, list) if (km->query && km->query(x, t, pol) == 0) err = 0;
  return err;
}

int km_new_mapping(xfrm_state* x, u32 ipaddr, u16 sport) {
  int err = -EINVAL;
  spin_guard_bh g(&xfrm_km_lock);
  key_manager* km;
  list_for_each_entry(km, &xfrm_km_list, list) {
    if (!km->new_mapping) continue;
    err = km->new_mapping(x, ipaddr, sport);
    if (!err) break;
  }
  return err;
}

int km_report(net* n, u8 proto, xfrm_selector* sel, u32 addr) {
  int err = -EINVAL;
  spin_guard_bh g(&xfrm_km_lock);
  key_manager* km;
  list_for_each_entry(km, &xfrm_km_list, list) if (km->report && km->report(n, proto, sel, addr) == 0) err = 0;
  return err;
}

void km_state_notify(xfrm_state* x, const key_event* c) {
  spin_guard_bh g(&xfrm_km_lock);
  key_manager* km;
  list_for_each_entry(km, &xfrm_km_list, list) if (km->state_notify) km->state_notify(x, c);
}

void km_policy_notify(xfrm_policy* pol, int dir, const key_event* c) {
  spin_guard_bh g(&xfrm_km_lock);
  key_manager* km;
  list_for_each_entry(km, &xfrm_km_list, list) if (km->policy_notify) km->policy_notify(pol, dir, c);
}

void km_state_expired(xfrm_state* x, int hard, u32 port) {
  key_event c{static_cast<u32>(hard), 0, port, XFRM_MSG_EXPIRE, nullptr};
  km_state_notify(x, &c);
  if (hard) wake_up_all(&km_waitq);
}

void km_policy_expired(xfrm_policy* pol, int dir, int hard, u32 port) {
  key_event c{static_cast<u32>(hard), 0, port, XFRM_MSG_POLEXPIRE, nullptr};
  km_policy_notify(pol, dir, &c);
  if (hard) wake_up_all(&km_waitq);
}

int xfrm_user_policy(sock* sk, int optname, u32 optval, u32 optlen) {
  if (optlen == 0 || optlen > MAX_SOCKET_POLICY) return -EMSGSIZE;
  auto* data = static_cast<u8*>(kmalloc(optlen, GFP_KERNEL));
  if (!data) return -ENOMEM;
  int dir = -EINVAL;
  xfrm_policy* pol = nullptr;
  if (copy_from_user(data, optval, optlen)) {
    dir = -EFAULT;
  } else {
    spin_guard_bh g(&xfrm_km_lock);
    key_manager* km;
    list_for_each_entry(km, &xfrm_km_list, list) {
      if (!km->parse_socket_policy) continue;
      pol = km->parse_socket_policy(sk, optname, data, static_cast<int>(optlen), &dir);
      if (dir >= 0) break;
    }
  }
  kfree(data);
  if (dir < 0) return dir;
  if (dir > XFRM_POLICY_OUT || !pol) {
    xfrm_pol_put(pol);
    return -EINVAL;  // a manager's answer no sock can hold
  }
  xfrm_sk_policy_insert(sk, dir, pol);
  xfrm_pol_put(pol);  // the database holds it now
  return 0;
}

}  // namespace zelvo
