// The kernel tests' seam to the Ethernet MAC models.
#include <zelvo/emac_ktest_seam.h>

#include <algorithm>

#include "board.h"
#include "net_link.h"
#include "soc.h"

namespace {

sim::Emac& emac(int unit) { return unit ? sim::Board::current().soc().emac1 : sim::Board::current().soc().emac0; }

}  // namespace

extern "C" void zs_ktest_emac_reset(int unit) { emac(unit).reset(); }

extern "C" int zs_ktest_emac_receive(int unit, const uint8_t* frame, uint32_t length) {
  return static_cast<int>(emac(unit).receive(std::vector<uint8_t>(frame, frame + length)));
}

extern "C" int zs_ktest_emac_sent(int unit, uint8_t* out, uint32_t cap) {
  auto& sent = emac(unit).sent();
  if (sent.empty()) return -1;
  std::vector<uint8_t> f = std::move(sent.front());
  sent.pop_front();
  std::copy_n(f.begin(), std::min<size_t>(cap, f.size()), out);
  return static_cast<int>(f.size());
}

extern "C" void zs_ktest_emac_hold_tx(int unit, int hold) { emac(unit).hold_transmit(hold); }
extern "C" void zs_ktest_emac_link(int unit, int up) { emac(unit).phy().set_link(up); }
extern "C" void zs_ktest_emac_partner(int unit, uint16_t abilities) { emac(unit).phy().set_partner(abilities); }
extern "C" void zs_ktest_emac_mute_mdio(int unit, int mute) { emac(unit).mute_mdio(mute); }
extern "C" void zs_ktest_emac_phy_present(int unit, int present) { emac(unit).set_phy_present(present); }

extern "C" void zs_ktest_emac_inject(int unit, uint32_t error_bits, int32_t length, int clear_end) {
  emac(unit).inject_rx_status(error_bits, length, clear_end);
}

extern "C" uint32_t zs_ktest_emac_rx_stat(int unit, int n) {
  return emac(unit).rx_stat(static_cast<sim::Emac::RxStat>(n));
}

extern "C" int zs_ktest_emac_backend(int unit, int on, const char* pcap) {
  sim::EmacCabling config;
  if (on) config.kind = sim::EmacCabling::Kind::kBackend;
  if (pcap) config.pcap = pcap;
  auto port = std::make_unique<sim::EmacPort>(sim::Board::current(), emac(unit), config);
  bool ok = port->ok();
  emac(unit).attach_port(std::move(port));
  return ok ? 0 : -1;
}
