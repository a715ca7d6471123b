// TCP's memory limits follow the memory size; the pressure flag is entered
// once per episode.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>

#include "ktest_tcp.h"
#include "tcp_memory.h"

namespace zelvo {
namespace {

KTEST(tcp_memory, limits_follow_the_free_buffer_pages) {
  static const struct {
    unsigned long pages;
    long mem[3];
    int wmem_max, rmem_max;
  } rows[] = {
      {16384, {1536, 2048, 3072}, 524288, 524288},
      {32768, {3072, 4096, 6144}, 1048576, 1048576},
      {1000, {96, 128, 192}, 65536, 87380},  // below 1024 pages the floor of 128 holds
      {1024, {96, 128, 192}, 65536, 87380},
      {1u << 20, {98304, 131072, 196608}, 4194304, 6291456},
  };
  for (const auto& r : rows) {
    long mem[3];
    tcp_mem_from_pages(r.pages, mem);
    bool ok = KEXPECT_EQ(mem[0], r.mem[0]);
    ok &= KEXPECT_EQ(mem[1], r.mem[1]);
    ok &= KEXPECT_EQ(mem[2], r.mem[2]);
    ok &= KEXPECT_EQ(tcp_wmem_max_from_pages(r.pages), r.wmem_max);
    ok &= KEXPECT_EQ(tcp_rmem_max_from_pages(r.pages), r.rmem_max);
    if (!ok) printk("pages: %lu\n", r.pages);
  }
  // Start-up used them: the limits are no fixed numbers but this machine's.
  ktest::inet_up();
  KEXPECT(sysctl_tcp_mem[0] < sysctl_tcp_mem[1] && sysctl_tcp_mem[1] < sysctl_tcp_mem[2]);
  KEXPECT(sysctl_tcp_mem[1] >= 128);
}

KTEST(tcp_memory, pressure_is_entered_and_counted_once) {
  const int saved = tcp_memory_pressure;
  tcp_memory_pressure = 0;
  const u32 before = tcp_ext_stat("TCPMemoryPressures");
  ktest::bare_tcp t;
  // The socket core reaches it through the protocol when a charge fails.
  KASSERT(tcp_prot.enter_memory_pressure != nullptr);
  tcp_prot.enter_memory_pressure(t.sk);
  tcp_prot.enter_memory_pressure(t.sk);
  KEXPECT_EQ(tcp_memory_pressure, 1);
  KEXPECT_EQ(tcp_ext_stat("TCPMemoryPressures") - before, 1u);
  tcp_memory_pressure = saved;
}

}  // namespace
}  // namespace zelvo
