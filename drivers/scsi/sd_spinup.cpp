// Bringing a SCSI disk up before it is asked what it is: TEST UNIT READY
// until it answers, START STOP UNIT for a disk that needs starting, and a
// bounded wait while it spins up or settles after a reset.
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/scsi_host.h>
#include <zelvo/timer.h>

#include "scsi_priv.h"
#include "sd.h"

namespace zelvo {

namespace {

bool status_good(int result) { return (status_byte(result) & 0xFE) == SAM_STAT_GOOD; }

void spinup_log(scsi_disk* sdkp, char level, const char* text) {
  sdev_log(level, sdkp->device, "[%s] %s", sdkp->disk->disk_name, text);
}

void log_not_ready(scsi_disk* sdkp, int result, const scsi_sense_hdr* sshdr, bool sense) {
  spinup_log(sdkp, '5', "Unit Not Ready\n");
  if (sense) sd_print_sense_hdr(sdkp, '5', sshdr);
  else sd_print_result(sdkp, '5', result);
}

// TEST UNIT READY up to three times while it fails or reports a unit
// attention; false when the unit says it has no medium.
bool test_unit_ready(scsi_disk* sdkp, int* result, scsi_sense_hdr* sshdr) {
  static const u8 cdb[6] = {TEST_UNIT_READY};
  for (int tries = 0; tries < 3; ++tries) {
    *sshdr = {};
    *result = scsi_execute_req(sdkp->device, cdb, DMA_NONE, nullptr, 0, sshdr, SD_TIMEOUT, SD_MAX_RETRIES, nullptr);
    if (*result && sd_media_not_present(sdkp, sshdr)) return false;
    bool attention = scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION;
    if (status_good(*result) && !attention) break;
  }
  return true;
}

void start_unit(scsi_disk* sdkp) {
  u8 cdb[6] = {START_STOP, 0x01};  // immediate
  cdb[4] = sdkp->device->start_stop_pwr_cond ? 0x11 : 0x01;
  scsi_sense_hdr sshdr{};
  scsi_execute_req(sdkp->device, cdb, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT, SD_MAX_RETRIES, nullptr);
}

}  // namespace

void sd_spinup_disk(scsi_disk* sdkp) {
  bool waiting = false;
  u32 expire = 0;
  int result = 0;
  scsi_sense_hdr sshdr{};
  do {
    if (!test_unit_ready(sdkp, &result, &sshdr)) return;
    bool sense = scsi_sense_valid(&sshdr);
    // No sense: the unit answered, well or with a bare status.
    if (!(driver_byte(result) & DRIVER_SENSE_FLAG)) {
      if (!waiting && !status_good(result)) log_not_ready(sdkp, result, &sshdr, false);
      break;
    }
    if (sdkp->device->no_start_on_add) break;
    if (sense && sshdr.sense_key == NOT_READY) {
      // Manual intervention, standby or unavailable: starting will not help.
      if (sshdr.asc == 0x04 && (sshdr.ascq == 0x03 || sshdr.ascq == 0x0B || sshdr.ascq == 0x0C)) break;
      if (!waiting) {
        spinup_log(sdkp, '5', "Spinning up disk...");
        start_unit(sdkp);
        waiting = true;
        expire = jiffies + 100 * HZ;
      }
      msleep(1000);
      printk(".");
    } else if (sense && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x28) {
      // The medium may have changed: give the unit a moment to settle.
      if (!waiting) {
        waiting = true;
        expire = jiffies + 5 * HZ;
      }
      msleep(1000);
    } else {
      if (!waiting) log_not_ready(sdkp, result, &sshdr, sense);
      break;
    }
  } while (waiting && time_before_eq(jiffies, expire));
  if (waiting) printk(status_good(result) ? "ready\n" : "not responding...\n");
}

}  // namespace zelvo
