// The class "bdi" and the attribute files of its devices: the readahead
// size, the guaranteed and largest shares of the dirty limit, and whether
// pages must stay stable while they are written.
#include <zelvo/backing_dev.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/writeback.h>

#include "backing_dev_internal.h"

namespace zelvo {

device_class bdi_class = {.name = "bdi"};

namespace {

constexpr size_t ATTR_PAGE = 4096;

backing_dev_info* to_bdi(device* dev) { return static_cast<backing_dev_info*>(dev_get_drvdata(dev)); }

long show_value(char* buf, long long v) { return snprintf(buf, ATTR_PAGE - 1, "%lld\n", v); }

long read_ahead_kb_show(device* dev, device_attribute*, char* buf) {
  return show_value(buf, static_cast<long long>(to_bdi(dev)->ra_pages) * 4);
}

long read_ahead_kb_store(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned long kb;
  int err = kstrtoul(buf, 10, &kb);
  if (err) return err;
  to_bdi(dev)->ra_pages = static_cast<u32>(kb / 4);
  return static_cast<long>(count);
}

long min_ratio_show(device* dev, device_attribute*, char* buf) { return show_value(buf, to_bdi(dev)->min_ratio); }

long min_ratio_store(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned ratio;
  int err = kstrtouint(buf, 10, &ratio);
  if (!err) err = bdi_set_min_ratio(to_bdi(dev), ratio);
  return err ? err : static_cast<long>(count);
}

long max_ratio_show(device* dev, device_attribute*, char* buf) { return show_value(buf, to_bdi(dev)->max_ratio); }

long max_ratio_store(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned ratio;
  int err = kstrtouint(buf, 10, &ratio);
  if (!err) err = bdi_set_max_ratio(to_bdi(dev), ratio);
  return err ? err : static_cast<long>(count);
}

long stable_pages_required_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, ATTR_PAGE - 1, "%d\n", (to_bdi(dev)->capabilities & BDI_CAP_STABLE_WRITES) ? 1 : 0);
}

device_attribute bdi_attrs[] = {
    {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store},
    {{"min_ratio", 0644}, min_ratio_show, min_ratio_store},
    {{"max_ratio", 0644}, max_ratio_show, max_ratio_store},
    {{"stable_pages_required", 0444}, stable_pages_required_show, nullptr},
};

}  // namespace

int bdi_create_attrs(device* dev) {
  for (device_attribute& attr : bdi_attrs) {
    int err = device_create_file(dev, &attr);
    if (err) return err;
  }
  return 0;
}

int bdi_class_init() { return class_register(&bdi_class); }
postcore_initcall(bdi_class_init);

}  // namespace zelvo
