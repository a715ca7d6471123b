// Parallel-ATA bus timings: the table of every mode's cycle parts, and the
// conversion of a mode into controller clock counts; plus the fixed
// cable-detect methods controller drivers plug into their port operations.
#include <zelvo/libata.h>
#include <zelvo/errno.h>
#include <zelvo/panic.h>

namespace zelvo {

int ata_cable_40wire(ata_port*) { return ATA_CBL_PATA40; }
int ata_cable_80wire(ata_port*) { return ATA_CBL_PATA80; }
int ata_cable_unknown(ata_port*) { return ATA_CBL_PATA_UNK; }
int ata_cable_ignore(ata_port*) { return ATA_CBL_PATA_IGN; }
int ata_cable_sata(ata_port*) { return ATA_CBL_SATA; }

namespace {

// Ascending mode codes; in ns: setup, 8-bit active/recovery/cycle, active,
// recovery, DMACK hold, cycle, UDMA cycle.
const ata_timing ata_timing_tbl[] = {
    {XFER_PIO_0, 70, 290, 240, 600, 165, 150, 0, 600, 0},
    {XFER_PIO_1, 50, 290, 93, 383, 125, 100, 0, 383, 0},
    {XFER_PIO_2, 30, 290, 40, 330, 100, 90, 0, 240, 0},
    {XFER_PIO_3, 30, 80, 70, 180, 80, 70, 0, 180, 0},
    {XFER_PIO_4, 25, 70, 25, 120, 70, 25, 0, 120, 0},
    {XFER_PIO_5, 15, 65, 25, 100, 65, 25, 0, 100, 0},
    {XFER_PIO_6, 10, 55, 20, 80, 55, 20, 0, 80, 0},
    {XFER_SW_DMA_0, 120, 0, 0, 0, 480, 480, 50, 960, 0},
    {XFER_SW_DMA_1, 90, 0, 0, 0, 240, 240, 30, 480, 0},
    {XFER_SW_DMA_2, 60, 0, 0, 0, 120, 120, 20, 240, 0},
    {XFER_MW_DMA_0, 60, 0, 0, 0, 215, 215, 20, 480, 0},
    {XFER_MW_DMA_1, 45, 0, 0, 0, 80, 50, 5, 150, 0},
    {XFER_MW_DMA_2, 25, 0, 0, 0, 70, 25, 5, 120, 0},
    {XFER_MW_DMA_3, 25, 0, 0, 0, 65, 25, 5, 100, 0},
    {XFER_MW_DMA_4, 25, 0, 0, 0, 55, 20, 5, 80, 0},
    {XFER_UDMA_0, 0, 0, 0, 0, 0, 0, 0, 0, 120},
    {XFER_UDMA_1, 0, 0, 0, 0, 0, 0, 0, 0, 80},
    {XFER_UDMA_2, 0, 0, 0, 0, 0, 0, 0, 0, 60},
    {XFER_UDMA_3, 0, 0, 0, 0, 0, 0, 0, 0, 45},
    {XFER_UDMA_4, 0, 0, 0, 0, 0, 0, 0, 0, 30},
    {XFER_UDMA_5, 0, 0, 0, 0, 0, 0, 0, 0, 20},
    {XFER_UDMA_6, 0, 0, 0, 0, 0, 0, 0, 0, 15},
    {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Nanoseconds into whole clocks of period `unit` ps, rounding up.
u16 clocks(u16 ns, u32 unit) { return ns ? static_cast<u16>((ns * 1000u - 1) / unit + 1) : 0; }

void ata_timing_quantize(const ata_timing* t, ata_timing* q, u32 T, u32 UT) {
  q->setup = clocks(t->setup, T);
  q->act8b = clocks(t->act8b, T);
  q->rec8b = clocks(t->rec8b, T);
  q->cyc8b = clocks(t->cyc8b, T);
  q->active = clocks(t->active, T);
  q->recover = clocks(t->recover, T);
  q->dmack_hold = clocks(t->dmack_hold, T);
  q->cycle = clocks(t->cycle, T);
  q->udma = clocks(t->udma, UT);
}

u16 max16(u16 a, u16 b) { return a > b ? a : b; }

// Stretches active and recovery evenly until they fill the cycle, and the
// cycle until it holds both.
void ata_timing_fill_cycle(u16* active, u16* recover, u16* cycle) {
  if (*active + *recover < *cycle) {
    *active = static_cast<u16>(*active + (*cycle - (*active + *recover)) / 2);
    *recover = static_cast<u16>(*cycle - *active);
  }
  if (*active + *recover > *cycle) *cycle = static_cast<u16>(*active + *recover);
}

}  // namespace

const ata_timing* ata_timing_find_mode(u8 xfer_mode) {
  const ata_timing* t = ata_timing_tbl;
  while (xfer_mode > t->mode) t++;
  if (xfer_mode == t->mode) return t;
  static bool warned;
  if (!warned) warned = WARN(true, "%s: unable to find timing for xfer_mode 0x%x\n", "ata_timing_find_mode", xfer_mode);
  return nullptr;
}

void ata_timing_merge(const ata_timing* a, const ata_timing* b, ata_timing* m, u32 what) {
  if (what & ATA_TIMING_SETUP) m->setup = max16(a->setup, b->setup);
  if (what & ATA_TIMING_ACT8B) m->act8b = max16(a->act8b, b->act8b);
  if (what & ATA_TIMING_REC8B) m->rec8b = max16(a->rec8b, b->rec8b);
  if (what & ATA_TIMING_CYC8B) m->cyc8b = max16(a->cyc8b, b->cyc8b);
  if (what & ATA_TIMING_ACTIVE) m->active = max16(a->active, b->active);
  if (what & ATA_TIMING_RECOVER) m->recover = max16(a->recover, b->recover);
  if (what & ATA_TIMING_DMACK_HOLD) m->dmack_hold = max16(a->dmack_hold, b->dmack_hold);
  if (what & ATA_TIMING_CYCLE) m->cycle = max16(a->cycle, b->cycle);
  if (what & ATA_TIMING_UDMA) m->udma = max16(a->udma, b->udma);
}

int ata_timing_compute(ata_device* adev, u16 speed, ata_timing* t, u32 T, u32 UT) {
  const u16* id = adev->id;
  const ata_timing* s = speed <= 0xFF ? ata_timing_find_mode(static_cast<u8>(speed)) : nullptr;
  if (!s) return -EINVAL;
  *t = *s;
  // A drive naming its own minimum cycles (word 53 bit 1) may need longer ones.
  if (id[53] & 2) {
    ata_timing p{};
    if (speed <= XFER_PIO_2) {
      p.cycle = p.cyc8b = id[67];
    } else if (speed <= XFER_PIO_4 || (speed == XFER_PIO_5 && !ata_id_is_cfa(id))) {
      p.cycle = p.cyc8b = id[68];
    } else if (speed >= XFER_MW_DMA_0 && speed <= XFER_MW_DMA_2) {
      p.cycle = id[65];
    }
    ata_timing_merge(&p, t, t, ATA_TIMING_CYCLE | ATA_TIMING_CYC8B);
  }
  ata_timing_quantize(t, t, T, UT);
  // DMA cycles may not be faster than the PIO ones IDENTIFY and the like use.
  if (speed > XFER_PIO_6) {
    ata_timing p;
    ata_timing_compute(adev, adev->pio_mode, &p, T, UT);
    ata_timing_merge(&p, t, t, ATA_TIMING_ALL);
  }
  ata_timing_fill_cycle(&t->act8b, &t->rec8b, &t->cyc8b);
  ata_timing_fill_cycle(&t->active, &t->recover, &t->cycle);
  return 0;
}

u8 ata_timing_cycle2mode(u32 xfer_shift, int cycle) {
  u8 base;
  switch (xfer_shift) {
    case ATA_SHIFT_PIO: base = XFER_PIO_0; break;
    case ATA_SHIFT_MWDMA: base = XFER_MW_DMA_0; break;
    case ATA_SHIFT_UDMA: base = XFER_UDMA_0; break;
    default: return 0xFF;
  }
  const ata_timing* t = ata_timing_tbl;
  while (t->mode < base) t++;
  u8 last_mode = 0xFF;
  for (; ata_xfer_mode2shift(static_cast<u8>(t->mode)) == static_cast<int>(xfer_shift); t++) {
    int this_cycle = xfer_shift == ATA_SHIFT_UDMA ? t->udma : t->cycle;
    if (this_cycle < cycle) break;
    last_mode = static_cast<u8>(t->mode);
  }
  return last_mode;
}

}  // namespace zelvo
