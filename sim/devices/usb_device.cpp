#include "usb_device.h"

#include <algorithm>

namespace sim {

namespace {

uint16_t word_at(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;

}  // namespace

void UsbDevice::bus_reset() {
  address_ = 0;
  pending_address_ = -1;
  configuration_ = 0;
  halted_.clear();
  request_valid_ = false;
}

bool UsbDevice::halted(int epaddr) const {
  auto it = halted_.find(epaddr);
  return it != halted_.end() && it->second;
}

std::vector<uint8_t> UsbDevice::string_descriptor(int index) const {
  if (index == 0) return {4, 3, 0x09, 0x04};
  return {};
}

std::vector<uint8_t> UsbDevice::ascii_string(const std::string& text) {
  std::vector<uint8_t> d{uint8_t(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(uint8_t(c));
    d.push_back(0);
  }
  return d;
}

UsbHandshake UsbDevice::class_request(const uint8_t*, const std::vector<uint8_t>&, std::vector<uint8_t>&) {
  return UsbHandshake::kStall;
}
UsbHandshake UsbDevice::endpoint_out(int, const uint8_t*, size_t) { return UsbHandshake::kStall; }
UsbHandshake UsbDevice::endpoint_in(int, size_t, std::vector<uint8_t>&) { return UsbHandshake::kStall; }

UsbHandshake UsbDevice::standard_request(const uint8_t r[8], std::vector<uint8_t>& reply) {
  uint16_t value = word_at(r + 2), index = word_at(r + 4);
  switch (r[1]) {
    case 0:  // GET_STATUS
      if ((r[0] & 0x1f) == 2) reply = {uint8_t(halted(index & 0x8f) ? 1 : 0), 0};
      else reply = {0, 0};
      return UsbHandshake::kAck;
    case 1:  // CLEAR_FEATURE
      if ((r[0] & 0x1f) == 2 && value == 0) {
        halted_[index & 0x8f] = false;
        halt_cleared(index & 0x8f);
      }
      return UsbHandshake::kAck;
    case 3:  // SET_FEATURE
      return UsbHandshake::kAck;
    case 5:  // SET_ADDRESS
      if (value > 127) return UsbHandshake::kStall;
      pending_address_ = value;
      return UsbHandshake::kAck;
    case 6: {  // GET_DESCRIPTOR
      int type = value >> 8;
      if (type == 1) reply = device_descriptor();
      else if (type == 2) reply = config_descriptor();
      else if (type == 3) reply = string_descriptor(value & 0xff);
      return reply.empty() ? UsbHandshake::kStall : UsbHandshake::kAck;
    }
    case 8:  // GET_CONFIGURATION
      reply = {configuration_};
      return UsbHandshake::kAck;
    case 9: {  // SET_CONFIGURATION
      std::vector<uint8_t> config = config_descriptor();
      if (value != 0 && (config.size() < 9 || value != config[5])) return UsbHandshake::kStall;
      configuration_ = uint8_t(value);
      halted_.clear();
      return UsbHandshake::kAck;
    }
    case 10:  // GET_INTERFACE
      reply = {0};
      return UsbHandshake::kAck;
    case 11:  // SET_INTERFACE
      return value == 0 ? UsbHandshake::kAck : UsbHandshake::kStall;
    default:
      return UsbHandshake::kStall;
  }
}

UsbHandshake UsbDevice::setup(const uint8_t request[8]) {
  std::copy(request, request + 8, request_);
  requests_.emplace_back(request, request + 8);
  request_valid_ = true;
  request_stalled_ = false;
  reply_.clear();
  reply_sent_ = 0;
  out_data_.clear();
  uint16_t length = word_at(request + 6);
  if ((request[0] & kDirIn) || length == 0) {
    UsbHandshake h = (request[0] & kTypeMask) == 0 ? standard_request(request, reply_)
                                                   : class_request(request, out_data_, reply_);
    request_stalled_ = h != UsbHandshake::kAck;
    if (reply_.size() > length) reply_.resize(length);
  }
  return UsbHandshake::kAck;  // a device always accepts a SETUP packet
}

UsbHandshake UsbDevice::finish_out_request() {
  std::vector<uint8_t> unused;
  UsbHandshake h = (request_[0] & kTypeMask) == 0 ? standard_request(request_, unused)
                                                  : class_request(request_, out_data_, unused);
  request_stalled_ = h != UsbHandshake::kAck;
  return h;
}

UsbHandshake UsbDevice::out(int ep, const uint8_t* data, size_t len) {
  if (ep != 0) return halted(ep) ? UsbHandshake::kStall : endpoint_out(ep, data, len);
  if (!request_valid_) return UsbHandshake::kStall;
  uint16_t length = word_at(request_ + 6);
  if (!(request_[0] & kDirIn) && out_data_.size() < length) {
    // Data stage of an OUT request.
    size_t take = std::min(len, length - out_data_.size());
    out_data_.insert(out_data_.end(), data, data + take);
    if (out_data_.size() == length) finish_out_request();
    return request_stalled_ ? UsbHandshake::kStall : UsbHandshake::kAck;
  }
  // Status stage of an IN request.
  request_valid_ = false;
  return request_stalled_ ? UsbHandshake::kStall : UsbHandshake::kAck;
}

UsbHandshake UsbDevice::in(int ep, size_t max, std::vector<uint8_t>& data) {
  data.clear();
  if (ep != 0) return halted(0x80 | ep) ? UsbHandshake::kStall : endpoint_in(ep, max, data);
  if (!request_valid_ || request_stalled_) return UsbHandshake::kStall;
  if (request_[0] & kDirIn) {
    size_t n = std::min(max, reply_.size() - reply_sent_);
    data.assign(reply_.begin() + long(reply_sent_), reply_.begin() + long(reply_sent_ + n));
    reply_sent_ += n;
    return UsbHandshake::kAck;
  }
  // Status stage of an OUT or no-data request: a new address takes effect now.
  request_valid_ = false;
  if (pending_address_ >= 0) address_ = uint8_t(pending_address_);
  pending_address_ = -1;
  return UsbHandshake::kAck;
}

}  // namespace sim
