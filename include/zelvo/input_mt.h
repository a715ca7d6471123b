// Multi-touch slots: a device reports several contacts as numbered slots,
// each with its own values of the multi-touch axes and a tracking id; the
// helpers here keep the slots, emulate a single pointer from them and can
// assign new contact positions to slots by least total distance.
#pragma once

#include <zelvo/input.h>

namespace zelvo {

inline constexpr u32 INPUT_MT_POINTER = 1, INPUT_MT_DIRECT = 2, INPUT_MT_DROP_UNUSED = 4, INPUT_MT_TRACK = 8;
inline constexpr u32 MT_TOOL_FINGER = 0, MT_TOOL_PEN = 1;

struct mt_slot {
  s32 abs[ABS_MT_LAST - ABS_MT_FIRST + 1];  // axis 48 first
  s32 frame;  // the frame in which the slot was last reported
  s32 key;    // chosen by the driver
};
static_assert(sizeof(mt_slot) == 16 * 4);

struct mt_state {
  s32 trkid;  // the next tracking id
  s32 num_slots;
  s32 slot;  // current slot
  u32 flags;
  s32 frame;
  s32* red;  // num_slots * num_slots distances, with the track flag only
  mt_slot slots[];
};

// A contact position for slot assignment.
struct input_mt_pos {
  s16 x, y;
};

inline s32 input_mt_get_value(const mt_slot* slot, u32 code) { return slot->abs[code - ABS_MT_FIRST]; }
inline void input_mt_set_value(mt_slot* slot, u32 code, s32 value) { slot->abs[code - ABS_MT_FIRST] = value; }
inline bool input_mt_is_active(const mt_slot* slot) { return input_mt_get_value(slot, ABS_MT_TRACKING_ID) >= 0; }
inline void input_mt_slot(input_dev* dev, int slot) { input_event(dev, EV_ABS, ABS_MT_SLOT, slot); }

int input_mt_init_slots(input_dev* dev, u32 num_slots, u32 flags);
void input_mt_destroy_slots(input_dev* dev);
void input_mt_report_slot_state(input_dev* dev, u32 tool_type, bool active);
void input_mt_report_finger_count(input_dev* dev, int count);
void input_mt_report_pointer_emulation(input_dev* dev, bool use_count);
void input_mt_sync_frame(input_dev* dev);
int input_mt_assign_slots(input_dev* dev, int* slots, const input_mt_pos* pos, int num_pos);
int input_mt_get_slot_by_key(input_dev* dev, int key);

}  // namespace zelvo
