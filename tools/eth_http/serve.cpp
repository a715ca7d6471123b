// Serves one file by HTTP/1.0 on the host's loopback for the Ethernet boot
// checks: prints the port it listens on, then answers every GET with the
// file until it is terminated.
//   zelvo-http-serve FILE
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "devices/emac_http.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelvo-http-serve FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zelvo-http-serve: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sim::HttpServer server(std::move(body));
  if (!server.port()) {
    std::fprintf(stderr, "zelvo-http-serve: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  for (;;) pause();
}
