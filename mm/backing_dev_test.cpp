// Registration of backing devices, their attribute files, and congestion.
#include <zelvo/backing_dev.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/rculist.h>
#include <zelvo/string.h>

#include "../drivers/base/ktest_base.h"
#include "backing_dev_internal.h"

namespace zelvo {
namespace {

// The class is registered by an initcall, which the test runner skips.
void bdi_class_ready() {
  ktest::driver_model_up();
  if (!bdi_class.p) class_register(&bdi_class);
}

bool listed(backing_dev_info* bdi) {
  backing_dev_info* it;
  list_for_each_entry(it, &bdi_list, bdi_list) {
    if (it == bdi) return true;
  }
  return false;
}

// A device's attribute: writes text, then reads the value back.
struct bdi_attr_io {
  device* dev;
  long store(const char* name, const char* text) {
    device_attribute* attr = device_find_attribute(dev, name);
    return attr && attr->store ? attr->store(dev, attr, text, strlen(text)) : -ENOENT;
  }
  const char* show(const char* name) {
    device_attribute* attr = device_find_attribute(dev, name);
    static char buf[4096];
    buf[0] = 0;
    if (attr && attr->show) attr->show(dev, attr, buf);
    return buf;
  }
};

KTEST(backing_dev, registration_names_lists_and_unregisters) {
  static backing_dev_info bdi;
  bdi_class_ready();
  KASSERT_EQ(bdi_setup_and_register(&bdi, "a-rather-long-flash-volume-name-of-forty", 0), 0);
  KASSERT(bdi.dev != nullptr);
  // The name is cut to 28 characters before the sequence suffix.
  KEXPECT_EQ(strncmp(dev_name(bdi.dev), "a-rather-long-flash-volume-n-", 29), 0);
  KEXPECT_EQ(bdi.dev->class_, &bdi_class);
  KEXPECT(listed(&bdi));
  // A second registration makes nothing new.
  device* first = bdi.dev;
  KEXPECT_EQ(bdi_register(&bdi, nullptr, "other"), 0);
  KEXPECT_EQ(bdi.dev, first);
  bdi_destroy(&bdi);
  KEXPECT(bdi.dev == nullptr);
  KEXPECT(!listed(&bdi));
  // Unregistering twice is harmless.
  bdi_unregister(&bdi);
}

KTEST(backing_dev, register_dev_names_by_major_and_minor) {
  static backing_dev_info bdi;
  bdi.name = "disk";
  bdi_class_ready();
  KASSERT_EQ(bdi_init(&bdi), 0);
  KASSERT_EQ(bdi_register_dev(&bdi, (8u << 20) | 16), 0);
  KEXPECT_STREQ(dev_name(bdi.dev), "8:16");
  bdi_destroy(&bdi);
}

KTEST(backing_dev, attribute_files_parse_and_check) {
  static backing_dev_info bdi;
  bdi_class_ready();
  KASSERT_EQ(bdi_setup_and_register(&bdi, "attrs", 0), 0);
  bdi_attr_io io{bdi.dev};
  struct {
    const char* name;
    const char* text;
    long result;
    const char* shown;
  } cases[] = {
      {"read_ahead_kb", "256", 3, "256\n"},
      {"read_ahead_kb", "6", 1, "4\n"},
      {"read_ahead_kb", "x", -EINVAL, "4\n"},
      {"max_ratio", "101", -EINVAL, "100\n"},
      {"max_ratio", "50", 2, "50\n"},
      {"min_ratio", "60", -EINVAL, "0\n"},
      {"min_ratio", "10", 2, "10\n"},
      {"stable_pages_required", "1", -ENOENT, "0\n"},
  };
  for (auto& c : cases) {
    KEXPECT_EQ(io.store(c.name, c.text), c.result);
    KEXPECT_STREQ(io.show(c.name), c.shown);
  }
  KEXPECT_EQ(bdi.ra_pages, 1u);
  bdi_destroy(&bdi);
  KEXPECT_EQ(bdi.min_ratio, 0u);
}

int fn_bits_seen;
int congested_fn(void*, int bits) {
  fn_bits_seen = bits;
  return bits == (1 << BDI_SYNC_CONGESTED);
}

KTEST(backing_dev, congestion_bits_and_waits) {
  static backing_dev_info bdi;
  KASSERT_EQ(bdi_init(&bdi), 0);
  set_bdi_congested(&bdi, BLK_RW_ASYNC);
  set_bdi_congested(&bdi, BLK_RW_ASYNC);
  KEXPECT(bdi_write_congested(&bdi));
  KEXPECT(!bdi_read_congested(&bdi));
  clear_bdi_congested(&bdi, BLK_RW_ASYNC);
  KEXPECT(!bdi_write_congested(&bdi));
  // A device with its own query is asked instead of its bits.
  bdi.congested_fn = congested_fn;
  KEXPECT(bdi_read_congested(&bdi));
  KEXPECT_EQ(fn_bits_seen, 1 << BDI_SYNC_CONGESTED);
  KEXPECT(!bdi_write_congested(&bdi));
  // Two sets and one clear leave no device congested: no sleep, and the
  // time-out comes back almost whole.
  static zone z;
  zone_set_flag(&z, ZONE_CONGESTED);
  u32 start = jiffies;
  long left = wait_iff_congested(&z, BLK_RW_ASYNC, 100);
  KEXPECT(left > 0 && left <= 100);
  KEXPECT(jiffies - start < 50u);
  bdi_destroy(&bdi);
}

}  // namespace
}  // namespace zelvo
