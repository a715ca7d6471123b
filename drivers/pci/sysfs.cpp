// The files of a PCI function's directory in /sys: identity, resources,
// configuration space, BAR contents and mappings, ROM, VPD, enabling,
// reset, removal and rescan.
#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/pci.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>

#include "pci_internal.h"

namespace zelvo {

mutex pci_remove_rescan_mutex;

namespace {

bool sysfs_initialized;

pci_dev* pdev_of(device* dev) { return to_pci_dev(dev); }
pci_dev* pdev_of(kobject* kobj) { return to_pci_dev(kobj_to_dev(kobj)); }

long resource_show(device* dev, device_attribute*, char* buf) {
  pci_dev* p = pdev_of(dev);
  int max = p->child_bus ? DEVICE_COUNT_RESOURCE : PCI_ROM_RESOURCE + 1;
  char* at = buf;
  for (int i = 0; i < max; ++i) {
    const resource* r = &p->resource[i];
    at += snprintf(at, 64, "0x%016llx 0x%016llx 0x%016llx\n", static_cast<unsigned long long>(r->start),
                   static_cast<unsigned long long>(r->end), static_cast<unsigned long long>(r->flags));
  }
  return at - buf;
}

long vendor_show(device* dev, device_attribute*, char* buf) { return sprintf(buf, "0x%04x\n", pdev_of(dev)->vendor); }
long device_show(device* dev, device_attribute*, char* buf) { return sprintf(buf, "0x%04x\n", pdev_of(dev)->device); }
long subsystem_vendor_show(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "0x%04x\n", pdev_of(dev)->subsystem_vendor);
}
long subsystem_device_show(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "0x%04x\n", pdev_of(dev)->subsystem_device);
}
long class_show(device* dev, device_attribute*, char* buf) { return sprintf(buf, "0x%06x\n", pdev_of(dev)->class_); }
long irq_show(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%u\n", pdev_of(dev)->irq); }
long modalias_show(device* dev, device_attribute*, char* buf) {
  pci_dev* p = pdev_of(dev);
  return sprintf(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x\n", p->vendor, p->device, p->subsystem_vendor,
                 p->subsystem_device, static_cast<u8>(p->class_ >> 16), static_cast<u8>(p->class_ >> 8),
                 static_cast<u8>(p->class_));
}

int mask_bits(u64 mask) {
  int bits = 0;
  while (mask) ++bits, mask >>= 1;
  return bits;
}
long dma_mask_bits_show(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%d\n", mask_bits(pdev_of(dev)->dma_mask));
}
long consistent_dma_mask_bits_show(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%d\n", mask_bits(dev->coherent_dma_mask));
}

long is_enabled_show(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%u\n", atomic_read(&pdev_of(dev)->enable_count));
}
long is_enabled_store(device* dev, device_attribute*, const char* buf, size_t count) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  unsigned long val;
  int err = kstrtoul(buf, 0, &val);
  if (err < 0) return err;
  pci_dev* p = pdev_of(dev);
  if (val) {
    err = pci_enable_device(p);
    if (err < 0) return err;
  } else {
    if (!pci_is_enabled(p)) return -EIO;
    pci_disable_device(p);
  }
  return static_cast<long>(count);
}

long broken_parity_status_show(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%u\n", pdev_of(dev)->broken_parity);
}
long broken_parity_status_store(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  pdev_of(dev)->broken_parity = !!val;
  return static_cast<long>(count);
}

long msi_bus_show(device* dev, device_attribute*, char* buf) {
  pci_bus* sub = pdev_of(dev)->child_bus;
  if (!sub) return 0;
  return sprintf(buf, "%u\n", !(sub->bus_flags & PCI_BUS_FLAGS_NO_MSI));
}

// The secondary bus's MSI permission set to the value written; it changes
// only when it differs from what is allowed now.
long msi_bus_store(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  pci_bus* sub = pdev_of(dev)->child_bus;
  if (!sub) return static_cast<long>(count);
  bool allowed = !(sub->bus_flags & PCI_BUS_FLAGS_NO_MSI);
  if (allowed != !!val) {
    sub->bus_flags ^= PCI_BUS_FLAGS_NO_MSI;
    dev_warn(dev, "forced subordinate bus to%s support MSI, bad things could happen\n", val ? "" : " not");
  }
  return static_cast<long>(count);
}

void remove_callback(device* dev) {
  mutex_lock(&pci_remove_rescan_mutex);
  pci_stop_and_remove_bus_device(pdev_of(dev));
  mutex_unlock(&pci_remove_rescan_mutex);
}

long remove_store(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  // The file belongs to the device: it goes after the write returns.
  if (val) {
    int ret = device_schedule_callback_owner(dev, remove_callback, nullptr);
    if (ret) return ret;
  }
  return static_cast<long>(count);
}

long dev_rescan_store(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (val) {
    mutex_lock(&pci_remove_rescan_mutex);
    pci_rescan_bus(pdev_of(dev)->bus);
    mutex_unlock(&pci_remove_rescan_mutex);
  }
  return static_cast<long>(count);
}

long reset_store(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0 || val != 1) return -EINVAL;
  int ret = pci_reset_function(pdev_of(dev));
  return ret < 0 ? ret : static_cast<long>(count);
}

device_attribute reset_attr = {{"reset", 0200}, nullptr, reset_store};

// ---- config -----------------------------------------------------------------------

// Reads or writes [off, off + count) in naturally aligned pieces.
template <typename Access>
void config_pieces(s64 off, size_t count, Access access) {
  size_t size = count;
  int pos = static_cast<int>(off);
  if ((pos & 1) && size) access(pos, 1), ++pos, --size;
  if ((pos & 3) && size > 2) access(pos, 2), pos += 2, size -= 2;
  while (size > 3) access(pos, 4), pos += 4, size -= 4;
  if (size >= 2) access(pos, 2), pos += 2, size -= 2;
  if (size) access(pos, 1);
}

ssize_t pci_read_config(file* f, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count) {
  pci_dev* dev = pdev_of(kobj);
  // Some chips lock up when registers outside the standard header are read.
  s64 limit = dev->header_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
  if (!f || file_ns_capable(f, &init_user_ns, CAP_SYS_ADMIN)) limit = dev->cfg_size;
  if (off < 0 || off >= limit) return 0;
  if (off + static_cast<s64>(count) > limit) count = static_cast<size_t>(limit - off);
  u8* out = reinterpret_cast<u8*>(buf);
  config_pieces(off, count, [&](int pos, int size) {
    u8* at = out + (pos - off);
    if (size == 1) {
      pci_user_read_config_byte(dev, pos, at);
    } else if (size == 2) {
      u16 v;
      pci_user_read_config_word(dev, pos, &v);
      at[0] = static_cast<u8>(v), at[1] = static_cast<u8>(v >> 8);
    } else {
      u32 v;
      pci_user_read_config_dword(dev, pos, &v);
      for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>(v >> (8 * i));
    }
  });
  return static_cast<ssize_t>(count);
}

ssize_t pci_write_config(file*, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count) {
  pci_dev* dev = pdev_of(kobj);
  s64 limit = dev->cfg_size;
  if (off < 0 || off >= limit) return 0;
  if (off + static_cast<s64>(count) > limit) count = static_cast<size_t>(limit - off);
  const u8* in = reinterpret_cast<const u8*>(buf);
  config_pieces(off, count, [&](int pos, int size) {
    const u8* at = in + (pos - off);
    if (size == 1) pci_user_write_config_byte(dev, pos, at[0]);
    else if (size == 2) pci_user_write_config_word(dev, pos, static_cast<u16>(at[0] | at[1] << 8));
    else pci_user_write_config_dword(dev, pos, at[0] | at[1] << 8 | at[2] << 16 | static_cast<u32>(at[3]) << 24);
  });
  return static_cast<ssize_t>(count);
}

bin_attribute pci_config_attr = {{"config", 0644}, 256, nullptr, pci_read_config, pci_write_config, nullptr};
bin_attribute pcie_config_attr = {{"config", 0644}, 4096, nullptr, pci_read_config, pci_write_config, nullptr};

// ---- resourceN ----------------------------------------------------------------------

int bar_of(pci_dev* dev, bin_attribute* attr) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; ++i)
    if (dev->res_attr[i] == attr || dev->res_attr_wc[i] == attr) return i;
  return -1;
}

int pci_mmap_resource(file*, kobject* kobj, bin_attribute* attr, vm_area_struct* vma) {
  pci_dev* dev = pdev_of(kobj);
  int bar = bar_of(dev, attr);
  if (bar < 0) return -ENODEV;
  resource* res = &dev->resource[bar];
  u32 len = pci_resource_len(dev, bar);
  u32 pages = len ? ((len - 1) >> PAGE_SHIFT) + 1 : 0;
  if (!len || vma->vm_pgoff >= pages || vma->vm_pgoff + vma_pages(vma) > pages) {
    printk(KERN_WARNING "process \"%s\" tried to map 0x%08lx bytes at page 0x%08lx on %s BAR %d (start 0x%16llx, "
                        "size 0x%16llx)\n",
           get_current()->comm, static_cast<unsigned long>(vma->vm_end - vma->vm_start),
           static_cast<unsigned long>(vma->vm_pgoff), pci_name(dev), bar,
           static_cast<unsigned long long>(res->start), static_cast<unsigned long long>(len));
    WARN_ON(true);
    return -EINVAL;
  }
  vma->vm_pgoff += res->start >> PAGE_SHIFT;
  if (res->flags & IORESOURCE_IO) return -EINVAL;
  if (iomem_is_exclusive(res->start)) return -EINVAL;
  return pci_mmap_page_range(dev, vma, pci_mmap_mem, 0);
}

ssize_t resource_io(kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count, bool write) {
  pci_dev* dev = pdev_of(kobj);
  int bar = bar_of(dev, attr);
  if (bar < 0) return -ENODEV;
  u32 port = dev->resource[bar].start + static_cast<u32>(off);
  if (off < 0 || port > dev->resource[bar].end) return 0;
  if (port + count - 1 > dev->resource[bar].end) return -EINVAL;
  void __iomem* at = from_kaddr(mips_io_port_base + port);
  u8* b = reinterpret_cast<u8*>(buf);
  switch (count) {
    case 1:
      if (write) writeb(b[0], at);
      else b[0] = readb(at);
      break;
    case 2: {
      if (write) writew(static_cast<u16>(b[0] | b[1] << 8), at);
      else {
        u16 v = readw(at);
        b[0] = static_cast<u8>(v), b[1] = static_cast<u8>(v >> 8);
      }
      break;
    }
    case 4: {
      if (write) writel(b[0] | b[1] << 8 | b[2] << 16 | static_cast<u32>(b[3]) << 24, at);
      else {
        u32 v = readl(at);
        for (int i = 0; i < 4; ++i) b[i] = static_cast<u8>(v >> (8 * i));
      }
      break;
    }
    default: return -EINVAL;
  }
  return static_cast<ssize_t>(count);
}

ssize_t pci_read_resource_io(file*, kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count) {
  return resource_io(kobj, attr, buf, off, count, false);
}
ssize_t pci_write_resource_io(file*, kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count) {
  return resource_io(kobj, attr, buf, off, count, true);
}

int create_attr(pci_dev* dev, int bar, bool wc) {
  // The record and its name in one block, the name right after the record.
  constexpr size_t kName = 16;
  auto* attr = static_cast<bin_attribute*>(kzalloc(sizeof(bin_attribute) + kName, GFP_ATOMIC));
  if (!attr) return -ENOMEM;
  char* name = reinterpret_cast<char*>(attr + 1);
  snprintf(name, kName, wc ? "resource%d_wc" : "resource%d", bar);
  attr->attr.name = name;
  attr->attr.mode = 0600;
  attr->size = pci_resource_len(dev, bar);
  attr->mmap = pci_mmap_resource;
  if (pci_resource_flags(dev, bar) & IORESOURCE_IO) {
    attr->read = pci_read_resource_io;
    attr->write = pci_write_resource_io;
  }
  (wc ? dev->res_attr_wc : dev->res_attr)[bar] = attr;
  int ret = sysfs_create_bin_file(&dev->dev.kobj, attr);
  if (ret) {
    (wc ? dev->res_attr_wc : dev->res_attr)[bar] = nullptr;
    kfree(attr);
  }
  return ret;
}

void pci_remove_resource_files(pci_dev* dev) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; ++i) {
    bin_attribute** slots[] = {&dev->res_attr[i], &dev->res_attr_wc[i]};
    for (bin_attribute** slot : slots) {
      if (!*slot) continue;
      sysfs_remove_bin_file(&dev->dev.kobj, *slot);
      kfree(*slot);
      *slot = nullptr;
    }
  }
}

int pci_create_resource_files(pci_dev* dev) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; ++i) {
    if (!pci_resource_len(dev, i)) continue;
    int ret = create_attr(dev, i, false);
    if (!ret && (pci_resource_flags(dev, i) & IORESOURCE_PREFETCH)) ret = create_attr(dev, i, true);
    if (ret) {
      pci_remove_resource_files(dev);
      return ret;
    }
  }
  return 0;
}

// ---- rom and vpd ----------------------------------------------------------------------

ssize_t pci_write_rom(file*, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count) {
  pci_dev* dev = pdev_of(kobj);
  dev->rom_shown = !(off == 0 && count == 2 && buf[0] == '0');
  return static_cast<ssize_t>(count);
}

ssize_t pci_read_rom(file*, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count) {
  pci_dev* dev = pdev_of(kobj);
  if (!dev->rom_shown) return -EINVAL;
  size_t size = 0;
  void __iomem* rom = pci_map_rom(dev, &size);
  if (!rom || !size) return -EIO;
  if (off >= static_cast<s64>(size)) count = 0;
  else if (off + static_cast<s64>(count) > static_cast<s64>(size)) count = size - static_cast<size_t>(off);
  for (size_t i = 0; i < count; ++i) buf[i] = static_cast<char>(readb(static_cast<u8 __iomem*>(rom) + off + i));
  pci_unmap_rom(dev, rom);
  return static_cast<ssize_t>(count);
}

ssize_t read_vpd_attr(file*, kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count) {
  pci_dev* dev = pdev_of(kobj);
  if (off > attr->size) return 0;
  if (off + static_cast<s64>(count) > attr->size) count = static_cast<size_t>(attr->size - off);
  return pci_read_vpd(dev, off, count, buf);
}

ssize_t write_vpd_attr(file*, kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count) {
  pci_dev* dev = pdev_of(kobj);
  if (off > attr->size) return 0;
  if (off + static_cast<s64>(count) > attr->size) count = static_cast<size_t>(attr->size - off);
  return pci_write_vpd(dev, off, count, buf);
}

bool rom_present(pci_dev* dev) { return pci_resource_len(dev, PCI_ROM_RESOURCE) != 0; }

int create_vpd_file(pci_dev* dev) {
  if (!dev->vpd) return 0;
  auto* attr = static_cast<bin_attribute*>(kzalloc(sizeof(bin_attribute), GFP_ATOMIC));
  if (!attr) return -ENOMEM;
  *attr = {{"vpd", 0600}, dev->vpd->len, nullptr, read_vpd_attr, write_vpd_attr, nullptr};
  int ret = sysfs_create_bin_file(&dev->dev.kobj, attr);
  if (ret) {
    kfree(attr);
    return ret;
  }
  dev->vpd->attr = attr;
  return 0;
}

void remove_vpd_file(pci_dev* dev) {
  if (!dev->vpd || !dev->vpd->attr) return;
  sysfs_remove_bin_file(&dev->dev.kobj, dev->vpd->attr);
  kfree(dev->vpd->attr);
  dev->vpd->attr = nullptr;
}

}  // namespace

long bus_rescan_store(bus_type*, const char* buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (val) {
    mutex_lock(&pci_remove_rescan_mutex);
    pci_bus* b;
    list_for_each_entry(b, &pci_root_buses, node) pci_rescan_bus(b);
    mutex_unlock(&pci_remove_rescan_mutex);
  }
  return static_cast<long>(count);
}

namespace {

long show_possible_cpus(char* buf, bool as_list) {
  int len = as_list ? bitmap_scnlistprintf(buf, PAGE_SIZE - 2, cpu_possible_mask->bits, nr_cpu_ids)
                    : bitmap_scnprintf(buf, PAGE_SIZE - 2, cpu_possible_mask->bits, nr_cpu_ids);
  buf[len++] = '\n';
  buf[len] = 0;
  return len;
}

long local_cpus_show(device*, device_attribute*, char* buf) { return show_possible_cpus(buf, false); }
long local_cpulist_show(device*, device_attribute*, char* buf) { return show_possible_cpus(buf, true); }
// Any CPU serves any bus on this board.
long pci_bus_show_cpumaskaffinity(device*, device_attribute*, char* buf) { return show_possible_cpus(buf, false); }
long pci_bus_show_cpulistaffinity(device*, device_attribute*, char* buf) { return show_possible_cpus(buf, true); }

// Whether the function's ROM is the one the board started its display
// with.
long boot_vga_show(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%u\n", !!(pdev_of(dev)->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW));
}

device_attribute vga_attr = {{"boot_vga", 0444}, boot_vga_show, nullptr};
attribute* pci_dev_type_attrs[] = {&vga_attr.attr, nullptr};

// boot_vga only for VGA display functions.
u16 pci_dev_attrs_are_visible(kobject* kobj, attribute* a, int) {
  pci_dev* pdev = to_pci_dev(container_of(kobj, device, kobj));
  if (a == &vga_attr.attr && (pdev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA) return 0;
  return a->mode;
}

const attribute_group pci_dev_type_group = {nullptr, pci_dev_attrs_are_visible, pci_dev_type_attrs};
const attribute_group* pci_dev_type_groups[] = {&pci_dev_type_group, nullptr};

// A bus with nothing on it behind a bridge is scanned again with the
// bridge's windows resized; any other bus is simply scanned again.
long dev_bus_rescan_store(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (val) {
    pci_bus* bus = container_of(dev, pci_bus, dev);
    mutex_lock(&pci_remove_rescan_mutex);
    if (!pci_is_root_bus(bus) && list_empty(&bus->devices)) pci_rescan_bus_bridge_resize(bus->self);
    else pci_rescan_bus(bus);
    mutex_unlock(&pci_remove_rescan_mutex);
  }
  return static_cast<long>(count);
}

}  // namespace

device_attribute pcibus_dev_attrs[] = {
    {{"rescan", 0220}, nullptr, dev_bus_rescan_store},
    {{"cpuaffinity", 0444}, pci_bus_show_cpumaskaffinity, nullptr},
    {{"cpulistaffinity", 0444}, pci_bus_show_cpulistaffinity, nullptr},
    {},
};

bus_attribute pci_bus_attrs[] = {
    {{"rescan", 0220}, nullptr, bus_rescan_store},
    {},
};

device_attribute pci_dev_attrs[] = {
    {{"resource", 0444}, resource_show, nullptr},
    {{"vendor", 0444}, vendor_show, nullptr},
    {{"device", 0444}, device_show, nullptr},
    {{"subsystem_vendor", 0444}, subsystem_vendor_show, nullptr},
    {{"subsystem_device", 0444}, subsystem_device_show, nullptr},
    {{"class", 0444}, class_show, nullptr},
    {{"irq", 0444}, irq_show, nullptr},
    {{"local_cpus", 0444}, local_cpus_show, nullptr},
    {{"local_cpulist", 0444}, local_cpulist_show, nullptr},
    {{"modalias", 0444}, modalias_show, nullptr},
    {{"dma_mask_bits", 0444}, dma_mask_bits_show, nullptr},
    {{"consistent_dma_mask_bits", 0444}, consistent_dma_mask_bits_show, nullptr},
    {{"enable", 0600}, is_enabled_show, is_enabled_store},
    {{"broken_parity_status", 0644}, broken_parity_status_show, broken_parity_status_store},
    {{"msi_bus", 0644}, msi_bus_show, msi_bus_store},
    {{"remove", 0220}, nullptr, remove_store},
    {{"rescan", 0220}, nullptr, dev_rescan_store},
    {},
};

const device_type pci_dev_type = {.name = nullptr, .groups = pci_dev_type_groups};

// The platform's own files of a function: this board has none.
int pcibios_add_platform_entries(pci_dev*) { return 0; }

int pci_create_sysfs_dev_files(pci_dev* dev) {
  if (!sysfs_initialized) return -EACCES;
  bin_attribute* config = dev->cfg_size < 4096 ? &pci_config_attr : &pcie_config_attr;
  int ret = sysfs_create_bin_file(&dev->dev.kobj, config);
  if (ret) return ret;
  ret = pci_create_resource_files(dev);
  if (ret) goto err_config;
  if (rom_present(dev)) {
    auto* attr = static_cast<bin_attribute*>(kzalloc(sizeof(bin_attribute), GFP_ATOMIC));
    if (!attr) {
      ret = -ENOMEM;
      goto err_resources;
    }
    *attr = {{"rom", 0600}, pci_resource_len(dev, PCI_ROM_RESOURCE), nullptr, pci_read_rom, pci_write_rom, nullptr};
    ret = sysfs_create_bin_file(&dev->dev.kobj, attr);
    if (ret) {
      kfree(attr);
      goto err_resources;
    }
    dev->rom_attr = attr;
  }
  ret = pcibios_add_platform_entries(dev);
  if (ret) goto err_rom;
  ret = create_vpd_file(dev);
  if (ret) goto err_rom;
  if (pci_probe_reset_function(dev) == 0) {
    ret = device_create_file(&dev->dev, &reset_attr);
    if (ret) goto err_vpd;
    dev->reset_capable = 1;
  }
  return 0;
err_vpd:
  remove_vpd_file(dev);
err_rom:
  if (dev->rom_attr) {
    sysfs_remove_bin_file(&dev->dev.kobj, dev->rom_attr);
    kfree(dev->rom_attr);
    dev->rom_attr = nullptr;
  }
err_resources:
  pci_remove_resource_files(dev);
err_config:
  sysfs_remove_bin_file(&dev->dev.kobj, config);
  return ret;
}

void pci_remove_sysfs_dev_files(pci_dev* dev) {
  if (!sysfs_initialized) return;
  remove_vpd_file(dev);
  if (dev->reset_capable) {
    device_remove_file(&dev->dev, &reset_attr);
    dev->reset_capable = 0;
  }
  sysfs_remove_bin_file(&dev->dev.kobj, dev->cfg_size < 4096 ? &pci_config_attr : &pcie_config_attr);
  pci_remove_resource_files(dev);
  if (dev->rom_attr) {
    sysfs_remove_bin_file(&dev->dev.kobj, dev->rom_attr);
    kfree(dev->rom_attr);
    dev->rom_attr = nullptr;
  }
}

int pci_sysfs_init() {
  sysfs_initialized = true;
  pci_dev* dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
    int ret = pci_create_sysfs_dev_files(dev);
    if (ret) {
      pci_dev_put(dev);
      return ret;
    }
  }
  return 0;
}
late_initcall(pci_sysfs_init);

}  // namespace zelvo
