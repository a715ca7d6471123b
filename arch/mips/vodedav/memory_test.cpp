// Reserved regions from "bmem" options, carving them out of boot memory,
// their lookups, and the direct-mapping rules.
#include <asm/cpu-info.h>
#include <asm/vodedav.h>
#include <zelvo/bootmem.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <asm/io.h>
#include <zelvo/string.h>

#include "../../../kernel/printk/log_capture.h"

namespace zelvo {
namespace {

constexpr u32 MB = 1u << 20;

// The reserved regions cleared, a DRAM size, and a boot-memory node of its
// own over low memory. The node's map lives in pages of the running page
// allocator, and the start-up node (handed over already) steps aside
// meanwhile, so that what the regions hand to boot memory only marks this map.
struct bmem_guard {
  static constexpr u32 map_order = 1;  // 8 KB of map: 65536 frames, 256 MB
  u32 saved_dram0 = srvt_dram0_size_mb;
  page* map = alloc_pages(GFP_KERNEL, map_order);
  pglist_data pgdat{};
  bootmem_data bdata{};
  bootmem_data* startup_node = contig_page_data.bdata;
  list_head* startup_prev = startup_node ? startup_node->list.prev : nullptr;

  explicit bmem_guard(u32 dram0_mb) {
    bmem_clear_regions();
    srvt_dram0_size_mb = dram0_mb;
    if (startup_node) list_del(&startup_node->list);
    pgdat.bdata = &bdata;
    init_bootmem_node(&pgdat, page_to_pfn(map), 0, 0x10000);
  }
  ~bmem_guard() {
    list_del(&bdata.list);
    if (startup_node) list_add(&startup_node->list, startup_prev);
    __free_pages(map, map_order);
    bmem_clear_regions();
    srvt_dram0_size_mb = saved_dram0;
  }
};

void option(const char* v) {
  char buf[64];
  strlcpy(buf, v, sizeof(buf));
  KEXPECT_EQ(bmem_setup(buf), 0);
}

KTEST(bmem, bad_values_are_logged_and_ignored) {
  struct row {
    const char* value;
    const char* message;
  };
  static const row rows[] = {
      {"2G", "bmem: argument '2G' is out of range, ignoring\n"},
      {"16M@3G", "bmem: argument '16M@3G' is out of range, ignoring\n"},
      {"232", "bmem: ignoring invalid range '232' (is it missing an 'M' suffix?)\n"},
      {"16M@100", "bmem: ignoring invalid range '16M@100' (is it missing an 'M' suffix?)\n"},
      {"256M", "bmem: '256M' is larger than lower memory (256 MB), ignoring\n"},
  };
  for (const row& r : rows) {
    bmem_guard g(256);
    u64 seq = log_capture::mark();
    option(r.value);
    KEXPECT_STREQ(log_capture::since(seq), r.message);
    srvt_free_bootmem(0, 256 * MB);  // only the default region remains
    u32 start, size;
    KEXPECT_EQ(bmem_region_info(0, &start, &size), 0);
    KEXPECT_EQ(start, 64 * MB);
    KEXPECT_EQ(size, 192 * MB);
    KEXPECT_EQ(bmem_region_info(1, &start, &size), -ENOENT);
  }
}

KTEST(bmem, regions_from_options_are_carved_in_address_order) {
  bmem_guard g(256);
  option("16M@100M");
  option("32M");
  u64 freed = bootmem_free_bytes();
  u64 seq = log_capture::mark();
  srvt_free_bootmem(24 * MB, 232 * MB);
  const char* log = log_capture::since(seq);
  KEXPECT(log_capture::contains(log, "bmem: adding 76 MB ZELVO region at 24 MB (0x04c00000@0x01800000)\n"));
  KEXPECT(log_capture::contains(log, "bmem: adding 16 MB RESERVED region at 100 MB (0x01000000@0x06400000)\n"));
  KEXPECT(log_capture::contains(log, "bmem: adding 32 MB RESERVED region at 224 MB (0x02000000@0x0e000000)\n"));
  KEXPECT_EQ(bootmem_free_bytes() - freed, u64{232 - 48} * MB);
  u32 start, size;
  KEXPECT_EQ(bmem_region_info(0, &start, &size), 0);
  KEXPECT_EQ(start, 100 * MB);
  KEXPECT_EQ(bmem_region_info(1, &start, &size), 0);
  KEXPECT_EQ(start, 224 * MB);
  KEXPECT_EQ(size, 32 * MB);
  KEXPECT_EQ(bmem_find_region(100 * MB, 4096), 0);
  KEXPECT_EQ(bmem_find_region(230 * MB, 2 * MB), 1);
  KEXPECT_EQ(bmem_find_region(115 * MB, 2 * MB), -ENOENT);  // runs past the region's end
  KEXPECT_EQ(bmem_find_region(0xFFFFF000u, 0x2000), -ENOENT);
}

KTEST(bmem, disabling_and_limits) {
  {
    bmem_guard g(256);
    u64 seq = log_capture::mark();
    option("0");
    KEXPECT_STREQ(log_capture::since(seq), "bmem: disabling reserved memory\n");
    srvt_free_bootmem(0, 256 * MB);
    u32 start, size;
    KEXPECT_EQ(bmem_region_info(0, &start, &size), -ENOENT);
  }
  {
    bmem_guard g(64);  // no default region
    srvt_free_bootmem(0, 64 * MB);
    u32 start, size;
    KEXPECT_EQ(bmem_region_info(0, &start, &size), -ENOENT);
  }
  {
    bmem_guard g(512);
    for (int i = 0; i < 4; ++i) option("4M");
    u64 seq = log_capture::mark();
    option("4M");
    KEXPECT_STREQ(log_capture::since(seq), "bmem: too many regions, ignoring extras\n");
  }
}

// The kernel address of a mapping, 0 for none.
u32 mapped(const void* p) { return p ? to_kaddr(p) : 0; }

KTEST(bmem, direct_mappings) {
  bool rixi = cpu_has_rixi();
  u32 cached = rixi ? 0x600 : 0x300, uncached = rixi ? 0x400 : 0x200;
  KEXPECT_EQ(mapped(plat_ioremap(0x10400000, 0x100, uncached)), 0xB0400000u);
  KEXPECT_EQ(mapped(plat_ioremap(0x01000000, 0x1000, cached)), 0x81000000u);
  KEXPECT_EQ(mapped(plat_ioremap(0x1FFFF000, 0x2000, uncached)), 0u);
  KEXPECT_EQ(mapped(plat_ioremap(0x01000000, 0, cached)), 0u);
  KEXPECT_EQ(mapped(plat_ioremap(0x01000000, 0x1000, 0x100)), 0u);
  KEXPECT_EQ(mapped(plat_ioremap(0xFFFFF000u, 0x2000, cached)), 0u);
  KEXPECT(plat_iounmap(from_kaddr(0xB0400000u)));
  KEXPECT(!plat_iounmap(from_kaddr(0xC0000000u)));
  KEXPECT(__uncached_access(0, 0x10400000));
  KEXPECT(__uncached_access(0x4010, 0x01000000));
  KEXPECT(!__uncached_access(0, 0x01000000));
  KEXPECT(__uncached_access(0, 0xA0000000u));
}

}  // namespace
}  // namespace zelvo

#include <zelvo/ioport.h>

namespace zelvo {
namespace {

KTEST(bmem, valid_regions_are_published_under_their_ram) {
  bmem_guard g(256);
  option("16M@100M");
  option("32M@200M");
  option("8M@250M");
  srvt_free_bootmem(0, 240 * MB);  // the third region is not carved
  resource* saved_child = iomem_resource.child;
  iomem_resource.child = nullptr;
  resource ram = {0, 256 * MB - 1, "System RAM", IORESOURCE_MEM | IORESOURCE_BUSY, nullptr, nullptr, nullptr};
  KEXPECT_EQ(request_resource(&iomem_resource, &ram), 0);
  KEXPECT_EQ(bmem_region_setup(), 0);
  resource* r = ram.child;
  KASSERT(r && r->sibling);
  KEXPECT_STREQ(r->name, "bmem.0");
  KEXPECT_EQ(r->start, 100 * MB);
  KEXPECT_EQ(r->end, 116 * MB - 1);
  KEXPECT_EQ(r->flags, static_cast<u32>(IORESOURCE_MEM));
  KEXPECT_STREQ(r->sibling->name, "bmem.1");
  KEXPECT(r->sibling->sibling == nullptr);
  iomem_resource.child = saved_child;
}

}  // namespace
}  // namespace zelvo

#include <zelvo/kernel.h>

#include "../../../mm/ktest_mmap.h"

namespace zelvo {
namespace {

// get_user_pages takes a page of a reserved region as it is mapped, though
// the area is one of raw frames that the fault path refuses; a frame
// outside the regions ends the request there.
KTEST(bmem, get_user_pages_takes_mapped_reserved_frames) {
  constexpr u32 ADDR = 0x00400000;
  page* frames = alloc_pages(GFP_KERNEL, 1);
  KASSERT(frames);
  u32 pfn = page_to_pfn(frames);
  {
    bmem_guard g(256);
    char opt[32];
    snprintf(opt, sizeof opt, "4K@0x%x", pfn << PAGE_SHIFT);
    option(opt);
    srvt_free_bootmem(pfn << PAGE_SHIFT, 2 * PAGE_SIZE);  // the first frame reserved
    ktest::mm_fixture f;
    KASSERT_EQ(f.map(ADDR, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), ADDR);
    down_write(&f.mm->mmap_sem);
    vm_area_struct* vma = find_vma(f.mm, ADDR);
    KEXPECT_EQ(remap_pfn_range(vma, ADDR, pfn, 2 * PAGE_SIZE, vma->vm_page_prot), 0);
    page* got[2] = {};
    vm_area_struct* areas[2] = {};
    s32 count = page_count(frames);
    KEXPECT_EQ(get_user_pages(get_current(), f.mm, ADDR, 2, 0, 0, got, areas), 1);
    KEXPECT(got[0] == frames);
    KEXPECT(areas[0] == vma);
    KEXPECT_EQ(page_count(frames), count + 1);
    if (got[0]) put_page(got[0]);
    // Without a page array the frame is only looked up.
    KEXPECT_EQ(get_user_pages(get_current(), f.mm, ADDR, 1, 0, 0, nullptr, nullptr), 1);
    KEXPECT_EQ(page_count(frames), count);
    bmem_clear_regions();
    KEXPECT_EQ(get_user_pages(get_current(), f.mm, ADDR, 1, 0, 0, got, nullptr), -EFAULT);
    up_write(&f.mm->mmap_sem);
  }
  __free_pages(frames, 1);
}

}  // namespace
}  // namespace zelvo
