// The MTD character devices through their file operations: the open rules
// of the two nodes, reads and writes clamped to the device, seeking, and
// the ioctls with their user records and refusals.
#include <asm/ktest_user_mode.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/mtd_user.h>
#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/ktest_vfs.h"
#include "ktest_ram_mtd.h"
#include "mtdchar.h"

namespace zelvo {
namespace {

using namespace ktest_user;
using ktest::ram_mtd;

// A registered test device and a node of it open through the file interface.
struct mtd_node : user_mode_fixture {
  ram_mtd dev;
  inode* node;
  file f = {};
  bool opened = false;

  explicit mtd_node(u64 size = 0x10000, bool backed = true) : dev("cdev", size, 0x2000, 512, 16, backed) {
    ktest::ramfs_type();  // the VFS caches behind the nodes' inodes
    ktest::mtd_class_ready();
    add_mtd_device(&dev.mtd);
    node = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
  }
  ~mtd_node() {
    if (opened) close();
    del_mtd_device(&dev.mtd);
    kfree(node);
  }
  int open(u32 mode, bool ro_node = false) {
    node->i_rdev = MKDEV(MTD_CHAR_MAJOR, 2 * static_cast<u32>(dev.mtd.index) + (ro_node ? 1 : 0));
    f = {};
    f.f_mode = mode;
    int ret = mtd_fops.open(node, &f);
    opened = ret == 0;
    return ret;
  }
  void close() {
    mtd_fops.release(node, &f);
    opened = false;
  }
  s32 ioctl(u32 cmd, u32 arg) { return mtd_fops.unlocked_ioctl(&f, cmd, arg); }
  template <typename T> T* user_record() { return reinterpret_cast<T*>(frames[1]); }
};

KTEST(mtd_char, open_rules_of_the_two_nodes) {
  mtd_node n;
  KEXPECT_EQ(n.open(FM_READ | FM_WRITE, true), -EACCES);
  KEXPECT_EQ(n.open(FM_READ, true), 0);
  n.close();
  n.dev.mtd.flags = 0;
  KEXPECT_EQ(n.open(FM_WRITE), -EACCES);
  KEXPECT_EQ(n.dev.mtd.use_count, 0);  // the hold was given back
  n.dev.mtd.type = MTD_ABSENT;
  KEXPECT_EQ(n.open(FM_READ), -ENODEV);
  n.dev.mtd.type = MTD_NANDFLASH;
  n.node->i_rdev = MKDEV(MTD_CHAR_MAJOR, 2 * 4000);
  file f = {};
  f.f_mode = FM_READ;
  KEXPECT_EQ(mtd_fops.open(n.node, &f), -ENODEV);
}

KTEST(mtd_char, reads_and_writes_stop_at_the_end) {
  mtd_node n;
  KASSERT_EQ(n.open(FM_READ | FM_WRITE), 0);
  memcpy(n.frames[1], "abcdefgh", 8);
  n.f.f_pos = 0x10000;
  KEXPECT_EQ(n.dev.mtd.size, 0x10000u);
  KEXPECT_EQ(mtd_fops.write(&n.f, DATA, 8, &n.f.f_pos), -ENOSPC);
  KEXPECT_EQ(mtd_fops.read(&n.f, DATA, 8, &n.f.f_pos), 0);
  n.f.f_pos = 0xfffc;
  KEXPECT_EQ(mtd_fops.write(&n.f, DATA, 8, &n.f.f_pos), 4);  // cut to the end
  KEXPECT(!memcmp(n.dev.data + 0xfffc, "abcd", 4));
  KEXPECT_EQ(n.f.f_pos, 0x10000);
  KEXPECT_EQ(mtd_fops.write(&n.f, READ_ONLY, 0, &n.f.f_pos), -ENOSPC);

  // An uncorrectable read still delivers the data and the full count.
  n.dev.read_result = -EBADMSG;
  n.f.f_pos = 0xfffa;
  KEXPECT_EQ(mtd_fops.read(&n.f, DATA + 100, 100, &n.f.f_pos), 6);
  KEXPECT(!memcmp(n.frames[1] + 100, "\xff\xff" "abcd", 6));
  n.dev.read_result = -EIO;
  KEXPECT_EQ(mtd_fops.read(&n.f, DATA, 4, &(n.f.f_pos = 0)), -EIO);
  n.dev.read_result = 0;
  KEXPECT_EQ(mtd_fops.read(&n.f, ABSENT, 4, &(n.f.f_pos = 0)), -EFAULT);
  KEXPECT_EQ(mtd_fops.write(&n.f, ABSENT, 4, &(n.f.f_pos = 0)), -EFAULT);

  struct {
    s64 offset;
    int whence;
    s64 expect;
  } seeks[] = {{0x100, 0, 0x100}, {0x10, 1, 0x110}, {-0x10, 2, 0xfff0}, {0, 2, 0x10000},
               {1, 2, -EINVAL},   {-1, 0, -EINVAL}, {0, 3, -EINVAL}};
  n.f.f_pos = 0;
  for (const auto& s : seeks) KEXPECT_EQ(mtd_fops.llseek(&n.f, s.offset, s.whence), s.expect);
  KEXPECT_EQ(mtd_fops.mmap(&n.f, nullptr), -ENOSYS);
}

KTEST(mtd_char, information_and_erase_ioctls) {
  mtd_node n;
  KASSERT_EQ(n.open(FM_READ), 0);
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_INFO, DATA), 0);
  auto* info = n.user_record<mtd_user_info>();
  KEXPECT_EQ(info->type, MTD_NANDFLASH);
  KEXPECT_EQ(info->flags, MTD_CAP_NANDFLASH);
  KEXPECT_EQ(info->size, 0x10000u);
  KEXPECT_EQ(info->erasesize, 0x2000u);
  KEXPECT_EQ(info->oobsize, 16u);
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_INFO, READ_ONLY), -EFAULT);
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_INFO, ABSENT), -EFAULT);
  KEXPECT_EQ(n.ioctl(0x40044D7F, DATA), -ENOTTY);
  KEXPECT_EQ(n.ioctl(BLKIOC_REREAD_PARTITIONS, 0), 0);

  *n.user_record<mtd_user_erase>() = {0x2000, 0x2000};
  KEXPECT_EQ(n.ioctl(MTDIOC_ERASE, DATA), -EPERM);  // not open for writing
  n.close();
  KASSERT_EQ(n.open(FM_READ | FM_WRITE), 0);
  memset(n.dev.data + 0x2000, 0, 0x4000);
  KEXPECT_EQ(n.ioctl(MTDIOC_ERASE, DATA), 0);
  KEXPECT_EQ(n.dev.data[0x2000], 0xffu);
  KEXPECT_EQ(n.dev.data[0x4000], 0u);
  *n.user_record<mtd_user_erase64>() = {0x4000, 0x2000};
  n.dev.fail_erase_at = 0x4000;
  KEXPECT_EQ(n.ioctl(MTDIOC_ERASE64, DATA), -EIO);
  *n.user_record<mtd_user_erase64>() = {0xf000, 0x2000};
  KEXPECT_EQ(n.ioctl(MTDIOC_ERASE64, DATA), -EINVAL);

  u64 ofs = 0x6000;
  memcpy(n.frames[1], &ofs, 8);
  KEXPECT_EQ(n.ioctl(MTDIOC_BLOCK_ISBAD, DATA), 0);
  KEXPECT_EQ(n.ioctl(MTDIOC_BLOCK_MARKBAD, DATA), 0);
  KEXPECT_EQ(n.ioctl(MTDIOC_BLOCK_ISBAD, DATA), 1);
  n.dev.mtd.ecc_counts = {1, 2, 3, 4};
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_ECC_STATS, DATA), 0);
  KEXPECT(!memcmp(n.frames[1], "\1\0\0\0\2\0\0\0\3\0\0\0\4\0\0\0", 16));

  // Erase regions.
  mtd_erase_region regions[2] = {{0, 0x2000, 4, nullptr}, {0x8000, 0x4000, 2, nullptr}};
  n.dev.mtd.numeraseregions = 2;
  n.dev.mtd.erase_regions = regions;
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_REGION_COUNT, DATA), 0);
  KEXPECT_EQ(n.user_record<u32>()[0], 2u);
  auto* region = n.user_record<mtd_user_region>();
  region->regionindex = 1;
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_REGION_INFO, DATA), 0);
  KEXPECT_EQ(region->offset, 0x8000u);
  KEXPECT_EQ(region->erasesize, 0x4000u);
  KEXPECT_EQ(region->numblocks, 2u);
  region->regionindex = 2;
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_REGION_INFO, DATA), -EINVAL);
  n.dev.mtd.numeraseregions = 0;
  n.dev.mtd.erase_regions = nullptr;
}

KTEST(mtd_char, info_of_a_4_gib_device_reports_size_0) {
  mtd_node n(1ull << 32, false);
  KASSERT_EQ(n.open(FM_READ), 0);
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_INFO, DATA), 0);
  KEXPECT_EQ(n.user_record<mtd_user_info>()->size, 0u);
}

KTEST(mtd_char, oob_ioctls_check_lengths_and_report_counts) {
  mtd_node n;
  KASSERT_EQ(n.open(FM_READ | FM_WRITE), 0);
  auto* rec = n.user_record<mtd_user_oob>();
  memcpy(n.frames[4], "0123456789abcdef", 16);
  *rec = {0x400 + 3, 4, DATA2};  // page 2, OOB bytes 3..6
  KEXPECT_EQ(n.ioctl(MTDIOC_WRITE_OOB, DATA), 0);
  KEXPECT_EQ(rec->length, 4u);
  KEXPECT(!memcmp(n.dev.oob + 2 * 16 + 3, "0123", 4));

  struct {
    u32 start, length;
    int expect;
  } reads[] = {{0x400, 4097, -EINVAL}, {0x400 + 2, 15, -EINVAL}, {0x400 + 2, 14, 0}};
  for (const auto& r : reads) {
    *rec = {r.start, r.length, DATA2};
    KEXPECT_EQ(n.ioctl(MTDIOC_READ_OOB, DATA), r.expect);
  }
  KEXPECT_EQ(rec->start, 14u);  // the returned length arrives in the first word
  KEXPECT(!memcmp(n.frames[4], "\xff" "0123", 5));
  *rec = {0x400, 4, ABSENT};
  KEXPECT_EQ(n.ioctl(MTDIOC_READ_OOB, DATA), -EFAULT);
  n.dev.read_result = -EBADMSG;
  *rec = {0x400, 4, DATA2};
  KEXPECT_EQ(n.ioctl(MTDIOC_READ_OOB, DATA), 0);  // ECC results are not errors here
  n.dev.read_result = 0;

  auto* rec64 = n.user_record<mtd_user_oob64>();
  *rec64 = {0x600, 0, 5, DATA2};
  KEXPECT_EQ(n.ioctl(MTDIOC_READ_OOB64, DATA), 0);
  KEXPECT_EQ(rec64->length, 5u);

  // A page with its OOB bytes in one request.
  auto* w = n.user_record<mtd_user_write_request>();
  memset(n.frames[4] + 512, 0x5a, 512);
  memcpy(n.frames[4], "ab", 2);
  *w = {0x800, 512, 2, DATA2 + 512, DATA2, MTD_OPS_PLACE_OOB, {}};
  KEXPECT_EQ(n.ioctl(MTDIOC_WRITE, DATA), 0);
  KEXPECT_EQ(n.dev.data[0x800 + 511], 0x5au);
  KEXPECT(!memcmp(n.dev.oob + 4 * 16, "ab", 2));
  w->usr_data = ABSENT;
  KEXPECT_EQ(n.ioctl(MTDIOC_WRITE, DATA), -EFAULT);
  n.close();
  KASSERT_EQ(n.open(FM_READ), 0);
  *rec = {0x400, 4, DATA2};
  KEXPECT_EQ(n.ioctl(MTDIOC_WRITE_OOB, DATA), -EPERM);
}

KTEST(mtd_char, file_modes) {
  mtd_node n;
  KASSERT_EQ(n.open(FM_READ), 0);
  struct {
    u32 mode;
    int expect;
  } modes[] = {{MTD_FILE_MODE_RAW, 0}, {MTD_FILE_MODE_OTP_USER, -EOPNOTSUPP}, {5, -EINVAL}, {0, 0}};
  for (const auto& m : modes) {
    n.f.f_pos = 0x200;
    KEXPECT_EQ(n.ioctl(MTDIOC_FILE_MODE, m.mode), m.expect);
    KEXPECT_EQ(n.f.f_pos, 0);
  }
  // Raw reads go through the OOB path.
  KEXPECT_EQ(n.ioctl(MTDIOC_FILE_MODE, MTD_FILE_MODE_RAW), 0);
  memcpy(n.dev.data + 0x10, "raw!", 4);
  n.f.f_pos = 0x10;
  KEXPECT_EQ(mtd_fops.read(&n.f, DATA, 4, &n.f.f_pos), 4);
  KEXPECT(!memcmp(n.frames[1], "raw!", 4));

  // Without OOB slots (as on NOR) raw mode is refused and the position stays.
  n.dev.mtd.read_oob = nullptr;
  n.f.f_pos = 0x200;
  KEXPECT_EQ(n.ioctl(MTDIOC_FILE_MODE, MTD_FILE_MODE_RAW), -EOPNOTSUPP);
  KEXPECT_EQ(n.f.f_pos, 0x200);
  n.dev.mtd.read_oob = ram_mtd::read_oob;
}

KTEST(mtd_char, ecc_layout_ioctls) {
  mtd_node n;
  KASSERT_EQ(n.open(FM_READ), 0);
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_ECC_LAYOUT, DATA), -EOPNOTSUPP);
  auto* layout = static_cast<nand_ecclayout*>(kzalloc(sizeof(nand_ecclayout), GFP_KERNEL));
  layout->eccbytes = 6;
  for (u32 i = 0; i < 6; ++i) layout->eccpos[i] = 10 + i;
  layout->oobfree[0] = {2, 4};
  layout->oobfree[1] = {6, 3};
  layout->oobfree[2] = {0, 0};
  layout->oobfree[3] = {1, 1};  // after the end of the list
  n.dev.mtd.ecc_layout = layout;
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_ECC_LAYOUT, DATA), 0);
  auto* out = n.user_record<mtd_user_ecc_layout>();
  KEXPECT_EQ(out->eccbytes, 6u);
  KEXPECT_EQ(out->eccpos[5], 15u);
  KEXPECT_EQ(out->oobavail, 7u);
  KEXPECT_EQ(out->oobfree[3].length, 0u);
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_OOB_SELECT, DATA), 0);
  auto* sel = n.user_record<mtd_user_oob_select>();
  KEXPECT_EQ(sel->useecc, 2u);
  KEXPECT_EQ(sel->eccpos[0], 10u);
  layout->eccbytes = 33;
  KEXPECT_EQ(n.ioctl(MTDIOC_GET_OOB_SELECT, DATA), -EINVAL);
  n.dev.mtd.ecc_layout = nullptr;
  kfree(layout);
}

KTEST(mtd_char, partition_control_adds_and_deletes) {
  mtd_node n;
  KASSERT_EQ(n.open(FM_READ), 0);
  auto* req = n.user_record<blkpg_request>();
  auto* part = reinterpret_cast<blkpg_part*>(n.frames[4]);
  *req = {BLKPG_ADD_PARTITION, 0, static_cast<s32>(sizeof(blkpg_part)), DATA2};
  *part = {};
  part->start = 0x4000;
  part->length = 0x4000;
  memset(part->devname, 'p', sizeof part->devname);  // no end in the field: the last byte is taken as one
  KEXPECT_EQ(n.ioctl(BLKIOC_PARTITION_CONTROL, DATA), 0);
  char name[64];
  memset(name, 'p', 63);
  name[63] = 0;
  mtd_device* p = get_mtd_device_nm(name);
  KASSERT(!IS_ERR(p));
  KEXPECT_EQ(p->size, 0x4000u);
  put_mtd_device(p);
  KEXPECT_EQ(n.ioctl(BLKIOC_PARTITION_CONTROL, DATA), -EINVAL);  // overlaps
  req->op = BLKPG_DEL_PARTITION;
  part->pno = -1;
  KEXPECT_EQ(n.ioctl(BLKIOC_PARTITION_CONTROL, DATA), -EINVAL);
  part->pno = p->index;
  KEXPECT_EQ(n.ioctl(BLKIOC_PARTITION_CONTROL, DATA), 0);
  req->op = 7;
  KEXPECT_EQ(n.ioctl(BLKIOC_PARTITION_CONTROL, DATA), -EINVAL);
  req->data = ABSENT;
  KEXPECT_EQ(n.ioctl(BLKIOC_PARTITION_CONTROL, DATA), -EFAULT);
}

}  // namespace
}  // namespace zelvo
