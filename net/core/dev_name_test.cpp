// Device names: validity, "%d" templates and their units, renames with
// their refusals and a vetoed rename rolled back; a MIPS program renaming
// lo through the interface ioctls.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

KTEST(net_dev_name, validity) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"eth0", true},       {"a.b", true},         {"a:b", true},
      {"abcdefghijklmno", true},                   {"abcdefghijklmnop", false},
      {"", false},          {".", false},          {"..", false},
      {"a b", false},       {"a/b", false},        {"a\tb", false},
      {"a\rb", false},      {"a\xa0z", false},     {"a\x0b", false},
  };
  for (const auto& c : cases) {
    if (dev_valid_name(c.name) != c.valid) printk("name \"%s\"\n", c.name);
    KEXPECT_EQ(dev_valid_name(c.name), c.valid);
  }
}

// Three devices named zt0, zt2 and zt01: the last does not print back as
// unit 1, so unit 1 is the lowest free one.
struct named_trio {
  net_device* devs[3] = {ktest::add_test_nic(71), ktest::add_test_nic(72), ktest::add_test_nic(73)};
  named_trio() {
    const char* names[] = {"zt0", "zt2", "zt01"};
    rtnl_lock();
    for (int i = 0; i < 3; ++i)
      if (devs[i]) KEXPECT_EQ(dev_change_name(devs[i], names[i]), 0);
    rtnl_unlock();
  }
  ~named_trio() {
    for (net_device* d : devs)
      if (d) ktest::remove_test_nic(d);
  }
};

KTEST(net_dev_name, templates_take_the_lowest_free_unit) {
  named_trio t;
  KASSERT(t.devs[0] && t.devs[1] && t.devs[2]);
  const struct {
    const char* tmpl;
    int result;
    const char* name;  // written for results >= 0
  } cases[] = {
      {"zt%d", 1, "zt1"},       {"zt%dx", 0, "zt0x"},    {"z%dt", 0, "z0t"},
      {"zt%d%d", -EINVAL, ""},  {"zt%s", -EINVAL, ""},   {"zt%", -EINVAL, ""},
      {"zt0", -ENFILE, ""},     {"ztfree", 0, "ztfree"},
  };
  rtnl_lock();
  for (const auto& c : cases) {
    char buf[IFNAMSIZ] = "";
    KEXPECT_EQ(__dev_alloc_name(&init_net, c.tmpl, buf), c.result);
    if (c.result >= 0) KEXPECT_STREQ(buf, c.name);
  }
  // Registration and renames see a name in use as EEXIST, a template as
  // its unit.
  net_device* d = t.devs[0];
  KEXPECT_EQ(dev_get_valid_name(&init_net, d, "zt2"), -EEXIST);
  KEXPECT_EQ(dev_get_valid_name(&init_net, d, "a b"), -EINVAL);
  KEXPECT_STREQ(d->name, "zt0");
  KEXPECT_EQ(dev_change_name(d, "zt%d"), 1);
  KEXPECT_STREQ(d->name, "zt1");
  rtnl_unlock();
  rcu_read_lock();
  KEXPECT(dev_get_by_name_rcu(&init_net, "zt1") == d);
  KEXPECT(dev_get_by_name_rcu(&init_net, "zt0") == nullptr);
  rcu_read_unlock();
}

struct name_veto {
  notifier_block nb;
  net_device* dev;
  int vetoes_left;  // this many name changes are refused
  int seen;
};

int veto_rename(notifier_block* nb, u32 event, void* ptr) {
  auto* v = container_of(nb, name_veto, nb);
  if (event != NETDEV_CHANGENAME || ptr != v->dev) return NOTIFY_DONE;
  v->seen++;
  if (v->vetoes_left <= 0) return NOTIFY_DONE;
  v->vetoes_left--;
  return NOTIFY_STOP_MASK | (NOTIFY_OK + static_cast<int>(EPERM));
}

// A refused rename goes back to the old name (telling everyone again);
// a refusal of that too is only logged: the first error is the result.
// Readers of names see the rename counter move by whole writes.
KTEST(net_dev_name, vetoed_rename_rolls_back) {
  net_device* d = ktest::add_test_nic(74);
  KASSERT(d != nullptr);
  char old[IFNAMSIZ];
  strlcpy(old, d->name, IFNAMSIZ);
  name_veto v = {{veto_rename, nullptr, 0}, d, 1, 0};
  KEXPECT_EQ(register_netdevice_notifier(&v.nb), 0);
  u32 seq = devnet_rename_seq.sequence;
  rtnl_lock();
  KEXPECT_EQ(dev_change_name(d, "ztvetoed"), -EPERM);
  KEXPECT_STREQ(d->name, old);
  KEXPECT_EQ(v.seen, 2);
  rtnl_unlock();
  KEXPECT(devnet_rename_seq.sequence != seq && (devnet_rename_seq.sequence & 1) == 0);
  rcu_read_lock();
  KEXPECT(dev_get_by_name_rcu(&init_net, old) == d);
  KEXPECT(dev_get_by_name_rcu(&init_net, "ztvetoed") == nullptr);
  rcu_read_unlock();
  char name[IFNAMSIZ];
  KEXPECT_EQ(netdev_get_name(&init_net, name, d->ifindex), 0);
  KEXPECT_STREQ(name, old);
  // The rollback refused too: still the first error.
  v.vetoes_left = 2;
  v.seen = 0;
  rtnl_lock();
  KEXPECT_EQ(dev_change_name(d, "ztrefused"), -EPERM);
  KEXPECT_STREQ(d->name, old);
  KEXPECT_EQ(v.seen, 2);
  // The current name again: nothing happens, nobody is told.
  v.seen = 0;
  KEXPECT_EQ(dev_change_name(d, old), 0);
  KEXPECT_EQ(v.seen, 0);
  rtnl_unlock();
  KEXPECT_EQ(unregister_netdevice_notifier(&v.nb), 0);
  ktest::remove_test_nic(d);
}

KTEST(net_dev_name, program_renames_lo_through_ioctls) {
  net_device* other = ktest::add_test_nic(75);
  KASSERT(other != nullptr);
  rtnl_lock();
  KEXPECT_EQ(dev_change_name(other, "zt0"), 0);
  rtnl_unlock();
  ktest::exec_env env;
  ktest::program_run run(env, "if_rename");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "if_rename: ok\n");
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(init_net.loopback_dev->name, "lo");
  KEXPECT_EQ(init_net.loopback_dev->flags & IFF_UP, 0u);
  ktest::remove_test_nic(other);
}

}  // namespace
}  // namespace zelvo
