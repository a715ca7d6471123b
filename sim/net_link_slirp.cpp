// The "backend" link: a user-mode IPv4 network (libslirp) on 10.0.2.0/24,
// gateway 10.0.2.2, DHCP handing out 10.0.2.15, name server 10.0.2.3. It
// runs restricted with host loopback off, so the guest reaches nothing
// outside; its only ways out are the board file's forwards, each joined to
// a TCP connection to 127.0.0.1, and its only ways in the host forwards,
// from a TCP or UDP port of the host's 127.0.0.1 to the box. Its DHCP
// replies name the gateway as the router, so a default route leads there
// (and, restricted, no further).
// Its clock and timers are the board's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <slirp/libslirp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "board.h"
#include "devices/emac.h"
#include "net_link.h"
#include "net_link_dhcp.h"

namespace sim {

namespace {

// The backend's own address on the guest's network, which its DHCP replies
// name as the router.
constexpr uint32_t kGateway = 0x0A000202;  // 10.0.2.2

class BackendLink : public EmacLink {
 public:
  BackendLink(Board& board, EmacDeliver deliver, const EmacCabling& config)
      : board_(board), deliver_(std::move(deliver)) {
    SlirpConfig cfg{};
    cfg.version = 4;
    cfg.restricted = 1;
    cfg.in_enabled = true;
    inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
    inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
    inet_pton(AF_INET, "10.0.2.2", &cfg.vhost);
    inet_pton(AF_INET, "10.0.2.15", &cfg.vdhcp_start);
    inet_pton(AF_INET, "10.0.2.3", &cfg.vnameserver);
    cfg.in6_enabled = false;
    cfg.disable_host_loopback = true;
    cfg.disable_dns = true;
    cfg.vhostname = "zelvo";
    static const SlirpCb callbacks = {
        .send_packet = send_packet,
        .guest_error = guest_error,
        .clock_get_ns = clock_get_ns,
        .timer_new = timer_new,
        .timer_free = timer_free,
        .timer_mod = timer_mod,
        .register_poll_fd = [](int, void*) {},
        .unregister_poll_fd = [](int, void*) {},
        .notify = [](void*) {},
        .init_completed = nullptr,
        .timer_new_opaque = nullptr,
    };
    slirp_ = slirp_new(&cfg, &callbacks, this);
    for (const EmacGuestForward& f : config.forwards) {
      auto fw = std::make_unique<Forward>();
      fw->link = this;
      fw->config = f;
      fw->guest.s_addr = htonl(f.guest_addr);
      if (slirp_add_guestfwd(slirp_, forward_write, fw.get(), &fw->guest, f.guest_port) < 0) continue;
      forwards_.push_back(std::move(fw));
    }
    for (const EmacHostForward& f : config.host_forwards) {
      in_addr host{htonl(INADDR_LOOPBACK)}, guest{htonl(f.guest_addr)};
      if (slirp_add_hostfwd(slirp_, f.udp, host, f.host_port, guest, f.guest_port) < 0) {
        std::fprintf(stderr, "emac backend: cannot forward the host's %s port %u\n", f.udp ? "UDP" : "TCP",
                     f.host_port);
        failed_ = true;
      }
    }
  }

  ~BackendLink() override {
    for (auto& t : timers_) t->dead = true;
    for (auto& f : forwards_)
      if (f->fd >= 0) close(f->fd);
    if (slirp_) slirp_cleanup(slirp_);
  }

  bool ok() const { return slirp_ != nullptr && !failed_; }

  void send(const std::vector<uint8_t>& frame) override {
    slirp_input(slirp_, frame.data(), static_cast<int>(frame.size()));
  }

  void poll() override {
    std::vector<pollfd> fds;
    uint32_t timeout = 0;
    slirp_pollfds_fill(
        slirp_, &timeout,
        [](int fd, int events, void* opaque) {
          auto* v = static_cast<std::vector<pollfd>*>(opaque);
          short e = 0;
          if (events & SLIRP_POLL_IN) e |= POLLIN;
          if (events & SLIRP_POLL_OUT) e |= POLLOUT;
          if (events & SLIRP_POLL_PRI) e |= POLLPRI;
          v->push_back({fd, e, 0});
          return static_cast<int>(v->size() - 1);
        },
        &fds);
    int r = ::poll(fds.data(), fds.size(), 0);
    slirp_pollfds_poll(
        slirp_, r < 0,
        [](int idx, void* opaque) {
          auto* v = static_cast<std::vector<pollfd>*>(opaque);
          short re = (*v)[static_cast<size_t>(idx)].revents;
          int out = 0;
          if (re & POLLIN) out |= SLIRP_POLL_IN;
          if (re & POLLOUT) out |= SLIRP_POLL_OUT;
          if (re & POLLPRI) out |= SLIRP_POLL_PRI;
          if (re & POLLERR) out |= SLIRP_POLL_ERR;
          if (re & POLLHUP) out |= SLIRP_POLL_HUP;
          return out;
        },
        &fds);
    for (auto& f : forwards_) pump_host_to_guest(*f);
  }

 private:
  struct Timer {
    BackendLink* link;
    SlirpTimerCb cb;
    void* cb_opaque;
    uint64_t generation = 0;
    bool dead = false;
  };

  struct Forward {
    BackendLink* link;
    EmacGuestForward config;
    in_addr guest{};
    int fd = -1;
  };

  static ssize_t send_packet(const void* buf, size_t len, void* opaque) {
    auto* self = static_cast<BackendLink*>(opaque);
    auto* p = static_cast<const uint8_t*>(buf);
    std::vector<uint8_t> frame(p, p + len);
    dhcp_reply_add_router(frame, kGateway);
    self->deliver_(frame);
    return static_cast<ssize_t>(len);
  }

  static void guest_error(const char* msg, void*) { std::fprintf(stderr, "emac backend: %s\n", msg); }

  static int64_t clock_get_ns(void* opaque) {
    return static_cast<int64_t>(static_cast<BackendLink*>(opaque)->board_.clock().nanoseconds());
  }

  static void* timer_new(SlirpTimerCb cb, void* cb_opaque, void* opaque) {
    auto* self = static_cast<BackendLink*>(opaque);
    self->timers_.push_back(std::make_shared<Timer>(Timer{self, cb, cb_opaque}));
    return self->timers_.back().get();
  }

  static void timer_free(void* timer, void* opaque) {
    auto* self = static_cast<BackendLink*>(opaque);
    for (auto it = self->timers_.begin(); it != self->timers_.end(); ++it) {
      if (it->get() != timer) continue;
      (*it)->dead = true;
      self->timers_.erase(it);
      return;
    }
  }

  // expire_ms is on the clock that clock_get_ns reads.
  static void timer_mod(void* timer, int64_t expire_ms, void* opaque) {
    auto* self = static_cast<BackendLink*>(opaque);
    std::shared_ptr<Timer> t;
    for (auto& candidate : self->timers_)
      if (candidate.get() == timer) t = candidate;
    if (!t) return;
    uint64_t generation = ++t->generation;
    Clock& clock = self->board_.clock();
    uint64_t cycle = static_cast<uint64_t>(expire_ms < 0 ? 0 : expire_ms) * (clock.hz() / 1000);
    if (cycle < clock.cycles()) cycle = clock.cycles();
    clock.at(cycle, [t, generation] {
      if (!t->dead && t->generation == generation) t->cb(t->cb_opaque);
    });
  }

  // Data the guest sent to a forwarded address goes to 127.0.0.1.
  static ssize_t forward_write(const void* buf, size_t len, void* opaque) {
    auto* f = static_cast<Forward*>(opaque);
    if (f->fd < 0) {
      f->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(f->config.host_port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (f->fd < 0 || connect(f->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        if (f->fd >= 0) close(f->fd);
        f->fd = -1;
        return -1;
      }
    }
    return ::send(f->fd, buf, len, MSG_NOSIGNAL);
  }

  void pump_host_to_guest(Forward& f) {
    if (f.fd < 0) return;
    for (;;) {
      size_t room = slirp_socket_can_recv(slirp_, f.guest, f.config.guest_port);
      if (!room) return;
      uint8_t buf[4096];
      ssize_t n = recv(f.fd, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
      if (n == 0) {
        close(f.fd);
        f.fd = -1;
        return;
      }
      if (n < 0) return;
      slirp_socket_recv(slirp_, f.guest, f.config.guest_port, buf, static_cast<int>(n));
    }
  }

  Board& board_;
  EmacDeliver deliver_;
  Slirp* slirp_ = nullptr;
  std::list<std::shared_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<Forward>> forwards_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<EmacLink> make_backend_link(Board& board, EmacDeliver deliver, const EmacCabling& config) {
  auto link = std::make_unique<BackendLink>(board, std::move(deliver), config);
  if (!link->ok()) return nullptr;
  return link;
}

}  // namespace sim
