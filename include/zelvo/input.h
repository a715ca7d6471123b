// The input core: devices that produce events (keyboards, mice, remotes,
// switches) and handlers that consume them (event devices, the mouse
// multiplexer, the console keyboard). A device declares what it can emit and
// reports events with input_event; a handler gets a handle on every device
// its match table accepts, and the core hands each open handle the device's
// events in batches, one batch per synchronisation report.
#pragma once

#include <zelvo/device.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>

namespace zelvo {

// ---- Event types and codes (numbers seen by user programs) --------------------------

inline constexpr u32 EV_SYN = 0x00, EV_KEY = 0x01, EV_REL = 0x02, EV_ABS = 0x03, EV_MSC = 0x04, EV_SW = 0x05,
                     EV_LED = 0x11, EV_SND = 0x12, EV_REP = 0x14, EV_FF = 0x15, EV_PWR = 0x16,
                     EV_FF_STATUS = 0x17;
inline constexpr u32 EV_MAX = 0x1f, EV_CNT = EV_MAX + 1;

inline constexpr u32 SYN_REPORT = 0, SYN_CONFIG = 1, SYN_MT_REPORT = 2, SYN_DROPPED = 3;

inline constexpr u32 KEY_MAX = 0x2ff, KEY_CNT = KEY_MAX + 1;
inline constexpr u32 REL_X = 0x00, REL_Y = 0x01, REL_WHEEL = 0x08, REL_MAX = 0x0f, REL_CNT = REL_MAX + 1;
inline constexpr u32 ABS_X = 0x00, ABS_Y = 0x01, ABS_PRESSURE = 0x18, ABS_TOOL_WIDTH = 0x1c;
// The multi-touch axes: slot select, then the per-slot values 48 to 61.
inline constexpr u32 ABS_MT_SLOT = 0x2f, ABS_MT_FIRST = 0x30, ABS_MT_POSITION_X = 0x35, ABS_MT_POSITION_Y = 0x36,
                     ABS_MT_TOOL_TYPE = 0x37, ABS_MT_TRACKING_ID = 0x39, ABS_MT_PRESSURE = 0x3a,
                     ABS_MT_LAST = 0x3d;
inline constexpr u32 ABS_MAX = 0x3f, ABS_CNT = ABS_MAX + 1;
inline constexpr u32 MSC_SCAN = 0x04, MSC_RAW = 0x03, MSC_MAX = 0x07, MSC_CNT = MSC_MAX + 1;
inline constexpr u32 SW_MAX = 0x0f, SW_CNT = SW_MAX + 1;
inline constexpr u32 LED_NUML = 0, LED_CAPSL = 1, LED_SCROLLL = 2, LED_MAX = 0x0f, LED_CNT = LED_MAX + 1;
inline constexpr u32 SND_CLICK = 0, SND_BELL = 1, SND_TONE = 2, SND_MAX = 0x07, SND_CNT = SND_MAX + 1;
inline constexpr u32 REP_DELAY = 0, REP_PERIOD = 1, REP_MAX = 1, REP_CNT = 2;
inline constexpr u32 FF_MAX = 0x7f, FF_CNT = FF_MAX + 1;
inline constexpr u32 INPUT_PROP_POINTER = 0, INPUT_PROP_DIRECT = 1, INPUT_PROP_MAX = 0x1f,
                     INPUT_PROP_CNT = INPUT_PROP_MAX + 1;

// Buttons the core, the multi-touch helpers and the mouse devices know.
inline constexpr u32 BTN_0 = 0x100, BTN_1 = 0x101, BTN_2 = 0x102, BTN_3 = 0x103, BTN_4 = 0x104;
inline constexpr u32 BTN_LEFT = 0x110, BTN_RIGHT = 0x111, BTN_MIDDLE = 0x112, BTN_SIDE = 0x113, BTN_EXTRA = 0x114,
                     BTN_FORWARD = 0x115, BTN_BACK = 0x116, BTN_TRIGGER = 0x120;
inline constexpr u32 BTN_TOOL_FINGER = 0x145, BTN_TOOL_QUINTTAP = 0x148, BTN_TOUCH = 0x14a, BTN_STYLUS = 0x14b,
                     BTN_STYLUS2 = 0x14c, BTN_TOOL_DOUBLETAP = 0x14d, BTN_TOOL_TRIPLETAP = 0x14e,
                     BTN_TOOL_QUADTAP = 0x14f;

inline constexpr u16 BUS_USB = 0x03, BUS_HOST = 0x19, BUS_VIRTUAL = 0x06, BUS_I8042 = 0x11;

inline constexpr u32 bits_to_words(u32 bits) { return (bits + 31) / 32; }
inline bool input_test(const u32* bits, u32 nr) { return (bits[nr / 32] >> (nr % 32)) & 1; }
inline void input_set(u32* bits, u32 nr) { bits[nr / 32] |= 1u << (nr % 32); }
inline void input_clear(u32* bits, u32 nr) { bits[nr / 32] &= ~(1u << (nr % 32)); }

// ---- Records ---------------------------------------------------------------------------

struct input_id {
  u16 bustype, vendor, product, version;
};

// One event inside the kernel.
struct event_value {
  u16 type;
  u16 code;
  s32 value;
};

// One event as user programs read and write it: 16 bytes.
struct event_record {
  s32 sec;
  s32 usec;
  u16 type;
  u16 code;
  s32 value;
};
static_assert(sizeof(event_record) == 16);

// The parameters of one absolute axis.
struct axis_info {
  s32 value, minimum, maximum, fuzz, flat, resolution;
};
static_assert(sizeof(axis_info) == 24);

// A request of the keycode interface (40 bytes, also seen by user programs).
inline constexpr u8 INPUT_KEYMAP_BY_INDEX = 1;
struct keymap_entry {
  u8 flags;
  u8 len;  // scancode length in bytes
  u16 index;
  u32 keycode;
  u8 scancode[32];
};
static_assert(sizeof(keymap_entry) == 40);

struct input_handle;
struct ff_state;
struct mt_state;
struct file;

struct input_dev {
  const char* name;
  const char* phys;
  const char* uniq;
  input_id id;

  // What the device can emit: bit n of a map = code n.
  u32 propbit[bits_to_words(INPUT_PROP_CNT)];
  u32 evbit[bits_to_words(EV_CNT)];
  u32 keybit[bits_to_words(KEY_CNT)];
  u32 relbit[bits_to_words(REL_CNT)];
  u32 absbit[bits_to_words(ABS_CNT)];
  u32 mscbit[bits_to_words(MSC_CNT)];
  u32 ledbit[bits_to_words(LED_CNT)];
  u32 sndbit[bits_to_words(SND_CNT)];
  u32 ffbit[bits_to_words(FF_CNT)];
  u32 swbit[bits_to_words(SW_CNT)];

  u32 hint_events_per_packet;
  // Scancode table of the default keycode operations: keycodemax entries of
  // keycodesize bytes (1, 2 or 4; 0 = no table).
  u32 keycodemax;
  u32 keycodesize;
  void* keycode;
  int (*setkeycode)(input_dev* dev, const keymap_entry* ke, u32* old_keycode);
  int (*getkeycode)(input_dev* dev, keymap_entry* ke);

  ff_state* ff;

  // Software auto-repeat: the key repeating, the timer and its delay and
  // period in milliseconds.
  u32 repeat_key;
  timer_list timer;
  int rep[REP_CNT];

  mt_state* mt;
  axis_info* absinfo;  // ABS_CNT entries once allocated

  // Current state.
  u32 key[bits_to_words(KEY_CNT)];
  u32 led[bits_to_words(LED_CNT)];
  u32 snd[bits_to_words(SND_CNT)];
  u32 sw[bits_to_words(SW_CNT)];

  int (*open)(input_dev* dev);
  void (*close)(input_dev* dev);
  int (*flush)(input_dev* dev, file* file);
  // Events passed to the device: LEDs, sound, repeat parameters, force feedback.
  int (*event)(input_dev* dev, u32 type, u32 code, int value);

  input_handle* grab;

  spinlock event_lock;
  mutex mtx;
  u32 users;
  bool going_away;

  device dev;

  list_head h_list;  // handles of this device, filters first
  list_head node;    // in the list of registered devices

  // The batch of values waiting for the next synchronisation.
  u32 num_vals;
  u32 max_vals;
  event_value* vals;

  bool devres_managed;
};

inline input_dev* to_input_dev(device* d) { return container_of(d, input_dev, dev); }
inline void* input_get_drvdata(input_dev* dev) { return dev_get_drvdata(&dev->dev); }
inline void input_set_drvdata(input_dev* dev, void* data) { dev_set_drvdata(&dev->dev, data); }

// Match record of a handler's table; a record whose flags and driver_info
// are both 0 ends the table. Flags ask for equal ids; the bit masks are the
// codes a device must advertise.
inline constexpr u32 INPUT_DEVICE_ID_MATCH_BUS = 1, INPUT_DEVICE_ID_MATCH_VENDOR = 2,
                     INPUT_DEVICE_ID_MATCH_PRODUCT = 4, INPUT_DEVICE_ID_MATCH_VERSION = 8;
struct input_device_id {
  u32 flags;
  u16 bustype, vendor, product, version;
  u32 evbit[bits_to_words(EV_CNT)];
  u32 keybit[bits_to_words(KEY_CNT)];
  u32 relbit[bits_to_words(REL_CNT)];
  u32 absbit[bits_to_words(ABS_CNT)];
  u32 mscbit[bits_to_words(MSC_CNT)];
  u32 ledbit[bits_to_words(LED_CNT)];
  u32 sndbit[bits_to_words(SND_CNT)];
  u32 ffbit[bits_to_words(FF_CNT)];
  u32 swbit[bits_to_words(SW_CNT)];
  u32 driver_info;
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
  void (*events)(input_handle* handle, const event_value* vals, u32 count);
  bool (*filter)(input_handle* handle, u32 type, u32 code, int value);
  bool (*match)(input_handler* handler, input_dev* dev);
  int (*connect)(input_handler* handler, input_dev* dev, const input_device_id* id);
  void (*disconnect)(input_handle* handle);
  void (*start)(input_handle* handle);
  bool legacy_minors;
  int minor;
  const char* name;
  const input_device_id* id_table;
  list_head h_list;  // handles of this handler
  list_head node;    // in the list of registered handlers
};

// ---- Device side ------------------------------------------------------------------------

input_dev* input_allocate_device();
input_dev* devm_input_allocate_device(device* parent);
void input_free_device(input_dev* dev);
void input_set_capability(input_dev* dev, u32 type, u32 code);
void input_set_abs_params(input_dev* dev, u32 axis, int min, int max, int fuzz, int flat);
void input_alloc_absinfo(input_dev* dev);
int input_register_device(input_dev* dev);
void input_unregister_device(input_dev* dev);
void input_event(input_dev* dev, u32 type, u32 code, int value);
void input_reset_device(input_dev* dev);

inline void input_sync(input_dev* dev) { input_event(dev, EV_SYN, SYN_REPORT, 0); }
inline void input_report_key(input_dev* dev, u32 code, int value) { input_event(dev, EV_KEY, code, !!value); }
inline void input_report_rel(input_dev* dev, u32 code, int value) { input_event(dev, EV_REL, code, value); }
inline void input_report_abs(input_dev* dev, u32 code, int value) { input_event(dev, EV_ABS, code, value); }
inline void input_mt_sync(input_dev* dev) { input_event(dev, EV_SYN, SYN_MT_REPORT, 0); }

// ---- Handler side -----------------------------------------------------------------------

int input_register_handler(input_handler* handler);
void input_unregister_handler(input_handler* handler);
int input_handler_for_each_handle(input_handler* handler, void* data, int (*fn)(input_handle*, void*));
int input_register_handle(input_handle* handle);
void input_unregister_handle(input_handle* handle);
int input_open_device(input_handle* handle);
void input_close_device(input_handle* handle);
int input_grab_device(input_handle* handle);
void input_release_device(input_handle* handle);
int input_flush_device(input_handle* handle, file* file);
void input_inject_event(input_handle* handle, u32 type, u32 code, int value);
int input_get_keycode(input_dev* dev, keymap_entry* ke);
int input_set_keycode(input_dev* dev, const keymap_entry* ke);
int input_scancode_to_scalar(const keymap_entry* ke, u32* scancode);
int input_get_new_minor(int legacy_base, u32 legacy_count, bool allow_dynamic);
void input_free_minor(u32 minor);

// The class of input devices and of handlers' nodes; its node names are
// "input/<name>". The handlers' nodes are on character major 13.
inline constexpr u32 INPUT_MAJOR = 13;
inline constexpr u32 INPUT_MINORS = 1024;
extern device_class input_class;

// User copies of the 16-byte record.
int input_event_from_user(u32 buffer, event_record* event);
int input_event_to_user(u32 buffer, const event_record* event);

// Start-up: the class, /proc/bus/input and the character region. Safe to
// call again once it succeeded.
int input_init();

// The bitmap text of sysfs and uevents: words from the highest down.
int input_print_bitmap(char* buf, int buf_size, const u32* bitmap, u32 max);

}  // namespace zelvo
