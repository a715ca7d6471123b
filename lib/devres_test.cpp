// Mappings tied to a device, undone by hand or when the driver detaches.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

bool contains(const char* haystack, const char* needle) { return strstr(haystack, needle) != nullptr; }

struct test_device {
  device_driver drv{.name = "drv"};
  device dev{};
  test_device() {
    dev.init_name = "dev0";
    dev.driver = &drv;
    device_initialize(&dev);
  }
  ~test_device() { devres_release_all(&dev); }
};

// Whether [start, start + n) of the memory space is free to claim.
bool region_free(u32 start, u32 n) {
  resource* r = __request_region(&iomem_resource, start, n, "probe", 0);
  if (r) __release_region(&iomem_resource, start, n);
  return r != nullptr;
}

KTEST(devres_io, ioremap_records_and_unmaps) {
  test_device t;
  void __iomem* c = devm_ioremap(&t.dev, 0x10400000, 0x100);
  KEXPECT_EQ(io_kaddr(c), 0xb0400000u);
  u64 mark = ktest::log_mark();
  devm_iounmap(&t.dev, c);
  KEXPECT_STREQ(ktest::log_since(mark), "");
  devm_iounmap(&t.dev, c);  // no record any more: a warning
  KEXPECT(contains(ktest::log_since(mark), "WARNING: at "));

  // A range that cannot be mapped (it wraps past 4 GB) leaves no record
  // behind.
  KEXPECT(devm_ioremap_nocache(&t.dev, 0xfffff000, 0x2000) == nullptr);
  KEXPECT_EQ(devres_release_all(&t.dev), 0);
}

KTEST(devres_io, ioremap_resource_claims_maps_and_reports) {
  test_device t;
  resource regs = {0x1e000000, 0x1e0000ff, "regs", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  resource ports = {0x100, 0x1ff, "ports", IORESOURCE_IO, nullptr, nullptr, nullptr};
  resource high = {0x30000000, 0x300000ff, "high", IORESOURCE_MEM, nullptr, nullptr, nullptr};

  u64 mark = ktest::log_mark();
  void __iomem* c = devm_ioremap_resource(&t.dev, &regs);
  KASSERT(!IS_ERR(c));
  KEXPECT_EQ(io_kaddr(c), 0xbe000000u);
  KEXPECT(!region_free(0x1e000000, 0x100));
  KEXPECT_EQ(PTR_ERR(devm_ioremap_resource(&t.dev, &regs)), -EBUSY);
  KEXPECT(contains(ktest::log_since(mark), "drv dev0: can't request region for resource [mem 0x1e000000-0x1e0000ff]"));

  mark = ktest::log_mark();
  KEXPECT_EQ(PTR_ERR(devm_ioremap_resource(&t.dev, nullptr)), -EINVAL);
  KEXPECT(devm_request_and_ioremap(&t.dev, &ports) == nullptr);
  KEXPECT_STREQ(ktest::log_since(mark), "drv dev0: invalid resource\ndrv dev0: invalid resource\n");

  // Above the fixed segments the mapping goes through page tables.
  void __iomem* h = devm_ioremap_resource(&t.dev, &high);
  KASSERT(!IS_ERR(h));
  KEXPECT(io_kaddr(h) >= 0xe0000000u);
  KEXPECT(!region_free(0x30000000, 0x100));

  // Detaching undoes the mappings and the claims.
  KEXPECT_EQ(devres_release_all(&t.dev), 4);
  KEXPECT(region_free(0x1e000000, 0x100));
  KEXPECT(region_free(0x30000000, 0x100));
}

KTEST(devres_io, ioport_map_records) {
  test_device t;
  u32 saved = mips_io_port_base;
  mips_io_port_base = 0xb4000000;
  void __iomem* c = devm_ioport_map(&t.dev, 0x3f8, 8);
  KEXPECT_EQ(io_kaddr(c), 0xb40003f8u);
  KEXPECT(devm_ioport_map(&t.dev, 0x10000, 8) == nullptr);
  u64 mark = ktest::log_mark();
  devm_ioport_unmap(&t.dev, c);
  KEXPECT_STREQ(ktest::log_since(mark), "");
  devm_ioport_unmap(&t.dev, c);
  KEXPECT(contains(ktest::log_since(mark), "WARNING: at "));
  KEXPECT_EQ(devres_release_all(&t.dev), 0);
  mips_io_port_base = saved;
}

}  // namespace
}  // namespace zelvo
