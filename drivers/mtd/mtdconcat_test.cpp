// MTD concatenation: pieces split at member boundaries, ECC results
// collected over members, erase regions built from mixed erase sizes,
// refused members, and OOB transfers that continue member after member.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mtd/concat.h>
#include <zelvo/string.h>

#include "ktest_ram_mtd.h"

namespace zelvo {
namespace {

using ktest::ram_mtd;

constexpr u64 KiB = 1024, MiB = 1024 * 1024;

KTEST(mtd_concat, reads_and_writes_span_members) {
  ram_mtd a("a", 0x4000, 0x2000), b("b", 0x4000, 0x2000);
  mtd_device* members[] = {&a.mtd, &b.mtd};
  mtd_device* c = mtd_concat_create(members, 2, "ab");
  KASSERT(c);
  KEXPECT_EQ(c->size, 0x8000u);
  memset(a.data + 0x3f80, 1, 0x80);
  memset(b.data, 2, 0x80);
  u8 buf[0x100];
  u32 retlen = 0;
  KEXPECT_EQ(mtd_read(c, 0x3f80, 0x100, &retlen, buf), 0);
  KEXPECT_EQ(retlen, 0x100u);
  KEXPECT(buf[0x7f] == 1 && buf[0x80] == 2);

  // Member 0 uncorrectable, member 1 corrected: the worse result, both counted.
  a.read_result = -EBADMSG;
  b.mtd.ecc_strength = 4;
  b.mtd.bitflip_threshold = 1;
  b.read_result = 2;
  KEXPECT_EQ(mtd_read(c, 0x3f80, 0x100, &retlen, buf), -EBADMSG);
  KEXPECT_EQ(c->ecc_counts.failed, 1u);
  KEXPECT_EQ(c->ecc_counts.corrected, 1u);
  a.read_result = b.read_result = 0;

  KEXPECT_EQ(mtd_write(c, 0x3ffe, 4, &retlen, reinterpret_cast<const u8*>("wxyz")), 0);
  KEXPECT(!memcmp(a.data + 0x3ffe, "wx", 2) && !memcmp(b.data, "yz", 2));

  // A read-only member keeps its range read-only inside a writeable whole.
  b.mtd.flags = 0;
  mtd_concat_destroy(c);
  c = mtd_concat_create(members, 2, "ab");
  KASSERT(c);
  KEXPECT(c->flags & MTD_WRITEABLE);
  KEXPECT_EQ(mtd_write(c, 0x3ffe, 4, &retlen, reinterpret_cast<const u8*>("wxyz")), -EROFS);
  KEXPECT_EQ(mtd_write(c, 0x1000, 4, &retlen, reinterpret_cast<const u8*>("wxyz")), 0);
  KEXPECT_EQ(mtd_block_markbad(c, 0x6000), -EROFS);
  KEXPECT_EQ(mtd_block_markbad(c, 0x2000), 0);
  KEXPECT(a.bad[1]);
  KEXPECT_EQ(c->ecc_counts.bad_blocks, 1u);
  KEXPECT_EQ(mtd_block_isbad(c, 0x2000), 1);
  mtd_concat_destroy(c);
}

// A gathered write slot for the test members: the vectors one after another.
int ram_writev(mtd_device* m, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen) {
  for (unsigned long i = 0; i < count; ++i) {
    memcpy(ram_mtd::of(m)->data + to, vecs[i].base, vecs[i].length);
    to += vecs[i].length;
    *retlen += vecs[i].length;
  }
  return 0;
}

KTEST(mtd_concat, gathered_writes_split_a_vector_at_the_member_boundary) {
  ram_mtd a("v0", 0x400, 0x400), b("v1", 0x400, 0x400);
  a.mtd.writev = b.mtd.writev = ram_writev;
  mtd_device* members[] = {&a.mtd, &b.mtd};
  mtd_device* c = mtd_concat_create(members, 2, "v");
  KASSERT(c);
  u8 x[300], y[724];
  memset(x, 1, sizeof x);
  memset(y, 2, sizeof y);
  mtd_kvec vecs[] = {{x, sizeof x}, {y, sizeof y}};
  u32 retlen = 0;
  KEXPECT_EQ(mtd_writev(c, vecs, 2, 0x200, &retlen), 0);
  KEXPECT_EQ(retlen, 1024u);
  KEXPECT(a.data[0x200 + 299] == 1 && a.data[0x200 + 300] == 2 && a.data[0x3ff] == 2);
  KEXPECT(b.data[0] == 2 && b.data[0x1ff] == 2 && b.data[0x200] == 0xff);
  KEXPECT_EQ(vecs[1].length, 724u);  // the caller's vectors are left alone
  KEXPECT_EQ(mtd_writev(c, vecs, 2, 0x100, &retlen), -EINVAL);  // not on a page boundary
  mtd_concat_destroy(c);
}

KTEST(mtd_concat, erase_regions_from_mixed_erase_sizes) {
  ram_mtd a("r0", 8 * MiB, 64 * KiB, 512, 16, false), b("r1", 8 * MiB, 64 * KiB, 512, 16, false),
      d("r2", 8 * MiB, 128 * KiB, 512, 16, false);
  mtd_device* members[] = {&a.mtd, &b.mtd, &d.mtd};
  mtd_device* c = mtd_concat_create(members, 3, "mixed");
  KASSERT(c);
  KEXPECT_EQ(c->erasesize, 128 * KiB);
  KASSERT_EQ(c->numeraseregions, 2);
  KEXPECT_EQ(c->erase_regions[0].offset, 0u);
  KEXPECT_EQ(c->erase_regions[0].erasesize, 64 * KiB);
  KEXPECT_EQ(c->erase_regions[0].numblocks, 256u);
  KEXPECT_EQ(c->erase_regions[1].offset, 16 * MiB);
  KEXPECT_EQ(c->erase_regions[1].erasesize, 128 * KiB);
  KEXPECT_EQ(c->erase_regions[1].numblocks, 64u);

  mtd_erase_request req = {};
  req.address = 15 * MiB + 64 * KiB;
  req.length = 16 * MiB + 256 * KiB - req.address;
  KEXPECT_EQ(mtd_erase(c, &req), 0);
  KEXPECT_EQ(req.state, MTD_ERASE_DONE);
  KEXPECT_EQ(a.erases + b.erases + d.erases, 2);
  req.length = 16 * MiB + 64 * KiB - req.address;  // ends off a 128 KiB boundary
  KEXPECT_EQ(mtd_erase(c, &req), -EINVAL);
  mtd_concat_destroy(c);
}

KTEST(mtd_concat, failed_member_erase_reports_the_whole_address) {
  ram_mtd a("f0", 0x4000, 0x2000), b("f1", 0x4000, 0x2000);
  mtd_device* members[] = {&a.mtd, &b.mtd};
  mtd_device* c = mtd_concat_create(members, 2, "f");
  KASSERT(c);
  b.fail_erase_at = 0x2000;
  memset(a.data, 0, 0x4000);
  mtd_erase_request req = {};
  req.address = 0x2000;
  req.length = 0x6000;
  KEXPECT_EQ(mtd_erase(c, &req), -EIO);
  KEXPECT_EQ(req.fail_address, 0x6000u);
  KEXPECT_EQ(req.state, MTD_ERASE_FAILED);
  KEXPECT_EQ(a.data[0x2000], 0xffu);
  mtd_concat_destroy(c);
}

KTEST(mtd_concat, incompatible_members_are_refused) {
  ram_mtd a("i0", 0x4000, 0x2000, 512, 16, false), b("i1", 0x4000, 0x2000, 512, 64, false);
  mtd_device* members[] = {&a.mtd, &b.mtd};
  u64 mark = ktest::log_mark();
  KEXPECT(mtd_concat_create(members, 2, "bad") == nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "Incompatible OOB or ECC data on \"i1\"\n"));
  b.mtd.oobsize = 16;
  b.mtd.type = MTD_NORFLASH;
  KEXPECT(mtd_concat_create(members, 2, "bad") == nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "Incompatible device type on \"i1\"\n"));
  b.mtd.type = MTD_NANDFLASH;
  b.mtd.flags |= MTD_NO_ERASE;
  KEXPECT(mtd_concat_create(members, 2, "bad") == nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "Incompatible device flags on \"i1\"\n"));
}

KTEST(mtd_concat, oob_reads_continue_member_after_member) {
  ram_mtd a("o0", 512, 512), b("o1", 512, 512), d("o2", 512, 512);
  memset(a.oob, 'a', 16);
  memset(b.oob, 'b', 16);
  memset(d.oob, 'd', 16);
  mtd_device* members[] = {&a.mtd, &b.mtd, &d.mtd};
  mtd_device* c = mtd_concat_create(members, 3, "oob");
  KASSERT(c);
  u8 data[1536], oob[48];
  mtd_oob_ops ops = {};
  ops.data_buffer = data;
  ops.length = sizeof data;
  ops.oob_buffer = oob;
  ops.oob_length = sizeof oob;
  KEXPECT_EQ(mtd_read_oob(c, 0, &ops), 0);
  KEXPECT_EQ(ops.returned_length, 1536u);
  KEXPECT_EQ(ops.oob_returned_length, 48u);
  KEXPECT(oob[15] == 'a' && oob[16] == 'b' && oob[32] == 'd' && oob[47] == 'd');
  memset(oob, 'w', sizeof oob);
  ops.data_buffer = nullptr;
  ops.oob_length = 16;
  KEXPECT_EQ(mtd_write_oob(c, 512, &ops), 0);
  KEXPECT_EQ(b.oob[0], 'w');
  KEXPECT_EQ(ops.oob_returned_length, 16u);
  mtd_concat_destroy(c);
}

}  // namespace
}  // namespace zelvo
