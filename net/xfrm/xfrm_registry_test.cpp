// Transform types and modes registered per family, the binding that makes
// a key manager's association valid, and what the key managers are asked.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/printk.h>

#include "../ipv4/ktest_inet.h"

namespace zelvo {
namespace {

constexpr u8 ESP = 50;

int type_inits;
int init_ok(xfrm_state* x) {
  type_inits++;
  x->header_bytes = 8;
  return 0;
}

// A type and the transport and tunnel modes registered for IPv4, and a
// stand-in IPv6 record with a tunnel mode, while the fixture lives.
struct registered {
  xfrm_type esp{.description = "esp", .proto = ESP, .init_state = init_ok};
  xfrm_mode transport{.number = XFRM_MODE_TRANSPORT};
  xfrm_mode tunnel{.number = XFRM_MODE_TUNNEL, .flags = XFRM_MODE_FLAG_TUNNEL};
  xfrm_mode tunnel6{.number = XFRM_MODE_TUNNEL, .flags = XFRM_MODE_FLAG_TUNNEL};
  xfrm_state_afinfo inet6{.family = 10};
  registered() {
    ktest::inet_up();
    type_inits = 0;
    KEXPECT_EQ(xfrm_register_type(&esp, 2), 0);
    KEXPECT_EQ(xfrm_register_mode(&transport, 2), 0);
    KEXPECT_EQ(xfrm_register_mode(&tunnel, 2), 0);
    KEXPECT_EQ(xfrm_state_register_afinfo(&inet6), 0);
    KEXPECT_EQ(xfrm_register_mode(&tunnel6, 10), 0);
  }
  ~registered() {
    xfrm_unregister_mode(&tunnel6, 10);
    xfrm_state_unregister_afinfo(&inet6);
    xfrm_unregister_mode(&tunnel, 2);
    xfrm_unregister_mode(&transport, 2);
    xfrm_unregister_type(&esp, 2);
    xfrm_state_flush_work();
  }
};

KTEST(xfrm_registry, types_and_modes_register_once_per_family) {
  registered r;
  xfrm_type other{.description = "other", .proto = ESP};
  xfrm_mode beet{.number = 4};
  xfrm_mode too_far{.number = 5};
  KEXPECT_EQ(xfrm_register_type(&other, 2), -EEXIST);
  KEXPECT_EQ(xfrm_unregister_type(&other, 2), -ENOENT);
  KEXPECT_EQ(xfrm_register_type(&other, 11), -EAFNOSUPPORT);  // no family record
  KEXPECT_EQ(xfrm_register_mode(&too_far, 2), -EINVAL);
  KEXPECT_EQ(xfrm_register_mode(&r.tunnel, 2), -EEXIST);
  KEXPECT_EQ(xfrm_register_mode(&beet, 11), -EAFNOSUPPORT);
  KEXPECT_EQ(xfrm_unregister_mode(&beet, 2), -ENOENT);
  KEXPECT(r.tunnel.family_record == xfrm_state_get_afinfo(2));
  KEXPECT(xfrm_get_mode(XFRM_MODE_TUNNEL, 2) == &r.tunnel);
  KEXPECT(xfrm_get_mode(5, 2) == nullptr);
  KEXPECT(xfrm_get_type(ESP, 2) == &r.esp);
}

KTEST(xfrm_registry, init_state_binds_type_and_modes) {
  registered r;
  const struct {
    const char* name;
    u8 mode;
    u16 sel_family;
    u8 proto;
    int err;
  } cases[] = {
      {"transport, same family", XFRM_MODE_TRANSPORT, 2, ESP, 0},
      {"tunnel from another family", XFRM_MODE_TUNNEL, 10, ESP, 0},
      {"transport cannot change family", XFRM_MODE_TRANSPORT, 10, ESP, -EPROTONOSUPPORT},
      {"any inner family needs a tunnel", XFRM_MODE_TRANSPORT, 0, ESP, -EPROTONOSUPPORT},
      {"any inner family", XFRM_MODE_TUNNEL, 0, ESP, 0},
      {"no such type", XFRM_MODE_TRANSPORT, 2, 51, -EPROTONOSUPPORT},
      {"no such mode", 3, 2, ESP, -EPROTONOSUPPORT},
  };
  for (auto& c : cases) {
    xfrm_state* x = xfrm_state_alloc(nullptr);
    x->mode = c.mode;
    x->selector.family = c.sel_family;
    x->protocol = c.proto;
    if (!KEXPECT_EQ(xfrm_init_state(x), c.err)) printk("case: %s\n", c.name);
    KEXPECT_EQ(x->sa_state, c.err ? XFRM_STATE_VOID : XFRM_STATE_VALID);
    if (!c.err) {
      KEXPECT(x->transform == &r.esp && x->header_bytes == 8);
      KEXPECT(x->outer_encap == (c.mode == XFRM_MODE_TUNNEL ? &r.tunnel : &r.transport));
      KEXPECT(x->replay_ops == &xfrm_replay_legacy);
      // Only a state for any inner family binds the other family's tunnel.
      KEXPECT(x->inner_encap_other == (c.sel_family == 0 ? &r.tunnel6 : nullptr));
    }
    xfrm_state_put(x);
  }
}

KTEST(xfrm_registry, key_manager_requests_without_managers) {
  ktest::inet_up();
  xfrm_state* x = xfrm_state_alloc(nullptr);
  xfrm_template t{};
  xfrm_selector sel{};
  KEXPECT_EQ(km_query(x, &t, nullptr), -EINVAL);
  KEXPECT_EQ(km_report(nullptr, ESP, &sel, 0), -EINVAL);
  KEXPECT_EQ(km_new_mapping(x, 0, 0), -EINVAL);
  // One manager that takes reports and mappings.
  key_manager km{};
  km.id = "mapper";
  km.new_mapping = [](xfrm_state*, u32, u16 sport) { return sport == 4500 ? 0 : -EINVAL; };
  km.report = [](net*, u8, xfrm_selector*, u32) { return 0; };
  xfrm_register_km(&km);
  KEXPECT_EQ(km_report(nullptr, ESP, &sel, 0), 0);
  KEXPECT_EQ(km_new_mapping(x, 0, 4500), 0);
  KEXPECT_EQ(km_new_mapping(x, 0, 4501), -EINVAL);
  KEXPECT_EQ(km_query(x, &t, nullptr), -EINVAL);  // it takes no acquires
  xfrm_unregister_km(&km);
  xfrm_state_put(x);
  xfrm_state_flush_work();
}

}  // namespace
}  // namespace zelvo
