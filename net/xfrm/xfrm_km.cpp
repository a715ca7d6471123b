// The registries of transform types (per family and protocol) and of key
// managers, and the notices sent to the key managers.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

constexpr int XFRM_FAMILIES = 2;  // IPv4 (index 0) only; IPv6 is not built
const xfrm_type* type_map[XFRM_FAMILIES][256];
spinlock xfrm_type_lock;
spinlock xfrm_km_lock;
list_head xfrm_km_list = {&xfrm_km_list, &xfrm_km_list};

// The longest sock policy option a key manager is given: a page.
constexpr u32 MAX_SOCKET_POLICY = 4096;

int family_index(u16 family) { return family == 2 ? 0 : -1; }

}  // namespace

int xfrm_register_type(const xfrm_type* type, u16 family) {
  int f = family_index(family);
  if (f < 0 || !xfrm_state_get_afinfo(family)) return -EAFNOSUPPORT;
  spin_guard_bh g(&xfrm_type_lock);
  if (type_map[f][type->proto]) return -EEXIST;
  type_map[f][type->proto] = type;
  return 0;
}

int xfrm_unregister_type(const xfrm_type* type, u16 family) {
  int f = family_index(family);
  if (f < 0) return -EAFNOSUPPORT;
  spin_guard_bh g(&xfrm_type_lock);
  if (type_map[f][type->proto] != type) return -ENOENT;
  type_map[f][type->proto] = nullptr;
  return 0;
}

const xfrm_type* xfrm_get_type(u8 proto, u16 family) {
  int f = family_index(family);
  if (f < 0) return nullptr;
  spin_guard_bh g(&xfrm_type_lock);
  return type_map[f][proto];
}

int xfrm_register_km(xfrm_mgr* km) {
  spin_guard_bh g(&xfrm_km_lock);
  list_add_tail(&km->list, &xfrm_km_list);
  return 0;
}

int xfrm_unregister_km(xfrm_mgr* km) {
  spin_guard_bh g(&xfrm_km_lock);
  list_del(&km->list);
  return 0;
}

int km_query(xfrm_state* x, xfrm_tmpl* t, xfrm_policy* pol) {
  int accepted = 0;
  spin_guard_bh g(&xfrm_km_lock);
  xfrm_mgr* km;
  list_for_each_entry(km, &xfrm_km_list, list) if (km->acquire && km->acquire(x, t, pol) == 0) ++accepted;
  return accepted;
}

void km_state_expired(xfrm_state* x, int hard) {
  spin_guard_bh g(&xfrm_km_lock);
  xfrm_mgr* km;
  list_for_each_entry(km, &xfrm_km_list, list) if (km->notify) km->notify(x, hard ? XFRM_MSG_EXPIRE : -XFRM_MSG_EXPIRE);
}

void km_state_notify(xfrm_state* x, int event) {
  spin_guard_bh g(&xfrm_km_lock);
  xfrm_mgr* km;
  list_for_each_entry(km, &xfrm_km_list, list) if (km->notify) km->notify(x, XFRM_MSG_NEWAE | event << 8);
}

void km_policy_expired(xfrm_policy* pol, int dir, int hard, u32 port) {
  km_event c{static_cast<u32>(hard), 0, port, XFRM_MSG_POLEXPIRE};
  spin_guard_bh g(&xfrm_km_lock);
  xfrm_mgr* km;
  list_for_each_entry(km, &xfrm_km_list, list) if (km->notify_policy) km->notify_policy(pol, dir, &c);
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
    xfrm_mgr* km;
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

int xfrm_init() {
  int err = xfrm_sysctl_init();
  return err ? err : xfrm_dev_init();
}

}  // namespace zelvo
