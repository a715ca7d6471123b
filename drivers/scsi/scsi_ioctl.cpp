// The midlayer's ioctls of a logical unit: its address, its bus number and
// the adapter's description; anything else goes to the host driver.
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>
#include <asm/uaccess.h>

#include "scsi_priv.h"

namespace zelvo {

int scsi_set_medium_removal(scsi_device* sdev, u8 state) {
  if (!sdev->removable || !sdev->lockable) return 0;
  const u8 cmd[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, state, 0};
  int ret = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, nullptr, 10 * HZ, 5, nullptr);
  if (ret == 0) sdev->locked = state == SCSI_REMOVAL_PREVENT;
  return ret;
}

int scsi_ioctl(scsi_device* sdev, u32 cmd, u32 arg) {
  scsi_host* shost = sdev->host;
  switch (cmd) {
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
