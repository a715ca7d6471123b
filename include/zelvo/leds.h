// LED class devices and LED triggers: each LED is a device in the class
// "leds" with "brightness", "max_brightness" and "trigger" files; a trigger
// is a named source of activity that sets or blinks the LEDs following it.
#pragma once

#include <zelvo/device.h>
#include <zelvo/list.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct led_trigger;

inline constexpr int LED_OFF = 0;
inline constexpr int LED_FULL = 255;

// Bits of led_classdev::flags.
inline constexpr int LED_SUSPENDED = 0x1;
inline constexpr int LED_CORE_SUSPENDRESUME = 0x10000;
inline constexpr int LED_BLINK_ONESHOT = 0x20000;
inline constexpr int LED_BLINK_ONESHOT_STOP = 0x40000;
inline constexpr int LED_BLINK_INVERT = 0x80000;

struct led_classdev {
  const char* name;
  int brightness;
  int max_brightness;  // 0 at registration means 255
  int flags;
  // Called from timer context too: must not sleep.
  void (*set_brightness)(led_classdev* led, int level);
  int (*get_brightness)(led_classdev* led);
  // 0 when the hardware blinks with these times (it may adjust them).
  int (*hw_blink)(led_classdev* led, unsigned long* on_ms, unsigned long* off_ms);
  device* dev;
  list_head node;
  const char* default_trigger;
  unsigned long blink_on_ms, blink_off_ms;  // both 0 unless software-blinking
  timer_list blink_timer;
  int blink_level;
  work_struct brightness_work;
  int pending_brightness;
  rw_semaphore trigger_lock;
  led_trigger* trigger;
  list_head trigger_node;
  void* trigger_data;
  bool activated;
};

struct led_trigger {
  const char* name;
  void (*activate)(led_classdev* led);
  void (*deactivate)(led_classdev* led);
  rwlock leds_lock;
  list_head leds;
  list_head list_node;
};

extern device_class leds_class;
extern list_head leds_list;
extern rw_semaphore leds_list_lock;

int leds_init();
void leds_exit();

int led_classdev_register(device* parent, led_classdev* led);
void led_classdev_unregister(led_classdev* led);
void led_classdev_suspend(led_classdev* led);
void led_classdev_resume(led_classdev* led);
void led_set_brightness(led_classdev* led, int level);
void led_blink_set(led_classdev* led, unsigned long* on_ms, unsigned long* off_ms);
void led_blink_set_oneshot(led_classdev* led, unsigned long* on_ms, unsigned long* off_ms, int invert);
void led_stop_software_blink(led_classdev* led);

int led_trigger_register(led_trigger* trig);
void led_trigger_unregister(led_trigger* trig);
void led_trigger_register_simple(const char* name, led_trigger** out);
void led_trigger_unregister_simple(led_trigger* trig);
void led_trigger_event(led_trigger* trig, int level);
void led_trigger_blink(led_trigger* trig, unsigned long* on_ms, unsigned long* off_ms);
void led_trigger_blink_oneshot(led_trigger* trig, unsigned long* on_ms, unsigned long* off_ms, int invert);
void led_trigger_set(led_classdev* led, led_trigger* trig);
void led_trigger_remove(led_classdev* led);
void led_trigger_set_default(led_classdev* led);
void led_trigger_rename_static(const char* name, led_trigger* trig);
long led_trigger_show(device* dev, device_attribute* attr, char* buf);
long led_trigger_store(device* dev, device_attribute* attr, const char* buf, size_t count);

}  // namespace zelvo
