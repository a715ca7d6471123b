#include "usb_hub.h"

namespace sim {

namespace {

// Port status and change bits, and the port features.
constexpr uint16_t kConnection = 1 << 0, kEnable = 1 << 1, kOverCurrent = 1 << 3, kPower = 1 << 8,
                   kLowSpeed = 1 << 9, kHighSpeed = 1 << 10;
constexpr uint16_t kCConnection = 1 << 0, kCEnable = 1 << 1, kCOverCurrent = 1 << 3, kCReset = 1 << 4;
// The hub's own status and change bits, and its change features.
constexpr uint16_t kHubLocalPowerLost = 1 << 0, kHubOverCurrent = 1 << 1;
constexpr int kFeatCHubLocalPower = 0, kFeatCHubOverCurrent = 1;
constexpr int kFeatEnable = 1, kFeatSuspend = 2, kFeatReset = 4, kFeatPower = 8, kFeatCConnection = 16,
              kFeatCEnable = 17, kFeatCSuspend = 18, kFeatCOverCurrent = 19, kFeatCReset = 20,
              kFeatIndicator = 22;

uint16_t word_at(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

void UsbHub::plug(int n, std::unique_ptr<UsbDevice> device) {
  if (!valid(n)) return;
  Port& p = port(n);
  p.device = std::move(device);
  p.status &= uint16_t(~kEnable);
  if (p.status & kPower) p.change |= kCConnection;
}

std::unique_ptr<UsbDevice> UsbHub::unplug(int n) {
  if (!valid(n)) return nullptr;
  Port& p = port(n);
  if (p.device && (p.status & kPower)) p.change |= kCConnection;
  if (p.status & kEnable) p.change |= kCEnable;
  p.status &= uint16_t(~kEnable);
  return std::move(p.device);
}

UsbDevice* UsbHub::child(int n) const { return valid(n) ? ports_[size_t(n - 1)].device.get() : nullptr; }

void UsbHub::set_over_current(int n, bool on) {
  if (!valid(n)) return;
  Port& p = port(n);
  if (bool(p.status & kOverCurrent) == on) return;
  p.change |= kCOverCurrent;
  if (on) {
    p.status = uint16_t((p.status | kOverCurrent) & ~(kEnable | kPower));
    if (p.device) p.change |= kCConnection;
  } else {
    p.status &= uint16_t(~kOverCurrent);
  }
}

void UsbHub::set_local_power_lost(bool lost) {
  if (bool(hub_status_ & kHubLocalPowerLost) == lost) return;
  hub_status_ = uint16_t(lost ? hub_status_ | kHubLocalPowerLost : hub_status_ & ~kHubLocalPowerLost);
  hub_change_ |= kHubLocalPowerLost;
}

void UsbHub::set_hub_over_current(bool on) {
  if (bool(hub_status_ & kHubOverCurrent) == on) return;
  hub_change_ |= kHubOverCurrent;
  if (!on) {
    hub_status_ &= uint16_t(~kHubOverCurrent);
    return;
  }
  hub_status_ |= kHubOverCurrent;
  for (Port& p : ports_) {
    if (p.device && (p.status & kPower)) p.change |= kCConnection;
    if (p.status & kEnable) p.change |= kCEnable;
    p.status &= uint16_t(~(kEnable | kPower));
  }
}

uint16_t UsbHub::port_status(int n) {
  Port& p = port(n);
  uint16_t s = p.status;
  if (p.device && (s & kPower)) {
    s |= kConnection;
    if (p.device->speed() == UsbSpeed::kLow) s |= kLowSpeed;
    else if (p.device->speed() == UsbSpeed::kHigh) s |= kHighSpeed;
  }
  return s;
}

UsbDevice* UsbHub::find(uint8_t address) {
  if (UsbDevice* self = UsbDevice::find(address)) return self;
  for (int n = 1; n <= port_count_; ++n)
    if (UsbDevice* d = find_on_port(n, address)) return d;
  return nullptr;
}

UsbDevice* UsbHub::find_on_port(int n, uint8_t address) {
  if (!valid(n)) return nullptr;
  Port& p = port(n);
  if (!p.device || !(p.status & kEnable) || !(p.status & kPower)) return nullptr;
  return p.device->find(address);
}

void UsbHub::bus_reset() {
  UsbDevice::bus_reset();
  // A reset hub powers its ports off; the devices behind it are gone until
  // the host powers them again.
  for (Port& p : ports_) {
    p.status = 0;
    p.change = 0;
  }
  hub_change_ = 0;
}

std::vector<uint8_t> UsbHub::device_descriptor() const {
  uint8_t vendor_lo = uint8_t(vendor_), vendor_hi = uint8_t(vendor_ >> 8);
  return {18, 1, 0x00, 0x02, 9, 0, 1, 64, vendor_lo, vendor_hi, 0x10, 0x02, 0x00, 0x01, 0, 0, 0, 1};
}

std::vector<uint8_t> UsbHub::config_descriptor() const {
  if (bus_powered_)
    return {9, 2, 25, 0, 1, 1, 0, 0xA0, 50,  // bus-powered, 100 mA
            9, 4, 0, 0, 1, 9, 0, 0, 0,       //
            7, 5, 0x81, 3, 1, 0, 12};
  return {9, 2, 25, 0, 1, 1, 0, 0xE0, 0,       // self-powered
          9, 4, 0, 0, 1, 9, 0, 0, 0,           // hub interface, one endpoint
          7, 5, 0x81, 3, 1, 0, 12};            // status change: interrupt IN, 1 byte, 2^11 microframes
}

UsbHandshake UsbHub::class_request(const uint8_t r[8], const std::vector<uint8_t>&, std::vector<uint8_t>& reply) {
  uint16_t value = word_at(r + 2), index = word_at(r + 4);
  int recipient = r[0] & 0x1f;
  switch (r[1]) {
    case 6:  // GET_DESCRIPTOR (hub)
      if ((value >> 8) != 0x29) return UsbHandshake::kStall;
      // Per-port power switching and over-current protection, port
      // indicators when built with them, 100 ms to power good, nothing
      // fixed.
      reply = {9, 0x29, uint8_t(port_count_), uint8_t(indicators_ ? 0x89 : 0x09), 0x00, 50, 100, 0x00, 0xff};
      return UsbHandshake::kAck;
    case 0:  // GET_STATUS
      if (recipient == 0) {
        reply = {uint8_t(hub_status_), uint8_t(hub_status_ >> 8), uint8_t(hub_change_), uint8_t(hub_change_ >> 8)};
        return UsbHandshake::kAck;
      }
      if (!valid(index)) return UsbHandshake::kStall;
      {
        uint16_t s = port_status(index), c = port(index).change;
        reply = {uint8_t(s), uint8_t(s >> 8), uint8_t(c), uint8_t(c >> 8)};
      }
      return UsbHandshake::kAck;
    case 8:  // CLEAR_TT_BUFFER: to the port recipient, naming the one translator
      if (recipient != 3 || index != 1 || word_at(r + 6) != 0) return UsbHandshake::kStall;
      ++tt_clears_;
      last_tt_clear_ = value;
      return UsbHandshake::kAck;
    case 9:  // RESET_TT
      return UsbHandshake::kAck;
    case 1:  // CLEAR_FEATURE
    case 3: {  // SET_FEATURE
      bool set = r[1] == 3;
      if (recipient == 0) {
        if (!set && value == kFeatCHubLocalPower) hub_change_ &= uint16_t(~kHubLocalPowerLost);
        if (!set && value == kFeatCHubOverCurrent) hub_change_ &= uint16_t(~kHubOverCurrent);
        return UsbHandshake::kAck;
      }
      if (value == kFeatIndicator) {
        int n = index & 0xff, selector = index >> 8;
        indicator_settings_.push_back({n, selector});
        return set && indicators_ && valid(n) && selector <= 3 ? UsbHandshake::kAck : UsbHandshake::kStall;
      }
      if (!valid(index)) return UsbHandshake::kStall;
      Port& p = port(index);
      switch (value) {
        case kFeatPower:
          if (set && !(p.status & kOverCurrent) && !(hub_status_ & kHubOverCurrent)) {
            if (!(p.status & kPower) && p.device) p.change |= kCConnection;
            p.status |= kPower;
          } else if (!set) {
            p.status &= uint16_t(~(kPower | kEnable));
          }
          return UsbHandshake::kAck;
        case kFeatReset:
          if (!set) return UsbHandshake::kStall;
          if (p.device && (p.status & kPower)) {
            p.device->bus_reset();
            p.status |= kEnable;
            p.change |= kCReset;
          }
          return UsbHandshake::kAck;
        case kFeatEnable:
          if (!set) p.status &= uint16_t(~kEnable);
          return UsbHandshake::kAck;
        case kFeatSuspend:
        case kFeatCSuspend: return UsbHandshake::kAck;
        case kFeatCConnection: p.change &= uint16_t(~kCConnection); return UsbHandshake::kAck;
        case kFeatCEnable: p.change &= uint16_t(~kCEnable); return UsbHandshake::kAck;
        case kFeatCOverCurrent: p.change &= uint16_t(~kCOverCurrent); return UsbHandshake::kAck;
        case kFeatCReset: p.change &= uint16_t(~kCReset); return UsbHandshake::kAck;
        default: return UsbHandshake::kStall;
      }
    }
    default: return UsbHandshake::kStall;
  }
}

UsbHandshake UsbHub::endpoint_in(int ep, size_t max, std::vector<uint8_t>& data) {
  if (ep != 1 || configuration() == 0) return UsbHandshake::kStall;
  uint8_t bits = hub_change_ ? 1 : 0;
  for (int n = 1; n <= port_count_; ++n)
    if (port(n).change) bits = uint8_t(bits | 1 << n);
  if (!bits) return UsbHandshake::kNak;
  if (max) data = {bits};
  return UsbHandshake::kAck;
}

}  // namespace sim
