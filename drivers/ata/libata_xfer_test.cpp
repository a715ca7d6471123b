// Transfer modes: step-downs, the IORDY rule, bus timings, and the cable
// and SET FEATURES rules a drive on the board goes through at recovery.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

namespace {

// A device on a one-device link of a bare port, enough for the mode rules.
struct xfer_fixture {
  ata_port& ap = *static_cast<ata_port*>(kzalloc(sizeof(ata_port), GFP_KERNEL));
  ata_device* dev = &ap.link.device[0];
  xfer_fixture() {
    ap.link.ap = &ap;
    dev->link = &ap.link;
    dev->dev_class = ATA_DEV_ATA;
  }
  ~xfer_fixture() { kfree(&ap); }
};

}  // namespace

KTEST(ata_xfer, masks_step_down_one_mode_at_a_time) {
  struct {
    u32 pio, mwdma, udma, sel;
    int rc;
    u32 new_udma, new_mwdma, new_pio;
    const char* line;  // logged, or null
  } rows[] = {
      {0x1F, 0x7, 0x3F, ATA_DNXFER_40C, 0, 0x7, 0x7, 0x1F, "limiting speed to UDMA/33:PIO4"},
      {0x1F, 0x7, 0x3F, ATA_DNXFER_DMA, 0, 0x1F, 0x7, 0x1F, "limiting speed to UDMA/66:PIO4"},
      // The last UDMA mode is not given up for MWDMA.
      {0x1F, 0x7, 0x1, ATA_DNXFER_DMA, -ENOENT, 0x1, 0x7, 0x1F, nullptr},
      {0x1F, 0x1, 0x0, ATA_DNXFER_DMA, -ENOENT, 0x0, 0x1, 0x1F, nullptr},
      {0x1F, 0x7, 0x3F, ATA_DNXFER_FORCE_PIO, 0, 0, 0, 0x1F, "limiting speed to PIO4"},
      {0x1F, 0x7, 0x3F, ATA_DNXFER_FORCE_PIO0, 0, 0, 0, 0x1, "limiting speed to PIO0"},
      {0x1F, 0x0, 0x0, ATA_DNXFER_PIO, 0, 0, 0, 0xF, "limiting speed to PIO3"},
      {0x1, 0x0, 0x0, ATA_DNXFER_PIO, -ENOENT, 0, 0, 0x1, nullptr},  // no PIO mode would remain
      {0x1F, 0x0, 0x7, ATA_DNXFER_40C, -ENOENT, 0x7, 0, 0x1F, nullptr},  // nothing changes
      {0x1F, 0x7, 0x3F, ATA_DNXFER_40C | ATA_DNXFER_QUIET, 0, 0x7, 0x7, 0x1F, nullptr},
  };
  for (auto& r : rows) {
    xfer_fixture f;
    f.dev->pio_mask = r.pio, f.dev->mwdma_mask = r.mwdma, f.dev->udma_mask = r.udma;
    u64 mark = log_mark();
    KEXPECT_EQ(ata_down_xfermask_limit(f.dev, r.sel), r.rc);
    KEXPECT_EQ(f.dev->udma_mask, r.new_udma);
    KEXPECT_EQ(f.dev->mwdma_mask, r.new_mwdma);
    KEXPECT_EQ(f.dev->pio_mask, r.new_pio);
    const char* log = log_since(mark);
    if (r.line ? !strstr(log, r.line) : strstr(log, "limiting") != nullptr) KEXPECT_STREQ(log, r.line ? r.line : "");
  }
}

KTEST(ata_xfer, iordy_is_asked_for_fast_pio_and_drives_that_offer_it) {
  struct {
    u32 port_flags, pflags;
    u16 word0, word49;
    u8 pio_mode;
    bool need;
  } rows[] = {
      {0, 0, 0, 0, XFER_PIO_4, true},
      {0, 0, 0, 0, XFER_PIO_2, false},
      {0, 0, 0, 1 << 11, XFER_PIO_2, true},                 // the drive has IORDY
      {ATA_FLAG_NO_IORDY, 0, 0, 1 << 11, XFER_PIO_4, false},  // the controller has not
      {0, ATA_PFLAG_RESETTING, 0, 1 << 11, XFER_PIO_4, false},
      {0, 0, 0x848A, 1 << 11, XFER_PIO_6, false},  // CompactFlash advanced modes
      {0, 0, 0x848A, 0, XFER_PIO_4, true},
  };
  for (auto& r : rows) {
    xfer_fixture f;
    f.ap.flags = r.port_flags, f.ap.pflags = r.pflags;
    f.dev->id[0] = r.word0, f.dev->id[49] = r.word49;
    f.dev->pio_mode = r.pio_mode;
    KEXPECT_EQ(ata_pio_need_iordy(f.dev), r.need);
  }
}

KTEST(ata_xfer, timings_become_clock_counts) {
  struct {
    u16 word53, word68, word65;
    u8 pio_mode;
    u16 speed;
    u32 T, UT;
    int rc;
    u16 act8b, rec8b, cyc8b, active, recover, cycle, udma;
  } rows[] = {
      // 120 ns cycle at 30 ns clocks: 4 clocks; 70 + 25 ns: 3 + 1, nothing stretched.
      {0, 0, 0, XFER_PIO_4, XFER_PIO_4, 30000, 30000, 0, 3, 1, 4, 3, 1, 4, 0},
      // The drive asks for a 180 ns cycle: active and recovery share the extra clocks.
      {2, 180, 0, XFER_PIO_4, XFER_PIO_4, 30000, 30000, 0, 4, 2, 6, 4, 2, 6, 0},
      // UDMA2 at a 10 ns UDMA clock; its PIO4 timing still applies to the rest.
      {0, 0, 0, XFER_PIO_4, XFER_UDMA_2, 30000, 10000, 0, 3, 1, 4, 3, 1, 4, 6},
      // MWDMA2 with a drive minimum of 150 ns; PIO0 underneath lengthens it more.
      {2, 0, 150, XFER_PIO_0, XFER_MW_DMA_2, 30000, 30000, 0, 11, 9, 20, 10, 10, 20, 0},
      {0, 0, 0, XFER_PIO_4, 0x30, 30000, 30000, -EINVAL, 0, 0, 0, 0, 0, 0, 0},
  };
  for (auto& r : rows) {
    xfer_fixture f;
    f.dev->id[53] = r.word53, f.dev->id[68] = r.word68, f.dev->id[65] = r.word65;
    f.dev->pio_mode = r.pio_mode;
    ata_timing t{};
    KEXPECT_EQ(ata_timing_compute(f.dev, r.speed, &t, r.T, r.UT), r.rc);
    if (r.rc) continue;
    u16 got[] = {t.act8b, t.rec8b, t.cyc8b, t.active, t.recover, t.cycle, t.udma};
    u16 want[] = {r.act8b, r.rec8b, r.cyc8b, r.active, r.recover, r.cycle, r.udma};
    for (u32 i = 0; i < 7; i++) KEXPECT_EQ(got[i], want[i]);
  }
  struct {
    u32 shift;
    int cycle;
    u8 mode;
  } cycles[] = {
      {ATA_SHIFT_PIO, 240, XFER_PIO_2}, {ATA_SHIFT_PIO, 100, XFER_PIO_5}, {ATA_SHIFT_PIO, 1, XFER_PIO_6},
      {ATA_SHIFT_PIO, 601, 0xFF},       {ATA_SHIFT_MWDMA, 150, XFER_MW_DMA_1}, {ATA_SHIFT_UDMA, 30, XFER_UDMA_4},
      {ATA_SHIFT_UDMA, 16, XFER_UDMA_5}, {3, 100, 0xFF},
  };
  for (auto& c : cycles) KEXPECT_EQ(ata_timing_cycle2mode(c.shift, c.cycle), c.mode);
  KEXPECT(ata_timing_find_mode(XFER_SW_DMA_1) != nullptr && ata_timing_find_mode(XFER_SW_DMA_1)->cycle == 480);
  KEXPECT(ata_timing_find_mode(XFER_UDMA_7) == nullptr);
}

// A drive on the board through the recovery's mode setting: the cable rule
// with every kind of cable, and a drive that must not be sent the mode.
KTEST(ata_xfer, recovery_sets_modes_by_cable_and_quirks) {
  sata_rig rig("port=0");
  KASSERT(rig.dev(0) != nullptr && ata_dev_enabled(rig.dev(0)));
  struct {
    u32 cbl, horkage;
    u8 xfer_mode;
    const char* line;
  } rows[] = {
      {ATA_CBL_PATA_UNK, 0, XFER_UDMA_6, "configured for UDMA/133\n"},  // the SATA drive shows 80 wires
      {ATA_CBL_PATA80, 0, XFER_UDMA_6, "configured for UDMA/133\n"},
      {ATA_CBL_SATA, HORK_NOSETXFER, XFER_UDMA_6, "configured for UDMA/133 (SET_XFERMODE skipped)\n"},
      {ATA_CBL_PATA40, 0, XFER_UDMA_2, "limited to UDMA/33 due to 40-wire cable\n"},
  };
  ata_port* ap = rig.port(0);
  ata_device* dev = rig.dev(0);
  for (auto& r : rows) {
    u32 flags = spin_lock_irqsave(ap->lock);
    ap->cbl = r.cbl;
    dev->horkage = r.horkage;
    ap->link.eh_info.action |= ATA_EH_RESET;
    ata_port_schedule_eh(ap);
    spin_unlock_irqrestore(ap->lock, flags);
    u64 mark = log_mark();
    run_in_thread([ap] { ata_port_wait_eh(ap); }, 4000000, tick_once);
    const char* log = log_since(mark);
    if (!strstr(log, r.line)) KEXPECT_STREQ(log, r.line);
    KEXPECT_EQ(dev->xfer_mode, r.xfer_mode);
  }
  dev->horkage = 0;
}

}  // namespace zelvo::ktest
