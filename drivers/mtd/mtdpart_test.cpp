// MTD partitions: table layouts with the special offsets, refusals and
// truncations, forwarding with the offset added, bad-block counts, erase
// addresses seen from the partition, and run-time additions.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/string.h>

#include "ktest_ram_mtd.h"

namespace zelvo {
namespace {

using ktest::ram_mtd;

constexpr u64 KiB = 1024, MiB = 1024 * 1024;

// The registered partitions of the master, by name.
mtd_device* partition(const char* name) {
  mtd_device* m = get_mtd_device_nm(name);
  if (IS_ERR(m)) return nullptr;
  put_mtd_device(m);
  return m;
}

KTEST(mtd_part, table_layouts_with_special_offsets) {
  ktest::mtd_class_ready();
  ram_mtd big("big", 64 * MiB, 128 * KiB, 2048, 64, false);
  const mtd_partition table[] = {
      {"A", 1 * MiB, 0, 0, nullptr},
      {"B", 0x30000 - 0, MTDPART_OFS_APPEND, 0, nullptr},      // ends at 0x130000
      {"C", 1 * MiB, MTDPART_OFS_NXTBLK, 0, nullptr},         // moved up to 0x140000
      {"D", 20 * MiB, MTDPART_OFS_RETAIN, 0, nullptr},        // leaves 20 MiB at the end
      {"E", 0, MTDPART_OFS_APPEND, MTD_WRITEABLE, nullptr},   // the rest, read-only
  };
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(mtd_device_register(&big.mtd, table, 5), 0);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "Creating 5 MTD partitions on \"big\":\n"));
  KEXPECT(strstr(log, "Moving partition 2: 0x000000130000 -> 0x000000140000\n"));
  KEXPECT(strstr(log, "0x000000000000-0x000000100000 : \"A\"\n"));
  KEXPECT(!device_is_registered(&big.mtd.dev));  // the master itself is not registered
  struct {
    const char* name;
    u64 size;
    bool writeable;
  } expect[] = {{"A", 1 * MiB, true},
                {"B", 0x30000, false},  // does not end on an erase block
                {"C", 1 * MiB, true},
                {"D", 64 * MiB - 0x240000 - 20 * MiB, true},
                {"E", 20 * MiB, false}};
  for (const auto& e : expect) {
    mtd_device* p = partition(e.name);
    KASSERT(p);
    KEXPECT_EQ(p->size, e.size);
    KEXPECT_EQ(!!(p->flags & MTD_WRITEABLE), e.writeable);
    KEXPECT_EQ(mtd_is_partition(p), 1);
    KEXPECT_EQ(mtd_get_device_size(p), 64 * MiB);
  }
  KEXPECT(strstr(log, "mtd: partition \"B\" doesn't end on an erase block -- force read-only\n"));
  KEXPECT_EQ(mtd_device_unregister(&big.mtd), 0);
  KEXPECT(partition("A") == nullptr);
}

KTEST(mtd_part, partitions_that_do_not_fit) {
  ktest::mtd_class_ready();
  ram_mtd dev("small", 16 * MiB, 64 * KiB, 2048, 64, false);
  const mtd_partition table[] = {
      {"first", 4 * MiB, 0, 0, nullptr},
      {"nospace", 20 * MiB, MTDPART_OFS_RETAIN, 0, nullptr},
      {"tail", 8 * MiB, 12 * MiB, 0, nullptr},    // truncated to 4 MiB
      {"beyond", 1 * MiB, 16 * MiB, 0, nullptr},  // disabled
      {"odd", 100 * KiB, 2 * MiB, 0, nullptr},
  };
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(add_mtd_partitions(&dev.mtd, table, 5), 0);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "mtd partition \"nospace\" doesn't have enough space: 0xc00000 < 0x1400000, disabled\n"));
  KEXPECT(strstr(log, "mtd: partition \"tail\" extends beyond the end of device \"small\" -- size truncated to 0x400000\n"));
  KEXPECT(strstr(log, "mtd: partition \"beyond\" is out of reach -- disabled\n"));
  KEXPECT(strstr(log, "mtd: partition \"odd\" doesn't end on an erase block -- force read-only\n"));
  struct {
    const char* name;
    u64 size;
  } sizes[] = {{"first", 4 * MiB}, {"nospace", 0}, {"tail", 4 * MiB}, {"beyond", 0}, {"odd", 100 * KiB}};
  for (const auto& s : sizes) {
    mtd_device* p = partition(s.name);
    KASSERT(p);  // registered even when disabled, to keep the numbering
    KEXPECT_EQ(p->size, s.size);
  }
  KEXPECT_EQ(del_mtd_partitions(&dev.mtd), 0);
}

KTEST(mtd_part, retain_gives_the_room_between) {
  ktest::mtd_class_ready();
  ram_mtd dev("r", 16 * MiB, 64 * KiB, 2048, 64, false);
  const mtd_partition table[] = {{"r4", 4 * MiB, 0, 0, nullptr}, {"r11", 1 * MiB, MTDPART_OFS_RETAIN, 0, nullptr}};
  KEXPECT_EQ(add_mtd_partitions(&dev.mtd, table, 2), 0);
  KEXPECT_EQ(partition("r11")->size, 11 * MiB);
  KEXPECT_EQ(del_mtd_partitions(&dev.mtd), 0);
}

KTEST(mtd_part, io_is_forwarded_with_the_offset_and_bounded) {
  ktest::mtd_class_ready();
  ram_mtd dev("io", 0x10000, 0x2000, 512, 16);
  dev.bad[5] = true;  // 0xa000, inside the second partition
  const mtd_partition table[] = {{"p0", 0x8000, 0, 0, nullptr}, {"p1", 0, MTDPART_OFS_APPEND, 0, nullptr}};
  KEXPECT_EQ(add_mtd_partitions(&dev.mtd, table, 2), 0);
  mtd_device* p1 = partition("p1");
  KASSERT(p1);
  KEXPECT_EQ(p1->ecc_counts.bad_blocks, 1u);
  KEXPECT_EQ(partition("p0")->ecc_counts.bad_blocks, 0u);
  u32 retlen;
  KEXPECT_EQ(mtd_write(p1, 0x10, 4, &retlen, reinterpret_cast<const u8*>("flsh")), 0);
  KEXPECT(!memcmp(dev.data + 0x8010, "flsh", 4));
  u8 buf[8];
  KEXPECT_EQ(mtd_read(p1, 0x8000, 1, &retlen, buf), -EINVAL);
  KEXPECT_EQ(mtd_block_isbad(p1, 0x2000), 1);
  KEXPECT_EQ(mtd_block_markbad(p1, 0x4000), 0);
  KEXPECT(dev.bad[6]);
  KEXPECT_EQ(p1->ecc_counts.bad_blocks, 2u);

  // OOB: within the window only, and not past the window's OOB bytes.
  mtd_oob_ops ops = {};
  u8 oob[16] = {};
  ops.oob_buffer = oob;
  ops.oob_length = 16;
  KEXPECT_EQ(mtd_read_oob(p1, 0x8000, &ops), -EINVAL);
  ops.oob_offset = 0;
  ops.oob_length = 17;
  KEXPECT_EQ(mtd_read_oob(p1, 0x7e00, &ops), -EINVAL);  // the last page has 16 OOB bytes
  ops.oob_length = 16;
  KEXPECT_EQ(mtd_read_oob(p1, 0x7e00, &ops), 0);

  // Corrected bit flips count on the partition and are judged by its threshold.
  p1->ecc_strength = 4;
  p1->bitflip_threshold = 2;
  dev.read_result = 3;
  KEXPECT_EQ(mtd_read(p1, 0, 4, &retlen, buf), -EUCLEAN);
  KEXPECT_EQ(p1->ecc_counts.corrected, 3u);
  dev.read_result = -EBADMSG;
  KEXPECT_EQ(mtd_read(p1, 0, 4, &retlen, buf), -EBADMSG);
  KEXPECT_EQ(p1->ecc_counts.failed, 1u);
  KEXPECT_EQ(del_mtd_partitions(&dev.mtd), 0);
}

u64 seen_address;
void remember(mtd_erase_request* r) { seen_address = r->address; }

KTEST(mtd_part, erase_addresses_are_relative_to_the_partition) {
  ktest::mtd_class_ready();
  ram_mtd dev("er", 0x10000, 0x2000, 512, 16);
  const mtd_partition table[] = {{"e0", 0x4000, 0, 0, nullptr}, {"e1", 0, MTDPART_OFS_APPEND, 0, nullptr}};
  KEXPECT_EQ(add_mtd_partitions(&dev.mtd, table, 2), 0);
  mtd_device* e1 = partition("e1");
  memset(dev.data + 0x6000, 0, 0x2000);
  mtd_erase_request req = {};
  req.target = e1;
  req.address = 0x2000;
  req.length = 0x2000;
  req.callback = remember;
  KEXPECT_EQ(mtd_erase(e1, &req), 0);
  KEXPECT_EQ(seen_address, 0x2000u);
  KEXPECT_EQ(dev.data[0x6000], 0xffu);
  dev.fail_erase_at = 0x8000;
  req.address = 0x2000;
  req.length = 0x4000;
  KEXPECT_EQ(mtd_erase(e1, &req), -EIO);
  KEXPECT_EQ(req.address, 0x2000u);
  KEXPECT_EQ(req.fail_address, 0x4000u);
  KEXPECT_EQ(del_mtd_partitions(&dev.mtd), 0);
}

KTEST(mtd_part, run_time_additions_must_not_overlap) {
  ktest::mtd_class_ready();
  ram_mtd dev("rt", 0x10000, 0x1000, 512, 16, false);
  KEXPECT_EQ(mtd_add_partition(&dev.mtd, "x", 0x4000, 0x4000), 0);
  struct {
    s64 offset, length;
    int expect;
  } cases[] = {{0x3000, 0x2000, -EINVAL},  // the last byte lies inside x
               {0x3000, 0x6000, -EINVAL},  // encloses x
               {0x6000, 0x1000, -EINVAL},  // the first byte lies inside x
               {0x0, 0x4000, 0},           // ends where x starts
               {-1, 0x1000, -EINVAL},
               {0x10000, 0, -EINVAL}};
  for (const auto& c : cases) KEXPECT_EQ(mtd_add_partition(&dev.mtd, "y", c.offset, c.length), c.expect);
  mtd_device* x = partition("x");
  KASSERT(x);
  KEXPECT_EQ(mtd_del_partition(&dev.mtd, x->index + 1000), -EINVAL);
  mtd_device* held = get_mtd_device(x, -1);
  KEXPECT(held == x);
  KEXPECT_EQ(mtd_del_partition(&dev.mtd, x->index), -EBUSY);
  put_mtd_device(x);
  KEXPECT_EQ(mtd_del_partition(&dev.mtd, x->index), 0);
  KEXPECT_EQ(del_mtd_partitions(&dev.mtd), 0);
}

}  // namespace
}  // namespace zelvo
