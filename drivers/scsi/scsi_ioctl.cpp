// The midlayer's ioctls of a logical unit: its address, its bus number,
// the adapter's description and parent, the unit's start, stop and medium
// lock, and the resets an open that must not block may still ask; anything
// else goes to the host driver.
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/capability.h>
#include <zelvo/device.h>
#include <zelvo/printk.h>
#include <zelvo/scsi_sg.h>
#include <zelvo/sched.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>
#include <asm/uaccess.h>

#include "scsi_priv.h"

namespace zelvo {

namespace {

// A command of the ioctls without data: ILLEGAL REQUEST to ALLOW MEDIUM
// REMOVAL makes the unit unlockable; NOT READY of a removable unit is
// returned quietly; a unit attention of one marks its medium changed and
// counts as success; anything else failed is logged with its sense.
int ioctl_internal_command(scsi_device* sdev, const u8* cmd, int timeout, int retries) {
  scsi_sense_hdr sshdr{};
  int result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, &sshdr, timeout, retries, nullptr);
  if ((driver_byte(result) & DRIVER_SENSE_FLAG) && scsi_sense_valid(&sshdr)) {
    switch (sshdr.sense_key) {
      case ILLEGAL_REQUEST:
        if (cmd[0] == ALLOW_MEDIUM_REMOVAL) sdev->lockable = 0;
        else sdev_log('6', sdev, "ioctl_internal_command: ILLEGAL REQUEST asc=0x%x ascq=0x%x\n", sshdr.asc, sshdr.ascq);
        return result;
      case NOT_READY:
        if (sdev->removable) return result;
        break;
      case UNIT_ATTENTION:
        if (sdev->removable) {
          sdev->changed = 1;
          return 0;
        }
        break;
      default: break;
    }
  }
  if (result) {
    sdev_log('6', sdev, "ioctl_internal_command return code = %x\n", result);
    scsi_print_sense_hdr("   ", &sshdr);
  }
  return result;
}

// Copies n bytes of a text to user memory through a buffer on the stack:
// the text may be a constant of a driver's image, which the hosted build
// cannot hand to the copy routines directly. 0 or -EFAULT.
int text_to_user(u32 to, const char* text, u32 n) {
  char chunk[32];
  for (u32 done = 0; done < n;) {
    u32 k = min<u32>(n - done, sizeof chunk);
    memcpy(chunk, text + done, k);
    if (copy_to_user(to + done, chunk, k)) return -EFAULT;
    done += k;
  }
  return 0;
}

}  // namespace

int scsi_set_medium_removal(scsi_device* sdev, u8 state) {
  if (!sdev->removable || !sdev->lockable) return 0;
  const u8 cmd[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, state, 0};
  int ret = ioctl_internal_command(sdev, cmd, 10 * HZ, 5);
  if (ret == 0) sdev->locked = state == SCSI_REMOVAL_PREVENT;
  return ret;
}

int scsi_ioctl(scsi_device* sdev, u32 cmd, u32 arg) {
  if (!sdev) return -ENXIO;
  if (!scsi_block_when_processing_errors(sdev)) return -ENODEV;
  scsi_host* shost = sdev->host;
  // The block layer's command ioctl warns of itself.
  if (cmd >= 2 && cmd <= 6)
    printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", get_current()->comm);
  switch (cmd) {
    case 1:
      if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
      return scsi_cmd_ioctl(sdev->request_queue, nullptr, 0, cmd, arg);
    case 2: return scsi_test_unit_ready(sdev, 10 * HZ, 5, nullptr);
    case 5:
    case 6: {
      const u8 start_stop[6] = {START_STOP, 0, 0, 0, static_cast<u8>(cmd == 5 ? 1 : 0), 0};
      return ioctl_internal_command(sdev, start_stop, 60 * HZ, 5);
    }
    case 0x5380: return scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT);
    case 0x5381: return scsi_set_medium_removal(sdev, SCSI_REMOVAL_ALLOW);
    case 0x5382: {  // id, LUN, channel and host in one word, then the unique id
      u32 words[2] = {(sdev->id & 0xFF) | (sdev->lun & 0xFF) << 8 | (sdev->channel & 0xFF) << 16 |
                          (shost->host_no & 0xFF) << 24,
                      shost->unique_id};
      return copy_to_user(arg, words, sizeof words) ? -EFAULT : 0;
    }
    case 0x5386: return put_user(shost->host_no, arg) ? -EFAULT : 0;
    case 0x5385: {
      if (!arg) return 1;
      u32 len;
      if (get_user(len, arg)) return -EFAULT;
      const char* text = shost->hostt->info ? shost->hostt->info(shost) : shost->hostt->name;
      if (text) {
        u32 n = min<u32>(len, static_cast<u32>(strlen(text)) + 1);
        if (text_to_user(arg, text, n)) return -EFAULT;
      }
      return 1;
    }
    case 0x5387: {  // the adapter's parent device by name, at most 20 bytes and unterminated
      const device* parent = shost->shost_gendev.parent;
      const char* name = parent ? dev_name(parent) : nullptr;
      if (!name) return -ENXIO;
      u32 n = min<u32>(static_cast<u32>(strlen(name)), 20);
      return text_to_user(arg, name, n);
    }
    default:
      if (shost->hostt->ioctl) return shost->hostt->ioctl(sdev, cmd, arg);
      return -EINVAL;
  }
}

int scsi_nonblockable_ioctl(scsi_device* sdev, u32 cmd, u32 arg, bool ndelay) {
  if (ndelay) {
    if (scsi_host_in_recovery(sdev->host)) return -ENODEV;
  } else if (!scsi_block_when_processing_errors(sdev)) {
    return -ENODEV;
  }
  if (cmd != SG_SCSI_RESET) return -ENODEV;
  s32 val;
  if (get_user(val, arg)) return -EFAULT;
  int kind;
  switch (val) {
    case 0: return 0;  // nothing to reset
    case 1: kind = SCSI_TRY_RESET_DEVICE; break;
    case 2: kind = SCSI_TRY_RESET_BUS; break;
    case 3: kind = SCSI_TRY_RESET_HOST; break;
    case 4: kind = SCSI_TRY_RESET_TARGET; break;
    default: return -EINVAL;
  }
  if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
  return scsi_reset_provider(sdev, kind) == DISP_SUCCESS ? 0 : -EIO;
}

}  // namespace zelvo
