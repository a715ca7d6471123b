// The LED class: registration, levels, suspension and blinking, in
// hardware where the driver can, otherwise with a timer.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/leds.h>
#include <zelvo/string.h>

namespace zelvo {

list_head leds_list = {&leds_list, &leds_list};
rw_semaphore leds_list_lock = {0, {}, {&leds_list_lock.wait_list, &leds_list_lock.wait_list}};

namespace {

// Every path that changes the level ends here: clamp, remember, and send
// unless suspended.
void apply_brightness(led_classdev* led, int level) {
  if (level > led->max_brightness) level = led->max_brightness;
  if (level < 0) level = 0;
  led->brightness = level;
  if (!(led->flags & LED_SUSPENDED)) led->set_brightness(led, level);
}

long brightness_show(device* dev, device_attribute*, char* buf) {
  auto* led = static_cast<led_classdev*>(dev_get_drvdata(dev));
  if (led->get_brightness) led->brightness = led->get_brightness(led);
  return sprintf(buf, "%u\n", static_cast<unsigned>(led->brightness));
}

long brightness_store(device* dev, device_attribute*, const char* buf, size_t count) {
  auto* led = static_cast<led_classdev*>(dev_get_drvdata(dev));
  unsigned long level;
  int err = kstrtoul(buf, 10, &level);
  if (err) return err;
  if (level == 0) led_trigger_remove(led);
  // Anything above the maximum is clamped; keep the value in int range first.
  apply_brightness(led, level > 0x7fffffffUL ? 0x7fffffff : static_cast<int>(level));
  return static_cast<long>(count);
}

long max_brightness_show(device* dev, device_attribute*, char* buf) {
  auto* led = static_cast<led_classdev*>(dev_get_drvdata(dev));
  return sprintf(buf, "%u\n", static_cast<unsigned>(led->max_brightness));
}

device_attribute led_class_attrs[] = {
    {{"brightness", 0644}, brightness_show, brightness_store},
    {{"max_brightness", 0444}, max_brightness_show, nullptr},
    {{"trigger", 0644}, led_trigger_show, led_trigger_store},
    {},
};

int led_suspend(device* dev, u32) {
  auto* led = static_cast<led_classdev*>(dev_get_drvdata(dev));
  if (led->flags & LED_CORE_SUSPENDRESUME) led_classdev_suspend(led);
  return 0;
}

int led_resume(device* dev) {
  auto* led = static_cast<led_classdev*>(dev_get_drvdata(dev));
  if (led->flags & LED_CORE_SUSPENDRESUME) led_classdev_resume(led);
  return 0;
}

void led_timer_function(unsigned long data) {
  auto* led = reinterpret_cast<led_classdev*>(data);
  if (!led->blink_on_ms || !led->blink_off_ms) {
    apply_brightness(led, LED_OFF);
    return;
  }
  if (led->flags & LED_BLINK_ONESHOT_STOP) {
    led->flags &= ~LED_BLINK_ONESHOT_STOP;
    return;
  }
  int level;
  unsigned long delay;
  if (led->brightness == 0) {
    level = led->blink_level;
    delay = led->blink_on_ms;
  } else {
    led->blink_level = led->brightness;
    level = LED_OFF;
    delay = led->blink_off_ms;
  }
  apply_brightness(led, level);
  // A single blink ends after its second phase: dark again (or lit again
  // when inverted).
  if (led->flags & LED_BLINK_ONESHOT) {
    bool inverted = led->flags & LED_BLINK_INVERT;
    if (inverted ? level != 0 : level == 0) led->flags |= LED_BLINK_ONESHOT_STOP;
  }
  mod_timer(&led->blink_timer, jiffies + msecs_to_jiffies(static_cast<u32>(delay)));
}

void set_brightness_delayed(work_struct* work) {
  led_classdev* led = container_of(work, led_classdev, brightness_work);
  led_stop_software_blink(led);
  apply_brightness(led, led->pending_brightness);
}

void led_blink_setup(led_classdev* led, unsigned long* on_ms, unsigned long* off_ms) {
  if (!(led->flags & LED_BLINK_ONESHOT) && led->hw_blink && led->hw_blink(led, on_ms, off_ms) == 0) return;
  if (!*on_ms && !*off_ms) *on_ms = *off_ms = 500;
  if (led->brightness) led->blink_level = led->brightness;
  if (!led->blink_level) led->blink_level = led->max_brightness;
  led->blink_on_ms = *on_ms;
  led->blink_off_ms = *off_ms;
  if (!*on_ms) return;
  if (!*off_ms) {
    apply_brightness(led, led->blink_level);
    return;
  }
  mod_timer(&led->blink_timer, jiffies + 1);
}

}  // namespace

device_class leds_class = {.name = "leds", .dev_attrs = led_class_attrs, .suspend = led_suspend, .resume = led_resume};

int leds_init() {
  return class_register(&leds_class);
}
subsys_initcall(leds_init);

void leds_exit() { class_unregister(&leds_class); }

int led_classdev_register(device* parent, led_classdev* led) {
  device* dev = device_create(&leds_class, parent, 0, led, "%s", led->name);
  if (IS_ERR(dev)) return static_cast<int>(PTR_ERR(dev));
  led->dev = dev;
  init_rwsem(&led->trigger_lock);
  INIT_LIST_HEAD(&led->trigger_node);
  led->trigger = nullptr;
  down_write(&leds_list_lock);
  list_add_tail(&led->node, &leds_list);
  up_write(&leds_list_lock);
  if (!led->max_brightness) led->max_brightness = LED_FULL;
  if (led->get_brightness) led->brightness = led->get_brightness(led);
  INIT_WORK(&led->brightness_work, set_brightness_delayed);
  setup_timer(&led->blink_timer, led_timer_function, reinterpret_cast<unsigned long>(led));
  led_trigger_set_default(led);
  return 0;
}

void led_classdev_unregister(led_classdev* led) {
  down_write(&led->trigger_lock);
  if (led->trigger) led_trigger_set(led, nullptr);
  up_write(&led->trigger_lock);
  cancel_work_sync(&led->brightness_work);
  led_stop_software_blink(led);
  led_set_brightness(led, LED_OFF);
  device_unregister(led->dev);
  down_write(&leds_list_lock);
  list_del(&led->node);
  up_write(&leds_list_lock);
}

void led_classdev_suspend(led_classdev* led) {
  led->flags |= LED_SUSPENDED;
  led->set_brightness(led, LED_OFF);
}

void led_classdev_resume(led_classdev* led) {
  led->set_brightness(led, led->brightness);
  led->flags &= ~LED_SUSPENDED;
}

void led_set_brightness(led_classdev* led, int level) {
  if (led->blink_on_ms || led->blink_off_ms) {
    led->pending_brightness = level;
    schedule_work(&led->brightness_work);
    return;
  }
  apply_brightness(led, level);
}

void led_stop_software_blink(led_classdev* led) {
  del_timer_sync(&led->blink_timer);
  led->blink_on_ms = 0;
  led->blink_off_ms = 0;
}

void led_blink_set(led_classdev* led, unsigned long* on_ms, unsigned long* off_ms) {
  del_timer_sync(&led->blink_timer);
  led->flags &= ~(LED_BLINK_ONESHOT | LED_BLINK_ONESHOT_STOP);
  led_blink_setup(led, on_ms, off_ms);
}

void led_blink_set_oneshot(led_classdev* led, unsigned long* on_ms, unsigned long* off_ms, int invert) {
  if ((led->flags & LED_BLINK_ONESHOT) && timer_pending(&led->blink_timer)) return;
  led->flags |= LED_BLINK_ONESHOT;
  led->flags &= ~LED_BLINK_ONESHOT_STOP;
  if (invert) led->flags |= LED_BLINK_INVERT;
  else led->flags &= ~LED_BLINK_INVERT;
  led_blink_setup(led, on_ms, off_ms);
}

}  // namespace zelvo
