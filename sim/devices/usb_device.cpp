#include "usb_device.h"

#include <algorithm>

#include "usb_capture.h"

namespace sim {

namespace {

uint16_t word_at(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
// Endpoint transfer types (bmAttributes bits 1-0).
constexpr int kEndpointIso = 1, kEndpointBulk = 2, kEndpointInterrupt = 3;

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

namespace {

// Whether the configuration holds an interface descriptor for that
// interface number and altsetting.
bool describes_altsetting(const std::vector<uint8_t>& config, unsigned interface, unsigned alternate) {
  for (size_t at = 0; at + 4 <= config.size() && config[at] >= 2; at += config[at])
    if (config[at + 1] == 4 && config[at + 2] == interface && config[at + 3] == alternate) return true;
  return false;
}

}  // namespace

UsbHandshake UsbDevice::standard_request(const uint8_t r[8], std::vector<uint8_t>& reply) {
  uint16_t value = word_at(r + 2), index = word_at(r + 4);
  switch (r[1]) {
    case 0:  // GET_STATUS
      if ((r[0] & 0x1f) == 2) reply = {uint8_t(halted(index & 0x8f) ? 1 : 0), 0};
      else if ((r[0] & 0x1f) == 0) reply = {uint8_t(self_powered() ? 1 : 0), 0};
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
      else if (type == 6) reply = device_qualifier();
      else if (type == 15) reply = bos_descriptor();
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
      return value == 0 || describes_altsetting(config_descriptor(), index & 0xff, value) ? UsbHandshake::kAck
                                                                                          : UsbHandshake::kStall;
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
  if (capture_) capture_->control_setup(address_, request);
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

UsbHandshake UsbDevice::answer_out(int ep, const uint8_t* data, size_t len) {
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

UsbHandshake UsbDevice::answer_in(int ep, size_t max, std::vector<uint8_t>& data) {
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

namespace sim {

UsbCapture* UsbDevice::capture_ = nullptr;

UsbHandshake UsbDevice::out(int ep, const uint8_t* data, size_t len) {
  if (!capture_) return answer_out(ep, data, len);
  bool in_request = request_[0] & kDirIn;
  bool data_stage = ep == 0 && request_valid_ && !in_request && out_data_.size() < word_at(request_ + 6);
  bool status_stage = ep == 0 && request_valid_ && in_request;
  uint8_t address = address_;
  UsbHandshake h = answer_out(ep, data, len);
  capture_out(address, ep, h, data, len, data_stage, status_stage);
  return h;
}

UsbHandshake UsbDevice::in(int ep, size_t max, std::vector<uint8_t>& data) {
  if (!capture_) return answer_in(ep, max, data);
  bool status_stage = ep == 0 && request_valid_ && !(request_[0] & kDirIn);
  uint8_t address = address_;
  UsbHandshake h = answer_in(ep, max, data);
  capture_in(address, ep, h, data, status_stage);
  return h;
}

void UsbDevice::capture_out(uint8_t address, int ep, UsbHandshake h, const uint8_t* data, size_t len,
                            bool data_stage, bool status_stage) {
  bool answered = h == UsbHandshake::kAck || h == UsbHandshake::kStall;
  if (!answered) return;
  if (ep != 0) {
    int kind = endpoint_kind(ep);
    if (kind != kEndpointIso) capture_->transaction(address, uint8_t(ep), kind == kEndpointInterrupt,
                                                    h == UsbHandshake::kAck, data, len);
  } else if (data_stage && out_data_.size() == word_at(request_ + 6)) {
    // The whole OUT data stage is in.
    capture_->control_out(address, request_, out_data_.data(), out_data_.size());
    if (h == UsbHandshake::kStall) capture_->control_end(address, request_, false, nullptr, 0);
  } else if (status_stage) {
    capture_->control_end(address, request_, h == UsbHandshake::kAck, reply_.data(), reply_sent_);
  }
}

void UsbDevice::capture_in(uint8_t address, int ep, UsbHandshake h, const std::vector<uint8_t>& data,
                           bool status_stage) {
  bool answered = h == UsbHandshake::kAck || h == UsbHandshake::kStall;
  if (!answered) return;
  if (ep != 0) {
    int kind = endpoint_kind(0x80 | ep);
    if (kind != kEndpointIso) capture_->transaction(address, uint8_t(0x80 | ep), kind == kEndpointInterrupt,
                                                    h == UsbHandshake::kAck, data.data(), data.size());
  } else if (status_stage) {
    capture_->control_end(address, request_, h == UsbHandshake::kAck, nullptr, 0);
  } else if (h == UsbHandshake::kStall && request_valid_ && (request_[0] & kDirIn)) {
    capture_->control_end(address, request_, false, nullptr, 0);
  }
}

int UsbDevice::endpoint_kind(int epaddr) const {
  std::vector<uint8_t> config = config_descriptor();
  for (size_t at = 0; at + 4 <= config.size() && config[at] >= 2; at += config[at])
    if (config[at + 1] == 5 && config[at + 2] == epaddr) return config[at + 3] & 3;
  return kEndpointBulk;
}

}  // namespace sim
