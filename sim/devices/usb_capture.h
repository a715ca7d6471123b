// A capture of the USB traffic of every device model, as a pcap file of
// link type 249 (one record per request and per completion, each with the
// 27-byte packet header: header length, request id, status, function,
// direction, bus, device, endpoint, transfer type, data length; control
// records add their stage). Control transfers are recorded by stage: the
// SETUP packet, the OUT data, and the completion with the IN data; bulk and
// interrupt traffic by transaction, each a request and its completion.
// Isochronous traffic is not recorded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "clock.h"

namespace sim {

class UsbCapture {
 public:
  explicit UsbCapture(Clock& clock) : clock_(clock) {}
  ~UsbCapture();
  UsbCapture(const UsbCapture&) = delete;
  UsbCapture& operator=(const UsbCapture&) = delete;

  // Starts the file with the pcap header; false when it cannot be written.
  bool open(const std::string& path);

  // A control transfer to the device at address: its SETUP stage (which
  // starts a new request), its OUT data stage, and its end (ok false for
  // a stall) with the IN data the device sent.
  void control_setup(uint8_t address, const uint8_t setup[8]);
  void control_out(uint8_t address, const uint8_t setup[8], const uint8_t* data, size_t len);
  void control_end(uint8_t address, const uint8_t setup[8], bool ok, const uint8_t* data, size_t len);
  // One bulk (interrupt when interrupt is set) transaction on endpoint
  // address epaddr (bit 7 IN): the request with any OUT data, then its
  // completion with any IN data.
  void transaction(uint8_t address, uint8_t epaddr, bool interrupt, bool ok, const uint8_t* data, size_t len);

 private:
  enum class Stage : int { kNone = -1, kSetup = 0, kData = 1, kComplete = 3 };
  void record(uint64_t irp, bool completion, bool ok, uint8_t address, uint8_t epaddr, uint8_t transfer,
              Stage stage, const uint8_t* data, size_t len);

  Clock& clock_;
  std::FILE* file_ = nullptr;
  uint64_t next_irp_ = 1;
  uint64_t control_irp_ = 0;  // the control transfer in progress
};

}  // namespace sim
