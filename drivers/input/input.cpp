// The least input core: registered devices and handlers, the handles that
// link them, and the delivery of events both ways. Events from a device go
// to every open handle (or to the grabbing one alone); events injected
// through a handle go to the device, as the device's own would.
#include <zelvo/errno.h>
#include <zelvo/input.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

list_head input_dev_list = {&input_dev_list, &input_dev_list};
list_head input_handler_list = {&input_handler_list, &input_handler_list};
mutex input_mutex;
// Guards every handler's list of handles against its walkers, which may run
// in softirq context.
spinlock input_handles_lock;

void input_lock() { mutex_lock(&input_mutex); }

void set_bit_in(u32* bits, u32 nr) { bits[nr / 32] |= 1u << (nr % 32); }
void clear_bit_in(u32* bits, u32 nr) { bits[nr / 32] &= ~(1u << (nr % 32)); }

const input_device_id* match_device(input_handler* handler, input_dev* dev) {
  for (const input_device_id* id = handler->id_table; id && id->flags; ++id) {
    if (id->flags & INPUT_DEVICE_ID_MATCH_EVBIT) {
      bool ok = true;
      for (u32 i = 0; i < bits_to_words(EV_CNT); ++i) ok = ok && (id->evbit[i] & ~dev->evbit[i]) == 0;
      if (!ok) continue;
    }
    if (!handler->match || handler->match(handler, dev)) return id;
  }
  return nullptr;
}

void attach_handler(input_handler* handler, input_dev* dev) {
  const input_device_id* id = match_device(handler, dev);
  if (id) handler->connect(handler, dev, id);
}

void pass_to_handlers(input_dev* dev, u32 type, u32 code, int value) {
  if (dev->grab) {
    dev->grab->handler->event(dev->grab, type, code, value);
    return;
  }
  input_handle* h;
  list_for_each_entry(h, &dev->h_list, d_node) {
    if (h->open) h->handler->event(h, type, code, value);
  }
}

// Under the device's event lock: filters the event against the device's
// capabilities and state, then hands it on.
void handle_event(input_dev* dev, u32 type, u32 code, int value) {
  bool to_device = false, to_handlers = false;
  switch (type) {
    case EV_SYN:
      to_handlers = true;
      break;
    case EV_KEY:
      if (code > KEY_MAX || !input_test(dev->keybit, code)) break;
      if (value == 2) {
        to_handlers = input_test(dev->key, code);
      } else if ((value == 0 || value == 1) && input_test(dev->key, code) != (value == 1)) {
        if (value)
          set_bit_in(dev->key, code);
        else
          clear_bit_in(dev->key, code);
        to_handlers = true;
      }
      break;
    case EV_MSC:
      to_handlers = code < MSC_CNT && input_test(dev->mscbit, code);
      break;
    case EV_LED:
      if (code >= LED_CNT || !input_test(dev->ledbit, code)) break;
      if (input_test(dev->led, code) != (value != 0)) {
        if (value)
          set_bit_in(dev->led, code);
        else
          clear_bit_in(dev->led, code);
        to_device = to_handlers = true;
      }
      break;
    case EV_SND:
      if (code >= SND_CNT || !input_test(dev->sndbit, code)) break;
      if (value)
        set_bit_in(dev->snd, code);
      else
        clear_bit_in(dev->snd, code);
      to_device = to_handlers = true;
      break;
    case EV_REP:
      if (code >= REP_CNT || value < 0) break;
      dev->rep[code] = value;
      to_device = to_handlers = true;
      break;
  }
  if (to_device && dev->event) dev->event(dev, type, code, value);
  if (to_handlers) pass_to_handlers(dev, type, code, value);
}

u32 scancode_of(const input_dev* dev, const input_keymap_entry* ke, u32* index) {
  if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
    *index = ke->index;
  } else {
    if (ke->len == 0 || ke->len > 4) return static_cast<u32>(-EINVAL);
    u32 sc = 0;
    for (u32 i = 0; i < ke->len; ++i) sc |= static_cast<u32>(ke->scancode[i]) << (8 * i);
    *index = sc;
  }
  return *index < dev->keycodemax ? 0 : static_cast<u32>(-EINVAL);
}

u32 table_get(const input_dev* dev, u32 i) {
  switch (dev->keycodesize) {
    case 1:
      return static_cast<const u8*>(dev->keycode)[i];
    case 2:
      return static_cast<const u16*>(dev->keycode)[i];
    default:
      return static_cast<const u32*>(dev->keycode)[i];
  }
}

void table_set(input_dev* dev, u32 i, u32 v) {
  switch (dev->keycodesize) {
    case 1:
      static_cast<u8*>(dev->keycode)[i] = static_cast<u8>(v);
      break;
    case 2:
      static_cast<u16*>(dev->keycode)[i] = static_cast<u16>(v);
      break;
    default:
      static_cast<u32*>(dev->keycode)[i] = v;
  }
}

int default_getkeycode(input_dev* dev, input_keymap_entry* ke) {
  if (!dev->keycodesize) return -EINVAL;
  u32 index;
  if (scancode_of(dev, ke, &index)) return -EINVAL;
  ke->keycode = table_get(dev, index);
  ke->index = static_cast<u16>(index);
  ke->len = 4;
  memcpy(ke->scancode, &index, 4);
  return 0;
}

int default_setkeycode(input_dev* dev, const input_keymap_entry* ke, u32* old_keycode) {
  if (!dev->keycodesize) return -EINVAL;
  u32 index;
  if (scancode_of(dev, ke, &index)) return -EINVAL;
  if (dev->keycodesize < 4 && (ke->keycode >> (dev->keycodesize * 8))) return -EINVAL;
  *old_keycode = table_get(dev, index);
  table_set(dev, index, ke->keycode);
  // The old key stays a capability only while another entry still maps it.
  clear_bit_in(dev->keybit, *old_keycode);
  set_bit_in(dev->keybit, ke->keycode);
  for (u32 i = 0; i < dev->keycodemax; ++i) {
    if (table_get(dev, i) == *old_keycode) {
      set_bit_in(dev->keybit, *old_keycode);
      break;
    }
  }
  return 0;
}

}  // namespace

void input_set_capability(input_dev* dev, u32 type, u32 code) {
  switch (type) {
    case EV_KEY:
      set_bit_in(dev->keybit, code);
      break;
    case EV_MSC:
      set_bit_in(dev->mscbit, code);
      break;
    case EV_LED:
      set_bit_in(dev->ledbit, code);
      break;
    case EV_SND:
      set_bit_in(dev->sndbit, code);
      break;
    default:
      break;
  }
  set_bit_in(dev->evbit, type);
}

int input_register_device(input_dev* dev) {
  set_bit_in(dev->evbit, EV_SYN);
  spin_lock_init(&dev->event_lock);
  mutex_init(&dev->mtx);
  INIT_LIST_HEAD(&dev->h_list);
  dev->users = 0;
  dev->going_away = false;
  dev->grab = nullptr;
  if (input_test(dev->evbit, EV_REP) && !dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
    dev->rep[REP_DELAY] = 250;
    dev->rep[REP_PERIOD] = 33;
  }
  if (!dev->getkeycode) dev->getkeycode = default_getkeycode;
  if (!dev->setkeycode) dev->setkeycode = default_setkeycode;
  input_lock();
  list_add_tail(&dev->node, &input_dev_list);
  input_handler* handler;
  list_for_each_entry(handler, &input_handler_list, node) attach_handler(handler, dev);
  mutex_unlock(&input_mutex);
  return 0;
}

void input_unregister_device(input_dev* dev) {
  input_lock();
  mutex_lock(&dev->mtx);
  dev->going_away = true;
  mutex_unlock(&dev->mtx);
  while (!list_empty(&dev->h_list)) {
    input_handle* h = list_entry(dev->h_list.next, input_handle, d_node);
    h->handler->disconnect(h);
  }
  list_del_init(&dev->node);
  mutex_unlock(&input_mutex);
}

int input_register_handler(input_handler* handler) {
  INIT_LIST_HEAD(&handler->h_list);
  input_lock();
  list_add_tail(&handler->node, &input_handler_list);
  input_dev* dev;
  list_for_each_entry(dev, &input_dev_list, node) attach_handler(handler, dev);
  mutex_unlock(&input_mutex);
  return 0;
}

void input_unregister_handler(input_handler* handler) {
  input_lock();
  while (!list_empty(&handler->h_list)) {
    input_handle* h = list_entry(handler->h_list.next, input_handle, h_node);
    handler->disconnect(h);
  }
  list_del_init(&handler->node);
  mutex_unlock(&input_mutex);
}

int input_handler_for_each_handle(input_handler* handler, void* data, int (*fn)(input_handle*, void*)) {
  int ret = 0;
  u32 flags = spin_lock_irqsave(&input_handles_lock);
  input_handle* h;
  list_for_each_entry(h, &handler->h_list, h_node) {
    ret = fn(h, data);
    if (ret) break;
  }
  spin_unlock_irqrestore(&input_handles_lock, flags);
  return ret;
}

int input_register_handle(input_handle* handle) {
  input_dev* dev = handle->dev;
  mutex_lock(&dev->mtx);
  u32 flags = spin_lock_irqsave(&input_handles_lock);
  u32 eflags = spin_lock_irqsave(&dev->event_lock);
  list_add_tail(&handle->d_node, &dev->h_list);
  spin_unlock_irqrestore(&dev->event_lock, eflags);
  list_add_tail(&handle->h_node, &handle->handler->h_list);
  spin_unlock_irqrestore(&input_handles_lock, flags);
  mutex_unlock(&dev->mtx);
  if (handle->handler->start) handle->handler->start(handle);
  return 0;
}

// Unlinking under both locks waits for any delivery or walk using the handle.
void input_unregister_handle(input_handle* handle) {
  input_dev* dev = handle->dev;
  u32 flags = spin_lock_irqsave(&input_handles_lock);
  u32 eflags = spin_lock_irqsave(&dev->event_lock);
  list_del_init(&handle->d_node);
  spin_unlock_irqrestore(&dev->event_lock, eflags);
  list_del_init(&handle->h_node);
  spin_unlock_irqrestore(&input_handles_lock, flags);
}

int input_open_device(input_handle* handle) {
  input_dev* dev = handle->dev;
  mutex_lock(&dev->mtx);
  int ret = 0;
  if (dev->going_away) {
    ret = -ENODEV;
  } else {
    handle->open++;
    if (dev->users++ == 0 && dev->open) {
      ret = dev->open(dev);
      if (ret) {
        dev->users--;
        handle->open--;
      }
    }
  }
  mutex_unlock(&dev->mtx);
  return ret;
}

void input_close_device(input_handle* handle) {
  input_dev* dev = handle->dev;
  mutex_lock(&dev->mtx);
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  if (dev->grab == handle) dev->grab = nullptr;
  if (handle->open > 0) handle->open--;
  spin_unlock_irqrestore(&dev->event_lock, flags);
  if (dev->users && --dev->users == 0 && dev->close) dev->close(dev);
  mutex_unlock(&dev->mtx);
}

void input_event(input_dev* dev, u32 type, u32 code, int value) {
  if (type >= EV_CNT || !input_test(dev->evbit, type)) return;
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  handle_event(dev, type, code, value);
  spin_unlock_irqrestore(&dev->event_lock, flags);
}

void input_inject_event(input_handle* handle, u32 type, u32 code, int value) {
  input_dev* dev = handle->dev;
  if (type >= EV_CNT || !input_test(dev->evbit, type)) return;
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  if (!dev->grab || dev->grab == handle) handle_event(dev, type, code, value);
  spin_unlock_irqrestore(&dev->event_lock, flags);
}

int input_get_keycode(input_dev* dev, input_keymap_entry* ke) {
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  int ret = dev->getkeycode(dev, ke);
  spin_unlock_irqrestore(&dev->event_lock, flags);
  return ret;
}

int input_set_keycode(input_dev* dev, const input_keymap_entry* ke) {
  if (ke->keycode > KEY_MAX) return -EINVAL;
  u32 flags = spin_lock_irqsave(&dev->event_lock);
  u32 old = 0;
  int ret = dev->setkeycode(dev, ke, &old);
  // A key held down that no scancode produces any more is released, so
  // that nobody waits for its release forever.
  if (ret == 0 && old <= KEY_MAX && !input_test(dev->keybit, old) && input_test(dev->key, old)) {
    clear_bit_in(dev->key, old);
    pass_to_handlers(dev, EV_KEY, old, 0);
    pass_to_handlers(dev, EV_SYN, SYN_REPORT, 0);
  }
  spin_unlock_irqrestore(&dev->event_lock, flags);
  return ret;
}

}  // namespace zelvo
