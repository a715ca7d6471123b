// One forward of the user-mode network's guest address and port to a TCP
// port on the host's 127.0.0.1, a connection for each of the box's: the
// network library connects a private Unix socket of the board's for every
// connection the box opens to the forward (at its SYN), and this joins
// each to a connection of its own to the host's port, passing the bytes
// and each side's end (a half close) on to the other. When the host
// refuses or resets, the box's connection ends too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class ForwardProxy {
 public:
  explicit ForwardProxy(uint16_t host_port);
  ~ForwardProxy();
  bool ok() const { return listen_fd_ >= 0; }
  // The Unix socket the network library connects to.
  const std::string& path() const { return path_; }
  // Takes new connections and moves what each side has for the other.
  void pump();
  size_t connections() const { return conns_.size(); }

 private:
  struct Half {
    int from = -1, to = -1;
    std::vector<uint8_t> buf;
    size_t at = 0;
    bool ended = false, shut = false;
  };
  struct Conn {
    int box = -1, host = -1;
    Half up, down;  // box to host, host to box
    bool failed = false;
  };
  static void move(Half& h, bool& failed);

  uint16_t host_port_;
  std::string dir_, path_;
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace sim
