// Partition tables that sfdisk, sgdisk and parted wrote, read from images
// bound to a loop device by a MIPS program: the partitions found, their
// sysfs start and size and /proc/partitions match the tools' listings, and
// the scan prints its line. Then damaged and hostile variants of those
// images: a clear result, no crash, nothing read beyond the buffers.
#include <zelvo/aio.h>
#include <zelvo/block_dev.h>
#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ktest_blk.h"
#include "partitions/check.h"

namespace zelvo::ktest {

bool find_blk_image(const char* name, const u8** bytes, u32* size);

namespace {

struct image {
  u8* bytes = nullptr;
  u32 size = 0;
  char expect[512] = "";
  explicit image(const char* name) {
    char file[64];
    const u8* data;
    snprintf(file, sizeof file, "%s.img", name);
    // A grown image is megabytes: virtually contiguous memory, which a
    // fragmented page allocator still gives where a kmalloc of that order
    // can fail. Without it the test's KASSERT on bytes fails cleanly.
    if (find_blk_image(file, &data, &size)) bytes = static_cast<u8*>(vmalloc(size));
    if (bytes) memcpy(bytes, data, size);
    else size = 0;
    snprintf(file, sizeof file, "%s.expect", name);
    u32 n = 0;
    if (find_blk_image(file, &data, &n) && n < sizeof expect) memcpy(expect, data, n);
  }
  ~image() { vfree(bytes); }
  u32 le32(u32 at) const { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<u32>(bytes[at + 3]) << 24; }
  void put_le32(u32 at, u32 v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<u8>(v >> (8 * i));
  }
  void put_be16(u32 at, u16 v) {
    bytes[at] = static_cast<u8>(v >> 8);
    bytes[at + 1] = static_cast<u8>(v);
  }
  // Recomputes the CRC of the GPT header at LBA 1.
  void fix_gpt_header_crc() {
    u32 hsize = le32(512 + 12);
    put_le32(512 + 16, 0);
    put_le32(512 + 16, ~crc32_le(~0u, bytes + 512, hsize));
  }
};

// What a scan of one image found.
struct scan_result {
  char parts[512] = "";  // "number start size" lines, as the .expect files
  char log[2048] = "";
  bool sysfs_matches = true;
  bool proc_lists_them = true;
  int status = -1;
};

// The partitions of the disk as "number start size" lines, checking each
// partition's sysfs start and size on the way.
void list_partitions(gendisk* disk, scan_result* r) {
  disk_part_tbl* ptbl = disk->part_tbl;
  for (u32 i = 1; i < ptbl->len; ++i) {
    hd_struct* part = ptbl->part[i];
    if (!part || !part->nr_sects) continue;
    char line[64], shown[64];
    snprintf(line, sizeof line, "%u %llu %llu\n", i, static_cast<unsigned long long>(part->start_sect),
             static_cast<unsigned long long>(part->nr_sects));
    strlcat(r->parts, line, sizeof r->parts);
    device* dev = part_to_dev(part);
    device_attribute* start = device_find_attribute(dev, "start");
    device_attribute* size = device_find_attribute(dev, "size");
    char* page = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (start && size) {
      start->show(dev, start, page);
      size->show(dev, size, page + strlen(page));
      snprintf(shown, sizeof shown, "%llu\n%llu\n", static_cast<unsigned long long>(part->start_sect),
               static_cast<unsigned long long>(part->nr_sects));
      if (strcmp(page, shown)) r->sysfs_matches = false;
    } else {
      r->sysfs_matches = false;
    }
    kfree(page);
  }
}

// The partitions of loop0 appear in /proc/partitions by name.
bool proc_partitions_list(gendisk* disk) {
  char* buf = static_cast<char*>(kzalloc(16384, GFP_KERNEL));
  seq_file m{};
  m.buf = buf;
  m.size = 16384;
  s64 pos = 0;
  void* v = partitions_op.start(&m, &pos);
  while (v) {
    partitions_op.show(&m, v);
    v = partitions_op.next(&m, v, &pos);
  }
  partitions_op.stop(&m, v);
  bool ok = true;
  disk_part_tbl* ptbl = disk->part_tbl;
  for (u32 i = 1; i < ptbl->len; ++i) {
    hd_struct* part = ptbl->part[i];
    if (!part || !part->nr_sects) continue;
    char line[64];
    snprintf(line, sizeof line, "%10llu loop0p%u\n", static_cast<unsigned long long>(part->nr_sects >> 1), i);
    if (!strstr(buf, line)) ok = false;
  }
  kfree(buf);
  return ok;
}

// Binds the image to loop0 with partition scanning on, from a program,
// and reports what the kernel found; leaves loop0 unbound again.
void scan(const image& img, scan_result* r, void (*while_bound)(gendisk* disk, void* arg) = nullptr,
          void* arg = nullptr, bool writable = false) {
  loop_devices_up();
  exec_env env;
  env.files.add("img", img.bytes, img.size, 0644);
  u64 mark = log_mark();
  {
    program_run run(env, "blk_scan", "img", "0", writable ? "rw" : "ro");
    r->status = run.ended ? run.status : -1;
  }
  strlcpy(r->log, log_since(mark), sizeof r->log);
  int partno = 0;
  gendisk* disk = get_gendisk(MKDEV(LOOP_MAJOR, 0), &partno);
  if (disk) {
    list_partitions(disk, r);
    r->proc_lists_them = proc_partitions_list(disk);
    if (while_bound) while_bound(disk, arg);
    put_disk(disk);
  }
  program_run clear(env, "blk_scan", "-clear", "0");
  if (clear.status) r->status = clear.status;
}

struct tool_case {
  const char* image;
  const char* scan_line;  // the labels the scan prints after " loop0:"
};

KTEST(partitions, tables_written_by_the_tools_match_their_listings) {
  static const tool_case cases[] = {
      {"mbr", " loop0: p1 p2 p3 < p5 p6 >\n"},
      {"gpt", " loop0: p1 p2 p3 p4 p5 p6\n"},
      {"mac", " loop0: [mac] p1 p2 p3 p4 p5\n"},
      {"fat", " loop0:\n"},
  };
  for (const tool_case& c : cases) {
    image img(c.image);
    KASSERT(img.bytes != nullptr);
    scan_result r;
    scan(img, &r);
    KEXPECT_EQ(r.status, 0);
    KEXPECT_STREQ(r.parts, img.expect);
    KEXPECT(r.sysfs_matches);
    KEXPECT(r.proc_lists_them);
    KEXPECT(strstr(r.log, c.scan_line) != nullptr);
  }
}

KTEST(partitions, mbr_uuids_and_disk_attributes) {
  image img("mbr");
  KASSERT(img.bytes != nullptr);
  scan_result r;
  scan(img, &r, [](gendisk* disk, void*) {
    hd_struct* p2 = disk->part_tbl->part[2];
    hd_struct* p5 = disk->part_tbl->part[5];
    KASSERT(p2 && p5 && p2->info && p5->info);
    // The disk signature and the partition number.
    KEXPECT_STREQ(p2->info->uuid, "1234abcd-02");
    KEXPECT_STREQ(p5->info->uuid, "1234abcd-05");
    KEXPECT_EQ(disk->part_tbl->part[3]->info, nullptr);
    // The disk's own attributes: a read-only loop disk of one minor, up,
    // with extended numbers and partition scanning on.
    static const struct {
      const char* name;
      const char* want;
    } attrs[] = {{"range", "1\n"}, {"ext_range", "256\n"}, {"ro", "1\n"}, {"size", "2048\n"},
                 {"removable", "0\n"}, {"capability", "50\n"}, {"inflight", "       0        0\n"}};
    char* page = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    for (const auto& a : attrs) {
      device_attribute* attr = device_find_attribute(disk_to_dev(disk), a.name);
      KASSERT(attr != nullptr);
      page[attr->show(disk_to_dev(disk), attr, page)] = 0;
      KEXPECT_STREQ(page, a.want);
    }
    kfree(page);
  });
}

// GPT names become volume names, the unique GUID the UUID text.
KTEST(partitions, gpt_names_and_uuids) {
  image img("gpt");
  KASSERT(img.bytes != nullptr);
  // The second unit of partition 2's name ("swap") becomes one outside ASCII.
  u32 entry2 = 1024 + 128;
  img.bytes[entry2 + 56 + 2] = 0xE9;
  u32 count = img.le32(512 + 80);
  img.put_le32(512 + 88, ~crc32_le(~0u, img.bytes + 1024, count * 128));
  img.fix_gpt_header_crc();
  scan_result r;
  scan(img, &r, [](gendisk* disk, void*) {
    hd_struct* p1 = disk->part_tbl->part[1];
    hd_struct* p2 = disk->part_tbl->part[2];
    KASSERT(p1 && p2 && p1->info && p2->info);
    KEXPECT_STREQ(reinterpret_cast<const char*>(p1->info->volname), "data");
    KEXPECT_STREQ(reinterpret_cast<const char*>(p2->info->volname), "s!ap");
    KEXPECT_EQ(strlen(p1->info->uuid), 36u);
    KEXPECT_EQ(p1->info->uuid[8], '-');
  });
  KEXPECT(strstr(r.log, "Alternate GPT is invalid") == nullptr);
}

// A GPT copied onto a larger disk, and one whose primary header is broken.
KTEST(partitions, gpt_backup_header_and_grown_disk) {
  {
    image img("gpt_grown");
    KASSERT(img.bytes != nullptr);
    scan_result r;
    scan(img, &r);
    KEXPECT_STREQ(r.parts, img.expect);
    KEXPECT(strstr(r.log, "GPT:Primary header thinks Alt. header is not at the end of the disk.\n") != nullptr);
    KEXPECT(strstr(r.log, "GPT:Alternate GPT header not at the end of the disk.\n") != nullptr);
    KEXPECT(strstr(r.log, "GPT: Use GNU Parted to correct GPT errors.\n") != nullptr);
  }
  image bad("gpt_badpri");
  KASSERT(bad.bytes != nullptr);
  {
    // Without "gpt" the disk is not GPT, and its protective MBR is no table.
    scan_result r;
    scan(bad, &r);
    KEXPECT_STREQ(r.parts, "");
    KEXPECT(strstr(r.log, " loop0: unknown partition table\n") != nullptr);
  }
  force_gpt = true;
  scan_result r;
  scan(bad, &r);
  force_gpt = false;
  KEXPECT_STREQ(r.parts, bad.expect);
  KEXPECT(strstr(r.log, "Primary GPT is invalid, using alternate GPT.\n") != nullptr);
}

// Hostile tables: each gives a clear result and reads nothing past what it
// read (the sanitizer watches the buffers).
KTEST(partitions, hostile_tables_are_refused_or_cut) {
  {
    // 2^25 + 1 entries: 128 bytes each wrap to 128 in 32 bits.
    image img("gpt");
    KASSERT(img.bytes != nullptr);
    img.put_le32(512 + 80, 0x02000001);
    img.fix_gpt_header_crc();
    scan_result r;
    scan(img, &r);
    KEXPECT_EQ(r.status, 0);
    KEXPECT_STREQ(r.parts, "");
    KEXPECT(strstr(r.log, " loop0: unknown partition table\n") != nullptr);
  }
  {
    // An Apple map whose block size is not a whole number of sectors.
    image img("mac");
    KASSERT(img.bytes != nullptr);
    img.put_be16(2, 1000);
    scan_result r;
    scan(img, &r);
    KEXPECT_STREQ(r.parts, "");
    KEXPECT(strstr(r.log, " loop0: unknown partition table\n") != nullptr);
  }
  {
    // An Apple map claiming 300 entries.
    image img("mac");
    KASSERT(img.bytes != nullptr);
    u32 bs = static_cast<u32>(img.bytes[2] << 8 | img.bytes[3]);
    img.bytes[bs + 4] = 0;
    img.bytes[bs + 5] = 0;
    img.put_be16(bs + 6, 300);
    scan_result r;
    scan(img, &r);
    KEXPECT_STREQ(r.parts, "");
  }
  {
    // MBR: partition 2 starts past the disk end, partition 1 runs past it.
    image img("mbr");
    KASSERT(img.bytes != nullptr);
    u32 sectors = img.size / 512;
    img.put_le32(446 + 16 + 8, sectors + 100);
    img.put_le32(446 + 12, sectors);
    scan_result r;
    scan(img, &r);
    char p1[32];
    snprintf(p1, sizeof p1, "1 64 %u\n", sectors - 64);
    KEXPECT(strstr(r.parts, p1) == r.parts);
    KEXPECT(strstr(r.parts, "\n2 ") == nullptr);
    char warn[96];
    snprintf(warn, sizeof warn, "loop0: p2 start %u is beyond EOD, truncated\n", sectors + 100);
    KEXPECT(strstr(r.log, warn) != nullptr);
    snprintf(warn, sizeof warn, "loop0: p1 size %u extends beyond EOD, truncated\n", sectors);
    KEXPECT(strstr(r.log, warn) != nullptr);
  }
}

// An extended-partition chain whose second EBR links to itself without
// data: the scan stops after 100 such links and keeps what it found.
KTEST(partitions, looping_ebr_chain_stops) {
  image img("mbr");
  KASSERT(img.bytes != nullptr);
  u32 ext = img.le32(446 + 2 * 16 + 8);
  u32 ebr1 = ext * 512;
  u32 ebr2_rel = img.le32(ebr1 + 446 + 16 + 8);  // link entry, relative to the container
  u32 ebr2 = (ext + ebr2_rel) * 512;
  memset(img.bytes + ebr2 + 446, 0, 64);
  img.bytes[ebr2 + 446 + 4] = 0x05;
  img.put_le32(ebr2 + 446 + 8, ebr2_rel);
  img.put_le32(ebr2 + 446 + 12, 1);
  scan_result r;
  scan(img, &r);
  KEXPECT_EQ(r.status, 0);
  KEXPECT(strstr(r.log, " loop0: p1 p2 p3 < p5 >\n") != nullptr);
  KEXPECT(strstr(r.parts, "5 432 300\n") != nullptr);
  KEXPECT(strstr(r.parts, "\n6 ") == nullptr);
}

// A program reads and writes a partition, also with O_DIRECT and
// asynchronously, and edits the table of the whole disk.
KTEST(partitions, a_program_uses_a_partition_and_partition_control) {
  image img("mbr");
  KASSERT(img.bytes != nullptr);
  loop_devices_up();
  aio_setup();
  scan_result r;
  scan(img, &r, [](gendisk* disk, void*) {
    hd_struct* p1 = disk->part_tbl->part[1];
    KASSERT(p1 != nullptr);
    char args[4][16];
    snprintf(args[0], sizeof args[0], "%u", MAJOR(part_devt(p1)));
    snprintf(args[1], sizeof args[1], "%u", MINOR(part_devt(p1)));
    snprintf(args[2], sizeof args[2], "%llu", static_cast<unsigned long long>(p1->start_sect));
    snprintf(args[3], sizeof args[3], "%llu", static_cast<unsigned long long>(p1->nr_sects));
    exec_env env;
    u64 mark = log_mark();
    program_run run(env, "blk_partition_io", "0", args[0], args[1], args[2], args[3]);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
    if (run.status) KEXPECT_STREQ(log_since(mark), "");
  }, nullptr, true);
  KEXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace zelvo::ktest
