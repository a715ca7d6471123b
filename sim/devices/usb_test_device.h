// A vendor-class test device for programs that drive USB directly: one
// interface with a bulk loopback pair (what is sent to 0x01 comes back on
// 0x81, NAK while empty or full), an interrupt IN endpoint (0x82) that
// answers every poll with a count of its polls, and an isochronous pair
// (0x03 OUT, 0x83 IN): each packet sent to 0x03 is queued, and each IN
// packet on 0x83 returns the oldest queued one (a zero-length packet while
// none is queued; isochronous endpoints never NAK).
//
// High speed: bulk 512 bytes, interrupt 8 bytes every 8 microframes,
// isochronous 1024 bytes every microframe. Full speed: bulk 64 bytes,
// interrupt 8 bytes every frame, isochronous 400 bytes every frame (three
// start splits for a full OUT packet behind a hub).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "usb_device.h"

namespace sim {

class UsbTestDevice : public UsbDevice {
 public:
  static constexpr uint16_t kVendor = 0x5A4C, kProduct = 0x7E57;
  static constexpr size_t kBulkCapacity = 64 * 1024, kIsoQueue = 256;
  // With second_altsetting, the interface also has altsetting 1 with the
  // bulk pair alone. Other vendor and product numbers let a test match the
  // host's per-device tables.
  explicit UsbTestDevice(UsbSpeed speed, bool second_altsetting = false, uint16_t vendor = kVendor,
                         uint16_t product = kProduct)
      : UsbDevice(speed), second_altsetting_(second_altsetting), vendor_(vendor), product_(product) {}

  // A full-speed device that could run at high speed: it describes its
  // other speed in a device qualifier.
  void set_high_speed_capable() { high_speed_capable_ = true; }

  size_t iso_max_packet() const { return speed() == UsbSpeed::kHigh ? 1024 : 400; }
  // Isochronous packets received and sent so far, and interrupt polls.
  uint64_t iso_out_packets() const { return iso_out_; }
  uint64_t iso_in_packets() const { return iso_in_; }
  uint32_t interrupt_polls() const { return polls_; }
  void bus_reset() override;

 protected:
  std::vector<uint8_t> device_descriptor() const override;
  std::vector<uint8_t> config_descriptor() const override;
  std::vector<uint8_t> string_descriptor(int index) const override;
  std::vector<uint8_t> device_qualifier() const override;
  UsbHandshake endpoint_out(int ep, const uint8_t* data, size_t len) override;
  UsbHandshake endpoint_in(int ep, size_t max, std::vector<uint8_t>& data) override;

 private:
  std::deque<uint8_t> bulk_;
  std::deque<std::vector<uint8_t>> iso_;
  uint64_t iso_out_ = 0, iso_in_ = 0;
  uint32_t polls_ = 0;
  bool second_altsetting_;
  uint16_t vendor_, product_;
  bool high_speed_capable_ = false;
};

}  // namespace sim
