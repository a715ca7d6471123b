// The memory map, the "mem" option, boot memory and the resource tree.
#include <asm/bootinfo.h>
#include <asm/setup.h>
#include <asm/vodedav.h>
#include <zelvo/bootmem.h>
#include <zelvo/errno.h>
#include <zelvo/ioport.h>
#include <zelvo/ktest.h>
#include <asm/sections.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

#include "../../../drivers/base/ktest_base.h"
#include "../../../kernel/printk/log_capture.h"

namespace zelvo {
namespace {

constexpr u32 MB = 1u << 20;

struct map_guard {
  boot_mem_map_t saved = boot_mem_map;
  int saved_usermem = usermem;
  map_guard() {
    boot_mem_map.nr_map = 0;
    usermem = 0;
  }
  ~map_guard() {
    boot_mem_map = saved;
    usermem = saved_usermem;
  }
};

void expect_entry(int i, u32 addr, u32 size, u32 type) {
  KEXPECT_EQ(boot_mem_map.map[i].addr, addr);
  KEXPECT_EQ(boot_mem_map.map[i].size, size);
  KEXPECT_EQ(boot_mem_map.map[i].type, type);
}

KTEST(memory_map, regions_merge_with_their_own_type_only) {
  map_guard g;
  add_memory_region(0, 16 * MB, BOOT_MEM_RAM);
  add_memory_region(16 * MB, 16 * MB, BOOT_MEM_RAM);
  KEXPECT_EQ(boot_mem_map.nr_map, 1);
  expect_entry(0, 0, 32 * MB, BOOT_MEM_RAM);
  add_memory_region(8 * MB, 40 * MB, BOOT_MEM_RESERVED);
  KEXPECT_EQ(boot_mem_map.nr_map, 2);
  // Bridging two RAM entries merges into the first only.
  add_memory_region(64 * MB, 16 * MB, BOOT_MEM_RAM);
  add_memory_region(30 * MB, 36 * MB, BOOT_MEM_RAM);
  KEXPECT_EQ(boot_mem_map.nr_map, 3);
  expect_entry(0, 0, 66 * MB, BOOT_MEM_RAM);
  expect_entry(2, 64 * MB, 16 * MB, BOOT_MEM_RAM);

  u64 seq = log_capture::mark();
  add_memory_region(0xFFFFF000u, 0x2000, BOOT_MEM_RAM);
  KEXPECT_EQ(boot_mem_map.nr_map, 3);
  KEXPECT(log_capture::contains(log_capture::since(seq), "Trying to add an invalid memory region, skipped\n"));
}

KTEST(memory_map, thirty_third_region_is_refused) {
  map_guard g;
  for (u32 i = 0; i < 32; ++i) add_memory_region(i * 2 * MB, MB, BOOT_MEM_RAM);
  u64 seq = log_capture::mark();
  add_memory_region(100 * MB, MB, BOOT_MEM_RAM);
  KEXPECT_EQ(boot_mem_map.nr_map, 32);
  KEXPECT(log_capture::contains(log_capture::since(seq), "Ooops! Too many entries in the memory map!\n"));
  // A region that merges is still accepted, into the first entry it touches.
  add_memory_region(MB, MB, BOOT_MEM_RAM);
  expect_entry(0, 0, 2 * MB, BOOT_MEM_RAM);
  expect_entry(1, 2 * MB, MB, BOOT_MEM_RAM);
}

KTEST(memory_map, printed_one_line_per_entry) {
  map_guard g;
  add_memory_region(0, 256 * MB, BOOT_MEM_RAM);
  add_memory_region(0x1000000, 0x100000, 5);
  add_memory_region(0x20000000, 0x1000, BOOT_MEM_INIT_RAM);
  u64 seq = log_capture::mark();
  print_memory_map();
  KEXPECT_STREQ(log_capture::since(seq),
                " memory: 10000000 @ 00000000 (usable)\n"
                " memory: 00100000 @ 01000000 type 5\n"
                " memory: 00001000 @ 20000000 (usable after init)\n");
}

KTEST(memory_map, mem_option) {
  struct row {
    const char* values[2];
    u32 addr, size;
  };
  static const row rows[] = {{{"64M", nullptr}, 0, 64 * MB},
                             {{"64M@16M", nullptr}, 16 * MB, 64 * MB},
                             {{"32M", "32M@32M"}, 0, 64 * MB}};
  for (const row& r : rows) {
    map_guard g;
    add_memory_region(0, 256 * MB, BOOT_MEM_RAM);
    for (const char* v : r.values) {
      if (!v) continue;
      char buf[32];
      strlcpy(buf, v, sizeof(buf));
      early_parse_mem(buf);
    }
    KEXPECT_EQ(usermem, 1);
    KEXPECT_EQ(boot_mem_map.nr_map, 1);
    expect_entry(0, r.addr, r.size, BOOT_MEM_RAM);
  }
}

KTEST(memory_map, bare_options_change_nothing) {
  map_guard g;
  add_memory_region(0, 256 * MB, BOOT_MEM_RAM);
  KEXPECT_EQ(early_parse_mem(nullptr), -EINVAL);
  KEXPECT_EQ(bmem_setup(nullptr), -EINVAL);
  KEXPECT_EQ(usermem, 0);
  KEXPECT_EQ(boot_mem_map.nr_map, 1);
}

KTEST(memory_map, addpart_skips_covered_starts) {
  map_guard g;
  add_memory_region(0, 16 * MB, BOOT_MEM_RESERVED);
  arch_mem_addpart(4 * MB, 32 * MB, BOOT_MEM_RAM);
  arch_mem_addpart(32 * MB, 32 * MB, BOOT_MEM_RAM);
  KEXPECT_EQ(boot_mem_map.nr_map, 1);
  arch_mem_addpart(16 * MB, 20 * MB, BOOT_MEM_RAM);
  KEXPECT_EQ(boot_mem_map.nr_map, 2);
}

// Boot memory from the map: frame limits, the unused-page report, the
// reserved region kept out, and RAM above 768 MB counted but not used.
// Runs before memory management is up (zelvo-ktest --early): it hands the
// map to a fresh boot allocator.
KTEST(early_boot_memory, map_handed_to_boot_memory_and_resources) {
  map_guard g;
  u32 saved_dram0 = srvt_dram0_size_mb;
  srvt_dram0_size_mb = 256;
  bmem_clear_regions();
  add_memory_region(16 * MB, 64 * MB, BOOT_MEM_RAM);
  add_memory_region(0x2F000000, 32 * MB, BOOT_MEM_RAM);
  u64 freed = bootmem_free_bytes();
  u64 seq = log_capture::mark();
  bootmem_init();
  const char* log = log_capture::since(seq);
  KEXPECT(log_capture::contains(log, "Wasting 131072 bytes for tracking 4096 unused pages\n"));
  KEXPECT_EQ(min_low_pfn, 0u);
  KEXPECT_EQ(max_pfn, 0x31000u);
  KEXPECT_EQ(max_low_pfn, 0x30000u);
  // The default region [64 MB, 256 MB) is not wholly inside either range:
  // everything from 16 MB (or the image's end, when it lies above) to 80 MB
  // and from 752 MB to 768 MB is free, but for the allocator's own map.
  u32 image_top = ((image_end() - 0x80000000u) + 4095) & ~4095u;
  u32 low_start = image_top > 16 * MB ? image_top : 16 * MB;
  KEXPECT_EQ(bootmem_free_bytes() - freed,
            u64{80 * MB - low_start} + 16 * MB - bootmem_bootmap_pages(max_low_pfn) * PAGE_SIZE);

  resource_init();
  resource* r = iomem_resource.child;
  KASSERT(r);
  KEXPECT_STREQ(r->name, "System RAM");
  KEXPECT_EQ(r->start, 16 * MB);
  KASSERT(r->sibling);
  KEXPECT_EQ(r->sibling->end, 0x2fffffffu);
  // Take the test's records out of the tree again.
  iomem_resource.child = nullptr;
  srvt_dram0_size_mb = saved_dram0;
  bmem_clear_regions();
}

}  // namespace
}  // namespace zelvo

#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>

namespace zelvo {
namespace {

KTEST(topology, present_cpus_get_devices) {
  ktest::driver_model_up();
  set_cpu_present(0, true);
  u64 seq = log_capture::mark();
  KEXPECT_EQ(topology_init(), 0);
  KEXPECT(get_cpu_device(0) != nullptr);
  KEXPECT(cpu_is_hotpluggable(0));
  // A second run finds the device registered and reports it.
  topology_init();
  KEXPECT(log_capture::contains(log_capture::since(seq), "topology_init: register_cpu 0 failed (-17)\n"));
}

}  // namespace
}  // namespace zelvo

#include <asm/vdso.h>
#include <zelvo/mm.h>

namespace zelvo {
namespace {

KTEST(vdso, page_holds_the_two_trampolines) {
  KEXPECT_EQ(init_vdso(), 0);
  KASSERT(vdso_page);
  const u32* w = static_cast<const u32*>(page_address(vdso_page));
  KEXPECT_EQ(w[0], 0x24021017u);
  KEXPECT_EQ(w[1], 0x0000000cu);
  KEXPECT_EQ(w[2], 0x24021061u);
  KEXPECT_EQ(w[3], 0x0000000cu);
  u32 rest = 0;
  for (u32 i = 4; i < 1024; ++i) rest |= w[i];
  KEXPECT_EQ(rest, 0u);
  free_page(reinterpret_cast<unsigned long>(page_address(vdso_page)));
  vdso_page = nullptr;
}

}  // namespace
}  // namespace zelvo
