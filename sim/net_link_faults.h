// Faults on the board's side of an Ethernet link, for tests of the
// protocols above it against a peer (the host's stack, another board)
// that has no way of its own to lose or delay frames.
//
// Commands, one per line (from the control file a board file names,
// "control = PATH" in [emac0]/[emac1], or from a kernel test through the
// seam); each may start with "in" or "out" to act on frames to the MAC or
// from it only (default: both):
//
//   drop N [tcp|udp|icmp|arp [PORT]]   lose the next N frames, all or those
//                                       of the protocol (and port, either end)
//   loss PERCENT [SEED]                 lose each frame with this chance (0 ends)
//   delay MS                            every frame arrives MS ms late (0 ends)
//   hold MS                             frames wait until MS ms from now, then
//                                       all go on in their order
//   cut                                 every frame is lost ...
//   release                             ... until this
//   dup N                               the next N frames arrive twice
//   reorder N                           the next N frames each go after the
//                                       frame that follows them
//   clear                               no fault at all
//
// Times are board time. What each fault did is counted (counts()).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Clock;

class EmacFaults {
 public:
  using Frame = std::vector<uint8_t>;
  using Sink = std::function<void(const Frame&)>;
  enum Direction { kIn = 0, kOut = 1 };

  struct Counts {
    uint64_t dropped = 0, duplicated = 0, reordered = 0, delayed = 0, cut = 0;
  };

  explicit EmacFaults(Clock& clock);
  ~EmacFaults();

  // Applies one command line; false (and a reason) for one it does not know.
  bool command(const std::string& line, std::string* error = nullptr);
  // A frame going in one direction: passed to sink now, later, twice or never.
  void pass(Direction dir, const Frame& frame, const Sink& sink);
  const Counts& counts(Direction dir) const { return side_[dir].counts; }

 private:
  struct Match {
    int protocol = -1;  // IPv4 protocol number, 0x0806 for ARP, -1 any
    int port = -1;
  };
  struct Side {
    uint64_t drop = 0;
    Match drop_match;
    uint32_t loss_per_million = 0;
    uint64_t delay_ns = 0, hold_until_ns = 0;
    bool cut = false;
    uint64_t dup = 0, reorder = 0;
    bool has_parked = false;
    Frame parked;  // a frame waiting for the one after it (reorder)
    uint64_t last_due_ns = 0;
    Counts counts;
  };

  static bool matches(const Match& m, const Frame& frame);
  bool lose(Side& side, const Frame& frame);
  void deliver(Side& side, const Frame& frame, const Sink& sink);
  bool apply(Side& side, const std::vector<std::string>& words, std::string* error);

  Clock& clock_;
  Side side_[2];
  uint64_t random_ = 0x9E3779B97F4A7C15ull;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
