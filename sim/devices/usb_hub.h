// A USB 2.0 hub with one to seven downstream ports (four unless built
// otherwise) and one transaction translator,
// as a device on a root port. It answers the hub class requests (hub and
// port status, port power, reset, enable and the change bits of the hub and
// its ports, the hub
// descriptor, TT requests) and reports port changes on its status-change
// endpoint (1 IN, NAK while nothing changed). A port reset completes at
// once and enables the port. Transactions for devices behind it reach them
// by address (find); the TT passes split transactions to the full- or
// low-speed device on the port they name (find_on_port).
#pragma once

#include <array>
#include <memory>

#include "usb_device.h"

namespace sim {

class UsbHub : public UsbDevice {
 public:
  static constexpr int kPorts = 4;
  // The status-change bitmap is one byte: bit 0 is the hub, bits 1-7 its ports.
  static constexpr int kMaxPorts = 7;
  // With indicators, the hub descriptor offers port indicator lights,
  // which the host sets through the INDICATOR port feature. A bus-powered
  // hub draws a unit load from its port and says so in its configuration.
  // The vendor id is the one its device descriptor gives.
  static constexpr uint16_t kDefaultVendor = 0x1d6b;
  explicit UsbHub(bool indicators = false, bool bus_powered = false, uint16_t vendor = kDefaultVendor,
                  int ports = kPorts)
      : UsbDevice(UsbSpeed::kHigh),
        port_count_(ports < 1 ? 1 : ports > kMaxPorts ? kMaxPorts : ports),
        indicators_(indicators),
        bus_powered_(bus_powered),
        vendor_(vendor) {}

  int port_count() const { return port_count_; }
  // Devices on downstream ports 1..port_count() (the hub owns them).
  void plug(int port, std::unique_ptr<UsbDevice> device);
  std::unique_ptr<UsbDevice> unplug(int port);
  UsbDevice* child(int port) const;
  // Drives a port's over-current input: the port loses power and enable.
  void set_over_current(int port, bool on);
  // The hub's own inputs, reported in its status with a change bit (bit 0
  // of the status-change bitmap): its local power supply, and its
  // over-current input, which takes power from every port while it lasts.
  void set_local_power_lost(bool lost);
  void set_hub_over_current(bool on);
  // The CLEAR_TT_BUFFER requests the translator accepted, and the last
  // one's endpoint word (wValue).
  int tt_clears() const { return tt_clears_; }
  uint16_t last_tt_clear() const { return last_tt_clear_; }

  // Whether downstream port n has power.
  bool port_powered(int n) const { return valid(n) && (ports_[size_t(n - 1)].status & (1 << 8)); }
  // Every INDICATOR request in order, taken or refused (a hub without
  // indicators stalls them): the port and the selector (0 automatic, 1
  // amber, 2 green, 3 off).
  struct IndicatorSetting {
    int port;
    int selector;
  };
  const std::vector<IndicatorSetting>& indicator_settings() const { return indicator_settings_; }

  UsbDevice* find(uint8_t address) override;
  // The device answering on address at or below downstream port n, when
  // that port is powered and enabled; null otherwise. A split transaction
  // reaches only what sits on the port its start-split names.
  UsbDevice* find_on_port(int n, uint8_t address);
  void bus_reset() override;

 protected:
  std::vector<uint8_t> device_descriptor() const override;
  std::vector<uint8_t> config_descriptor() const override;
  UsbHandshake class_request(const uint8_t request[8], const std::vector<uint8_t>& data,
                             std::vector<uint8_t>& reply) override;
  UsbHandshake endpoint_in(int ep, size_t max, std::vector<uint8_t>& data) override;

 private:
  struct Port {
    std::unique_ptr<UsbDevice> device;
    uint16_t status = 0, change = 0;
  };
  bool valid(int port) const { return port >= 1 && port <= port_count_; }
  Port& port(int n) { return ports_[size_t(n - 1)]; }
  uint16_t port_status(int n);

  std::array<Port, kMaxPorts> ports_;
  int port_count_;
  uint16_t hub_status_ = 0, hub_change_ = 0;
  bool indicators_;
  bool bus_powered_;
  uint16_t vendor_;
  std::vector<IndicatorSetting> indicator_settings_;
  int tt_clears_ = 0;
  uint16_t last_tt_clear_ = 0;
};

}  // namespace sim
