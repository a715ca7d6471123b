// A small HTTP/1.0 server on the host's loopback (a host thread of its
// own): every GET is answered with the same body, then the connection is
// closed. The kernel tests' fetches and the boot checks reach it through
// the MAC's backend forward.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace sim {

class HttpServer {
 public:
  // Listens on 127.0.0.1 at a port the host picks; port() is 0 when it
  // could not.
  explicit HttpServer(std::vector<uint8_t> body);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  const std::vector<uint8_t>& body() const { return body_; }
  // The requests answered with the whole body so far.
  int answered() const { return answered_; }

 private:
  void serve();
  void answer(int fd);
  bool send_all(int fd, const uint8_t* p, size_t n);

  std::vector<uint8_t> body_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace sim
