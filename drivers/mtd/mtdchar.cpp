// The MTD character devices /dev/mtdN (minor 2N) and /dev/mtdNro (minor
// 2N+1): byte-addressed read, write and seek over a whole device, and the
// ioctls for erasing, locking, OOB access, device and ECC information, raw
// access and run-time partitioning.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mount.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/mtd_user.h>
#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "mtdchar.h"
#include "mtdcore.h"

namespace zelvo {

namespace {

constexpr u32 MTD_INODE_FS_MAGIC = 0x11307854;
constexpr u32 MAX_OOB_TRANSFER = 4096;

mutex mtd_mutex;  // serialises opens and every ioctl
vfsmount* mtd_inode_mnt;
int count;  // pins of the pseudo file system

struct mtd_file_state {
  mtd_device* device;
  inode* ino;
  u32 file_mode;
};

mtd_file_state* state_of(file* f) { return static_cast<mtd_file_state*>(f->private_data); }
bool open_for_writing(const file* f) { return f->f_mode & FM_WRITE; }

const super_operations mtd_ops = {.drop_inode = generic_delete_inode, .statfs = simple_statfs};

dentry* mtd_inodefs_mount(fs_type* type, int, const char*, void*) {
  return mount_pseudo(type, "mtd_inode:", &mtd_ops, nullptr, MTD_INODE_FS_MAGIC);
}

fs_type mtd_inodefs_type = {
    .name = "mtd_inodefs", .mount = mtd_inodefs_mount, .kill_sb = kill_anon_super};

// The inode of device number devnum, made on first open.
inode* mtd_inode(mtd_device* mtd, u32 devnum) {
  inode* ino = iget_locked(mtd_inode_mnt->mnt_sb, devnum);
  if (!ino) return nullptr;
  if (ino->i_state & I_NEW) {
    ino->i_mode = S_IFCHR;
    ino->i_rdev = MKDEV(MTD_CHAR_MAJOR, devnum * 2);
    ino->i_private = mtd;
    ino->i_mapping->bdi = mtd->backing_device;
    unlock_new_inode(ino);
  }
  return ino;
}

int mtdchar_open(inode* node, file* f) {
  u32 minor = MINOR(node->i_rdev);
  u32 devnum = minor >> 1;
  if ((minor & 1) && open_for_writing(f)) return -EACCES;
  int ret = simple_pin_fs(&mtd_inodefs_type, &mtd_inode_mnt, &count);
  if (ret) return ret;

  mutex_lock(&mtd_mutex);
  mtd_device* mtd = get_mtd_device(nullptr, static_cast<int>(devnum));
  inode* ino = nullptr;
  mtd_file_state* state = nullptr;
  if (IS_ERR(mtd)) {
    ret = static_cast<int>(PTR_ERR(mtd));
    goto out_unpin;
  }
  if (mtd->type == MTD_ABSENT) {
    ret = -ENODEV;
    goto out_put;
  }
  ino = mtd_inode(mtd, devnum);
  if (!ino) {
    ret = -ENOMEM;
    goto out_put;
  }
  f->f_mapping = ino->i_mapping;
  if (open_for_writing(f) && !(mtd->flags & MTD_WRITEABLE)) {
    ret = -EACCES;
    goto out_iput;
  }
  state = static_cast<mtd_file_state*>(kzalloc(sizeof(mtd_file_state), GFP_KERNEL));
  if (!state) {
    ret = -ENOMEM;
    goto out_iput;
  }
  state->device = mtd;
  state->ino = ino;
  f->private_data = state;
  mutex_unlock(&mtd_mutex);
  return 0;

out_iput:
  iput(ino);
out_put:
  put_mtd_device(mtd);
out_unpin:
  mutex_unlock(&mtd_mutex);
  simple_release_fs(&mtd_inode_mnt, &count);
  return ret;
}

int mtdchar_close(inode*, file* f) {
  mtd_file_state* state = state_of(f);
  mtd_device* mtd = state->device;
  if (open_for_writing(f)) mtd_sync(mtd);
  iput(state->ino);
  put_mtd_device(mtd);
  f->private_data = nullptr;
  kfree(state);
  simple_release_fs(&mtd_inode_mnt, &count);
  return 0;
}

s64 mtdchar_lseek(file* f, s64 offset, int whence) {
  mtd_device* mtd = state_of(f)->device;
  switch (whence) {
    case 0:
      break;
    case 1:
      offset += f->f_pos;
      break;
    case 2:
      offset += static_cast<s64>(mtd->size);
      break;
    default:
      return -EINVAL;
  }
  if (offset < 0 || static_cast<u64>(offset) > mtd->size) return -EINVAL;
  f->f_pos = offset;
  return offset;
}

// The bytes left from pos to the end of the device, at most count.
size_t clamp_to_device(const mtd_device* mtd, s64 pos, size_t count) {
  if (pos < 0 || static_cast<u64>(pos) >= mtd->size) return 0;
  u64 left = mtd->size - static_cast<u64>(pos);
  return count > left ? static_cast<size_t>(left) : count;
}

ssize_t mtdchar_read(file* f, u32 buf, size_t count, s64* ppos) {
  mtd_file_state* state = state_of(f);
  mtd_device* mtd = state->device;
  count = clamp_to_device(mtd, *ppos, count);
  if (!count) return 0;
  u32 chunk_size = count > 0xffffffffu ? 0xffffffffu : static_cast<u32>(count);
  auto* kbuf = static_cast<u8*>(mtd_kmalloc_up_to(mtd, &chunk_size));
  if (!kbuf) return -ENOMEM;
  ssize_t total = 0;
  while (count) {
    u32 len = count < chunk_size ? static_cast<u32>(count) : chunk_size;
    u32 retlen = 0;
    int ret;
    if (state->file_mode == MTD_FILE_MODE_RAW) {
      mtd_oob_ops ops = {};
      ops.mode = MTD_OPS_RAW;
      ops.data_buffer = kbuf;
      ops.length = len;
      ret = mtd_read_oob(mtd, *ppos, &ops);
      retlen = ops.returned_length;
    } else {
      ret = mtd_read(mtd, *ppos, len, &retlen, kbuf);
    }
    // Data with corrected or uncorrectable bit flips were still transferred.
    if (ret && ret != -EUCLEAN && ret != -EBADMSG) {
      kfree(kbuf);
      return ret;
    }
    *ppos += retlen;
    if (copy_to_user(buf, kbuf, retlen)) {
      kfree(kbuf);
      return -EFAULT;
    }
    total += retlen;
    buf += retlen;
    count -= retlen;
    if (!retlen) break;
  }
  kfree(kbuf);
  return total;
}

ssize_t mtdchar_write(file* f, u32 buf, size_t count, s64* ppos) {
  mtd_file_state* state = state_of(f);
  mtd_device* mtd = state->device;
  if (*ppos >= 0 && static_cast<u64>(*ppos) == mtd->size) return -ENOSPC;
  count = clamp_to_device(mtd, *ppos, count);
  if (!count) return 0;
  u32 chunk_size = count > 0xffffffffu ? 0xffffffffu : static_cast<u32>(count);
  auto* kbuf = static_cast<u8*>(mtd_kmalloc_up_to(mtd, &chunk_size));
  if (!kbuf) return -ENOMEM;
  ssize_t total = 0;
  while (count) {
    u32 len = count < chunk_size ? static_cast<u32>(count) : chunk_size;
    if (copy_from_user(kbuf, buf, len)) {
      kfree(kbuf);
      return -EFAULT;
    }
    u32 retlen = 0;
    int ret;
    if (state->file_mode == MTD_FILE_MODE_RAW) {
      mtd_oob_ops ops = {};
      ops.mode = MTD_OPS_RAW;
      ops.data_buffer = kbuf;
      ops.length = len;
      ret = mtd_write_oob(mtd, *ppos, &ops);
      retlen = ops.returned_length;
    } else {
      ret = mtd_write(mtd, *ppos, len, &retlen, kbuf);
    }
    if (ret) {
      kfree(kbuf);
      return ret;
    }
    *ppos += retlen;
    total += retlen;
    buf += retlen;
    count -= retlen;
    if (!retlen) break;  // a chunk that wrote nothing would never end the loop
  }
  kfree(kbuf);
  return total;
}

int mtdchar_mmap(file*, vm_area_struct*) { return -ENOSYS; }

// An OOB request for the page holding start: mode raw in raw file mode.
int prepare_oob(const mtd_file_state* state, u32 start, u32 length, mtd_oob_ops* ops) {
  mtd_device* mtd = state->device;
  *ops = {};
  ops->oob_length = length;
  ops->oob_offset = start & (mtd->writesize - 1);
  ops->mode = state->file_mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
  if (ops->oob_offset && length > mtd->oobsize - ops->oob_offset) return -EINVAL;
  return 0;
}

int mtdchar_writeoob(file* f, u64 start, u32 length, u32 ptr, u32 retp) {
  mtd_file_state* state = state_of(f);
  mtd_device* mtd = state->device;
  if (!open_for_writing(f)) return -EPERM;
  if (length > MAX_OOB_TRANSFER) return -EINVAL;
  if (!mtd->write_oob) return -EOPNOTSUPP;
  if (!access_ok(ptr, length)) return -EFAULT;
  mtd_oob_ops ops;
  int ret = prepare_oob(state, static_cast<u32>(start), length, &ops);
  if (ret) return ret;
  ops.oob_buffer = static_cast<u8*>(memdup_user(ptr, length));
  if (IS_ERR(ops.oob_buffer)) return static_cast<int>(PTR_ERR(ops.oob_buffer));
  start &= ~static_cast<u64>(mtd->writesize - 1);
  ret = mtd_write_oob(mtd, static_cast<s64>(start), &ops);
  if (put_user(ops.oob_returned_length, retp)) ret = -EFAULT;
  kfree(ops.oob_buffer);
  return ret;
}

int mtdchar_readoob(file* f, u64 start, u32 length, u32 ptr, u32 retp) {
  mtd_file_state* state = state_of(f);
  mtd_device* mtd = state->device;
  if (length > MAX_OOB_TRANSFER) return -EINVAL;
  if (!access_ok(ptr, length)) return -EFAULT;
  mtd_oob_ops ops;
  int ret = prepare_oob(state, static_cast<u32>(start), length, &ops);
  if (ret) return ret;
  ops.oob_buffer = static_cast<u8*>(kmalloc(length, GFP_KERNEL));
  if (!ops.oob_buffer) return -ENOMEM;
  start &= ~static_cast<u64>(mtd->writesize - 1);
  ret = mtd_read_oob(mtd, static_cast<s64>(start), &ops);
  if (put_user(ops.oob_returned_length, retp))
    ret = -EFAULT;
  else if (ops.oob_returned_length && copy_to_user(ptr, ops.oob_buffer, ops.oob_returned_length))
    ret = -EFAULT;
  kfree(ops.oob_buffer);
  // ECC results of an OOB read are not errors of the call.
  if (ret == -EUCLEAN || ret == -EBADMSG) return 0;
  return ret;
}

int get_oob_select(mtd_device* mtd, u32 argp) {
  const nand_ecclayout* layout = mtd->ecc_layout;
  if (!layout) return -EOPNOTSUPP;
  if (layout->eccbytes > 32) return -EINVAL;
  mtd_user_oob_select sel = {};
  sel.useecc = 2;
  sel.eccbytes = layout->eccbytes;
  for (int i = 0; i < 8; ++i) sel.oobfree[i] = {layout->oobfree[i].offset, layout->oobfree[i].length};
  for (int i = 0; i < 32; ++i) sel.eccpos[i] = layout->eccpos[i];
  return copy_to_user(argp, &sel, sizeof(sel)) ? -EFAULT : 0;
}

int get_ecc_layout(mtd_device* mtd, u32 argp) {
  const nand_ecclayout* layout = mtd->ecc_layout;
  if (!layout) return -EOPNOTSUPP;
  auto* user = static_cast<mtd_user_ecc_layout*>(kzalloc(sizeof(mtd_user_ecc_layout), GFP_KERNEL));
  if (!user) return -ENOMEM;
  user->eccbytes = layout->eccbytes < 64 ? layout->eccbytes : 64;
  for (u32 i = 0; i < user->eccbytes; ++i) user->eccpos[i] = layout->eccpos[i];
  for (int i = 0; i < 8; ++i) {
    if (!layout->oobfree[i].offset && !layout->oobfree[i].length) break;
    user->oobfree[i] = {layout->oobfree[i].offset, layout->oobfree[i].length};
    user->oobavail += layout->oobfree[i].length;
  }
  int ret = copy_to_user(argp, user, sizeof(*user)) ? -EFAULT : 0;
  kfree(user);
  return ret;
}

int erase_ioctl(file* f, mtd_device* mtd, u32 cmd, u32 argp) {
  if (!open_for_writing(f)) return -EPERM;
  auto* request = static_cast<mtd_erase_request*>(kzalloc(sizeof(mtd_erase_request), GFP_KERNEL));
  if (!request) return -ENOMEM;
  if (cmd == MTDIOC_ERASE64) {
    mtd_user_erase64 e;
    if (copy_from_user(&e, argp, sizeof(e))) {
      kfree(request);
      return -EFAULT;
    }
    request->address = e.start;
    request->length = e.length;
  } else {
    mtd_user_erase e;
    if (copy_from_user(&e, argp, sizeof(e))) {
      kfree(request);
      return -EFAULT;
    }
    request->address = e.start;
    request->length = e.length;
  }
  int ret = mtd_erase_and_wait(mtd, request);
  kfree(request);
  return ret;
}

int set_file_mode(file* f, mtd_file_state* state, u32 mode) {
  mtd_device* mtd = state->device;
  state->file_mode = MTD_FILE_MODE_NORMAL;
  int ret;
  switch (mode) {
    case MTD_FILE_MODE_NORMAL:
      ret = 0;
      break;
    case MTD_FILE_MODE_OTP_FACTORY:
    case MTD_FILE_MODE_OTP_USER:
      ret = -EOPNOTSUPP;  // no OTP file modes on this system
      break;
    case MTD_FILE_MODE_RAW:
      if (!mtd->read_oob || !mtd->write_oob) return -EOPNOTSUPP;
      state->file_mode = MTD_FILE_MODE_RAW;
      ret = 0;
      break;
    default:
      ret = -EINVAL;
  }
  f->f_pos = 0;
  return ret;
}

int write_ioctl(file* f, mtd_device* mtd, u32 argp) {
  if (!open_for_writing(f)) return -EPERM;
  mtd_user_write_request req;
  if (copy_from_user(&req, argp, sizeof(req))) return -EFAULT;
  u32 data = static_cast<u32>(req.usr_data), oob = static_cast<u32>(req.usr_oob);
  if (req.len > 0xffffffffu || req.ooblen > 0xffffffffu) return -EINVAL;
  u32 len = static_cast<u32>(req.len), ooblen = static_cast<u32>(req.ooblen);
  if (!access_ok(data, len) || !access_ok(oob, ooblen)) return -EFAULT;
  if (!mtd->write_oob) return -EOPNOTSUPP;
  mtd_oob_ops ops = {};
  ops.mode = req.mode;
  ops.length = len;
  ops.oob_length = ooblen;
  if (data) {
    ops.data_buffer = static_cast<u8*>(memdup_user(data, len));
    if (IS_ERR(ops.data_buffer)) return static_cast<int>(PTR_ERR(ops.data_buffer));
  }
  if (oob) {
    ops.oob_buffer = static_cast<u8*>(memdup_user(oob, ooblen));
    if (IS_ERR(ops.oob_buffer)) {
      kfree(ops.data_buffer);
      return static_cast<int>(PTR_ERR(ops.oob_buffer));
    }
  }
  int ret = mtd_write_oob(mtd, static_cast<s64>(req.start), &ops);
  kfree(ops.data_buffer);
  kfree(ops.oob_buffer);
  return ret;
}

int partition_control(mtd_device* mtd, u32 argp) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  blkpg_request req;
  if (copy_from_user(&req, argp, sizeof(req))) return -EFAULT;
  blkpg_part part;
  if (copy_from_user(&part, req.data, sizeof(part))) return -EFAULT;
  switch (req.op) {
    case BLKPG_ADD_PARTITION:
      if (mtd_is_partition(mtd)) return -EINVAL;
      part.devname[sizeof(part.devname) - 1] = 0;
      return mtd_add_partition(mtd, part.devname, part.start, part.length);
    case BLKPG_DEL_PARTITION:
      if (part.pno < 0) return -EINVAL;
      return mtd_del_partition(mtd, part.pno);
    default:
      return -EINVAL;
  }
}

template <typename T> int read_arg(T* out, u32 argp) { return copy_from_user(out, argp, sizeof(T)) ? -EFAULT : 0; }

int mtdchar_ioctl_locked(file* f, u32 cmd, u32 argp) {
  mtd_file_state* state = state_of(f);
  mtd_device* mtd = state->device;
  u32 size = ioc_size(cmd);
  if ((cmd & IOC_IN_BIT) && !access_ok(argp, size)) return -EFAULT;
  if ((cmd & IOC_OUT_BIT) && !access_ok(argp, size)) return -EFAULT;

  switch (cmd) {
    case MTDIOC_GET_INFO: {
      mtd_user_info info = {};
      info.type = mtd->type;
      info.flags = mtd->flags;
      info.size = static_cast<u32>(mtd->size);
      info.erasesize = mtd->erasesize;
      info.writesize = mtd->writesize;
      info.oobsize = mtd->oobsize;
      return copy_to_user(argp, &info, sizeof(info)) ? -EFAULT : 0;
    }
    case MTDIOC_ERASE:
    case MTDIOC_ERASE64:
      return erase_ioctl(f, mtd, cmd, argp);
    case MTDIOC_WRITE_OOB:
    case MTDIOC_READ_OOB: {
      mtd_user_oob buf;
      if (read_arg(&buf, argp)) return -EFAULT;
      if (cmd == MTDIOC_WRITE_OOB) return mtdchar_writeoob(f, buf.start, buf.length, buf.ptr, argp + 4);
      return mtdchar_readoob(f, buf.start, buf.length, buf.ptr, argp);
    }
    case MTDIOC_WRITE_OOB64:
    case MTDIOC_READ_OOB64: {
      mtd_user_oob64 buf;
      if (read_arg(&buf, argp)) return -EFAULT;
      u32 ptr = static_cast<u32>(buf.ptr);
      if (cmd == MTDIOC_WRITE_OOB64) return mtdchar_writeoob(f, buf.start, buf.length, ptr, argp + 12);
      return mtdchar_readoob(f, buf.start, buf.length, ptr, argp + 12);
    }
    case MTDIOC_LOCK:
    case MTDIOC_UNLOCK:
    case MTDIOC_IS_LOCKED: {
      mtd_user_erase e;
      if (read_arg(&e, argp)) return -EFAULT;
      if (cmd == MTDIOC_LOCK) return mtd_lock(mtd, e.start, e.length);
      if (cmd == MTDIOC_UNLOCK) return mtd_unlock(mtd, e.start, e.length);
      return mtd_is_locked(mtd, e.start, e.length);
    }
    case MTDIOC_GET_REGION_COUNT:
      return put_user(static_cast<u32>(mtd->numeraseregions), argp) ? -EFAULT : 0;
    case MTDIOC_GET_REGION_INFO: {
      u32 index;
      if (get_user(index, argp + 12)) return -EFAULT;
      if (index >= static_cast<u32>(mtd->numeraseregions)) return -EINVAL;
      const mtd_erase_region& r = mtd->erase_regions[index];
      if (put_user(static_cast<u32>(r.offset), argp) || put_user(r.erasesize, argp + 4) ||
          put_user(r.numblocks, argp + 8))
        return -EFAULT;
      return 0;
    }
    case MTDIOC_GET_OOB_SELECT:
      return get_oob_select(mtd, argp);
    case MTDIOC_GET_ECC_LAYOUT:
      return get_ecc_layout(mtd, argp);
    case MTDIOC_GET_ECC_STATS:
      return copy_to_user(argp, &mtd->ecc_counts, sizeof(mtd->ecc_counts)) ? -EFAULT : 0;
    case MTDIOC_BLOCK_ISBAD:
    case MTDIOC_BLOCK_MARKBAD: {
      if (cmd == MTDIOC_BLOCK_MARKBAD && !open_for_writing(f)) return -EPERM;
      u64 offs;
      if (read_arg(&offs, argp)) return -EFAULT;
      if (cmd == MTDIOC_BLOCK_ISBAD) return mtd_block_isbad(mtd, static_cast<s64>(offs));
      return mtd_block_markbad(mtd, static_cast<s64>(offs));
    }
    case MTDIOC_FILE_MODE:
      return set_file_mode(f, state, argp);
    case MTDIOC_WRITE:
      return write_ioctl(f, mtd, argp);
    case BLKIOC_REREAD_PARTITIONS:
      return 0;
    case BLKIOC_PARTITION_CONTROL:
      return partition_control(mtd, argp);
    default:
      return -ENOTTY;
  }
}

s32 mtdchar_ioctl(file* f, u32 cmd, u32 arg) {
  mutex_guard guard(&mtd_mutex);
  return mtdchar_ioctl_locked(f, cmd, arg);
}

}  // namespace

const file_operations mtd_fops = {
    .llseek = mtdchar_lseek,
    .read = mtdchar_read,
    .write = mtdchar_write,
    .unlocked_ioctl = mtdchar_ioctl,
    .mmap = mtdchar_mmap,
    .open = mtdchar_open,
    .release = mtdchar_close,
};

int init_mtdchar() {
  int ret = __register_chrdev(MTD_CHAR_MAJOR, 0, 1u << MINORBITS, "mtd", &mtd_fops);
  if (ret < 0) {
    printk(KERN_NOTICE "Can't allocate major number %d for Memory Technology Devices.\n", MTD_CHAR_MAJOR);
    return ret;
  }
  ret = register_filesystem(&mtd_inodefs_type);
  if (ret) {
    printk(KERN_NOTICE "Can't register mtd_inodefs filesystem: %d\n", ret);
    __unregister_chrdev(MTD_CHAR_MAJOR, 0, 1u << MINORBITS, "mtd");
    return ret;
  }
  return 0;
}
device_initcall(init_mtdchar);

}  // namespace zelvo
