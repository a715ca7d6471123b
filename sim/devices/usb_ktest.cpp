// The kernel tests' seam to the USB models.
#include <zelvo/usb_ktest_seam.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "board.h"
#include "soc.h"
#include "usb_capture.h"
#include "usb_hub.h"
#include "usb_stick.h"
#include "usb_test_device.h"

namespace {

sim::Ehci* controller_of(int n) {
  if (n < 0 || n > 1) return nullptr;
  return &sim::Board::current().soc().ehci(n);
}

sim::UsbHub* hub_of(int n) {
  sim::Ehci* c = controller_of(n);
  return c ? dynamic_cast<sim::UsbHub*>(c->device()) : nullptr;
}

// The device on controller n's root port (n = 0, 1), or behind the hub
// there (n = controller + 2 * hub port).
sim::UsbDevice* device_at(int n) {
  if (n < 0) return nullptr;
  if (n < 2) {
    sim::Ehci* c = controller_of(n);
    return c ? c->device() : nullptr;
  }
  sim::UsbHub* hub = hub_of(n % 2);
  return hub ? hub->child(n / 2) : nullptr;
}

sim::UsbStick* stick_of(int n) { return dynamic_cast<sim::UsbStick*>(device_at(n)); }

// A stick from blank-separated key=value words, or null.
std::unique_ptr<sim::UsbStick> make_stick(const char* words) {
  sim::UsbStickOptions config;
  std::istringstream in(words ? words : "");
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || !config.set(word.substr(0, eq), word.substr(eq + 1))) return nullptr;
  }
  auto stick = std::make_unique<sim::UsbStick>(config);
  if (!stick->ok() || stick->sectors() == 0) return nullptr;
  return stick;
}

}  // namespace

extern "C" int zs_ktest_usb_stick(int controller, const char* words) {
  sim::Ehci* c = controller_of(controller);
  if (!c) return -1;
  std::unique_ptr<sim::UsbStick> stick = make_stick(words);
  if (!stick) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  c->unplug();
  c->plug(std::move(stick));
  return 0;
}

extern "C" int zs_ktest_usb_hub(int controller) {
  sim::Ehci* c = controller_of(controller);
  if (!c) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  c->unplug();
  c->plug(std::make_unique<sim::UsbHub>());
  return 0;
}

extern "C" int zs_ktest_usb_hub_with_indicators(int controller) {
  return zs_ktest_usb_hub_built(controller, 1, 0);
}

extern "C" int zs_ktest_usb_hub_built(int controller, int indicators, int bus_powered) {
  sim::Ehci* c = controller_of(controller);
  if (!c) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  c->unplug();
  c->plug(std::make_unique<sim::UsbHub>(indicators != 0, bus_powered != 0));
  return 0;
}

extern "C" int zs_ktest_usb_hub_from_vendor(int controller, uint16_t vendor) {
  sim::Ehci* c = controller_of(controller);
  if (!c) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  c->unplug();
  c->plug(std::make_unique<sim::UsbHub>(false, false, vendor));
  return 0;
}

extern "C" int zs_ktest_usb_hub_behind_hub(int controller, int port, int bus_powered) {
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  sim::UsbHub* hub = hub_of(controller);
  if (!hub || port < 1 || port > sim::UsbHub::kPorts) return -1;
  hub->unplug(port);
  hub->plug(port, std::make_unique<sim::UsbHub>(false, bus_powered != 0));
  return 0;
}

extern "C" int zs_ktest_usb_hub_port_powered(int controller, int port) {
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  sim::UsbHub* hub = hub_of(controller);
  if (!hub || port < 1 || port > sim::UsbHub::kPorts) return -1;
  return hub->port_powered(port) ? 1 : 0;
}

extern "C" int zs_ktest_usb_hub_indicators(int controller, uint8_t* records, int max) {
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  sim::UsbHub* hub = hub_of(controller);
  if (!hub) return -1;
  const auto& settings = hub->indicator_settings();
  int n = 0;
  for (; n < max && size_t(n) < settings.size(); ++n) {
    records[2 * n] = uint8_t(settings[size_t(n)].port);
    records[2 * n + 1] = uint8_t(settings[size_t(n)].selector);
  }
  return int(settings.size());
}

extern "C" int zs_ktest_usb_hub_stick(int controller, int port, const char* words) {
  sim::UsbHub* hub = hub_of(controller);
  if (!hub || port < 1 || port > sim::UsbHub::kPorts) return -1;
  std::unique_ptr<sim::UsbStick> stick = make_stick(words);
  if (!stick) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  hub->unplug(port);
  hub->plug(port, std::move(stick));
  return 0;
}

extern "C" void zs_ktest_usb_hub_unplug(int controller, int port) {
  sim::UsbHub* hub = hub_of(controller);
  if (!hub) return;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  hub->unplug(port);
}

extern "C" int zs_ktest_usb_hub_local_power_lost(int controller, int on) {
  sim::UsbHub* hub = hub_of(controller);
  if (!hub) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  hub->set_local_power_lost(on != 0);
  return 0;
}

extern "C" int zs_ktest_usb_hub_over_current(int controller, int on) {
  sim::UsbHub* hub = hub_of(controller);
  if (!hub) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  hub->set_hub_over_current(on != 0);
  return 0;
}

extern "C" int zs_ktest_usb_hub_port_over_current(int controller, int port, int on) {
  sim::UsbHub* hub = hub_of(controller);
  if (!hub || port < 1 || port > sim::UsbHub::kPorts) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  hub->set_over_current(port, on != 0);
  return 0;
}

extern "C" int zs_ktest_usb_hub_tt_clears(int controller, uint16_t* last_devinfo) {
  sim::UsbHub* hub = hub_of(controller);
  if (!hub) return -1;
  if (last_devinfo) *last_devinfo = hub->last_tt_clear();
  return hub->tt_clears();
}

namespace {

int plug_testdev(int where, std::unique_ptr<sim::UsbTestDevice> dev) {
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  if (where == 0 || where == 1) {
    sim::Ehci* c = controller_of(where);
    c->unplug();
    c->plug(std::move(dev));
    return 0;
  }
  sim::UsbHub* hub = where > 1 ? hub_of(where % 2) : nullptr;
  int port = where / 2;
  if (!hub || port < 1 || port > sim::UsbHub::kPorts) return -1;
  hub->unplug(port);
  hub->plug(port, std::move(dev));
  return 0;
}

}  // namespace

extern "C" int zs_ktest_usb_testdev(int where, int high_speed) {
  return plug_testdev(where,
                      std::make_unique<sim::UsbTestDevice>(high_speed ? sim::UsbSpeed::kHigh : sim::UsbSpeed::kFull));
}

extern "C" int zs_ktest_usb_testdev_with_altsetting(int where) {
  return plug_testdev(where, std::make_unique<sim::UsbTestDevice>(sim::UsbSpeed::kHigh, true));
}

extern "C" int zs_ktest_usb_testdev_ids(int where, uint16_t vendor, uint16_t product, int second_altsetting) {
  return plug_testdev(where, std::make_unique<sim::UsbTestDevice>(sim::UsbSpeed::kHigh, second_altsetting != 0,
                                                                  vendor, product));
}

extern "C" int zs_ktest_usb_testdev_high_speed_capable(int where) {
  auto dev = std::make_unique<sim::UsbTestDevice>(sim::UsbSpeed::kFull);
  dev->set_high_speed_capable();
  return plug_testdev(where, std::move(dev));
}

extern "C" int zs_ktest_usb_standard_requests(int where, int request) {
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  sim::UsbDevice* dev = device_at(where);
  if (!dev) return -1;
  int count = 0;
  for (const std::vector<uint8_t>& r : dev->requests())
    if ((r[0] & 0x60) == 0 && r[1] == request) ++count;
  return count;
}

extern "C" int zs_ktest_usb_testdev_counts(int where, uint32_t* iso_out, uint32_t* iso_in, uint32_t* polls) {
  auto* dev = dynamic_cast<sim::UsbTestDevice*>(device_at(where));
  if (!dev) return -1;
  if (iso_out) *iso_out = uint32_t(dev->iso_out_packets());
  if (iso_in) *iso_in = uint32_t(dev->iso_in_packets());
  if (polls) *polls = dev->interrupt_polls();
  return 0;
}

extern "C" void zs_ktest_usb_unplug(int controller) {
  sim::Ehci* c = controller_of(controller);
  if (!c) return;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  c->unplug();
}

extern "C" int zs_ktest_usb_fault(int controller, const char* mode) {
  static const struct {
    const char* name;
    sim::UsbStick::Fault fault;
  } modes[] = {
      {"none", sim::UsbStick::Fault::kNone},           {"stall", sim::UsbStick::Fault::kStallData},
      {"phase", sim::UsbStick::Fault::kPhaseError},    {"signature", sim::UsbStick::Fault::kBadSignature},
      {"tag", sim::UsbStick::Fault::kBadTag},          {"residue", sim::UsbStick::Fault::kLyingResidue},
      {"zlp", sim::UsbStick::Fault::kZeroLengthCsw},   {"silent", sim::UsbStick::Fault::kSilent},
      {"busy", sim::UsbStick::Fault::kBusy},           {"last_sector", sim::UsbStick::Fault::kLastSector},
  };
  sim::UsbStick* s = stick_of(controller);
  if (!s || !mode) return -1;
  for (const auto& m : modes)
    if (!strcmp(m.name, mode)) {
      s->set_fault(m.fault);
      return 0;
    }
  return -1;
}

extern "C" int zs_ktest_usb_ehci_drop_iaa(int controller, int count) {
  sim::Ehci* c = controller_of(controller);
  if (!c) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  int left = c->doorbell_interrupts_to_drop();
  c->drop_doorbell_interrupts(count);
  return left;
}

extern "C" int zs_ktest_usb_ehci_xact_errors(int controller, int count) {
  sim::Ehci* c = controller_of(controller);
  if (!c) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  int left = c->transaction_errors_to_inject();
  c->inject_transaction_errors(count);
  return left;
}

extern "C" int zs_ktest_usb_ehci_port_suspended(int controller) {
  sim::Ehci* c = controller_of(controller);
  if (!c) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  return c->port_suspended() ? 1 : 0;
}

extern "C" int zs_ktest_usb_ehci_remote_wakeup(int controller) {
  sim::Ehci* c = controller_of(controller);
  if (!c) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  if (!c->port_suspended()) return -1;
  c->remote_wakeup();
  return 0;
}

extern "C" void zs_ktest_usb_over_current(int controller, int on) {
  sim::Ehci* c = controller_of(controller);
  if (!c) return;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  c->set_over_current(on != 0);
}

extern "C" int zs_ktest_usb_syncs(int controller) {
  sim::UsbStick* s = stick_of(controller);
  return s ? s->syncs() : -1;
}

extern "C" int zs_ktest_usb_class_resets(int controller) {
  sim::UsbStick* s = stick_of(controller);
  return s ? s->class_resets() : -1;
}

extern "C" int zs_ktest_usb_stick_firmware(int controller, uint16_t release, const char* serial) {
  sim::UsbStick* s = stick_of(controller);
  if (!s || !serial) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  s->set_firmware(release, serial);
  return 0;
}

extern "C" int zs_ktest_usb_long_capacity_reads(int controller) {
  sim::UsbStick* s = stick_of(controller);
  return s ? s->long_capacity_reads() : -1;
}

extern "C" int zs_ktest_usb_caching_page_reads(int controller) {
  sim::UsbStick* s = stick_of(controller);
  return s ? s->caching_page_reads() : -1;
}

extern "C" int zs_ktest_usb_address(int controller) {
  sim::UsbDevice* d = device_at(controller);
  return d ? d->address() : -1;
}

extern "C" int zs_ktest_usb_image(int controller, uint64_t offset, void* buf, uint32_t len) {
  sim::UsbStick* s = stick_of(controller);
  return s && s->read_image(offset, buf, len) ? 0 : -1;
}

extern "C" int zs_ktest_usb_write_image(int controller, uint64_t offset, const void* buf, uint32_t len) {
  sim::UsbStick* s = stick_of(controller);
  return s && s->write_image(offset, buf, len) ? 0 : -1;
}

extern "C" void zs_ktest_usb_ohci_quirks(int controller, int firmware_owned, int refuses, int broken_frames) {
  if (!controller_of(controller)) return;
  sim::Ohci& o = sim::Board::current().soc().ohci(controller);
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  o.set_firmware_owned(firmware_owned != 0, refuses != 0);
  o.set_broken_frame_registers(broken_frames != 0);
}

extern "C" int zs_ktest_usb_ohci_done_fault(int controller, const char* mode) {
  static const struct {
    const char* name;
    sim::Ohci::DoneFault fault;
  } modes[] = {
      {"none", sim::Ohci::DoneFault::kNone},
      {"loop", sim::Ohci::DoneFault::kLoop},
      {"length", sim::Ohci::DoneFault::kLength},
      {"stray", sim::Ohci::DoneFault::kStray},
  };
  if (!controller_of(controller) || !mode) return -1;
  for (const auto& m : modes)
    if (!strcmp(m.name, mode)) {
      sim::DeviceGuard hold(&sim::Board::current().device_lock());
      sim::Board::current().soc().ohci(controller).set_done_fault(m.fault);
      return 0;
    }
  return -1;
}

extern "C" int zs_ktest_usb_ohci_done_damage(int controller, const uint8_t* records, uint32_t len) {
  if (!controller_of(controller) || (len && !records)) return -1;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  sim::Board::current().soc().ohci(controller).set_done_damage(std::vector<uint8_t>(records, records + len));
  return 0;
}

extern "C" int zs_ktest_usb_capture(const char* name) {
  static std::unique_ptr<sim::UsbCapture> capture;
  sim::DeviceGuard hold(&sim::Board::current().device_lock());
  sim::UsbDevice::set_capture(nullptr);
  capture.reset();
  if (!name) return 0;
  const char* dir = std::getenv("ZELVO_KTEST_OUT");
  if (!dir || strchr(name, '/')) return -1;
  capture = std::make_unique<sim::UsbCapture>(sim::Board::current().clock());
  if (!capture->open(std::string(dir) + "/" + name)) {
    capture.reset();
    return -1;
  }
  sim::UsbDevice::set_capture(capture.get());
  return 0;
}
