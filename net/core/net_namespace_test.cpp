// Per-namespace records with private blocks (ids, the array growing past
// its first 13 slots, a failed init leaving its id free), the namespace
// lookups, and the keyed hashes' secret.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_secure_seq.h>
#include <zelvo/pid.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/user_namespace.h>
#include <zelvo/delay.h>
#include <zelvo/timekeeping.h>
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
  ktest::net_up();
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

// Initial sequence numbers: keyed by the identity, advancing by one per
// 64 ns of real time between two calls for the same identity.
KTEST(net_ns, tcp_sequence_numbers_follow_a_64ns_clock) {
  ktest::net_up();
  const u32 saddr = 0x0100000a, daddr = 0x0200000a;
  const u16 sport = 0x5000, dport = 0x3930;
  s64 t0 = ktime_to_ns(ktime_get_real());
  u32 first = secure_tcp_sequence_number(saddr, daddr, sport, dport);
  s64 t1 = ktime_to_ns(ktime_get_real());
  udelay(64);
  s64 t2 = ktime_to_ns(ktime_get_real());
  u32 second = secure_tcp_sequence_number(saddr, daddr, sport, dport);
  s64 t3 = ktime_to_ns(ktime_get_real());
  // The advance is the real time between the calls in 64 ns steps.
  u32 advance = second - first;
  KEXPECT(advance + 1 >= static_cast<u32>((t2 - t1) / 64));
  KEXPECT(advance <= static_cast<u32>((t3 - t0) / 64) + 1);
  // Every part of the identity moves the hash, far beyond the clock's step.
  const u32 variants[][4] = {{saddr + 1, daddr, sport, dport},
                             {saddr, daddr + 1, sport, dport},
                             {saddr, daddr, sport + 1u, dport},
                             {saddr, daddr, sport, dport + 1u},
                             {daddr, saddr, dport, sport}};
  for (const auto& v : variants) {
    u32 other = secure_tcp_sequence_number(v[0], v[1], static_cast<u16>(v[2]), static_cast<u16>(v[3]));
    u32 distance = other - secure_tcp_sequence_number(saddr, daddr, sport, dport);
    KEXPECT(distance > 100000 && distance < 0u - 100000);
  }
}

// The exits of a record leaving: exit on the namespace, then exit_batch
// with a batch holding just that namespace through its own batch link.
int exits, batches, batch_size;
bool batch_after_exit;
void note_exit(net* n) { exits += n == &init_net; }
void note_batch(list_head* batch) {
  ++batches;
  batch_after_exit = exits == batches;
  batch_size = 0;
  net* n;
  list_for_each_entry(n, batch, exit_list) batch_size += n == &init_net ? 1 : 100;
}

int listed_namespaces() {
  int count = 0;
  net* n;
  rtnl_lock();
  for_each_net(n) count += n == &init_net ? 1 : 100;
  rtnl_unlock();
  return count;
}

KTEST(net_ns, the_initial_namespace_is_listed_and_outlives_record_exits) {
  ktest::net_up();
  KEXPECT_EQ(listed_namespaces(), 1);
  KEXPECT_EQ(atomic_read(&init_net.count), 1);
  KEXPECT_EQ(atomic_read(&init_net.passive), 1);
  KEXPECT(init_net.user_ns == &init_user_ns);
  KEXPECT(init_net.proc_inum != 0u);
  KEXPECT(init_net.dev_base_seq != 0u);

  exits = batches = 0;
  pernet_operations device = {};
  device.exit = note_exit;
  device.exit_batch = note_batch;
  pernet_operations subsys = device;
  KEXPECT_EQ(register_pernet_device(&device), 0);
  KEXPECT_EQ(register_pernet_subsys(&subsys), 0);
  unregister_pernet_device(&device);
  KEXPECT_EQ(batches, 1);
  KEXPECT(batch_after_exit);
  KEXPECT_EQ(batch_size, 1);
  unregister_pernet_subsys(&subsys);
  KEXPECT_EQ(batches, 2);
  KEXPECT(batch_after_exit);
  // Handing the namespace to a batch leaves it in the namespace list.
  KEXPECT_EQ(listed_namespaces(), 1);
  // Records come and go again in any order.
  KEXPECT_EQ(register_pernet_device(&device), 0);
  KEXPECT_EQ(register_pernet_subsys(&subsys), 0);
  unregister_pernet_subsys(&subsys);
  unregister_pernet_device(&device);
  KEXPECT_EQ(batches, 4);
}

}  // namespace
}  // namespace zelvo
