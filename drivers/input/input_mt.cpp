// Multi-touch slots: per-slot axis values and tracking ids, single-pointer
// emulation from the active contacts, and assignment of new contact
// positions to slots by least total distance.
#include <zelvo/errno.h>
#include <zelvo/input_mt.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 TRKID_SGN = (1u << 15);  // 16-bit tracking ids: older when the difference has this bit

void copy_abs(input_dev* dev, u32 dst, u32 src) {
  if (!dev->absinfo || !input_test(dev->absbit, src)) return;
  dev->absinfo[dst] = dev->absinfo[src];
  dev->absinfo[dst].fuzz = 0;
  input_set(dev->absbit, dst);
}

// Lowers a line of the distance matrix by the mean of its two smallest
// entries; returns whether the line now has exactly one non-positive entry
// standing out.
int adjust_dual(int* begin, int step, int* end, bool eq) {
  int f = *begin, s;
  int* p = begin + step;
  s = p == end ? f + 1 : *p;
  for (; p != end; p += step) {
    if (*p < f) {
      s = f;
      f = *p;
    } else if (*p < s) {
      s = *p;
    }
  }
  int c = (f + s + 1) / 2;
  if (c == 0 || (c > 0 && !eq)) return 0;
  if (s < 0) c *= 2;
  for (p = begin; p != end; p += step) *p -= c;
  return (c < s && s <= 0) || (f >= 0 && f < c);
}

void find_reduced_matrix(int* w, int nr, int nc, int nrc) {
  for (int k = 0; k < nrc; k++) {
    for (int i = 0; i < nr; i++) adjust_dual(w + i, nr, w + i + nrc, nr <= nc);
    int sum = 0;
    for (int i = 0; i < nrc; i += nr) sum += adjust_dual(w + i, 1, w + i + nr, nc <= nr);
    if (!sum) break;
  }
}

}  // namespace

int input_mt_init_slots(input_dev* dev, u32 num_slots, u32 flags) {
  if (!num_slots) return 0;
  if (dev->mt) return dev->mt->num_slots == static_cast<s32>(num_slots) ? 0 : -EINVAL;
  mt_state* mt = static_cast<mt_state*>(kzalloc(sizeof(mt_state) + num_slots * sizeof(mt_slot), GFP_KERNEL));
  if (!mt) return -ENOMEM;
  mt->num_slots = static_cast<s32>(num_slots);
  mt->flags = flags;
  input_set_abs_params(dev, ABS_MT_SLOT, 0, static_cast<int>(num_slots) - 1, 0, 0);
  input_set_abs_params(dev, ABS_MT_TRACKING_ID, 0, 0xffff, 0, 0);
  if (!dev->absinfo) {
    kfree(mt);
    return -ENOMEM;
  }
  if (flags & (INPUT_MT_POINTER | INPUT_MT_DIRECT)) {
    input_set(dev->evbit, EV_KEY);
    input_set(dev->keybit, BTN_TOUCH);
    copy_abs(dev, ABS_X, ABS_MT_POSITION_X);
    copy_abs(dev, ABS_Y, ABS_MT_POSITION_Y);
    copy_abs(dev, ABS_PRESSURE, ABS_MT_PRESSURE);
  }
  if (flags & INPUT_MT_POINTER) {
    input_set(dev->keybit, BTN_TOOL_FINGER);
    input_set(dev->keybit, BTN_TOOL_DOUBLETAP);
    if (num_slots >= 3) input_set(dev->keybit, BTN_TOOL_TRIPLETAP);
    if (num_slots >= 4) input_set(dev->keybit, BTN_TOOL_QUADTAP);
    if (num_slots >= 5) input_set(dev->keybit, BTN_TOOL_QUINTTAP);
    input_set(dev->propbit, INPUT_PROP_POINTER);
  }
  if (flags & INPUT_MT_DIRECT) input_set(dev->propbit, INPUT_PROP_DIRECT);
  if (flags & INPUT_MT_TRACK) {
    mt->red = static_cast<s32*>(kcalloc(num_slots * num_slots, sizeof(s32), GFP_KERNEL));
    if (!mt->red) {
      kfree(mt);
      return -ENOMEM;
    }
  }
  for (u32 i = 0; i < num_slots; i++) input_mt_set_value(&mt->slots[i], ABS_MT_TRACKING_ID, -1);
  dev->mt = mt;
  return 0;
}

void input_mt_destroy_slots(input_dev* dev) {
  if (!dev->mt) return;
  kfree(dev->mt->red);
  kfree(dev->mt);
  dev->mt = nullptr;
}

void input_mt_report_slot_state(input_dev* dev, u32 tool_type, bool active) {
  mt_state* mt = dev->mt;
  if (!mt) return;
  mt_slot* slot = &mt->slots[mt->slot];
  slot->frame = mt->frame;
  if (!active) {
    input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
    return;
  }
  int id = input_mt_get_value(slot, ABS_MT_TRACKING_ID);
  if (id < 0 || input_mt_get_value(slot, ABS_MT_TOOL_TYPE) != static_cast<s32>(tool_type))
    id = static_cast<int>(static_cast<u32>(mt->trkid++) & 0xffff);
  input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, id);
  input_event(dev, EV_ABS, ABS_MT_TOOL_TYPE, static_cast<int>(tool_type));
}

void input_mt_report_finger_count(input_dev* dev, int count) {
  input_event(dev, EV_KEY, BTN_TOOL_FINGER, count == 1);
  input_event(dev, EV_KEY, BTN_TOOL_DOUBLETAP, count == 2);
  input_event(dev, EV_KEY, BTN_TOOL_TRIPLETAP, count == 3);
  input_event(dev, EV_KEY, BTN_TOOL_QUADTAP, count == 4);
  input_event(dev, EV_KEY, BTN_TOOL_QUINTTAP, count == 5);
}

void input_mt_report_pointer_emulation(input_dev* dev, bool use_count) {
  mt_state* mt = dev->mt;
  if (!mt) return;
  mt_slot* oldest = nullptr;
  int oldid = mt->trkid;
  int count = 0;
  for (int i = 0; i < mt->num_slots; ++i) {
    mt_slot* ps = &mt->slots[i];
    int id = input_mt_get_value(ps, ABS_MT_TRACKING_ID);
    if (id < 0) continue;
    if (static_cast<u32>(id - oldid) & TRKID_SGN) {
      oldest = ps;
      oldid = id;
    }
    count++;
  }
  input_event(dev, EV_KEY, BTN_TOUCH, count > 0);
  if (use_count) input_mt_report_finger_count(dev, count);
  if (oldest) {
    input_event(dev, EV_ABS, ABS_X, input_mt_get_value(oldest, ABS_MT_POSITION_X));
    input_event(dev, EV_ABS, ABS_Y, input_mt_get_value(oldest, ABS_MT_POSITION_Y));
    if (input_test(dev->absbit, ABS_MT_PRESSURE))
      input_event(dev, EV_ABS, ABS_PRESSURE, input_mt_get_value(oldest, ABS_MT_PRESSURE));
  } else if (input_test(dev->absbit, ABS_MT_PRESSURE)) {
    input_event(dev, EV_ABS, ABS_PRESSURE, 0);
  }
}

void input_mt_sync_frame(input_dev* dev) {
  mt_state* mt = dev->mt;
  if (!mt) return;
  if (mt->flags & INPUT_MT_DROP_UNUSED) {
    for (int i = 0; i < mt->num_slots; ++i) {
      if (mt->slots[i].frame == mt->frame) continue;
      input_mt_slot(dev, i);
      input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
    }
  }
  input_mt_report_pointer_emulation(dev, (mt->flags & INPUT_MT_POINTER) != 0);
  mt->frame++;
}

int input_mt_assign_slots(input_dev* dev, int* slots, const input_mt_pos* pos, int num_pos) {
  mt_state* mt = dev->mt;
  if (!mt || !mt->red) return -ENXIO;
  if (num_pos > mt->num_slots) return -EINVAL;
  if (num_pos < 1) return 0;

  // One row of distances per active slot.
  int* w = mt->red;
  int nrc = 0;
  for (int s = 0; s < mt->num_slots; ++s) {
    const mt_slot* ps = &mt->slots[s];
    if (!input_mt_is_active(ps)) continue;
    for (int j = 0; j < num_pos; ++j) {
      int dx = input_mt_get_value(ps, ABS_MT_POSITION_X) - pos[j].x;
      int dy = input_mt_get_value(ps, ABS_MT_POSITION_Y) - pos[j].y;
      *w++ = dx * dx + dy * dy;
      nrc++;
    }
  }
  // Rows are slots (num_pos entries each); columns are contacts.
  int nr = num_pos;
  int nc = nrc / num_pos;
  find_reduced_matrix(mt->red, nr, nc, nrc);

  for (int j = 0; j < num_pos; j++) slots[j] = -1;
  w = mt->red;
  for (int s = 0; s < mt->num_slots; ++s) {
    if (!input_mt_is_active(&mt->slots[s])) continue;
    for (int j = 0; j < num_pos; j++) {
      if (w[j] < 0) slots[j] = s;
    }
    w += num_pos;
  }
  for (int s = 0; s < mt->num_slots; ++s) {
    if (input_mt_is_active(&mt->slots[s])) continue;
    for (int j = 0; j < num_pos; j++) {
      if (slots[j] < 0) {
        slots[j] = s;
        break;
      }
    }
  }
  return 0;
}

int input_mt_get_slot_by_key(input_dev* dev, int key) {
  mt_state* mt = dev->mt;
  if (!mt) return -1;
  for (int s = 0; s < mt->num_slots; ++s)
    if (input_mt_is_active(&mt->slots[s]) && mt->slots[s].key == key) return s;
  for (int s = 0; s < mt->num_slots; ++s) {
    if (!input_mt_is_active(&mt->slots[s])) {
      mt->slots[s].key = key;
      return s;
    }
  }
  return -1;
}

EXPORT_SYMBOL(input_mt_init_slots);
EXPORT_SYMBOL(input_mt_destroy_slots);
EXPORT_SYMBOL(input_mt_report_slot_state);
EXPORT_SYMBOL(input_mt_report_finger_count);
EXPORT_SYMBOL(input_mt_report_pointer_emulation);
EXPORT_SYMBOL(input_mt_sync_frame);
EXPORT_SYMBOL(input_mt_assign_slots);
EXPORT_SYMBOL(input_mt_get_slot_by_key);

}  // namespace zelvo
