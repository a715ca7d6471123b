// What the input core's files share: the global lists and their mutex, the
// devices-state counter that /proc/bus/input polls, and the event path's
// helpers that multi-touch and force feedback reach.
#pragma once

#include <zelvo/idr.h>
#include <zelvo/input.h>
#include <zelvo/wait.h>

namespace zelvo {

extern list_head input_dev_list;
extern list_head input_handler_list;
// Guards both lists; taken before any device's mutex.
extern mutex input_mutex;
// Bumped at every registration or removal of a device or handler.
extern u32 input_devices_state;
extern waitqueue_head input_devices_poll_wait;
extern ida input_ida;
extern const device_type input_dev_type;
// The texts of /proc/bus/input/devices and handlers.
struct seq_operations;
extern const seq_operations input_devices_seq_ops;
extern const seq_operations input_handlers_seq_ops;

// Delivers a batch to the device's open handles (or its grabber alone),
// then starts or stops auto-repeat. Under the event lock.
void input_pass_values(input_dev* dev, event_value* vals, u32 count);
// Releases every pressed key, then a sync report. Under the event lock.
void input_dev_release_keys(input_dev* dev);
u32 input_handle_abs_event(input_dev* dev, u32 code, int* pval);
void input_dev_release(device* d);

// The capability bitmaps that /proc/bus/input/devices and the uevent list
// after PROP and EV, each shown only when the device has its event type.
struct input_cap_bitmap {
  u32 type;
  const char* name;
  const u32* bits;
  u32 max;
};
inline constexpr int INPUT_CAP_BITMAPS = 8;
inline void input_cap_bitmaps(const input_dev* dev, input_cap_bitmap (&caps)[INPUT_CAP_BITMAPS]) {
  caps[0] = {EV_KEY, "KEY", dev->keybit, KEY_MAX};
  caps[1] = {EV_REL, "REL", dev->relbit, REL_MAX};
  caps[2] = {EV_ABS, "ABS", dev->absbit, ABS_MAX};
  caps[3] = {EV_MSC, "MSC", dev->mscbit, MSC_MAX};
  caps[4] = {EV_LED, "LED", dev->ledbit, LED_MAX};
  caps[5] = {EV_SND, "SND", dev->sndbit, SND_MAX};
  caps[6] = {EV_FF, "FF", dev->ffbit, FF_MAX};
  caps[7] = {EV_SW, "SW", dev->swbit, SW_MAX};
}

}  // namespace zelvo
