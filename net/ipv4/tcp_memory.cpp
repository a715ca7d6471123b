// TCP's share of the socket memory accounting: the limits derived from the
// amount of memory at start-up, and the pressure flag.
#include "tcp_memory.h"

#include <zelvo/mm.h>
#include <zelvo/net/tcp.h>

namespace zelvo {

namespace {

// Free buffer pages x 32 bytes, between floor and ceiling.
int share_of_memory(unsigned long free_pages, unsigned long floor, unsigned long ceiling) {
  unsigned long v = free_pages * 32;
  if (v > ceiling) v = ceiling;
  return static_cast<int>(v > floor ? v : floor);
}

}  // namespace

void tcp_mem_from_pages(unsigned long free_pages, long mem[3]) {
  long limit = static_cast<long>(free_pages / 8);
  if (limit < 128) limit = 128;
  mem[0] = limit / 4 * 3;
  mem[1] = limit;
  mem[2] = limit / 4 * 6;
}

int tcp_wmem_max_from_pages(unsigned long free_pages) { return share_of_memory(free_pages, 65536, 4194304); }
int tcp_rmem_max_from_pages(unsigned long free_pages) { return share_of_memory(free_pages, 87380, 6291456); }

void tcp_enter_memory_pressure(sock*) {
  if (tcp_memory_pressure) return;
  tcp_ext_inc(TCPEXT_MEMORYPRESSURES);
  tcp_memory_pressure = 1;
}

void tcp_init_mem(net*) { tcp_mem_from_pages(nr_free_buffer_pages(), sysctl_tcp_mem); }

void tcp_init_buffer_limits() {
  // No single sock takes more than 1/128 of the free buffer memory by default.
  const unsigned long pages = nr_free_buffer_pages();
  sysctl_tcp_wmem[0] = 4096;
  sysctl_tcp_wmem[1] = 16384;
  sysctl_tcp_wmem[2] = tcp_wmem_max_from_pages(pages);
  sysctl_tcp_rmem[0] = 4096;
  sysctl_tcp_rmem[1] = 87380;
  sysctl_tcp_rmem[2] = tcp_rmem_max_from_pages(pages);
}

}  // namespace zelvo
