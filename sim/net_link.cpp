#include "net_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "board.h"
#include "devices/emac.h"

namespace sim {

namespace {

bool parse_u16(const std::string& s, uint16_t& out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end || v > 0xFFFF) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// Board time advances this much between two looks at the link.
constexpr uint64_t kPollNs = 100000;

}  // namespace

bool EmacCabling::set(const std::string& key, const std::string& value) {
  if (key == "link") {
    if (value == "none") kind = Kind::kNone;
    else if (value == "peer") kind = Kind::kPeer;
    else if (value == "backend") kind = Kind::kBackend;
    else if (value == "tap") kind = Kind::kTap;
    else return false;
    return true;
  }
  if (key == "local_port") return parse_u16(value, local_port);
  if (key == "peer_port") return parse_u16(value, peer_port);
  if (key == "tap") {
    tap = value;
    return !value.empty();
  }
  if (key == "control") {
    control = value;
    return !value.empty();
  }
  if (key == "pcap") {
    pcap = value;
    return true;
  }
  if (key == "phy") {
    if (value != "yes" && value != "no") return false;
    phy = value == "yes";
    return true;
  }
  if (key == "hostfwd") {
    // tcp|udp:host-port=guest-address:guest-port
    EmacHostForward f;
    size_t colon = value.find(':'), eq = value.find('='), colon2 = value.rfind(':');
    if (colon == std::string::npos || eq == std::string::npos || eq < colon || colon2 < eq) return false;
    std::string proto = value.substr(0, colon);
    if (proto != "tcp" && proto != "udp") return false;
    f.udp = proto == "udp";
    in_addr a{};
    if (!parse_u16(value.substr(colon + 1, eq - colon - 1), f.host_port)) return false;
    if (inet_pton(AF_INET, value.substr(eq + 1, colon2 - eq - 1).c_str(), &a) != 1) return false;
    if (!parse_u16(value.substr(colon2 + 1), f.guest_port)) return false;
    f.guest_addr = ntohl(a.s_addr);
    host_forwards.push_back(f);
    return true;
  }
  if (key == "forward") {
    // guest-address:guest-port=host-port
    size_t colon = value.find(':'), eq = value.find('=');
    if (colon == std::string::npos || eq == std::string::npos || eq < colon) return false;
    in_addr a{};
    EmacGuestForward f;
    if (inet_pton(AF_INET, value.substr(0, colon).c_str(), &a) != 1) return false;
    if (!parse_u16(value.substr(colon + 1, eq - colon - 1), f.guest_port)) return false;
    if (!parse_u16(value.substr(eq + 1), f.host_port)) return false;
    f.guest_addr = ntohl(a.s_addr);
    forwards.push_back(f);
    return true;
  }
  return false;
}

// ---- pcap --------------------------------------------------------------------

bool PcapWriter::open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  std::fwrite(header, sizeof header, 1, file_);
  std::fflush(file_);
  return true;
}

void PcapWriter::write(const std::vector<uint8_t>& frame, uint64_t ns) {
  if (!file_) return;
  const uint32_t record[4] = {static_cast<uint32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000 / 1000),
                              static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
  std::fwrite(record, sizeof record, 1, file_);
  std::fwrite(frame.data(), 1, frame.size(), file_);
  std::fflush(file_);
}

PcapWriter::~PcapWriter() {
  if (file_) std::fclose(file_);
}

// ---- peer --------------------------------------------------------------------

namespace {

class PeerLink : public EmacLink {
 public:
  PeerLink(EmacDeliver deliver, uint16_t local_port, uint16_t peer_port) : deliver_(std::move(deliver)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(local_port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      std::fprintf(stderr, "emac: cannot bind 127.0.0.1:%u: %s\n", local_port, std::strerror(errno));
      close(fd_);
      fd_ = -1;
    }
    peer_.sin_family = AF_INET;
    peer_.sin_port = htons(peer_port);
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~PeerLink() override {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void send(const std::vector<uint8_t>& frame) override {
    sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  }

  void poll() override {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      // Only the other board: a stray datagram from elsewhere is not a frame.
      if (from.sin_port != peer_.sin_port || from.sin_addr.s_addr != peer_.sin_addr.s_addr) continue;
      deliver_(std::vector<uint8_t>(buf, buf + n));
    }
  }

 private:
  EmacDeliver deliver_;
  int fd_ = -1;
  sockaddr_in peer_{};
};

}  // namespace

std::unique_ptr<EmacLink> make_peer_link(EmacDeliver deliver, uint16_t local_port, uint16_t peer_port) {
  auto link = std::make_unique<PeerLink>(std::move(deliver), local_port, peer_port);
  if (!link->ok()) return nullptr;
  return link;
}

// ---- port --------------------------------------------------------------------

EmacPort::EmacPort(Board& board, Emac& emac, const EmacCabling& config)
    : board_(board), emac_(emac), faults_(board.clock()) {
  emac.set_phy_default(config.phy);
  if (!config.control.empty()) {
    // Opened for reading and writing, so that a FIFO opens at once and
    // never reads as ended; a regular file is read as it grows.
    control_fd_ = open(config.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control_fd_ < 0) {
      std::fprintf(stderr, "emac: cannot open the control file %s: %s\n", config.control.c_str(),
                   std::strerror(errno));
      ok_ = false;
    }
  }
  if (!config.pcap.empty()) {
    pcap_open_ = pcap_.open(config.pcap);
    if (!pcap_open_) {
      std::fprintf(stderr, "emac: cannot write %s\n", config.pcap.c_str());
      ok_ = false;
    }
  }
  // Frames from outside pass the faults on their way in.
  EmacDeliver deliver = [this](const std::vector<uint8_t>& frame) {
    faults_.pass(EmacFaults::kIn, frame, [this](const std::vector<uint8_t>& f) { emac_.receive(f); });
  };
  if (config.kind == EmacCabling::Kind::kPeer) link_ = make_peer_link(deliver, config.local_port, config.peer_port);
  else if (config.kind == EmacCabling::Kind::kBackend) link_ = make_backend_link(board, deliver, config);
  else if (config.kind == EmacCabling::Kind::kTap) link_ = make_tap_link(deliver, config.tap);
  paced_ = (config.kind == EmacCabling::Kind::kPeer || config.kind == EmacCabling::Kind::kTap) &&
           board.clock().mode() == Clock::Mode::kVirtual;
  if (config.kind != EmacCabling::Kind::kNone && !link_) ok_ = false;
  emac.on_transmit([this](const std::vector<uint8_t>& frame) {
    if (pcap_open_) pcap_.write(frame, board_.clock().nanoseconds());
    if (link_)
      faults_.pass(EmacFaults::kOut, frame, [this](const std::vector<uint8_t>& f) { link_->send(f); });
  });
  emac.on_receive([this](const std::vector<uint8_t>& frame) {
    if (pcap_open_) pcap_.write(frame, board_.clock().nanoseconds());
  });
  if (link_) schedule_poll();
}

// The MAC's callbacks are left to the port that replaces this one.
EmacPort::~EmacPort() {
  *alive_flag_ = false;
  if (control_fd_ >= 0) close(control_fd_);
}

// The control file's complete lines since the last look, each a fault
// command; a bad one is reported and changes nothing.
void EmacPort::read_control() {
  char buf[512];
  for (;;) {
    ssize_t n = read(control_fd_, buf, sizeof buf);
    if (n <= 0) return;
    control_partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = control_partial_.find('\n')) != std::string::npos) {
      std::string line = control_partial_.substr(0, nl), error;
      control_partial_.erase(0, nl + 1);
      if (!faults_.command(line, &error)) std::fprintf(stderr, "emac control: %s: %s\n", line.c_str(), error.c_str());
    }
  }
}

void EmacPort::schedule_poll() {
  uint64_t next = board_.clock().cycles() + kPollNs * board_.clock().hz() / 1000000000;
  std::shared_ptr<bool> alive = alive_flag_;
  board_.clock().at(next, [this, alive] {
    if (!*alive) return;
    if (paced_) pace();
    if (control_fd_ >= 0) read_control();
    link_->poll();
    schedule_poll();
  });
}

// Holds board time back to the host's: a board whose virtual time ran
// ahead would see its peer fall silent and time its connections out.
void EmacPort::pace() {
  uint64_t host = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  uint64_t board = board_.clock().nanoseconds();
  if (!pace_started_) {
    pace_started_ = true;
    pace_host_ = host;
    pace_board_ = board;
    return;
  }
  uint64_t host_ran = host - pace_host_, ran = board - pace_board_;
  if (ran > host_ran + 1000000) std::this_thread::sleep_for(std::chrono::nanoseconds(ran - host_ran));
}

}  // namespace sim
