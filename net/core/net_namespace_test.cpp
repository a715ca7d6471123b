// Per-namespace records with private blocks (ids, the array growing past
// its first 13 slots, a failed init leaving its id free), the namespace
// lookups, and the keyed hashes' secret.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_secure_seq.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>

#include "../ktest_net.h"

namespace zelvo {
namespace {

constexpr int RECORDS = 16;
int ids[RECORDS];
pernet_operations records[RECORDS];
int init_calls;

int mark_block(net* n) {
  ++init_calls;
  for (int i = 0; i < RECORDS; ++i) {
    if (!ids[i] || records[i].init != mark_block) continue;
    auto* block = static_cast<int*>(net_generic_ptr(n, ids[i]));
    if (!*block) *block = 1000 + i;
  }
  return 0;
}
int refuse(net*) { return -ENOSPC; }

KTEST(net_ns, private_blocks_outgrow_the_first_array_and_ids_come_back) {
  for (int i = 0; i < RECORDS; ++i) {
    ids[i] = 0;
    records[i] = {};
    records[i].init = mark_block;
    records[i].id = &ids[i];
    records[i].size = sizeof(int);
  }
  init_calls = 0;
  for (int i = 0; i < RECORDS; ++i) KASSERT_EQ(register_pernet_subsys(&records[i]), 0);
  KEXPECT_EQ(init_calls, RECORDS);
  int highest = 0;
  for (int i = 0; i < RECORDS; ++i) highest = ids[i] > highest ? ids[i] : highest;
  KEXPECT(highest > 13);
  KEXPECT(init_net.gen->len >= static_cast<u32>(highest));
  // Blocks stored before the array grew are still reached.
  for (int i = 0; i < RECORDS; ++i) KEXPECT_EQ(*static_cast<int*>(net_generic_ptr(&init_net, ids[i])), 1000 + i);

  // A record whose init fails gets nothing, and its id goes to the next.
  int failed_id = 0, next_id = 0;
  pernet_operations failing = {};
  failing.init = refuse;
  failing.id = &failed_id;
  failing.size = 8;
  KEXPECT_EQ(register_pernet_subsys(&failing), -ENOSPC);
  pernet_operations next = {};
  next.id = &next_id;
  next.size = 8;
  KEXPECT_EQ(register_pernet_subsys(&next), 0);
  KEXPECT_EQ(next_id, failed_id);
  KEXPECT(net_generic_ptr(&init_net, next_id) != nullptr);
  unregister_pernet_subsys(&next);
  for (int i = 0; i < RECORDS; ++i) unregister_pernet_subsys(&records[i]);
  KEXPECT(net_generic_ptr(&init_net, ids[0]) == nullptr);
}

KTEST(net_ns, lookups_and_secret) {
  ktest::net_up();
  KEXPECT_EQ(PTR_ERR(get_net_ns_by_fd(0)), -EINVAL);
  KEXPECT_EQ(PTR_ERR(get_net_ns_by_pid(-5)), -ESRCH);
  // The secret was drawn at start-up; the hashes depend on every input.
  u32 any = 0;
  for (u32 w : net_secret) any |= w;
  KEXPECT(any != 0);
  KEXPECT(secure_ip_id(0x0100000a) != secure_ip_id(0x0200000a));
  KEXPECT(secure_ipv4_port_ephemeral(1, 2, 80) != secure_ipv4_port_ephemeral(1, 2, 81));
  KEXPECT_EQ(secure_ipv4_port_ephemeral(1, 2, 80), secure_ipv4_port_ephemeral(1, 2, 80));
  const u32 a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
  KEXPECT(secure_ipv6_id(a) != secure_ipv6_id(b));
  KEXPECT(secure_ipv6_port_ephemeral(a, b, 80) != secure_ipv6_port_ephemeral(b, a, 80));
}

}  // namespace
}  // namespace zelvo
