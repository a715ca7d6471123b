#include "usb_capture.h"

#include <vector>

namespace sim {

namespace {

constexpr uint32_t kLinkType = 249;
constexpr uint32_t kStatusStall = 0xC0000004;  // the endpoint answered with a STALL
constexpr uint16_t kFunctionControl = 0x0008, kFunctionBulkOrInterrupt = 0x0009;
constexpr uint8_t kTransferInterrupt = 1, kTransferControl = 2, kTransferBulk = 3;

void put(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

UsbCapture::~UsbCapture() {
  if (file_) std::fclose(file_);
}

bool UsbCapture::open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  std::vector<uint8_t> h;
  put(h, 0xA1B2C3D4, 4);  // microsecond time stamps
  put(h, 2, 2);
  put(h, 4, 2);
  put(h, 0, 4);
  put(h, 0, 4);
  put(h, 65535, 4);
  put(h, kLinkType, 4);
  return std::fwrite(h.data(), 1, h.size(), file_) == h.size();
}

void UsbCapture::record(uint64_t irp, bool completion, bool ok, uint8_t address, uint8_t epaddr, uint8_t transfer,
                        Stage stage, const uint8_t* data, size_t len) {
  if (!file_) return;
  std::vector<uint8_t> r;
  uint16_t header = stage == Stage::kNone ? 27 : 28;
  put(r, header, 2);
  put(r, irp, 8);
  put(r, ok ? 0 : kStatusStall, 4);
  put(r, transfer == kTransferControl ? kFunctionControl : kFunctionBulkOrInterrupt, 2);
  put(r, completion ? 1 : 0, 1);  // bit 0: from the device back to the host
  put(r, 1, 2);                   // bus
  put(r, address, 2);
  put(r, epaddr, 1);
  put(r, transfer, 1);
  put(r, len, 4);
  if (stage != Stage::kNone) put(r, uint64_t(stage), 1);
  if (len) r.insert(r.end(), data, data + len);
  uint64_t ns = clock_.nanoseconds();
  std::vector<uint8_t> h;
  put(h, ns / 1000000000, 4);
  put(h, ns / 1000 % 1000000, 4);
  put(h, r.size(), 4);
  put(h, r.size(), 4);
  std::fwrite(h.data(), 1, h.size(), file_);
  std::fwrite(r.data(), 1, r.size(), file_);
  std::fflush(file_);
}

void UsbCapture::control_setup(uint8_t address, const uint8_t setup[8]) {
  control_irp_ = next_irp_++;
  record(control_irp_, false, true, address, setup[0] & 0x80, kTransferControl, Stage::kSetup, setup, 8);
}

void UsbCapture::control_out(uint8_t address, const uint8_t setup[8], const uint8_t* data, size_t len) {
  record(control_irp_, false, true, address, setup[0] & 0x80, kTransferControl, Stage::kData, data, len);
}

void UsbCapture::control_end(uint8_t address, const uint8_t setup[8], bool ok, const uint8_t* data, size_t len) {
  record(control_irp_, true, ok, address, setup[0] & 0x80, kTransferControl, Stage::kComplete, data, len);
}

void UsbCapture::transaction(uint8_t address, uint8_t epaddr, bool interrupt, bool ok, const uint8_t* data,
                             size_t len) {
  uint64_t irp = next_irp_++;
  uint8_t transfer = interrupt ? kTransferInterrupt : kTransferBulk;
  bool in = epaddr & 0x80;
  record(irp, false, true, address, epaddr, transfer, Stage::kNone, in ? nullptr : data, in ? 0 : len);
  record(irp, true, ok, address, epaddr, transfer, Stage::kNone, in ? data : nullptr, in ? len : 0);
}

}  // namespace sim
