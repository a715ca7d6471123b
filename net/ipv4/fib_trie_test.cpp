// The route trie: longest-prefix match through inserts and deletes that
// grow and shrink its nodes, the duplicate, replace and append rules, the
// reject route types, and the /proc views of the tables.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/route.h>
#include <zelvo/netlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "ktest_inet.h"

namespace zelvo {
namespace {

constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return htonl_c(a << 24 | b << 16 | c << 8 | d); }

// A route without device; prefsrc tells routes apart in the results.
fib_config route(u32 dst, u8 len, u32 tag, u16 nlflags = NLM_F_CREATE, u8 type = RTN_UNICAST) {
  fib_config cfg{};
  cfg.fc_dst = dst;
  cfg.fc_dst_len = len;
  cfg.fc_type = type;
  cfg.fc_scope = RT_SCOPE_UNIVERSE;
  cfg.fc_protocol = RTPROT_STATIC;
  cfg.fc_prefsrc = tag;
  cfg.fc_nlflags = nlflags;
  cfg.fc_nlinfo_net = &init_net;
  return cfg;
}

int add(fib_table* tb, fib_config cfg) { return fib_table_insert(tb, &cfg); }
int del(fib_table* tb, fib_config cfg) { return fib_table_delete(tb, &cfg); }

// The tag of the route a lookup finds, 0 without match, or the error.
s64 lookup(fib_table* tb, u32 daddr, u8 tos = 0) {
  flow_key fl{};
  fl.daddr = daddr;
  fl.tos = tos;
  fib_result res{};
  int err = fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF);
  if (err < 0) return err;
  return err ? 0 : res.fi->fib_prefsrc;
}

struct table_guard {
  fib_table* tb = fib_trie_table(100);
  ~table_guard() {
    // Dead routes go with the flush; what is left is a test failure.
    fib_table_walk(tb, [](fib_alias* fa) { return fa->fa_info->fib_flags |= RTNH_F_DEAD, false; });
    fib_table_flush(tb);
    fib_free_table(tb);
  }
};

KTEST(fib_trie, longest_prefix_match) {
  ktest::inet_up();
  table_guard g;
  fib_table* tb = g.tb;
  KEXPECT_EQ(lookup(tb, ip(10, 1, 2, 3)), 0);  // empty table
  const struct {
    u32 dst;
    u8 len;
  } routes[] = {{ip(0, 0, 0, 0), 0},      {ip(10, 0, 0, 0), 8},      {ip(10, 1, 0, 0), 16},
                {ip(10, 1, 2, 0), 24},    {ip(10, 1, 2, 128), 25},   {ip(10, 1, 2, 129), 32},
                {ip(172, 16, 0, 0), 12},  {ip(192, 168, 1, 0), 24},  {ip(192, 168, 1, 10), 32},
                {ip(128, 0, 0, 0), 1},    {ip(10, 1, 3, 0), 24}};
  u32 tag = 0;
  for (const auto& r : routes) KEXPECT_EQ(add(tb, route(r.dst, r.len, ++tag)), 0);
  const struct {
    u32 daddr;
    u32 tag;  // index + 1 of the expected route
  } cases[] = {
      {ip(10, 1, 2, 3), 4},      {ip(10, 1, 2, 200), 5},   {ip(10, 1, 2, 129), 6},   {ip(10, 1, 2, 130), 5},
      {ip(10, 1, 3, 1), 11},     {ip(10, 1, 4, 1), 3},     {ip(10, 2, 0, 0), 2},     {ip(10, 255, 255, 255), 2},
      {ip(11, 0, 0, 1), 1},      {ip(172, 31, 255, 1), 7}, {ip(172, 32, 0, 1), 10},  {ip(192, 168, 1, 10), 9},
      {ip(192, 168, 1, 11), 8},  {ip(192, 168, 2, 1), 10}, {ip(127, 255, 255, 255), 1}, {ip(255, 255, 255, 255), 10},
      {ip(0, 0, 0, 0), 1},
  };
  for (const auto& c : cases) {
    KEXPECT_EQ(lookup(tb, c.daddr), c.tag);
  }
  // Taking routes away uncovers the shorter ones again.
  KEXPECT_EQ(del(tb, route(ip(10, 1, 2, 0), 24, 0)), 0);
  KEXPECT_EQ(lookup(tb, ip(10, 1, 2, 3)), 3);
  KEXPECT_EQ(lookup(tb, ip(10, 1, 2, 129)), 6);
  KEXPECT_EQ(del(tb, route(ip(0, 0, 0, 0), 0, 0)), 0);
  KEXPECT_EQ(lookup(tb, ip(11, 0, 0, 1)), 0);
  KEXPECT_EQ(tb->tb_num_default, 0);
}

// Many routes make the nodes double and, as they go again, halve; every
// lookup must still agree with a plain scan for the longest prefix.
KTEST(fib_trie, agrees_with_a_linear_scan_through_resizing) {
  ktest::inet_up();
  table_guard g;
  fib_table* tb = g.tb;
  constexpr u32 count = 600;
  struct entry {
    u32 key;  // host order
    u8 len;
    bool live;
  };
  auto* e = static_cast<entry*>(kzalloc(sizeof(entry) * count, GFP_KERNEL));
  KASSERT(e != nullptr);
  u32 seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 1; };
  for (u32 i = 0; i < count; ++i) {
    u8 len = static_cast<u8>(8 + rnd() % 25);
    // Clustered keys (10.x and 192.168.x) make dense nodes, the rest sparse ones.
    u32 key = rnd() % 3 == 0 ? rnd() : (rnd() % 2 ? 0x0A000000u : 0xC0A80000u) | (rnd() & 0xFFFFu);
    key &= len == 32 ? ~0u : ~(0xFFFFFFFFu >> len);
    bool dup = false;
    for (u32 j = 0; j < i; ++j) dup |= e[j].live && e[j].key == key && e[j].len == len;
    e[i] = {key, len, !dup};
    if (!dup) KEXPECT_EQ(add(tb, route(htonl_c(key), len, i + 1)), 0);
  }
  auto expect_scan = [&] {
    u32 bad = 0;
    for (u32 probe = 0; probe < 2000; ++probe) {
      u32 a = probe < count ? e[probe].key | (rnd() & 0xFF) : (probe % 2 ? 0x0A000000u | (rnd() & 0xFFFFFFu) : rnd());
      s64 want = 0;
      int best = -1;
      for (u32 i = 0; i < count; ++i) {
        if (!e[i].live) continue;
        u32 m = e[i].len == 32 ? ~0u : ~(0xFFFFFFFFu >> e[i].len);
        if ((a & m) == e[i].key && e[i].len > best) best = e[i].len, want = i + 1;
      }
      if (lookup(tb, htonl_c(a)) != want) ++bad;
    }
    return bad;
  };
  KEXPECT_EQ(expect_scan(), 0u);
  // Delete two thirds, in an order unlike the insertion.
  for (u32 i = 0; i < count; ++i) {
    if (!e[i].live || i % 3 == 0) continue;
    KEXPECT_EQ(del(tb, route(htonl_c(e[i].key), e[i].len, 0)), 0);
    e[i].live = false;
  }
  KEXPECT_EQ(expect_scan(), 0u);
  for (u32 i = 0; i < count; ++i)
    if (e[i].live) KEXPECT_EQ(del(tb, route(htonl_c(e[i].key), e[i].len, 0)), 0);
  KEXPECT(tb->tb_root == nullptr);
  kfree(e);
}

KTEST(fib_trie, insert_and_delete_rules) {
  ktest::inet_up();
  table_guard g;
  fib_table* tb = g.tb;
  const u32 net = ip(10, 0, 0, 0);
  // Host bits set: refused both ways.
  KEXPECT_EQ(add(tb, route(ip(10, 0, 0, 1), 8, 1)), -EINVAL);
  KEXPECT_EQ(del(tb, route(ip(10, 0, 0, 1), 8, 1)), -EINVAL);
  KEXPECT_EQ(add(tb, route(net, 33, 1)), -EINVAL);
  KEXPECT_EQ(add(tb, route(net, 8, 1, 0)), -ENOENT);  // no create flag
  KEXPECT_EQ(del(tb, route(net, 8, 1)), -ESRCH);
  KEXPECT_EQ(add(tb, route(net, 8, 1)), 0);
  // The same route again: exists; replaced by itself: nothing changes.
  KEXPECT_EQ(add(tb, route(net, 8, 1)), -EEXIST);
  KEXPECT_EQ(add(tb, route(net, 8, 1, NLM_F_CREATE | NLM_F_REPLACE)), 0);
  // Exclusive refuses any route of that prefix, TOS and priority.
  KEXPECT_EQ(add(tb, route(net, 8, 2, NLM_F_CREATE | NLM_F_EXCL)), -EEXIST);
  // Another route of the prefix goes first, or last when appended.
  KEXPECT_EQ(add(tb, route(net, 8, 2)), 0);
  KEXPECT_EQ(lookup(tb, ip(10, 9, 9, 9)), 2);
  KEXPECT_EQ(add(tb, route(net, 8, 3, NLM_F_CREATE | 0x800)), 0);
  u32 order[4] = {}, n = 0;
  fib_table_walk(tb, [&](fib_alias* fa) { return order[n++] = fa->fa_info->fib_prefsrc, n == 4; });
  KEXPECT_EQ(n, 3u);
  KEXPECT(order[0] == 2 && order[1] == 1 && order[2] == 3);
  // Replace puts the new contents in the first route's place.
  KEXPECT_EQ(add(tb, route(net, 8, 4, NLM_F_CREATE | NLM_F_REPLACE)), 0);
  KEXPECT_EQ(lookup(tb, ip(10, 9, 9, 9)), 4);
  // Destination and length alone delete the first route of the prefix.
  fib_config any = route(net, 8, 0);
  any.fc_scope = RT_SCOPE_NOWHERE;
  any.fc_protocol = 0;
  any.fc_type = 0;
  KEXPECT_EQ(del(tb, any), 0);
  KEXPECT_EQ(lookup(tb, ip(10, 9, 9, 9)), 1);
  // A delete that names another protocol matches nothing.
  fib_config other = any;
  other.fc_protocol = RTPROT_KERNEL;
  KEXPECT_EQ(del(tb, other), -ESRCH);
  // TOS: a route for one TOS serves only it; TOS 0 serves all.
  fib_config t = route(ip(10, 1, 0, 0), 16, 5);
  t.fc_tos = 0x10;
  KEXPECT_EQ(add(tb, t), 0);
  KEXPECT_EQ(lookup(tb, ip(10, 1, 0, 1), 0x10), 5);
  KEXPECT_EQ(lookup(tb, ip(10, 1, 0, 1), 0x08), 1);
  KEXPECT_EQ(lookup(tb, ip(10, 1, 0, 1)), 1);
}

// The record a lookup of daddr finds, or null.
const fib_info* info_of(fib_table* tb, u32 daddr) {
  flow_key fl{};
  fl.daddr = daddr;
  fib_result res{};
  return fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF) ? nullptr : res.fi;
}

// Routes with equal contents share one record until the last goes; other
// contents, or a record whose next hop died, get their own.
KTEST(fib_trie, equal_routes_share_one_record) {
  ktest::inet_up();
  table_guard g;
  fib_table* tb = g.tb;
  const u32 records = fib_info_cnt;
  KEXPECT_EQ(add(tb, route(ip(10, 1, 0, 0), 16, 7)), 0);
  KEXPECT_EQ(add(tb, route(ip(10, 2, 0, 0), 16, 7)), 0);
  fib_config other_metric = route(ip(10, 3, 0, 0), 16, 7);
  other_metric.fc_priority = 5;
  KEXPECT_EQ(add(tb, other_metric), 0);
  const fib_info* shared = info_of(tb, ip(10, 1, 0, 1));
  KASSERT(shared);
  KEXPECT(info_of(tb, ip(10, 2, 0, 1)) == shared);
  KEXPECT(info_of(tb, ip(10, 3, 0, 1)) != shared);
  KEXPECT_EQ(shared->fib_treeref, 2);
  KEXPECT_EQ(fib_info_cnt, records + 2);

  KEXPECT_EQ(del(tb, route(ip(10, 1, 0, 0), 16, 7)), 0);
  KEXPECT(info_of(tb, ip(10, 2, 0, 1)) == shared);
  KEXPECT_EQ(shared->fib_treeref, 1);
  // A route that must not live on a record about to be flushed.
  const_cast<fib_info*>(shared)->fib_nh[0].nh_flags |= RTNH_F_DEAD;
  KEXPECT_EQ(add(tb, route(ip(10, 4, 0, 0), 16, 7)), 0);
  KEXPECT(info_of(tb, ip(10, 4, 0, 1)) != shared);
  KEXPECT_EQ(fib_info_cnt, records + 3);
  const_cast<fib_info*>(shared)->fib_nh[0].nh_flags &= ~RTNH_F_DEAD;

  KEXPECT_EQ(del(tb, route(ip(10, 2, 0, 0), 16, 7)), 0);
  KEXPECT_EQ(del(tb, route(ip(10, 4, 0, 0), 16, 7)), 0);
  KEXPECT_EQ(del(tb, other_metric), 0);
  KEXPECT_EQ(fib_info_cnt, records);
}

// A reject route stops the lookup with its error: no shorter prefix is tried.
KTEST(fib_trie, reject_types_end_the_lookup) {
  ktest::inet_up();
  table_guard g;
  fib_table* tb = g.tb;
  KEXPECT_EQ(add(tb, route(ip(0, 0, 0, 0), 0, 1)), 0);
  const struct {
    u8 type;
    u32 net;
    s64 err;
  } cases[] = {{RTN_BLACKHOLE, ip(10, 0, 0, 0), -EINVAL},
               {RTN_UNREACHABLE, ip(11, 0, 0, 0), -EHOSTUNREACH},
               {RTN_PROHIBIT, ip(12, 0, 0, 0), -EACCES},
               {RTN_THROW, ip(13, 0, 0, 0), -EAGAIN}};
  for (const auto& c : cases) {
    KEXPECT_EQ(add(tb, route(c.net, 8, 9, NLM_F_CREATE, c.type)), 0);
    KEXPECT_EQ(lookup(tb, c.net | ip(0, 1, 2, 3)), c.err);
  }
  KEXPECT_EQ(lookup(tb, ip(14, 0, 0, 1)), 1);
}

// The routes lo's address brings, as the trie file draws them and the
// route file lists the main table.
KTEST(fib_trie, proc_files) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  constexpr size_t size = 4096;
  auto* text = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  KASSERT(ktest::proc_net_text("fib_trie", text, size) > 0);
  const char* local = strstr(text, "Local:\n");
  KEXPECT(local == text);
  KEXPECT(strstr(text, "|-- 127.0.0.1\n") != nullptr);
  KEXPECT(strstr(text, "  /32 host LOCAL\n") != nullptr);
  KEXPECT(strstr(text, "  /8 host LOCAL\n") != nullptr);
  KEXPECT(strstr(text, "/32 link BROADCAST\n") != nullptr);
  KASSERT(ktest::proc_net_text("fib_triestat", text, size) > 0);
  KEXPECT(strstr(text, "Basic info: size of leaf: 20 bytes, size of tnode: 36 bytes.\nLocal:\n\tAver depth:") == text);
  KEXPECT(strstr(text, "Main:\n\tAver depth:     0.00\n\tMax depth:      0\n\tLeaves:         0\n") != nullptr);

  // A default route through a gateway and a host reject route in the main
  // table. A gateway no route reaches is refused; one on lo's network
  // gives the route lo for its device.
  fib_table* main = fib_get_table(&init_net, RT_TABLE_MAIN);
  fib_config gw = route(0, 0, 0);
  gw.fc_gw = ip(192, 168, 1, 1);
  gw.fc_prefsrc = 0;
  KEXPECT_EQ(fib_table_insert(main, &gw), -ENETUNREACH);
  gw.fc_gw = ip(127, 0, 0, 2);
  KEXPECT_EQ(fib_table_insert(main, &gw), 0);
  fib_config rej = route(ip(10, 0, 0, 1), 32, 0, NLM_F_CREATE, RTN_UNREACHABLE);
  KEXPECT_EQ(fib_table_insert(main, &rej), 0);
  ssize_t len = ktest::proc_net_text("route", text, size);
  KEXPECT_EQ(len, 3 * 128);
  for (int line = 0; line < 3 && len == 3 * 128; ++line) KEXPECT_EQ(text[line * 128 + 127], '\n');
  KEXPECT(strncmp(text + 128, "lo\t00000000\t0200007F\t0003\t0\t0\t0\t00000000\t0\t0\t0 ", 47) == 0);
  KEXPECT(strncmp(text + 256, "*\t0100000A\t00000000\t0205\t", 25) == 0);
  KASSERT(ktest::proc_net_text("fib_trie", text, size) > 0);
  const char* m = strstr(text, "Main:\n");
  KEXPECT(m != nullptr && strstr(text, "Local:\n") < m);
  KEXPECT(m && strstr(m, "  /0 universe UNICAST\n") && strstr(m, "  /32 universe UNREACHABLE\n"));
  KEXPECT_EQ(fib_table_delete(main, &gw), 0);
  KEXPECT_EQ(fib_table_delete(main, &rej), 0);
  kfree(text);
  ktest::reset_lo();
}

// Routes added, replaced and deleted by a MIPS program through the route
// ioctls and netlink steer the lookups it asks for.
KTEST(fib_trie, user_routes_steer_lookups) {
  ktest::inet_up();
  ktest::exec_env env;
  ktest::program_run run(env, "inet_addr", "lookups");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "lookups: ok\n");
  KEXPECT_EQ(run.status, 0);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
