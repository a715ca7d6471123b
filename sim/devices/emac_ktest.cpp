// The kernel tests' seam to the Ethernet MAC models, and the small HTTP
// server on the host's loopback that their fetches reach through the backend.
#include <zelvo/emac_ktest_seam.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "board.h"
#include "emac_http.h"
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

extern "C" int zs_ktest_emac_backend_forward(int unit, const char* pcap, uint32_t guest_addr, uint16_t guest_port,
                                             uint16_t host_port) {
  sim::EmacCabling config;
  config.kind = sim::EmacCabling::Kind::kBackend;
  if (pcap) config.pcap = pcap;
  config.forwards.push_back({guest_addr, guest_port, host_port});
  auto port = std::make_unique<sim::EmacPort>(sim::Board::current(), emac(unit), config);
  bool ok = port->ok();
  emac(unit).attach_port(std::move(port));
  return ok ? 0 : -1;
}

extern "C" int zs_ktest_emac_fault(int unit, const char* command) {
  sim::EmacPort* port = emac(unit).port();
  if (!port || !command) return -1;
  std::string error;
  if (!port->fault(command, &error)) {
    std::fprintf(stderr, "emac fault %s: %s\n", command, error.c_str());
    return -1;
  }
  return 0;
}

extern "C" uint64_t zs_ktest_emac_fault_count(int unit, int dir, int what) {
  sim::EmacPort* port = emac(unit).port();
  if (!port || dir < 0 || dir > 1) return 0;
  const sim::EmacFaults::Counts& c = port->faults().counts(dir ? sim::EmacFaults::kOut : sim::EmacFaults::kIn);
  const uint64_t values[] = {c.dropped, c.duplicated, c.reordered, c.delayed, c.cut};
  return what >= 0 && what < 5 ? values[what] : 0;
}

extern "C" int zs_ktest_emac_two_board(int unit, const char* pcap) {
  const char* value = std::getenv("ZELVO_TWO_BOARD");
  if (!value) return 0;
  char role[16] = {};
  unsigned local = 0, peer = 0;
  if (std::sscanf(value, "%15[a-z]:%u:%u", role, &local, &peer) != 3 || local > 0xFFFF || peer > 0xFFFF) return -1;
  int which = std::strcmp(role, "listen") == 0 ? 1 : std::strcmp(role, "connect") == 0 ? 2 : -1;
  if (which < 0) return -1;
  sim::EmacCabling config;
  config.kind = sim::EmacCabling::Kind::kPeer;
  config.local_port = static_cast<uint16_t>(local);
  config.peer_port = static_cast<uint16_t>(peer);
  if (pcap) config.pcap = pcap;
  auto port = std::make_unique<sim::EmacPort>(sim::Board::current(), emac(unit), config);
  bool ok = port->ok();
  emac(unit).attach_port(std::move(port));
  return ok ? which : -1;
}

extern "C" void zs_ktest_host_pace_ms(void) {
  static const auto start = std::chrono::steady_clock::now();
  static uint64_t calls;
  auto due = start + std::chrono::milliseconds(++calls);
  if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
}

// ---- the tests' HTTP server ------------------------------------------------------

namespace {

std::unique_ptr<sim::HttpServer> http_server;

}  // namespace

extern "C" uint16_t zs_ktest_http_start(uint32_t size, uint32_t seed, const char* save) {
  std::vector<uint8_t> body(size);
  for (uint8_t& b : body) b = zs_http_body_byte(&seed);
  http_server = std::make_unique<sim::HttpServer>(std::move(body));
  if (save) {
    if (FILE* f = std::fopen(save, "wb")) {
      std::fwrite(http_server->body().data(), 1, http_server->body().size(), f);
      std::fclose(f);
    }
  }
  return http_server->port();
}

extern "C" int zs_ktest_http_stop(void) {
  int n = http_server ? http_server->answered() : 0;
  http_server.reset();
  return n;
}
