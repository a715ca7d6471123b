#include "net_link_faults.h"

#include <cstdlib>
#include <sstream>

#include "clock.h"

namespace sim {

namespace {

bool fault_number(const std::string& s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  out = std::strtoull(s.c_str(), &end, 10);
  return *end == 0;
}

uint16_t frame_be16(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
}

}  // namespace

EmacFaults::EmacFaults(Clock& clock) : clock_(clock) {}

// Frames still waiting are lost with the link.
EmacFaults::~EmacFaults() { *alive_ = false; }

bool EmacFaults::matches(const Match& m, const Frame& f) {
  if (m.protocol < 0) return true;
  if (f.size() < 14) return false;
  uint16_t type = frame_be16(f, 12);
  if (m.protocol == 0x0806) return type == 0x0806;
  if (type != 0x0800 || f.size() < 14 + 20) return false;
  if (f[14 + 9] != m.protocol) return false;
  if (m.port < 0) return true;
  size_t ihl = (f[14] & 0x0F) * 4u;
  // Only the first fragment carries the ports.
  if ((frame_be16(f, 14 + 6) & 0x1FFF) || f.size() < 14 + ihl + 4) return false;
  return frame_be16(f, 14 + ihl) == m.port || frame_be16(f, 14 + ihl + 2) == m.port;
}

bool EmacFaults::lose(Side& s, const Frame& frame) {
  if (s.cut) {
    ++s.counts.cut;
    return true;
  }
  if (s.drop && matches(s.drop_match, frame)) {
    --s.drop;
    ++s.counts.dropped;
    return true;
  }
  if (s.loss_per_million) {
    // xorshift64*: a fixed sequence for a fixed seed, so a run repeats.
    random_ ^= random_ >> 12;
    random_ ^= random_ << 25;
    random_ ^= random_ >> 27;
    uint64_t r = (random_ * 0x2545F4914F6CDD1Dull) >> 32;
    if (r % 1000000 < s.loss_per_million) {
      ++s.counts.dropped;
      return true;
    }
  }
  return false;
}

// Now, or at the later of the delay's and the hold's end, never before a
// frame passed earlier in this direction.
void EmacFaults::deliver(Side& s, const Frame& frame, const Sink& sink) {
  uint64_t now = clock_.nanoseconds();
  uint64_t due = now + s.delay_ns;
  if (s.hold_until_ns > due) due = s.hold_until_ns;
  if (s.last_due_ns > due) due = s.last_due_ns;
  if (due <= now) {
    sink(frame);
    return;
  }
  s.last_due_ns = due;
  ++s.counts.delayed;
  std::shared_ptr<bool> alive = alive_;
  clock_.at(due * (clock_.hz() / 1000000) / 1000, [alive, frame, sink] {
    if (*alive) sink(frame);
  });
}

void EmacFaults::pass(Direction dir, const Frame& frame, const Sink& sink) {
  Side& s = side_[dir];
  if (lose(s, frame)) return;
  int copies = 1;
  if (s.dup) {
    --s.dup;
    ++s.counts.duplicated;
    copies = 2;
  }
  if (s.reorder && !s.has_parked) {
    --s.reorder;
    ++s.counts.reordered;
    s.parked = frame;
    s.has_parked = true;
    return;
  }
  for (int i = 0; i < copies; ++i) deliver(s, frame, sink);
  if (s.has_parked) {
    s.has_parked = false;
    Frame parked = std::move(s.parked);
    deliver(s, parked, sink);
  }
}

bool EmacFaults::apply(Side& s, const std::vector<std::string>& w, std::string* error) {
  auto bad = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  uint64_t n = 0;
  const std::string& op = w[0];
  if (op == "cut" && w.size() == 1) {
    s.cut = true;
  } else if (op == "release" && w.size() == 1) {
    s.cut = false;
  } else if (op == "clear" && w.size() == 1) {
    // A frame parked for reordering still goes, after the next one.
    Side cleared;
    cleared.counts = s.counts;
    cleared.has_parked = s.has_parked;
    cleared.parked = std::move(s.parked);
    cleared.last_due_ns = s.last_due_ns;
    s = std::move(cleared);
  } else if ((op == "dup" || op == "reorder" || op == "delay" || op == "hold") && w.size() == 2) {
    if (!fault_number(w[1], n)) return bad("expected a number");
    if (op == "dup") s.dup = n;
    if (op == "reorder") s.reorder = n;
    if (op == "delay") s.delay_ns = n * 1000000;
    if (op == "hold") s.hold_until_ns = clock_.nanoseconds() + n * 1000000;
  } else if (op == "loss" && (w.size() == 2 || w.size() == 3)) {
    char* end = nullptr;
    double percent = std::strtod(w[1].c_str(), &end);
    if (*end || !(percent >= 0 && percent <= 100)) return bad("a percentage from 0 to 100");
    s.loss_per_million = static_cast<uint32_t>(percent * 10000 + 0.5);
    if (w.size() == 3) {
      if (!fault_number(w[2], n)) return bad("expected a seed");
      random_ = n ? n : 1;
    }
  } else if (op == "drop" && w.size() >= 2 && w.size() <= 4) {
    if (!fault_number(w[1], n)) return bad("expected a count");
    Match m;
    if (w.size() >= 3) {
      if (w[2] == "tcp") m.protocol = 6;
      else if (w[2] == "udp") m.protocol = 17;
      else if (w[2] == "icmp") m.protocol = 1;
      else if (w[2] == "arp") m.protocol = 0x0806;
      else return bad("protocol: tcp, udp, icmp or arp");
    }
    if (w.size() == 4) {
      uint64_t port;
      if ((m.protocol != 6 && m.protocol != 17) || !fault_number(w[3], port) || port > 0xFFFF)
        return bad("a port goes with tcp or udp");
      m.port = static_cast<int>(port);
    }
    s.drop = n;
    s.drop_match = m;
  } else {
    return bad("unknown command");
  }
  return true;
}

bool EmacFaults::command(const std::string& line, std::string* error) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty() || words[0][0] == '#') return true;
  int first = 0, last = 1;
  if (words[0] == "in" || words[0] == "out") {
    first = last = words[0] == "in" ? kIn : kOut;
    words.erase(words.begin());
    if (words.empty()) {
      if (error) *error = "a direction without a command";
      return false;
    }
  }
  // Both sides or none: a command one side refuses changes nothing.
  Side saved[2] = {side_[0], side_[1]};
  for (int d = first; d <= last; ++d) {
    if (!apply(side_[d], words, error)) {
      side_[0] = saved[0];
      side_[1] = saved[1];
      return false;
    }
  }
  return true;
}

}  // namespace sim
