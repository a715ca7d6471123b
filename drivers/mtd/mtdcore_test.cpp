// The MTD core: the checked wrappers' bounds, read-only and bit-flip rules,
// registration with its numbering and class devices, users and holds, the
// attribute files and /proc/mtd.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

#include "ktest_ram_mtd.h"
#include "mtdcore.h"

namespace zelvo {
namespace {

using ktest::ram_mtd;

KTEST(mtd_core, wrappers_check_bounds_and_write_permission) {
  ram_mtd r("w", 0x10000, 0x4000);
  mtd_device* m = &r.mtd;
  u8 buf[16];
  u32 retlen = 7;
  struct {
    s64 ofs;
    u32 len;
    int expect;
  } reads[] = {{0x10000, 0, 0}, {0x10000, 1, -EINVAL}, {-1, 0, -EINVAL}, {0xfff8, 16, -EINVAL}, {0xfff0, 16, 0}};
  for (const auto& c : reads) {
    KEXPECT_EQ(mtd_read(m, c.ofs, c.len, &retlen, buf), c.expect);
    KEXPECT_EQ(retlen, c.expect ? 0u : c.len);
  }
  m->flags = 0;
  KEXPECT_EQ(mtd_write(m, 0, 4, &retlen, buf), -EROFS);
  KEXPECT_EQ(mtd_write(m, 0x10001, 4, &retlen, buf), -EINVAL);  // bounds come first
  mtd_oob_ops ops = {};
  ops.returned_length = 5;
  KEXPECT_EQ(mtd_write_oob(m, 0, &ops), -EROFS);
  KEXPECT_EQ(ops.returned_length, 0u);
  KEXPECT_EQ(mtd_block_markbad(m, 0), -EROFS);
  KEXPECT_EQ(mtd_block_markbad(m, 0x10001), -EINVAL);
  KEXPECT_EQ(mtd_panic_write(m, 0, 1, &retlen, buf), -EOPNOTSUPP);
  KEXPECT_EQ(mtd_lock(m, 0, 1), -EOPNOTSUPP);
  m->block_isbad = nullptr;
  m->block_markbad = nullptr;
  KEXPECT_EQ(mtd_block_isbad(m, 0), 0);
  KEXPECT_EQ(mtd_block_markbad(m, 0), -EOPNOTSUPP);
}

int erase_callbacks;
void count_erase(mtd_erase_request*) { ++erase_callbacks; }

KTEST(mtd_core, an_empty_erase_completes_at_once) {
  ram_mtd r("e", 0x10000, 0x4000);
  mtd_erase_request req = {};
  req.target = &r.mtd;
  req.address = 0x4000;
  req.callback = count_erase;
  erase_callbacks = 0;
  KEXPECT_EQ(mtd_erase(&r.mtd, &req), 0);
  KEXPECT_EQ(req.state, MTD_ERASE_DONE);
  KEXPECT_EQ(req.fail_address, MTD_FAIL_ADDR_UNKNOWN);
  KEXPECT_EQ(erase_callbacks, 1);
  KEXPECT_EQ(r.erases, 0);
  req.address = 0x10000;
  req.length = 1;
  KEXPECT_EQ(mtd_erase(&r.mtd, &req), -EINVAL);
  r.mtd.flags = 0;
  req.length = 0;
  KEXPECT_EQ(mtd_erase(&r.mtd, &req), -EROFS);
  KEXPECT_EQ(erase_callbacks, 1);
}

KTEST(mtd_core, reads_judge_bit_flips_by_the_threshold) {
  ram_mtd r("b", 0x10000, 0x4000);
  struct {
    u32 strength, threshold;
    int slot, expect;
  } cases[] = {{4, 3, 3, -EUCLEAN}, {4, 4, 3, 0}, {0, 0, 3, 0}, {4, 3, -EBADMSG, -EBADMSG}, {4, 1, 0, 0}};
  u8 buf[4];
  u32 retlen;
  for (const auto& c : cases) {
    r.mtd.ecc_strength = c.strength;
    r.mtd.bitflip_threshold = c.threshold;
    r.read_result = c.slot;
    KEXPECT_EQ(mtd_read(&r.mtd, 0, 4, &retlen, buf), c.expect);
    KEXPECT_EQ(retlen, 4u);  // the data came anyway
    mtd_oob_ops ops = {};
    ops.data_buffer = buf;
    ops.length = 4;
    KEXPECT_EQ(mtd_read_oob(&r.mtd, 0, &ops), c.expect);
  }
}

KTEST(mtd_core, writev_stops_at_the_first_short_or_failed_write) {
  ram_mtd r("v", 0x1000, 0x1000);
  const u8 a[3] = {1, 2, 3}, b[2] = {4, 5};
  mtd_kvec vecs[] = {{a, 3}, {nullptr, 0}, {b, 2}};
  u32 retlen = 0;
  KEXPECT_EQ(mtd_writev(&r.mtd, vecs, 3, 0xffb, &retlen), 0);
  KEXPECT_EQ(retlen, 5u);
  KEXPECT(!memcmp(r.data + 0xffb, "\1\2\3\4\5", 5));
  KEXPECT_EQ(mtd_writev(&r.mtd, vecs, 3, 0xffc, &retlen), -EINVAL);  // the second vector runs past the end
  KEXPECT_EQ(retlen, 3u);
}

struct recorder {
  static inline char log[128];
  static void add(mtd_device* m) { append('+', m); }
  static void remove(mtd_device* m) { append('-', m); }
  static void append(char c, mtd_device* m) {
    size_t n = strlen(log);
    log[n] = c;
    log[n + 1] = static_cast<char>('0' + m->index);
    log[n + 2] = 0;
  }
};

KTEST(mtd_core, registration_numbers_devices_and_tells_users) {
  ktest::mtd_class_ready();
  ram_mtd a("a", 0x10000, 0x4000), b("b", 0x10000, 0x4000);
  recorder::log[0] = 0;
  mtd_notifier n = {recorder::add, recorder::remove, {}};
  KEXPECT_EQ(add_mtd_device(&a.mtd), 0);
  register_mtd_user(&n);  // told about the device already there
  KEXPECT_EQ(add_mtd_device(&b.mtd), 0);
  int ia = a.mtd.index, ib = b.mtd.index;
  KEXPECT(ib > ia);
  device* rw = class_find_device_by_devt(&mtd_class, MKDEV(90, 2 * static_cast<u32>(ib)));
  device* ro = class_find_device_by_devt(&mtd_class, MKDEV(90, 2 * static_cast<u32>(ib) + 1));
  KASSERT(rw && ro);
  KEXPECT(rw == &b.mtd.dev && dev_to_mtd(rw) == &b.mtd);
  char name[16];
  snprintf(name, sizeof name, "mtd%dro", ib);
  KEXPECT_STREQ(dev_name(ro), name);
  KEXPECT(dev_get_drvdata(ro) == nullptr);
  put_device(rw);  // the lookups' references
  put_device(ro);

  KEXPECT(IS_ERR(get_mtd_device(nullptr, -2)));
  KEXPECT(get_mtd_device(&a.mtd, -1) == &a.mtd);
  KEXPECT(get_mtd_device_nm("b") == &b.mtd);
  KEXPECT_EQ(PTR_ERR(get_mtd_device(&a.mtd, ib)), -ENODEV);  // number and pointer disagree
  KEXPECT_EQ(PTR_ERR(get_mtd_device_nm("nosuch")), -ENODEV);

  u64 mark = ktest::log_mark();
  KEXPECT_EQ(del_mtd_device(&b.mtd), -EBUSY);
  char notice[64];
  snprintf(notice, sizeof notice, "Removing MTD device #%d (b) with use count 1\n", ib);
  KEXPECT(strstr(ktest::log_since(mark), notice));
  put_mtd_device(&b.mtd);
  put_mtd_device(&a.mtd);
  KEXPECT_EQ(del_mtd_device(&b.mtd), 0);
  KEXPECT_EQ(del_mtd_device(&b.mtd), -ENODEV);
  KEXPECT(class_find_device_by_devt(&mtd_class, MKDEV(90, 2 * static_cast<u32>(ib) + 1)) == nullptr);
  unregister_mtd_user(&n);
  KEXPECT_EQ(del_mtd_device(&a.mtd), 0);
  char expect[32];
  snprintf(expect, sizeof expect, "+%d+%d-%d-%d-%d", ia, ib, ib, ib, ia);
  KEXPECT_STREQ(recorder::log, expect);
}

KTEST(mtd_core, proc_lists_devices_in_index_order_after_reuse) {
  ktest::mtd_class_ready();
  ram_mtd a("first", 0x10000, 0x4000), b("second", 0x20000, 0x4000), c("third", 0x8000, 0x2000, 512, 16, false);
  KEXPECT_EQ(add_mtd_device(&a.mtd), 0);
  KEXPECT_EQ(add_mtd_device(&b.mtd), 0);
  KEXPECT_EQ(del_mtd_device(&a.mtd), 0);
  KEXPECT_EQ(add_mtd_device(&c.mtd), 0);  // takes the freed, lower number
  KEXPECT(c.mtd.index < b.mtd.index);
  char buf[512];
  seq_file m = {};
  m.buf = buf;
  m.size = sizeof buf;
  mtd_proc_show(&m, nullptr);
  buf[m.count] = 0;
  char expect[256];
  snprintf(expect, sizeof expect,
           "dev:    size   erasesize  name\nmtd%d: 00008000 00002000 \"third\"\nmtd%d: 00020000 00004000 \"second\"\n",
           c.mtd.index, b.mtd.index);
  KEXPECT_STREQ(buf, expect);
  del_mtd_device(&b.mtd);
  del_mtd_device(&c.mtd);
}

KTEST(mtd_core, attributes_show_fields_and_store_the_threshold) {
  ktest::mtd_class_ready();
  ram_mtd a("attrs", 0x10000, 0x4000, 2048, 64);
  a.mtd.ecc_strength = 4;
  a.mtd.subpage_shift = 2;
  a.mtd.flags |= MTD_POWERUP_LOCK;  // no unlock slot: accepted silently
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(add_mtd_device(&a.mtd), 0);
  KEXPECT(!strstr(ktest::log_since(mark), "unlock failed"));
  KEXPECT_EQ(a.mtd.bitflip_threshold, 4u);  // taken from the ECC strength
  KEXPECT_EQ(a.mtd.erase_shift, 14u);
  KEXPECT_EQ(a.mtd.write_mask, 2047u);
  struct {
    const char* name;
    const char* text;
  } rows[] = {{"type", "nand\n"}, {"flags", "0x2400\n"},   {"size", "65536\n"},        {"subpagesize", "512\n"},
              {"name", "attrs\n"}, {"oobsize", "64\n"}, {"bitflip_threshold", "4\n"}};
  char buf[4096];
  for (const auto& r : rows) {
    device_attribute* attr = device_find_attribute(&a.mtd.dev, r.name);
    KASSERT(attr);
    long n = attr->show(&a.mtd.dev, attr, buf);
    buf[n] = 0;
    KEXPECT_STREQ(buf, r.text);
  }
  device_attribute* t = device_find_attribute(&a.mtd.dev, "bitflip_threshold");
  KEXPECT_EQ(t->store(&a.mtd.dev, t, "0x10", 4), 4);
  KEXPECT_EQ(a.mtd.bitflip_threshold, 16u);
  KEXPECT_EQ(t->store(&a.mtd.dev, t, "many", 4), -EINVAL);
  KEXPECT_EQ(a.mtd.bitflip_threshold, 16u);
  KEXPECT_EQ(del_mtd_device(&a.mtd), 0);
  KEXPECT_EQ(add_mtd_device(&a.mtd), 0);  // a removed device can be registered again
  KEXPECT(device_find_attribute(&a.mtd.dev, "name") != nullptr);
  KEXPECT_EQ(del_mtd_device(&a.mtd), 0);
}

KTEST(mtd_core, bounce_buffers_shrink_to_what_is_needed) {
  ram_mtd a("k", 0x10000, 0x4000, 2048, 64, false);
  u32 size = 100;
  void* p = mtd_kmalloc_up_to(&a.mtd, &size);
  KEXPECT(p != nullptr);
  KEXPECT_EQ(size, 100u);
  kfree(p);
  size = 64u << 20;
  p = mtd_kmalloc_up_to(&a.mtd, &size);
  KEXPECT(p != nullptr);
  KEXPECT(size <= (4u << 20) && size >= 4096u);
  kfree(p);
}

}  // namespace
}  // namespace zelvo
