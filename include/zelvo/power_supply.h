// The power-supply class: batteries, chargers and mains or USB supplies
// registered by their drivers, shown in /sys/class/power_supply with one
// file per supported property, announced by "change" uevents and LED
// triggers.
#pragma once

#include <zelvo/device.h>
#include <zelvo/leds.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>

namespace zelvo {

enum power_supply_type {
  POWER_SUPPLY_TYPE_UNKNOWN = 0,
  POWER_SUPPLY_TYPE_BATTERY,
  POWER_SUPPLY_TYPE_UPS,
  POWER_SUPPLY_TYPE_MAINS,
  POWER_SUPPLY_TYPE_USB,
  POWER_SUPPLY_TYPE_USB_DCP,
  POWER_SUPPLY_TYPE_USB_CDP,
  POWER_SUPPLY_TYPE_USB_ACA,
};

// Property numbers; the file of property n is entry n of the attribute
// table. The last three are strings, the others integers.
enum power_supply_property {
  POWER_SUPPLY_PROP_STATUS,
  POWER_SUPPLY_PROP_CHARGE_TYPE,
  POWER_SUPPLY_PROP_HEALTH,
  POWER_SUPPLY_PROP_PRESENT,
  POWER_SUPPLY_PROP_ONLINE,
  POWER_SUPPLY_PROP_AUTHENTIC,
  POWER_SUPPLY_PROP_TECHNOLOGY,
  POWER_SUPPLY_PROP_CYCLE_COUNT,
  POWER_SUPPLY_PROP_VOLTAGE_MAX,
  POWER_SUPPLY_PROP_VOLTAGE_MIN,
  POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
  POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
  POWER_SUPPLY_PROP_VOLTAGE_NOW,
  POWER_SUPPLY_PROP_VOLTAGE_AVG,
  POWER_SUPPLY_PROP_VOLTAGE_OCV,
  POWER_SUPPLY_PROP_CURRENT_MAX,
  POWER_SUPPLY_PROP_CURRENT_NOW,
  POWER_SUPPLY_PROP_CURRENT_AVG,
  POWER_SUPPLY_PROP_POWER_NOW,
  POWER_SUPPLY_PROP_POWER_AVG,
  POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
  POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
  POWER_SUPPLY_PROP_CHARGE_FULL,
  POWER_SUPPLY_PROP_CHARGE_EMPTY,
  POWER_SUPPLY_PROP_CHARGE_NOW,
  POWER_SUPPLY_PROP_CHARGE_AVG,
  POWER_SUPPLY_PROP_CHARGE_COUNTER,
  POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT,
  POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
  POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE,
  POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
  POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
  POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
  POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
  POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
  POWER_SUPPLY_PROP_ENERGY_FULL,
  POWER_SUPPLY_PROP_ENERGY_EMPTY,
  POWER_SUPPLY_PROP_ENERGY_NOW,
  POWER_SUPPLY_PROP_ENERGY_AVG,
  POWER_SUPPLY_PROP_CAPACITY,
  POWER_SUPPLY_PROP_CAPACITY_ALERT_MIN,
  POWER_SUPPLY_PROP_CAPACITY_ALERT_MAX,
  POWER_SUPPLY_PROP_CAPACITY_LEVEL,
  POWER_SUPPLY_PROP_TEMP,
  POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
  POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
  POWER_SUPPLY_PROP_TEMP_AMBIENT,
  POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
  POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
  POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
  POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
  POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
  POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
  POWER_SUPPLY_PROP_TYPE,
  POWER_SUPPLY_PROP_SCOPE,
  POWER_SUPPLY_PROP_MODEL_NAME,
  POWER_SUPPLY_PROP_MANUFACTURER,
  POWER_SUPPLY_PROP_SERIAL_NUMBER,
  POWER_SUPPLY_PROP_COUNT,
};

enum {
  POWER_SUPPLY_STATUS_UNKNOWN = 0,
  POWER_SUPPLY_STATUS_CHARGING,
  POWER_SUPPLY_STATUS_DISCHARGING,
  POWER_SUPPLY_STATUS_NOT_CHARGING,
  POWER_SUPPLY_STATUS_FULL,
};

union power_supply_propval {
  int intval;
  const char* strval;
};

struct power_supply {
  const char* name;
  int type;
  const int* props;
  size_t prop_count;
  const char* const* feeds;  // names of the supplies this one feeds
  size_t feed_count;
  int (*get_prop)(power_supply* psy, int prop, power_supply_propval* val);
  int (*set_prop)(power_supply* psy, int prop, const power_supply_propval* val);
  int (*prop_writable)(power_supply* psy, int prop);
  void (*on_external_change)(power_supply* psy);
  void (*on_charged)(power_supply* psy);
  int apm_flag;
  device* dev;
  work_struct changed_work;
  led_trigger* charging_full_trig;
  char* charging_full_trig_name;
  led_trigger* charging_trig;
  char* charging_trig_name;
  led_trigger* full_trig;
  char* full_trig_name;
  led_trigger* online_trig;
  char* online_trig_name;
  led_trigger* charging_blink_full_solid_trig;
  char* charging_blink_full_solid_trig_name;
};

extern device_class power_supply_class;

int power_supply_class_init();
void power_supply_class_exit();

int power_supply_register(device* parent, power_supply* psy);
void power_supply_unregister(power_supply* psy);
void power_supply_changed(power_supply* psy);
int power_supply_am_i_supplied(power_supply* psy);
int power_supply_is_system_supplied();
power_supply* power_supply_get_by_name(const char* name);
int power_supply_powers(power_supply* psy, device* dev);
int power_supply_set_battery_charged(power_supply* psy);

// Between the class's files.
void power_supply_init_attrs(device_type* type);
int power_supply_uevent(device* dev, uevent_env* env);
int power_supply_create_triggers(power_supply* psy);
void power_supply_remove_triggers(power_supply* psy);
void power_supply_update_leds(power_supply* psy);

}  // namespace zelvo
