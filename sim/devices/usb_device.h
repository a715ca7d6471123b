// A USB device as a host controller model sees it: packets to and from its
// endpoints at the address it was given. The base answers the standard
// control requests (addresses, descriptors, configuration, endpoint halt)
// from the descriptors a concrete device supplies; class requests and the
// non-control endpoints are the device's own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

class UsbCapture;

enum class UsbSpeed { kLow = 1, kFull = 2, kHigh = 3 };

// How the device answers one transaction.
enum class UsbHandshake {
  kAck,    // data moved (an IN may be short)
  kStall,  // the endpoint is halted or refuses the request
  kNone,   // no answer at all: the controller times out
  kNak,    // not ready: the controller tries again later, for ever
};

class UsbDevice {
 public:
  explicit UsbDevice(UsbSpeed speed) : speed_(speed) {}
  virtual ~UsbDevice() = default;
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  UsbSpeed speed() const { return speed_; }
  uint8_t address() const { return address_; }
  uint8_t configuration() const { return configuration_; }

  // A reset on the port: the device answers on address 0, unconfigured.
  virtual void bus_reset();
  // The device that answers on address: this one, or (for a hub) one
  // behind an enabled port; null when none does.
  virtual UsbDevice* find(uint8_t address) { return address == address_ ? this : nullptr; }

  // One transaction for endpoint ep (0..15) of this device. setup: the
  // 8-byte request of a control transfer's SETUP stage. out: data the host
  // sends. in: up to max bytes the device returns.
  UsbHandshake setup(const uint8_t request[8]);
  UsbHandshake out(int ep, const uint8_t* data, size_t len);
  UsbHandshake in(int ep, size_t max, std::vector<uint8_t>& data);

  // Every SETUP request seen, in order (for tests).
  const std::vector<std::vector<uint8_t>>& requests() const { return requests_; }

  // Where the traffic of every device is recorded from now on (null:
  // nowhere); the capture must outlive its use.
  static void set_capture(UsbCapture* capture) { capture_ = capture; }

 protected:
  // The descriptors: device (18 bytes), the configuration set, and string
  // n (already in descriptor form); empty means "no such descriptor".
  virtual std::vector<uint8_t> device_descriptor() const = 0;
  virtual std::vector<uint8_t> config_descriptor() const = 0;
  virtual std::vector<uint8_t> string_descriptor(int index) const;
  // The BOS set of a USB 2.01 or later device; empty (a stall) for others.
  virtual std::vector<uint8_t> bos_descriptor() const { return {}; }
  // The device qualifier of a high-speed capable device (10 bytes); empty
  // (a stall) for one that knows only its own speed.
  virtual std::vector<uint8_t> device_qualifier() const { return {}; }

  // Class and vendor control requests. For an IN request fill reply; for
  // an OUT request data holds what the host sent.
  virtual UsbHandshake class_request(const uint8_t request[8], const std::vector<uint8_t>& data,
                                     std::vector<uint8_t>& reply);
  // Transactions on endpoints other than 0 (not halted).
  virtual UsbHandshake endpoint_out(int ep, const uint8_t* data, size_t len);
  virtual UsbHandshake endpoint_in(int ep, size_t max, std::vector<uint8_t>& data);
  // Called when the host clears a halt on endpoint address epaddr.
  virtual void halt_cleared(int epaddr) { (void)epaddr; }

  // Halts endpoint address epaddr (bit 7 = IN) until the host clears it.
  void halt(int epaddr) { halted_[epaddr] = true; }
  bool halted(int epaddr) const;
  // The configuration declares the device self-powered (bmAttributes bit
  // 6): its GET_STATUS says so.
  bool self_powered() const {
    std::vector<uint8_t> c = config_descriptor();
    return c.size() > 7 && (c[7] & 0x40);
  }

  // Builds a string descriptor from ASCII text.
  static std::vector<uint8_t> ascii_string(const std::string& text);

 private:
  UsbHandshake standard_request(const uint8_t request[8], std::vector<uint8_t>& reply);
  UsbHandshake finish_out_request();
  UsbHandshake answer_out(int ep, const uint8_t* data, size_t len);
  UsbHandshake answer_in(int ep, size_t max, std::vector<uint8_t>& data);
  // Records a transaction that was answered (ACK or STALL).
  void capture_out(uint8_t address, int ep, UsbHandshake h, const uint8_t* data, size_t len, bool data_stage,
                   bool status_stage);
  void capture_in(uint8_t address, int ep, UsbHandshake h, const std::vector<uint8_t>& data, bool status_stage);
  // The transfer type (bmAttributes bits 1-0) of endpoint address epaddr
  // in the configuration; bulk for one it does not list.
  int endpoint_kind(int epaddr) const;

  static UsbCapture* capture_;

  UsbSpeed speed_;
  uint8_t address_ = 0;
  int pending_address_ = -1;  // applied after the status stage
  uint8_t configuration_ = 0;
  std::map<int, bool> halted_;

  // The control transfer in progress.
  uint8_t request_[8] = {};
  bool request_valid_ = false;
  bool request_stalled_ = false;
  std::vector<uint8_t> reply_;  // IN data still to send
  size_t reply_sent_ = 0;
  std::vector<uint8_t> out_data_;  // OUT data received so far
  std::vector<std::vector<uint8_t>> requests_;
};

}  // namespace sim
