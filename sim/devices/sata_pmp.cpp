#include "sata_pmp.h"

#include "sata_controller.h"

namespace sim {

namespace {

constexpr uint32_t SERR_PHYRDY_CHG = 0x10000, SERR_DEV_XCHG = 0x4000000;

}  // namespace

SataPortMultiplier::SataPortMultiplier(uint32_t product_id, int nr_ports, bool notify)
    : gscr_prod_(product_id), nr_ports_(nr_ports), notify_supported_(notify) {}

SataPortMultiplier::~SataPortMultiplier() = default;

SataDrive* SataPortMultiplier::drive(int port) const {
  return port >= 0 && port < nr_ports_ ? fan_[port].drive.get() : nullptr;
}

void SataPortMultiplier::phy_changed(int port) {
  fan_[port].serror |= SERR_PHYRDY_CHG | SERR_DEV_XCHG;
  if (notify_enabled()) notify_pending = true;
}

void SataPortMultiplier::plug(int port, std::unique_ptr<SataDrive> drive) {
  if (port < 0 || port >= nr_ports_) return;
  fan_[port].drive = std::move(drive);
  phy_changed(port);
}

void SataPortMultiplier::unplug(int port) {
  if (port < 0 || port >= nr_ports_ || !fan_[port].drive) return;
  fan_[port].drive.reset();
  phy_changed(port);
}

// DET follows SControl (1: COMRESET held, 4: offline); a drive that can
// run at 3 Gb/s does so unless SControl limits the speed.
uint32_t SataPortMultiplier::sstatus(int port) const {
  const Fanout& f = fan_[port];
  if (!f.drive) return 0;
  uint32_t det = f.scontrol & 0xF;
  if (det == 4) return 4;
  if (det == 1) return 1;
  uint32_t speed = f.drive->config().max_gbps == 3 ? 2 : 1;
  if ((f.scontrol >> 4 & 0xF) == 1) speed = 1;
  return 0x103 | speed << 4;
}

uint32_t SataPortMultiplier::error_bits() const {
  uint32_t bits = 0;
  for (int i = 0; i < nr_ports_; ++i)
    if (fan_[i].serror & error_en_) bits |= 1u << i;
  return bits;
}

bool SataPortMultiplier::read(int port, uint32_t reg, uint32_t& value) const {
  if (port == kControlPort) {
    switch (reg) {
      case 0: value = gscr_prod_; return true;
      case 1: value = 0x0108; return true;  // Port Multiplier 1.2, register set revision 1
      case 2: value = static_cast<uint32_t>(nr_ports_); return true;
      case 32: value = error_bits(); return true;
      case 33: value = error_en_; return true;
      case 64: value = notify_supported_ ? kNotify : 0; return true;
      case 96: value = feat_en_; return true;
      case 129: value = private_; return true;
      default: value = 0; return true;
    }
  }
  if (port < 0 || port >= nr_ports_ || reg > 2 || (unreachable_ports >> port & 1)) return false;
  const Fanout& f = fan_[port];
  value = reg == 0 ? sstatus(port) : reg == 1 ? f.serror : f.scontrol;
  return true;
}

bool SataPortMultiplier::write(int port, uint32_t reg, uint32_t value) {
  if (port == kControlPort) {
    if (reg == 33) error_en_ = value;
    else if (reg == 96) feat_en_ = value & (notify_supported_ ? kNotify : 0);
    else if (reg == 129) private_ = value;
    return true;
  }
  if (port < 0 || port >= nr_ports_ || reg > 2 || (unreachable_ports >> port & 1)) return false;
  Fanout& f = fan_[port];
  if (reg == 1) f.serror &= ~value;
  else if (reg == 2) f.scontrol = value;
  return true;
}

}  // namespace sim
