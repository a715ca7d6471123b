// Mounting file systems that live directly on an MTD device: the device is
// named "mtd:NAME", "mtdN" or by the path of an MTD block node; one super
// block per device and file-system type, holding the device until it dies.
#include <zelvo/block_dev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/ctype.h>
#include <zelvo/kernel.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/super.h>
#include <zelvo/namei.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

int get_sb_mtd_compare(super_block* sb, void* data) { return sb->s_mtd == data; }

int get_sb_mtd_set(super_block* sb, void* data) {
  auto* mtd = static_cast<mtd_device*>(data);
  sb->s_mtd = mtd;
  sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, static_cast<u32>(mtd->index));
  sb->s_bdi = mtd->backing_device;
  return 0;
}

dentry* err_dentry(long err) { return static_cast<dentry*>(ERR_PTR(err)); }

// Mounts a held device: its super block is found or made; a hold not kept
// by a new super block is given back.
dentry* mount_mtd_aux(fs_type* type, int flags, void* data, fill_super_t fill_super, mtd_device* mtd) {
  super_block* sb = sget(type, get_sb_mtd_compare, get_sb_mtd_set, flags, mtd);
  if (IS_ERR(sb)) {
    put_mtd_device(mtd);
    return static_cast<dentry*>(static_cast<void*>(sb));
  }
  if (sb->s_root) {
    put_mtd_device(mtd);  // the super block keeps its own hold
    return dget(sb->s_root);
  }
  int ret = fill_super(sb, data, (flags & MS_SILENT) ? 1 : 0);
  if (ret < 0) {
    deactivate_locked_super(sb);  // the kill function gives the device back
    return err_dentry(ret);
  }
  sb->s_flags |= MS_ACTIVE;
  return dget(sb->s_root);
}

dentry* mount_held_or_error(fs_type* type, int flags, void* data, fill_super_t fill_super, mtd_device* mtd) {
  if (IS_ERR(mtd)) return err_dentry(PTR_ERR(mtd));
  return mount_mtd_aux(type, flags, data, fill_super, mtd);
}

}  // namespace

dentry* mount_mtd(fs_type* type, int flags, const char* dev_name, void* data, fill_super_t fill_super) {
  if (!dev_name) return err_dentry(-EINVAL);
  if (!strncmp(dev_name, "mtd", 3)) {
    if (dev_name[3] == ':') {
      mtd_device* mtd = get_mtd_device_nm(dev_name + 4);
      if (!IS_ERR(mtd)) return mount_mtd_aux(type, flags, data, fill_super, mtd);
      printk(KERN_NOTICE "MTD: MTD device with name \"%s\" not found.\n", dev_name + 4);
    } else if (isdigit(dev_name[3])) {
      char* end;
      unsigned long num = simple_strtoul(dev_name + 3, &end, 0);
      if (!*end) {
        int index = num > 0x7fffffffu ? -1 : static_cast<int>(num);
        if (index < 0) return err_dentry(-ENODEV);
        return mount_held_or_error(type, flags, data, fill_super, get_mtd_device(nullptr, index));
      }
    }
  }

  block_device* bdev = lookup_bdev(dev_name);
  if (IS_ERR(bdev)) return err_dentry(PTR_ERR(bdev));
  u32 devt = bdev->bd_dev;
  bdput(bdev);
  if (MAJOR(devt) == MTD_BLOCK_MAJOR)
    return mount_held_or_error(type, flags, data, fill_super, get_mtd_device(nullptr, static_cast<int>(MINOR(devt))));
  if (!(flags & MS_SILENT)) printk(KERN_NOTICE "MTD: Attempt to mount non-MTD device \"%s\"\n", dev_name);
  return err_dentry(-EINVAL);
}

void kill_mtd_super(super_block* sb) {
  generic_shutdown_super(sb);
  put_mtd_device(static_cast<mtd_device*>(sb->s_mtd));
  sb->s_mtd = nullptr;
}

}  // namespace zelvo
