// Test support: a keyboard-like input device that tests drive with key
// events and that records every event sent to it (LEDs, sound, autorepeat).
#pragma once

#include <zelvo/input.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

namespace zelvo::ktest_input {

struct test_keyboard {
  // Kept first so that the device's callbacks find the record.
  input_dev dev = {};
  struct record {
    u32 type, code;
    int value;
  };
  record log[64] = {};
  u32 logged = 0;
  u32 scancodes[16] = {};  // scancode table: scancode n gives key code scancodes[n]

  struct options {
    bool at = false;    // the AT controller's identity, with raw scancodes
    bool leds = true;
    bool bell = false;
    bool tone = false;
    bool repeat = false;
    u32 extra_key = 0;  // one more key code beyond the first 256
    bool braille = false;  // the braille dot keys 0x1F1 to 0x1F8
  };

  static int on_event(input_dev* d, u32 type, u32 code, int value) {
    test_keyboard* t = reinterpret_cast<test_keyboard*>(d);
    if (t->logged < 64) t->log[t->logged++] = {type, code, value};
    return 0;
  }

  explicit test_keyboard(options o) {
    dev.name = "test keyboard";
    if (o.at) {
      dev.id = {BUS_I8042, 1, 1, 0};
      input_set_capability(&dev, EV_MSC, MSC_RAW);
    }
    for (u32 k = 1; k < 256; ++k) input_set_capability(&dev, EV_KEY, k);
    if (o.extra_key) input_set_capability(&dev, EV_KEY, o.extra_key);
    if (o.braille)
      for (u32 k = 0x1F1; k <= 0x1F8; ++k) input_set_capability(&dev, EV_KEY, k);
    if (o.leds)
      for (u32 l = LED_NUML; l <= LED_SCROLLL; ++l) input_set_capability(&dev, EV_LED, l);
    if (o.bell) input_set_capability(&dev, EV_SND, SND_BELL);
    if (o.tone) input_set_capability(&dev, EV_SND, SND_TONE);
    if (o.repeat) input_set_capability(&dev, EV_REP, 0);
    for (u32 i = 0; i < 16; ++i) scancodes[i] = 16 + i;
    dev.keycode = scancodes;
    dev.keycodemax = 16;
    dev.keycodesize = 4;
    dev.event = on_event;
    KASSERT_EQ(input_register_device(&dev), 0);
  }
  ~test_keyboard() { input_unregister_device(&dev); }

  void key(u32 code, int value) {
    input_event(&dev, EV_KEY, code, value);
    input_sync(&dev);
  }
  void press(u32 code) { key(code, 1); }
  void release(u32 code) { key(code, 0); }
  void tap(u32 code) {
    press(code);
    release(code);
  }
  // The last value recorded for an event, or -1 when none came.
  int last(u32 type, u32 code) const {
    for (u32 i = logged; i-- > 0;)
      if (log[i].type == type && log[i].code == code) return log[i].value;
    return -1;
  }
  void forget() { logged = 0; }
};

}  // namespace zelvo::ktest_input
