// The input core: registration of devices and handlers, the handles that
// link them, the event path (filtering against capabilities and state,
// batching until a synchronisation report), auto-repeat, grabs, the keycode
// interface and the minors of handlers' nodes.
#include <asm/bitops.h>
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/input.h>
#include <zelvo/input_ff.h>
#include <zelvo/input_mt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kobject.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rculist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "input_internal.h"

namespace zelvo {

list_head input_dev_list = {&input_dev_list, &input_dev_list};
list_head input_handler_list = {&input_handler_list, &input_handler_list};
mutex input_mutex;
u32 input_devices_state;
// Statically ready: handlers may register before the core's start-up.
waitqueue_head input_devices_poll_wait = {{}, {&input_devices_poll_wait.task_list, &input_devices_poll_wait.task_list}};
ida input_ida;

namespace {

// Where a value goes once the device's state has seen it.
constexpr u32 INPUT_IGNORE_EVENT = 0, INPUT_PASS_TO_HANDLERS = 1, INPUT_PASS_TO_DEVICE = 2, INPUT_SLOT = 4,
              INPUT_FLUSH = 8, INPUT_PASS_TO_ALL = INPUT_PASS_TO_HANDLERS | INPUT_PASS_TO_DEVICE;

constexpr event_value input_value_sync = {static_cast<u16>(EV_SYN), static_cast<u16>(SYN_REPORT), 1};

long input_no = 0;

bool is_event_supported(u32 code, const u32* bm, u32 max) { return code <= max && input_test(bm, code); }

void input_wakeup_procfs_readers() {
  input_devices_state++;
  wake_up(&input_devices_poll_wait);
}

// Smoothing of absolute values: small moves around the last value are
// noise of the sensor.
int input_defuzz_abs_event(int value, int old, int fuzz) {
  if (fuzz) {
    if (value > old - fuzz / 2 && value < old + fuzz / 2) return old;
    if (value > old - fuzz && value < old + fuzz) return (old * 3 + value) / 4;
    if (value > old - fuzz * 2 && value < old + fuzz * 2) return (old + value) / 2;
  }
  return value;
}

void input_start_autorepeat(input_dev* dev, u32 code) {
  if (input_test(dev->evbit, EV_REP) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] && dev->timer.data) {
    dev->repeat_key = code;
    mod_timer(&dev->timer, jiffies + msecs_to_jiffies(static_cast<u32>(dev->rep[REP_DELAY])));
  }
}

void input_stop_autorepeat(input_dev* dev) { del_timer(&dev->timer); }

// Hands the values to one handle; values its handler's filter swallows are
// taken out of the array, so later handles do not see them. Returns how
// many remain.
u32 input_to_handler(input_handle* handle, event_value* vals, u32 count) {
  input_handler* handler = handle->handler;
  if (handler->filter) {
    event_value* end = vals;
    for (event_value* v = vals; v != vals + count; ++v) {
      if (handler->filter(handle, v->type, v->code, v->value)) continue;
      if (end != v) *end = *v;
      ++end;
    }
    count = static_cast<u32>(end - vals);
  }
  if (!count) return 0;
  if (handler->events) {
    handler->events(handle, vals, count);
  } else if (handler->event) {
    for (event_value* v = vals; v != vals + count; ++v) handler->event(handle, v->type, v->code, v->value);
  }
  return count;
}

// The value with the slot's previous value for a multi-touch axis, or the
// axis's own previous value otherwise; null when there is none to compare.
u32 input_get_disposition(input_dev* dev, u32 type, u32 code, int* pval) {
  int value = *pval;
  u32 disposition = INPUT_IGNORE_EVENT;
  switch (type) {
    case EV_SYN:
      switch (code) {
        case SYN_CONFIG:
          disposition = INPUT_PASS_TO_ALL;
          break;
        case SYN_REPORT:
          disposition = INPUT_PASS_TO_HANDLERS | INPUT_FLUSH;
          break;
        case SYN_MT_REPORT:
          disposition = INPUT_PASS_TO_HANDLERS;
          break;
        default:
          break;
      }
      break;
    case EV_KEY:
      if (is_event_supported(code, dev->keybit, KEY_MAX)) {
        if (value == 2) {
          disposition = INPUT_PASS_TO_HANDLERS;
        } else if (input_test(dev->key, code) != (value != 0)) {
          if (value)
            input_set(dev->key, code);
          else
            input_clear(dev->key, code);
          disposition = INPUT_PASS_TO_HANDLERS;
        }
      }
      break;
    case EV_SW:
      if (is_event_supported(code, dev->swbit, SW_MAX) && input_test(dev->sw, code) != (value != 0)) {
        if (value)
          input_set(dev->sw, code);
        else
          input_clear(dev->sw, code);
        disposition = INPUT_PASS_TO_HANDLERS;
      }
      break;
    case EV_ABS:
      if (is_event_supported(code, dev->absbit, ABS_MAX)) disposition = input_handle_abs_event(dev, code, pval);
      break;
    case EV_REL:
      if (is_event_supported(code, dev->relbit, REL_MAX) && value) disposition = INPUT_PASS_TO_HANDLERS;
      break;
    case EV_MSC:
      if (is_event_supported(code, dev->mscbit, MSC_MAX)) disposition = INPUT_PASS_TO_ALL;
      break;
    case EV_LED:
      if (is_event_supported(code, dev->ledbit, LED_MAX) && input_test(dev->led, code) != (value != 0)) {
        if (value)
          input_set(dev->led, code);
        else
          input_clear(dev->led, code);
        disposition = INPUT_PASS_TO_ALL;
      }
      break;
    case EV_SND:
      if (is_event_supported(code, dev->sndbit, SND_MAX)) {
        if (input_test(dev->snd, code) != (value != 0)) {
          if (value)
            input_set(dev->snd, code);
          else
            input_clear(dev->snd, code);
        }
        disposition = INPUT_PASS_TO_ALL;
      }
      break;
    case EV_REP:
      if (code <= REP_MAX && value >= 0 && dev->rep[code] != value) {
        dev->rep[code] = value;
        disposition = INPUT_PASS_TO_ALL;
      }
      break;
    case EV_FF:
      if (value >= 0) disposition = INPUT_PASS_TO_ALL;
      break;
    case EV_PWR:
      disposition = INPUT_PASS_TO_ALL;
      break;
    default:
      break;
  }
  return disposition;
}

void input_handle_event(input_dev* dev, u32 type, u32 code, int value) {
  u32 disposition = input_get_disposition(dev, type, code, &value);
  if ((disposition & INPUT_PASS_TO_DEVICE) && dev->event) dev->event(dev, type, code, value);
  if (!dev->vals) return;
  if (disposition & INPUT_PASS_TO_HANDLERS) {
    if (disposition & INPUT_SLOT)
      dev->vals[dev->num_vals++] = {static_cast<u16>(EV_ABS), static_cast<u16>(ABS_MT_SLOT), dev->mt->slot};
    dev->vals[dev->num_vals++] = {static_cast<u16>(type), static_cast<u16>(code), value};
  }
  if (disposition & INPUT_FLUSH) {
    if (dev->num_vals >= 2) input_pass_values(dev, dev->vals, dev->num_vals);
    dev->num_vals = 0;
  } else if (dev->num_vals >= dev->max_vals - 2) {
    // A packet longer than the estimate is split with a sync of our own.
    dev->vals[dev->num_vals++] = input_value_sync;
    input_pass_values(dev, dev->vals, dev->num_vals);
    dev->num_vals = 0;
  }
}

void input_repeat_key(unsigned long data) {
  input_dev* dev = reinterpret_cast<input_dev*>(data);
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  if (input_test(dev->key, dev->repeat_key) && is_event_supported(dev->repeat_key, dev->keybit, KEY_MAX)) {
    event_value vals[] = {{static_cast<u16>(EV_KEY), static_cast<u16>(dev->repeat_key), 2}, input_value_sync};
    input_pass_values(dev, vals, 2);
    if (dev->rep[REP_PERIOD])
      mod_timer(&dev->timer, jiffies + msecs_to_jiffies(static_cast<u32>(dev->rep[REP_PERIOD])));
  }
  spin_unlock_irqrestore(&dev->event_lock, flags);
}

// ---- Keycode tables ---------------------------------------------------------------------

u32 input_fetch_keycode(const input_dev* dev, u32 index) {
  switch (dev->keycodesize) {
    case 1:
      return static_cast<const u8*>(dev->keycode)[index];
    case 2:
      return static_cast<const u16*>(dev->keycode)[index];
    default:
      return static_cast<const u32*>(dev->keycode)[index];
  }
}

int input_keymap_index(const input_dev* dev, const keymap_entry* ke, u32* index) {
  if (!dev->keycodesize) return -EINVAL;
  if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
    *index = ke->index;
  } else {
    int err = input_scancode_to_scalar(ke, index);
    if (err) return err;
  }
  return *index < dev->keycodemax ? 0 : -EINVAL;
}

int input_default_getkeycode(input_dev* dev, keymap_entry* ke) {
  u32 index;
  int err = input_keymap_index(dev, ke, &index);
  if (err) return err;
  ke->keycode = input_fetch_keycode(dev, index);
  ke->index = static_cast<u16>(index);
  ke->len = sizeof(index);
  memcpy(ke->scancode, &index, sizeof(index));
  return 0;
}

int input_default_setkeycode(input_dev* dev, const keymap_entry* ke, u32* old_keycode) {
  u32 index;
  int err = input_keymap_index(dev, ke, &index);
  if (err) return err;
  if (dev->keycodesize < 4 && (ke->keycode >> (dev->keycodesize * 8))) return -EINVAL;
  switch (dev->keycodesize) {
    case 1: {
      u8* k = static_cast<u8*>(dev->keycode);
      *old_keycode = k[index];
      k[index] = static_cast<u8>(ke->keycode);
      break;
    }
    case 2: {
      u16* k = static_cast<u16*>(dev->keycode);
      *old_keycode = k[index];
      k[index] = static_cast<u16>(ke->keycode);
      break;
    }
    default: {
      u32* k = static_cast<u32*>(dev->keycode);
      *old_keycode = k[index];
      k[index] = ke->keycode;
      break;
    }
  }
  // The old key stays a capability only while another entry still maps it.
  if (*old_keycode <= KEY_MAX) {
    input_clear(dev->keybit, *old_keycode);
    for (u32 i = 0; i < dev->keycodemax; ++i) {
      if (input_fetch_keycode(dev, i) == *old_keycode) {
        input_set(dev->keybit, *old_keycode);
        break;
      }
    }
  }
  input_set(dev->keybit, ke->keycode);
  return 0;
}

// ---- Registration -----------------------------------------------------------------------

bool input_match_bits(const u32* required, const u32* have, u32 max) {
  for (u32 i = 0; i < max; ++i)
    if (input_test(required, i) && !input_test(have, i)) return false;
  return true;
}

const input_device_id* input_match_device(input_handler* handler, input_dev* dev) {
  for (const input_device_id* id = handler->id_table; id && (id->flags || id->driver_info); ++id) {
    if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype) continue;
    if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor) continue;
    if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product) continue;
    if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version) continue;
    if (!input_match_bits(id->evbit, dev->evbit, EV_MAX)) continue;
    if (!input_match_bits(id->keybit, dev->keybit, KEY_MAX)) continue;
    if (!input_match_bits(id->relbit, dev->relbit, REL_MAX)) continue;
    if (!input_match_bits(id->absbit, dev->absbit, ABS_MAX)) continue;
    if (!input_match_bits(id->mscbit, dev->mscbit, MSC_MAX)) continue;
    if (!input_match_bits(id->ledbit, dev->ledbit, LED_MAX)) continue;
    if (!input_match_bits(id->sndbit, dev->sndbit, SND_MAX)) continue;
    if (!input_match_bits(id->ffbit, dev->ffbit, FF_MAX)) continue;
    if (!input_match_bits(id->swbit, dev->swbit, SW_MAX)) continue;
    if (!handler->match || handler->match(handler, dev)) return id;
  }
  return nullptr;
}

void input_attach_handler(input_dev* dev, input_handler* handler) {
  const input_device_id* id = input_match_device(handler, dev);
  if (!id) return;
  int error = handler->connect(handler, dev, id);
  if (error && error != -ENODEV)
    printk(KERN_ERR "input: failed to attach handler %s to device %s, error: %d\n", handler->name,
           dev_name(&dev->dev), error);
}

u32 input_estimate_events_per_packet(const input_dev* dev) {
  u32 mt_slots = 0;
  if (dev->mt) {
    mt_slots = static_cast<u32>(dev->mt->num_slots);
  } else if (input_test(dev->absbit, ABS_MT_TRACKING_ID) && dev->absinfo) {
    int n = dev->absinfo[ABS_MT_TRACKING_ID].maximum - dev->absinfo[ABS_MT_TRACKING_ID].minimum + 1;
    mt_slots = static_cast<u32>(n < 2 ? 2 : n > 32 ? 32 : n);
  } else if (input_test(dev->absbit, ABS_MT_POSITION_X)) {
    mt_slots = 2;
  }
  u32 events = mt_slots + 1;  // the slot selects
  for (u32 i = 0; i < ABS_CNT; ++i) {
    if (!input_test(dev->absbit, i)) continue;
    events += (i >= ABS_MT_SLOT && i <= ABS_MT_LAST) ? mt_slots : 1;
  }
  for (u32 i = 0; i < REL_CNT; ++i)
    if (input_test(dev->relbit, i)) events++;
  events += 7;  // room for keys and other events
  return events;
}

// Clears the maps of types the device does not advertise, so that handlers
// can trust them.
void input_cleanse_bitmasks(input_dev* dev) {
  struct {
    u32 type;
    u32* bits;
    u32 words;
  } maps[] = {
      {EV_KEY, dev->keybit, bits_to_words(KEY_CNT)}, {EV_REL, dev->relbit, bits_to_words(REL_CNT)},
      {EV_ABS, dev->absbit, bits_to_words(ABS_CNT)}, {EV_MSC, dev->mscbit, bits_to_words(MSC_CNT)},
      {EV_LED, dev->ledbit, bits_to_words(LED_CNT)}, {EV_SND, dev->sndbit, bits_to_words(SND_CNT)},
      {EV_FF, dev->ffbit, bits_to_words(FF_CNT)},    {EV_SW, dev->swbit, bits_to_words(SW_CNT)},
  };
  for (auto& m : maps)
    if (!input_test(dev->evbit, m.type)) memset(m.bits, 0, m.words * sizeof(u32));
}

void input_disconnect_device(input_dev* dev) {
  // Opens from now on fail, and no value reaches a handler any more.
  mutex_lock(&dev->mtx);
  dev->going_away = true;
  mutex_unlock(&dev->mtx);
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  input_dev_release_keys(dev);
  input_handle* handle;
  list_for_each_entry(handle, &dev->h_list, d_node) handle->open = 0;
  spin_unlock_irqrestore(&dev->event_lock, flags);
}

void __input_unregister_device(input_dev* dev) {
  input_disconnect_device(dev);
  mutex_lock(&input_mutex);
  input_handle* handle;
  input_handle* next;
  list_for_each_entry_safe(handle, next, &dev->h_list, d_node) handle->handler->disconnect(handle);
  WARN_ON(!list_empty(&dev->h_list));
  del_timer_sync(&dev->timer);
  list_del_init(&dev->node);
  input_wakeup_procfs_readers();
  mutex_unlock(&input_mutex);
  device_del(&dev->dev);
}

// Managed records: one from the allocation that drops the device, one from
// the registration that unregisters it, both released when the parent's
// driver goes.
struct input_devres {
  input_dev* input;
};

int devm_input_device_match(device*, void* res, void* data) {
  return static_cast<input_devres*>(res)->input == static_cast<input_dev*>(data);
}

void devm_input_device_release(device*, void* res) {
  input_dev* input = static_cast<input_devres*>(res)->input;
  put_device(&input->dev);
}

void devm_input_device_unregister(device*, void* res) { __input_unregister_device(static_cast<input_devres*>(res)->input); }

void input_release_grab(input_dev* dev, input_handle* handle) {
  if (dev->grab != handle) return;
  __atomic_store_n(&dev->grab, nullptr, __ATOMIC_RELEASE);
  // No delivery still sees the grab once this returns.
  synchronize_rcu();
  input_handle* h;
  list_for_each_entry(h, &dev->h_list, d_node)
    if (h->open && h->handler->start) h->handler->start(h);
}

}  // namespace

// Mixes the batch into the state of the handles: under the event lock.
void input_pass_values(input_dev* dev, event_value* vals, u32 count) {
  if (!count) return;
  input_handle* handle = __atomic_load_n(&dev->grab, __ATOMIC_ACQUIRE);
  if (handle) {
    count = input_to_handler(handle, vals, count);
  } else {
    list_for_each_entry_rcu(handle, &dev->h_list, d_node) {
      if (handle->open) count = input_to_handler(handle, vals, count);
      if (!count) break;
    }
  }
  if (!count) return;
  add_input_randomness(vals[0].type, vals[0].code, static_cast<u32>(vals[0].value));
  // Only keys that reached a handler start or stop auto-repeat.
  if (input_test(dev->evbit, EV_REP) && input_test(dev->evbit, EV_KEY)) {
    for (event_value* v = vals; v != vals + count; ++v) {
      if (v->type != EV_KEY || v->value == 2) continue;
      if (v->value)
        input_start_autorepeat(dev, v->code);
      else
        input_stop_autorepeat(dev);
    }
  }
}

// The disposition of an absolute value; stores it where the device keeps
// the axis's state.
u32 input_handle_abs_event(input_dev* dev, u32 code, int* pval) {
  mt_state* mt = dev->mt;
  if (!dev->absinfo) return INPUT_IGNORE_EVENT;  // no axis table: nothing to compare with
  if (code == ABS_MT_SLOT) {
    // Selecting a slot is staged: it goes out before the next slot value.
    if (mt && *pval >= 0 && *pval < mt->num_slots) mt->slot = *pval;
    return INPUT_IGNORE_EVENT;
  }
  bool is_mt = code >= ABS_MT_FIRST && code <= ABS_MT_LAST;
  int* pold;
  if (is_mt)
    pold = mt ? &mt->slots[mt->slot].abs[code - ABS_MT_FIRST] : nullptr;
  else
    pold = &dev->absinfo[code].value;
  if (pold) {
    *pval = input_defuzz_abs_event(*pval, *pold, dev->absinfo[code].fuzz);
    if (*pold == *pval) return INPUT_IGNORE_EVENT;
    *pold = *pval;
  }
  if (is_mt && mt && mt->slot != dev->absinfo[ABS_MT_SLOT].value) {
    dev->absinfo[ABS_MT_SLOT].value = mt->slot;
    return INPUT_PASS_TO_HANDLERS | INPUT_SLOT;
  }
  return INPUT_PASS_TO_HANDLERS;
}

// Releases every key the device holds down, each as its own batch, then
// ends with a sync report. Under the event lock.
void input_dev_release_keys(input_dev* dev) {
  if (input_test(dev->evbit, EV_KEY)) {
    for (u32 code = 0; code <= KEY_MAX; ++code) {
      if (is_event_supported(code, dev->keybit, KEY_MAX) && input_test(dev->key, code)) {
        input_clear(dev->key, code);
        event_value v = {static_cast<u16>(EV_KEY), static_cast<u16>(code), 0};
        input_pass_values(dev, &v, 1);
      }
    }
  }
  event_value sync = input_value_sync;
  input_pass_values(dev, &sync, 1);
}

void input_dev_release(device* d) {
  input_dev* dev = to_input_dev(d);
  input_ff_destroy(dev);
  input_mt_destroy_slots(dev);
  kfree(dev->absinfo);
  kfree(dev->vals);
  kfree(dev);
}

input_dev* input_allocate_device() {
  input_dev* dev = static_cast<input_dev*>(kzalloc(sizeof(input_dev), GFP_KERNEL));
  if (!dev) return nullptr;
  dev->dev.type = &input_dev_type;
  dev->dev.class_ = &input_class;
  device_initialize(&dev->dev);
  mutex_init(&dev->mtx);
  spin_lock_init(&dev->event_lock);
  init_timer(&dev->timer);
  INIT_LIST_HEAD(&dev->h_list);
  INIT_LIST_HEAD(&dev->node);
  return dev;
}

input_dev* devm_input_allocate_device(device* parent) {
  auto* devres = static_cast<input_devres*>(devres_alloc(devm_input_device_release, sizeof(input_devres), GFP_KERNEL));
  if (!devres) return nullptr;
  input_dev* input = input_allocate_device();
  if (!input) {
    devres_free(devres);
    return nullptr;
  }
  input->dev.parent = parent;
  input->devres_managed = true;
  devres->input = input;
  devres_add(parent, devres);
  return input;
}

void input_free_device(input_dev* dev) {
  if (!dev) return;
  if (dev->devres_managed)
    WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_release, devm_input_device_match, dev));
  put_device(&dev->dev);
}

void input_set_capability(input_dev* dev, u32 type, u32 code) {
  switch (type) {
    case EV_KEY:
      input_set(dev->keybit, code);
      break;
    case EV_REL:
      input_set(dev->relbit, code);
      break;
    case EV_ABS:
      input_alloc_absinfo(dev);
      if (!dev->absinfo) return;
      input_set(dev->absbit, code);
      break;
    case EV_MSC:
      input_set(dev->mscbit, code);
      break;
    case EV_SW:
      input_set(dev->swbit, code);
      break;
    case EV_LED:
      input_set(dev->ledbit, code);
      break;
    case EV_SND:
      input_set(dev->sndbit, code);
      break;
    case EV_FF:
      input_set(dev->ffbit, code);
      break;
    case EV_PWR:
      break;
    default:
      printk(KERN_ERR "input: input_set_capability: unknown type %u (code %u)\n", type, code);
      dump_stack();
      return;
  }
  input_set(dev->evbit, type);
}

void input_alloc_absinfo(input_dev* dev) {
  if (dev->absinfo) return;
  dev->absinfo = static_cast<axis_info*>(kcalloc(ABS_CNT, sizeof(axis_info), GFP_KERNEL));
  if (!dev->absinfo) printk(KERN_ERR "%s(): kcalloc() failed?\n", __func__);
}

void input_set_abs_params(input_dev* dev, u32 axis, int min, int max, int fuzz, int flat) {
  input_alloc_absinfo(dev);
  if (!dev->absinfo) return;
  axis_info* a = &dev->absinfo[axis];
  a->minimum = min;
  a->maximum = max;
  a->fuzz = fuzz;
  a->flat = flat;
  input_set(dev->absbit, axis);
}

int input_register_device(input_dev* dev) {
  input_devres* devres = nullptr;
  if (dev->devres_managed) {
    devres = static_cast<input_devres*>(devres_alloc(devm_input_device_unregister, sizeof(input_devres), GFP_KERNEL));
    if (!devres) return -ENOMEM;
    devres->input = dev;
  }
  input_set(dev->evbit, EV_SYN);
  input_clear(dev->keybit, 0);
  input_cleanse_bitmasks(dev);

  u32 packet_size = input_estimate_events_per_packet(dev);
  if (dev->hint_events_per_packet < packet_size) dev->hint_events_per_packet = packet_size;
  dev->num_vals = 0;
  dev->max_vals = dev->hint_events_per_packet + 2;
  dev->vals = static_cast<event_value*>(kcalloc(dev->max_vals, sizeof(event_value), GFP_KERNEL));
  int error = -ENOMEM;
  if (!dev->vals) goto err_devres_free;

  // Software auto-repeat unless the driver chose its own values.
  init_timer(&dev->timer);
  if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
    setup_timer(&dev->timer, input_repeat_key, reinterpret_cast<unsigned long>(dev));
    dev->rep[REP_DELAY] = 250;
    dev->rep[REP_PERIOD] = 33;
  }
  if (!dev->getkeycode) dev->getkeycode = input_default_getkeycode;
  if (!dev->setkeycode) dev->setkeycode = input_default_setkeycode;

  dev_set_name(&dev->dev, "input%ld", __atomic_fetch_add(&input_no, 1, __ATOMIC_RELAXED));
  error = device_add(&dev->dev);
  if (error) goto err_free_vals;
  {
    char* path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
    printk(KERN_INFO "input: %s as %s\n", dev->name ? dev->name : "Unspecified device", path ? path : "N/A");
    kfree(path);
  }

  error = mutex_lock_interruptible(&input_mutex);
  if (error) {
    error = -EINTR;
    goto err_device_del;
  }
  list_add_tail(&dev->node, &input_dev_list);
  {
    input_handler* handler;
    list_for_each_entry(handler, &input_handler_list, node) input_attach_handler(dev, handler);
  }
  input_wakeup_procfs_readers();
  mutex_unlock(&input_mutex);

  if (devres) devres_add(dev->dev.parent, devres);
  return 0;

err_device_del:
  device_del(&dev->dev);
err_free_vals:
  kfree(dev->vals);
  dev->vals = nullptr;
err_devres_free:
  if (devres) devres_free(devres);
  return error;
}

void input_unregister_device(input_dev* dev) {
  if (dev->devres_managed) {
    WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_unregister, devm_input_device_match, dev));
    __input_unregister_device(dev);
    // The record of the allocation drops the device with its parent.
  } else {
    __input_unregister_device(dev);
    put_device(&dev->dev);
  }
}

void input_event(input_dev* dev, u32 type, u32 code, int value) {
  if (type > EV_MAX || !input_test(dev->evbit, type)) return;
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  input_handle_event(dev, type, code, value);
  spin_unlock_irqrestore(&dev->event_lock, flags);
}

void input_inject_event(input_handle* handle, u32 type, u32 code, int value) {
  input_dev* dev = handle->dev;
  if (type > EV_MAX || !input_test(dev->evbit, type)) return;
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  input_handle* grab = __atomic_load_n(&dev->grab, __ATOMIC_ACQUIRE);
  if (!grab || grab == handle) input_handle_event(dev, type, code, value);
  spin_unlock_irqrestore(&dev->event_lock, flags);
}

void input_reset_device(input_dev* dev) {
  mutex_lock(&dev->mtx);
  if (dev->users) {
    if (dev->event) {
      if (input_test(dev->evbit, EV_LED))
        for (u32 code = 0; code < LED_MAX; ++code)
          if (input_test(dev->ledbit, code)) dev->event(dev, EV_LED, code, input_test(dev->led, code));
      if (input_test(dev->evbit, EV_SND))
        for (u32 code = 0; code < SND_MAX; ++code)
          if (input_test(dev->sndbit, code)) dev->event(dev, EV_SND, code, input_test(dev->snd, code));
      if (input_test(dev->evbit, EV_REP)) {
        dev->event(dev, EV_REP, REP_PERIOD, dev->rep[REP_PERIOD]);
        dev->event(dev, EV_REP, REP_DELAY, dev->rep[REP_DELAY]);
      }
    }
    u32 flags = spin_lock_irqsave(&dev->event_lock);
    input_dev_release_keys(dev);
    spin_unlock_irqrestore(&dev->event_lock, flags);
  }
  mutex_unlock(&dev->mtx);
}

// ---- Handlers and handles -------------------------------------------------------------

int input_register_handler(input_handler* handler) {
  if (mutex_lock_interruptible(&input_mutex)) return -EINTR;
  INIT_LIST_HEAD(&handler->h_list);
  list_add_tail(&handler->node, &input_handler_list);
  input_dev* dev;
  list_for_each_entry(dev, &input_dev_list, node) input_attach_handler(dev, handler);
  input_wakeup_procfs_readers();
  mutex_unlock(&input_mutex);
  return 0;
}

void input_unregister_handler(input_handler* handler) {
  mutex_lock(&input_mutex);
  input_handle* handle;
  input_handle* next;
  list_for_each_entry_safe(handle, next, &handler->h_list, h_node) handler->disconnect(handle);
  WARN_ON(!list_empty(&handler->h_list));
  list_del_init(&handler->node);
  input_wakeup_procfs_readers();
  mutex_unlock(&input_mutex);
}

int input_handler_for_each_handle(input_handler* handler, void* data, int (*fn)(input_handle*, void*)) {
  int ret = 0;
  rcu_read_lock();
  input_handle* handle;
  list_for_each_entry_rcu(handle, &handler->h_list, h_node) {
    ret = fn(handle, data);
    if (ret) break;
  }
  rcu_read_unlock();
  return ret;
}

int input_register_handle(input_handle* handle) {
  input_handler* handler = handle->handler;
  input_dev* dev = handle->dev;
  if (mutex_lock_interruptible(&dev->mtx)) return -EINTR;
  // Filters see values before the handlers they may hide them from.
  if (handler->filter)
    list_add_rcu(&handle->d_node, &dev->h_list);
  else
    list_add_tail_rcu(&handle->d_node, &dev->h_list);
  mutex_unlock(&dev->mtx);
  // Connect runs under the global mutex, which guards the handler's list.
  list_add_tail_rcu(&handle->h_node, &handler->h_list);
  if (handler->start) handler->start(handle);
  return 0;
}

void input_unregister_handle(input_handle* handle) {
  input_dev* dev = handle->dev;
  list_del_rcu(&handle->h_node);
  mutex_lock(&dev->mtx);
  list_del_rcu(&handle->d_node);
  mutex_unlock(&dev->mtx);
  synchronize_rcu();
}

int input_open_device(input_handle* handle) {
  input_dev* dev = handle->dev;
  if (mutex_lock_interruptible(&dev->mtx)) return -EINTR;
  int retval = 0;
  if (dev->going_away) {
    retval = -ENODEV;
  } else {
    handle->open++;
    if (!dev->users++ && dev->open) retval = dev->open(dev);
    if (retval) {
      dev->users--;
      if (!--handle->open) synchronize_rcu();  // no delivery still sees it open
    }
  }
  mutex_unlock(&dev->mtx);
  return retval;
}

void input_close_device(input_handle* handle) {
  input_dev* dev = handle->dev;
  mutex_lock(&dev->mtx);
  input_release_grab(dev, handle);
  if (dev->users && !--dev->users && dev->close) dev->close(dev);
  // Unregistration may already have closed the handle for delivery: the
  // count never goes below 0, which delivery would take for open.
  if (handle->open > 0 && !--handle->open) synchronize_rcu();
  mutex_unlock(&dev->mtx);
}

int input_grab_device(input_handle* handle) {
  input_dev* dev = handle->dev;
  if (mutex_lock_interruptible(&dev->mtx)) return -EINTR;
  int retval = 0;
  if (dev->grab)
    retval = -EBUSY;
  else
    __atomic_store_n(&dev->grab, handle, __ATOMIC_RELEASE);
  mutex_unlock(&dev->mtx);
  return retval;
}

void input_release_device(input_handle* handle) {
  input_dev* dev = handle->dev;
  mutex_lock(&dev->mtx);
  input_release_grab(dev, handle);
  mutex_unlock(&dev->mtx);
}

int input_flush_device(input_handle* handle, file* file) {
  input_dev* dev = handle->dev;
  if (mutex_lock_interruptible(&dev->mtx)) return -EINTR;
  int retval = dev->flush ? dev->flush(dev, file) : 0;
  mutex_unlock(&dev->mtx);
  return retval;
}

// ---- Keycodes --------------------------------------------------------------------------

int input_scancode_to_scalar(const keymap_entry* ke, u32* scancode) {
  switch (ke->len) {
    case 1: {
      u8 v;
      memcpy(&v, ke->scancode, 1);
      *scancode = v;
      return 0;
    }
    case 2: {
      u16 v;
      memcpy(&v, ke->scancode, 2);
      *scancode = v;
      return 0;
    }
    case 4:
      memcpy(scancode, ke->scancode, 4);
      return 0;
    default:
      return -EINVAL;
  }
}

int input_get_keycode(input_dev* dev, keymap_entry* ke) {
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  int retval = dev->getkeycode(dev, ke);
  spin_unlock_irqrestore(&dev->event_lock, flags);
  return retval;
}

int input_set_keycode(input_dev* dev, const keymap_entry* ke) {
  if (ke->keycode > KEY_MAX) return -EINVAL;
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  u32 old_keycode = 0;
  int error = dev->setkeycode(dev, ke, &old_keycode);
  if (!error) {
    input_clear(dev->keybit, 0);
    // A key held down that no scancode produces any more is released, so
    // that nobody waits for its release for ever.
    if (input_test(dev->evbit, EV_KEY) && old_keycode <= KEY_MAX &&
        !is_event_supported(old_keycode, dev->keybit, KEY_MAX) && input_test(dev->key, old_keycode)) {
      input_clear(dev->key, old_keycode);
      event_value vals[] = {{static_cast<u16>(EV_KEY), static_cast<u16>(old_keycode), 0}, input_value_sync};
      input_pass_values(dev, vals, 2);
    }
  }
  spin_unlock_irqrestore(&dev->event_lock, flags);
  return error;
}

// ---- Minors ----------------------------------------------------------------------------

int input_get_new_minor(int legacy_base, u32 legacy_count, bool allow_dynamic) {
  if (legacy_base >= 0) {
    int minor = ida_simple_get(&input_ida, legacy_base, legacy_base + static_cast<int>(legacy_count), GFP_KERNEL);
    if (minor >= 0 || !allow_dynamic) return minor;
  }
  return ida_simple_get(&input_ida, 256, static_cast<int>(INPUT_MINORS), GFP_KERNEL);
}

void input_free_minor(u32 minor) { ida_simple_remove(&input_ida, static_cast<int>(minor)); }

// For driver modules.
EXPORT_SYMBOL(input_allocate_device);
EXPORT_SYMBOL(devm_input_allocate_device);
EXPORT_SYMBOL(input_free_device);
EXPORT_SYMBOL(input_set_capability);
EXPORT_SYMBOL(input_set_abs_params);
EXPORT_SYMBOL(input_alloc_absinfo);
EXPORT_SYMBOL(input_register_device);
EXPORT_SYMBOL(input_unregister_device);
EXPORT_SYMBOL(input_event);
EXPORT_SYMBOL(input_reset_device);
EXPORT_SYMBOL(input_register_handler);
EXPORT_SYMBOL(input_unregister_handler);
EXPORT_SYMBOL(input_handler_for_each_handle);
EXPORT_SYMBOL(input_register_handle);
EXPORT_SYMBOL(input_unregister_handle);
EXPORT_SYMBOL(input_open_device);
EXPORT_SYMBOL(input_close_device);
EXPORT_SYMBOL(input_grab_device);
EXPORT_SYMBOL(input_release_device);
EXPORT_SYMBOL(input_flush_device);
EXPORT_SYMBOL(input_inject_event);
EXPORT_SYMBOL(input_get_keycode);
EXPORT_SYMBOL(input_set_keycode);
EXPORT_SYMBOL(input_scancode_to_scalar);
EXPORT_SYMBOL(input_get_new_minor);
EXPORT_SYMBOL(input_free_minor);

}  // namespace zelvo
