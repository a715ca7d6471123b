// A SATA port multiplier on one port of the SATA controller: up to 15
// fan-out ports with a drive each, reached through the multiplier's
// control port (15) by READ and WRITE PORT MULTIPLIER. The control port
// holds the general registers (GSCR): 0 product id, 1 revision, 2 number
// of ports, 32 ports with enabled SError bits set, 33 the SError bits
// that count there, 64 features (bit 3 asynchronous notification), 96
// features enabled, 129 a vendor-private word. Each fan-out port has its
// SStatus, SError (write one to clear) and SControl (DET 1 -> 0 is a
// COMRESET of that port) as registers 0-2.
#pragma once

#include <cstdint>
#include <memory>

#include "sata_config.h"

namespace sim {

class SataDrive;

class SataPortMultiplier {
 public:
  static constexpr int kControlPort = 15, kMaxPorts = 15;

  SataPortMultiplier(uint32_t product_id, int nr_ports, bool notify);
  ~SataPortMultiplier();
  int nr_ports() const { return nr_ports_; }
  uint32_t product_id() const { return gscr_prod_; }
  SataDrive* drive(int port) const;
  // A drive plugged into or pulled from a fan-out port: a PHY change there.
  void plug(int port, std::unique_ptr<SataDrive> drive);
  void unplug(int port);
  // The fan-out port's link is up and its drive takes commands.
  bool link_up(int port) const { return port >= 0 && port < nr_ports_ && (sstatus(port) & 0xF) == 3; }
  // Register access from the host; false when the command is refused.
  bool read(int port, uint32_t reg, uint32_t& value) const;
  bool write(int port, uint32_t reg, uint32_t value);
  // The multiplier reports PHY changes to the host by notification.
  bool notify_enabled() const { return feat_en_ & kNotify; }
  // Set by a PHY change with notification on; the host reads it off.
  bool notify_pending = false;
  // Fan-out ports (a bit each) whose link registers the multiplier cannot
  // reach: reads and writes of them are refused.
  uint32_t unreachable_ports = 0;

 private:
  static constexpr uint32_t kNotify = 0x8;
  struct Fanout {
    std::unique_ptr<SataDrive> drive;
    uint32_t serror = 0, scontrol = 0x300;
  };
  uint32_t sstatus(int port) const;
  uint32_t error_bits() const;
  void phy_changed(int port);

  uint32_t gscr_prod_;
  int nr_ports_;
  bool notify_supported_;
  uint32_t error_en_ = 0, feat_en_ = 0, private_ = 1;
  Fanout fan_[kMaxPorts];
};

}  // namespace sim
