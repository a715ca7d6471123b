// Test support: CPU 0's timer wheel set aside while a test turns a wheel of
// its own at jiffies of its choosing. The timers other work left pending
// (a socket's time-wait, a pool's idle timer) would otherwise be lost when
// the test starts the wheel again, and never fire.
#pragma once

#include <zelvo/jiffies.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>

namespace zelvo::ktest {

class wheel_aside {
 public:
  wheel_aside() {
    if (!boot_tvec_bases.tv1[0].next) {
      // Never started: nothing pending, and a wheel the test starts is left
      // empty at the jiffies it had.
      for (list_head& slot : slots_) INIT_LIST_HEAD(&slot);
      timer_jiffies_ = static_cast<u32>(jiffies_64);
      return;
    }
    tvec_base* base = tvec_base_of(0);
    u32 flags = spin_lock_irqsave(&base->lock);
    timer_jiffies_ = base->timer_jiffies;
    move_slots(base, slots_, false);
    spin_unlock_irqrestore(&base->lock, flags);
  }

  // Puts the timers back where they were, with the jiffies they were filed
  // against; timers others armed meanwhile keep the ticks they had left.
  ~wheel_aside() {
    u64 test_jiffies = jiffies_64;
    jiffies_64 = saved_jiffies_;
    if (!boot_tvec_bases.tv1[0].next) return;
    tvec_base* base = tvec_base_of(0);
    static list_head meanwhile[SLOTS];
    list_head armed;
    INIT_LIST_HEAD(&armed);
    u32 flags = spin_lock_irqsave(&base->lock);
    move_slots(base, meanwhile, false);
    for (list_head& slot : meanwhile) list_splice_init(&slot, &armed);
    base->timer_jiffies = timer_jiffies_;
    move_slots(base, slots_, true);
    spin_unlock_irqrestore(&base->lock, flags);
    while (!list_empty(&armed)) {
      timer_list* t = list_entry(armed.next, timer_list, entry);
      list_del(&t->entry);
      t->entry.next = nullptr;  // not pending until armed again
      s32 left = static_cast<s32>(t->expires - static_cast<u32>(test_jiffies));
      mod_timer(t, static_cast<u32>(jiffies) + static_cast<u32>(left > 0 ? left : 0));
    }
  }

  wheel_aside(const wheel_aside&) = delete;
  wheel_aside& operator=(const wheel_aside&) = delete;

 private:
  static constexpr int SLOTS = TVR_SIZE + 4 * TVN_SIZE;

  // Moves every slot's timers into store (back: from store into the slots).
  static void move_slots(tvec_base* base, list_head* store, bool back) {
    list_head* levels[] = {base->tv1, base->tv2, base->tv3, base->tv4, base->tv5};
    int n = 0;
    for (list_head* level : levels) {
      int slots = level == base->tv1 ? TVR_SIZE : TVN_SIZE;
      for (int j = 0; j < slots; ++j, ++n) {
        if (back) {
          list_splice_init(&store[n], level + j);
        } else {
          INIT_LIST_HEAD(&store[n]);
          list_splice_init(level + j, &store[n]);
        }
      }
    }
  }

  u64 saved_jiffies_ = jiffies_64;
  u32 timer_jiffies_ = 0;
  inline static list_head slots_[SLOTS];  // one wheel set aside at a time
};

}  // namespace zelvo::ktest
