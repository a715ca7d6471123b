// SCSI commands through block-device nodes: SG_IO, the legacy send-command
// interface, the small SG queries, and the filter of opcodes that callers
// without the raw-I/O capability may send.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_sg.h>
#include <zelvo/blkdev.h>
#include <zelvo/capability.h>
#include <zelvo/mm.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/scsi.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <asm/uaccess.h>

#include "../drivers/scsi/scsi_kbuf.h"

namespace zelvo {

namespace {

u32 read_ok[8], write_ok[8];

void allow(u32* map, const u8* ops, u32 n) {
  for (u32 i = 0; i < n; ++i) map[ops[i] >> 5] |= 1u << (ops[i] & 31);
}
bool allowed(const u32* map, u8 op) { return map[op >> 5] & (1u << (op & 31)); }

constexpr u32 BLK_DEFAULT_SG_TIMEOUT = 60 * HZ;
constexpr u32 BLK_MIN_SG_TIMEOUT = 7 * HZ;
constexpr u32 SG_VERSION = 30527;

int put_int(u32 arg, s32 v) { return put_user(v, arg) ? -EFAULT : 0; }

u32 clock_to_jiffies(u32 ticks) { return ticks * (HZ / USER_HZ); }

}  // namespace

int blk_scsi_ioctl_init() {
  static bool done;
  if (done) return 0;
  done = true;
  static const u8 reads[] = {0x00, 0x03, 0x08, 0x12, 0x1A, 0x1B, 0x1C, 0x23, 0x25, 0x28, 0x2B, 0x2F, 0x37, 0x3C, 0x3E,
                             0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4D, 0x4E, 0x51, 0x52, 0x5A, 0x5C,
                             0x88, 0x8F, 0x9E, 0xA0, 0xA3, 0xA4, 0xA8, 0xAC, 0xAD, 0xB9, 0xBA, 0xBC, 0xBE};
  static const u8 writes[] = {0x04, 0x0A, 0x15, 0x19, 0x1E, 0x2A, 0x2E, 0x35, 0x3F, 0x4C, 0x53, 0x54, 0x55, 0x58,
                              0x5B, 0x5D, 0x8A, 0xA1, 0xA2, 0xA3, 0xA6, 0xA7, 0xAA, 0xAE, 0xB6, 0xBB, 0xBF, 0xEA};
  static_assert(sizeof reads == 43 && sizeof writes == 28);
  allow(read_ok, reads, sizeof reads);
  allow(write_ok, writes, sizeof writes);
  return 0;
}

int blk_verify_command(const u8* cmd, bool has_write_perm) {
  if (capable(CAP_SYS_RAWIO)) return 0;
  if (allowed(read_ok, cmd[0])) return 0;
  if (has_write_perm && allowed(write_ok, cmd[0])) return 0;
  return -EPERM;
}

// Runs a packet command for a user program; data moves through a kernel
// bounce buffer. Fills the output fields of hdr.
static int sg_io(blkdev_queue* q, gendisk* disk, sg_io_hdr* hdr, u32 mode) {
  if (hdr->interface_id != 'S' || hdr->cmd_len > 16) return -EINVAL;
  if (hdr->dxfer_len > (queue_max_hw_sectors(q) << 9)) return -EIO;
  bool write = false;
  if (hdr->dxfer_len) {
    switch (hdr->dxfer_direction) {
      case SG_DXFER_TO_DEV: write = true; break;
      case SG_DXFER_FROM_DEV:
      case SG_DXFER_TO_FROM_DEV: break;
      default: return -EINVAL;
    }
  }
  request* rq = blk_get_request(q, write ? WRITE : READ, GFP_KERNEL);
  if (!rq) return -ENOMEM;
  rq->cmd_type = REQ_TYPE_BLOCK_PC;
  int ret = 0;
  memset(rq->cmd, 0, MAX_COMMAND_SIZE);
  if (copy_from_user(rq->cmd, hdr->cmdp, hdr->cmd_len) || blk_verify_command(rq->cmd, mode & BLK_FMODE_WRITE)) {
    blk_put_request(rq);
    return -EFAULT;
  }
  rq->cmd_len = hdr->cmd_len;
  u32 timeout = msecs_to_jiffies(hdr->timeout);
  if (!timeout) timeout = q->sg_timeout;
  if (!timeout) timeout = BLK_DEFAULT_SG_TIMEOUT;
  if (timeout < BLK_MIN_SG_TIMEOUT) timeout = BLK_MIN_SG_TIMEOUT;
  rq->timeout = timeout;

  // The user's data: a flat buffer or a vector of (address, length).
  u32 nvec = hdr->iovec_count ? hdr->iovec_count : 1;
  u32* vec = static_cast<u32*>(kmalloc(nvec * 8, GFP_KERNEL));
  if (!vec) {
    blk_put_request(rq);
    return -ENOMEM;
  }
  u32 total = hdr->dxfer_len;
  if (hdr->iovec_count) {
    if (copy_from_user(vec, hdr->dxferp, nvec * 8)) ret = -EFAULT;
    u64 sum = 0;
    for (u32 i = 0; !ret && i < nvec; ++i) sum += vec[2 * i + 1];
    if (!ret && sum > 0xFFFFFFFFull) ret = -EINVAL;
    if (!ret && sum < total) total = static_cast<u32>(sum);
  } else {
    vec[0] = hdr->dxferp;
    vec[1] = hdr->dxfer_len;
  }
  scsi_kbuf kb{};
  if (!ret && total) ret = scsi_kbuf_alloc(&kb, total);
  // Copies between the vector and the buffer, up to total bytes.
  auto move_user = [&](bool to_user) {
    u32 off = 0;
    for (u32 i = 0; i < nvec && off < total; ++i) {
      u32 n = min(vec[2 * i + 1], total - off);
      int err = to_user ? scsi_kbuf_to_user(&kb, off, vec[2 * i], n) : scsi_kbuf_from_user(&kb, off, vec[2 * i], n);
      if (err) return err;
      off += n;
    }
    return 0;
  };
  if (!ret && total && (write || hdr->dxfer_direction == SG_DXFER_TO_FROM_DEV)) ret = move_user(false);
  if (!ret) ret = scsi_kbuf_map(q, rq, &kb, write);
  if (ret) {
    scsi_kbuf_free(&kb);
    kfree(vec);
    blk_put_request(rq);
    return ret;
  }
  u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
  rq->sense = sense;
  rq->sense_len = 0;
  rq->retries = 0;
  u32 start = jiffies;
  scsi_blk_execute_wait(q, disk, rq, false);
  hdr->duration = jiffies_to_msecs(jiffies - start);

  u32 result = static_cast<u32>(rq->errors);
  hdr->status = result & 0xFF;
  hdr->masked_status = (result >> 1) & 0x7F;
  hdr->msg_status = (result >> 8) & 0xFF;
  hdr->host_status = (result >> 16) & 0xFF;
  hdr->driver_status = (result >> 24) & 0xFF;
  hdr->info = (hdr->masked_status || hdr->host_status || hdr->driver_status) ? SG_INFO_CHECK : 0;
  hdr->resid = static_cast<s32>(rq->resid_len);
  hdr->sb_len_wr = 0;
  if (rq->sense_len && hdr->sbp) {
    u32 len = min<u32>(hdr->mx_sb_len, rq->sense_len);
    if (copy_to_user(hdr->sbp, sense, len)) ret = -EFAULT;
    else hdr->sb_len_wr = static_cast<u8>(len);
  }
  if (!write && total) {
    u32 got = total - min<u32>(total, rq->resid_len);
    u32 saved = total;
    total = got;
    int err = move_user(true);
    total = saved;
    if (!ret) ret = err;
  }
  scsi_kbuf_free(&kb);
  kfree(vec);
  blk_put_request(rq);
  return ret;
}

// The legacy send-command interface: lengths, then CDB and data in one area.
static int sg_scsi_ioctl(blkdev_queue* q, gendisk* disk, u32 mode, u32 arg) {
  if (!arg) return -EINVAL;
  u32 in_len, out_len;
  u8 opcode;
  if (get_user(in_len, arg) || get_user(out_len, arg + 4)) return -EFAULT;
  if (in_len > PAGE_SIZE || out_len > PAGE_SIZE) return -EINVAL;
  if (get_user(opcode, arg + 8)) return -EFAULT;
  u32 bytes = max(in_len, out_len);
  u8* buffer = nullptr;
  if (bytes) {
    buffer = static_cast<u8*>(kzalloc(bytes, GFP_KERNEL));
    if (!buffer) return -ENOMEM;
  }
  request* rq = blk_get_request(q, in_len ? WRITE : READ, GFP_KERNEL);
  if (!rq) {
    kfree(buffer);
    return -ENOMEM;
  }
  rq->cmd_type = REQ_TYPE_BLOCK_PC;
  u32 cmdlen = scsi_command_size_tbl[opcode >> 5];
  int err = 0;
  memset(rq->cmd, 0, MAX_COMMAND_SIZE);
  if (copy_from_user(rq->cmd, arg + 8, cmdlen) || (in_len && copy_from_user(buffer, arg + 8 + cmdlen, in_len)))
    err = -EFAULT;
  if (!err && blk_verify_command(rq->cmd, mode & BLK_FMODE_WRITE)) err = -EPERM;
  scsi_kbuf kb{};
  if (!err && bytes) err = scsi_kbuf_alloc(&kb, bytes);
  if (!err && in_len) scsi_kbuf_copy_in(&kb, buffer, in_len);
  if (!err) err = scsi_kbuf_map(q, rq, &kb, in_len != 0);
  if (!err) {
    rq->cmd_len = static_cast<u16>(cmdlen);
    rq->retries = 5;
    rq->timeout = 60 * HZ;
    switch (opcode) {
      case SEND_DIAGNOSTIC:
      case FORMAT_UNIT: rq->timeout = 2 * 3600 * HZ; rq->retries = 1; break;
      case MOVE_MEDIUM:
      case READ_ELEMENT_STATUS: rq->timeout = 300 * HZ; break;
      case READ_DEFECT_DATA: rq->retries = 1; break;
    }
    u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
    rq->sense = sense;
    rq->sense_len = 0;
    scsi_blk_execute_wait(q, disk, rq, false);
    err = rq->errors & 0xFF;
    if (err) {
      if (rq->sense_len && copy_to_user(arg + 8, sense, min<u32>(rq->sense_len, 16))) err = -EFAULT;
    } else if (out_len) {
      scsi_kbuf_copy_out(&kb, buffer, out_len);
      if (copy_to_user(arg + 8, buffer, out_len)) err = -EFAULT;
    }
  }
  scsi_kbuf_free(&kb);
  blk_put_request(rq);
  kfree(buffer);
  return err;
}

int scsi_cmd_ioctl(blkdev_queue* q, gendisk* disk, u32 mode, u32 cmd, u32 arg) {
  if (!q) return -ENXIO;
  switch (cmd) {
    case SGIOC_GET_VERSION: return put_int(arg, SG_VERSION);
    case SCSIIOC_GET_ID:
    case SCSIIOC_GET_BUS: return put_int(arg, 0);
    case SGIOC_SET_TIMEOUT: {
      s32 v;
      if (get_user(v, arg)) return -EFAULT;
      q->sg_timeout = clock_to_jiffies(static_cast<u32>(v));
      return 0;
    }
    case SGIOC_GET_TIMEOUT: return static_cast<int>(q->sg_timeout / (HZ / USER_HZ));
    case SGIOC_GET_RESERVED: return put_int(arg, static_cast<s32>(min(q->sg_reserved_size, queue_max_sectors(q) << 9)));
    case SGIOC_SET_RESERVED: {
      s32 v;
      if (get_user(v, arg)) return -EFAULT;
      if (v < 0) return -EINVAL;
      q->sg_reserved_size = min(static_cast<u32>(v), queue_max_sectors(q) << 9);
      return 0;
    }
    case SGIOC_EMULATED_HOST: return put_int(arg, 1);
    case SG_IO: {
      sg_io_hdr hdr;
      if (copy_from_user(&hdr, arg, sizeof hdr)) return -EFAULT;
      int err = sg_io(q, disk, &hdr, mode);
      if (err == -EFAULT) return err;
      if (copy_to_user(arg, &hdr, sizeof hdr)) return -EFAULT;
      return err;
    }
    case SCSIIOC_SEND_COMMAND:
      printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
             get_current()->comm);
      if (!arg) return -EINVAL;
      return sg_scsi_ioctl(q, disk, mode, arg);
    default: return -ENOTTY;
  }
}

int scsi_verify_blk_ioctl(block_device* bdev, u32 cmd) {
  if (!bdev || bdev->bd_contains == bdev) return 0;
  switch (cmd) {
    case SGIOC_SET_TIMEOUT: case SGIOC_GET_TIMEOUT: case SGIOC_EMULATED_HOST: case SGIOC_GET_RESERVED:
    case SGIOC_SET_RESERVED: case SGIOC_GET_VERSION: case SCSIIOC_GET_BUS: case SCSIIOC_GET_ID:
    case SCSI_IOCTL_PROBE_HOST: case SCSI_IOCTL_GET_PCI: return 0;
    case CDIOC_CAPABILITY: return -ENOIOCTLCMD;
    default:
      if (capable(CAP_SYS_RAWIO)) return 0;
      printk(KERN_WARNING "%s: sending ioctl %x to a partition!\n", get_current()->comm, cmd);
      return -ENOIOCTLCMD;
  }
}

int scsi_cmd_blk_ioctl(block_device* bdev, u32 mode, u32 cmd, u32 arg) {
  if (int ret = scsi_verify_blk_ioctl(bdev, cmd)) return ret;
  return scsi_cmd_ioctl(bdev->bd_disk->queue, bdev->bd_disk, mode, cmd, arg);
}

subsys_initcall(blk_scsi_ioctl_init);

}  // namespace zelvo
