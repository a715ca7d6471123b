// How MTD devices are shown: the "mtd" class with its attribute files,
// /proc/mtd, the three backing devices chosen by device kind, and their
// start-up.
#include <zelvo/address_space.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

#include "mtdcore.h"

namespace zelvo {

namespace {

int mtd_cls_suspend(device* dev, u32) {
  mtd_device* mtd = dev_to_mtd(dev);
  return mtd ? mtd_suspend(mtd) : 0;
}

int mtd_cls_resume(device* dev) {
  mtd_device* mtd = dev_to_mtd(dev);
  if (mtd) mtd_resume(mtd);
  return 0;
}

}  // namespace

device_class mtd_class = {.name = "mtd", .suspend = mtd_cls_suspend, .resume = mtd_cls_resume};

backing_dev_info mtd_bdi_unmappable = {.name = "mtd-unmap", .capabilities = BDI_CAP_MAP_COPY};
backing_dev_info mtd_bdi_ro_mappable = {
    .name = "mtd-romap",
    .capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_EXEC_MAP | BDI_CAP_READ_MAP};
backing_dev_info mtd_bdi_rw_mappable = {.name = "mtd-rwmap",
                                        .capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_EXEC_MAP |
                                                        BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP};

namespace {

constexpr long PAGE_BYTES = 4096;

const char* type_word(u8 type) {
  static const char* const words[] = {"absent", "ram", "rom", "nor", "nand", "unknown", "dataflash", "ubi"};
  return type < sizeof(words) / sizeof(words[0]) ? words[type] : "unknown";
}

template <typename... Args> long show(char* buf, const char* fmt, Args... args) {
  return snprintf(buf, PAGE_BYTES, fmt, args...);
}

long type_show(device* d, device_attribute*, char* buf) { return show(buf, "%s\n", type_word(dev_to_mtd(d)->type)); }
long flags_show(device* d, device_attribute*, char* buf) {
  return show(buf, "0x%lx\n", static_cast<unsigned long>(dev_to_mtd(d)->flags));
}
long size_show(device* d, device_attribute*, char* buf) {
  return show(buf, "%llu\n", static_cast<unsigned long long>(dev_to_mtd(d)->size));
}
long erasesize_show(device* d, device_attribute*, char* buf) {
  return show(buf, "%lu\n", static_cast<unsigned long>(dev_to_mtd(d)->erasesize));
}
long writesize_show(device* d, device_attribute*, char* buf) {
  return show(buf, "%lu\n", static_cast<unsigned long>(dev_to_mtd(d)->writesize));
}
long subpagesize_show(device* d, device_attribute*, char* buf) {
  mtd_device* mtd = dev_to_mtd(d);
  return show(buf, "%u\n", mtd->writesize >> mtd->subpage_shift);
}
long oobsize_show(device* d, device_attribute*, char* buf) {
  return show(buf, "%lu\n", static_cast<unsigned long>(dev_to_mtd(d)->oobsize));
}
long numeraseregions_show(device* d, device_attribute*, char* buf) {
  return show(buf, "%u\n", static_cast<u32>(dev_to_mtd(d)->numeraseregions));
}
long name_show(device* d, device_attribute*, char* buf) { return show(buf, "%s\n", dev_to_mtd(d)->name); }
long ecc_strength_show(device* d, device_attribute*, char* buf) {
  return show(buf, "%u\n", dev_to_mtd(d)->ecc_strength);
}
long bitflip_threshold_show(device* d, device_attribute*, char* buf) {
  return show(buf, "%u\n", dev_to_mtd(d)->bitflip_threshold);
}

// Any base; the value is stored as written.
long bitflip_threshold_store(device* d, device_attribute*, const char* buf, size_t count) {
  unsigned value;
  int err = kstrtouint(buf, 0, &value);
  if (err) return err;
  dev_to_mtd(d)->bitflip_threshold = value;
  return static_cast<long>(count);
}

device_attribute mtd_attrs[] = {
    {{"type", 0444}, type_show, nullptr},
    {{"flags", 0444}, flags_show, nullptr},
    {{"size", 0444}, size_show, nullptr},
    {{"erasesize", 0444}, erasesize_show, nullptr},
    {{"writesize", 0444}, writesize_show, nullptr},
    {{"subpagesize", 0444}, subpagesize_show, nullptr},
    {{"oobsize", 0444}, oobsize_show, nullptr},
    {{"numeraseregions", 0444}, numeraseregions_show, nullptr},
    {{"name", 0444}, name_show, nullptr},
    {{"ecc_strength", 0444}, ecc_strength_show, nullptr},
    {{"bitflip_threshold", 0644}, bitflip_threshold_show, bitflip_threshold_store},
};

int mtd_proc_open(inode*, file* f) { return single_open(f, mtd_proc_show, nullptr); }

const file_operations mtd_proc_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = mtd_proc_open, .release = single_release};

}  // namespace

int mtd_sysfs_add(mtd_device* mtd) {
  for (device_attribute& attr : mtd_attrs) {
    int err = device_create_file(&mtd->dev, &attr);
    if (err) return err;
  }
  return 0;
}

void mtd_sysfs_remove(mtd_device* mtd) {
  for (device_attribute& attr : mtd_attrs) device_remove_file(&mtd->dev, &attr);
}

int mtd_proc_show(seq_file* m, void*) {
  seq_puts(m, "dev:    size   erasesize  name\n");
  mutex_guard guard(&mtd_table_mutex);
  for (mtd_device* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1)) {
    seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, static_cast<unsigned long long>(mtd->size),
               mtd->erasesize, mtd->name);
  }
  return 0;
}

int init_mtd() {
  int ret = class_register(&mtd_class);
  if (ret) goto err_reg;
  ret = bdi_init(&mtd_bdi_unmappable);
  if (ret) goto err_bdi1;
  ret = bdi_init(&mtd_bdi_ro_mappable);
  if (ret) goto err_bdi2;
  ret = bdi_init(&mtd_bdi_rw_mappable);
  if (ret) goto err_bdi3;
  proc_create("mtd", 0, nullptr, &mtd_proc_ops);
  return 0;

err_bdi3:
  bdi_destroy(&mtd_bdi_ro_mappable);
err_bdi2:
  bdi_destroy(&mtd_bdi_unmappable);
err_bdi1:
  class_unregister(&mtd_class);
err_reg:
  printk(KERN_ERR "Error registering mtd class or bdi: %d\n", ret);
  return ret;
}
device_initcall(init_mtd);

}  // namespace zelvo
