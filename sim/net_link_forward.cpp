#include "net_link_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

constexpr size_t kForwardBuffer = 65536;

}  // namespace

ForwardProxy::ForwardProxy(uint16_t host_port) : host_port_(host_port) {
  char dir[] = "/tmp/zelvo-forward.XXXXXX";
  if (!mkdtemp(dir)) {
    std::fprintf(stderr, "emac backend: cannot make a directory for the forward's socket: %s\n", std::strerror(errno));
    return;
  }
  dir_ = dir;
  path_ = dir_ + "/socket";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      listen(listen_fd_, 256) < 0) {
    std::fprintf(stderr, "emac backend: cannot listen on %s: %s\n", path_.c_str(), std::strerror(errno));
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
  }
}

ForwardProxy::~ForwardProxy() {
  for (auto& c : conns_) {
    close(c->box);
    close(c->host);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

// Reads what the one side has (while the buffer has room), writes what it
// can to the other; at the one side's end, once all is written, ends the
// other's sending half.
void ForwardProxy::move(Half& h, bool& failed) {
  for (;;) {
    if (h.at == h.buf.size()) {
      h.buf.clear();
      h.at = 0;
    }
    if (!h.ended && h.buf.size() < kForwardBuffer) {
      uint8_t tmp[16384];
      ssize_t n = recv(h.from, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        h.buf.insert(h.buf.end(), tmp, tmp + n);
      } else if (n == 0) {
        h.ended = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTCONN) {
        // (Not connected yet: the host's connection is still being made.)
        failed = true;
        return;
      }
    }
    bool wrote = false;
    if (h.at < h.buf.size()) {
      ssize_t n = send(h.to, h.buf.data() + h.at, h.buf.size() - h.at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        h.at += static_cast<size_t>(n);
        wrote = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTCONN) {
        failed = true;
        return;
      }
    }
    if (h.ended && h.at == h.buf.size()) {
      if (!h.shut) shutdown(h.to, SHUT_WR);
      h.shut = true;
      return;
    }
    if (!wrote) return;
  }
}

void ForwardProxy::pump() {
  if (listen_fd_ < 0) return;
  for (;;) {
    int box = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (box < 0) break;
    int host = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(host_port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (host < 0 || (connect(host, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS)) {
      // Refused at once: the box's connection ends.
      if (host >= 0) close(host);
      close(box);
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->box = box;
    c->host = host;
    c->up.from = c->down.to = box;
    c->up.to = c->down.from = host;
    conns_.push_back(std::move(c));
  }
  for (size_t i = 0; i < conns_.size();) {
    Conn& c = *conns_[i];
    move(c.up, c.failed);
    if (!c.failed) move(c.down, c.failed);
    if (c.failed || (c.up.shut && c.down.shut)) {
      // A reset on one side resets the other: closing with unread data or
      // with SO_LINGER 0 sends one.
      if (c.failed) {
        linger l{1, 0};
        setsockopt(c.box, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        setsockopt(c.host, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      close(c.box);
      close(c.host);
      conns_.erase(conns_.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
}

}  // namespace sim
