// Test support of the LED class: an LED whose driver records what it was
// told, and the start-up the class and its timers and workers need.
#pragma once

#include <zelvo/kernel.h>
#include <zelvo/leds.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include "../../kernel/ktest_signals.h"
#include "../../kernel/ktest_tasks.h"
#include "../base/ktest_sysfs_view.h"

namespace zelvo::ktest {

inline void leds_up() {
  driver_model_up();
  signals_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(run_in_thread([] { init_workqueues(); }, 200000, tick_once));
  if (!leds_class.p) KASSERT_EQ(leds_init(), 0);
}

// An LED whose driver keeps the last level it was sent and counts sends.
struct test_led {
  led_classdev led{};
  int sent = -1;
  int sends = 0;
  explicit test_led(const char* name, const char* default_trigger = nullptr) {
    led.name = name;
    led.default_trigger = default_trigger;
    led.set_brightness = [](led_classdev* l, int level) {
      test_led* self = container_of(l, test_led, led);
      self->sent = level;
      self->sends++;
    };
  }
  int reg() { return led_classdev_register(nullptr, &led); }
  ~test_led() {
    if (led.dev) led_classdev_unregister(&led);
  }
};

inline void ticks(int n) {
  for (int i = 0; i < n; i++) tick_once();
}

}  // namespace zelvo::ktest
