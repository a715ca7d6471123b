// The "tap" link: every frame the MAC sends is written to a TAP device of
// the host (/dev/net/tun, no packet information header), and every frame
// the host's stack or bridge puts on the device reaches the MAC. The device
// is made by whoever runs the board (tools/tapnet/tapnet.sh makes one per
// board in a private network namespace); the board only attaches to it.
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net_link.h"

namespace {

// The host's TUN/TAP driver: the request that attaches a descriptor of
// /dev/net/tun to a named device, and its flags (an Ethernet device, frames
// with no packet-information header before them).
constexpr unsigned long kTunSetIff = _IOW('T', 202, int);
constexpr short kTapDevice = 0x0002;
constexpr short kNoPacketInfo = 0x1000;

}  // namespace

namespace sim {

namespace {

class TapLink : public EmacLink {
 public:
  TapLink(EmacDeliver deliver, const std::string& name) : deliver_(std::move(deliver)) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
      std::fprintf(stderr, "emac: the tap link needs a device name (tap = NAME)\n");
      return;
    }
    fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      std::fprintf(stderr, "emac: cannot open /dev/net/tun: %s\n", std::strerror(errno));
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = kTapDevice | kNoPacketInfo;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (ioctl(fd_, kTunSetIff, &ifr) < 0) {
      std::fprintf(stderr, "emac: cannot attach to tap device %s: %s\n", name.c_str(), std::strerror(errno));
      close(fd_);
      fd_ = -1;
    }
  }
  ~TapLink() override {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // A frame the device cannot take now (its queue full, or the device
  // down) is lost, as on a wire.
  void send(const std::vector<uint8_t>& frame) override {
    if (write(fd_, frame.data(), frame.size()) < 0 && errno != EAGAIN && errno != EIO && !warned_) {
      warned_ = true;
      std::fprintf(stderr, "emac: tap write: %s\n", std::strerror(errno));
    }
  }

  void poll() override {
    uint8_t buf[2048];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      deliver_(std::vector<uint8_t>(buf, buf + n));
    }
  }

 private:
  EmacDeliver deliver_;
  int fd_ = -1;
  bool warned_ = false;
};

}  // namespace

std::unique_ptr<EmacLink> make_tap_link(EmacDeliver deliver, const std::string& name) {
  auto link = std::make_unique<TapLink>(std::move(deliver), name);
  if (!link->ok()) return nullptr;
  return link;
}

}  // namespace sim
