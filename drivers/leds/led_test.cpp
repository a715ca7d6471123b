// LEDs as a user and a driver see them: the class files, suspension,
// blinking in virtual time (continuous, single, deferred levels), and
// triggers chosen through "trigger", by default name, and by events.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/leds.h>
#include <zelvo/string.h>

#include "../../lib/kobject_test_util.h"
#include "ktest_leds.h"

namespace zelvo {
namespace {

KTEST(leds, class_files_clamp_levels_and_suspension_keeps_them) {
  ktest::leds_up();
  ktest::sysfs_view sys;
  ktest::test_led t("zt:red");
  KASSERT_EQ(t.reg(), 0);
  KEXPECT_STREQ(sys.text("/class/leds/zt:red/max_brightness"), "255\n");
  KEXPECT_STREQ(sys.text("/class/leds/zt:red/brightness"), "0\n");
  struct {
    const char* text;
    s32 result;
    const char* reads;
    int sent;
  } writes[] = {
      {"300\n", 4, "255\n", 255},  // clamped to the maximum
      {"7", 1, "7\n", 7},
      {"junk", -EINVAL, "7\n", 7},
      {"-1", -EINVAL, "7\n", 7},
      {"0", 1, "0\n", 0},
  };
  for (auto& w : writes) {
    KEXPECT_EQ(sys.store("/class/leds/zt:red/brightness", w.text), w.result);
    KEXPECT_STREQ(sys.text("/class/leds/zt:red/brightness"), w.reads);
    KEXPECT_EQ(t.sent, w.sent);
  }
  KEXPECT_EQ(sys.store("/class/leds/zt:red/max_brightness", "3"), -EACCES);
  // Suspended, the level is remembered but the LED stays dark until resume.
  led_classdev_suspend(&t.led);
  KEXPECT_EQ(t.sent, 0);
  KEXPECT_EQ(sys.store("/class/leds/zt:red/brightness", "9"), 1);
  KEXPECT_STREQ(sys.text("/class/leds/zt:red/brightness"), "9\n");
  KEXPECT_EQ(t.sent, 0);
  led_classdev_resume(&t.led);
  KEXPECT_EQ(t.sent, 9);
}

KTEST(leds, software_blinking_follows_virtual_time) {
  ktest::leds_up();
  ktest::test_led t("zt:blink");
  KASSERT_EQ(t.reg(), 0);
  unsigned long on = 0, off = 0;
  led_blink_set(&t.led, &on, &off);
  KEXPECT_EQ(on, 500u);  // the default rate is told to the caller
  KEXPECT_EQ(off, 500u);
  ktest::tick_once();
  KEXPECT_EQ(t.sent, 255);  // the first phase starts at the next tick
  // Long timers may be rounded up by a few ticks of slack.
  ktest::ticks(495);
  KEXPECT_EQ(t.sent, 255);
  ktest::ticks(10);
  KEXPECT_EQ(t.sent, 0);
  ktest::ticks(490);
  KEXPECT_EQ(t.sent, 0);
  ktest::ticks(20);
  KEXPECT_EQ(t.sent, 255);
  led_stop_software_blink(&t.led);
  int sends = t.sends;
  ktest::ticks(1200);
  KEXPECT_EQ(t.sends, sends);
  // Times with a zero: never lit, or lit for good.
  led_set_brightness(&t.led, 0);
  on = 0, off = 40;
  led_blink_set(&t.led, &on, &off);
  ktest::ticks(100);
  KEXPECT_EQ(t.sent, 0);
  on = 40, off = 0;
  led_blink_set(&t.led, &on, &off);
  KEXPECT_EQ(t.sent, 255);
  led_stop_software_blink(&t.led);
}

KTEST(leds, oneshot_blinks_once_and_ignores_a_second_request) {
  ktest::leds_up();
  ktest::test_led t("zt:once");
  KASSERT_EQ(t.reg(), 0);
  struct {
    int invert, start;
    int first, second;  // the levels of the two phases
    int first_ms, second_ms;
  } cases[] = {
      {0, 0, 255, 0, 10, 20},  // a dark LED: on for the on time, then off
      {1, 255, 0, 255, 20, 10},  // inverted on a lit one: off, then on again
  };
  for (auto& c : cases) {
    led_set_brightness(&t.led, c.start);
    unsigned long on = 10, off = 20;
    led_blink_set_oneshot(&t.led, &on, &off, c.invert);
    ktest::tick_once();
    KEXPECT_EQ(t.sent, c.first);
    unsigned long on2 = 300, off2 = 300;
    led_blink_set_oneshot(&t.led, &on2, &off2, c.invert);  // ignored while running
    ktest::ticks(c.first_ms - 1);
    KEXPECT_EQ(t.sent, c.first);
    ktest::tick_once();
    KEXPECT_EQ(t.sent, c.second);
    int sends = t.sends;
    ktest::ticks(c.second_ms + 1000);
    KEXPECT_EQ(t.sends, sends);  // one blink only: the timer is not restarted
    KEXPECT_EQ(t.led.brightness, c.second);
    led_stop_software_blink(&t.led);
  }
}

KTEST(leds, a_level_set_while_blinking_ends_the_blinking_from_the_worker) {
  ktest::leds_up();
  ktest::test_led t("zt:defer");
  KASSERT_EQ(t.reg(), 0);
  unsigned long on = 5, off = 5;
  led_blink_set(&t.led, &on, &off);
  ktest::ticks(3);
  led_set_brightness(&t.led, 42);
  KEXPECT(work_pending(&t.led.brightness_work));
  KEXPECT(ktest::run_in_thread([] { flush_scheduled_work(); }, 200000, ktest::tick_once));
  KEXPECT_EQ(t.sent, 42);
  KEXPECT_EQ(t.led.blink_on_ms, 0u);
  int sends = t.sends;
  ktest::ticks(100);
  KEXPECT_EQ(t.sends, sends);
}

int activated, deactivated;

KTEST(leds, triggers_are_chosen_shown_and_detached) {
  ktest::leds_up();
  ktest::sysfs_view sys;
  static char name_a[] = "zt-a";
  static led_trigger a = {.name = name_a,
                          .activate = [](led_classdev*) { activated++; },
                          .deactivate = [](led_classdev*) { deactivated++; }};
  static led_trigger b = {.name = "zt-b"};
  static led_trigger dup = {.name = "zt-a"};
  activated = deactivated = 0;
  KASSERT_EQ(led_trigger_register(&a), 0);
  KEXPECT_EQ(led_trigger_register(&dup), -EEXIST);
  // Following a trigger registered later, as soon as it comes; an LED
  // already following another is left alone.
  ktest::test_led t("zt:trig", "zt-b");
  ktest::test_led busy("zt:busy", "zt-b");
  KASSERT_EQ(t.reg(), 0);
  KASSERT_EQ(busy.reg(), 0);
  KEXPECT_EQ(sys.store("/class/leds/zt:busy/trigger", "zt-a\n"), 5);
  KEXPECT_EQ(activated, 1);
  KASSERT_EQ(led_trigger_register(&b), 0);
  KEXPECT(t.led.trigger == &b);
  KEXPECT(busy.led.trigger == &a);
  KEXPECT(dup.leds.next == nullptr || list_empty(&dup.leds));
  KEXPECT(strstr(sys.text("/class/leds/zt:trig/trigger"), "none zt-a [zt-b] \n"));
  KEXPECT(strstr(sys.text("/class/leds/zt:busy/trigger"), "none [zt-a] zt-b \n"));
  // Events reach the followers only; a null trigger is ignored.
  led_trigger_event(&b, 77);
  KEXPECT_EQ(t.sent, 77);
  KEXPECT_EQ(busy.sent, -1);
  led_trigger_event(nullptr, 5);
  // A level other than 0 keeps the trigger; 0 detaches it.
  KEXPECT_EQ(sys.store("/class/leds/zt:trig/brightness", "5"), 1);
  KEXPECT(t.led.trigger == &b);
  KEXPECT_EQ(sys.store("/class/leds/zt:trig/brightness", "0"), 1);
  KEXPECT(t.led.trigger == nullptr);
  KEXPECT(strstr(sys.text("/class/leds/zt:trig/trigger"), "[none] zt-a zt-b \n"));
  KEXPECT_EQ(sys.store("/class/leds/zt:trig/trigger", "zt-nothing"), -EINVAL);
  KEXPECT_EQ(sys.store("/class/leds/zt:trig/trigger", "zt-b\n"), 5);
  KEXPECT(t.led.trigger == &b);
  // "none" detaches, darkens and says so in a change event.
  kobject_test::uevent_listener listener;
  static char text[2048];
  while (listener.next(text, sizeof(text)) >= 0) {
  }
  led_trigger_event(&b, 60);
  KEXPECT_EQ(sys.store("/class/leds/zt:trig/trigger", "none\n"), 5);
  KEXPECT_EQ(t.sent, 0);
  int len = listener.next(text, sizeof(text));
  KEXPECT(len > 0 && !strcmp(text, "change@/devices/virtual/leds/zt:trig"));
  KEXPECT(len > 0 && kobject_test::has_var(text, len, "TRIGGER=none"));
  // Unregistering a followed trigger darkens and frees its LEDs.
  led_set_brightness(&busy.led, 30);
  led_trigger_unregister(&a);
  KEXPECT_EQ(deactivated, 1);
  KEXPECT(busy.led.trigger == nullptr);
  KEXPECT_EQ(busy.sent, 0);
  // Renaming in place.
  led_trigger_rename_static("zt-c", &a);
  KEXPECT_STREQ(a.name, "zt-c");
  led_trigger_unregister(&b);
}

KTEST(leds, trigger_blinks_reach_followers_and_long_names_are_cut) {
  ktest::leds_up();
  ktest::sysfs_view sys;
  led_trigger* simple = nullptr;
  led_trigger_register_simple("zt-simple", &simple);
  KASSERT(simple != nullptr);
  led_trigger* twin = nullptr;
  led_trigger_register_simple("zt-simple", &twin);
  KEXPECT(twin == nullptr);  // the failure is only logged
  ktest::test_led t("zt:simple", "zt-simple");
  KASSERT_EQ(t.reg(), 0);
  unsigned long on = 0, off = 0;
  led_trigger_blink(simple, &on, &off);
  KEXPECT_EQ(on, 500u);
  ktest::tick_once();
  KEXPECT_EQ(t.sent, 255);
  ktest::ticks(510);
  KEXPECT_EQ(t.sent, 0);
  char longname[200];
  memset(longname, 'x', sizeof(longname) - 1);
  longname[sizeof(longname) - 1] = 0;
  KEXPECT_EQ(sys.store("/class/leds/zt:simple/trigger", longname), -EINVAL);
  led_trigger_unregister_simple(simple);
  KEXPECT(t.led.trigger == nullptr);
  KEXPECT_EQ(t.led.blink_on_ms, 0u);
  led_trigger_unregister_simple(nullptr);
}

}  // namespace
}  // namespace zelvo
