// Disks: major numbers, registration with its numbers, lookups by name and
// number, the boot listing and /proc/partitions.
#include <zelvo/genhd.h>

#include "blk_test_disk.h"
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

namespace zelvo {

using blk_test::ram_disk;

namespace {

const block_device_operations test_fops = {};

// Runs a /proc sequence into a buffer, as a reader of the file would.
const char* read_sequence(const seq_operations* op, char* buf, u32 size) {
  seq_file m{};
  m.buf = buf;
  m.size = size;
  s64 pos = 0;
  void* v = op->start(&m, &pos);
  while (v) {
    op->show(&m, v);
    v = op->next(&m, v, &pos);
  }
  op->stop(&m, v);
  buf[m.count < size ? m.count : size - 1] = '\0';
  return buf;
}

}  // namespace

KTEST(genhd, dynamic_majors_count_down_and_duplicates_fail) {
  blk_test::setup_block_layer();
  int first = register_blkdev(0, "dyn-a");
  int second = register_blkdev(0, "dyn-b");
  KEXPECT(first > 0);
  KEXPECT_EQ(second, first - 1);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(register_blkdev(static_cast<u32>(first), "again"), -EBUSY);
  char expected[64];
  snprintf(expected, sizeof(expected), "register_blkdev: cannot get major %d for again\n", first);
  KEXPECT(strstr(ktest::log_since(mark), expected) != nullptr);
  unregister_blkdev(static_cast<u32>(second), "dyn-b");
  unregister_blkdev(static_cast<u32>(first), "dyn-a");
  KEXPECT_EQ(register_blkdev(0, "dyn-c"), first);
  unregister_blkdev(static_cast<u32>(first), "dyn-c");
}

KTEST(genhd, added_disk_is_found_by_name_and_number) {
  ram_disk rd(2048, "tsd");
  rd.disk->major = 8;
  rd.disk->first_minor = 16;
  rd.disk->fops = &test_fops;
  // No partition table is read, so the statistics below stay at zero.
  rd.disk->flags |= GENHD_FL_NO_PART_SCAN;
  add_disk(rd.disk);
  KEXPECT_EQ(disk_devt(rd.disk), MKDEV(8, 16));
  // Numbers inside the disk's minor range exist whether or not the
  // partition does.
  KEXPECT_EQ(blk_lookup_devt("tsd", 0), MKDEV(8, 16));
  KEXPECT_EQ(blk_lookup_devt("tsd", 5), MKDEV(8, 21));
  KEXPECT_EQ(blk_lookup_devt("tsd", 16), 0u);
  KEXPECT_EQ(blk_lookup_devt("nosuch", 0), 0u);
  int partno = -1;
  gendisk* found = get_gendisk(MKDEV(8, 19), &partno);
  KEXPECT(found == rd.disk);
  KEXPECT_EQ(partno, 3);
  if (found) put_disk(found);
  KEXPECT(get_gendisk(MKDEV(8, 32), &partno) == nullptr);

  u64 mark = ktest::log_mark();
  printk_all_partitions();
  KEXPECT(strstr(ktest::log_since(mark), "0810            1024 tsd  (driver?)\n") != nullptr);

  char buf[256];
  const char* text = read_sequence(&partitions_op, buf, sizeof(buf));
  KEXPECT_STREQ(text, "major minor  #blocks  name\n\n   8       16       1024 tsd\n");
  // Disks of other tests (loop devices, which have no size and so are not
  // in /proc/partitions) may be listed before it.
  char stats[2048];
  text = read_sequence(&diskstats_op, stats, sizeof(stats));
  KEXPECT(strstr(text, "   8      16 tsd 0 0 0 0 0 0 0 0 0 0 0\n") != nullptr);
  del_gendisk(rd.disk);
  KEXPECT_EQ(blk_lookup_devt("tsd", 0), 0u);
}

// A second disk under a name already registered gets no sysfs directory,
// says so, still serves its number, and is deleted without harm.
KTEST(genhd, disk_with_a_taken_name_is_refused_and_deleted_safely) {
  ram_disk first(64, "twin"), second(64, "twin");
  ram_disk* disks[] = {&first, &second};
  for (u32 i = 0; i < 2; ++i) {
    disks[i]->disk->major = 8;
    disks[i]->disk->first_minor = static_cast<int>(224 + 16 * i);
    disks[i]->disk->fops = &test_fops;
    disks[i]->disk->flags |= GENHD_FL_NO_PART_SCAN;
  }
  add_disk(first.disk);
  u64 mark = ktest::log_mark();
  add_disk(second.disk);
  KEXPECT(strstr(ktest::log_since(mark), "add_disk: twin not registered") != nullptr);
  int partno = -1;
  gendisk* found = get_gendisk(MKDEV(8, 240), &partno);
  KEXPECT(found == second.disk);
  if (found) put_disk(found);
  del_gendisk(second.disk);
  del_gendisk(first.disk);
  KEXPECT(get_gendisk(MKDEV(8, 224), &partno) == nullptr);
}

// Two disks given the same numbers at once (a driver's mistake): deleting
// the older one leaves the newer reachable, never the deleted one.
KTEST(genhd, deleting_a_disk_leaves_another_on_its_numbers) {
  ram_disk older(64, "numa"), newer(64, "numb");
  ram_disk* disks[] = {&older, &newer};
  for (ram_disk* d : disks) {
    d->disk->major = 8;
    d->disk->first_minor = 192;
    d->disk->fops = &test_fops;
    d->disk->flags |= GENHD_FL_NO_PART_SCAN;
    add_disk(d->disk);
  }
  del_gendisk(older.disk);
  int partno = -1;
  gendisk* found = get_gendisk(MKDEV(8, 192), &partno);
  KEXPECT(found == newer.disk);
  if (found) put_disk(found);
  del_gendisk(newer.disk);
  KEXPECT(get_gendisk(MKDEV(8, 192), &partno) == nullptr);
}

KTEST(genhd, partitions_beyond_the_minors_get_extended_numbers) {
  blk_test::setup_block_layer();
  gendisk* disk = alloc_disk(16);
  disk->major = 8;
  hd_struct part{};
  part.disk = disk;
  part.partno = 15;
  dev_t devt = 0;
  KEXPECT_EQ(blk_alloc_devt(&part, &devt), 0);
  KEXPECT_EQ(devt, MKDEV(8, 15));
  part.partno = 16;
  KEXPECT_EQ(blk_alloc_devt(&part, &devt), 0);
  KEXPECT_EQ(MAJOR(devt), BLOCK_EXT_MAJOR);
  blk_free_devt(devt);
  KEXPECT_EQ(disk_expand_part_tbl(disk, 16), -EINVAL);
  disk->flags |= GENHD_FL_EXT_DEVT;
  KEXPECT_EQ(disk_expand_part_tbl(disk, 16), 0);
  KEXPECT_EQ(disk->part_tbl->len, 17u);
  KEXPECT(disk->part_tbl->part[0] == &disk->part0);
  put_disk(disk);
}

}  // namespace zelvo
