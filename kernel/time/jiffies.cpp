// The tick counter, its lock, and the clock source made of it.
#include <zelvo/clocksource.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktime.h>

namespace zelvo {

jiffies_64_t jiffies_64{INITIAL_JIFFIES};
seqlock_t jiffies_lock;

u64 get_jiffies_64() {
  u32 seq;
  u64 ret;
  do {
    seq = read_seqbegin(&jiffies_lock);
    ret = jiffies_64;
  } while (read_seqretry(&jiffies_lock, seq));
  return ret;
}

namespace {

u64 jiffies_read(clocksource*) { return jiffies; }

// One jiffy is 1,000,000 ns; the shift of 8 leaves room for the NTP
// correction to move the multiplier in small steps.
constexpr u32 JIFFIES_SHIFT = 8;
constexpr u32 NSEC_PER_JIFFY = 1000000;

clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .cycle_last = 0,
    .mask = 0xffffffff,
    .mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .max_idle_ns = 0,
    .maxadj = 0,
    .name = "jiffies",
    .list = {nullptr, nullptr},
    .rating = 1,
    .enable = nullptr,
    .disable = nullptr,
    .flags = 0,
    .suspend = nullptr,
    .resume = nullptr,
};

clocksource refined_jiffies;

}  // namespace

int init_jiffies_clocksource() { return clocksource_register(&clocksource_jiffies); }
core_initcall(init_jiffies_clocksource);

clocksource* clocksource_default_clock() { return &clocksource_jiffies; }

// A jiffies clock whose tick is measured against the cycles of a real
// counter: the tick's true length replaces the nominal millisecond.
int register_refined_jiffies(s32 cycles_per_second) {
  refined_jiffies = clocksource_jiffies;
  refined_jiffies.name = "refined-jiffies";
  refined_jiffies.rating++;
  s32 cycles_per_tick = (cycles_per_second + 500) / 1000;
  u64 shift_hz = ((static_cast<u64>(cycles_per_second) << 8) + static_cast<u64>(cycles_per_tick / 2)) /
                 static_cast<u64>(cycles_per_tick);
  u64 nsec_per_tick = ((static_cast<u64>(NSEC_PER_SEC) << 8) + static_cast<u32>(shift_hz) / 2) /
                      static_cast<u32>(shift_hz);
  refined_jiffies.mult = static_cast<u32>(nsec_per_tick) << JIFFIES_SHIFT;
  clocksource_register(&refined_jiffies);
  return 0;
}

}  // namespace zelvo
