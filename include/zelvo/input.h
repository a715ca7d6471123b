// The least input core: input devices register with their capabilities,
// input handlers register with match tables and get a handle per device
// they accept, and events flow from a device to the open handles.
#pragma once

#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

// Event types.
inline constexpr u32 EV_SYN = 0x00, EV_KEY = 0x01, EV_MSC = 0x04, EV_LED = 0x11, EV_SND = 0x12, EV_REP = 0x14;
inline constexpr u32 EV_MAX = 0x1f, EV_CNT = EV_MAX + 1;
inline constexpr u32 SYN_REPORT = 0;
inline constexpr u32 KEY_MAX = 0x2ff, KEY_CNT = KEY_MAX + 1;
inline constexpr u32 MSC_RAW = 0x03, MSC_MAX = 0x07, MSC_CNT = MSC_MAX + 1;
inline constexpr u32 LED_NUML = 0, LED_CAPSL = 1, LED_SCROLLL = 2, LED_MAX = 0x0f, LED_CNT = LED_MAX + 1;
inline constexpr u32 SND_CLICK = 0, SND_BELL = 1, SND_TONE = 2, SND_MAX = 0x07, SND_CNT = SND_MAX + 1;
inline constexpr u32 REP_DELAY = 0, REP_PERIOD = 1, REP_CNT = 2;
inline constexpr u16 BUS_I8042 = 0x11;

inline constexpr u32 bits_to_words(u32 bits) { return (bits + 31) / 32; }

struct input_id {
  u16 bustype, vendor, product, version;
};

// One scancode-to-key-code mapping as the keycode calls exchange it.
inline constexpr u8 INPUT_KEYMAP_BY_INDEX = 1;
struct input_keymap_entry {
  u8 flags;
  u8 len;
  u16 index;
  u32 keycode;
  u8 scancode[32];
};

struct input_handle;

struct input_dev {
  const char* name;
  input_id id;
  u32 evbit[bits_to_words(EV_CNT)];
  u32 keybit[bits_to_words(KEY_CNT)];
  u32 mscbit[bits_to_words(MSC_CNT)];
  u32 ledbit[bits_to_words(LED_CNT)];
  u32 sndbit[bits_to_words(SND_CNT)];
  // Current state: keys held down, LEDs lit, sounds playing.
  u32 key[bits_to_words(KEY_CNT)];
  u32 led[bits_to_words(LED_CNT)];
  u32 snd[bits_to_words(SND_CNT)];
  int rep[REP_CNT];  // autorepeat delay and period in milliseconds
  // Scancode table for the default keycode calls: keycodemax entries of
  // keycodesize bytes (1, 2 or 4).
  void* keycode;
  u32 keycodemax, keycodesize;
  int (*getkeycode)(input_dev* dev, input_keymap_entry* ke);
  int (*setkeycode)(input_dev* dev, const input_keymap_entry* ke, u32* old_keycode);
  // Output events (LED, sound, autorepeat) reach the hardware here.
  int (*event)(input_dev* dev, u32 type, u32 code, int value);
  int (*open)(input_dev* dev);
  void (*close)(input_dev* dev);

  // Core state.
  spinlock event_lock;  // event delivery, key state, handle lists
  mutex mtx;            // open counts and registration
  u32 users;
  bool going_away;
  input_handle* grab;
  list_head h_list;  // handles of this device
  list_head node;    // registered devices
};

// Match-table entry; an all-zero flags word ends the table.
inline constexpr u32 INPUT_DEVICE_ID_MATCH_EVBIT = 0x0800;
struct input_device_id {
  u32 flags;
  u32 evbit[bits_to_words(EV_CNT)];
};

struct input_handler;

struct input_handle {
  void* priv;
  int open;
  const char* name;
  input_dev* dev;
  input_handler* handler;
  list_head d_node;  // in the device's list
  list_head h_node;  // in the handler's list
};

struct input_handler {
  void* priv;
  void (*event)(input_handle* handle, u32 type, u32 code, int value);
  bool (*match)(input_handler* handler, input_dev* dev);
  int (*connect)(input_handler* handler, input_dev* dev, const input_device_id* id);
  void (*disconnect)(input_handle* handle);
  void (*start)(input_handle* handle);
  const char* name;
  const input_device_id* id_table;
  list_head h_list;  // handles of this handler
  list_head node;    // registered handlers
};

// Devices: capabilities are set before registration; registration connects
// every handler that matches.
int input_register_device(input_dev* dev);
void input_unregister_device(input_dev* dev);
void input_set_capability(input_dev* dev, u32 type, u32 code);

int input_register_handler(input_handler* handler);
void input_unregister_handler(input_handler* handler);
int input_handler_for_each_handle(input_handler* handler, void* data, int (*fn)(input_handle*, void*));

int input_register_handle(input_handle* handle);
void input_unregister_handle(input_handle* handle);
int input_open_device(input_handle* handle);
void input_close_device(input_handle* handle);

// An event reported by the device (from its interrupt).
void input_event(input_dev* dev, u32 type, u32 code, int value);
inline void input_sync(input_dev* dev) { input_event(dev, EV_SYN, SYN_REPORT, 0); }
// An event sent to the device through one of its handles.
void input_inject_event(input_handle* handle, u32 type, u32 code, int value);

int input_get_keycode(input_dev* dev, input_keymap_entry* ke);
int input_set_keycode(input_dev* dev, const input_keymap_entry* ke);

inline bool input_test(const u32* bits, u32 nr) { return (bits[nr / 32] >> (nr % 32)) & 1; }

}  // namespace zelvo
