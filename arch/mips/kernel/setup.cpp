// The architecture's start-up step: the CPU, the board, the memory map, the
// command line, boot memory and the resource tree.
#include <asm/bootinfo.h>
#include <asm/cpu.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/smp-ops.h>
#include <asm/vodedav.h>
#include <zelvo/bootmem.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/ioport.h>
#include <zelvo/kernel.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/vt_kern.h>

namespace zelvo {

boot_mem_map_t boot_mem_map;
int usermem;

namespace {

char builtin_cmdline[COMMAND_LINE_SIZE] = "bmem=232M ubi.mtd=0 root=ubi0:rootfs rootfstype=ubifs rw rootflags=sync";
char command_line[COMMAND_LINE_SIZE];

resource code_resource = {0, 0, "Kernel code", 0, nullptr, nullptr, nullptr};
resource data_resource = {0, 0, "Kernel data", 0, nullptr, nullptr, nullptr};

constexpr u32 PFN_SHIFT = 12;
constexpr u32 LOWMEM_END_PFN = 0x30000;  // physical 768 MB
constexpr u32 RESOURCE_LIMIT = 0x30000000;
constexpr u32 PAGE_RECORD_SIZE = 32;

u32 phys(u32 kaddr) { return kaddr - 0x80000000u; }
u32 pfn_up(u32 addr) { return static_cast<u32>((u64{addr} + 4095) >> PFN_SHIFT); }
u32 pfn_down(u32 addr) { return addr >> PFN_SHIFT; }
u32 entry_end(const boot_mem_map_entry& e) { return static_cast<u32>(u64{e.addr} + e.size); }

}  // namespace

void add_memory_region(u32 start, u32 size, u32 type) {
  if (u64{start} + size > 0x100000000ull) {
    printk(KERN_WARNING "Trying to add an invalid memory region, skipped\n");
    return;
  }
  for (int i = 0; i < boot_mem_map.nr_map; ++i) {
    boot_mem_map_entry& e = boot_mem_map.map[i];
    if (e.type != type) continue;
    if (u64{start} + size < e.addr || u64{e.addr} + e.size < start) continue;
    u64 end = u64{start} + size > u64{e.addr} + e.size ? u64{start} + size : u64{e.addr} + e.size;
    e.addr = start < e.addr ? start : e.addr;
    e.size = static_cast<u32>(end - e.addr);
    return;
  }
  if (boot_mem_map.nr_map == BOOT_MEM_MAP_MAX) {
    printk(KERN_ERR "Ooops! Too many entries in the memory map!\n");
    return;
  }
  boot_mem_map.map[boot_mem_map.nr_map++] = {start, size, type};
}

void print_memory_map() {
  for (int i = 0; i < boot_mem_map.nr_map; ++i) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    printk(KERN_INFO " memory: %0*llx @ %0*llx ", 8, static_cast<unsigned long long>(e.size), 8,
           static_cast<unsigned long long>(e.addr));
    switch (e.type) {
      case BOOT_MEM_RAM: printk("(usable)\n"); break;
      case BOOT_MEM_ROM_DATA: printk("(ROM data)\n"); break;
      case BOOT_MEM_RESERVED: printk("(reserved)\n"); break;
      case BOOT_MEM_INIT_RAM: printk("(usable after init)\n"); break;
      default: printk("type %lu\n", static_cast<unsigned long>(e.type)); break;
    }
  }
}

void arch_mem_addpart(u32 start, u32 end, u32 type) {
  if (start >= end) return;
  for (int i = 0; i < boot_mem_map.nr_map; ++i) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    if (start >= e.addr && start - e.addr < e.size) return;
  }
  add_memory_region(start, end - start, type);
}

// A bare "mem" carries no value: the option parser reports it as malformed
// and the map stays as it is.
int early_parse_mem(char* p) {
  if (!p) return -EINVAL;
  if (!usermem) {
    boot_mem_map.nr_map = 0;
    usermem = 1;
  }
  char* rest;
  u32 size = static_cast<u32>(memparse(p, &rest));
  u32 start = *rest == '@' ? static_cast<u32>(memparse(rest + 1, &rest)) : 0;
  add_memory_region(start, size, BOOT_MEM_RAM);
  return 0;
}
early_param("mem", early_parse_mem);

int raw_show_trace;
int l1parity = 1, l2parity = 1;
int rdhwr_noopt;
int noulri;

namespace {

int set_raw_show_trace(char*) {
  raw_show_trace = 1;
  return 1;
}
__setup("raw_show_trace", set_raw_show_trace);

int nol1parity(char*) {
  l1parity = 0;
  return 1;
}
__setup("nol1par", nol1parity);

int nol2parity(char*) {
  l2parity = 0;
  return 1;
}
__setup("nol2par", nol2parity);

int set_rdhwr_noopt(char*) {
  rdhwr_noopt = 1;
  return 1;
}
__setup("rdhwr_noopt", set_rdhwr_noopt);

int ulri_disable(char*) {
  printk(KERN_INFO "Disabling ulri\n");
  noulri = 1;
  return 1;
}
__setup("noulri", ulri_disable);

}  // namespace

namespace {

// The image's memory, and what becomes free after start-up, are in the map
// whatever the board declared.
void add_image_to_map() {
  arch_mem_addpart(phys(image_text()) & ~4095u, (phys(image_edata()) + 4095) & ~4095u, BOOT_MEM_RAM);
  arch_mem_addpart((phys(image_init_begin()) + 4095) & ~4095u, phys(image_init_end()) & ~4095u, BOOT_MEM_INIT_RAM);
}

// The lowest RAM frame above the image, where the allocator's bitmap goes.
u32 find_bitmap_frame(u32 image_end_pfn) {
  u32 bitmap_pfn = 0xffffffff;
  min_low_pfn = 0xffffffff;
  max_low_pfn = 0;
  for (int i = 0; i < boot_mem_map.nr_map; ++i) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM) continue;
    u32 start = pfn_up(e.addr), end = pfn_down(entry_end(e));
    if (end > max_low_pfn) max_low_pfn = end;
    if (start < min_low_pfn) min_low_pfn = start;
    if (end > image_end_pfn && start < bitmap_pfn) bitmap_pfn = image_end_pfn > start ? image_end_pfn : start;
  }
  return bitmap_pfn;
}

void hand_memory_to_bootmem(u32 image_end_pfn) {
  for (int i = 0; i < boot_mem_map.nr_map; ++i) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    u32 start = pfn_up(e.addr) > min_low_pfn ? pfn_up(e.addr) : min_low_pfn;
    u32 end = pfn_down(entry_end(e));
    if (start >= end) continue;
    if (end > max_low_pfn) end = max_low_pfn;
    if (start < end) memblock_add_node(start << PFN_SHIFT, (end - start) << PFN_SHIFT, 0);
  }
  for (int i = 0; i < boot_mem_map.nr_map; ++i) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    u32 start = pfn_up(e.addr), end = pfn_down(entry_end(e));
    if (e.type == BOOT_MEM_INIT_RAM) {
      memory_present(0, start, end);
      continue;
    }
    if (e.type != BOOT_MEM_RAM || start >= max_low_pfn) continue;
    if (start < image_end_pfn) start = image_end_pfn;
    if (end > max_low_pfn) end = max_low_pfn;
    if (start >= end) continue;
    srvt_free_bootmem(start << PFN_SHIFT, (end - start) << PFN_SHIFT);
    memory_present(0, start, end);
  }
}

}  // namespace

void bootmem_init() {
  u32 image_end_pfn = pfn_up(phys(image_end()));
  u32 bitmap_pfn = find_bitmap_frame(image_end_pfn);
  if (min_low_pfn >= max_low_pfn) panic("Incorrect memory mapping !!!");
  if (min_low_pfn > 0)
    printk(KERN_INFO "Wasting %lu bytes for tracking %lu unused pages\n",
           static_cast<unsigned long>(min_low_pfn * PAGE_RECORD_SIZE), static_cast<unsigned long>(min_low_pfn));
  min_low_pfn = 0;
  max_pfn = max_low_pfn;
  if (max_low_pfn > LOWMEM_END_PFN) max_low_pfn = LOWMEM_END_PFN;
  u32 bitmap_size = init_bootmem_node(&contig_page_data, bitmap_pfn, 0, max_low_pfn);
  hand_memory_to_bootmem(image_end_pfn);
  reserve_bootmem(bitmap_pfn << PFN_SHIFT, bitmap_size, 0);
}

void resource_init() {
  code_resource.start = phys(image_text());
  code_resource.end = phys(image_etext()) - 1;
  data_resource.start = phys(image_etext());
  data_resource.end = phys(image_edata()) - 1;
  for (int i = 0; i < boot_mem_map.nr_map; ++i) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    if (e.addr >= RESOURCE_LIMIT) continue;
    u64 end = u64{e.addr} + e.size - 1;
    if (end > RESOURCE_LIMIT - 1) end = RESOURCE_LIMIT - 1;
    auto* res = static_cast<resource*>(__alloc_bootmem(sizeof(resource), 32, 0x1000000));
    bool ram = e.type == BOOT_MEM_RAM || e.type == BOOT_MEM_ROM_DATA || e.type == BOOT_MEM_INIT_RAM;
    res->name = ram ? "System RAM" : "reserved";
    res->start = e.addr;
    res->end = static_cast<u32>(end);
    res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    request_resource(&iomem_resource, res);
    request_resource(res, &code_resource);
    request_resource(res, &data_resource);
  }
}

void setup_arch(char** cmdline_p) {
  cpu_probe();
  prom_init();
  setup_early_printk();
  cpu_report();
  conswitchp = &vga_con;
  plat_mem_setup();
  add_image_to_map();
  printk(KERN_INFO "Determined physical RAM map:\n");
  print_memory_map();

  strlcpy(boot_command_line, builtin_cmdline, COMMAND_LINE_SIZE);
  strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
  *cmdline_p = command_line;
  parse_early_param();
  if (usermem) {
    printk(KERN_INFO "User-defined physical RAM map:\n");
    print_memory_map();
  }

  bootmem_init();
  sparse_init();
  paging_init();
  resource_init();
  if (mp_ops && mp_ops->smp_setup) mp_ops->smp_setup();
  cpu_cache_init();
}

}  // namespace zelvo
