// The midlayer's ioctls of a logical unit: its address, its bus number and
// the adapter's description; anything else goes to the host driver.
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/capability.h>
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
                      0};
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
        if (copy_to_user(arg, text, n)) return -EFAULT;
      }
      return 1;
    }
    default:
      if (shost->hostt->ioctl) return shost->hostt->ioctl(sdev, cmd, arg);
      return -EINVAL;
  }
}

}  // namespace zelvo
