// The port table of a netlink protocol: it doubles as sockets bind, stops
// at its largest size, reseeds when a chain grows long after the seed aged,
// and finds every socket by its port id through all of that.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>

#include "../ktest_net.h"
#include "af_netlink.h"

namespace zelvo {
namespace {

// A protocol nothing in the system uses, so its table holds only the
// test's sockets.
constexpr int PROTO = 21;
constexpr u32 FIRST_PORT = 1000;

// Puts a one-bucket table in place of the protocol's own for the test and
// the protocol's table back afterwards, so that the sizes seen do not
// depend on earlier runs.
struct fresh_port_table {
  nl_port_table saved;
  bool ready = false;

  explicit fresh_port_table(u32 max_shift = 0) {
    netlink_table_grab();
    saved = nl_table[PROTO].hash;
    ready = nl_port_table_init(&nl_table[PROTO].hash) == 0;
    if (ready && max_shift) nl_table[PROTO].hash.max_shift = max_shift;
    netlink_table_ungrab();
  }
  ~fresh_port_table() {
    netlink_table_grab();
    if (ready) nl_port_table_free(&nl_table[PROTO].hash);
    nl_table[PROTO].hash = saved;
    netlink_table_ungrab();
  }
  nl_port_table* operator->() const { return &nl_table[PROTO].hash; }
};

// User sockets of the protocol bound to FIRST_PORT, FIRST_PORT + 1, ...
struct port_sockets {
  socket** socks;
  u32 count = 0;
  u32 capacity;

  explicit port_sockets(u32 n) : socks(static_cast<socket**>(kcalloc(n, sizeof(socket*), GFP_KERNEL))), capacity(n) {}
  ~port_sockets() {
    for (u32 i = 0; i < count; ++i)
      if (socks[i]) sock_release(socks[i]);
    kfree(socks);
  }
  bool bind_next() {
    if (!socks || count == capacity) return false;
    socket* sock = nullptr;
    if (sock_create_kern(AF_NETLINK, SOCK_RAW, PROTO, &sock)) return false;
    socks[count++] = sock;
    sockaddr_nl addr = {AF_NETLINK, 0, FIRST_PORT + count - 1, 0};
    return kernel_bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  void release(u32 i) {
    sock_release(socks[i]);
    socks[i] = nullptr;
  }
  // Whether every socket still held is found by its port and every
  // released port is gone.
  bool all_found() const {
    for (u32 i = 0; i < count; ++i) {
      sock* found = netlink_lookup(&init_net, PROTO, FIRST_PORT + i);
      bool right = socks[i] ? found == socks[i]->sk : found == nullptr;
      if (found) sock_put(found);
      if (!right) return false;
    }
    return true;
  }
};

struct kernel_socket {
  sock* sk = __netlink_kernel_create(&init_net, PROTO, nullptr, nullptr);
  ~kernel_socket() { netlink_kernel_release(sk); }
};

KTEST(netlink_ports, largest_shift_follows_memory_size) {
  struct {
    unsigned long pages;
    u32 shift;
  } const cases[] = {
      {0, 9}, {2047, 9}, {2048, 10}, {32768, 14}, {131071, 15}, {131072, 18}, {262144, 19},
  };
  for (const auto& c : cases) KEXPECT_EQ(nl_port_max_shift(c.pages), c.shift);
}

KTEST(netlink_ports, table_grows_reseeds_and_keeps_every_port) {
  ktest::net_up();
  KASSERT(!nl_table[PROTO].registered);
  fresh_port_table hash;
  KASSERT(hash.ready);
  KEXPECT_EQ(hash->max_shift, nl_port_max_shift(totalram_pages));
  kernel_socket ksk;
  KASSERT(ksk.sk != nullptr);
  KEXPECT_EQ(hash->entries, 1u);

  // Each growth doubles the table once the average chain passes one; the
  // last happens among the entries from 2048 on, 4096 is never reached.
  constexpr u32 GROWN = 2500, EXTRA = 400;
  port_sockets ports(GROWN + EXTRA);
  u32 shift = 0;
  for (u32 i = 0; i < GROWN; ++i) {
    KASSERT(ports.bind_next());
    if (hash->shift == shift) continue;
    KEXPECT_EQ(hash->shift, shift + 1);
    shift = hash->shift;
    KEXPECT_EQ(hash->mask, (1u << shift) - 1);
    KEXPECT(time_after(hash->rehash_time, jiffies));
    KEXPECT(ports.all_found());
  }
  KEXPECT_EQ(shift, 11u);
  KEXPECT_EQ(hash->entries, GROWN + 1);

  // Once the seed is older than its deadline, a bind into a chain longer
  // than the average draws a new seed at the same size; the new deadline
  // then keeps it.
  const u32 first_seed = hash->rnd;
  hash->rehash_time = jiffies - 1;
  u32 i = 0;
  while (hash->rnd == first_seed && i++ < EXTRA / 2) KASSERT(ports.bind_next());
  KEXPECT(hash->rnd != first_seed);
  KEXPECT_EQ(hash->shift, 11u);
  KEXPECT(ports.all_found());
  const u32 second_seed = hash->rnd;
  while (ports.count < GROWN + EXTRA) KASSERT(ports.bind_next());
  KEXPECT_EQ(hash->rnd, second_seed);

  // Unbinding counts down and leaves the others where lookups find them.
  for (u32 j = 0; j < ports.count; j += 2) ports.release(j);
  KEXPECT_EQ(hash->entries, 1 + ports.count / 2);
  KEXPECT(ports.all_found());
  sockaddr_nl taken = {AF_NETLINK, 0, FIRST_PORT + 1, 0};
  socket* clash = nullptr;
  KASSERT(sock_create_kern(AF_NETLINK, SOCK_RAW, PROTO, &clash) == 0);
  KEXPECT_EQ(kernel_bind(clash, reinterpret_cast<sockaddr*>(&taken), sizeof taken), -EADDRINUSE);
  sock_release(clash);
  for (u32 j = 1; j < ports.count; j += 2) ports.release(j);
  KEXPECT_EQ(hash->entries, 1u);
}

// A table at its largest size still takes sockets; the failed growth falls
// back to a reseed once the deadline passed.
KTEST(netlink_ports, full_size_table_reseeds_instead) {
  ktest::net_up();
  KASSERT(!nl_table[PROTO].registered);
  fresh_port_table hash(2);
  KASSERT(hash.ready);
  kernel_socket ksk;
  KASSERT(ksk.sk != nullptr);
  port_sockets ports(128);
  while (ports.count < 64) KASSERT(ports.bind_next());
  KEXPECT_EQ(hash->shift, 2u);
  KEXPECT_EQ(hash->mask, 3u);
  const u32 first_seed = hash->rnd;
  hash->rehash_time = jiffies - 1;
  while (hash->rnd == first_seed && ports.count < 128) KASSERT(ports.bind_next());
  KEXPECT(hash->rnd != first_seed);
  KEXPECT_EQ(hash->shift, 2u);
  KEXPECT_EQ(hash->entries, ports.count + 1);
  KEXPECT(ports.all_found());
}

}  // namespace
}  // namespace zelvo
