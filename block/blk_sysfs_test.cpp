// The "queue" directory of a disk: reading and writing its attributes
// through the directory's own operations, with their rounding and limits.
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "blk_test_disk.h"

namespace zelvo {
namespace {

const block_device_operations queue_test_fops = {};

struct queue_dir {
  blkdev_queue* q;
  char page[PAGE_SIZE];
  attribute* find(const char* name) {
    for (attribute** a = q->kobj.ktype->default_attrs; *a; ++a)
      if (!strcmp((*a)->name, name)) return *a;
    return nullptr;
  }
  const char* show(const char* name) {
    ssize_t n = q->kobj.ktype->sysfs_ops->show(&q->kobj, find(name), page);
    page[n < 0 ? 0 : n] = 0;
    return page;
  }
  ssize_t store(const char* name, const char* text) {
    return q->kobj.ktype->sysfs_ops->store(&q->kobj, find(name), text, strlen(text));
  }
};

KTEST(blk_sysfs, queue_attributes_round_and_refuse) {
  blk_test::ram_disk rd(64, "qsd");
  rd.disk->major = 8;
  rd.disk->first_minor = 32;
  rd.disk->fops = &queue_test_fops;
  add_disk(rd.disk);
  KASSERT(rd.q->kobj.state_in_sysfs);
  static queue_dir d;
  d.q = rd.q;
  static const struct {
    const char* name;
    const char* text;
    ssize_t result;
    const char* reads;
  } cases[] = {
      {"nr_requests", "2", 1, "4\n"},          // below 4 becomes 4
      {"nr_requests", "x", -EINVAL, "4\n"},    // not a number
      {"max_sectors_kb", "2", -EINVAL, nullptr},
      {"read_ahead_kb", "10", 2, "8\n"},       // 2 pages
      {"rq_affinity", "3", 1, "1\n"},          // accepted, nothing changes
      {"nomerges", "7", 1, "1\n"},             // only the extended merges off
      {"nomerges", "2", 1, "2\n"},
      {"rotational", "0", 1, "0\n"},
      {"iostats", "0", 1, "0\n"},
      {"max_segments", "3", -EIO, nullptr},    // read-only
  };
  for (const auto& c : cases) {
    KEXPECT_EQ(d.store(c.name, c.text), c.result);
    if (c.reads) KEXPECT_STREQ(d.show(c.name), c.reads);
  }
  char hw[16];
  strlcpy(hw, d.show("hw_sector_size"), sizeof hw);
  KEXPECT_STREQ(d.show("logical_block_size"), hw);
  KEXPECT(strstr(d.show("scheduler"), "[noop]") != nullptr);
  del_gendisk(rd.disk);
  KEXPECT(!rd.q->kobj.state_in_sysfs);
}

}  // namespace
}  // namespace zelvo
