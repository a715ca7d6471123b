#include <asm/io.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>

namespace zelvo {
namespace {

constexpr u32 WINDOW = 0x1e000000;  // free register space, a logging byte window

struct access {
  u32 phys, width, write, value;
};

access nth(u32 i) {
  access a{};
  zs_ktest_iowindow_access(i, &a.phys, &a.width, &a.write, &a.value);
  return a;
}

void* window(u32 offset = 0) {
  zs_ktest_iowindow_attach(WINDOW, 0x100);
  return static_cast<u8*>(ioremap(WINDOW, 0x100)) + offset;
}

KTEST(iomap, byte_order_and_one_access_per_call) {
  void* c = window();
  const u8 b[4] = {0x11, 0x22, 0x33, 0x44};
  zs_ktest_iowindow_fill(0, b, 4);
  KEXPECT_EQ(io_kaddr(c), 0xbe000000u);

  KEXPECT_EQ(ioread32(c), 0x44332211u);
  KEXPECT_EQ(ioread32be(c), 0x11223344u);
  KEXPECT_EQ(ioread16(c), 0x2211u);
  KEXPECT_EQ(ioread16be(c), 0x1122u);
  KEXPECT_EQ(ioread8(static_cast<u8*>(c) + 3), 0x44u);
  KASSERT_EQ(zs_ktest_iowindow_accesses(), 5u);
  const u32 widths[5] = {4, 4, 2, 2, 1};
  for (u32 i = 0; i < 5; ++i) {
    KEXPECT_EQ(nth(i).width, widths[i]);
    KEXPECT_EQ(nth(i).write, 0u);
  }

  iowrite32be(0xa1b2c3d4, c);
  iowrite16be(0x5566, static_cast<u8*>(c) + 4);
  iowrite8(0x77, static_cast<u8*>(c) + 6);
  u8 out[7];
  zs_ktest_iowindow_bytes(0, out, 7);
  const u8 want[7] = {0xa1, 0xb2, 0xc3, 0xd4, 0x55, 0x66, 0x77};
  for (int i = 0; i < 7; ++i) KEXPECT_EQ(out[i], want[i]);
  KEXPECT_EQ(zs_ktest_iowindow_accesses(), 8u);
}

KTEST(iomap, repeat_forms_hit_one_register) {
  void* c = window(8);
  const u8 b[2] = {0x34, 0x12};
  zs_ktest_iowindow_fill(8, b, 2);
  u16 in[4] = {0, 0, 0, 0xffff};
  ioread16_rep(c, in, 3);
  for (int i = 0; i < 3; ++i) KEXPECT_EQ(in[i], 0x1234u);
  KEXPECT_EQ(in[3], 0xffffu);

  const u32 words[2] = {1, 2};
  iowrite32_rep(c, words, 2);
  KASSERT_EQ(zs_ktest_iowindow_accesses(), 5u);
  for (u32 i = 0; i < 5; ++i) KEXPECT_EQ(nth(i).phys, WINDOW + 8);
  KEXPECT_EQ(nth(3).value, 1u);
  KEXPECT_EQ(nth(4).value, 2u);

  // A count of zero or below touches neither the register nor the buffer.
  u8 untouched = 0x5a;
  ioread8_rep(c, &untouched, 0);
  ioread8_rep(c, &untouched, -1);
  iowrite16_rep(c, &untouched, -5);
  KEXPECT_EQ(untouched, 0x5au);
  KEXPECT_EQ(zs_ktest_iowindow_accesses(), 5u);
}

KTEST(iomap, copies_are_ascending_word_stores) {
  void* c = window(0x10);
  const u32 src[6] = {10, 11, 12, 13, 14, 15};
  __iowrite64_copy(c, src, 3);
  KASSERT_EQ(zs_ktest_iowindow_accesses(), 6u);
  for (u32 i = 0; i < 6; ++i) {
    access a = nth(i);
    KEXPECT_EQ(a.phys, WINDOW + 0x10 + 4 * i);
    KEXPECT_EQ(a.width, 4u);
    KEXPECT_EQ(a.value, 10 + i);
  }
}

KTEST(iomap, memory_cookies_are_plain_memory) {
  // RAM seen through KSEG1 is memory, not a register: no bus access.
  u32 words[2] = {0x11223344, 0};
  u32 k = to_kaddr(words);
  KASSERT_EQ(k >> 29, 4u);  // a KSEG0 stack
  zs_ktest_iowindow_attach(WINDOW, 0x100);
  void* uncached = from_kaddr(k + 0x20000000);
  KEXPECT_EQ(ioread32(uncached), 0x11223344u);
  iowrite16be(0xabcd, static_cast<u8*>(uncached) + 4);
  KEXPECT_EQ(words[1], 0xcdabu);
  KEXPECT_EQ(zs_ktest_iowindow_accesses(), 0u);
}

KTEST(iomap, port_space_bounds) {
  u32 saved = mips_io_port_base;
  mips_io_port_base = 0xb4000000;
  KEXPECT_EQ(io_kaddr(ioport_map(0, 8)), 0xb4000000u);
  KEXPECT_EQ(io_kaddr(ioport_map(0xffff, 8)), 0xb400ffffu);
  KEXPECT(ioport_map(0x10000, 8) == nullptr);
  mips_io_port_base = saved;
}

KTEST(iomap, direct_windows) {
  KEXPECT_EQ(io_kaddr(plat_ioremap(0x10400000, 0x100, _cache_uncached())), 0xb0400000u);
  KEXPECT_EQ(io_kaddr(plat_ioremap(0x10400000, 0x100, _cache_cacheable())), 0x90400000u);
  KEXPECT(plat_ioremap(0x1ffffff0, 0x20, _cache_uncached()) == nullptr);  // ends above 512 MB
  KEXPECT(plat_ioremap(0x100, 0, _cache_uncached()) == nullptr);
  KEXPECT(plat_ioremap(0xfffffff0, 0x20, _cache_uncached()) == nullptr);  // wraps
  KEXPECT(plat_iounmap(from_kaddr(0xb0400000)) != 0);
  KEXPECT_EQ(plat_iounmap(from_kaddr(0xe0001000)), 0);
}

}  // namespace
}  // namespace zelvo
