// Test support: a simulated NAND loaded with one of the embedded UBI images
// (its volume "rootfs" holds a mkfs.ubifs file system), attached as a UBI
// device, and mounting that volume. Attaching sleeps, so the test bodies
// run in a kernel thread (in_ubi_thread).
#pragma once

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mount.h>
#include <zelvo/timer.h>

#include "../../crypto/ktest_crypto.h"
#include "../../drivers/mtd/ubi/ktest_flash.h"
#include "../../mm/backing_dev_internal.h"
#include "../ktest_vfs.h"
#include "ktest_ubifs_images.h"
#include "ubifs.h"

namespace zelvo::ktest {

struct ubifs_volume {
  static constexpr u32 BLOCKS = 64;

  // A root and working directory for the task: the volume name is first
  // tried as a path.
  ramfs_mount scratch;
  rooted_at cwd{scratch.mnt};
  nand_sim nand{BLOCKS};
  ubi_attached ubi{nand, false};
  char name[32] = "";

  // The compression algorithms, the VFS caches and the file-system type,
  // set up as start-up sets them up (its initcalls do not run here). Call
  // it from the test's own task first: the VFS set-up gives the calling
  // task the first descriptor table, which later threads copy.
  static void fs_up() {
    // Dirtied inodes arm the flusher's timer.
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    ramfs_type();
    if (!bdi_class.p) class_register(&bdi_class);
    crypto_algs_up();
    fs_type* t = get_fs_type("ubifs");
    if (t)
      put_filesystem(t);
    else
      ubifs_init();
  }

  // compr: "lzo", "zlib", "none" or "favor_lzo". Without attach_now the
  // flash may be changed (leb) before attach().
  explicit ubifs_volume(const char* compr, bool attach_now = true) {
    fs_up();
    const u8* image;
    u32 size;
    if (!find_ubifs_image(compr, &image, &size) || size > nand.mtd.size) return;
    memcpy(nand.data, image, size);
    if (attach_now) attach();
  }
  void attach() {
    ubi.attach();
    if (ubi.err == 0) snprintf(name, sizeof(name), "ubi%d:rootfs", ubi.ubi_num);
  }
  // The data of LEB lnum of volume 0 on the flash, or null when unmapped
  // (read from the UBI volume-identifier headers before attaching).
  u8* leb(int lnum) {
    auto be32 = [](const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; };
    for (u32 peb = 0; peb < BLOCKS; peb++) {
      u8* block = nand.data + peb * nand.mtd.erasesize;
      const u8* vid = block + nand.mtd.writesize;
      if (be32(vid) == 0x55424921 && be32(vid + 8) == 0 && be32(vid + 12) == static_cast<u32>(lnum))
        return block + 2 * nand.mtd.writesize;
    }
    return nullptr;
  }
  static constexpr int LEB_SIZE = 126976;
  bool ready() const { return name[0] != 0; }
  vfsmount* mount(int flags, const char* options = nullptr) {
    fs_type* t = get_fs_type("ubifs");
    if (!t) return static_cast<vfsmount*>(ERR_PTR(-ENODEV));
    static char data[64];
    char* d = nullptr;
    if (options) {
      strlcpy(data, options, sizeof(data));
      d = data;
    }
    vfsmount* m = vfs_kern_mount(t, flags, name, d);
    put_filesystem(t);
    return m;
  }
};

}  // namespace zelvo::ktest
