// The hub driver and its thread "khubd": every hub's status-change endpoint
// queues the hub for khubd, which debounces, resets and enumerates devices
// on connect, tears them down on disconnect, and serves over-current and
// port-enable changes. Device resets for drivers run here too.
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/moduleparam.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "usb_priv.h"

namespace zelvo {

rw_semaphore ehci_cf_port_reset_rwsem;

// Enumeration schemes: the new one reads 64 bytes of the device descriptor
// at address 0 before SET_ADDRESS, the old one sets the address first and
// reads 8 bytes. Devices that choke on one may still take the other.
bool old_scheme_first = false;
bool use_both_schemes = true;
s32 initial_descriptor_timeout = USB_CTRL_GET_TIMEOUT;
module_param_named_full("usbcore.old_scheme_first", usbcore_old_scheme_first, old_scheme_first, bool, 0644);
module_param_named_full("usbcore.use_both_schemes", usbcore_use_both_schemes, use_both_schemes, bool, 0644);
module_param_named_full("usbcore.initial_descriptor_timeout", usbcore_initial_descriptor_timeout,
                        initial_descriptor_timeout, int, 0644);

// Idle hubs with port indicators cycle a green light over their ports.
bool blinkenlights = false;
module_param_named_full("usbcore.blinkenlights", usbcore_blinkenlights, blinkenlights, bool, 0444);

// Two attempts with the first scheme, then two with the other when both
// are used.
int usb_port_init_tries() { return 2 * (use_both_schemes ? 2 : 1); }

// Attempts 0 and 1 use the first scheme, 2 and 3 the other; a USB 3.0
// controller addresses devices itself and never takes the 64-byte read.
bool usb_enumeration_uses_new_scheme(const usb_hcd* hcd, int attempt) {
  if ((hcd->driver->flags & HCD_MASK) == HCD_USB3) return false;
  return attempt / 2 == (old_scheme_first ? 1 : 0);
}

namespace {

constexpr int HUB_DEBOUNCE_TIMEOUT = 2000, HUB_DEBOUNCE_STEP = 25, HUB_DEBOUNCE_STABLE = 100;
constexpr int PORT_RESET_TRIES = 5, SET_ADDRESS_TRIES = 2, GET_DESCRIPTOR_TRIES = 2;
constexpr int HUB_ROOT_RESET_TIME = 50, HUB_SHORT_RESET_TIME = 10, HUB_LONG_RESET_TIME = 200,
              HUB_RESET_TIMEOUT = 800;

// Port indicator modes kept per port; led_work steps the blinking ones.
enum hub_indicator_mode : u8 {
  INDICATOR_AUTO = 0,
  INDICATOR_CYCLE,
  INDICATOR_GREEN_BLINK,
  INDICATOR_GREEN_BLINK_OFF,
  INDICATOR_AMBER_BLINK,
  INDICATOR_AMBER_BLINK_OFF,
  INDICATOR_ALT_BLINK,
  INDICATOR_ALT_BLINK_OFF,
};
// Selectors of the INDICATOR port feature, in the high byte of wIndex.
constexpr int HUB_LED_AUTO = 0, HUB_LED_AMBER = 1, HUB_LED_GREEN = 2, HUB_LED_OFF = 3;
constexpr u32 LED_CYCLE_PERIOD_MS = 666;
// wHubCharacteristics: the power switching mode and port indicators.
constexpr u16 HUB_CHAR_LPSM = 0x0003, HUB_CHAR_PORTIND = 0x0080;
// Driver info of a match-table row: the hub's ports must be checked before
// one is auto-suspended (Genesys Logic hubs).
constexpr unsigned long HUB_QUIRK_CHECK_PORT_AUTOSUSPEND = 0x01;
constexpr u16 USB_VENDOR_GENESYS_LOGIC = 0x05e3;

// Bound high-speed hubs: while there is one, a full-speed device that
// could run at high speed is told so.
int highspeed_hubs;

struct usb_tt_record {
  usb_device* hub;
  int multi;
  u32 think_time;
};

}  // namespace

// The hub's own bookkeeping of a port; the port device shown in sysfs is a
// separate record, so a port whose device failed to register still works.
struct hub_port_state {
  usb_device* child;
  void* port_owner;  // the usbfs file that claimed the port, or null
  usb_port* port_dev;
};

struct usb_hub {
  device* intfdev;
  usb_device* hdev;
  kref kref_;
  urb* status_urb;
  u8* buffer;  // status-change bitmap
  u8 status_buf[4];
  usb_hub_descriptor_header* descriptor;
  u8 desc_buf[32];
  usb_tt tt_storage;
  int error;
  int nerrors;
  list_head event_list;
  u32 event_bits[1];
  u32 change_bits[1];
  u32 busy_bits[1];
  u32 removed_bits[1];
  u32 wakeup_bits[1];  // ports that signalled a remote wake-up
  u32 mA_per_port;
  // Serialises the status reads, which share status_buf.
  struct mutex status_mutex;
  bool limited_power : 1;
  bool quiescing : 1;
  bool disconnected : 1;
  // Bound through the vendor row that asks for it: such hubs need their
  // ports checked before one is auto-suspended. Nothing here suspends hub
  // ports, so the flag is only kept.
  bool quirk_check_port_auto_suspend : 1;
  bool has_indicators : 1;
  u8 indicator[USB_MAXCHILDREN];  // hub_indicator_mode per port
  delayed_work leds;
  // The next stage of a start-up that waits for power and debouncing.
  delayed_work init_work;
  int init_stage;  // hub_activation_type run by init_work
  hub_port_state ports[USB_MAXCHILDREN];
};

namespace {

list_head hub_event_list = {&hub_event_list, &hub_event_list};
spinlock hub_event_lock;
waitqueue_head khubd_wait;
task_struct* khubd_task;
struct mutex usb_address0_mutex;

usb_hub* usb_hub_to_struct_hub(usb_device* hdev) {
  if (!hdev || !hdev->actconfig || !hdev->maxchild) return nullptr;
  return static_cast<usb_hub*>(usb_get_intfdata(hdev->actconfig->interface[0]));
}

int get_hub_descriptor(usb_device* hdev, void* data) {
  int ret = -EINVAL;
  for (int i = 0; i < 3; ++i) {
    ret = usb_control_msg(hdev, usb_rcvctrlpipe(hdev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN | USB_RT_HUB,
                          USB_DT_HUB << 8, 0, data, 15, USB_CTRL_GET_TIMEOUT);
    if (ret >= 9) return ret;
  }
  return -EINVAL;
}

int set_port_feature(usb_device* hdev, int port1, int feature) {
  return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_SET_FEATURE, USB_RT_PORT, static_cast<u16>(feature),
                         static_cast<u16>(port1), nullptr, 0, 1000);
}

int clear_port_feature(usb_device* hdev, int port1, int feature) {
  return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_PORT,
                         static_cast<u16>(feature), static_cast<u16>(port1), nullptr, 0, 1000);
}

// GET_STATUS of the hub (port 0) or of one of its ports, tried again while
// the hub times out or stalls: the bytes read or the error.
int get_status_retrying(usb_hub* hub, int port1, u8* buf) {
  u8 recipient = port1 ? USB_RT_PORT : USB_RT_HUB;
  int ret = -ETIMEDOUT;
  for (int i = 0; i < 5 && (ret == -ETIMEDOUT || ret == -EPIPE); ++i)
    ret = usb_control_msg(hub->hdev, usb_rcvctrlpipe(hub->hdev, 0), USB_REQ_GET_STATUS, USB_DIR_IN | recipient, 0,
                          static_cast<u16>(port1), buf, 4, USB_CTRL_GET_TIMEOUT);
  return ret;
}

int hub_port_status(usb_hub* hub, int port1, u16* status, u16* change) {
  u8* buf = static_cast<u8*>(kmalloc(4, GFP_NOIO));
  if (!buf) return -ENOMEM;
  mutex_lock(&hub->status_mutex);
  int ret = get_status_retrying(hub, port1, buf);
  if (ret < 4) {
    dev_err(hub->intfdev, "%s failed (err = %d)\n", "hub_port_status", ret);
    if (ret >= 0) ret = -EIO;
  } else {
    *status = usb_le16(buf);
    *change = usb_le16(buf + 2);
    ret = 0;
  }
  mutex_unlock(&hub->status_mutex);
  kfree(buf);
  return ret;
}

// The hub's own status and change words (local power, over-current).
int hub_hub_status(usb_hub* hub, u16* status, u16* change) {
  u8* buf = static_cast<u8*>(kzalloc(4, GFP_NOIO));
  if (!buf) return -ENOMEM;
  mutex_lock(&hub->status_mutex);
  int ret = get_status_retrying(hub, 0, buf);
  if (ret < 0) {
    dev_err(hub->intfdev, "%s failed (err = %d)\n", "hub_hub_status", ret);
  } else {
    *status = usb_le16(buf);
    *change = usb_le16(buf + 2);
    ret = 0;
  }
  mutex_unlock(&hub->status_mutex);
  kfree(buf);
  return ret;
}

int clear_hub_feature(usb_device* hdev, int feature) {
  return usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), USB_REQ_CLEAR_FEATURE, USB_RT_HUB, static_cast<u16>(feature),
                         0, nullptr, 0, 1000);
}

void kick_khubd(usb_hub* hub) {
  u32 flags = spin_lock_irqsave(&hub_event_lock);
  if (!hub->disconnected && list_empty(&hub->event_list)) {
    list_add_tail(&hub->event_list, &hub_event_list);
    kref_get(&hub->kref_);
    wake_up(&khubd_wait);
  }
  spin_unlock_irqrestore(&hub_event_lock, flags);
}

void hub_release(kref* k) {
  usb_hub* hub = container_of(k, usb_hub, kref_);
  usb_put_intf(to_usb_interface(hub->intfdev));
  kfree(hub);
}

void hub_irq(urb* u) {
  auto* hub = static_cast<usb_hub*>(u->context);
  int status = u->status;
  switch (status) {
    case -ENOENT:
    case -ECONNRESET:
    case -ESHUTDOWN:
      return;
    default:
      if (++hub->nerrors < 10 || hub->error) goto resubmit;
      hub->error = status;
      [[fallthrough]];
    case 0: {
      u32 bits = 0;
      for (u32 i = 0; i < u->actual_length; ++i) bits |= static_cast<u32>(hub->buffer[i]) << (i * 8);
      hub->event_bits[0] = bits;
      break;
    }
  }
  hub->nerrors = 0;
  kick_khubd(hub);
resubmit:
  if (hub->quiescing) return;
  int ret = usb_submit_urb(hub->status_urb, GFP_ATOMIC);
  if (ret != 0 && ret != -ENODEV && ret != -EPERM) dev_err(hub->intfdev, "resubmit --> %d\n", ret);
}

// Whether the port is meant to have power: a port without a port device
// (its registration failed) is powered like the others.
bool port_power_wanted(usb_hub* hub, int port1) {
  usb_port* port_dev = hub->ports[port1 - 1].port_dev;
  return !port_dev || port_dev->power_is_on;
}

// Switches every port's power as its port record says, whatever power
// switching the hub claims: a hub that gangs its ports or has none ignores
// the requests. Returns the power-good delay in ms, slept when asked.
u32 hub_power_on(usb_hub* hub, bool do_delay) {
  for (int port1 = 1; port1 <= hub->hdev->maxchild; ++port1) {
    if (port_power_wanted(hub, port1)) set_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
    else clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_POWER);
  }
  u32 pgood_delay = hub->descriptor->bPwrOn2PwrGood * 2u;
  if (pgood_delay < 100) pgood_delay = 100;
  if (do_delay) msleep(pgood_delay);
  return pgood_delay;
}

void set_port_led(usb_hub* hub, int port1, int selector) {
  set_port_feature(hub->hdev, (selector << 8) | port1, USB_PORT_FEAT_INDICATOR);
}

// Every 666 ms while some port blinks (or blinkenlights cycles): each
// blinking port moves to its next phase; an idle hub with blinkenlights
// moves its green cursor to the next port.
void led_work(work_struct* work) {
  usb_hub* hub = container_of(to_delayed_work(work), usb_hub, leds);
  usb_device* hdev = hub->hdev;
  if (hdev->state != USB_STATE_CONFIGURED || hub->quiescing) return;
  bool changed = false;
  int cursor = -1;
  for (int i = 0; i < hdev->maxchild; ++i) {
    int selector;
    u8 mode;
    switch (hub->indicator[i]) {
      case INDICATOR_CYCLE: cursor = i; selector = HUB_LED_AUTO; mode = INDICATOR_AUTO; break;
      case INDICATOR_GREEN_BLINK: selector = HUB_LED_GREEN; mode = INDICATOR_GREEN_BLINK_OFF; break;
      case INDICATOR_GREEN_BLINK_OFF: selector = HUB_LED_OFF; mode = INDICATOR_GREEN_BLINK; break;
      case INDICATOR_AMBER_BLINK: selector = HUB_LED_AMBER; mode = INDICATOR_AMBER_BLINK_OFF; break;
      case INDICATOR_AMBER_BLINK_OFF: selector = HUB_LED_OFF; mode = INDICATOR_AMBER_BLINK; break;
      case INDICATOR_ALT_BLINK: selector = HUB_LED_GREEN; mode = INDICATOR_ALT_BLINK_OFF; break;
      case INDICATOR_ALT_BLINK_OFF: selector = HUB_LED_AMBER; mode = INDICATOR_ALT_BLINK; break;
      default: continue;
    }
    if (selector != HUB_LED_AUTO) changed = true;
    set_port_led(hub, i + 1, selector);
    hub->indicator[i] = mode;
  }
  if (!changed && blinkenlights && hdev->maxchild > 0) {
    cursor = (cursor + 1) % hdev->maxchild;
    set_port_led(hub, cursor + 1, HUB_LED_GREEN);
    hub->indicator[cursor] = INDICATOR_CYCLE;
    // The cursor keeps the cycle going.
    changed = true;
  }
  if (changed) schedule_delayed_work(&hub->leds, msecs_to_jiffies(LED_CYCLE_PERIOD_MS));
}

// Starts a port blinking in that mode now (the enumeration's hints to the
// user: wrong port for this device).
void hub_port_blink(usb_hub* hub, int port1, u8 mode) {
  if (!hub->has_indicators) return;
  hub->indicator[port1 - 1] = mode;
  led_work(&hub->leds.work);
}

// How a hub is (re)started. Start-up runs in three stages so that the
// power-good and debounce delays are waited in delayed work, not slept in
// the probe: power the ports, scan them once power is good, and start
// taking events once their connect changes have settled.
enum hub_activation_type { HUB_INIT, HUB_INIT2, HUB_INIT3, HUB_POST_RESET };

constexpr u32 HUB_DEBOUNCE_SETTLE_MS = 100;

void hub_activate(usb_hub* hub, int type);

void hub_init_func(work_struct* work) {
  usb_hub* hub = container_of(to_delayed_work(work), usb_hub, init_work);
  hub_activate(hub, hub->init_stage);
}

void hub_schedule_stage(usb_hub* hub, int stage, u32 delay_ms) {
  hub->init_stage = stage;
  schedule_delayed_work(&hub->init_work, msecs_to_jiffies(delay_ms));
}

// Looks at one port after power-up or a reset: a port left enabled is
// turned off (its device is enumerated afresh), stale change bits are
// cleared, and every port with a device, or a device that is gone, is
// marked for khubd. Returns whether a change was cleared, so the caller
// lets the connection settle.
bool hub_scan_port(usb_hub* hub, int port1) {
  usb_device* hdev = hub->hdev;
  usb_device* child = hub->ports[port1 - 1].child;
  u32 bit = 1u << port1;
  u16 portstatus = 0, portchange = 0;
  if (hub_port_status(hub, port1, &portstatus, &portchange) < 0) portstatus = portchange = 0;
  if (portstatus & USB_PORT_STAT_ENABLE) {
    clear_port_feature(hdev, port1, USB_PORT_FEAT_ENABLE);
    portstatus &= static_cast<u16>(~USB_PORT_STAT_ENABLE);
  }
  bool need_debounce = false;
  if (portchange & USB_PORT_STAT_C_CONNECTION) {
    clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
    need_debounce = true;
  }
  if (portchange & USB_PORT_STAT_C_ENABLE) {
    clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
    need_debounce = true;
  }
  if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
    hub->removed_bits[0] &= ~bit;
  if (!child || child->state == USB_STATE_NOTATTACHED) {
    if (child || (portstatus & USB_PORT_STAT_CONNECTION)) hub->change_bits[0] |= bit;
  } else if (child->persist_enabled) {
    // The port is off now; with power on, khubd finds the device again.
    if (port_power_wanted(hub, port1)) hub->change_bits[0] |= bit;
  } else {
    usb_set_device_state(child, USB_STATE_NOTATTACHED);
    hub->change_bits[0] |= bit;
  }
  return need_debounce;
}

void hub_activate(usb_hub* hub, int type) {
  if (type == HUB_INIT) {
    hub_schedule_stage(hub, HUB_INIT2, hub_power_on(hub, false));
    return;
  }
  if (type == HUB_POST_RESET) hub_power_on(hub, true);
  if (type != HUB_INIT3) {
    bool need_debounce = false;
    for (int port1 = 1; port1 <= hub->hdev->maxchild; ++port1)
      if (hub_scan_port(hub, port1)) need_debounce = true;
    if (need_debounce) {
      if (type == HUB_INIT2) {
        hub_schedule_stage(hub, HUB_INIT3, HUB_DEBOUNCE_SETTLE_MS);
        return;
      }
      msleep(HUB_DEBOUNCE_SETTLE_MS);
    }
  }
  hub->quiescing = false;
  int status = usb_submit_urb(hub->status_urb, GFP_NOIO);
  if (status < 0) dev_err(hub->intfdev, "activate --> %d\n", status);
  if (hub->has_indicators && blinkenlights) schedule_delayed_work(&hub->leds, msecs_to_jiffies(LED_CYCLE_PERIOD_MS));
  kick_khubd(hub);
}

void hub_quiesce(usb_hub* hub) {
  // A start-up still in its stages stops here: the work may not touch a
  // hub that is being reset or goes away.
  cancel_delayed_work_sync(&hub->init_work);
  hub->quiescing = true;
  usb_kill_urb(hub->status_urb);
  if (hub->has_indicators) cancel_delayed_work_sync(&hub->leds);
  usb_hub_tt_flush(&hub->tt_storage);
}

constexpr u32 FULL_LOAD_MA = 500, UNIT_LOAD_MA = 100;
// Bit 0 of a device's GET_STATUS answer.
constexpr u16 USB_DEVICE_STATUS_SELF_POWERED = 0x0001;

// What each port may give: a root hub shares the controller's budget; a
// bus-powered hub has only what its own port gives it, so its ports get a
// unit load each; a self-powered one gives full load.
void hub_power_budget(usb_hub* hub, u16 devstatus) {
  usb_device* hdev = hub->hdev;
  hub->limited_power = false;
  if (!hdev->parent) {
    u32 budget = bus_to_hcd(hdev->bus)->power_budget;
    hdev->bus_mA = static_cast<u16>(budget ? budget : FULL_LOAD_MA * static_cast<u32>(hdev->maxchild));
    if (hdev->bus_mA >= FULL_LOAD_MA) {
      hub->mA_per_port = FULL_LOAD_MA;
    } else {
      hub->mA_per_port = hdev->bus_mA;
      hub->limited_power = true;
    }
  } else if (!(devstatus & USB_DEVICE_STATUS_SELF_POWERED)) {
    hub->limited_power = true;
    s32 left = static_cast<s32>(hdev->bus_mA) - hub->descriptor->bHubContrCurrent;
    if (left < hdev->maxchild * static_cast<s32>(UNIT_LOAD_MA))
      dev_warn(hub->intfdev, "insufficient power available to use all downstream ports\n");
    hub->mA_per_port = UNIT_LOAD_MA;
  } else {
    hub->mA_per_port = FULL_LOAD_MA;
  }
}

// After an enumeration on a hub with limited power: what its children
// draw against what it has. Only warned about; nothing is refused.
void hub_power_remaining(usb_hub* hub) {
  usb_device* hdev = hub->hdev;
  s32 remaining = static_cast<s32>(hdev->bus_mA) - hub->descriptor->bHubContrCurrent;
  for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
    usb_device* child = hub->ports[port1 - 1].child;
    if (!child) continue;
    s32 delta;
    if (child->actconfig)
      delta = child->actconfig->desc.bMaxPower * (child->speed == USB_SPEED_SUPER ? 8 : 2);
    else
      delta = child->speed == USB_SPEED_SUPER ? 150 : 100;
    if (delta > static_cast<s32>(hub->mA_per_port))
      dev_warn(&child->dev, "%dmA is over %umA budget for port %d!\n", delta, hub->mA_per_port, port1);
    remaining -= delta;
  }
  if (remaining < 0) dev_warn(hub->intfdev, "%dmA over power budget!\n", -remaining);
}

int hub_configure(usb_hub* hub, usb_endpoint_descriptor* endpoint) {
  usb_device* hdev = hub->hdev;
  hub->descriptor = reinterpret_cast<usb_hub_descriptor_header*>(hub->desc_buf);
  int ret = get_hub_descriptor(hdev, hub->desc_buf);
  if (ret < 0) {
    dev_err(hub->intfdev, "config failed, %s (err %d)\n", "can't read hub descriptor", ret);
    return ret;
  }
  if (hub->descriptor->bNbrPorts > USB_MAXCHILDREN) {
    dev_err(hub->intfdev, "config failed, %s (err %d)\n", "hub has too many ports!", -ENODEV);
    return -ENODEV;
  }
  hdev->maxchild = hub->descriptor->bNbrPorts;
  dev_info(hub->intfdev, "%d port%s detected\n", hdev->maxchild, hdev->maxchild == 1 ? "" : "s");
  // The hub's own translator serves the full- and low-speed devices on its
  // ports; hdev->tt stays the one upstream of the hub (set at enumeration).
  usb_hub_tt_init(&hub->tt_storage);
  switch (hdev->descriptor.bDeviceProtocol) {
    case 1: hub->tt_storage.hub = hdev; break;
    case 2: {
      int err = usb_set_interface(hdev, 0, 1);
      if (err) dev_err(hub->intfdev, "Using single TT (err %d)\n", err);
      else hub->tt_storage.multi = 1;
      hub->tt_storage.hub = hdev;
      break;
    }
    default: break;
  }
  {
    static const u32 think_ns[] = {666, 1332, 1998, 2664};
    u32 tt_bits = (usb_le16(hub->desc_buf + 3) >> 5) & 3;
    if (tt_bits || hdev->descriptor.bDeviceProtocol) hub->tt_storage.think_time = think_ns[tt_bits];
  }
  if (usb_le16(hub->desc_buf + 3) & HUB_CHAR_PORTIND) hub->has_indicators = true;
  u16 devstatus = 0;
  ret = usb_get_status(hdev, USB_RECIP_DEVICE, 0, &devstatus);
  if (ret < 2) {
    ret = ret < 0 ? ret : -EIO;
    dev_err(hub->intfdev, "config failed, %s (err %d)\n", "can't get hub status", ret);
    return ret;
  }
  hub_power_budget(hub, usb_le16(reinterpret_cast<u8*>(&devstatus)));
  if (usb_hcd* hcd = bus_to_hcd(hdev->bus); hcd->driver->update_hub_device) {
    ret = hcd->driver->update_hub_device(hcd, hdev, &hub->tt_storage, GFP_KERNEL);
    if (ret < 0) {
      dev_err(hub->intfdev, "config failed, %s (err %d)\n", "can't update HCD hub info", ret);
      return ret;
    }
  }
  {
    u16 hubstatus = 0, hubchange = 0;
    ret = hub_hub_status(hub, &hubstatus, &hubchange);
    if (ret < 0) {
      dev_err(hub->intfdev, "config failed, %s (err %d)\n", "can't get hub status", ret);
      return ret;
    }
  }
  u32 pipe = usb_rcvintpipe(hdev, static_cast<u32>(usb_endpoint_num(endpoint)));
  u32 maxp = usb_maxpacket(hdev, pipe, 0);
  if (maxp > sizeof hub->status_buf) maxp = sizeof hub->status_buf;
  hub->buffer = hub->status_buf;
  hub->status_urb = usb_alloc_urb(0, GFP_KERNEL);
  if (!hub->status_urb) return -ENOMEM;
  usb_fill_int_urb(hub->status_urb, hdev, pipe, hub->buffer, maxp, hub_irq, hub, endpoint->bInterval);
  if (hub->has_indicators && blinkenlights) hub->indicator[0] = INDICATOR_CYCLE;
  for (int port1 = 1; port1 <= hdev->maxchild; ++port1)
    if (usb_hub_create_port_device(hub, port1) < 0) dev_err(hub->intfdev, "couldn't create port%d device.\n", port1);
  usb_hub_adjust_deviceremovable(hdev, hub->desc_buf);
  hub_activate(hub, HUB_INIT);
  return 0;
}

int hub_probe(usb_interface* intf, const usb_device_id* id) {
  usb_host_interface* desc = intf->cur_altsetting;
  usb_device* hdev = interface_to_usbdev(intf);
  if (hdev->level == 6) {
    dev_err(&intf->dev, "Unsupported bus topology: hub nested too deep\n");
    return -E2BIG;
  }
  if ((desc->desc.bInterfaceSubClass != 0 && desc->desc.bInterfaceSubClass != 1) || desc->desc.bNumEndpoints != 1 ||
      !usb_endpoint_xfer_int(&desc->endpoint[0].desc) || !usb_endpoint_dir_in(&desc->endpoint[0].desc)) {
    dev_err(&intf->dev, "bad descriptor, ignoring hub\n");
    return -EIO;
  }
  dev_info(&intf->dev, "USB hub found\n");
  auto* hub = static_cast<usb_hub*>(kzalloc(sizeof(usb_hub), GFP_KERNEL));
  if (!hub) return -ENOMEM;
  kref_init(&hub->kref_);
  mutex_init(&hub->status_mutex);
  INIT_LIST_HEAD(&hub->event_list);
  INIT_DELAYED_WORK(&hub->leds, led_work);
  INIT_DELAYED_WORK(&hub->init_work, hub_init_func);
  hub->intfdev = &intf->dev;
  hub->hdev = hdev;
  usb_set_intfdata(intf, hub);
  usb_get_intf(intf);
  if (hdev->speed == USB_SPEED_HIGH) ++highspeed_hubs;
  if (id->driver_info & HUB_QUIRK_CHECK_PORT_AUTOSUSPEND) hub->quirk_check_port_auto_suspend = true;
  if (hub_configure(hub, &desc->endpoint[0].desc) >= 0) return 0;
  if (hdev->speed == USB_SPEED_HIGH) --highspeed_hubs;
  usb_set_intfdata(intf, nullptr);
  hdev->maxchild = 0;
  usb_free_urb(hub->status_urb);
  kref_put(&hub->kref_, hub_release);
  return -ENODEV;
}

void hub_disconnect(usb_interface* intf) {
  auto* hub = static_cast<usb_hub*>(usb_get_intfdata(intf));
  usb_device* hdev = interface_to_usbdev(intf);
  u32 flags = spin_lock_irqsave(&hub_event_lock);
  if (!list_empty(&hub->event_list)) {
    list_del_init(&hub->event_list);
    kref_put(&hub->kref_, hub_release);
  }
  hub->disconnected = true;
  spin_unlock_irqrestore(&hub_event_lock, flags);
  hub->error = 0;
  hub_quiesce(hub);
  // Children left behind (the hub unbound without a disconnect) go now.
  for (int port1 = 1; port1 <= hdev->maxchild; ++port1)
    if (hub->ports[port1 - 1].child) usb_disconnect(&hub->ports[port1 - 1].child);
  // Clears owed for the children's endpoints go out (or fail) before the
  // translator's memory goes with the hub.
  usb_hub_tt_flush(&hub->tt_storage);
  usb_set_intfdata(intf, nullptr);
  for (int port1 = 1; port1 <= hdev->maxchild; ++port1) usb_hub_remove_port_device(hub, port1);
  hdev->maxchild = 0;
  if (hdev->speed == USB_SPEED_HIGH) --highspeed_hubs;
  usb_free_urb(hub->status_urb);
  kref_put(&hub->kref_, hub_release);
}

// ---- Port operations --------------------------------------------------------------

int hub_port_disable(usb_hub* hub, int port1, int set_state) {
  usb_device* udev = hub->ports[port1 - 1].child;
  int ret = 0;
  if (hub->hdev->state != USB_STATE_NOTATTACHED) ret = clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_ENABLE);
  if (udev && set_state) usb_set_device_state(udev, USB_STATE_NOTATTACHED);
  if (ret && ret != -ENODEV) dev_err(hub->intfdev, "cannot disable port %d (err = %d)\n", port1, ret);
  return ret;
}

int hub_port_debounce(usb_hub* hub, int port1, bool must_be_connected) {
  int stable_time = 0;
  u16 portchange = 0, portstatus = 0;
  u32 connection = 0xffff;
  for (int total_time = 0;; total_time += HUB_DEBOUNCE_STEP) {
    int ret = hub_port_status(hub, port1, &portstatus, &portchange);
    if (ret < 0) return ret;
    if (!(portchange & USB_PORT_STAT_C_CONNECTION) && (portstatus & USB_PORT_STAT_CONNECTION) == connection) {
      if (!must_be_connected || connection == USB_PORT_STAT_CONNECTION) {
        stable_time += HUB_DEBOUNCE_STEP;
        if (stable_time >= HUB_DEBOUNCE_STABLE) break;
      }
    } else {
      stable_time = 0;
      connection = portstatus & USB_PORT_STAT_CONNECTION;
    }
    if (portchange & USB_PORT_STAT_C_CONNECTION) clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_CONNECTION);
    if (total_time >= HUB_DEBOUNCE_TIMEOUT) break;
    msleep(HUB_DEBOUNCE_STEP);
  }
  if (stable_time < HUB_DEBOUNCE_STABLE) return -ETIMEDOUT;
  return portstatus;
}

int hub_port_wait_reset(usb_hub* hub, int port1, usb_device* udev, u32 delay) {
  for (u32 delay_time = 0; delay_time < HUB_RESET_TIMEOUT; delay_time += delay) {
    msleep(delay);
    u16 portstatus = 0, portchange = 0;
    int ret = hub_port_status(hub, port1, &portstatus, &portchange);
    if (ret < 0) return ret;
    if (!(portstatus & USB_PORT_STAT_RESET)) {
      if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION)) return -ENOTCONN;
      if (!(portstatus & USB_PORT_STAT_ENABLE)) return -EBUSY;
      if (udev) {
        if (portstatus & USB_PORT_STAT_HIGH_SPEED) udev->speed = USB_SPEED_HIGH;
        else if (portstatus & USB_PORT_STAT_LOW_SPEED) udev->speed = USB_SPEED_LOW;
        else udev->speed = USB_SPEED_FULL;
      }
      return 0;
    }
    if (delay_time >= 2 * HUB_SHORT_RESET_TIME) delay = HUB_LONG_RESET_TIME;
  }
  return -EBUSY;
}

int hub_port_reset(usb_hub* hub, int port1, usb_device* udev, u32 delay) {
  down_read(&ehci_cf_port_reset_rwsem);
  int status = -ENODEV;
  for (int i = 0; i < PORT_RESET_TRIES; ++i) {
    status = set_port_feature(hub->hdev, port1, USB_PORT_FEAT_RESET);
    if (status) {
      dev_err(hub->intfdev, "cannot %sreset port %d (err = %d)\n", "", port1, status);
    } else {
      status = hub_port_wait_reset(hub, port1, udev, delay);
      if (status && status != -ENOTCONN && status != -ENODEV)
        dev_printk(KERN_DEBUG, hub->intfdev, "port_wait_reset: err = %d\n", status);
    }
    if (status == 0 || status == -ENOTCONN || status == -ENODEV) {
      if (status == 0) {
        msleep(10 + 40);
        if (udev) {
          udev->devnum = 0;
          // The controller forgets what it kept of the device; whether
          // it managed to does not change the reset's outcome.
          usb_hcd* hcd = bus_to_hcd(udev->bus);
          if (hcd->driver->reset_device) hcd->driver->reset_device(hcd, udev);
        }
      }
      clear_port_feature(hub->hdev, port1, USB_PORT_FEAT_C_RESET);
      if (udev) usb_set_device_state(udev, status ? USB_STATE_NOTATTACHED : USB_STATE_DEFAULT);
      goto done;
    }
    delay = HUB_LONG_RESET_TIME;
  }
  dev_err(hub->intfdev, "Cannot enable port %i.  Maybe the USB cable is bad?\n", port1);
done:
  up_read(&ehci_cf_port_reset_rwsem);
  return status;
}

void usb_ep0_reinit(usb_device* udev) {
  usb_disable_endpoint(udev, 0 + USB_DIR_IN, true);
  usb_disable_endpoint(udev, 0 + USB_DIR_OUT, true);
  usb_enable_endpoint(udev, &udev->ep0, true);
}

// A controller that keeps device state of its own addresses the device
// itself; otherwise the core sends SET_ADDRESS.
int hub_set_address(usb_device* udev, int devnum) {
  const hc_driver* driver = bus_to_hcd(udev->bus)->driver;
  if (!driver->address_device && devnum <= 1) return -EINVAL;
  if (udev->state == USB_STATE_ADDRESS) return 0;
  if (udev->state != USB_STATE_DEFAULT) return -EINVAL;
  int retval = driver->address_device
                   ? driver->address_device(bus_to_hcd(udev->bus), udev)
                   : usb_control_msg(udev, usb_sndaddr0pipe(), USB_REQ_SET_ADDRESS, 0, static_cast<u16>(devnum), 0,
                                     nullptr, 0, USB_CTRL_SET_TIMEOUT);
  if (retval == 0) {
    udev->devnum = devnum;
    usb_set_device_state(udev, USB_STATE_ADDRESS);
    usb_ep0_reinit(udev);
  }
  return retval;
}

// Link power management: a high-speed device says so in its USB 2.0
// extension; others need the SuperSpeed exit latencies, and a parent that
// has them too.
static bool usb_device_supports_lpm(usb_device* udev) {
  if (udev->speed == USB_SPEED_HIGH) return udev->bos->ext_cap && (udev->bos->ext_cap->bmAttributes & USB_LPM_SUPPORT);
  if (!udev->bos->ss_cap) {
    dev_warn(&udev->dev, "No LPM exit latency info found.  Power management will be impacted.\n");
    return false;
  }
  if (udev->parent && udev->parent->lpm_capable) return true;
  dev_warn(&udev->dev, "Parent hub missing LPM exit latency info.  Power management will be impacted.\n");
  return false;
}

// Devices of USB 2.01 and later describe their capabilities in a BOS set;
// a reset reads it afresh.
static void hub_read_bos(usb_device* udev) {
  usb_release_bos_descriptor(udev);
  udev->lpm_capable = false;
  if (udev->wusb || udev->descriptor.bcdUSB < 0x0201) return;
  if (usb_get_bos_descriptor(udev) == 0) udev->lpm_capable = usb_device_supports_lpm(udev);
}

int hub_port_init(usb_hub* hub, usb_device* udev, int port1, int retry_counter) {
  usb_device* hdev = hub->hdev;
  usb_hcd* hcd = bus_to_hcd(hdev->bus);
  int devnum = udev->devnum;
  int retval = -ENODEV;
  int oldspeed = udev->speed;
  u32 delay = hdev->parent ? HUB_SHORT_RESET_TIME : HUB_ROOT_RESET_TIME;
  if (oldspeed == USB_SPEED_LOW) delay = HUB_LONG_RESET_TIME;
  mutex_lock(&usb_address0_mutex);
  retval = hub_port_reset(hub, port1, udev, delay);
  if (retval < 0) goto fail;
  retval = -ENODEV;
  if (oldspeed != USB_SPEED_UNKNOWN && oldspeed != udev->speed) goto fail;
  switch (udev->speed) {
    case USB_SPEED_HIGH:
    case USB_SPEED_FULL: udev->ep0.desc.wMaxPacketSize = 64; break;
    case USB_SPEED_LOW: udev->ep0.desc.wMaxPacketSize = 8; break;
    default: goto fail;
  }
  dev_info(&udev->dev, "%s %s USB device number %d using %s\n", udev->config ? "reset" : "new",
           usb_speed_string(udev->speed), devnum, hcd->driver->description);
  if (hdev->tt) {
    udev->tt = hdev->tt;
    udev->ttport = hdev->ttport;
  } else if (udev->speed != USB_SPEED_HIGH && hdev->speed == USB_SPEED_HIGH) {
    if (!hub->tt_storage.hub) {
      dev_err(&udev->dev, "parent hub has no TT\n");
      retval = -EINVAL;
      goto fail;
    }
    udev->tt = &hub->tt_storage;
    udev->ttport = port1;
  }
  for (int i = 0; i < GET_DESCRIPTOR_TRIES; (++i, msleep(100))) {
    bool new_scheme = usb_enumeration_uses_new_scheme(hcd, retry_counter);
    if (new_scheme) {
      auto* buf = static_cast<u8*>(kmalloc(64, GFP_NOIO));
      if (!buf) {
        retval = -ENOMEM;
        continue;
      }
      int r = 0;
      for (int j = 0; j < 3; ++j) {
        buf[7] = 0;
        r = usb_control_msg(udev, usb_rcvaddr0pipe(), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, USB_DT_DEVICE << 8, 0, buf,
                            64, initial_descriptor_timeout);
        if ((buf[7] == 8 || buf[7] == 16 || buf[7] == 32 || buf[7] == 64 || buf[7] == 255) && buf[1] == USB_DT_DEVICE &&
            r > 0) {
          r = 0;
          break;
        }
        if (r == 0) r = -EPROTO;
      }
      udev->descriptor.bMaxPacketSize0 = buf[7];
      kfree(buf);
      retval = hub_port_reset(hub, port1, udev, delay);
      if (retval < 0) goto fail;
      if (oldspeed != USB_SPEED_UNKNOWN && oldspeed != udev->speed) {
        retval = -ENODEV;
        goto fail;
      }
      if (r) {
        if (r != -ENODEV) dev_err(&udev->dev, "device descriptor read/64, error %d\n", r);
        retval = -EMSGSIZE;
        continue;
      }
    }
    for (int j = 0; j < SET_ADDRESS_TRIES; ++j) {
      retval = hub_set_address(udev, devnum);
      if (retval >= 0) break;
      msleep(200);
    }
    if (retval < 0) {
      if (retval != -ENODEV) dev_err(&udev->dev, "device not accepting address %d, error %d\n", devnum, retval);
      goto fail;
    }
    msleep(10);
    if (new_scheme) break;
    retval = usb_get_device_descriptor(udev, 8);
    if (retval < 8) {
      if (retval != -ENODEV) dev_err(&udev->dev, "device descriptor read/8, error %d\n", retval);
      if (retval >= 0) retval = -EMSGSIZE;
    } else {
      retval = 0;
      break;
    }
  }
  if (retval) goto fail;
  {
    u32 i = udev->descriptor.bMaxPacketSize0 == 0xff ? 512 : udev->descriptor.bMaxPacketSize0;
    if (udev->ep0.desc.wMaxPacketSize != i) {
      if (udev->speed == USB_SPEED_LOW || !(i == 8 || i == 16 || i == 32 || i == 64)) {
        dev_err(&udev->dev, "Invalid ep0 maxpacket: %d\n", i);
        retval = -EMSGSIZE;
        goto fail;
      }
      if (udev->speed != USB_SPEED_FULL) dev_warn(&udev->dev, "Using ep0 maxpacket: %d\n", i);
      udev->ep0.desc.wMaxPacketSize = static_cast<u16>(i);
      usb_ep0_reinit(udev);
    }
  }
  retval = usb_get_device_descriptor(udev, USB_DT_DEVICE_SIZE);
  if (retval < static_cast<int>(USB_DT_DEVICE_SIZE)) {
    if (retval != -ENODEV) dev_err(&udev->dev, "device descriptor read/all, error %d\n", retval);
    if (retval >= 0) retval = -ENOMSG;
    goto fail;
  }
  usb_detect_quirks(udev);
  hub_read_bos(udev);
  {
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->update_device) hcd->driver->update_device(hcd, udev);
  }
  retval = 0;
fail:
  if (retval) {
    hub_port_disable(hub, port1, 0);
    udev->devnum = devnum;
  }
  mutex_unlock(&usb_address0_mutex);
  return retval;
}

// A bus-powered hub on a port that gives only a unit load cannot power
// its own ports: refused (-ENOTCONN), with the port blinking amber. A
// high-speed device running at full speed, while a high-speed hub is
// there to take it, is only told so, with the port blinking green.
int hub_check_new_device(usb_hub* hub, usb_device* udev, int port1) {
  if (udev->descriptor.bDeviceClass == USB_CLASS_HUB && udev->bus_mA <= UNIT_LOAD_MA) {
    u16 devstat = 0;
    int ret = usb_get_status(udev, USB_RECIP_DEVICE, 0, &devstat);
    if (ret < 2) return ret < 0 ? ret : -EIO;
    if (!(usb_le16(reinterpret_cast<u8*>(&devstat)) & USB_DEVICE_STATUS_SELF_POWERED)) {
      dev_err(&udev->dev, "can't connect bus-powered hub to this port\n");
      hub_port_blink(hub, port1, INDICATOR_AMBER_BLINK);
      return -ENOTCONN;
    }
  }
  if (udev->descriptor.bcdUSB >= 0x0200 && udev->speed == USB_SPEED_FULL && highspeed_hubs != 0) {
    auto* qual = static_cast<u8*>(kmalloc(10, GFP_KERNEL));
    if (qual && usb_get_descriptor(udev, USB_DT_DEVICE_QUALIFIER, 0, qual, 10) == 10) {
      dev_info(&udev->dev, "not running at top speed; connect to a high speed hub\n");
      hub_port_blink(hub, port1, INDICATOR_GREEN_BLINK);
    }
    kfree(qual);
  }
  return 0;
}

void hub_port_connect_change(usb_hub* hub, int port1, u16 portstatus, u16 portchange) {
  usb_device* hdev = hub->hdev;
  usb_hcd* hcd = bus_to_hcd(hdev->bus);
  usb_device* udev = hub->ports[port1 - 1].child;
  int status = -ENODEV;
  if (hub->has_indicators) {
    set_port_led(hub, port1, HUB_LED_AUTO);
    hub->indicator[port1 - 1] = INDICATOR_AUTO;
  }
  if ((portstatus & USB_PORT_STAT_CONNECTION) && udev && udev->state != USB_STATE_NOTATTACHED) {
    if (portstatus & USB_PORT_STAT_ENABLE) {
      hub->change_bits[0] &= ~(1u << port1);
      return;
    }
  }
  if (udev) usb_disconnect(&hub->ports[port1 - 1].child);
  hub->change_bits[0] &= ~(1u << port1);
  if (!(portstatus & USB_PORT_STAT_CONNECTION) || (portchange & USB_PORT_STAT_C_CONNECTION))
    hub->removed_bits[0] &= ~(1u << port1);
  if (portchange & (USB_PORT_STAT_C_CONNECTION | USB_PORT_STAT_C_ENABLE)) {
    int s = hub_port_debounce(hub, port1, false);
    if (s < 0) {
      dev_err(hub->intfdev, "connect-debounce failed, port %d disabled\n", port1);
      portstatus &= ~USB_PORT_STAT_CONNECTION;
    } else {
      portstatus = static_cast<u16>(s);
    }
  }
  if (!(portstatus & USB_PORT_STAT_CONNECTION) || (hub->removed_bits[0] & (1u << port1))) {
    // A hub that switches power (ganged or per port) may have cut it.
    if ((usb_le16(hub->desc_buf + 3) & HUB_CHAR_LPSM) < 2 && !(portstatus & USB_PORT_STAT_POWER))
      set_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
    if (portstatus & USB_PORT_STAT_ENABLE) goto done;
    return;
  }
  for (int i = 0; i < usb_port_init_tries(); ++i) {
    udev = usb_alloc_dev(hdev, hdev->bus, static_cast<u32>(port1));
    if (!udev) {
      dev_err(hub->intfdev, "couldn't allocate port %d usb_device\n", port1);
      goto done;
    }
    usb_set_device_state(udev, USB_STATE_POWERED);
    udev->bus_mA = static_cast<u16>(hub->mA_per_port);
    udev->level = static_cast<u8>(hdev->level + 1);
    udev->speed = USB_SPEED_UNKNOWN;
    usb_choose_address(udev);
    if (udev->devnum <= 0) {
      status = -ENOTCONN;
      goto loop;
    }
    status = hub_port_init(hub, udev, port1, i);
    if (status < 0) goto loop;
    // Some devices need time after their descriptor was read before they
    // take further requests.
    if (udev->quirks & QUIRK_DELAY_INIT) msleep(1000);
    status = hub_check_new_device(hub, udev, port1);
    if (status) goto loop_disable;
    {
      u32 flags = spin_lock_irqsave(&device_state_lock);
      if (hdev->state == USB_STATE_NOTATTACHED) status = -ENOTCONN;
      else hub->ports[port1 - 1].child = udev;
      spin_unlock_irqrestore(&device_state_lock, flags);
    }
    if (!status) {
      status = usb_new_device(udev);
      if (status) {
        u32 flags = spin_lock_irqsave(&device_state_lock);
        hub->ports[port1 - 1].child = nullptr;
        spin_unlock_irqrestore(&device_state_lock, flags);
      }
    }
    if (status) goto loop_disable;
    if (hub->limited_power) hub_power_remaining(hub);
    return;
  loop_disable:
    hub_port_disable(hub, port1, 1);
  loop:
    usb_ep0_reinit(udev);
    usb_release_address(udev);
    if (hcd->driver->free_dev && udev->parent) hcd->driver->free_dev(hcd, udev);
    usb_put_dev(udev);
    if (status == -ENOTCONN || status == -ENOTSUPP) break;
  }
  if (hub->hdev->parent || !hcd->driver->port_handed_over || !hcd->driver->port_handed_over(hcd, port1))
    dev_err(hub->intfdev, "unable to enumerate USB device on port %d\n", port1);
done:
  hub_port_disable(hub, port1, 1);
  if (hcd->driver->relinquish_port && !hub->hdev->parent) hcd->driver->relinquish_port(hcd, port1);
}

// A change of the hub's own status: a local power supply that came or went
// decides whether the ports may draw full power; after an over-current the
// ports are powered again once the hub has had time to recover.
void hub_status_change(usb_hub* hub) {
  usb_device* hdev = hub->hdev;
  u16 hubstatus = 0, hubchange = 0;
  if (hub_hub_status(hub, &hubstatus, &hubchange) < 0) {
    dev_err(hub->intfdev, "get_hub_status failed\n");
    return;
  }
  if (hubchange & HUB_CHANGE_LOCAL_POWER) {
    dev_printk(KERN_DEBUG, hub->intfdev, "power change\n");
    clear_hub_feature(hdev, C_HUB_LOCAL_POWER);
    hub->limited_power = hubstatus & HUB_STATUS_LOCAL_POWER;
  }
  if (hubchange & HUB_CHANGE_OVERCURRENT) {
    dev_printk(KERN_DEBUG, hub->intfdev, "over-current change\n");
    clear_hub_feature(hdev, C_HUB_OVER_CURRENT);
    msleep(500);
    hub_power_on(hub, true);
    if (hub_hub_status(hub, &hubstatus, &hubchange) == 0 && (hubstatus & HUB_STATUS_OVERCURRENT))
      dev_err(hub->intfdev, "over-current condition\n");
  }
}

void hub_events() {
  for (;;) {
    u32 flags = spin_lock_irqsave(&hub_event_lock);
    if (list_empty(&hub_event_list)) {
      spin_unlock_irqrestore(&hub_event_lock, flags);
      break;
    }
    usb_hub* hub = list_entry(hub_event_list.next, usb_hub, event_list);
    list_del_init(&hub->event_list);
    // The hub device stays while its events are served, even when it is
    // disconnected meanwhile.
    usb_device* hdev = usb_get_dev(hub->hdev);
    spin_unlock_irqrestore(&hub_event_lock, flags);
    usb_lock_device(hdev);
    if (hub->disconnected) goto loop;
    if (hdev->state == USB_STATE_NOTATTACHED) {
      hub->error = -ENODEV;
      // Everything below a dead hub goes.
      for (int port1 = 1; port1 <= hdev->maxchild; ++port1)
        if (hub->ports[port1 - 1].child) usb_disconnect(&hub->ports[port1 - 1].child);
      goto loop;
    }
    for (int port1 = 1; port1 <= hdev->maxchild; ++port1) {
      bool connect_change = hub->change_bits[0] & (1u << port1);
      u32 bit = 1u << port1;
      // A reset in place owns the port until it is done.
      if (hub->busy_bits[0] & bit) continue;
      bool wakeup_change = __atomic_fetch_and(&hub->wakeup_bits[0], ~bit, __ATOMIC_ACQ_REL) & bit;
      if (!(hub->event_bits[0] & bit) && !connect_change && !wakeup_change) continue;
      hub->event_bits[0] &= ~bit;
      u16 portstatus = 0, portchange = 0;
      if (hub_port_status(hub, port1, &portstatus, &portchange) < 0) continue;
      if (portchange & USB_PORT_STAT_C_CONNECTION) {
        clear_port_feature(hdev, port1, USB_PORT_FEAT_C_CONNECTION);
        connect_change = true;
      }
      if (portchange & USB_PORT_STAT_C_ENABLE) {
        clear_port_feature(hdev, port1, USB_PORT_FEAT_C_ENABLE);
        // A port the hub turned off under a live device: try it again.
        if (!(portstatus & USB_PORT_STAT_ENABLE) && !connect_change && hub->ports[port1 - 1].child) {
          dev_err(hub->intfdev, "port %i disabled by hub (EMI?), re-enabling...\n", port1);
          connect_change = true;
        }
      }
      // A port that left suspend by itself: its device woke up. Resuming
      // devices is not built, so a child only has its lock passed through;
      // a port without one is switched off.
      if (portchange & USB_PORT_STAT_C_SUSPEND) {
        clear_port_feature(hdev, port1, USB_PORT_FEAT_C_SUSPEND);
        if (usb_device* child = hub->ports[port1 - 1].child) {
          msleep(10);
          usb_lock_device(child);
          usb_unlock_device(child);
        } else {
          hub_port_disable(hub, port1, 1);
        }
      }
      if (portchange & USB_PORT_STAT_C_OVERCURRENT) {
        dev_printk(KERN_DEBUG, hub->intfdev, "over-current change on port %d\n", port1);
        clear_port_feature(hdev, port1, USB_PORT_FEAT_C_OVER_CURRENT);
        msleep(100);
        hub_power_on(hub, true);
        hub_port_status(hub, port1, &portstatus, &portchange);
        if (portstatus & USB_PORT_STAT_OVERCURRENT) dev_err(hub->intfdev, "over-current condition on port %d\n", port1);
      }
      if (portchange & USB_PORT_STAT_C_RESET) clear_port_feature(hdev, port1, USB_PORT_FEAT_C_RESET);
      if (connect_change) hub_port_connect_change(hub, port1, portstatus, portchange);
    }
    if (hub->event_bits[0] & 1u) {
      hub->event_bits[0] &= ~1u;
      hub_status_change(hub);
    }
  loop:
    usb_unlock_device(hdev);
    usb_put_dev(hdev);
    kref_put(&hub->kref_, hub_release);
  }
}

// Whether a hub waits for the thread; the list changes under its lock on
// the other CPU.
bool hub_events_pending() {
  u32 flags = spin_lock_irqsave(&hub_event_lock);
  bool pending = !list_empty(&hub_event_list);
  spin_unlock_irqrestore(&hub_event_lock, flags);
  return pending;
}

int hub_thread(void*) {
  do {
    hub_events();
    wait_event_interruptible(&khubd_wait, [] { return hub_events_pending() || kthread_should_stop(); });
  } while (!kthread_should_stop() || hub_events_pending());
  return 0;
}

const usb_device_id hub_id_table[] = {
    {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_CLASS,
     .idVendor = USB_VENDOR_GENESYS_LOGIC,
     .bInterfaceClass = USB_CLASS_HUB,
     .driver_info = HUB_QUIRK_CHECK_PORT_AUTOSUSPEND},
    {.match_flags = USB_DEVICE_ID_MATCH_DEV_CLASS, .bDeviceClass = USB_CLASS_HUB},
    {.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = USB_CLASS_HUB},
    {},
};

int hub_pre_reset(usb_interface* intf) {
  hub_quiesce(static_cast<usb_hub*>(usb_get_intfdata(intf)));
  return 0;
}

int hub_post_reset(usb_interface* intf) {
  hub_activate(static_cast<usb_hub*>(usb_get_intfdata(intf)), HUB_POST_RESET);
  return 0;
}

// usbfs's request for the hub's ports: the port count, then the device
// number on each port (0 for none).
constexpr u32 USBDEVFS_HUB_PORTINFO = 0x40805513;  // read, 'U' 19, 128 bytes
int hub_ioctl(usb_interface* intf, u32 code, void* user_data) {
  if (code != USBDEVFS_HUB_PORTINFO) return -ENOSYS;
  usb_device* hdev = interface_to_usbdev(intf);
  usb_hub* hub = usb_hub_to_struct_hub(hdev);
  auto* info = static_cast<u8*>(user_data);  // 128 bytes: count, then 127 device numbers
  u32 flags = spin_lock_irqsave(&device_state_lock);
  int nports = hdev->devnum <= 0 || !hub ? 0 : (hdev->maxchild < 127 ? hdev->maxchild : 127);
  info[0] = static_cast<u8>(nports);
  for (int i = 0; i < nports; ++i) {
    usb_device* child = hub->ports[i].child;
    info[i + 1] = child ? static_cast<u8>(child->devnum) : 0;
  }
  spin_unlock_irqrestore(&device_state_lock, flags);
  return nports + 1;
}

usb_driver hub_driver = {
    .name = "hub",
    .probe = hub_probe,
    .disconnect = hub_disconnect,
    .unlocked_ioctl = hub_ioctl,
    .suspend = nullptr,
    .resume = nullptr,
    .reset_resume = nullptr,
    .pre_reset = hub_pre_reset,
    .post_reset = hub_post_reset,
    .id_table = hub_id_table,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = false,
    .supports_autosuspend = true,
    .disable_hub_initiated_lpm = false,
    .soft_unbind = false,
};

}  // namespace

u16 usb_maxpacket(usb_device* udev, u32 pipe, int is_out) {
  usb_host_endpoint* ep = (is_out ? udev->ep_out : udev->ep_in)[usb_pipeendpoint(pipe)];
  return ep ? static_cast<u16>(ep->desc.wMaxPacketSize & 0x7ff) : 0;
}

usb_device* usb_hub_find_child(usb_device* hdev, int port1) {
  usb_hub* hub = usb_hub_to_struct_hub(hdev);
  if (!hub || port1 < 1 || port1 > hdev->maxchild) return nullptr;
  return hub->ports[port1 - 1].child;
}

usb_device** usb_hub_child_slot(usb_device* hdev, int port1) {
  usb_hub* hub = usb_hub_to_struct_hub(hdev);
  if (!hub || port1 < 1 || port1 > hdev->maxchild) return nullptr;
  return &hub->ports[port1 - 1].child;
}

// The owner slot of hdev's port port1: -ENODEV when the hub is gone,
// -EINVAL for a port it does not have.
static int find_port_owner(usb_device* hdev, u32 port1, void*** owner) {
  if (hdev->state == USB_STATE_NOTATTACHED) return -ENODEV;
  usb_hub* hub = usb_hub_to_struct_hub(hdev);
  if (!hub || port1 == 0 || port1 > static_cast<u32>(hdev->maxchild)) return -EINVAL;
  *owner = &hub->ports[port1 - 1].port_owner;
  return 0;
}

int usb_hub_set_port_power(usb_device* hdev, int port1, bool on) {
  usb_hub* hub = usb_hub_to_struct_hub(hdev);
  if (!hub || port1 < 1 || port1 > hdev->maxchild) return -EINVAL;
  int ret = on ? set_port_feature(hdev, port1, USB_PORT_FEAT_POWER)
               : clear_port_feature(hdev, port1, USB_PORT_FEAT_POWER);
  usb_port* port_dev = hub->ports[port1 - 1].port_dev;
  if (!ret && port_dev) port_dev->power_is_on = on;
  return ret;
}

int usb_hub_claim_port(usb_device* hdev, u32 port1, void* owner) {
  void** slot;
  int rc = find_port_owner(hdev, port1, &slot);
  if (rc) return rc;
  if (*slot) return -EBUSY;
  *slot = owner;
  return 0;
}

int usb_hub_release_port(usb_device* hdev, u32 port1, void* owner) {
  void** slot;
  int rc = find_port_owner(hdev, port1, &slot);
  if (rc) return rc;
  if (*slot != owner) return -ENOENT;
  *slot = nullptr;
  return 0;
}

void usb_hub_release_all_ports(usb_device* hdev, void* owner) {
  usb_hub* hub = usb_hub_to_struct_hub(hdev);
  if (!hub) return;
  for (int port1 = 1; port1 <= hdev->maxchild; ++port1)
    if (hub->ports[port1 - 1].port_owner == owner) hub->ports[port1 - 1].port_owner = nullptr;
}

bool usb_device_is_owned(usb_device* udev) {
  if (udev->state == USB_STATE_NOTATTACHED || !udev->parent) return false;
  usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
  return hub && udev->portnum >= 1 && udev->portnum <= udev->parent->maxchild &&
         hub->ports[udev->portnum - 1].port_owner != nullptr;
}

device* usb_hub_intfdev(usb_hub* hub) { return hub->intfdev; }
usb_port** usb_hub_port_slot(usb_hub* hub, int port1) { return &hub->ports[port1 - 1].port_dev; }

bool usb_hub_checks_port_auto_suspend(usb_device* hdev) {
  usb_hub* hub = usb_hub_to_struct_hub(hdev);
  return hub && hub->quirk_check_port_auto_suspend;
}

void usb_kick_khubd(usb_device* hdev) {
  usb_hub* hub = usb_hub_to_struct_hub(hdev);
  if (hub) kick_khubd(hub);
}

void usb_wakeup_notification(usb_device* hdev, u32 port1) {
  usb_hub* hub = hdev ? usb_hub_to_struct_hub(hdev) : nullptr;
  if (!hub) return;
  __atomic_fetch_or(&hub->wakeup_bits[0], 1u << port1, __ATOMIC_ACQ_REL);
  kick_khubd(hub);
}

usb_port* usb_hub_port_device(usb_device* hdev, int port1) {
  usb_hub* hub = usb_hub_to_struct_hub(hdev);
  if (!hub || port1 < 1 || port1 > hdev->maxchild) return nullptr;
  return hub->ports[port1 - 1].port_dev;
}

void usb_set_hub_port_connect_type(usb_device* hdev, int port1, usb_port_connect_type type) {
  if (usb_port* port_dev = usb_hub_port_device(hdev, port1)) port_dev->connect_type = type;
}

usb_port_connect_type usb_get_hub_port_connect_type(usb_device* hdev, int port1) {
  usb_port* port_dev = usb_hub_port_device(hdev, port1);
  return port_dev ? port_dev->connect_type : USB_PORT_CONNECT_TYPE_UNKNOWN;
}

// Ports wired to a device inside the box are marked non-removable in a hub
// descriptor (USB 2.0 layout: the DeviceRemovable bitmap from byte 7, bit n
// for port n).
void usb_hub_adjust_deviceremovable(usb_device* hdev, u8* desc) {
  for (int port1 = 1; port1 <= hdev->maxchild; ++port1)
    if (usb_get_hub_port_connect_type(hdev, port1) == USB_PORT_CONNECT_TYPE_HARD_WIRED)
      desc[7 + port1 / 8] |= static_cast<u8>(1u << (port1 % 8));
}

// Disables the port as if its device had gone and lets khubd notice: the
// device is disconnected there.
static void hub_port_logical_disconnect(usb_hub* hub, int port1) {
  hub_port_disable(hub, port1, 1);
  hub->change_bits[0] |= 1u << port1;
  kick_khubd(hub);
}

// The port's removed bit keeps khubd from enumerating the device again
// until it is unplugged or its connection changes.
int usb_remove_device(usb_device* udev) {
  if (!udev->parent) return -EINVAL;
  usb_hub* hub = usb_hub_to_struct_hub(udev->parent);
  if (!hub) return -EINVAL;
  hub->removed_bits[0] |= 1u << udev->portnum;
  hub_port_logical_disconnect(hub, udev->portnum);
  return 0;
}

// Whether the device still describes itself as before the reset: the
// device descriptor, each configuration's whole set, and the serial
// number. Anything else is a new device (a firmware update, say) that
// must be enumerated afresh. The stored copy holds the configuration count
// as usb_get_configuration kept it, at most USB_MAXCONFIG, so the fresh
// count is cut the same way before the two are compared, and only the
// configurations kept are read again.
static bool descriptors_changed(usb_device* udev, const usb_device_descriptor* old) {
  usb_device_descriptor fresh = udev->descriptor;
  if (fresh.bNumConfigurations > USB_MAXCONFIG) fresh.bNumConfigurations = USB_MAXCONFIG;
  if (memcmp(&fresh, old, sizeof *old)) return true;
  u32 len = 0;
  for (int i = 0; i < old->bNumConfigurations; ++i)
    len = len > udev->config[i].desc.wTotalLength ? len : udev->config[i].desc.wTotalLength;
  u32 serial_len = udev->serial ? static_cast<u32>(strlen(udev->serial)) + 1 : 0;
  len = len > serial_len ? len : serial_len;
  auto* buf = static_cast<u8*>(kmalloc(len ? len : 1, GFP_NOIO));
  if (!buf) {
    dev_err(&udev->dev, "no mem to re-read configs after reset\n");
    return true;
  }
  bool changed = false;
  for (int i = 0; i < old->bNumConfigurations && !changed; ++i) {
    u32 total = udev->config[i].desc.wTotalLength;
    int n = usb_get_descriptor(udev, USB_DT_CONFIG, static_cast<u8>(i), buf, static_cast<int>(total));
    changed = n < 0 || static_cast<u32>(n) != total || memcmp(buf, udev->rawdescriptors[i], total);
  }
  if (!changed && udev->serial) {
    int n = usb_string(udev, udev->descriptor.iSerialNumber, reinterpret_cast<char*>(buf), serial_len);
    changed = n < 0 || static_cast<u32>(n) + 1 != serial_len || memcmp(buf, udev->serial, serial_len);
  }
  kfree(buf);
  return changed;
}

// Puts the configuration and each interface's altsetting back as they
// were before the reset; false when the device refuses.
static bool restore_configuration(usb_device* udev) {
  usb_host_config* config = udev->actconfig;
  // The reset made the controller forget the device's endpoints: the
  // configuration's bandwidth is reserved anew before the device gets it.
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  mutex_lock(hcd->bandwidth_mutex);
  int ret = usb_hcd_alloc_bandwidth(udev, config, nullptr, nullptr);
  if (ret < 0) {
    dev_warn(&udev->dev, "Busted HC?  Not enough HCD resources for old configuration.\n");
    mutex_unlock(hcd->bandwidth_mutex);
    return false;
  }
  ret = usb_control_msg(udev, usb_sndctrlpipe(udev, 0), USB_REQ_SET_CONFIGURATION, 0,
                        config->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
  if (ret < 0) {
    dev_err(&udev->dev, "can't restore configuration #%d (error=%d)\n", config->desc.bConfigurationValue, ret);
    mutex_unlock(hcd->bandwidth_mutex);
    return false;
  }
  usb_set_device_state(udev, USB_STATE_CONFIGURED);
  mutex_unlock(hcd->bandwidth_mutex);
  for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
    usb_interface* intf = config->interface[i];
    usb_interface_descriptor* desc = &intf->cur_altsetting->desc;
    if (desc->bAlternateSetting == 0) {
      usb_disable_interface(udev, intf, true);
      usb_enable_interface(udev, intf, true);
      continue;
    }
    intf->resetting_device = true;
    ret = usb_set_interface(udev, desc->bInterfaceNumber, desc->bAlternateSetting);
    intf->resetting_device = false;
    if (ret < 0) {
      dev_err(&udev->dev, "failed to restore interface %d altsetting %d (error=%d)\n", desc->bInterfaceNumber,
              desc->bAlternateSetting, ret);
      return false;
    }
  }
  return true;
}

// Keeps khubd off a port, as a reset in place does, or gives it back.
void usb_hub_hold_port(usb_device* hdev, int port1, bool hold) {
  usb_hub* hub = usb_hub_to_struct_hub(hdev);
  if (!hub) return;
  if (hold) hub->busy_bits[0] |= 1u << port1;
  else hub->busy_bits[0] &= ~(1u << port1);
}

// Resets the port and brings the device back to where it was; a device
// that does not come back, or comes back as another, is disconnected for
// khubd to enumerate again, and -ENODEV returned.
static int usb_reset_and_verify_device(usb_device* udev) {
  usb_device* parent = udev->parent;
  usb_hub* hub = usb_hub_to_struct_hub(parent);
  if (!parent || !hub) return -EISDIR;
  usb_device_descriptor old = udev->descriptor;
  int port1 = udev->portnum;
  hub->busy_bits[0] |= 1u << port1;
  int ret = 0;
  for (int i = 0; i < usb_port_init_tries(); ++i) {
    usb_ep0_reinit(udev);
    ret = hub_port_init(hub, udev, port1, i);
    if (ret >= 0 || ret == -ENOTCONN || ret == -ENODEV) break;
  }
  hub->busy_bits[0] &= ~(1u << port1);
  if (ret >= 0 && descriptors_changed(udev, &old)) {
    dev_info(&udev->dev, "device firmware changed\n");
    ret = -ENODEV;
  }
  // The stored descriptor goes back either way: the fresh one may count
  // more configurations than the device's records hold.
  udev->descriptor = old;
  if (ret >= 0 && (!udev->actconfig || restore_configuration(udev))) return 0;
  // The change bit is set before khubd is woken, so that it cannot look
  // at the port before there is something to see.
  hub_port_logical_disconnect(hub, port1);
  return -ENODEV;
}

int usb_forced_unbind_intf(usb_interface* intf) {
  usb_driver* driver = to_usb_driver(intf->dev.driver);
  usb_driver_release_interface(driver, intf);
  intf->needs_binding = true;
  return 0;
}

void usb_rebind_intf(usb_interface* intf) {
  if (intf->dev.driver) usb_forced_unbind_intf(intf);
  intf->needs_binding = false;
  int rc = device_attach(&intf->dev);
  if (rc < 0) dev_warn(&intf->dev, "rebind failed: %d\n", rc);
}

// Before the reset: drivers that can live through one are told, the others
// (and those whose pre_reset fails) let go of their interfaces.
static void reset_unbind_or_warn(usb_host_config* config) {
  for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
    usb_interface* cintf = config->interface[i];
    if (!cintf->dev.driver) continue;
    usb_driver* drv = to_usb_driver(cintf->dev.driver);
    if (drv->pre_reset && drv->post_reset) {
      if (drv->pre_reset(cintf)) usb_forced_unbind_intf(cintf);
    } else if (cintf->condition == USB_INTERFACE_BOUND) {
      usb_forced_unbind_intf(cintf);
    }
  }
}

// After it: drivers that stayed are told; the interfaces let go are bound
// again, when the device is still there.
static void reset_rebind_or_resume(usb_host_config* config, bool reset_ok) {
  for (int i = config->desc.bNumInterfaces - 1; i >= 0; --i) {
    usb_interface* cintf = config->interface[i];
    bool rebind = cintf->needs_binding;
    if (!rebind && cintf->dev.driver) {
      usb_driver* drv = to_usb_driver(cintf->dev.driver);
      if (drv->post_reset) rebind = drv->post_reset(cintf) != 0;
      else rebind = cintf->condition == USB_INTERFACE_BOUND;
    }
    if (rebind && reset_ok) usb_rebind_intf(cintf);
  }
}

int usb_reset_device(usb_device* udev) {
  if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED) return -EINVAL;
  if (!udev->parent) return -EISDIR;
  usb_host_config* config = udev->actconfig;
  if (config) reset_unbind_or_warn(config);
  int ret = usb_reset_and_verify_device(udev);
  if (config) reset_rebind_or_resume(config, ret == 0);
  return ret;
}

int usb_hub_init() {
  spin_lock_init(&hub_event_lock);
  init_waitqueue_head(&khubd_wait);
  init_rwsem(&ehci_cf_port_reset_rwsem);
  if (usb_register(&hub_driver) < 0) {
    printk(KERN_ERR "%s: can't register hub driver\n", "usbcore");
    return -1;
  }
  khubd_task = kthread_run(hub_thread, nullptr, "khubd");
  if (!IS_ERR(khubd_task)) return 0;
  usb_deregister(&hub_driver);
  printk(KERN_ERR "%s: can't start khubd\n", "usbcore");
  return -1;
}

void usb_hub_cleanup() {
  kthread_stop(khubd_task);
  usb_deregister(&hub_driver);
}

}  // namespace zelvo
