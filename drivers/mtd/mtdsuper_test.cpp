// Mounting on MTD devices: the three ways of naming the device, one shared
// super block per device, the hold it keeps, and non-MTD block nodes.
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mount.h>
#include <zelvo/mtd/super.h>
#include <zelvo/open_calls.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "../../block/ktest_blk.h"
#include "../../fs/ktest_vfs.h"
#include "ktest_ram_mtd.h"

namespace zelvo {
namespace {

using ktest::ram_mtd;

int fills;
int fill_result;

int test_fill(super_block* sb, void*, int) {
  ++fills;
  if (fill_result) return fill_result;
  inode* root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

dentry* test_mount_mtd(fs_type* t, int flags, const char* name, void* data) {
  return mount_mtd(t, flags, name, data, test_fill);
}

fs_type mtd_test_fs = {.name = "zt_mtdfs", .fs_flags = 0, .mount = test_mount_mtd, .kill_sb = kill_mtd_super,
                       .owner = nullptr, .next = nullptr, .fs_supers = {}};

struct mtd_mount_fixture {
  ktest::ramfs_mount ram;
  ktest::rooted_at root{ram.mnt};
  ram_mtd a{"alpha", 0x10000, 0x2000, 512, 16, false};
  ram_mtd b{"rootfs", 0x10000, 0x2000, 512, 16, false};
  mtd_mount_fixture() {
    ktest::mtd_class_ready();
    add_mtd_device(&a.mtd);
    add_mtd_device(&b.mtd);
    fills = 0;
    fill_result = 0;
  }
  ~mtd_mount_fixture() {
    del_mtd_device(&b.mtd);
    del_mtd_device(&a.mtd);
  }
  vfsmount* mount(const char* name, int flags = 0) {
    return vfs_kern_mount(&mtd_test_fs, flags, name, nullptr);
  }
};

KTEST(mtd_mount, names_select_the_device) {
  mtd_mount_fixture fx;
  char by_number[16], by_hex[16];
  snprintf(by_number, sizeof by_number, "mtd%d", fx.b.mtd.index);
  snprintf(by_hex, sizeof by_hex, "mtd0x%x", fx.b.mtd.index);
  const char* names[] = {"mtd:rootfs", by_number, by_hex};
  for (const char* name : names) {
    vfsmount* m = fx.mount(name);
    KASSERT(!IS_ERR(m));
    KEXPECT(m->mnt_sb->s_mtd == &fx.b.mtd);
    KEXPECT_EQ(m->mnt_sb->s_dev, MKDEV(MTD_BLOCK_MAJOR, static_cast<u32>(fx.b.mtd.index)));
    KEXPECT_EQ(fx.b.mtd.use_count, 1);
    mntput(m);
    KEXPECT_EQ(fx.b.mtd.use_count, 0);
  }
  KEXPECT_EQ(PTR_ERR(fx.mount("mtd4000")), -ENODEV);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(PTR_ERR(fx.mount("mtd:nosuch")), -ENOENT);  // then looked up as a path
  KEXPECT(strstr(ktest::log_since(mark), "MTD: MTD device with name \"nosuch\" not found.\n"));
  KEXPECT_EQ(PTR_ERR(fx.mount("mtd3x")), -ENOENT);
}

KTEST(mtd_mount, a_second_mount_shares_the_super_block) {
  mtd_mount_fixture fx;
  vfsmount* m1 = fx.mount("mtd:alpha");
  vfsmount* m2 = fx.mount("mtd:alpha");
  KASSERT(!IS_ERR(m1) && !IS_ERR(m2));
  KEXPECT(m1->mnt_root == m2->mnt_root);
  KEXPECT_EQ(fills, 1);
  KEXPECT_EQ(fx.a.mtd.use_count, 1);
  mntput(m1);
  mntput(m2);
  KEXPECT_EQ(fx.a.mtd.use_count, 0);
  fill_result = -EIO;
  KEXPECT_EQ(PTR_ERR(fx.mount("mtd:alpha")), -EIO);
  KEXPECT_EQ(fx.a.mtd.use_count, 0);  // the failed fill gave the device back
}

KTEST(mtd_mount, block_nodes_name_mtd_devices_by_minor) {
  ktest::block_devices_up();  // block nodes are looked up as devices
  mtd_mount_fixture fx;
  ktest::kernel_args k;
  KASSERT_EQ(sys_mknod(k("/mtdblock"), S_IFBLK | 0600, new_encode_dev(MKDEV(MTD_BLOCK_MAJOR, static_cast<u32>(fx.a.mtd.index)))), 0);
  KASSERT_EQ(sys_mknod(k("/sda1"), S_IFBLK | 0600, new_encode_dev(MKDEV(8, 1))), 0);
  vfsmount* m = fx.mount("/mtdblock");
  KASSERT(!IS_ERR(m));
  KEXPECT(m->mnt_sb->s_mtd == &fx.a.mtd);
  mntput(m);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(PTR_ERR(fx.mount("/sda1")), -EINVAL);
  KEXPECT(strstr(ktest::log_since(mark), "MTD: Attempt to mount non-MTD device \"/sda1\"\n"));
  mark = ktest::log_mark();
  KEXPECT_EQ(PTR_ERR(fx.mount("/sda1", static_cast<int>(MS_SILENT))), -EINVAL);
  KEXPECT(!strstr(ktest::log_since(mark), "non-MTD"));
}

}  // namespace
}  // namespace zelvo
