// What an Ethernet MAC of the board is cabled to, per the board file's
// [emac0] and [emac1] sections:
//
//   link = none | peer | backend | tap
//   local_port = 40001     (peer: the UDP port on 127.0.0.1 this board reads)
//   peer_port = 40002      (peer: where the other board reads)
//   pcap = path            (every frame both ways, link type 1, no FCS)
//   forward = 10.0.2.100:80=8080   (backend: guest address and port joined
//                           to 127.0.0.1:8080; may be repeated)
//   hostfwd = tcp:8022=10.0.2.15:22   (backend: the host's 127.0.0.1:8022
//                           joined to the box's port 22; udp: as well;
//                           may be repeated)
//   tap = zelvo0           (tap: the host's TAP device the frames go through)
//   phy = no               (no PHY answers on the MAC's MDIO bus)
//   control = path         (fault commands, one a line, read as they are
//                           appended: sim/net_link_faults.h)
//
// "peer" carries each frame as one datagram between two board processes;
// in virtual time, board time is then held back to the host's.
// "backend" is a user-mode IPv4 network (libslirp) in restricted mode with
// host loopback off: its DHCP server hands out 10.0.2.15, and nothing but
// the listed forwards leaves the board.
// "tap" carries each frame through a TAP device the host made beforehand
// (tools/tapnet/tapnet.sh); like "peer", board time in virtual time is
// then held back to the host's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net_link_faults.h"

namespace sim {

class Board;
class Emac;

struct EmacGuestForward {
  uint32_t guest_addr = 0;  // host order
  uint16_t guest_port = 0;
  uint16_t host_port = 0;  // on 127.0.0.1
};

struct EmacHostForward {
  bool udp = false;
  uint16_t host_port = 0;  // on 127.0.0.1
  uint32_t guest_addr = 0;  // host order
  uint16_t guest_port = 0;
};

struct EmacCabling {
  enum class Kind { kNone, kPeer, kBackend, kTap };
  Kind kind = Kind::kNone;
  uint16_t local_port = 0, peer_port = 0;
  std::string pcap;
  std::string tap;
  std::string control;  // the file of fault commands (sim/net_link_faults.h)
  std::vector<EmacGuestForward> forwards;
  std::vector<EmacHostForward> host_forwards;
  bool phy = true;

  // One key = value of the section; false for an unknown key or a bad value.
  bool set(const std::string& key, const std::string& value);
};

// Frames to a pcap file: the global header, then one record per frame.
class PcapWriter {
 public:
  bool open(const std::string& path);
  void write(const std::vector<uint8_t>& frame, uint64_t ns);
  ~PcapWriter();

 private:
  FILE* file_ = nullptr;
};

// What a link hands the frames that arrived from outside to.
using EmacDeliver = std::function<void(const std::vector<uint8_t>&)>;

class EmacLink {
 public:
  virtual ~EmacLink() = default;
  // A frame the MAC sent.
  virtual void send(const std::vector<uint8_t>& frame) = 0;
  // Delivers what arrived from outside (to the port's faults, then the MAC).
  virtual void poll() = 0;
};

// Cables a MAC as its configuration says; the result lives as long as the MAC.
class EmacPort {
 public:
  EmacPort(Board& board, Emac& emac, const EmacCabling& config);
  ~EmacPort();
  bool ok() const { return ok_; }
  // One fault command (sim/net_link_faults.h); false for a bad one.
  bool fault(const std::string& line, std::string* error = nullptr) { return faults_.command(line, error); }
  const EmacFaults& faults() const { return faults_; }

 private:
  void schedule_poll();
  void pace();
  void read_control();

  Board& board_;
  Emac& emac_;
  PcapWriter pcap_;
  bool pcap_open_ = false;
  EmacFaults faults_;
  std::unique_ptr<EmacLink> link_;
  int control_fd_ = -1;
  std::string control_partial_;
  bool ok_ = true;
  // A peer link in virtual time keeps board time from outrunning the host.
  bool paced_ = false, pace_started_ = false;
  uint64_t pace_host_ = 0, pace_board_ = 0;
  std::shared_ptr<bool> alive_flag_ = std::make_shared<bool>(true);
};

std::unique_ptr<EmacLink> make_peer_link(EmacDeliver deliver, uint16_t local_port, uint16_t peer_port);
std::unique_ptr<EmacLink> make_tap_link(EmacDeliver deliver, const std::string& name);
std::unique_ptr<EmacLink> make_backend_link(Board& board, EmacDeliver deliver, const EmacCabling& config);

}  // namespace sim
