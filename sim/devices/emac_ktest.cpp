// The kernel tests' seam to the Ethernet MAC models, and the small HTTP
// server on the host's loopback that their fetches reach through the backend.
#include <zelvo/emac_ktest_seam.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

class HttpServer {
 public:
  HttpServer(uint32_t size, uint32_t seed) {
    body_.resize(size);
    uint32_t state = seed;
    for (uint8_t& b : body_) b = zs_http_body_byte(&state);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        listen(listen_fd_, 4) < 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpServer() {
    stop_ = true;
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  const std::vector<uint8_t>& body() const { return body_; }
  int answered() const { return answered_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p = {listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer(fd);
      close(fd);
    }
  }

  // Reads the request head and answers a GET with the body.
  void answer(int fd) {
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 && !stop_) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    if (request.compare(0, 4, "GET ") != 0) return;
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, reinterpret_cast<const uint8_t*>(head.data()), head.size())) return;
    if (send_all(fd, body_.data(), body_.size())) ++answered_;
  }

  bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n && !stop_) {
      pollfd w = {fd, POLLOUT, 0};
      if (::poll(&w, 1, 100) <= 0) continue;
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return n == 0;
  }

  std::vector<uint8_t> body_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

std::unique_ptr<HttpServer> http_server;

}  // namespace

extern "C" uint16_t zs_ktest_http_start(uint32_t size, uint32_t seed, const char* save) {
  http_server = std::make_unique<HttpServer>(size, seed);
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
