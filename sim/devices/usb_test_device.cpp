#include "usb_test_device.h"

#include <algorithm>

namespace sim {

namespace {

void put16(std::vector<uint8_t>& d, size_t at, uint16_t v) {
  d[at] = uint8_t(v);
  d[at + 1] = uint8_t(v >> 8);
}

std::vector<uint8_t> endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval) {
  return {7, 5, address, attributes, uint8_t(max_packet), uint8_t(max_packet >> 8), interval};
}

}  // namespace

void UsbTestDevice::bus_reset() {
  UsbDevice::bus_reset();
  bulk_.clear();
  iso_.clear();
}

std::vector<uint8_t> UsbTestDevice::device_descriptor() const {
  std::vector<uint8_t> d{18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 0, 1};
  put16(d, 8, vendor_);
  put16(d, 10, product_);
  return d;
}

std::vector<uint8_t> UsbTestDevice::device_qualifier() const {
  if (!high_speed_capable_ || speed() == UsbSpeed::kHigh) return {};
  // USB 2.0, vendor class, 64-byte endpoint 0 and one configuration at
  // the other speed.
  return {10, 6, 0x00, 0x02, 0xFF, 0, 0, 64, 1, 0};
}

std::vector<uint8_t> UsbTestDevice::config_descriptor() const {
  bool high = speed() == UsbSpeed::kHigh;
  uint16_t bulk = high ? 512 : 64, iso = uint16_t(iso_max_packet());
  // The interface comes with an association descriptor, as in a composite
  // device's function.
  std::vector<uint8_t> d{9, 2, 0, 0, 1, 1, 0, 0x80, 50, 8, 11, 0, 1, 0xFF, 0x42, 0x07, 0,
                         9, 4, 0, 0, 5, 0xFF, 0, 0, 0};
  for (const auto& e : {endpoint(0x01, 2, bulk, 0), endpoint(0x81, 2, bulk, 0),
                        endpoint(0x82, 3, 8, high ? 4 : 1), endpoint(0x03, 1, iso, 1), endpoint(0x83, 1, iso, 1)})
    d.insert(d.end(), e.begin(), e.end());
  if (second_altsetting_) {
    for (const auto& e : {std::vector<uint8_t>{9, 4, 0, 1, 2, 0xFF, 0, 0, 0}, endpoint(0x01, 2, bulk, 0),
                          endpoint(0x81, 2, bulk, 0)})
      d.insert(d.end(), e.begin(), e.end());
  }
  put16(d, 2, uint16_t(d.size()));
  return d;
}

std::vector<uint8_t> UsbTestDevice::string_descriptor(int index) const {
  if (index == 1) return ascii_string("Zelvo");
  if (index == 2) return ascii_string("Loopback test device");
  return UsbDevice::string_descriptor(index);
}

UsbHandshake UsbTestDevice::endpoint_out(int ep, const uint8_t* data, size_t len) {
  if (ep == 1) {
    if (bulk_.size() + len > kBulkCapacity) return UsbHandshake::kNak;
    bulk_.insert(bulk_.end(), data, data + len);
    return UsbHandshake::kAck;
  }
  if (ep == 3) {
    ++iso_out_;
    if (iso_.size() == kIsoQueue) iso_.pop_front();
    iso_.emplace_back(data, data + len);
    return UsbHandshake::kAck;
  }
  return UsbHandshake::kStall;
}

UsbHandshake UsbTestDevice::endpoint_in(int ep, size_t max, std::vector<uint8_t>& data) {
  if (ep == 1) {
    if (bulk_.empty()) return UsbHandshake::kNak;
    size_t n = std::min(max, bulk_.size());
    data.assign(bulk_.begin(), bulk_.begin() + long(n));
    bulk_.erase(bulk_.begin(), bulk_.begin() + long(n));
    return UsbHandshake::kAck;
  }
  if (ep == 2) {
    ++polls_;
    for (int i = 0; i < 4; ++i) data.push_back(uint8_t(polls_ >> (8 * i)));
    data.insert(data.end(), {'Z', 'I', 'N', 'T'});
    return UsbHandshake::kAck;
  }
  if (ep == 3) {
    ++iso_in_;
    if (!iso_.empty()) {
      // A packet longer than the host asked for is sent whole: babble.
      data = std::move(iso_.front());
      iso_.pop_front();
    }
    return UsbHandshake::kAck;
  }
  return UsbHandshake::kStall;
}

}  // namespace sim
