// Hot plug on the SoC SATA port in awkward moments. A drive pulled while
// something still holds its SCSI unit (a program with /dev/sda open, or a
// kernel reference): removal completes at once (the hot-plug work finishes
// and a new drive is probed), the holder gets errors, and its last release
// frees the unit. A drive exchanged while the error handler recovers the
// port is found as the new drive.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/time/posix_timers_ktest.h"
#include "../scsi/scsi_priv.h"
#include "../scsi/sd.h"
#include "ktest_sata.h"

namespace zelvo::ktest {

namespace {

sata_rig* pulled_rig;
bool pulled;

// Each round of the program's run (one millisecond, so that its sleeps
// end): once it has the disk open, pull it.
void pull_when_open() {
  ticks(1);
  raise_softirq(TIMER_SOFTIRQ);
  do_softirq();
  if (pulled || !pulled_rig->sdev(0)) return;
  scsi_disk* sdkp = scsi_disk_of(pulled_rig->sdev(0));
  if (!sdkp || !sdkp->openers) return;
  zs_ktest_sata_unplug(0);
  pulled = true;
}

// The log since mark in pieces short enough to show whole in a failure.
void show_log(u64 mark) {
  const char* log = log_since(mark);
  for (size_t at = 0; at < strlen(log); at += 300) {
    char piece[301];
    strlcpy(piece, log + at, sizeof piece);
    KEXPECT_STREQ(piece, "");
  }
}

void settle() {
  run_in_thread([] { schedule_timeout_uninterruptible(3000); }, 4000000, tick_once);
}

bool host_has_units(scsi_host* shost) {
  u32 flags = spin_lock_irqsave(shost->host_lock);
  bool any = !list_empty(&shost->devices);
  spin_unlock_irqrestore(shost->host_lock, flags);
  return any;
}

// The port works again: a new drive is probed as sda and reads.
void expect_new_drive_works(sata_rig& rig) {
  KASSERT_EQ(zs_ktest_sata_plug("port=0 sectors=4096 serial=ZS0002"), 0);
  settle();
  KASSERT(rig.sdev(0) != nullptr);
  KEXPECT_EQ(rig.dev(0)->n_sectors, 4096u);
  KEXPECT_STREQ(scsi_disk_of(rig.sdev(0))->disk->disk_name, "sda");
}

KTEST(sata_unplug, a_program_holding_the_disk_gets_errors_and_its_close_frees_it) {
  sata_rig rig("port=0 sectors=8192 serial=ZS0001");
  KASSERT(rig.sdev(0) != nullptr);
  scsi_host* shost = rig.port(0)->scsi_host;
  pulled_rig = &rig;
  pulled = false;
  u64 mark = log_mark();
  exec_env env;
  env.round = pull_when_open;
  program_run run(env, "ata_pulled_open");
  KEXPECT(pulled);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  settle();
  KEXPECT(rig.sdev(0) == nullptr);
  // The closed disk left nothing behind on the host.
  KEXPECT(!host_has_units(shost));
  if (run.status || host_has_units(shost)) show_log(mark);
  expect_new_drive_works(rig);
}

KTEST(sata_unplug, a_kernel_reference_does_not_hold_up_removal) {
  sata_rig rig("port=0 sectors=8192 serial=ZS0001");
  scsi_device* sdev = rig.sdev(0);
  KASSERT(sdev != nullptr);
  scsi_host* shost = rig.port(0)->scsi_host;
  KASSERT_EQ(scsi_device_get(sdev), 0);
  zs_ktest_sata_unplug(0);
  settle();
  // Removal finished while the reference is held: the unit is deleted and
  // unbound, and the port probes a new drive.
  KEXPECT_EQ(sdev->sdev_state, SDEV_DEL);
  KEXPECT(rig.sdev(0) == nullptr);
  KEXPECT(scsi_disk_of(sdev) == nullptr);
  // A command the holder sends to the deleted unit fails instead of waiting.
  static u8 buf[512];
  const u8 cdb[10] = {READ_10, 0, 0, 0, 0, 16, 0, 0, 1, 0};
  int result = 0;
  bool ended = run_in_thread(
      [&] { result = scsi_execute(sdev, cdb, DMA_FROM_DEVICE, buf, sizeof buf, nullptr, 5 * HZ, 0, 0, nullptr); }, 100000,
      tick_once);
  KEXPECT(ended);
  KEXPECT_EQ(host_byte(result), HB_NO_CONNECT);
  expect_new_drive_works(rig);
  // The last reference frees the old unit; the new one stays.
  run_in_thread([sdev] { scsi_device_put(sdev); }, 100000, tick_once);
  settle();
  u32 units = 0;
  scsi_device* each;
  list_for_each_entry(each, &shost->devices, siblings) units++;
  KEXPECT_EQ(units, 1u);
}

// The drive is exchanged for another while the error handler is busy
// with the port (resetting the link, or before that): the PHY change is
// not lost, the old disk's unit goes without reaching the new drive, and
// the port ends with the new drive as a new disk.
KTEST(sata_unplug, a_drive_exchanged_during_recovery_is_found) {
  struct {
    const char* when;
    bool (*now)(ata_port* ap);
  } rows[] = {
      {"during the reset", [](ata_port* ap) { return (ap->pflags & ATA_PFLAG_RESETTING) != 0; }},
      {"before the reset",
       [](ata_port* ap) {
         return (ap->pflags & ATA_PFLAG_EH_IN_PROGRESS) && !(ap->link.eh_context.i.flags & ATA_EHI_DID_RESET);
       }},
  };
  for (auto& r : rows) {
    sata_rig rig("port=0 sectors=8192 serial=ZS0001");
    KASSERT(rig.sdev(0) != nullptr);
    ata_port* ap = rig.port(0);
    scsi_host* shost = ap->scsi_host;
    u64 mark = log_mark();
    static bool (*now)(ata_port*);
    static ata_port* port;
    static bool exchanged;
    now = r.now;
    port = ap;
    exchanged = false;
    int rc = -1;
    run_in_thread([&] { rc = ata_scsi_user_scan(shost, 0, 0, 0); }, 4000000, [] {
      tick_once();
      if (exchanged || !now(port)) return;
      zs_ktest_sata_unplug(0);
      KEXPECT_EQ(zs_ktest_sata_plug("port=0 sectors=4096 serial=ZS0002"), 0);
      exchanged = true;
    });
    KEXPECT_EQ(rc, 0);
    KEXPECT(exchanged);
    settle();
    bool found = KEXPECT(rig.sdev(0) != nullptr) && KEXPECT_EQ(rig.dev(0)->n_sectors, 4096u);
    if (!found) show_log(mark);
  }
}

}  // namespace
}  // namespace zelvo::ktest
