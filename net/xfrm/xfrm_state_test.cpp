// The association database: lookups, growth of its tables, the output
// search and its larval associations, adding, updating, flushing and
// walking, SPI allocation and the lifetime timer.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>

#include "../ipv4/ktest_inet.h"

namespace zelvo {
namespace {

constexpr u32 A = htonl_c(0x0A000001), B = htonl_c(0x0A000002), C = htonl_c(0x0A000003);
constexpr u8 ESP = 50, AH = 51, COMP = 108;

struct notices {
  key_manager mgr;
  bool take_acquires = false;
  int acquires = 0;
  int hard = 0;
  int soft = 0;
};
notices km;

struct db_fixture {
  db_fixture() {
    ktest::inet_up();
    km = notices{};
    km.mgr.id = "state-test";
    km.mgr.query = [](xfrm_state*, xfrm_template*, xfrm_policy*) {
      km.acquires++;
      return km.take_acquires ? 0 : -EINVAL;
    };
    km.mgr.state_notify = [](xfrm_state*, const key_event* c) {
      if (c->message_type == XFRM_MSG_EXPIRE) (c->info ? km.hard : km.soft)++;
      return 0;
    };
    xfrm_register_km(&km.mgr);
  }
  ~db_fixture() {
    xfrm_unregister_km(&km.mgr);
    xfrm_state_flush(0);
    xfrm_state_flush_work();
  }
};

// A valid association as a key manager hands it over (one reference, the caller's).
xfrm_state* sa(u32 daddr, u32 saddr, u8 proto, u32 spi, u32 reqid = 1) {
  xfrm_state* x = xfrm_state_alloc(&init_net);
  x->dest_addr = daddr;
  x->source_addr = saddr;
  x->protocol = proto;
  x->spi = cpu_to_be32(spi);
  x->request_id = reqid;
  x->sa_state = XFRM_STATE_VALID;
  return x;
}

// Adds and drops the caller's reference: the tables hold it.
xfrm_state* added(xfrm_state* x) {
  KEXPECT_EQ(xfrm_state_add(x), 0);
  xfrm_state_put(x);
  return x;
}

void fire(xfrm_state* x) {
  if (!del_timer(&x->lifetime_timer)) return;
  local_bh_disable();
  x->lifetime_timer.function(x->lifetime_timer.data);
  local_bh_enable();
}

struct wall_clock_at {
  timespec saved;
  explicit wall_clock_at(s32 seconds) {
    getnstimeofday(&saved);
    set(seconds);
  }
  void set(s32 seconds) {
    timespec t{seconds, 0};
    do_settimeofday(&t);
  }
  ~wall_clock_at() { do_settimeofday(&saved); }
};

flow_key flow_to(u32 daddr, u32 saddr) {
  flow_key fl{};
  fl.daddr = daddr;
  fl.saddr = saddr;
  fl.proto = IPPROTO_UDP;
  fl.dest_port = cpu_to_be16(4500);
  return fl;
}

xfrm_template esp_tmpl(u32 reqid = 1, u32 spi = 0) {
  xfrm_template t{};
  t.proto = ESP;
  t.encap_family = AF_INET;
  t.reqid = reqid;
  t.spi = spi;
  return t;
}

// The search's result for a flow from B to A: the association (its
// reference dropped) or null with *err.
xfrm_state* find(const xfrm_template& t, int* err) {
  flow_key fl = flow_to(A, B);
  xfrm_policy* pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
  xfrm_state* x = xfrm_state_find(&t, &fl, pol, err);
  xfrm_pol_put(pol);
  if (x) xfrm_state_put(x);
  return x;
}

KTEST(xfrm_state, lookups_find_by_spi_or_addresses_within_their_mark) {
  db_fixture f;
  xfrm_state* esp = added(sa(A, B, ESP, 0x100));
  xfrm_state* marked = sa(A, B, AH, 0x100);
  marked->mark_value = 5;
  marked->mark_mask = 0xF;
  added(marked);
  xfrm_state* by_addr = added(sa(A, C, IPPROTO_IPIP, 0));  // not SPI-keyed
  const struct {
    const char* name;
    u32 mark, daddr, spi;
    u8 proto;
    xfrm_state* want;
  } spi_cases[] = {
      {"esp", 0, A, 0x100, ESP, esp},
      {"other destination", 0, C, 0x100, ESP, nullptr},
      {"other spi", 0, A, 0x101, ESP, nullptr},
      {"mark matches under its mask", 0x35, A, 0x100, AH, marked},
      {"mark differs", 0x36, A, 0x100, AH, nullptr},
  };
  for (auto& c : spi_cases) {
    xfrm_state* x = xfrm_state_lookup(&init_net, c.mark, c.daddr, cpu_to_be32(c.spi), c.proto, AF_INET);
    if (!KEXPECT(x == c.want)) printk("case: %s\n", c.name);
    xfrm_state_put(x);
  }
  xfrm_state* x = xfrm_state_lookup_byaddr(&init_net, 0, A, C, IPPROTO_IPIP, AF_INET);
  KEXPECT(x == by_addr);
  xfrm_state_put(x);
  KEXPECT(xfrm_state_lookup_byaddr(&init_net, 0, A, B, IPPROTO_IPIP, AF_INET) == nullptr);
  // The same identity again is refused, SPI-keyed or by addresses.
  xfrm_state* twins[] = {sa(A, C, ESP, 0x100), sa(A, C, IPPROTO_IPIP, 0)};
  for (xfrm_state* t : twins) {
    KEXPECT_EQ(xfrm_state_add(t), -EEXIST);
    xfrm_state_put(t);
  }
  x = xfrm_stateonly_find(&init_net, 0, A, B, AF_INET, XFRM_MODE_TRANSPORT, ESP, 1);
  KEXPECT(x == esp);
  xfrm_state_put(x);
  KEXPECT_EQ(xfrm_state_count(), 3);
}

// The tables start with 8 buckets and double once a collision happens
// while they hold more associations than buckets; lookups go on finding
// every association after the move.
KTEST(xfrm_state, tables_grow_when_full_and_colliding) {
  db_fixture f;
  sad_info si;
  xfrm_sad_getinfo(&init_net, &si);
  u32 start = si.sadhcnt;
  KEXPECT_EQ(si.sadhmcnt, 1024u * 1024u);
  // Same addresses and request id: one destination bucket for all.
  u32 n = start + 2;
  for (u32 i = 1; i <= n; i++) added(sa(A, B, ESP, 0x1000 + i));
  xfrm_state_flush_work();
  xfrm_sad_getinfo(&init_net, &si);
  KEXPECT_EQ(si.sadhcnt, 2 * start + 1);
  KEXPECT_EQ(si.sadcnt, n);
  for (u32 i = 1; i <= n; i++) {
    xfrm_state* x = xfrm_state_lookup(&init_net, A, cpu_to_be32(0x1000 + i), ESP);
    KEXPECT(x != nullptr);
    xfrm_state_put(x);
  }
}

// Tear-down flushes every association and frees grown tables; set-up
// starts again from 8 buckets that grow as before.
KTEST(xfrm_state, tables_torn_down_and_set_up_again) {
  db_fixture f;
  for (u32 i = 1; i <= 20; i++) added(sa(A, B, ESP, 0x2000 + i));
  xfrm_state_flush_work();
  sad_info si;
  xfrm_sad_getinfo(&init_net, &si);
  KEXPECT(si.sadhcnt > 7u);
  xfrm_state_fini(&init_net);
  xfrm_sad_getinfo(&init_net, &si);
  KEXPECT_EQ(si.sadcnt, 0u);
  KEXPECT_EQ(si.sadhcnt, 7u);
  KEXPECT(xfrm_state_lookup(&init_net, A, cpu_to_be32(0x2001), ESP) == nullptr);
  KASSERT_EQ(xfrm_state_init(&init_net), 0);
  for (u32 i = 1; i <= 10; i++) added(sa(A, C, AH, 0x3000 + i));
  xfrm_state_flush_work();
  xfrm_sad_getinfo(&init_net, &si);
  KEXPECT_EQ(si.sadhcnt, 15u);
  for (u32 i = 1; i <= 10; i++) {
    xfrm_state* x = xfrm_state_lookup(&init_net, A, cpu_to_be32(0x3000 + i), AH);
    KEXPECT(x != nullptr);
    if (x) xfrm_state_put(x);
  }
  // A database in use is left as it is.
  KEXPECT_EQ(xfrm_state_init(&init_net), 0);
  xfrm_sad_getinfo(&init_net, &si);
  KEXPECT_EQ(si.sadcnt, 10u);
}

// The output search takes the valid association that is not dying, then
// the newest; without one it reports an acquire in progress before an
// association in error, and asks the key managers only when neither.
KTEST(xfrm_state, output_search_prefers_fresh_then_new) {
  db_fixture f;
  xfrm_state* old_fresh = sa(A, B, ESP, 0x1);
  old_fresh->usage.add_time = 100;
  xfrm_state* new_dying = sa(A, B, ESP, 0x2);
  new_dying->usage.add_time = 200;
  new_dying->dying = 1;
  added(old_fresh);
  added(new_dying);
  int err = 1;
  KEXPECT(find(esp_tmpl(), &err) == old_fresh);
  KEXPECT_EQ(err, 0);
  old_fresh->dying = 1;
  KEXPECT(find(esp_tmpl(), &err) == new_dying);  // both dying: the newer
  xfrm_state* other = added(sa(A, B, ESP, 0x3, 2));  // another request id
  // A template naming an SPI another association holds.
  KEXPECT(find(esp_tmpl(2, cpu_to_be32(0x1)), &err) == nullptr);
  KEXPECT_EQ(err, -EEXIST);
  KEXPECT(find(esp_tmpl(2, cpu_to_be32(0x3)), &err) == other);
  KEXPECT_EQ(km.acquires, 0);
}

KTEST(xfrm_state, output_search_reports_acquires_and_errors) {
  db_fixture f;
  int err = 0;
  // Nobody takes the acquire: no association can come and none stays.
  KEXPECT(find(esp_tmpl(), &err) == nullptr);
  KEXPECT_EQ(err, -ESRCH);
  KEXPECT_EQ(km.acquires, 1);
  KEXPECT_EQ(xfrm_state_count(), 0);
  // An association in error covering the flow: ESRCH, nobody asked.
  xfrm_state* broken = sa(A, B, ESP, 0x7);
  broken->sa_state = XFRM_STATE_ERROR;
  broken->selector.family = AF_INET;  // matches every flow
  added(broken);
  KEXPECT(find(esp_tmpl(), &err) == nullptr);
  KEXPECT_EQ(err, -ESRCH);
  KEXPECT_EQ(km.acquires, 1);
  // A larval one beside it: the acquire in progress wins.
  xfrm_state* larval = xfrm_find_acq(&init_net, 0, XFRM_MODE_TRANSPORT, 1, ESP, A, B, 1, AF_INET);
  KASSERT(larval != nullptr);
  xfrm_state_put(larval);
  KEXPECT(find(esp_tmpl(), &err) == nullptr);
  KEXPECT_EQ(err, -EAGAIN);
}

// A key manager that takes the acquire gets a larval association for the
// flow; it lives "xfrm_acq_expires" seconds, then 2 more as expired (the
// search reports ESRCH then), and goes without an expiry notice.
KTEST(xfrm_state, larval_association_lives_its_acquire_time) {
  db_fixture f;
  wall_clock_at clock(1000000000);
  km.take_acquires = true;
  int err = 0;
  xfrm_state* larval = find(esp_tmpl(), &err);
  KASSERT(larval != nullptr);
  KEXPECT_EQ(larval->sa_state, XFRM_STATE_ACQ);
  KEXPECT(larval->dest_addr == A && larval->source_addr == B && larval->selector.dest_addr == A && larval->selector.source_prefix_len == 32);
  KEXPECT_EQ(larval->selector.dest_port, cpu_to_be16(4500));
  KEXPECT(find(esp_tmpl(), &err) == nullptr);  // in progress: no second acquire
  KEXPECT_EQ(err, -EAGAIN);
  KEXPECT_EQ(km.acquires, 1);
  xfrm_state_hold(larval);
  fire(larval);  // not due yet
  KEXPECT_EQ(larval->sa_state, XFRM_STATE_ACQ);
  clock.set(1000000000 + sysctl_xfrm_acq_expires);
  fire(larval);
  KEXPECT_EQ(larval->sa_state, XFRM_STATE_EXPIRED);
  KEXPECT_EQ((larval->lifetime_timer.expires - jiffies + HZ / 2) / HZ, 2u);
  KEXPECT(find(esp_tmpl(), &err) == nullptr);
  KEXPECT_EQ(err, -ESRCH);
  fire(larval);
  KEXPECT_EQ(larval->sa_state, XFRM_STATE_DEAD);
  KEXPECT_EQ(km.hard, 0);
  KEXPECT_EQ(xfrm_state_count(), 0);
  xfrm_state_put(larval);
}

// A real association retires the larval one it answers: the one its
// acquire sequence names (same destination), else one for its addresses.
KTEST(xfrm_state, added_association_retires_its_larval_one) {
  db_fixture f;
  xfrm_state* to_a = xfrm_find_acq(&init_net, 0, XFRM_MODE_TRANSPORT, 1, ESP, A, B, 1, AF_INET);
  xfrm_state* to_c = xfrm_find_acq(&init_net, 0, XFRM_MODE_TRANSPORT, 1, ESP, C, B, 1, AF_INET);
  KASSERT(to_a && to_c);
  to_a->acquire_seq = xfrm_get_acqseq();
  to_c->acquire_seq = xfrm_get_acqseq();
  KEXPECT(to_c->acquire_seq != 0 && to_c->acquire_seq != to_a->acquire_seq);
  xfrm_state* byseq = xfrm_find_acq_byseq(&init_net, 0, to_c->acquire_seq);
  KEXPECT(byseq == to_c);
  xfrm_state_put(byseq);
  // Names C's acquire but goes to A: C's is left, A's found by addresses.
  xfrm_state* x = sa(A, B, ESP, 0x500);
  x->acquire_seq = to_c->acquire_seq;
  added(x);
  KEXPECT_EQ(to_a->sa_state, XFRM_STATE_DEAD);
  KEXPECT_EQ(to_c->sa_state, XFRM_STATE_ACQ);
  KEXPECT_EQ(xfrm_state_count(), 2);
  xfrm_state_put(to_a);
  xfrm_state_put(to_c);
}

KTEST(xfrm_state, update_replaces_larval_or_renews_limits) {
  db_fixture f;
  xfrm_state* none = sa(A, B, ESP, 0x600);
  KEXPECT_EQ(xfrm_state_update(none), -ESRCH);
  xfrm_state_put(none);
  // A valid association takes the new limits and is no longer dying.
  xfrm_state* old = added(sa(A, B, ESP, 0x600));
  old->dying = 1;
  xfrm_state* renewal = sa(A, B, ESP, 0x600);
  renewal->limits.hard_packets = 10;
  KEXPECT_EQ(xfrm_state_update(renewal), 0);
  KEXPECT_EQ(renewal->sa_state, XFRM_STATE_DEAD);
  xfrm_state_put(renewal);
  KEXPECT_EQ(old->limits.hard_packets, 10u);
  KEXPECT_EQ(old->dying, 0);
  // A kernel-internal one is not replaced; one not valid cannot be renewed.
  atomic_set(&old->aux_users, 1);
  xfrm_state* again = sa(A, B, ESP, 0x600);
  KEXPECT_EQ(xfrm_state_update(again), -EEXIST);
  atomic_set(&old->aux_users, 0);
  old->sa_state = XFRM_STATE_ERROR;
  KEXPECT_EQ(xfrm_state_update(again), -EINVAL);
  xfrm_state_put(again);
  // A larval association with an SPI is replaced by the real one.
  xfrm_state* larval = xfrm_find_acq(&init_net, 0, XFRM_MODE_TRANSPORT, 1, AH, A, B, 1, AF_INET);
  KASSERT(larval != nullptr);
  KEXPECT_EQ(xfrm_alloc_spi(larval, 0x700, 0x700), 0);
  xfrm_state* real = sa(A, B, AH, 0x700);
  KEXPECT_EQ(xfrm_state_update(real), 0);
  KEXPECT_EQ(larval->sa_state, XFRM_STATE_DEAD);
  xfrm_state* x = xfrm_state_lookup(&init_net, A, cpu_to_be32(0x700), AH);
  KEXPECT(x == real);
  xfrm_state_put(x);
  xfrm_state_put(real);
  xfrm_state_put(larval);
}

// An update gives the existing association the new care-of address by
// copy: each keeps its own buffer.
KTEST(xfrm_state, update_copies_the_care_of_address) {
  db_fixture f;
  const u32 moved_to = cpu_to_be32(0x0A0000FE);
  xfrm_state* old = added(sa(A, B, ESP, 0x610));
  old->care_of_addr = static_cast<u32*>(kzalloc(XFRM_ADDR_BYTES, GFP_KERNEL));
  xfrm_state* renewal = sa(A, B, ESP, 0x610);
  renewal->care_of_addr = static_cast<u32*>(kzalloc(XFRM_ADDR_BYTES, GFP_KERNEL));
  KASSERT(old->care_of_addr && renewal->care_of_addr);
  renewal->care_of_addr[0] = moved_to;
  KEXPECT_EQ(xfrm_state_update(renewal), 0);
  KEXPECT_EQ(old->care_of_addr[0], moved_to);
  KEXPECT(old->care_of_addr != renewal->care_of_addr);
  xfrm_state_put(renewal);
}

KTEST(xfrm_state, spi_allocation) {
  db_fixture f;
  added(sa(A, B, ESP, 0x800));
  const struct {
    const char* name;
    u32 low, high;
    int err;
  } cases[] = {
      {"fixed and taken", 0x800, 0x800, -ENOENT},
      {"the whole range: no attempt", 0, 0xFFFFFFFF, -ENOENT},
      {"fixed and free", 0x801, 0x801, 0},
      {"a range", 0x900, 0x90F, 0},
  };
  for (auto& c : cases) {
    xfrm_state* x = xfrm_find_acq(&init_net, 0, XFRM_MODE_TRANSPORT, 1, ESP, A, B, 1, AF_INET);
    KASSERT(x != nullptr);
    if (!KEXPECT_EQ(xfrm_alloc_spi(x, c.low, c.high), c.err)) printk("case: %s\n", c.name);
    if (!c.err) {
      u32 spi = be32_to_cpu(x->spi);
      KEXPECT(spi >= c.low && spi <= c.high);
      xfrm_state* found = xfrm_state_lookup(&init_net, A, x->spi, ESP);
      KEXPECT(found == x);  // in the SPI table now
      xfrm_state_put(found);
      u32 kept = x->spi;
      KEXPECT_EQ(xfrm_alloc_spi(x, 1, 2), 0);  // it has one already
      KEXPECT_EQ(x->spi, kept);
    }
    xfrm_state_delete(x);
    xfrm_state_put(x);
  }
}

KTEST(xfrm_state, flush_by_protocol_spares_kernel_internal_ones) {
  db_fixture f;
  KEXPECT_EQ(xfrm_state_flush(0), -ESRCH);
  added(sa(A, B, ESP, 1));
  added(sa(A, B, AH, 2));
  added(sa(A, B, COMP, 3));
  xfrm_state* tunnel = added(sa(A, B, IPPROTO_IPIP, 0));
  atomic_set(&tunnel->aux_users, 2);
  added(sa(A, C, IPPROTO_UDP, 0));
  KEXPECT_EQ(xfrm_state_flush(AH), 0);
  KEXPECT_EQ(xfrm_state_count(), 4);
  KEXPECT_EQ(xfrm_state_flush(255), 0);  // ESP and IPComp
  KEXPECT_EQ(xfrm_state_count(), 2);
  KEXPECT_EQ(xfrm_state_flush(255), -ESRCH);
  KEXPECT_EQ(xfrm_state_flush(0), 0);
  KEXPECT_EQ(xfrm_state_count(), 1);  // the tunnel in use
  atomic_set(&tunnel->aux_users, 0);
}

// Associations sharing an auxiliary tunnel association: the last user to
// let go deletes it.
KTEST(xfrm_state, last_user_of_a_tunnel_deletes_it) {
  db_fixture f;
  xfrm_state* t = added(sa(A, B, IPPROTO_IPIP, 0));
  xfrm_state_hold(t);  // the test's, to look at it afterwards
  atomic_set(&t->aux_users, 1);
  xfrm_state* users[2];
  for (auto& u : users) {
    u = sa(A, B, COMP, 0x10 + static_cast<u32>(&u - users));
    xfrm_state_hold(t);
    atomic_inc(&t->aux_users);
    u->aux_state = t;
  }
  xfrm_state_delete_tunnel(users[0]);
  KEXPECT(users[0]->aux_state == nullptr);
  KEXPECT_EQ(t->sa_state, XFRM_STATE_VALID);
  KEXPECT_EQ(xfrm_state_flush(IPPROTO_IPIP), -ESRCH);  // kernel-internal while used
  xfrm_state_delete_tunnel(users[1]);
  KEXPECT_EQ(t->sa_state, XFRM_STATE_DEAD);
  KEXPECT_EQ(atomic_read(&t->aux_users), 1);
  for (auto* u : users) xfrm_state_put(u);
  xfrm_state_put(t);
}

// A walk stopped by its callback resumes at the association it stopped on.
KTEST(xfrm_state, walks_resume_where_they_stopped) {
  db_fixture f;
  state_walker w;
  xfrm_state_walk_init(&w, 0);
  auto count = [](xfrm_state*, int, void*) { return 0; };
  KEXPECT_EQ(xfrm_state_walk(&init_net, &w, count, nullptr), -ENOENT);
  for (u32 i = 1; i <= 4; i++) added(sa(A, B, ESP, i));
  struct seen {
    u32 spis[8];
    int n;
    int stop_at;
  } s{{}, 0, 2};
  auto record = [](xfrm_state* x, int, void* data) {
    auto* v = static_cast<seen*>(data);
    if (v->n == v->stop_at) {
      v->stop_at = -1;
      return -EMSGSIZE;
    }
    v->spis[v->n++] = be32_to_cpu(x->spi);
    return 0;
  };
  xfrm_state_walk_init(&w, ESP);
  KEXPECT_EQ(xfrm_state_walk(&init_net, &w, record, &s), -EMSGSIZE);
  KEXPECT_EQ(s.n, 2);
  KEXPECT_EQ(xfrm_state_walk(&init_net, &w, record, &s), 0);
  KEXPECT_EQ(s.n, 4);
  const u32 newest_first[] = {4, 3, 2, 1};
  for (int i = 0; i < 4; i++) KEXPECT_EQ(s.spis[i], newest_first[i]);
  KEXPECT_EQ(xfrm_state_walk(&init_net, &w, record, &s), 0);  // finished
  xfrm_state_walk_done(&w);
}

// Time limits: the soft ones warn once, the hard ones end the association
// with a notice. A clock jumping past the hard add-expiry while the soft
// one is armed counts from the soft deadline instead of ending it at once.
KTEST(xfrm_state, time_limits_warn_then_end) {
  db_fixture f;
  wall_clock_at clock(1000000000);
  xfrm_state* x = sa(A, B, ESP, 0xA00);
  x->limits.soft_add_seconds = 10;
  x->limits.hard_add_seconds = 20;
  added(x);
  xfrm_state_hold(x);
  fire(x);  // first run: arms the soft deadline
  KEXPECT(x->extra_flags & XFRM_TIME_DEFER);
  KEXPECT_EQ(x->saved_timeout, 10);
  clock.set(1000000000 + 25);  // past both
  fire(x);
  KEXPECT_EQ(x->sa_state, XFRM_STATE_VALID);
  KEXPECT_EQ(x->usage.add_time, u64{1000000000 + 25 - 10 - 1});
  // The soft deadline has passed on the new count: one warning, and the
  // hard one comes 20 - 10 seconds later.
  KEXPECT_EQ(km.soft, 1);
  KEXPECT_EQ(km.hard, 0);
  KEXPECT_EQ(x->dying, 1);
  KEXPECT_EQ((x->lifetime_timer.expires - jiffies + HZ / 2) / HZ, 10u);
  fire(x);
  KEXPECT_EQ(km.soft, 1);
  clock.set(1000000000 + 25 + 10);
  fire(x);
  KEXPECT_EQ(x->sa_state, XFRM_STATE_DEAD);
  KEXPECT_EQ(km.hard, 1);
  KEXPECT_EQ(km.soft, 1);
  xfrm_state_put(x);
}

// The payload MTU: the type's own answer for a valid association, else
// the path MTU less the transform's header.
KTEST(xfrm_state, payload_mtu_inside_the_transform) {
  db_fixture f;
  static const xfrm_type sized = {
      .description = "sized", .proto = ESP, .payload_mtu = [](xfrm_state*, int mtu) { return mtu - 40; }};
  xfrm_state* x = sa(A, B, ESP, 0xB00);
  x->header_bytes = 16;
  KEXPECT_EQ(xfrm_state_mtu(x, 1500), 1484);
  x->transform = &sized;
  KEXPECT_EQ(xfrm_state_mtu(x, 1500), 1460);
  x->sa_state = XFRM_STATE_EXPIRED;
  KEXPECT_EQ(xfrm_state_mtu(x, 1500), 1484);
  x->transform = nullptr;
  xfrm_state_put(x);
}

KTEST(xfrm_state, family_records_register_once) {
  ktest::inet_up();
  xfrm_state_afinfo mine{.family = AF_INET};
  xfrm_state_afinfo far{.family = NPROTO};
  xfrm_state_afinfo spare{.family = 30};
  KEXPECT(xfrm_state_get_afinfo(AF_INET) != nullptr);  // IPv4's, from start-up
  KEXPECT_EQ(xfrm_state_register_afinfo(&mine), -ENOBUFS);
  KEXPECT_EQ(xfrm_state_unregister_afinfo(&mine), -EINVAL);
  KEXPECT_EQ(xfrm_state_register_afinfo(nullptr), -EINVAL);
  KEXPECT_EQ(xfrm_state_register_afinfo(&far), -EAFNOSUPPORT);
  KEXPECT_EQ(xfrm_state_unregister_afinfo(&spare), 0);  // an empty slot
  KEXPECT_EQ(xfrm_state_register_afinfo(&spare), 0);
  KEXPECT(xfrm_state_get_afinfo(30) == &spare);
  KEXPECT_EQ(xfrm_state_unregister_afinfo(&spare), 0);
  KEXPECT(xfrm_state_get_afinfo(30) == nullptr);
}

}  // namespace
}  // namespace zelvo
