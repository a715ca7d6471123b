// The death row of TIME_WAIT mini socks: where a time-out lands (calendar
// row or wheel bin), which timer pass kills it, the references and count
// it keeps across rescheduling, and a bin too full for one timer pass.
//
// Each test runs a death row of its own over TCP's tables with mini socks
// that are in no table. The test holds one reference per sock, so a sock
// the death row killed is off its lists with a count of 1 again.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/socket.h>

#include "ktest_inet.h"

namespace zelvo {
namespace {

constexpr u32 PERIOD = TCP_TIMEWAIT_LEN / INET_TWDR_BINS;

struct death_row_fixture {
  inet_twdr dr{};
  socket* closing = nullptr;  // what the mini socks are made from
  tw_sock* tws[256] = {};
  int n = 0;

  death_row_fixture() {
    ktest::inet_up();
    dr.period = PERIOD;
    dr.hashinfo = &tcp_hashinfo;
    inet_twdr_init(&dr);
    sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &closing);
  }
  ~death_row_fixture() {
    for (int i = 0; i < n; ++i) {
      deschedule(tws[i]);
      inet_twsk_put(tws[i]);
    }
    del_timer_sync(&dr.cal_timer);
    del_timer_sync(&dr.wheel_timer);
    cancel_work_sync(&dr.kill_work);
    sock_release(closing);
  }
  tw_sock* make() {
    tw_sock* tw = inet_twsk_alloc(closing->sk, TCP_TIME_WAIT);
    if (tw) atomic_set(&tw->tw_refcnt, 1);
    return tws[n++] = tw;
  }
  void schedule(tw_sock* tw, u32 timeo) {
    local_bh_disable();
    inet_twsk_schedule(tw, &dr, timeo, TCP_TIMEWAIT_LEN);
    local_bh_enable();
  }
  void deschedule(tw_sock* tw) {
    local_bh_disable();
    inet_twsk_deschedule(tw, &dr);
    local_bh_enable();
  }
  // Runs a pending timer of the death row as the timer softirq would, the
  // jiffies moved up to its expiry first; false when it was not pending.
  bool come_due(timer_list* t) {
    if (!del_timer(t)) return false;
    if (time_after(t->expires, jiffies)) jiffies_64 = jiffies_64 + (t->expires - jiffies);
    local_bh_disable();
    t->function(t->data);
    local_bh_enable();
    return true;
  }
  bool killed(tw_sock* tw) {
    return hlist_unhashed(&tw->tw_death_node) && atomic_read(&tw->tw_refcnt) == 1;
  }
};

bool on_list(const hlist_head* list, const tw_sock* tw) {
  for (const hlist_node* node = list->first; node; node = node->next)
    if (node == &tw->tw_death_node) return true;
  return false;
}

u32 bin_ahead(const inet_twdr& dr, u32 steps) { return (static_cast<u32>(dr.current_bin) + steps) % INET_TWDR_BINS; }

KTEST(inet_twdr, short_timeout_waits_on_the_calendar) {
  death_row_fixture f;
  tw_sock* tw = f.make();
  KASSERT(tw);
  u32 now = jiffies;
  u32 twkilled = tcp_ext_statistics[TCPEXT_TWKILLED];
  // 3,000 jiffies are 24 rows of 128 (rounded up) ahead of the idle
  // calendar's new hand.
  f.schedule(tw, 3000);
  KEXPECT_EQ(f.dr.cal_hand, 0);
  KEXPECT(on_list(&f.dr.cal_rows[24], tw));
  KEXPECT_EQ(tw->tw_ttd, now + 3072);
  KEXPECT_EQ(f.dr.tw_count, 1);
  KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 2);
  KEXPECT(timer_pending(&f.dr.wheel_timer));
  KASSERT(f.come_due(&f.dr.cal_timer));
  KEXPECT(f.killed(tw));
  KEXPECT_EQ(f.dr.tw_count, 0);
  KEXPECT_EQ(tcp_ext_statistics[TCPEXT_TWKILLED] - twkilled, 1u);
  // Nothing left: the calendar goes idle and the wheel stops.
  KEXPECT_EQ(f.dr.cal_hand, -1);
  KEXPECT(!timer_pending(&f.dr.cal_timer));
  KEXPECT(!timer_pending(&f.dr.wheel_timer));
}

KTEST(inet_twdr, long_timeouts_go_to_the_wheel_bin_of_their_steps) {
  const struct {
    u32 timeo;
    u32 steps;  // bins ahead of the current one
  } cases[] = {
      {32 * INET_TWDR_CAL_TICK, 1},  // just beyond the calendar
      {PERIOD, 1},
      {PERIOD + 1, 2},
      {TCP_TIMEWAIT_LEN - 1, 7},  // eight steps rounded up, capped
      {TCP_TIMEWAIT_LEN, 7},
      {2 * TCP_TIMEWAIT_LEN, 7},
  };
  death_row_fixture f;
  tw_sock* tw[sizeof cases / sizeof cases[0]];
  u32 now = jiffies;
  for (u32 i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    tw[i] = f.make();
    KASSERT(tw[i]);
    f.schedule(tw[i], cases[i].timeo);
    KEXPECT(on_list(&f.dr.bins[bin_ahead(f.dr, cases[i].steps)], tw[i]));
    KEXPECT_EQ(tw[i]->tw_ttd, now + cases[i].timeo);
  }
  KEXPECT_EQ(f.dr.cal_hand, -1);
  // Each timer pass kills the current bin and steps on: a sock dies on
  // the pass after its steps.
  u32 tw_counter = tcp_ext_statistics[TCPEXT_TW];
  for (u32 pass = 0; pass < INET_TWDR_BINS; ++pass) {
    KASSERT(f.come_due(&f.dr.wheel_timer));
    for (u32 i = 0; i < sizeof cases / sizeof cases[0]; ++i) KEXPECT_EQ(f.killed(tw[i]), cases[i].steps <= pass);
  }
  KEXPECT_EQ(f.dr.tw_count, 0);
  KEXPECT_EQ(tcp_ext_statistics[TCPEXT_TW] - tw_counter, 6u);
  KEXPECT(!timer_pending(&f.dr.wheel_timer));
}

KTEST(inet_twdr, rescheduling_moves_a_sock_without_new_references) {
  death_row_fixture f;
  tw_sock* tw = f.make();
  tw_sock* other = f.make();
  KASSERT(tw && other);
  f.schedule(other, TCP_TIMEWAIT_LEN);
  const u32 timeouts[] = {TCP_TIMEWAIT_LEN, 3000, 3000, TCP_TIMEWAIT_LEN};
  for (u32 timeo : timeouts) {
    f.schedule(tw, timeo);
    KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 2);
    KEXPECT_EQ(f.dr.tw_count, 2);
  }
  KEXPECT(on_list(&f.dr.bins[bin_ahead(f.dr, 7)], tw));
  KEXPECT(hlist_empty(&f.dr.cal_rows[24]));
  // The wheel runs while any sock is scheduled, and stops with the last.
  f.deschedule(tw);
  KEXPECT(f.killed(tw));
  KEXPECT_EQ(f.dr.tw_count, 1);
  KEXPECT(timer_pending(&f.dr.wheel_timer));
  f.deschedule(other);
  KEXPECT(f.killed(other));
  KEXPECT_EQ(f.dr.tw_count, 0);
  KEXPECT(!timer_pending(&f.dr.wheel_timer));
}

KTEST(inet_twdr, full_bin_is_finished_by_the_work_item_before_the_wheel_moves) {
  death_row_fixture f;
  for (int i = 0; i < 250; ++i) {
    tw_sock* tw = f.make();
    KASSERT(tw);
    f.schedule(tw, TCP_TIMEWAIT_LEN);
  }
  for (int pass = 0; pass < 7; ++pass) KASSERT(f.come_due(&f.dr.wheel_timer));
  const int full_bin = f.dr.current_bin;
  u32 tw_counter = tcp_ext_statistics[TCPEXT_TW];
  // One pass stops after 101 kills and leaves the rest to the work item;
  // the wheel stays on the bin.
  KASSERT(f.come_due(&f.dr.wheel_timer));
  KEXPECT_EQ(tcp_ext_statistics[TCPEXT_TW] - tw_counter, 101u);
  KEXPECT_EQ(f.dr.tw_count, 149);
  KEXPECT_EQ(f.dr.current_bin, full_bin);
  KEXPECT_EQ(f.dr.pending_bins, 1u << full_bin);
  KEXPECT(timer_pending(&f.dr.wheel_timer));
  flush_work(&f.dr.kill_work);
  KEXPECT(hlist_empty(&f.dr.bins[full_bin]));
  KEXPECT_EQ(f.dr.tw_count, 0);
  KEXPECT_EQ(f.dr.pending_bins, 0u);
  KEXPECT_EQ(tcp_ext_statistics[TCPEXT_TW] - tw_counter, 250u);
  for (int i = 0; i < f.n; ++i) KEXPECT(f.killed(f.tws[i]));
  KEXPECT_EQ(f.dr.current_bin, full_bin);
}

}  // namespace
}  // namespace zelvo
