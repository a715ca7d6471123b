// Power supplies as a user sees them: the files a driver's properties
// make, their texts, writes, the "change" uevent with every value, who is
// supplied by whom, and the LED triggers following the charging state.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/power_supply.h>
#include <zelvo/string.h>

#include "../../lib/kobject_test_util.h"
#include "../leds/ktest_leds.h"

namespace zelvo {
namespace {

// A supply whose values the test sets; a value of -ENODATA or another
// negative error in errors[] makes the driver fail that property.
struct test_supply {
  power_supply psy{};
  int values[POWER_SUPPLY_PROP_COUNT] = {};
  int errors[POWER_SUPPLY_PROP_COUNT] = {};
  const char* model = "ZT-1000";
  int last_set = -1;
  int external_changes = 0;
  test_supply(const char* name, int type, const int* props, size_t count) {
    psy.name = name;
    psy.type = type;
    psy.props = props;
    psy.prop_count = count;
    psy.get_prop = [](power_supply* p, int prop, power_supply_propval* val) {
      test_supply* self = container_of(p, test_supply, psy);
      if (self->errors[prop]) return self->errors[prop];
      if (prop == POWER_SUPPLY_PROP_MODEL_NAME) val->strval = self->model;
      else val->intval = self->values[prop];
      return 0;
    };
    psy.set_prop = [](power_supply* p, int, const power_supply_propval* val) {
      container_of(p, test_supply, psy)->last_set = val->intval;
      return 0;
    };
    psy.prop_writable = [](power_supply*, int prop) { return prop == POWER_SUPPLY_PROP_CAPACITY ? 1 : 0; };
    psy.on_external_change = [](power_supply* p) { container_of(p, test_supply, psy)->external_changes++; };
  }
};

void supplies_up() {
  ktest::leds_up();
  if (!power_supply_class.p) KASSERT_EQ(power_supply_class_init(), 0);
}

void settle() { KEXPECT(ktest::run_in_thread([] { flush_scheduled_work(); }, 200000, ktest::tick_once)); }

const int battery_props[] = {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_CAPACITY,
                             POWER_SUPPLY_PROP_HEALTH, POWER_SUPPLY_PROP_MODEL_NAME};

KTEST(power_supply, files_show_the_driver_properties_as_texts) {
  supplies_up();
  test_supply bat("zt_bat", POWER_SUPPLY_TYPE_BATTERY, battery_props, 5);
  bat.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_NOT_CHARGING;
  bat.values[POWER_SUPPLY_PROP_CAPACITY] = 87;
  bat.values[POWER_SUPPLY_PROP_HEALTH] = 42;  // outside the table
  KASSERT_EQ(power_supply_register(nullptr, &bat.psy), 0);
  settle();
  // The view makes the test a user of the system calls: threads come first.
  ktest::sysfs_view sys;
  struct {
    const char* file;
    const char* text;
  } reads[] = {
      {"status", "Not charging\n"},
      {"online", "0\n"},
      {"capacity", "87\n"},
      {"health", "Unknown\n"},
      {"model_name", "ZT-1000\n"},
      {"type", "Battery\n"},  // always there
      {"voltage_now", "<-2>"},  // not listed by the driver
      {"scope", "<-2>"},
  };
  char path[96];
  for (auto& r : reads) {
    snprintf(path, sizeof(path), "/class/power_supply/zt_bat/%s", r.file);
    KEXPECT_STREQ(sys.text(path), r.text);
  }
  // Only writable properties take numbers, and only numbers.
  KEXPECT_EQ(sys.store("/class/power_supply/zt_bat/capacity", "junk"), -EINVAL);
  KEXPECT_EQ(bat.last_set, -1);
  KEXPECT_EQ(sys.store("/class/power_supply/zt_bat/capacity", "12\n"), 3);
  KEXPECT_EQ(bat.last_set, 12);
  KEXPECT_EQ(sys.store("/class/power_supply/zt_bat/status", "1"), -EACCES);
  // A driver with no data fails the read quietly; other errors are logged.
  bat.errors[POWER_SUPPLY_PROP_CAPACITY] = -ENODATA;
  bat.errors[POWER_SUPPLY_PROP_ONLINE] = -EIO;
  u64 mark = ktest::log_mark();
  KEXPECT_STREQ(sys.text("/class/power_supply/zt_bat/capacity"), "<-61>");
  KEXPECT_STREQ(sys.text("/class/power_supply/zt_bat/online"), "<-5>");
  KEXPECT(strstr(ktest::log_since(mark), "driver failed to report `online' property: -5\n"));
  KEXPECT(!strstr(ktest::log_since(mark), "`capacity'"));
  KEXPECT(power_supply_get_by_name("zt_bat") == &bat.psy);
  KEXPECT(power_supply_get_by_name("zt_none") == nullptr);
  power_supply_unregister(&bat.psy);
  KEXPECT(!sys.exists("/class/power_supply/zt_bat"));
}

KTEST(power_supply, change_uevent_carries_every_value_it_can_read) {
  supplies_up();
  kobject_test::uevent_listener listener;
  static char text[4096];
  while (listener.next(text, sizeof(text)) >= 0) {
  }
  test_supply bat("zt_ev", POWER_SUPPLY_TYPE_BATTERY, battery_props, 5);
  bat.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_DISCHARGING;
  bat.values[POWER_SUPPLY_PROP_ONLINE] = 1;
  bat.values[POWER_SUPPLY_PROP_CAPACITY] = 50;
  bat.errors[POWER_SUPPLY_PROP_HEALTH] = -ENODATA;  // left out, the rest still sent
  KASSERT_EQ(power_supply_register(nullptr, &bat.psy), 0);
  settle();
  int len;
  do len = listener.next(text, sizeof(text));
  while (len > 0 && strncmp(text, "change@", 7));
  KASSERT(len > 0);
  const char* want[] = {"POWER_SUPPLY_NAME=zt_ev", "POWER_SUPPLY_STATUS=Discharging", "POWER_SUPPLY_ONLINE=1",
                        "POWER_SUPPLY_CAPACITY=50", "POWER_SUPPLY_MODEL_NAME=ZT-1000"};
  int at = 0;
  while (at < len && strcmp(text + at, want[0])) at += static_cast<int>(strlen(text + at)) + 1;
  for (const char* w : want) {
    KEXPECT(at < len && !strcmp(text + at, w));
    at += static_cast<int>(strlen(text + at)) + 1;
  }
  KEXPECT(!kobject_test::has_var_prefix(text, len, "POWER_SUPPLY_HEALTH="));
  // Any other error ends the event: none is sent.
  bat.errors[POWER_SUPPLY_PROP_ONLINE] = -EIO;
  while (listener.next(text, sizeof(text)) >= 0) {
  }
  power_supply_changed(&bat.psy);
  settle();
  KEXPECT_EQ(listener.pending(), 0u);
  power_supply_unregister(&bat.psy);
}

const int mains_props[] = {POWER_SUPPLY_PROP_ONLINE};

KTEST(power_supply, supplied_by_whom_and_external_changes) {
  supplies_up();
  KEXPECT_EQ(power_supply_is_system_supplied(), 1);  // nothing registered
  test_supply bat("zt_cell", POWER_SUPPLY_TYPE_BATTERY, battery_props, 5);
  bat.values[POWER_SUPPLY_PROP_ONLINE] = 1;  // a battery's own online does not count
  KASSERT_EQ(power_supply_register(nullptr, &bat.psy), 0);
  KEXPECT_EQ(power_supply_is_system_supplied(), 0);
  static const char* const fed[] = {"zt_cell"};
  test_supply ac("zt_ac", POWER_SUPPLY_TYPE_MAINS, mains_props, 1);
  ac.psy.feeds = fed;
  ac.psy.feed_count = 1;
  KASSERT_EQ(power_supply_register(nullptr, &ac.psy), 0);
  settle();
  KEXPECT_EQ(bat.external_changes, 1);  // the mains' first report reaches the battery
  KEXPECT_EQ(ac.external_changes, 0);
  KEXPECT_EQ(power_supply_am_i_supplied(&bat.psy), 0);
  KEXPECT_EQ(power_supply_is_system_supplied(), 0);
  ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
  KEXPECT_EQ(power_supply_am_i_supplied(&bat.psy), 1);
  KEXPECT_EQ(power_supply_am_i_supplied(&ac.psy), 0);
  KEXPECT_EQ(power_supply_is_system_supplied(), 1);
  // The battery-charged report goes to batteries only.
  int charged = 0;
  static int* charged_at;
  charged_at = &charged;
  bat.psy.on_charged = [](power_supply*) { ++*charged_at; };
  KEXPECT_EQ(power_supply_set_battery_charged(&bat.psy), 0);
  KEXPECT_EQ(power_supply_set_battery_charged(&ac.psy), -EINVAL);
  KEXPECT_EQ(charged, 1);
  ktest::sysfs_view sys;
  KEXPECT_EQ(power_supply_powers(&ac.psy, bat.psy.dev), 0);
  KEXPECT_STREQ(sys.link("/class/power_supply/zt_ac/powers"), "../zt_cell");
  power_supply_unregister(&ac.psy);
  power_supply_unregister(&bat.psy);
}

KTEST(power_supply, led_triggers_follow_charging_and_online_state) {
  supplies_up();
  test_supply bat("zt_pack", POWER_SUPPLY_TYPE_BATTERY, battery_props, 5);
  test_supply ac("zt_wall", POWER_SUPPLY_TYPE_MAINS, mains_props, 1);
  KASSERT_EQ(power_supply_register(nullptr, &bat.psy), 0);
  KASSERT_EQ(power_supply_register(nullptr, &ac.psy), 0);
  settle();
  ktest::test_led either("zt:either", "zt_pack-charging-or-full");
  ktest::test_led charging("zt:charging", "zt_pack-charging");
  ktest::test_led full("zt:full", "zt_pack-full");
  ktest::test_led blink("zt:blinkfull", "zt_pack-charging-blink-full-solid");
  ktest::test_led online("zt:online", "zt_wall-online");
  ktest::test_led* leds[] = {&either, &charging, &full, &blink, &online};
  for (ktest::test_led* t : leds) {
    KASSERT_EQ(t->reg(), 0);
    KEXPECT(t->led.trigger != nullptr);
  }
  struct {
    int status;
    int either, charging, full, blink;
  } cases[] = {
      {POWER_SUPPLY_STATUS_CHARGING, 255, 255, 0, -1},  // -1: blinking
      {POWER_SUPPLY_STATUS_FULL, 255, 0, 255, 255},
      {POWER_SUPPLY_STATUS_DISCHARGING, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    bat.values[POWER_SUPPLY_PROP_STATUS] = c.status;
    power_supply_changed(&bat.psy);
    settle();
    KEXPECT_EQ(either.led.brightness, c.either);
    KEXPECT_EQ(charging.led.brightness, c.charging);
    KEXPECT_EQ(full.led.brightness, c.full);
    if (c.blink >= 0) {
      KEXPECT_EQ(blink.led.brightness, c.blink);
      KEXPECT_EQ(blink.led.blink_on_ms, 0u);
    } else {
      KEXPECT_EQ(blink.led.blink_on_ms, 500u);
    }
  }
  ac.values[POWER_SUPPLY_PROP_ONLINE] = 1;
  power_supply_changed(&ac.psy);
  settle();
  KEXPECT_EQ(online.led.brightness, 255);
  // The triggers go with their supply.
  power_supply_unregister(&bat.psy);
  power_supply_unregister(&ac.psy);
  KEXPECT(either.led.trigger == nullptr);
  KEXPECT(online.led.trigger == nullptr);
}

}  // namespace
}  // namespace zelvo
