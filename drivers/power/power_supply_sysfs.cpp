// The power-supply class's files: one per property, shown only for the
// properties the driver supports, and the uevent that carries every value.
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/power_supply.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

long power_supply_show_property(device* dev, device_attribute* attr, char* buf);
long power_supply_store_property(device* dev, device_attribute* attr, const char* buf, size_t count);

#define PSY_ATTR(n) {{n, 0444}, power_supply_show_property, power_supply_store_property}

device_attribute power_supply_attrs[POWER_SUPPLY_PROP_COUNT] = {
    PSY_ATTR("status"),
    PSY_ATTR("charge_type"),
    PSY_ATTR("health"),
    PSY_ATTR("present"),
    PSY_ATTR("online"),
    PSY_ATTR("authentic"),
    PSY_ATTR("technology"),
    PSY_ATTR("cycle_count"),
    PSY_ATTR("voltage_max"),
    PSY_ATTR("voltage_min"),
    PSY_ATTR("voltage_max_design"),
    PSY_ATTR("voltage_min_design"),
    PSY_ATTR("voltage_now"),
    PSY_ATTR("voltage_avg"),
    PSY_ATTR("voltage_ocv"),
    PSY_ATTR("current_max"),
    PSY_ATTR("current_now"),
    PSY_ATTR("current_avg"),
    PSY_ATTR("power_now"),
    PSY_ATTR("power_avg"),
    PSY_ATTR("charge_full_design"),
    PSY_ATTR("charge_empty_design"),
    PSY_ATTR("charge_full"),
    PSY_ATTR("charge_empty"),
    PSY_ATTR("charge_now"),
    PSY_ATTR("charge_avg"),
    PSY_ATTR("charge_counter"),
    PSY_ATTR("constant_charge_current"),
    PSY_ATTR("constant_charge_current_max"),
    PSY_ATTR("constant_charge_voltage"),
    PSY_ATTR("constant_charge_voltage_max"),
    PSY_ATTR("charge_control_limit"),
    PSY_ATTR("charge_control_limit_max"),
    PSY_ATTR("energy_full_design"),
    PSY_ATTR("energy_empty_design"),
    PSY_ATTR("energy_full"),
    PSY_ATTR("energy_empty"),
    PSY_ATTR("energy_now"),
    PSY_ATTR("energy_avg"),
    PSY_ATTR("capacity"),
    PSY_ATTR("capacity_alert_min"),
    PSY_ATTR("capacity_alert_max"),
    PSY_ATTR("capacity_level"),
    PSY_ATTR("temp"),
    PSY_ATTR("temp_alert_min"),
    PSY_ATTR("temp_alert_max"),
    PSY_ATTR("temp_ambient"),
    PSY_ATTR("temp_ambient_alert_min"),
    PSY_ATTR("temp_ambient_alert_max"),
    PSY_ATTR("time_to_empty_now"),
    PSY_ATTR("time_to_empty_avg"),
    PSY_ATTR("time_to_full_now"),
    PSY_ATTR("time_to_full_avg"),
    PSY_ATTR("type"),
    PSY_ATTR("scope"),
    PSY_ATTR("model_name"),
    PSY_ATTR("manufacturer"),
    PSY_ATTR("serial_number"),
};

#undef PSY_ATTR

template <size_t N> constexpr int count_of(const char* const (&)[N]) { return static_cast<int>(N); }

struct value_texts {
  int prop;
  const char* const* texts;
  int count;
};

const char* const status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
const char* const charge_type_text[] = {"Unknown", "N/A", "Trickle", "Fast"};
const char* const health_text[] = {"Unknown", "Good", "Overheat", "Dead", "Over voltage", "Unspecified failure",
                                   "Cold", "Watchdog timer expire", "Safety timer expire"};
const char* const technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
const char* const capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
const char* const type_text[] = {"Unknown", "Battery", "UPS", "Mains", "USB", "USB_DCP", "USB_CDP", "USB_ACA"};
const char* const scope_text[] = {"Unknown", "System", "Device"};

const value_texts text_tables[] = {
    {POWER_SUPPLY_PROP_STATUS, status_text, count_of(status_text)},
    {POWER_SUPPLY_PROP_CHARGE_TYPE, charge_type_text, count_of(charge_type_text)},
    {POWER_SUPPLY_PROP_HEALTH, health_text, count_of(health_text)},
    {POWER_SUPPLY_PROP_TECHNOLOGY, technology_text, count_of(technology_text)},
    {POWER_SUPPLY_PROP_CAPACITY_LEVEL, capacity_level_text, count_of(capacity_level_text)},
    {POWER_SUPPLY_PROP_TYPE, type_text, count_of(type_text)},
    {POWER_SUPPLY_PROP_SCOPE, scope_text, count_of(scope_text)},
};

const value_texts* texts_of(int prop) {
  for (const value_texts& t : text_tables)
    if (t.prop == prop) return &t;
  return nullptr;
}

// A driver that reports a value outside its table gets "Unknown" rather
// than a read past the table.
const char* text_of(const value_texts* t, int value) {
  return value >= 0 && value < t->count ? t->texts[value] : "Unknown";
}

int prop_of(const device_attribute* attr) { return static_cast<int>(attr - power_supply_attrs); }

long power_supply_show_property(device* dev, device_attribute* attr, char* buf) {
  auto* psy = static_cast<power_supply*>(dev_get_drvdata(dev));
  int prop = prop_of(attr);
  power_supply_propval value{};
  if (prop == POWER_SUPPLY_PROP_TYPE) {
    value.intval = psy->type;
  } else {
    int err = psy->get_prop(psy, prop, &value);
    if (err < 0) {
      if (err != -ENODEV && err != -ENODATA)
        dev_err(dev, "driver failed to report `%s' property: %zd\n", attr->attr.name, static_cast<ssize_t>(err));
      return err;
    }
  }
  if (const value_texts* t = texts_of(prop)) return sprintf(buf, "%s\n", text_of(t, value.intval));
  if (prop >= POWER_SUPPLY_PROP_MODEL_NAME) return snprintf(buf, 4096, "%s\n", value.strval ? value.strval : "");
  return sprintf(buf, "%d\n", value.intval);
}

long power_supply_store_property(device* dev, device_attribute* attr, const char* buf, size_t count) {
  auto* psy = static_cast<power_supply*>(dev_get_drvdata(dev));
  long number;
  int err = kstrtol(buf, 10, &number);
  if (err < 0) return err;
  power_supply_propval value{};
  value.intval = static_cast<int>(number);
  err = psy->set_prop(psy, prop_of(attr), &value);
  return err < 0 ? err : static_cast<long>(count);
}

attribute* __power_supply_attrs[POWER_SUPPLY_PROP_COUNT + 1];

u16 power_supply_attr_is_visible(kobject* kobj, attribute*, int n) {
  auto* psy = static_cast<power_supply*>(dev_get_drvdata(kobj_to_dev(kobj)));
  if (n == POWER_SUPPLY_PROP_TYPE) return 0444;
  for (size_t i = 0; i < psy->prop_count; i++) {
    if (psy->props[i] != n) continue;
    if (psy->prop_writable && psy->prop_writable(psy, n) > 0) return 0644;
    return 0444;
  }
  return 0;
}

attribute_group power_supply_attr_group = {nullptr, power_supply_attr_is_visible, __power_supply_attrs};
const attribute_group* power_supply_attr_groups[] = {&power_supply_attr_group, nullptr};

}  // namespace

void power_supply_init_attrs(device_type* type) {
  type->groups = power_supply_attr_groups;
  for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++) __power_supply_attrs[i] = &power_supply_attrs[i].attr;
}

namespace {

// Adds one property to the uevent; -ENODEV and -ENODATA leave it out.
int add_prop_var(device* dev, uevent_env* env, int prop, char* page) {
  device_attribute* attr = &power_supply_attrs[prop];
  long n = power_supply_show_property(dev, attr, page);
  if (n == -ENODEV || n == -ENODATA) return 0;
  if (n < 0) return static_cast<int>(n);
  if (char* nl = strchr(page, '\n')) *nl = 0;
  char* upper = kstrdup(attr->attr.name, GFP_KERNEL);
  if (!upper) return -ENOMEM;
  for (char* c = upper; *c; c++) *c = static_cast<char>(toupper(*c));
  int err = add_uevent_var(env, "POWER_SUPPLY_%s=%s", upper, page);
  kfree(upper);
  return err;
}

}  // namespace

int power_supply_uevent(device* dev, uevent_env* env) {
  auto* psy = static_cast<power_supply*>(dev_get_drvdata(dev));
  if (!psy || !psy->dev) return 0;
  int err = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->name);
  if (err) return err;
  auto* page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
  if (!page) return -ENOMEM;
  for (size_t i = 0; i < psy->prop_count && !err; i++) {
    int prop = psy->props[i];
    // Numbers outside the table name no file.
    if (prop < 0 || prop >= POWER_SUPPLY_PROP_COUNT) continue;
    err = add_prop_var(dev, env, prop, page);
  }
  free_page(reinterpret_cast<unsigned long>(page));
  return err;
}

}  // namespace zelvo
