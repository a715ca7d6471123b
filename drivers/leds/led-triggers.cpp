// LED triggers: the global list of named triggers, attaching LEDs to them
// (by the "trigger" file, a default name, or brightness 0 to detach), and
// the events and blinks a trigger sends to the LEDs that follow it.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/leds.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

list_head trigger_list = {&trigger_list, &trigger_list};
rw_semaphore triggers_list_lock = {0, {}, {&triggers_list_lock.wait_list, &triggers_list_lock.wait_list}};

rw_semaphore* triggers_lock() { return &triggers_list_lock; }

led_trigger* find_trigger(const char* name) {
  led_trigger* trig;
  list_for_each_entry(trig, &trigger_list, list_node) {
    if (!strcmp(trig->name, name)) return trig;
  }
  return nullptr;
}

}  // namespace

long led_trigger_show(device* dev, device_attribute*, char* buf) {
  auto* led = static_cast<led_classdev*>(dev_get_drvdata(dev));
  down_read(triggers_lock());
  down_read(&led->trigger_lock);
  long len = sprintf(buf, led->trigger ? "none " : "[none] ");
  led_trigger* trig;
  list_for_each_entry(trig, &trigger_list, list_node) {
    bool current = led->trigger && !strcmp(led->trigger->name, trig->name);
    len += snprintf(buf + len, static_cast<size_t>(4096 - len), current ? "[%s] " : "%s ", trig->name);
    if (len >= 4095) {
      len = 4095;
      break;
    }
  }
  up_read(&led->trigger_lock);
  up_read(triggers_lock());
  len += snprintf(buf + len, static_cast<size_t>(4096 - len), "\n");
  return len > 4096 ? 4096 : len;
}

long led_trigger_store(device* dev, device_attribute*, const char* buf, size_t count) {
  auto* led = static_cast<led_classdev*>(dev_get_drvdata(dev));
  char name[50];
  size_t n = count < sizeof(name) - 1 ? count : sizeof(name) - 1;
  memcpy(name, buf, n);
  name[n] = 0;
  if (n && name[n - 1] == '\n') name[n - 1] = 0;
  if (!strcmp(name, "none")) {
    led_trigger_remove(led);
    return static_cast<long>(count);
  }
  down_read(triggers_lock());
  led_trigger* trig = find_trigger(name);
  if (trig) {
    down_write(&led->trigger_lock);
    led_trigger_set(led, trig);
    up_write(&led->trigger_lock);
  }
  up_read(triggers_lock());
  return trig ? static_cast<long>(count) : -EINVAL;
}

void led_trigger_set(led_classdev* led, led_trigger* trig) {
  char* event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");
  if (led->trigger) {
    led_trigger* old = led->trigger;
    u32 flags = _raw_write_lock_irqsave(&old->leds_lock);
    list_del(&led->trigger_node);
    _raw_write_unlock_irqrestore(&old->leds_lock, flags);
    cancel_work_sync(&led->brightness_work);
    led_stop_software_blink(led);
    if (old->deactivate) old->deactivate(led);
    led->trigger = nullptr;
    led_set_brightness(led, LED_OFF);
  }
  if (trig) {
    u32 flags = _raw_write_lock_irqsave(&trig->leds_lock);
    list_add_tail(&led->trigger_node, &trig->leds);
    _raw_write_unlock_irqrestore(&trig->leds_lock, flags);
    led->trigger = trig;
    if (trig->activate) trig->activate(led);
  }
  if (event) {
    char* envp[] = {event, nullptr};
    kobject_uevent_env(&led->dev->kobj, KOBJ_CHANGE, envp);
    kfree(event);
  }
}

void led_trigger_remove(led_classdev* led) {
  down_write(&led->trigger_lock);
  led_trigger_set(led, nullptr);
  up_write(&led->trigger_lock);
}

void led_trigger_set_default(led_classdev* led) {
  if (!led->default_trigger) return;
  down_read(triggers_lock());
  down_write(&led->trigger_lock);
  if (led_trigger* trig = find_trigger(led->default_trigger)) led_trigger_set(led, trig);
  up_write(&led->trigger_lock);
  up_read(triggers_lock());
}

void led_trigger_rename_static(const char* name, led_trigger* trig) {
  // The name is copied over the trigger's own storage.
  char* dst = const_cast<char*>(trig->name);
  BUG_ON(name == trig->name);
  down_write(triggers_lock());
  strcpy(dst, name);
  up_write(triggers_lock());
}

int led_trigger_register(led_trigger* trig) {
  rwlock_init(&trig->leds_lock);
  INIT_LIST_HEAD(&trig->leds);
  down_write(triggers_lock());
  if (find_trigger(trig->name)) {
    up_write(triggers_lock());
    return -EEXIST;
  }
  list_add_tail(&trig->list_node, &trigger_list);
  up_write(triggers_lock());
  down_read(&leds_list_lock);
  led_classdev* led;
  list_for_each_entry(led, &leds_list, node) {
    down_write(&led->trigger_lock);
    if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trig->name)) led_trigger_set(led, trig);
    up_write(&led->trigger_lock);
  }
  up_read(&leds_list_lock);
  return 0;
}

void led_trigger_unregister(led_trigger* trig) {
  down_write(triggers_lock());
  list_del(&trig->list_node);
  up_write(triggers_lock());
  down_read(&leds_list_lock);
  led_classdev* led;
  list_for_each_entry(led, &leds_list, node) {
    down_write(&led->trigger_lock);
    if (led->trigger == trig) led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
  }
  up_read(&leds_list_lock);
}

void led_trigger_register_simple(const char* name, led_trigger** out) {
  auto* trig = static_cast<led_trigger*>(kzalloc(sizeof(led_trigger), GFP_KERNEL));
  if (!trig) {
    printk(KERN_WARNING "LED trigger %s failed to register (no memory)\n", name);
    *out = nullptr;
    return;
  }
  trig->name = name;
  int err = led_trigger_register(trig);
  if (err) {
    printk(KERN_WARNING "LED trigger %s failed to register (%d)\n", name, err);
    kfree(trig);
    trig = nullptr;
  }
  *out = trig;
}

void led_trigger_unregister_simple(led_trigger* trig) {
  if (!trig) return;
  led_trigger_unregister(trig);
  kfree(trig);
}

void led_trigger_event(led_trigger* trig, int level) {
  if (!trig) return;
  u32 flags = _raw_read_lock_irqsave(&trig->leds_lock);
  led_classdev* led;
  list_for_each_entry(led, &trig->leds, trigger_node) led_set_brightness(led, level);
  _raw_read_unlock_irqrestore(&trig->leds_lock, flags);
}

namespace {
void blink_each(led_trigger* trig, unsigned long* on_ms, unsigned long* off_ms, bool oneshot, int invert) {
  if (!trig) return;
  u32 flags = _raw_read_lock_irqsave(&trig->leds_lock);
  led_classdev* led;
  list_for_each_entry(led, &trig->leds, trigger_node) {
    if (oneshot) led_blink_set_oneshot(led, on_ms, off_ms, invert);
    else led_blink_set(led, on_ms, off_ms);
  }
  _raw_read_unlock_irqrestore(&trig->leds_lock, flags);
}
}  // namespace

void led_trigger_blink(led_trigger* trig, unsigned long* on_ms, unsigned long* off_ms) {
  blink_each(trig, on_ms, off_ms, false, 0);
}

void led_trigger_blink_oneshot(led_trigger* trig, unsigned long* on_ms, unsigned long* off_ms, int invert) {
  blink_each(trig, on_ms, off_ms, true, invert);
}

}  // namespace zelvo
