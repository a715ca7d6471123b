// The death row of TIME_WAIT mini socks. Most of them wait the normal
// length: they go to a wheel of eight bins that a timer steps every period,
// killing the bin it leaves (a work item finishes a bin too full for one
// timer pass). Short time-outs (recycling) go to a calendar of 32 rows of
// 128 jiffies with a timer of its own. One lock covers both; it is dropped
// around each kill, since the table locks are never taken under it.
#include <zelvo/net/tcp.h>
#include <zelvo/sched.h>

namespace zelvo {

void inet_twdr_init(inet_twdr* dr) {
  dr->cal_hand = -1;
  setup_timer(&dr->cal_timer, inet_twdr_twcal_tick, reinterpret_cast<unsigned long>(dr));
  for (hlist_head& row : dr->cal_rows) INIT_HLIST_HEAD(&row);
  spin_lock_init(&dr->row_lock);
  dr->tw_count = 0;
  dr->pending_bins = 0;
  INIT_WORK(&dr->kill_work, inet_twdr_twkill_work);
  setup_timer(&dr->wheel_timer, inet_twdr_hangman, reinterpret_cast<unsigned long>(dr));
  dr->current_bin = 0;
  for (hlist_head& bin : dr->bins) INIT_HLIST_HEAD(&bin);
}

namespace {

// Takes tw off the death row, kills it and drops the death row's
// reference. The row lock is held on entry and on return.
void kill_scheduled(inet_twdr* dr, tw_sock* tw) {
  hlist_del_init(&tw->tw_death_node);
  spin_unlock(&dr->row_lock);
  __inet_twsk_kill(tw, dr->hashinfo);
  inet_twsk_put(tw);
  spin_lock(&dr->row_lock);
}

tw_sock* first_of(hlist_head* list) { return hlist_entry(list->first, tw_sock, tw_death_node); }

// Kills a calendar row whose time has come; the number killed.
int kill_row(inet_twdr* dr, hlist_head* row) {
  int killed = 0;
  for (; !hlist_empty(row); ++killed) kill_scheduled(dr, first_of(row));
  return killed;
}

// Jiffies rounded up to whole calendar rows, without overflowing.
u32 calendar_rows(u32 timeo) { return (timeo >> INET_TWDR_CAL_TICK_SHIFT) + ((timeo & (INET_TWDR_CAL_TICK - 1)) != 0); }

// The wheel bin of a time-out too long for the calendar: the normal length
// (or more) goes to the farthest bin, shorter ones to the bin of the steps
// they cover, rounded up.
hlist_head* wheel_bin(inet_twdr* dr, tw_sock* tw, u32 timeo, u32 timewait_len) {
  u32 last = INET_TWDR_BINS - 1;
  u32 steps = last;
  if (timeo < timewait_len) {
    u32 period = static_cast<u32>(dr->period);
    steps = timeo / period + (timeo % period != 0);
    if (steps > last) steps = last;
  }
  tw->tw_ttd = jiffies + timeo;
  return &dr->bins[(static_cast<u32>(dr->current_bin) + steps) & last];
}

// The calendar row rows ahead of the hand; an idle calendar starts with
// its hand at row 0 now, and the timer is brought forward when it would
// fire after this time-out.
hlist_head* calendar_row(inet_twdr* dr, tw_sock* tw, u32 rows) {
  u32 due = jiffies + (rows << INET_TWDR_CAL_TICK_SHIFT);
  tw->tw_ttd = due;
  if (dr->cal_hand < 0) {
    dr->cal_hand = 0;
    dr->cal_time = jiffies;
    mod_timer(&dr->cal_timer, due);
    return &dr->cal_rows[rows];
  }
  if (time_after(dr->cal_timer.expires, due)) mod_timer(&dr->cal_timer, due);
  return &dr->cal_rows[(static_cast<u32>(dr->cal_hand) + rows) & (INET_TWDR_CAL_ROWS - 1)];
}

}  // namespace

void inet_twsk_schedule(tw_sock* tw, inet_twdr* dr, u32 timeo, u32 timewait_len) {
  u32 rows = calendar_rows(timeo);
  spin_lock(&dr->row_lock);
  // Rescheduling moves it; the death row keeps the one reference it holds.
  if (!hlist_unhashed(&tw->tw_death_node)) {
    hlist_del_init(&tw->tw_death_node);
    dr->tw_count--;
  } else {
    atomic_inc(&tw->tw_refcnt);
  }
  hlist_head* list = rows >= static_cast<u32>(INET_TWDR_CAL_ROWS) ? wheel_bin(dr, tw, timeo, timewait_len)
                                                                   : calendar_row(dr, tw, rows);
  hlist_add_head(&tw->tw_death_node, list);
  if (dr->tw_count++ == 0) mod_timer(&dr->wheel_timer, jiffies + static_cast<u32>(dr->period));
  spin_unlock(&dr->row_lock);
}

void inet_twsk_deschedule(tw_sock* tw, inet_twdr* dr) {
  spin_lock(&dr->row_lock);
  if (!hlist_unhashed(&tw->tw_death_node)) {
    hlist_del_init(&tw->tw_death_node);
    inet_twsk_put(tw);  // the death row's; the caller still holds one
    if (--dr->tw_count == 0) del_timer(&dr->wheel_timer);
  }
  spin_unlock(&dr->row_lock);
  __inet_twsk_kill(tw, dr->hashinfo);
}

int inet_twdr_do_twkill_work(inet_twdr* dr, int bin) {
  hlist_head* list = &dr->bins[bin];
  int killed = 0;
  bool quota_hit = false;
  while (!hlist_empty(list)) {
    kill_scheduled(dr, first_of(list));
    if (++killed > INET_TWDR_KILL_QUOTA) {
      quota_hit = true;
      break;
    }
  }
  dr->tw_count -= killed;
  tcp_ext_add(TCPEXT_TW, static_cast<u32>(killed));
  return quota_hit;
}

void inet_twdr_hangman(unsigned long data) {
  auto* dr = reinterpret_cast<inet_twdr*>(data);
  spin_lock(&dr->row_lock);
  if (dr->tw_count == 0) {
    spin_unlock(&dr->row_lock);
    return;
  }
  if (inet_twdr_do_twkill_work(dr, dr->current_bin)) {
    // The work item empties the bin; the wheel waits for it.
    dr->pending_bins |= 1u << dr->current_bin;
    schedule_work(&dr->kill_work);
    mod_timer(&dr->wheel_timer, jiffies + static_cast<u32>(dr->period));
  } else {
    dr->current_bin = (dr->current_bin + 1) & (INET_TWDR_BINS - 1);
    if (dr->tw_count) mod_timer(&dr->wheel_timer, jiffies + static_cast<u32>(dr->period));
  }
  spin_unlock(&dr->row_lock);
}

void inet_twdr_twkill_work(work_struct* work) {
  inet_twdr* dr = container_of(work, inet_twdr, kill_work);
  while (__atomic_load_n(&dr->pending_bins, __ATOMIC_RELAXED)) {
    for (int bin = 0; bin < INET_TWDR_BINS; ++bin) {
      if (!(__atomic_load_n(&dr->pending_bins, __ATOMIC_RELAXED) & (1u << bin))) continue;
      spin_lock_bh(&dr->row_lock);
      while (inet_twdr_do_twkill_work(dr, bin)) {
        if (!need_resched()) continue;
        spin_unlock_bh(&dr->row_lock);
        schedule();
        spin_lock_bh(&dr->row_lock);
      }
      dr->pending_bins &= ~(1u << bin);
      spin_unlock_bh(&dr->row_lock);
    }
  }
}

void inet_twdr_twcal_tick(unsigned long data) {
  auto* dr = reinterpret_cast<inet_twdr*>(data);
  spin_lock(&dr->row_lock);
  if (dr->cal_hand < 0) {
    spin_unlock(&dr->row_lock);
    return;
  }
  int killed = 0;
  int hand = -1;  // idle unless a row ahead still holds socks
  u32 row = static_cast<u32>(dr->cal_hand);
  u32 j = dr->cal_time;
  for (int n = 0; n < INET_TWDR_CAL_ROWS; ++n, row = (row + 1) & (INET_TWDR_CAL_ROWS - 1), j += INET_TWDR_CAL_TICK) {
    if (time_before_eq(j, jiffies)) {
      killed += kill_row(dr, &dr->cal_rows[row]);
      continue;
    }
    dr->cal_time = j;
    if (!hlist_empty(&dr->cal_rows[row])) {
      hand = static_cast<int>(row);
      mod_timer(&dr->cal_timer, j);
      break;
    }
  }
  dr->cal_hand = hand;
  dr->tw_count -= killed;
  if (dr->tw_count == 0) del_timer(&dr->wheel_timer);
  tcp_ext_add(TCPEXT_TWKILLED, static_cast<u32>(killed));
  spin_unlock(&dr->row_lock);
}

}  // namespace zelvo
