// What an Ethernet MAC of the board is cabled to, per the board file's
// [emac0] and [emac1] sections:
//
//   link = none | peer | backend
//   local_port = 40001     (peer: the UDP port on 127.0.0.1 this board reads)
//   peer_port = 40002      (peer: where the other board reads)
//   pcap = path            (every frame both ways, link type 1, no FCS)
//   forward = 10.0.2.100:80=8080   (backend: guest address and port joined
//                           to 127.0.0.1:8080; may be repeated)
//   phy = no               (no PHY answers on the MAC's MDIO bus)
//
// "peer" carries each frame as one datagram between two board processes;
// in virtual time, board time is then held back to the host's.
// "backend" is a user-mode IPv4 network (libslirp) in restricted mode with
// host loopback off: its DHCP server hands out 10.0.2.15, and nothing but
// the listed forwards leaves the board.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Board;
class Emac;

struct EmacGuestForward {
  uint32_t guest_addr = 0;  // host order
  uint16_t guest_port = 0;
  uint16_t host_port = 0;  // on 127.0.0.1
};

struct EmacCabling {
  enum class Kind { kNone, kPeer, kBackend };
  Kind kind = Kind::kNone;
  uint16_t local_port = 0, peer_port = 0;
  std::string pcap;
  std::vector<EmacGuestForward> forwards;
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

class EmacLink {
 public:
  virtual ~EmacLink() = default;
  // A frame the MAC sent.
  virtual void send(const std::vector<uint8_t>& frame) = 0;
  // Delivers what arrived from outside to the MAC.
  virtual void poll() = 0;
};

// Cables a MAC as its configuration says; the result lives as long as the MAC.
class EmacPort {
 public:
  EmacPort(Board& board, Emac& emac, const EmacCabling& config);
  ~EmacPort();
  bool ok() const { return ok_; }

 private:
  void schedule_poll();
  void pace();

  Board& board_;
  Emac& emac_;
  PcapWriter pcap_;
  bool pcap_open_ = false;
  std::unique_ptr<EmacLink> link_;
  bool ok_ = true;
  // A peer link in virtual time keeps board time from outrunning the host.
  bool paced_ = false, pace_started_ = false;
  uint64_t pace_host_ = 0, pace_board_ = 0;
  std::shared_ptr<bool> alive_flag_ = std::make_shared<bool>(true);
};

std::unique_ptr<EmacLink> make_peer_link(Emac& emac, uint16_t local_port, uint16_t peer_port);
std::unique_ptr<EmacLink> make_backend_link(Board& board, Emac& emac, const std::vector<EmacGuestForward>& forwards);

}  // namespace sim
