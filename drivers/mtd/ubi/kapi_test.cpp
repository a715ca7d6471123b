// The volume interface for kernel users: open modes and their conflicts,
// argument checks of the LEB operations, notifications, and a detach that
// finds a volume still open.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/vmalloc.h>

#include "ktest_flash.h"

namespace zelvo::ktest {

extern const flash_image_page ubi_basic_image[];
extern const u32 ubi_basic_image_pages;

namespace {

constexpr int LEB = 128 * 1024 - 4096;

KTEST(ubi_kapi, open_modes_exclude_each_other) {
  bool ran = in_ubi_thread([] {
    nand_sim nand(16);
    nand.load(ubi_basic_image, ubi_basic_image_pages);
    ubi_attached u(nand);
    KASSERT(u.err == 0);
    int n = u.ubi_num;
    ubi_volume_desc* r1 = ubi_open_volume(n, 0, OPEN_READONLY);
    ubi_volume_desc* r2 = ubi_open_volume(n, 0, OPEN_READONLY);
    ubi_volume_desc* w = ubi_open_volume(n, 0, OPEN_READWRITE);
    KASSERT(!IS_ERR(r1) && !IS_ERR(r2) && !IS_ERR(w));
    KEXPECT_EQ(PTR_ERR(ubi_open_volume(n, 0, OPEN_READWRITE)), -EBUSY);
    KEXPECT_EQ(PTR_ERR(ubi_open_volume(n, 0, OPEN_EXCLUSIVE)), -EBUSY);
    ubi_close_volume(r1);
    ubi_close_volume(r2);
    ubi_close_volume(w);
    ubi_volume_desc* x = ubi_open_volume(n, 0, OPEN_EXCLUSIVE);
    KASSERT(!IS_ERR(x));
    KEXPECT_EQ(PTR_ERR(ubi_open_volume(n, 0, OPEN_READONLY)), -EBUSY);
    KEXPECT_EQ(x->vol->ref_count, 1);
    ubi_close_volume(x);

    struct {
      int ubi_num, vol_id, mode, err;
    } bad[] = {{n, 0, 0, -EINVAL}, {n, 0, 4, -EINVAL}, {32, 0, 1, -EINVAL}, {-1, 0, 1, -EINVAL},
               {n + 1, 0, 1, -ENODEV}, {n, 2, 1, -ENODEV}, {n, 128, 1, -EINVAL}, {n, -1, 1, -EINVAL}};
    for (auto& b : bad) KEXPECT_EQ(PTR_ERR(ubi_open_volume(b.ubi_num, b.vol_id, b.mode)), b.err);

    char name[130];
    memset(name, 'a', sizeof name);
    name[127] = 0;
    KEXPECT_EQ(PTR_ERR(ubi_open_volume_nm(n, name, OPEN_READONLY)), -ENODEV);
    name[127] = 'a';
    name[128] = 0;
    KEXPECT_EQ(PTR_ERR(ubi_open_volume_nm(n, name, OPEN_READONLY)), -EINVAL);
    KEXPECT_EQ(PTR_ERR(ubi_open_volume_nm(n, "static", 9)), -EINVAL);
    ubi_volume_desc* s = ubi_open_volume_nm(n, "static", OPEN_READONLY);
    KASSERT(!IS_ERR(s));
    KEXPECT_EQ(s->vol->vol_id, 1);
    ubi_close_volume(s);
  });
  KEXPECT(ran);
}

KTEST(ubi_kapi, leb_operation_checks) {
  bool ran = in_ubi_thread([] {
    nand_sim nand(16);
    nand.load(ubi_basic_image, ubi_basic_image_pages);
    ubi_attached u(nand);
    KASSERT(u.err == 0);
    ubi_volume_desc* d = ubi_open_volume(u.ubi_num, 0, OPEN_READWRITE);
    ubi_volume_desc* ro = ubi_open_volume(u.ubi_num, 0, OPEN_READONLY);
    ubi_volume_desc* st = ubi_open_volume(u.ubi_num, 1, OPEN_READWRITE);
    KASSERT(!IS_ERR(d) && !IS_ERR(ro) && !IS_ERR(st));
    static u8 buf[4096];
    int rsv = d->vol->reserved_pebs;
    struct {
      const char* what;
      int got, want;
    } rows[] = {
        {"write 512 bytes", ubi_leb_write(d, 5, buf, 0, 512), -EINVAL},
        {"write at 512", ubi_leb_write(d, 5, buf, 512, 2048), -EINVAL},
        {"write past the LEB", ubi_leb_write(d, 5, buf, LEB - 2048, 4096), -EINVAL},
        {"write LEB out of range", ubi_leb_write(d, rsv, buf, 0, 2048), -EINVAL},
        {"write read-only", ubi_leb_write(ro, 5, buf, 0, 2048), -EROFS},
        {"write static", ubi_leb_write(st, 0, buf, 0, 2048), -EROFS},
        {"change static", ubi_leb_change(st, 0, buf, 2048), -EROFS},
        {"change unaligned", ubi_leb_change(d, 5, buf, 100), -EINVAL},
        {"read nothing", ubi_leb_read(d, 5, reinterpret_cast<char*>(buf), 0, 0, 0), 0},
        {"read negative", ubi_leb_read(d, 5, reinterpret_cast<char*>(buf), -1, 10, 0), -EINVAL},
        {"map", ubi_leb_map(d, 5), 0},
        {"map a mapped LEB", ubi_leb_map(d, 5), -EBADMSG},
        {"is mapped", ubi_is_mapped(d, 5), 1},
        {"unmap", ubi_leb_unmap(d, 5), 0},
        {"is unmapped", ubi_is_mapped(d, 5), 0},
        {"is mapped out of range", ubi_is_mapped(d, rsv), -EINVAL},
        {"erase read-only", ubi_leb_erase(ro, 0), -EROFS},
        {"erase", ubi_leb_erase(d, 0), 0},
        {"erased", ubi_is_mapped(d, 0), 0},
    };
    for (auto& r : rows)
      if (r.got != r.want) KEXPECT_STREQ(r.what, "");
    // A mapped LEB that was never written reads as erased flash.
    KEXPECT_EQ(ubi_leb_map(d, 6), 0);
    memset(buf, 0, sizeof buf);
    KEXPECT_EQ(ubi_leb_read(d, 6, reinterpret_cast<char*>(buf), 0, 4096, 0), 0);
    KEXPECT(ubi_check_pattern(buf, 0xFF, 4096));
    // The update marker stops every LEB operation.
    d->vol->upd_marker = 1;
    KEXPECT_EQ(ubi_leb_read(d, 6, reinterpret_cast<char*>(buf), 0, 10, 0), -EBADF);
    KEXPECT_EQ(ubi_leb_unmap(d, 6), -EBADF);
    d->vol->upd_marker = 0;
    ubi_close_volume(d);
    ubi_close_volume(ro);
    ubi_close_volume(st);
  });
  KEXPECT(ran);
}

int notified[8];
int notify_count;
int count_notification(notifier_block*, u32 type, void* data) {
  auto* nt = static_cast<ubi_notification*>(data);
  if (notify_count < 8) notified[notify_count] = static_cast<int>(type) * 100 + nt->vi.vol_id;
  notify_count++;
  return 0;
}

notifier_block nb;

KTEST(ubi_kapi, notifiers_and_detach_of_an_open_device) {
  bool ran = in_ubi_thread([] {
    nand_sim nand(16);
    ubi_attached u(nand);
    KASSERT(u.err == 0);
    KASSERT(make_volume(u.dev(), 0, "a", LEB) == 0);
    KASSERT(make_volume(u.dev(), 1, "b", LEB) == 0);
    nb = {};
    nb.notifier_call = count_notification;
    notify_count = 0;
    KEXPECT_EQ(ubi_register_volume_notifier(&nb, 0), 0);
    KEXPECT_EQ(notify_count, 2);
    KEXPECT_EQ(notified[0], static_cast<int>(NOTIFY_ADDED) * 100 + 0);
    KEXPECT_EQ(notified[1], static_cast<int>(NOTIFY_ADDED) * 100 + 1);
    KEXPECT_EQ(make_volume(u.dev(), 3, "third", 1), 0);
    KEXPECT_EQ(notified[2], static_cast<int>(NOTIFY_ADDED) * 100 + 3);

    ubi_volume_desc* d = ubi_open_volume(u.ubi_num, 3, OPEN_READONLY);
    if (IS_ERR(d)) {
      KEXPECT_EQ(PTR_ERR(d), 0);
      ubi_unregister_volume_notifier(&nb);
      return;
    }
    mutex_lock(&ubi_devices_mutex);
    KEXPECT_EQ(ubi_detach_mtd_dev(u.ubi_num, 0), -EBUSY);
    mutex_unlock(&ubi_devices_mutex);
    u.detach();  // forced
    KEXPECT_EQ(notify_count, 6);  // removal of all three
    KEXPECT_EQ(notified[5], static_cast<int>(NOTIFY_REMOVED) * 100 + 3);
    // The descriptor still works on its record until it is closed.
    ubi_volume_info vi;
    ubi_get_volume_info(d, &vi);
    KEXPECT_STREQ(vi.name, "third");
    ubi_close_volume(d);
    KEXPECT_EQ(ubi_unregister_volume_notifier(&nb), 0);
  });
  KEXPECT(ran);
}

}  // namespace
}  // namespace zelvo::ktest
