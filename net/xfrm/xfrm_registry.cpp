// The registries of transform types and encapsulation modes, kept in their
// family's record and filled by the modules that provide them, and the
// binding of an association to its type and modes that makes it valid.
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>

namespace zelvo {

namespace {

spinlock xfrm_type_lock;
spinlock xfrm_mode_lock;

// The type of a protocol with a reference on its module, or null.
const xfrm_type* hold_type(u8 proto, u16 family) {
  xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
  if (!afinfo) return nullptr;
  spin_guard_bh g(&xfrm_type_lock);
  const xfrm_type* type = afinfo->type_table[proto];
  return type && try_module_get(type->owner) ? type : nullptr;
}

xfrm_mode* hold_mode(xfrm_state_afinfo* afinfo, unsigned int encap) {
  spin_guard_bh g(&xfrm_mode_lock);
  xfrm_mode* mode = afinfo->mode_table[encap];
  return mode && try_module_get(mode->owner) ? mode : nullptr;
}

// The transform type, its module requested once when it is missing.
const xfrm_type* xfrm_get_type_held(u8 proto, u16 family) {
  const xfrm_type* type = hold_type(proto, family);
  if (type) return type;
  request_module("xfrm-type-%d-%d", family, proto);
  return hold_type(proto, family);
}

void put_mode(xfrm_mode* mode) {
  if (mode) module_put(mode->owner);
}

bool is_tunnel(const xfrm_mode* mode) { return mode->flags & XFRM_MODE_FLAG_TUNNEL; }

// Binds the inner modes: the selector family's (a transport mode only when
// it is the outer family too), or for a selector of any family a tunnel
// mode, with the other family's tunnel mode beside it when there is one.
int bind_inner_modes(xfrm_state* x) {
  if (x->selector.family) {
    xfrm_mode* inner = xfrm_get_mode(x->mode, x->selector.family);
    if (!inner) return -EPROTONOSUPPORT;
    if (!is_tunnel(inner) && x->selector.family != x->family) {
      put_mode(inner);
      return -EPROTONOSUPPORT;
    }
    x->inner_encap = inner;
    return 0;
  }
  xfrm_mode* inner = xfrm_get_mode(x->mode, x->family);
  if (!inner) return -EPROTONOSUPPORT;
  if (!is_tunnel(inner)) {
    put_mode(inner);
    return -EPROTONOSUPPORT;
  }
  x->inner_encap = inner;
  xfrm_mode* other = xfrm_get_mode(x->mode, x->family == 2 ? 10 : 2);
  if (other && is_tunnel(other)) x->inner_encap_other = other;
  else put_mode(other);
  return 0;
}

}  // namespace

int xfrm_register_type(const xfrm_type* type, u16 family) {
  xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
  if (!afinfo) return -EAFNOSUPPORT;
  spin_guard_bh g(&xfrm_type_lock);
  if (afinfo->type_table[type->proto]) return -EEXIST;
  afinfo->type_table[type->proto] = type;
  return 0;
}

int xfrm_unregister_type(const xfrm_type* type, u16 family) {
  xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
  if (!afinfo) return -EAFNOSUPPORT;
  spin_guard_bh g(&xfrm_type_lock);
  if (afinfo->type_table[type->proto] != type) return -ENOENT;
  afinfo->type_table[type->proto] = nullptr;
  return 0;
}

const xfrm_type* xfrm_get_type(u8 proto, u16 family) {
  xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
  if (!afinfo) return nullptr;
  spin_guard_bh g(&xfrm_type_lock);
  return afinfo->type_table[proto];
}

int xfrm_register_mode(xfrm_mode* mode, int family) {
  if (mode->number >= XFRM_MODE_MAX) return -EINVAL;
  xfrm_state_afinfo* afinfo = family >= 0 ? xfrm_state_get_afinfo(static_cast<unsigned int>(family)) : nullptr;
  if (!afinfo) return -EAFNOSUPPORT;
  spin_guard_bh g(&xfrm_mode_lock);
  if (afinfo->mode_table[mode->number]) return -EEXIST;
  if (!try_module_get(afinfo->owner)) return -ENOENT;
  mode->family_record = afinfo;
  afinfo->mode_table[mode->number] = mode;
  return 0;
}

int xfrm_unregister_mode(xfrm_mode* mode, int family) {
  if (mode->number >= XFRM_MODE_MAX) return -EINVAL;
  xfrm_state_afinfo* afinfo = family >= 0 ? xfrm_state_get_afinfo(static_cast<unsigned int>(family)) : nullptr;
  if (!afinfo) return -EAFNOSUPPORT;
  spin_guard_bh g(&xfrm_mode_lock);
  if (afinfo->mode_table[mode->number] != mode) return -ENOENT;
  afinfo->mode_table[mode->number] = nullptr;
  module_put(afinfo->owner);
  return 0;
}

xfrm_mode* xfrm_get_mode(unsigned int encap, int family) {
  if (encap >= XFRM_MODE_MAX || family < 0) return nullptr;
  xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(static_cast<unsigned int>(family));
  if (!afinfo) return nullptr;
  xfrm_mode* mode = hold_mode(afinfo, encap);
  if (mode) return mode;
  request_module("xfrm-mode-%d-%d", family, encap);
  return hold_mode(afinfo, encap);
}

int __xfrm_init_state(xfrm_state* x, bool init_replay) {
  xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(x->family);
  if (!afinfo) return -EAFNOSUPPORT;
  int err = afinfo->init_flags ? afinfo->init_flags(x) : 0;
  if (!err) err = bind_inner_modes(x);
  if (err) return err;
  x->transform = xfrm_get_type_held(x->protocol, x->family);
  if (!x->transform) return -EPROTONOSUPPORT;
  err = x->transform->init_state ? x->transform->init_state(x) : 0;
  if (err) return err;
  x->outer_encap = xfrm_get_mode(x->mode, x->family);
  if (!x->outer_encap) return -EPROTONOSUPPORT;
  if (init_replay) {
    err = xfrm_init_replay(x);
    if (err) return err;
  }
  x->sa_state = XFRM_STATE_VALID;
  return 0;
}

}  // namespace zelvo
