// The generated clear_page and copy_page, run by the interpreter.
#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <zelvo/gfp.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

u32 routine_length(u32 kaddr) {
  const u32* w = from_kaddr<u32>(kaddr);
  u32 n = 0;
  while (w[n] != 0x03e00008u) ++n;  // jr ra, then its delay slot
  return n + 2;
}

KTEST(page_routines, clear_and_copy_touch_exactly_their_pages) {
  cpuinfo_mips saved = cpu_data[0];
  cpu_probe();
  cpu_cache_init();
  KEXPECT_EQ(routine_length(clear_page_address()), 43u);
  KEXPECT_EQ(routine_length(copy_page_address()), 119u);

  u8* three = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 2));
  KASSERT(three);
  memset(three, 0xff, 4 * PAGE_SIZE);
  clear_page(three + PAGE_SIZE);
  u32 zero = 0, ff = 0;
  for (u32 i = 0; i < PAGE_SIZE; ++i) zero |= three[PAGE_SIZE + i];
  for (u32 i = 0; i < PAGE_SIZE; ++i) ff += (three[i] == 0xff) + (three[2 * PAGE_SIZE + i] == 0xff);
  KEXPECT_EQ(zero, 0u);
  KEXPECT_EQ(ff, 2 * PAGE_SIZE);

  u32* src = reinterpret_cast<u32*>(three);
  for (u32 i = 0; i < PAGE_SIZE / 4; ++i) src[i] = i * 2654435761u;
  memset(three + 3 * PAGE_SIZE, 0xee, PAGE_SIZE);
  copy_page(three + 2 * PAGE_SIZE, three);
  KEXPECT(memcmp(three + 2 * PAGE_SIZE, three, PAGE_SIZE) == 0);
  KEXPECT_EQ(three[3 * PAGE_SIZE], 0xeeu);
  KEXPECT_EQ(three[PAGE_SIZE + PAGE_SIZE - 1], 0u);
  free_pages(reinterpret_cast<unsigned long>(three), 2);
  cpu_data[0] = saved;
}

}  // namespace
}  // namespace zelvo
