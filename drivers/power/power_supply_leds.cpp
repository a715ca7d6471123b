// The LED triggers of each power supply: charging state for batteries,
// online state for the others, updated on every change report.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/power_supply.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

struct trigger_slot {
  const char* suffix;
  led_trigger* power_supply::*trig;
  char* power_supply::*name;
};

const trigger_slot battery_slots[] = {
    {"charging-or-full", &power_supply::charging_full_trig, &power_supply::charging_full_trig_name},
    {"charging", &power_supply::charging_trig, &power_supply::charging_trig_name},
    {"full", &power_supply::full_trig, &power_supply::full_trig_name},
    {"charging-blink-full-solid", &power_supply::charging_blink_full_solid_trig,
     &power_supply::charging_blink_full_solid_trig_name},
};
const trigger_slot online_slots[] = {
    {"online", &power_supply::online_trig, &power_supply::online_trig_name},
};

template <size_t N> const trigger_slot* slots_end(const trigger_slot (&s)[N]) { return s + N; }

bool is_battery(const power_supply* psy) { return psy->type == POWER_SUPPLY_TYPE_BATTERY; }

void slots_of(const power_supply* psy, const trigger_slot** begin, const trigger_slot** end) {
  *begin = is_battery(psy) ? battery_slots : online_slots;
  *end = is_battery(psy) ? slots_end(battery_slots) : slots_end(online_slots);
}

void free_names(power_supply* psy) {
  const trigger_slot *s, *end;
  slots_of(psy, &s, &end);
  for (; s != end; ++s) {
    kfree(psy->*s->name);
    psy->*s->name = nullptr;
  }
}

}  // namespace

int power_supply_create_triggers(power_supply* psy) {
  const trigger_slot *begin, *end;
  slots_of(psy, &begin, &end);
  for (const trigger_slot* s = begin; s != end; ++s) {
    psy->*s->name = kasprintf(GFP_KERNEL, "%s-%s", psy->name, s->suffix);
    if (!(psy->*s->name)) {
      free_names(psy);
      return -ENOMEM;
    }
  }
  for (const trigger_slot* s = begin; s != end; ++s) led_trigger_register_simple(psy->*s->name, &(psy->*s->trig));
  return 0;
}

void power_supply_remove_triggers(power_supply* psy) {
  const trigger_slot *s, *end;
  slots_of(psy, &s, &end);
  for (; s != end; ++s) {
    led_trigger_unregister_simple(psy->*s->trig);
    psy->*s->trig = nullptr;
  }
  free_names(psy);
}

void power_supply_update_leds(power_supply* psy) {
  power_supply_propval value{};
  if (!is_battery(psy)) {
    if (!psy->get_prop(psy, POWER_SUPPLY_PROP_ONLINE, &value))
      led_trigger_event(psy->online_trig, value.intval ? LED_FULL : LED_OFF);
    return;
  }
  if (psy->get_prop(psy, POWER_SUPPLY_PROP_STATUS, &value)) return;
  switch (value.intval) {
    case POWER_SUPPLY_STATUS_CHARGING: {
      led_trigger_event(psy->charging_full_trig, LED_FULL);
      led_trigger_event(psy->charging_trig, LED_FULL);
      led_trigger_event(psy->full_trig, LED_OFF);
      // Zero times let each LED blink at its default rate.
      unsigned long on = 0, off = 0;
      led_trigger_blink(psy->charging_blink_full_solid_trig, &on, &off);
      break;
    }
    case POWER_SUPPLY_STATUS_FULL:
      led_trigger_event(psy->charging_full_trig, LED_FULL);
      led_trigger_event(psy->charging_trig, LED_OFF);
      led_trigger_event(psy->full_trig, LED_FULL);
      led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
      break;
    default:
      led_trigger_event(psy->charging_full_trig, LED_OFF);
      led_trigger_event(psy->charging_trig, LED_OFF);
      led_trigger_event(psy->full_trig, LED_OFF);
      led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
      break;
  }
}

}  // namespace zelvo
