// What the error handler makes of a disk's errors on the SoC SATA port:
// how one failed command is classified (and so retried, reset or only
// revalidated), and how a run of errors steps the disk down, one measure
// at a time: NCQ off, a slower link, slower DMA modes, then giving up.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"
#include "sata_vodedav.h"

namespace zelvo::ktest {

namespace {

void clear_eh_info(ata_eh_info* ehi) {
  ehi->dev = nullptr;
  ehi->serror = ehi->err_mask = ehi->action = ehi->flags = ehi->probe_mask = 0;
  for (u32& a : ehi->dev_action) a = 0;
}

}  // namespace

// One failed command with the result taskfile the drive left: the error
// mask it ends with, whether it is retried and what recovery it asks for.
// A CRC error outranks the device and media bits it comes with, a busy or
// data-requesting status is a state-machine violation, a media error is
// never retried, and a device error on a command that is not I/O asks for
// nothing.
KTEST(ata_eh_autopsy, the_result_taskfile_decides_retry_and_recovery) {
  struct {
    const char* name;
    bool io;
    u32 err_in;  // what the completion path already found
    u8 status, error;
    u32 err_out;
    bool retry;
    u32 action;  // of the link and the device together
  } rows[] = {
      {"media", true, 0, ATA_DRDY | ATA_ERR, ATA_UNC, AC_ERR_DEV | AC_ERR_MEDIA, false, ATA_EH_REVALIDATE},
      {"crc+media", true, 0, ATA_DRDY | ATA_ERR, ATA_ICRC | ATA_UNC, AC_ERR_ATA_BUS, true,
       ATA_EH_RESET | ATA_EH_REVALIDATE},
      {"abort io", true, 0, ATA_DRDY | ATA_ERR, ATA_ABORTED, AC_ERR_DEV, true, ATA_EH_REVALIDATE},
      {"abort other", false, 0, ATA_DRDY | ATA_ERR, ATA_ABORTED, AC_ERR_DEV, false, 0},
      {"idnf other", false, 0, ATA_DRDY | ATA_ERR, ATA_IDNF, AC_ERR_DEV | AC_ERR_INVALID, false, ATA_EH_REVALIDATE},
      {"fault", true, 0, ATA_DRDY | ATA_DF, 0, AC_ERR_DEV, true, ATA_EH_REVALIDATE},
      {"timeout busy", true, AC_ERR_TIMEOUT, ATA_BUSY, 0, AC_ERR_TIMEOUT | AC_ERR_HSM, true, ATA_EH_RESET},
      {"timeout idle", true, AC_ERR_TIMEOUT, ATA_DRDY, 0, AC_ERR_TIMEOUT, true, ATA_EH_RESET},
      {"drq", true, 0, ATA_DRDY | ATA_DRQ | ATA_ERR, ATA_UNC, AC_ERR_HSM, true, ATA_EH_RESET},
      {"not ready", false, 0, 0, 0, AC_ERR_HSM, true, ATA_EH_RESET},
  };
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  ata_port* ap = rig.port(0);
  ata_device* dev = rig.dev(0);
  ata_eh_info* ehi = &ap->link.eh_context.i;
  ata_queued_cmd* qc = &ap->qcmd[0];
  for (auto& r : rows) {
    clear_eh_info(ehi);
    memset(&dev->ering, 0, sizeof dev->ering);
    memset(&qc->result_tf, 0, sizeof qc->result_tf);
    qc->dev = dev;
    qc->flags = ATA_QCFLAG_FAILED | (r.io ? ATA_QCFLAG_IO : 0);
    qc->err_mask = r.err_in;
    qc->result_tf.command = r.status;
    qc->result_tf.feature = r.error;
    run_in_thread([&] { ata_eh_autopsy(ap); }, 1000000, tick_once);
    u32 action = (ehi->action | ehi->dev_action[0]) & (ATA_EH_RESET | ATA_EH_REVALIDATE);
    bool ok = KEXPECT_EQ(qc->err_mask, r.err_out);
    ok &= KEXPECT_EQ((qc->flags & ATA_QCFLAG_RETRY) != 0, r.retry);
    ok &= KEXPECT_EQ(action, r.action);
    if (!ok) KEXPECT_STREQ(r.name, "");
  }
  qc->flags = 0;
  qc->err_mask = 0;
  clear_eh_info(ehi);
  memset(&dev->ering, 0, sizeof dev->ering);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
}

// A queued disk on a 3 Gb/s link fails verified I/O again and again. Each
// fourth countable error within ten minutes takes the next measure and
// starts the count afresh: NCQ off, the link to 1.5 Gb/s, the fastest UDMA
// mode dropped, UDMA limited to 40-wire modes, and at last the disk is
// given up. Bus errors count even on commands that are not I/O. Errors that say nothing about the transfer (a device error on
// a command that is not I/O, a media error) are not even recorded.
KTEST(ata_eh_speed_down, repeated_errors_step_the_disk_down_one_measure_at_a_time) {
  struct {
    const char* name;
    u32 eflags, err_mask;
    int n;           // errors recorded in a row; the action is of the last
    u32 action;
    bool ncq_off;    // state after the row
    bool slow_link;  // link limited to 1.5 Gb/s
    u32 udma_mask;
    int spdn_cnt;
    bool detach;
  } rows[] = {
      {"not io", 0, AC_ERR_DEV, 10, 0, false, false, 0x7F, 0, false},
      {"media", ATA_EFLAG_IS_IO, AC_ERR_DEV | AC_ERR_MEDIA, 10, 0, false, false, 0x7F, 0, false},
      {"three", ATA_EFLAG_IS_IO, AC_ERR_TIMEOUT, 3, 0, false, false, 0x7F, 0, false},
      {"ncq", ATA_EFLAG_IS_IO, AC_ERR_TIMEOUT, 1, 0, true, false, 0x7F, 0, false},
      {"link", ATA_EFLAG_IS_IO, AC_ERR_TIMEOUT, 4, ATA_EH_RESET, true, true, 0x7F, 0, false},
      {"three more", ATA_EFLAG_IS_IO, AC_ERR_DEV, 3, 0, true, true, 0x7F, 0, false},
      // Bus errors and device errors are judged apart: 1 + 4 reach nothing
      // but NCQ off, which is done already.
      {"mixed", ATA_EFLAG_IS_IO, AC_ERR_ATA_BUS, 1, 0, true, true, 0x7F, 0, false},
      {"fourth dev", ATA_EFLAG_IS_IO, AC_ERR_DEV, 1, 0, true, true, 0x7F, 0, false},
      {"dma", ATA_EFLAG_IS_IO, AC_ERR_ATA_BUS, 3, ATA_EH_RESET, true, true, 0x3F, 1, false},
      {"40c", 0, AC_ERR_ATA_BUS, 4, ATA_EH_RESET, true, true, 0x07, 2, false},
      {"give up", ATA_EFLAG_IS_IO, AC_ERR_TIMEOUT, 4, ATA_EH_RESET, true, true, 0x07, 2, true},
  };
  sata_vodedav_s2 = 1;
  sata_rig rig("port=0 sectors=8192");
  sata_vodedav_s2 = 0;
  KASSERT(rig.sdev(0) != nullptr);
  ata_device* dev = rig.dev(0);
  ata_link* link = &rig.port(0)->link;
  // The SoC's host does not queue; the disk is treated as one that does.
  dev->flags |= ATA_DFLAG_NCQ;
  KASSERT_EQ(dev->udma_mask, 0x7Fu);
  KASSERT(link->sata_spd_limit > 1);
  memset(&dev->ering, 0, sizeof dev->ering);
  for (auto& r : rows) {
    u32 action = 0;
    u64 mark = log_mark();
    run_in_thread(
        [&] {
          for (int i = 0; i < r.n; ++i) action = ata_eh_speed_down(dev, r.eflags, r.err_mask);
        },
        1000000, tick_once);
    bool ok = KEXPECT_EQ(action, r.action);
    ok &= KEXPECT_EQ((dev->flags & ATA_DFLAG_NCQ_OFF) != 0, r.ncq_off);
    ok &= KEXPECT_EQ((link->sata_spd_limit == 1), r.slow_link);
    ok &= KEXPECT_EQ(dev->udma_mask, r.udma_mask);
    ok &= KEXPECT_EQ(dev->spdn_cnt, r.spdn_cnt);
    ok &= KEXPECT_EQ((dev->flags & ATA_DFLAG_DETACH) != 0, r.detach);
    if (!ok) KEXPECT_STREQ(log_since(mark), r.name);
  }
}

// Errors of a mode not yet verified weigh more: the second dubious timeout
// in five minutes already turns NCQ off, keeping the history, so that the
// third slows the link at once.
KTEST(ata_eh_speed_down, dubious_errors_act_at_the_second) {
  struct {
    int n;
    u32 action;
    bool ncq_off, slow_link;
  } rows[] = {
      {1, 0, false, false},
      {1, 0, true, false},
      {1, ATA_EH_RESET, true, true},
  };
  sata_vodedav_s2 = 1;
  sata_rig rig("port=0 sectors=8192");
  sata_vodedav_s2 = 0;
  KASSERT(rig.sdev(0) != nullptr);
  ata_device* dev = rig.dev(0);
  ata_link* link = &rig.port(0)->link;
  dev->flags |= ATA_DFLAG_NCQ;
  memset(&dev->ering, 0, sizeof dev->ering);
  for (auto& r : rows) {
    u32 action = 0;
    run_in_thread(
        [&] {
          for (int i = 0; i < r.n; ++i)
            action = ata_eh_speed_down(dev, ATA_EFLAG_IS_IO | ATA_EFLAG_DUBIOUS_XFER, AC_ERR_TIMEOUT);
        },
        1000000, tick_once);
    KEXPECT_EQ(action, r.action);
    KEXPECT_EQ((dev->flags & ATA_DFLAG_NCQ_OFF) != 0, r.ncq_off);
    KEXPECT_EQ((link->sata_spd_limit == 1), r.slow_link);
  }
}

// A disk that has used up its DMA step-downs on a parallel cable (or a
// packet device) still has PIO to fall back to: the seventh verified
// error in five minutes forces PIO and starts the step count again. Only
// a serial ATA disk, which keeps DMA, is given up once nothing is left.
KTEST(ata_eh_speed_down, a_parallel_cable_falls_back_to_pio_before_giving_up) {
  struct {
    const char* name;
    ata_cable cbl;
    int n;  // verified I/O timeouts
    u32 action;
    bool pio, detach;
  } rows[] = {
      {"sata 4", ATA_CBL_SATA, 4, ATA_EH_RESET, false, true},
      {"pata 4", ATA_CBL_PATA80, 4, 0, false, false},
      {"pata 6", ATA_CBL_PATA80, 6, 0, false, false},
      {"pata 7", ATA_CBL_PATA80, 7, ATA_EH_RESET, true, false},
  };
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  ata_port* ap = rig.port(0);
  ata_device* dev = rig.dev(0);
  ata_cable cbl = static_cast<ata_cable>(ap->cbl);
  u32 udma = dev->udma_mask, mwdma = dev->mwdma_mask, flags = dev->flags;
  for (auto& r : rows) {
    memset(&dev->ering, 0, sizeof dev->ering);
    ap->cbl = r.cbl;
    ap->link.sata_spd_limit = 1;
    dev->spdn_cnt = 2;
    dev->udma_mask = udma;
    dev->mwdma_mask = mwdma;
    dev->flags = flags;
    u32 action = 0;
    u64 mark = log_mark();
    run_in_thread(
        [&] {
          for (int i = 0; i < r.n; ++i) action = ata_eh_speed_down(dev, ATA_EFLAG_IS_IO, AC_ERR_TIMEOUT);
        },
        1000000, tick_once);
    bool ok = KEXPECT_EQ(action, r.action);
    ok &= KEXPECT_EQ(dev->udma_mask == 0 && dev->mwdma_mask == 0, r.pio);
    ok &= KEXPECT_EQ(dev->spdn_cnt, r.pio ? 0 : 2);
    ok &= KEXPECT_EQ((dev->flags & ATA_DFLAG_DETACH) != 0, r.detach);
    if (!ok) KEXPECT_STREQ(log_since(mark), r.name);
  }
  ap->cbl = cbl;
  dev->udma_mask = udma;
  dev->mwdma_mask = mwdma;
  dev->flags = flags;
  dev->spdn_cnt = 0;
  memset(&dev->ering, 0, sizeof dev->ering);
}

// The rules look back over two windows: the dubious and the fall-back
// rules over five minutes, NCQ and speed over ten. Errors outside a
// window do not count towards its rules.
KTEST(ata_eh_speed_down, each_rule_counts_only_errors_of_its_window) {
  constexpr u32 kMin = 60 * HZ;
  struct {
    u32 eflags;
    int n;
    u32 age;  // of every entry
    u32 verdict;
  } rows[] = {
      {ATA_EFLAG_IS_IO | ATA_EFLAG_DUBIOUS_XFER, 2, 4 * kMin,
       ATA_SPDN_SPEED_DOWN | ATA_SPDN_FALLBACK_TO_PIO | ATA_SPDN_KEEP_ERRORS | ATA_SPDN_NCQ_OFF},
      {ATA_EFLAG_IS_IO | ATA_EFLAG_DUBIOUS_XFER, 2, 6 * kMin, 0},
      {ATA_EFLAG_IS_IO, 7, 4 * kMin, ATA_SPDN_FALLBACK_TO_PIO | ATA_SPDN_SPEED_DOWN | ATA_SPDN_NCQ_OFF},
      {ATA_EFLAG_IS_IO, 7, 6 * kMin, ATA_SPDN_SPEED_DOWN | ATA_SPDN_NCQ_OFF},
      {ATA_EFLAG_IS_IO, 4, 9 * kMin, ATA_SPDN_SPEED_DOWN | ATA_SPDN_NCQ_OFF},
      {ATA_EFLAG_IS_IO, 4, 11 * kMin, 0},
  };
  static ata_device dev;
  for (auto& r : rows) {
    memset(&dev.ering, 0, sizeof dev.ering);
    for (int i = 0; i < r.n; ++i) ata_ering_record(&dev.ering, r.eflags, AC_ERR_TIMEOUT);
    u64 now = get_jiffies_64();
    KASSERT(now > r.age);
    for (auto& ent : dev.ering.ring)
      if (ent.err_mask) ent.timestamp = now - r.age;
    KEXPECT_EQ(ata_eh_speed_down_verdict(&dev), r.verdict);
  }
}

}  // namespace zelvo::ktest
