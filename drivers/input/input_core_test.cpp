// The input core through the calls drivers and handlers use: what the
// state filter passes, batching at sync reports, auto-repeat, filters,
// grabs, keycodes, minors, unregistration and the text forms.
#include <zelvo/input.h>
#include <zelvo/input_mt.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>

#include "../../kernel/ktest_tasks.h"
#include "input_internal.h"
#include "ktest_input.h"
#include <zelvo/kobject.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

namespace zelvo {

using ktest_input::recorder;
using ktest_input::test_device;
using ktest_input::KEY_A;
using ktest_input::KEY_B;

namespace {


// One event sent, and the values the handler receives for it.
struct event_case {
  u32 type, code;
  int value;
  const char* want;  // what arrives once a sync follows
};

void run_cases(test_device& d, recorder& r, const event_case* cases, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    r.forget();
    d.ev(cases[i].type, cases[i].code, cases[i].value);
    d.sync();
    KEXPECT_STREQ(r.text(), cases[i].want);
  }
}

}  // namespace

KTEST(input_core, state_filter_passes_changes_and_drops_repeats) {
  test_device d;
  input_set_capability(d.dev, EV_KEY, KEY_A);
  input_set_capability(d.dev, EV_REL, REL_X);
  input_set_capability(d.dev, EV_SW, 0);
  input_set_capability(d.dev, EV_LED, LED_CAPSL);
  input_set_capability(d.dev, EV_MSC, MSC_SCAN);
  d.dev->rep[REP_DELAY] = 500;  // no software repeat in this test
  KASSERT_EQ(d.add(), 0);
  recorder r(d.dev);
  static const event_case cases[] = {
      {EV_KEY, KEY_A, 1, "1 704 1;0 0 0;"},
      {EV_KEY, KEY_A, 1, ""},  // a second press of a pressed key
      {EV_KEY, KEY_A, 2, "1 704 2;0 0 0;"},  // auto-repeat passes always
      {EV_KEY, KEY_A, 0, "1 704 0;0 0 0;"},
      {EV_KEY, KEY_A, 0, ""},  // release of a released key
      {EV_KEY, KEY_B, 1, ""},  // not advertised
      {EV_REL, REL_X, 0, ""},  // no motion
      {EV_REL, REL_X, -3, "2 0 -3;0 0 0;"},
      {EV_REL, REL_Y, 3, ""},
      {EV_SW, 0, 5, "5 0 5;0 0 0;"},
      {EV_SW, 0, 1, ""},  // still on
      {EV_LED, LED_CAPSL, 1, "17 1 1;0 0 0;"},
      {EV_LED, LED_CAPSL, 1, ""},
      {EV_MSC, MSC_SCAN, 7, "4 4 7;0 0 0;"},
      {EV_MSC, MSC_SCAN, 7, "4 4 7;0 0 0;"},  // no state: passes each time
      {EV_SYN, SYN_DROPPED, 0, ""},  // sync codes above 2 are ignored
      {EV_SYN, SYN_MT_REPORT, 0, "0 2 0;0 0 0;"},
      {40, 0, 1, ""},  // a type above the highest
  };
  run_cases(d, r, cases, sizeof cases / sizeof cases[0]);
  // A sync with nothing before it is never delivered.
  r.forget();
  d.sync();
  d.sync();
  KEXPECT_EQ(r.batches, 0u);
  // LED changes reach the device too; key events do not.
  bool led_sent = false;
  for (u32 i = 0; i < d.nsent; ++i) {
    KEXPECT(d.sent[i].type != EV_KEY);
    led_sent = led_sent || (d.sent[i].type == EV_LED && d.sent[i].value == 1);
  }
  KEXPECT(led_sent);
}

KTEST(input_core, absolute_values_are_smoothed_by_fuzz) {
  test_device d;
  input_set_capability(d.dev, EV_ABS, ABS_X);
  input_set_abs_params(d.dev, ABS_X, 0, 1000, 8, 0);
  KASSERT_EQ(d.add(), 0);
  recorder r(d.dev);
  // From the last stored value p = 100, fuzz 8.
  static const event_case cases[] = {
      {EV_ABS, ABS_X, 100, "3 0 100;0 0 0;"},
      {EV_ABS, ABS_X, 103, ""},  // within half the fuzz: dropped
      {EV_ABS, ABS_X, 97, ""},
      {EV_ABS, ABS_X, 106, "3 0 101;0 0 0;"},  // within the fuzz: (3p + v) / 4
      {EV_ABS, ABS_X, 115, "3 0 108;0 0 0;"},  // within twice the fuzz: (p + v) / 2
      {EV_ABS, ABS_X, 200, "3 0 200;0 0 0;"},  // far: as it came
      {EV_ABS, ABS_X, 200, ""},
  };
  run_cases(d, r, cases, sizeof cases / sizeof cases[0]);
  KEXPECT_EQ(d.dev->absinfo[ABS_X].value, 200);
}

KTEST(input_core, slot_select_is_staged_until_the_next_slot_value) {
  test_device d;
  input_set_capability(d.dev, EV_ABS, ABS_MT_POSITION_X);
  input_set_abs_params(d.dev, ABS_MT_POSITION_X, 0, 1000, 0, 0);
  KASSERT_EQ(input_mt_init_slots(d.dev, 4, 0), 0);
  KASSERT_EQ(d.add(), 0);
  recorder r(d.dev);
  d.ev(EV_ABS, ABS_MT_SLOT, 2);
  d.sync();
  KEXPECT_STREQ(r.text(), "");  // alone: no event
  d.ev(EV_ABS, ABS_MT_SLOT, 9);  // beyond the slots: ignored
  d.ev(EV_ABS, ABS_MT_POSITION_X, 40);
  d.sync();
  KEXPECT_STREQ(r.text(), "3 47 2;3 53 40;0 0 0;");
  r.forget();
  d.ev(EV_ABS, ABS_MT_POSITION_X, 41);  // same slot: no new select
  d.ev(EV_ABS, ABS_MT_SLOT, 0);
  d.ev(EV_ABS, ABS_MT_POSITION_X, 41);  // slot 0 had 0: a change
  d.sync();
  KEXPECT_STREQ(r.text(), "3 53 41;3 47 0;3 53 41;0 0 0;");
}

KTEST(input_core, long_packets_are_split_with_a_sync_of_their_own) {
  test_device d;
  input_set_capability(d.dev, EV_REL, REL_X);
  KASSERT_EQ(d.add(), 0);
  // One axis: 1 + 1 + 7 = 9 values per packet, a batch of 11.
  KEXPECT_EQ(d.dev->hint_events_per_packet, 9u);
  recorder r(d.dev);
  for (int i = 1; i <= 12; ++i) d.ev(EV_REL, REL_X, i);
  d.sync();
  KEXPECT_EQ(r.batches, 2u);
  KEXPECT_EQ(r.batch_len[0], 10u);  // nine values and the inserted sync
  KEXPECT_EQ(r.got[9].type, EV_SYN);
  KEXPECT_EQ(r.batch_len[1], 4u);  // the other three and the device's sync
}

KTEST(input_core, software_repeat_only_when_the_driver_left_it_to_the_core) {
  struct repeat_case {
    int delay, period;  // what the driver set
    int want_delay, want_period;
    u32 want_repeats;  // after 250 + 3 * 33 jiffies
  };
  static const repeat_case cases[] = {{0, 0, 250, 33, 4}, {400, 50, 400, 50, 0}};
  for (const repeat_case& c : cases) {
    test_device d;
    input_set_capability(d.dev, EV_KEY, KEY_A);
    input_set(d.dev->evbit, EV_REP);
    d.dev->rep[REP_DELAY] = c.delay;
    d.dev->rep[REP_PERIOD] = c.period;
    KASSERT_EQ(d.add(), 0);
    KEXPECT_EQ(d.dev->rep[REP_DELAY], c.want_delay);
    KEXPECT_EQ(d.dev->rep[REP_PERIOD], c.want_period);
    recorder r(d.dev);
    d.ev(EV_KEY, KEY_A, 1);
    d.sync();
    for (int i = 0; i < 250 + 3 * 33; ++i) ktest::tick_once();
    u32 repeats = 0;
    for (u32 i = 0; i < r.count; ++i) repeats += r.got[i].type == EV_KEY && r.got[i].value == 2;
    KEXPECT_EQ(repeats, c.want_repeats);
    // A release stops it.
    d.ev(EV_KEY, KEY_A, 0);
    d.sync();
    r.forget();
    for (int i = 0; i < 300; ++i) ktest::tick_once();
    KEXPECT_EQ(r.count, 0u);
  }
}

KTEST(input_core, filters_come_first_and_swallowed_values_go_nowhere) {
  test_device d;
  input_set_capability(d.dev, EV_KEY, KEY_A);
  input_set_capability(d.dev, EV_KEY, KEY_B);
  input_set(d.dev->evbit, EV_REP);
  KASSERT_EQ(d.add(), 0);
  recorder plain(d.dev, "plain");
  recorder filt(d.dev, "filt", true);  // registered later, yet sits first
  filt.swallow_code = KEY_A;
  KEXPECT(d.dev->h_list.next == &filt.handle->d_node);
  // A swallowed key reaches no later handle and starts no auto-repeat.
  d.ev(EV_KEY, KEY_A, 1);
  d.sync();
  KEXPECT_STREQ(plain.text(), "0 0 0;");
  KEXPECT_STREQ(filt.text(), "0 0 0;");  // it sees what it lets through
  for (int i = 0; i < 300; ++i) ktest::tick_once();
  KEXPECT_STREQ(plain.text(), "0 0 0;");
  plain.forget();
  d.ev(EV_KEY, KEY_B, 1);
  d.sync();
  KEXPECT_STREQ(plain.text(), "1 705 1;0 0 0;");
}

KTEST(input_core, a_grab_gives_one_handle_every_event_until_released) {
  test_device d;
  input_set_capability(d.dev, EV_KEY, KEY_A);
  input_set_capability(d.dev, EV_LED, LED_CAPSL);
  KASSERT_EQ(d.add(), 0);
  recorder a(d.dev, "a");
  recorder b(d.dev, "b");
  KASSERT_EQ(input_grab_device(a.handle), 0);
  KEXPECT_EQ(input_grab_device(b.handle), -EBUSY);
  d.ev(EV_KEY, KEY_A, 1);
  d.sync();
  KEXPECT_STREQ(a.text(), "1 704 1;0 0 0;");
  KEXPECT_STREQ(b.text(), "");
  // What another handle injects while the grab is held is dropped.
  input_inject_event(b.handle, EV_LED, LED_CAPSL, 1);
  KEXPECT(!input_test(d.dev->led, LED_CAPSL));
  input_inject_event(a.handle, EV_LED, LED_CAPSL, 1);
  KEXPECT(input_test(d.dev->led, LED_CAPSL));
  // Releasing restarts the other open handles.
  u32 starts = b.starts;
  input_release_device(b.handle);  // not the holder: nothing happens
  KEXPECT_EQ(b.starts, starts);
  input_release_device(a.handle);
  KEXPECT_EQ(b.starts, starts + 1);
  // The LED value injected during the grab waited in the batch for a sync.
  d.ev(EV_KEY, KEY_A, 0);
  d.sync();
  KEXPECT_STREQ(b.text(), "17 1 1;1 704 0;0 0 0;");
  // Closing the holder releases a grab as well.
  KASSERT_EQ(input_grab_device(b.handle), 0);
  input_close_device(b.handle);
  KEXPECT(d.dev->grab == nullptr);
}

KTEST(input_core, keycodes_by_scancode_and_index_with_their_limits) {
  test_device d;
  u16 table[4] = {KEY_A, KEY_B, KEY_A, 0x2c3};
  d.dev->keycode = table;
  d.dev->keycodemax = 4;
  d.dev->keycodesize = 2;
  for (u32 i = 0; i < 4; ++i) input_set_capability(d.dev, EV_KEY, table[i]);
  KASSERT_EQ(d.add(), 0);
  struct keycode_case {
    u8 flags, len;
    u16 index;
    u32 scancode, keycode;
    int want;
  };
  static const keycode_case sets[] = {
      {0, 4, 0, 1, 0x2d0, 0},                       // scancode 1
      {INPUT_KEYMAP_BY_INDEX, 0, 3, 0, 0x2d1, 0},   // by index
      {0, 2, 0, 2, 0x2d2, 0},                       // a 16-bit scancode
      {0, 3, 0, 1, 0x2d3, -EINVAL},                 // no such scancode length
      {0, 4, 0, 4, 0x2d3, -EINVAL},                 // past the table
      {0, 1, 0, 0, KEY_MAX + 1, -EINVAL},           // past the highest key
  };
  for (const keycode_case& c : sets) {
    keymap_entry ke = {};
    ke.flags = c.flags;
    ke.len = c.len;
    ke.index = c.index;
    ke.keycode = c.keycode;
    memcpy(ke.scancode, &c.scancode, 4);
    KEXPECT_EQ(input_set_keycode(d.dev, &ke), c.want);
  }
  KEXPECT_EQ(table[1], 0x2d0);
  KEXPECT_EQ(table[3], 0x2d1);
  KEXPECT_EQ(table[2], 0x2d2);
  keymap_entry get = {};
  get.len = 4;
  u32 sc = 2;
  memcpy(get.scancode, &sc, 4);
  KEXPECT_EQ(input_get_keycode(d.dev, &get), 0);
  KEXPECT_EQ(get.keycode, 0x2d2u);
  KEXPECT_EQ(get.index, 2);
  // KEY_B left the table, KEY_A is still at index 0.
  KEXPECT(!input_test(d.dev->keybit, KEY_B));
  KEXPECT(input_test(d.dev->keybit, KEY_A));

  // A held key whose last scancode is remapped is released at once.
  recorder r(d.dev);
  d.ev(EV_KEY, KEY_A, 1);
  d.sync();
  r.forget();
  keymap_entry ke = {};
  ke.len = 1;
  ke.keycode = 0x2d4;
  KEXPECT_EQ(input_set_keycode(d.dev, &ke), 0);
  KEXPECT_STREQ(r.text(), "1 704 0;0 0 1;");
  KEXPECT(!input_test(d.dev->key, KEY_A));

  // A byte table cannot hold a code above 255.
  test_device small;
  u8 bytes[2] = {0x10, 0x11};
  small.dev->keycode = bytes;
  small.dev->keycodemax = 2;
  small.dev->keycodesize = 1;
  KASSERT_EQ(small.add(), 0);
  keymap_entry wide = {};
  wide.len = 1;
  wide.keycode = 0x100;
  KEXPECT_EQ(input_set_keycode(small.dev, &wide), -EINVAL);
  KEXPECT_EQ(bytes[0], 0x10);
}

KTEST(input_core, minors_come_from_the_legacy_range_then_from_256) {
  ktest_input::input_up();
  int dyn = input_get_new_minor(-1, 0, true);
  KEXPECT(dyn >= 256);
  // A full legacy range: 1000..1001 is past the dynamic start, so two
  // minors fill a two-minor range.
  int a = input_get_new_minor(1000, 2, false);
  int b = input_get_new_minor(1000, 2, false);
  KEXPECT_EQ(a, 1000);
  KEXPECT_EQ(b, 1001);
  KEXPECT_EQ(input_get_new_minor(1000, 2, false), -ENOSPC);
  int c = input_get_new_minor(1000, 2, true);  // falls back to a dynamic one
  KEXPECT(c >= 256);
  KEXPECT(c != dyn);
  const int taken[] = {dyn, a, b, c};
  for (int m : taken)
    if (m >= 0) input_free_minor(static_cast<u32>(m));
}

KTEST(input_core, bitmaps_print_from_the_highest_word_down) {
  struct bitmap_case {
    u32 bits[24];
    u32 max;
    const char* want;
  };
  static const bitmap_case cases[] = {
      {{}, KEY_MAX, "0"},
      {{2}, KEY_MAX, "2"},
      {{1, 1}, KEY_MAX, "1 1"},
      {{1, 0, 0xff}, KEY_MAX, "ff 0 1"},  // an inner zero word prints as 0
      {{0x80000000}, EV_MAX, "80000000"},
  };
  for (const bitmap_case& c : cases) {
    char buf[256];
    input_print_bitmap(buf, sizeof buf, c.bits, c.max);
    KEXPECT_STREQ(buf, c.want);
  }
}

KTEST(input_core, unregistering_releases_keys_and_disconnects_handlers) {
  test_device d;
  input_set_capability(d.dev, EV_KEY, KEY_A);
  input_set_capability(d.dev, EV_KEY, KEY_B);
  KASSERT_EQ(d.add(), 0);
  recorder rec(d.dev);
  recorder* r = &rec;
  d.ev(EV_KEY, KEY_B, 1);
  d.ev(EV_KEY, KEY_A, 1);
  d.sync();
  r->forget();
  KEXPECT_EQ(d.opens, 1u);
  d.remove();
  // Each held key alone, then one sync; the device was closed.
  KEXPECT_STREQ(r->text(), "1 704 0;1 705 0;0 0 1;");
  KEXPECT_EQ(r->batches, 3u);
  KEXPECT(r->handle == nullptr);
  KEXPECT_EQ(d.closes, 1u);
}

KTEST(input_core, opens_fail_cleanly_and_count_users) {
  test_device d;
  input_set_capability(d.dev, EV_KEY, KEY_A);
  KASSERT_EQ(d.add(), 0);
  recorder r(d.dev);
  r.open_on_connect = false;
  // Attached before the flag changed: open by hand from here.
  KASSERT(r.handle);
  input_close_device(r.handle);
  KEXPECT_EQ(d.closes, 1u);
  d.open_error = -EIO;
  KEXPECT_EQ(input_open_device(r.handle), -EIO);
  KEXPECT_EQ(r.handle->open, 0);
  KEXPECT_EQ(d.dev->users, 0u);
  d.open_error = 0;
  KEXPECT_EQ(input_open_device(r.handle), 0);
  KEXPECT_EQ(d.dev->users, 1u);
}

KTEST(input_core, unknown_capability_types_are_refused_with_a_message) {
  test_device d;
  u64 mark = ktest::log_mark();
  input_set_capability(d.dev, 9, 1);
  KEXPECT(!input_test(d.dev->evbit, 9));
  KEXPECT(strstr(ktest::log_since(mark), "input: input_set_capability: unknown type 9 (code 1)") != nullptr);
  input_set_capability(d.dev, EV_PWR, 0);  // power sets the type alone
  KEXPECT(input_test(d.dev->evbit, EV_PWR));
}

KTEST(input_core, proc_sysfs_and_uevent_texts_describe_the_device) {
  test_device d("proc device");
  d.dev->phys = "test/input0";
  d.dev->id = {BUS_USB, 0x1234, 0xabcd, 0x0101};
  // Keys above the console's range, so that only the test's handler attaches.
  input_set_capability(d.dev, EV_KEY, 0x101);
  input_set_capability(d.dev, EV_KEY, 0x174);
  input_set_capability(d.dev, EV_REL, REL_WHEEL);
  input_set_capability(d.dev, EV_LED, LED_CAPSL);
  KASSERT_EQ(d.add(), 0);
  recorder r(d.dev, "proc-filter", true);

  char* text = static_cast<char*>(kzalloc(8192, GFP_KERNEL));
  KASSERT(text);
  KASSERT(seq_read_all(&input_devices_seq_ops, text, 8192) > 0);
  char* block = strstr(text, "I: Bus=0003 Vendor=1234 Product=abcd Version=0101\n");
  KASSERT(block);
  char* path = kobject_get_path(&d.dev->dev.kobj, GFP_KERNEL);
  char want[512];
  snprintf(want, sizeof want,
           "I: Bus=0003 Vendor=1234 Product=abcd Version=0101\nN: Name=\"proc device\"\nP: Phys=test/input0\n"
           "S: Sysfs=%s\nU: Uniq=\nH: Handlers=proc-filter \nB: PROP=0\nB: EV=20007\n"
           "B: KEY=100000 0 0 2 0 0 0 0 0 0 0 0\nB: REL=100\nB: LED=2\n\n",
           path);
  KEXPECT(strncmp(block, want, strlen(want)) == 0);
  kfree(path);
  KASSERT(seq_read_all(&input_handlers_seq_ops, text, 8192) >= 0);
  KEXPECT(strstr(text, " Name=proc-filter (filter)\n") != nullptr);

  device_attribute* modalias = device_find_attribute(&d.dev->dev, "modalias");
  KASSERT(modalias);
  char* buf = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
  KASSERT(buf);
  modalias->show(&d.dev->dev, modalias, buf);
  // Keys start at 0x71 in the modalias; an empty map leaves its letter alone.
  KEXPECT_STREQ(buf, "input:b0003v1234pABCDe0101-e0,1,2,11,k101,174,r8,aml1,sfw\n");

  auto* env = static_cast<uevent_env*>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
  KASSERT(env);
  KEXPECT_EQ(input_dev_type.uevent(&d.dev->dev, env), 0);
  const char* want_env[] = {"PRODUCT=3/1234/abcd/101", "NAME=\"proc device\"", "PHYS=\"test/input0\"", "PROP=0",
                            "EV=20007", "KEY=100000 0 0 2 0 0 0 0 0 0 0 0", "REL=100", "LED=2",
                            "MODALIAS=input:b0003v1234pABCDe0101-e0,1,2,11,k101,174,r8,aml1,sfw"};
  KEXPECT_EQ(env->envp_idx, 9);
  for (int i = 0; i < 9 && i < env->envp_idx; ++i) KEXPECT_STREQ(env->envp[i], want_env[i]);
  kfree(env);
  kfree(buf);
  kfree(text);
}

KTEST(input_core, a_reset_replays_outputs_and_releases_held_keys) {
  test_device d;
  input_set_capability(d.dev, EV_KEY, KEY_A);
  input_set_capability(d.dev, EV_LED, LED_CAPSL);
  input_set_capability(d.dev, EV_LED, LED_NUML);
  input_set(d.dev->evbit, EV_REP);
  // Before registration the state changes but nothing is delivered.
  d.ev(EV_LED, LED_CAPSL, 1);
  d.sync();
  KEXPECT(input_test(d.dev->led, LED_CAPSL));
  KASSERT_EQ(d.add(), 0);
  // Without users a reset does nothing.
  d.nsent = 0;
  input_reset_device(d.dev);
  KEXPECT_EQ(d.nsent, 0u);
  recorder r(d.dev);
  d.ev(EV_KEY, KEY_A, 1);
  d.sync();
  r.forget();
  d.nsent = 0;
  input_reset_device(d.dev);
  // The LEDs as they are, then the repeat period before the delay.
  KEXPECT_EQ(d.nsent, 4u);
  KEXPECT(d.sent[0].type == EV_LED && d.sent[0].code == LED_NUML && d.sent[0].value == 0);
  KEXPECT(d.sent[1].type == EV_LED && d.sent[1].code == LED_CAPSL && d.sent[1].value == 1);
  KEXPECT(d.sent[2].type == EV_REP && d.sent[2].code == REP_PERIOD && d.sent[2].value == 33);
  KEXPECT(d.sent[3].type == EV_REP && d.sent[3].code == REP_DELAY && d.sent[3].value == 250);
  KEXPECT_STREQ(r.text(), "1 704 0;0 0 1;");
  KEXPECT(!input_test(d.dev->key, KEY_A));
}

namespace {

void free_parent(device* dev) { kfree(dev); }

}  // namespace

KTEST(input_core, managed_devices_go_with_their_parents_resources) {
  ktest_input::input_up();
  auto* parent = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  KASSERT(parent);
  device_initialize(parent);
  parent->release = free_parent;
  dev_set_name(parent, "input-test-parent");
  KASSERT_EQ(device_add(parent), 0);
  void* group = devres_open_group(parent, nullptr, GFP_KERNEL);
  KASSERT(group);
  input_dev* dev = devm_input_allocate_device(parent);
  KASSERT(dev);
  KEXPECT(dev->devres_managed);
  KEXPECT(dev->dev.parent == parent);
  input_set_capability(dev, EV_KEY, KEY_A);
  KASSERT_EQ(input_register_device(dev), 0);
  {
    recorder r(dev);
    KEXPECT(r.handle != nullptr);
    input_event(dev, EV_KEY, KEY_A, 1);
    input_sync(dev);
    r.forget();
    // The driver goes: its resources unregister the device and drop it.
    devres_release_group(parent, group);
    KEXPECT(r.handle == nullptr);
    KEXPECT_STREQ(r.text(), "1 704 0;0 0 1;");
  }
  // A managed device freed before registration leaves no record behind.
  group = devres_open_group(parent, nullptr, GFP_KERNEL);
  dev = devm_input_allocate_device(parent);
  KASSERT(dev);
  input_free_device(dev);
  devres_release_group(parent, group);
  device_del(parent);
  put_device(parent);
}

}  // namespace zelvo
