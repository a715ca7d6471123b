// Multi-touch slots and force feedback on test devices: slot set-up,
// tracking ids and their wrap, pointer emulation, slot assignment, and the
// effect table with its owners and the routing of force-feedback events.
#include <zelvo/input.h>
#include <zelvo/input_ff.h>
#include <zelvo/input_mt.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>

#include "ktest_input.h"

namespace zelvo {

using ktest_input::recorder;
using ktest_input::test_device;

namespace {

// A touch surface of n slots with positions 0..1000 and pressure.
void touch_surface(test_device& d, u32 slots, u32 flags) {
  input_set_capability(d.dev, EV_ABS, ABS_MT_POSITION_X);
  input_set_abs_params(d.dev, ABS_MT_POSITION_X, 0, 1000, 0, 0);
  input_set_abs_params(d.dev, ABS_MT_POSITION_Y, 0, 1000, 0, 0);
  input_set_abs_params(d.dev, ABS_MT_PRESSURE, 0, 255, 0, 0);
  input_set_abs_params(d.dev, ABS_MT_TOOL_TYPE, 0, 2, 0, 0);
  KASSERT_EQ(input_mt_init_slots(d.dev, slots, flags), 0);
}

void touch(test_device& d, int slot, int x, int y, u32 tool = MT_TOOL_FINGER) {
  input_mt_slot(d.dev, slot);
  input_mt_report_slot_state(d.dev, tool, true);
  d.ev(EV_ABS, ABS_MT_POSITION_X, x);
  d.ev(EV_ABS, ABS_MT_POSITION_Y, y);
}

int tracking_id(test_device& d, int slot) {
  return input_mt_get_value(&d.dev->mt->slots[slot], ABS_MT_TRACKING_ID);
}

}  // namespace

KTEST(input_mt, slots_are_set_up_once_with_the_pointer_capabilities) {
  test_device d;
  touch_surface(d, 3, INPUT_MT_POINTER);
  mt_state* first = d.dev->mt;
  KEXPECT_EQ(input_mt_init_slots(d.dev, 3, INPUT_MT_POINTER), 0);
  KEXPECT(d.dev->mt == first);
  KEXPECT_EQ(input_mt_init_slots(d.dev, 4, INPUT_MT_POINTER), -EINVAL);
  KEXPECT_EQ(input_mt_init_slots(d.dev, 0, 0), 0);
  KEXPECT_EQ(d.dev->absinfo[ABS_MT_SLOT].maximum, 2);
  KEXPECT_EQ(d.dev->absinfo[ABS_MT_TRACKING_ID].maximum, 0xffff);
  // The pointer copies of the advertised axes, the finger keys up to the
  // slot count, and the pointer property.
  KEXPECT(input_test(d.dev->absbit, ABS_X));
  KEXPECT_EQ(d.dev->absinfo[ABS_X].maximum, 1000);
  KEXPECT(input_test(d.dev->absbit, ABS_PRESSURE));
  KEXPECT(input_test(d.dev->keybit, BTN_TOUCH));
  KEXPECT(input_test(d.dev->keybit, BTN_TOOL_TRIPLETAP));
  KEXPECT(!input_test(d.dev->keybit, BTN_TOOL_QUADTAP));
  KEXPECT(input_test(d.dev->propbit, INPUT_PROP_POINTER));
  KEXPECT(!input_test(d.dev->propbit, INPUT_PROP_DIRECT));
  for (int s = 0; s < 3; ++s) KEXPECT_EQ(tracking_id(d, s), -1);
  // Without the track flag there is no matrix to assign slots with.
  int slots[1];
  input_mt_pos pos[1] = {{1, 1}};
  KEXPECT_EQ(input_mt_assign_slots(d.dev, slots, pos, 1), -ENXIO);
}

KTEST(input_mt, tracking_ids_follow_contacts_and_wrap_at_16_bits) {
  test_device d;
  touch_surface(d, 3, INPUT_MT_POINTER);
  KASSERT_EQ(d.add(), 0);
  recorder r(d.dev);
  d.dev->mt->trkid = 65534;
  touch(d, 0, 10, 10);
  touch(d, 1, 20, 20);
  touch(d, 2, 30, 30);  // takes id 65536, masked to 0
  input_mt_sync_frame(d.dev);
  d.sync();
  KEXPECT_EQ(tracking_id(d, 0), 65534);
  KEXPECT_EQ(tracking_id(d, 1), 65535);
  KEXPECT_EQ(tracking_id(d, 2), 0);
  // The oldest contact across the wrap is slot 0: the pointer is there.
  KEXPECT_EQ(d.dev->absinfo[ABS_X].value, 10);
  KEXPECT(input_test(d.dev->key, BTN_TOUCH));
  KEXPECT(input_test(d.dev->key, BTN_TOOL_TRIPLETAP));
  // The same tool keeps its id, another tool gets a new one.
  touch(d, 1, 21, 21);
  KEXPECT_EQ(tracking_id(d, 1), 65535);
  touch(d, 1, 22, 22, MT_TOOL_PEN);
  KEXPECT_EQ(tracking_id(d, 1), 1);
  // Lifting the oldest moves the pointer to the next oldest.
  input_mt_slot(d.dev, 0);
  input_mt_report_slot_state(d.dev, MT_TOOL_FINGER, false);
  input_mt_sync_frame(d.dev);
  d.sync();
  KEXPECT_EQ(d.dev->absinfo[ABS_X].value, 30);
  KEXPECT(input_test(d.dev->key, BTN_TOOL_DOUBLETAP));
  KEXPECT(!input_test(d.dev->key, BTN_TOOL_TRIPLETAP));
}

KTEST(input_mt, unreported_slots_are_released_at_the_frame_end) {
  test_device d;
  touch_surface(d, 2, INPUT_MT_DIRECT | INPUT_MT_DROP_UNUSED);
  KASSERT_EQ(d.add(), 0);
  touch(d, 0, 1, 1);
  touch(d, 1, 2, 2);
  input_mt_sync_frame(d.dev);
  d.sync();
  recorder r(d.dev);
  touch(d, 1, 3, 3);  // slot 0 not reported in this frame
  input_mt_sync_frame(d.dev);
  d.sync();
  KEXPECT_EQ(tracking_id(d, 0), -1);
  KEXPECT(tracking_id(d, 1) >= 0);
  KEXPECT(input_test(d.dev->propbit, INPUT_PROP_DIRECT));
  KEXPECT(strstr(r.text(), "3 47 0;3 57 -1;") != nullptr);
}

KTEST(input_mt, contacts_go_to_the_nearest_slots) {
  test_device d;
  touch_surface(d, 4, INPUT_MT_TRACK);
  KASSERT_EQ(d.add(), 0);
  int slots[4];
  input_mt_pos pos[3] = {{500, 500}, {10, 10}, {900, 900}};
  // No active slot: every contact gets its own slot, in slot order.
  KEXPECT_EQ(input_mt_assign_slots(d.dev, slots, pos, 3), 0);
  KEXPECT_EQ(slots[0], 0);
  KEXPECT_EQ(slots[1], 1);
  KEXPECT_EQ(slots[2], 2);
  // Slots 0 and 1 hold contacts near (0, 0) and (1000, 1000).
  touch(d, 0, 0, 0);
  touch(d, 1, 1000, 1000);
  input_mt_sync_frame(d.dev);
  d.sync();
  input_mt_pos moved[3] = {{990, 995}, {500, 500}, {3, 2}};
  KEXPECT_EQ(input_mt_assign_slots(d.dev, slots, moved, 3), 0);
  KEXPECT_EQ(slots[0], 1);
  KEXPECT_EQ(slots[2], 0);
  KEXPECT_EQ(slots[1], 2);  // the new contact takes the first free slot
  KEXPECT_EQ(input_mt_assign_slots(d.dev, slots, moved, 5), -EINVAL);
  KEXPECT_EQ(input_mt_assign_slots(d.dev, slots, moved, 0), 0);
  // Keys find their slot, or claim a free one.
  d.dev->mt->slots[1].key = 77;
  KEXPECT_EQ(input_mt_get_slot_by_key(d.dev, 77), 1);
  KEXPECT_EQ(input_mt_get_slot_by_key(d.dev, 78), 2);
}

namespace {

struct ff_driver {
  static int plays[4];
  static int last_gain;
  static int erase_error;
  static int upload(input_dev*, ff_effect_desc*, ff_effect_desc*) { return 0; }
  static int erase(input_dev*, int) { return erase_error; }
  static int playback(input_dev*, int id, int value) {
    if (id >= 0 && id < 4) plays[id] = value;
    return 0;
  }
  static void set_gain(input_dev*, u16 gain) { last_gain = gain; }
};
int ff_driver::plays[4];
int ff_driver::last_gain;
int ff_driver::erase_error;

}  // namespace

KTEST(input_ff, effects_are_checked_owned_and_played) {
  test_device d;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(input_ff_create(d.dev, 0), -EINVAL);
  KEXPECT(strstr(ktest::log_since(mark), "ff_core: cannot allocate device without any effects") != nullptr);
  input_set_capability(d.dev, EV_FF, FF_CONSTANT);
  input_set_capability(d.dev, EV_FF, FF_PERIODIC);
  input_set_capability(d.dev, EV_FF, FF_SQUARE);
  input_set_capability(d.dev, EV_FF, FF_GAIN);
  KASSERT_EQ(input_ff_create(d.dev, 3), 0);
  d.dev->ff->upload = ff_driver::upload;
  d.dev->ff->erase = ff_driver::erase;
  d.dev->ff->playback = ff_driver::playback;
  d.dev->ff->set_gain = ff_driver::set_gain;
  KASSERT_EQ(d.add(), 0);
  file* owner = reinterpret_cast<file*>(&d);  // any distinct pointer stands for an open file
  file* other = reinterpret_cast<file*>(&mark);

  struct upload_case {
    u16 type, waveform;
    s16 id;
    int want;
  };
  static const upload_case cases[] = {
      {FF_CONSTANT, 0, -1, 0},             // id 0
      {FF_SPRING, 0, -1, -EINVAL},         // not advertised
      {0x40, 0, -1, -EINVAL},              // not an effect type
      {FF_PERIODIC, FF_SINE, -1, -EINVAL}, // waveform not advertised
      {FF_PERIODIC, 0x70, -1, -EINVAL},    // not a waveform
      {FF_PERIODIC, FF_SQUARE, -1, 0},     // id 1
      {FF_PERIODIC, FF_SQUARE, 1, 0},      // an update of its own effect
      {FF_CONSTANT, 0, 1, -EINVAL},        // an update may not change the type
      {FF_CONSTANT, 0, 2, -EINVAL},        // not in use
      {FF_CONSTANT, 0, 3, -EINVAL},        // out of range
  };
  ff_effect_desc e = {};
  for (u32 i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    e = {};
    e.type = cases[i].type;
    e.u.periodic.waveform = cases[i].waveform;
    e.id = cases[i].id;
    KEXPECT_EQ(input_ff_upload(d.dev, &e, owner), cases[i].want);
  }
  // Rumble is advertised because periodic is; the driver has no rumble of
  // its own, so the effect is stored as a periodic sine.
  e = {};
  e.type = FF_RUMBLE;
  e.id = -1;
  KEXPECT_EQ(input_ff_upload(d.dev, &e, owner), 0);
  KEXPECT_EQ(e.id, 2);
  KEXPECT_EQ(d.dev->ff->effects[2].u.periodic.waveform, FF_SINE);
  KEXPECT_EQ(d.dev->ff->effects[2].u.periodic.period, 50);
  e.id = -1;
  KEXPECT_EQ(input_ff_upload(d.dev, &e, owner), -ENOSPC);

  // Playback and gain arrive as events; unknown ids and big gains do not.
  input_event(d.dev, EV_FF, 1, 1);
  KEXPECT_EQ(ff_driver::plays[1], 1);
  input_event(d.dev, EV_FF, 3, 1);  // no such effect
  KEXPECT_EQ(ff_driver::plays[3], 0);
  input_event(d.dev, EV_FF, FF_GAIN, 0x8000);
  KEXPECT_EQ(ff_driver::last_gain, 0x8000);
  input_event(d.dev, EV_FF, FF_GAIN, 0x10000);
  KEXPECT_EQ(ff_driver::last_gain, 0x8000);

  // Erasing: the owner only; a failed driver erase keeps the effect.
  KEXPECT_EQ(input_ff_erase(d.dev, 1, other), -EACCES);
  ff_driver::erase_error = -EIO;
  KEXPECT_EQ(input_ff_erase(d.dev, 1, owner), -EIO);
  KEXPECT(d.dev->ff->effect_owners[1] == owner);
  KEXPECT_EQ(ff_driver::plays[1], 0);  // stopped before the driver was asked
  ff_driver::erase_error = 0;
  KEXPECT_EQ(input_ff_erase(d.dev, 1, nullptr), 0);  // the kernel may erase any
  KEXPECT(d.dev->ff->effect_owners[1] == nullptr);
}

KTEST(input_ff, a_type_bit_without_effect_state_refuses_uploads) {
  test_device d;
  input_set_capability(d.dev, EV_FF, FF_CONSTANT);
  KASSERT_EQ(d.add(), 0);
  ff_effect_desc e = {};
  e.type = FF_CONSTANT;
  e.id = -1;
  KEXPECT_EQ(input_ff_upload(d.dev, &e, nullptr), -ENOSYS);
  KEXPECT_EQ(input_ff_erase(d.dev, 0, nullptr), -ENOSYS);
  input_event(d.dev, EV_FF, 0, 1);  // no state: nothing to play
}

}  // namespace zelvo
