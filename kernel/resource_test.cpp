// The resource trees: requests, insertion, allocation, busy regions, the
// questions about RAM, the options, and /proc/iomem and /proc/ioports.
#include <zelvo/errno.h>
#include <zelvo/ioport.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "resource_internal.h"
#include "../fs/proc/ktest_proc.h"

namespace zelvo {
namespace {

resource node(const char* name, resource_size_t start, resource_size_t end, u32 flags = IORESOURCE_MEM) {
  return resource{start, end, name, flags, nullptr, nullptr, nullptr};
}

// The global trees emptied for a test and put back afterwards.
struct empty_trees {
  resource* mem = iomem_resource.child;
  resource* io = ioport_resource.child;
  empty_trees() { iomem_resource.child = ioport_resource.child = nullptr; }
  ~empty_trees() {
    iomem_resource.child = mem;
    ioport_resource.child = io;
  }
};

KTEST(resource, requests_conflict_and_inserts_adopt) {
  resource root = node("root", 0, 0xffff);
  resource a = node("a", 0x1800, 0x27ff), b = node("b", 0x1000, 0x1fff), c = node("c", 0x1000, 0x2fff);
  KEXPECT_EQ(request_resource(&root, &a), 0);
  KEXPECT(request_resource_conflict(&root, &b) == &a);
  resource outside = node("out", 0xff00, 0x10000);
  KEXPECT(request_resource_conflict(&root, &outside) == &root);
  // A covering range is inserted above what it covers.
  KEXPECT_EQ(insert_resource(&root, &c), 0);
  KEXPECT(root.child == &c && c.child == &a && a.parent == &c);
  // An identical range goes above the existing one.
  resource same = node("same", 0x1800, 0x27ff);
  KEXPECT_EQ(insert_resource(&root, &same), 0);
  KEXPECT(c.child == &same && same.child == &a);
  // A partial overlap is refused.
  resource partial = node("partial", 0x2000, 0x3fff);
  KEXPECT(insert_resource_conflict(&root, &partial) == &c);
  // Widening over the conflict makes it fit.
  insert_resource_expand_to_fit(&root, &partial);
  KEXPECT(partial.start == 0x1000 && partial.end == 0x3fff && root.child == &partial);
  b.parent = &root;  // claims a parent that does not hold it
  KEXPECT_EQ(release_resource(&b), -EINVAL);
  // Releasing the children keeps their sizes, from 0.
  release_child_resources(&root);
  KEXPECT(root.child == nullptr && partial.parent == nullptr);
  KEXPECT(partial.start == 0 && partial.end == 0x2fff);
  KEXPECT(c.start == 0 && c.end == 0x1fff);
}

KTEST(resource, allocation_alignment_and_adjusting) {
  resource root = node("root", 0, 0xffff);
  resource low = node("low", 0, 0xff), mid = node("mid", 0x400, 0x4ff);
  KEXPECT_EQ(request_resource(&root, &low), 0);
  KEXPECT_EQ(request_resource(&root, &mid), 0);
  resource n = node("new", 0, 0);
  KEXPECT_EQ(allocate_resource(&root, &n, 0x200, 0, 0xffff, 0x100, nullptr, nullptr), 0);
  KEXPECT(n.start == 0x100 && n.end == 0x2ff);  // the first aligned gap that fits
  resource big = node("big", 0, 0);
  KEXPECT_EQ(allocate_resource(&root, &big, 0x400, 0, 0x7ff, 0x400, nullptr, nullptr), -EBUSY);
  KEXPECT_EQ(allocate_resource(&root, &big, 0x400, 0, 0xffff, 0x400, nullptr, nullptr), 0);
  KEXPECT_EQ(big.start, 0x800u);
  KEXPECT(lookup_resource(&root, 0x800) == &big);
  KEXPECT(lookup_resource(&root, 0x801) == nullptr);
  // Adjusting: into a neighbour or out of the parent is refused.
  KEXPECT_EQ(adjust_resource(&n, 0x100, 0x301), -EBUSY);
  KEXPECT_EQ(adjust_resource(&n, 0xff, 0x10), -EBUSY);
  KEXPECT_EQ(adjust_resource(&n, 0x200, 0x200), 0);
  KEXPECT(n.start == 0x200 && n.end == 0x3ff);
  resource sized = node("sized", 0x1000, 0x1fff, IORESOURCE_MEM | IORESOURCE_SIZEALIGN);
  resource started = node("started", 0x3000, 0x3fff, IORESOURCE_MEM | IORESOURCE_STARTALIGN);
  KEXPECT_EQ(resource_alignment(&sized), 0x1000u);
  KEXPECT_EQ(resource_alignment(&started), 0x3000u);
  KEXPECT_EQ(resource_alignment(&low), 0u);
}

KTEST(resource, busy_regions_descend_into_windows_only) {
  empty_trees trees;
  resource window = node("window", 0x10000000, 0x1fffffff);
  KEXPECT_EQ(request_resource(&iomem_resource, &window), 0);
  resource* r = __request_region(&iomem_resource, 0x10400b00, 0x20, "serial", 0);
  KASSERT(r != nullptr);
  KEXPECT(r->parent == &window);
  KEXPECT(__request_region(&iomem_resource, 0x10400b10, 4, "other", 0) == nullptr);  // inside a busy one
  KEXPECT_EQ(__check_region(&iomem_resource, 0x10400b00, 4), -EBUSY);
  KEXPECT_EQ(__check_region(&iomem_resource, 0x10400c00, 4), 0);
  KEXPECT(window.child == r && r->sibling == nullptr);  // the check left nothing
  u64 mark = ktest::log_mark();
  __release_region(&iomem_resource, 0x10400b00, 0x10);  // right start, wrong length
  KEXPECT(strstr(ktest::log_since(mark), "Trying to free nonexistent resource <0000000010400b00-0000000010400b0f>\n"));
  KEXPECT(window.child == r);
  __release_region(&iomem_resource, 0x10400b00, 0x20);
  KEXPECT(window.child == nullptr);
}

int count_pages(unsigned long pfn, unsigned long n, void* arg) {
  auto* seen = static_cast<unsigned long*>(arg);
  seen[0] = pfn;
  seen[1] += n;
  return 0;
}

KTEST(resource, system_ram_walks_and_exclusive_ranges) {
  empty_trees trees;
  unsigned long seen[2] = {0, 0};
  KEXPECT_EQ(walk_system_ram_range(0, 16, seen, count_pages), -1);
  KEXPECT_EQ(seen[1], 0u);
  resource ram = node("System RAM", 0x1800, 0x9fff, IORESOURCE_MEM | IORESOURCE_BUSY);
  resource regs = node("regs", 0xa000, 0xafff, IORESOURCE_MEM | IORESOURCE_BUSY | IORESOURCE_EXCLUSIVE);
  KEXPECT_EQ(request_resource(&iomem_resource, &ram), 0);
  KEXPECT_EQ(request_resource(&iomem_resource, &regs), 0);
  // Whole pages only: 0x2000 to 0x9fff.
  KEXPECT_EQ(walk_system_ram_range(0, 16, seen, count_pages), 0);
  KEXPECT(seen[0] == 2 && seen[1] == 8);
  strict_iomem_checks = 0;
  KEXPECT_EQ(iomem_is_exclusive(0xa123), 0);
  char strict[] = "strict";
  strict_iomem(strict);
  KEXPECT_EQ(iomem_is_exclusive(0xa123), 1);
  KEXPECT_EQ(iomem_is_exclusive(0x5000), 0);
  char relaxed[] = "relaxed";
  strict_iomem(relaxed);
  KEXPECT_EQ(strict_iomem_checks, 0);
}

// The text of a /proc file of the resource trees.
void read_proc(const char* name, char* text, size_t size) {
  ktest::proc_mnt();
  proc_dir_entry* de = nullptr;
  for (int tries = 0; tries < 2 && !de; ++tries) {
    for (proc_dir_entry* e = proc_root.subdir; e; e = e->next)
      if (!strcmp(e->name, name)) de = e;
    if (!de) ioresources_init();
  }
  KASSERT(de != nullptr);
  KEXPECT_EQ(de->mode, S_IFREG | 0444);
  ktest::proc_open_file o(de);
  memset(text, 0, size);
  o.read(text, size - 1);
}

// The board's ranges: RAM in two banks with the kernel image and a media
// region inside, the serial port among the SoC's registers; and reserve=.
KTEST(resource, proc_files_show_the_trees_in_their_format) {
  empty_trees trees;
  resource bank0 = node("System RAM", 0, 0x0fffffff, IORESOURCE_MEM | IORESOURCE_BUSY);
  resource code = node("Kernel code", 0x00001000, 0x003fffff, IORESOURCE_MEM | IORESOURCE_BUSY);
  resource data = node("Kernel data", 0x00400000, 0x004fffff, IORESOURCE_MEM | IORESOURCE_BUSY);
  resource bank1 = node("System RAM", 0x20000000, 0x2fffffff, IORESOURCE_MEM | IORESOURCE_BUSY);
  resource bmem = node("bmem.0", 0x01800000, 0x0fffffff);
  resource nameless = node(nullptr, 0x10000000, 0x1fffffff);
  KEXPECT_EQ(request_resource(&iomem_resource, &bank0), 0);
  KEXPECT_EQ(request_resource(&bank0, &code), 0);
  KEXPECT_EQ(request_resource(&bank0, &data), 0);
  KEXPECT_EQ(insert_resource(&iomem_resource, &bmem), 0);
  KEXPECT_EQ(request_resource(&iomem_resource, &nameless), 0);
  KEXPECT_EQ(request_resource(&iomem_resource, &bank1), 0);
  resource* serial = __request_region(&iomem_resource, 0x10400b00, 0x20, "serial", 0);
  char text[512];
  read_proc("iomem", text, sizeof text);
  KEXPECT_STREQ(text,
                "00000000-0fffffff : System RAM\n"
                "  00001000-003fffff : Kernel code\n"
                "  00400000-004fffff : Kernel data\n"
                "  01800000-0fffffff : bmem.0\n"
                "10000000-1fffffff : <BAD>\n"
                "  10400b00-10400b1f : serial\n"
                "20000000-2fffffff : System RAM\n");
  __release_region(&iomem_resource, 0x10400b00, 0x20);
  (void)serial;

  // Four reservations at most; a refused one leaves its slot free.
  char option[] = "0x300,32,0x300,8,0x20000000,4096,0x40,16,0x80,16,0x100,16,0x200,16";
  KEXPECT_EQ(reserve_setup(option), 1);
  read_proc("ioports", text, sizeof text);
  KEXPECT_STREQ(text,
                "0040-004f : reserved\n"
                "0080-008f : reserved\n"
                "0100-010f : reserved\n"
                "0300-031f : reserved\n");
  read_proc("iomem", text, sizeof text);
  KEXPECT(strstr(text, "20000000-2fffffff : System RAM\n"));
  KEXPECT(!strstr(text, "reserved"));  // inside RAM: refused
  // Five levels or more indent by ten blanks.
  resource deep[6];
  resource* parent = &ioport_resource;
  for (int i = 0; i < 6; ++i) {
    deep[i] = node("deep", 0x1000 + i, 0x10ff - i, IORESOURCE_IO);
    KEXPECT_EQ(request_resource(parent, &deep[i]), 0);
    parent = &deep[i];
  }
  read_proc("ioports", text, sizeof text);
  KEXPECT(strstr(text, "\n        1004-10fb : deep\n          1005-10fa : deep\n"));
}

}  // namespace
}  // namespace zelvo
