// Mapping the BARs of a PCI device, by hand and as managed resources.
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

constexpr u32 IO_MAP_BASE = 0xb4000000;

struct test_pci_device {
  pci_controller ctrl{};
  pci_bus bus{};
  pci_dev pdev{};

  test_pci_device() {
    ctrl.io_map_base = IO_MAP_BASE;
    bus.host_data = &ctrl;
    pdev.dev.init_name = "0000:00:01.0";
    device_initialize(&pdev.dev);
    pdev.bus = &bus;
    bar(0, 0x1e000000, 0x1e0000ff, IORESOURCE_MEM);
    bar(1, 0x100, 0x11f, IORESOURCE_IO);
    bar(2, 0, 0x1f, IORESOURCE_MEM);                                                  // start 0: unset
    bar(3, 0x1e001000, 0x1e001fff, IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_CACHEABLE);
    bar(4, 0x1e002000, 0x1e0020ff, 0);                                                // neither type
    bar(5, 0x1e003000, 0x1e002fff, IORESOURCE_MEM);                                   // length 0
  }
  ~test_pci_device() { devres_release_all(&pdev.dev); }
  void bar(int i, u32 start, u32 end, u32 flags) {
    pdev.resource[i] = {start, end, "bar", flags, nullptr, nullptr, nullptr};
  }
};

bool io_free(u32 start, u32 n, resource* space) {
  resource* r = __request_region(space, start, n, "probe", 0);
  if (r) __release_region(space, start, n);
  return r != nullptr;
}

KTEST(pci_iomap, bars_map_by_type) {
  test_pci_device t;
  struct {
    int bar;
    unsigned long maxlen;
    u32 kaddr;  // 0: no mapping
  } cases[] = {
      {0, 0, 0xbe000000},     {0, 0x10, 0xbe000000},      {0, 0x1000, 0xbe000000},
      {1, 0, IO_MAP_BASE + 0x100},
      {2, 0, 0},  // start 0 although end is not
      {3, 0, 0xbe001000},  // cacheable and prefetchable: still uncached
      {4, 0, 0},
  };
  for (auto& c : cases) KEXPECT_EQ(io_kaddr(pci_iomap(&t.pdev, c.bar, c.maxlen)), c.kaddr);
  KEXPECT(pci_iomap(&t.pdev, 5, 0) == nullptr);
  KEXPECT_EQ(pci_resource_len(&t.pdev, 5), 0u);
}

KTEST(pci_iomap, managed_table_maps_each_bar_once) {
  test_pci_device t;
  void __iomem* c = pcim_iomap(&t.pdev, 0, 0);
  KEXPECT_EQ(io_kaddr(c), 0xbe000000u);
  KEXPECT(pcim_iomap(&t.pdev, 0, 0) == nullptr);
  void __iomem* const* table = pcim_iomap_table(&t.pdev);
  KASSERT(table != nullptr);
  KEXPECT(table[0] == c);

  u64 mark = ktest::log_mark();
  pcim_iounmap(&t.pdev, c);
  KEXPECT(table[0] == nullptr);
  KEXPECT_STREQ(ktest::log_since(mark), "");
  pcim_iounmap(&t.pdev, from_kaddr(0xb0400000));  // in no entry
  KEXPECT(strstr(ktest::log_since(mark), "WARNING: at ") != nullptr);

  KEXPECT(pcim_iomap(&t.pdev, 3, 0) != nullptr);
  KEXPECT_EQ(devres_release_all(&t.pdev.dev), 1);  // the table, unmapping BAR 3
}

KTEST(pci_iomap, regions_unwind_on_a_bar_without_length) {
  test_pci_device t;
  KEXPECT_EQ(pcim_iomap_regions(&t.pdev, 0x21, "drv"), -EINVAL);  // BAR 5 has length 0
  void __iomem* const* table = pcim_iomap_table(&t.pdev);
  KEXPECT(table[0] == nullptr);
  KEXPECT(io_free(0x1e000000, 0x100, &iomem_resource));

  KEXPECT_EQ(pcim_iomap_regions(&t.pdev, 0x3, "drv"), 0);
  KEXPECT_EQ(io_kaddr(table[0]), 0xbe000000u);
  KEXPECT_EQ(io_kaddr(table[1]), IO_MAP_BASE + 0x100);
  KEXPECT(!io_free(0x1e000000, 0x100, &iomem_resource));
  KEXPECT(!io_free(0x100, 0x20, &ioport_resource));

  // A BAR claimed by somebody else: the earlier ones are undone.
  resource* other = __request_region(&iomem_resource, 0x1e001000, 0x1000, "other", 0);
  KASSERT(other != nullptr);
  pcim_iounmap_regions(&t.pdev, 0x3);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(pcim_iomap_regions(&t.pdev, 0x9, "drv"), -EBUSY);
  KEXPECT(strstr(ktest::log_since(mark), "BAR 3: can't reserve") != nullptr);
  KEXPECT(table[0] == nullptr);
  KEXPECT(io_free(0x1e000000, 0x100, &iomem_resource));
  __release_region(&iomem_resource, 0x1e001000, 0x1000);
}

KTEST(pci_iomap, request_all_claims_the_others_unmapped) {
  test_pci_device t;
  KEXPECT_EQ(pcim_iomap_regions_request_all(&t.pdev, 0x1, "drv"), 0);
  void __iomem* const* table = pcim_iomap_table(&t.pdev);
  KEXPECT(table[0] != nullptr);
  for (int i = 1; i < 6; ++i) KEXPECT(table[i] == nullptr);
  KEXPECT(!io_free(0x100, 0x20, &ioport_resource));           // BAR 1
  KEXPECT(!io_free(0x1e001000, 0x1000, &iomem_resource));     // BAR 3
  KEXPECT(!io_free(0x1e000000, 0x100, &iomem_resource));      // BAR 0

  pcim_iounmap_regions(&t.pdev, 0x1);
  KEXPECT(table[0] == nullptr);
  KEXPECT(io_free(0x1e000000, 0x100, &iomem_resource));
  pci_release_selected_regions(&t.pdev, 0x3e);
  KEXPECT(io_free(0x100, 0x20, &ioport_resource));

  // A failure of the mapping step gives the other BARs back.
  KEXPECT_EQ(pcim_iomap_regions_request_all(&t.pdev, 0x20, "drv"), -EINVAL);
  KEXPECT(io_free(0x100, 0x20, &ioport_resource));
}

}  // namespace
}  // namespace zelvo
