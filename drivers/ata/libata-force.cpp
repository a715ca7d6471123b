// The "libata.force" boot option: comma-separated entries of the form
// [PORT[.DEVICE]:]VALUE that force a link speed, a transfer-mode limit or
// reset restrictions on the ports and devices they name.
#include <zelvo/kernel.h>
#include <zelvo/libata.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "libata.h"

namespace zelvo {

namespace {

char* ata_force_param;
module_param_named_full("libata.force", force, ata_force_param, charp, 0);

struct force_ent {
  s32 port, device;  // -1 matches any
  const char* name;
  u32 spd_limit;
  u32 xfer_mask;
  u32 lflags;
  u32 horkage_on, horkage_off;
};

constexpr u32 kMaxForce = 16;
force_ent force_tbl[kMaxForce];
u32 force_count;

struct force_value {
  const char* name;
  u32 spd_limit, xfer_mask, lflags;
  u32 horkage_on = 0, horkage_off = 0;
};

constexpr force_value force_values[] = {
    {"1.5Gbps", 1, 0, 0},  {"3.0Gbps", 2, 0, 0},  {"pio0", 0, 1u << (ATA_SHIFT_PIO + 0), 0},
    {"pio1", 0, 1u << (ATA_SHIFT_PIO + 1), 0}, {"pio2", 0, 1u << (ATA_SHIFT_PIO + 2), 0},
    {"pio3", 0, 1u << (ATA_SHIFT_PIO + 3), 0}, {"pio4", 0, 1u << (ATA_SHIFT_PIO + 4), 0},
    {"mwdma0", 0, 1u << (ATA_SHIFT_MWDMA + 0), 0}, {"mwdma1", 0, 1u << (ATA_SHIFT_MWDMA + 1), 0},
    {"mwdma2", 0, 1u << (ATA_SHIFT_MWDMA + 2), 0}, {"udma0", 0, 1u << (ATA_SHIFT_UDMA + 0), 0},
    {"udma16", 0, 1u << (ATA_SHIFT_UDMA + 0), 0}, {"udma1", 0, 1u << (ATA_SHIFT_UDMA + 1), 0},
    {"udma25", 0, 1u << (ATA_SHIFT_UDMA + 1), 0}, {"udma2", 0, 1u << (ATA_SHIFT_UDMA + 2), 0},
    {"udma33", 0, 1u << (ATA_SHIFT_UDMA + 2), 0}, {"udma3", 0, 1u << (ATA_SHIFT_UDMA + 3), 0},
    {"udma44", 0, 1u << (ATA_SHIFT_UDMA + 3), 0}, {"udma4", 0, 1u << (ATA_SHIFT_UDMA + 4), 0},
    {"udma66", 0, 1u << (ATA_SHIFT_UDMA + 4), 0}, {"udma5", 0, 1u << (ATA_SHIFT_UDMA + 5), 0},
    {"udma100", 0, 1u << (ATA_SHIFT_UDMA + 5), 0}, {"udma6", 0, 1u << (ATA_SHIFT_UDMA + 6), 0},
    {"udma133", 0, 1u << (ATA_SHIFT_UDMA + 6), 0}, {"udma7", 0, 1u << (ATA_SHIFT_UDMA + 7), 0},
    {"nohrst", 0, 0, ATA_LFLAG_NO_HRST}, {"nosrst", 0, 0, ATA_LFLAG_NO_SRST},
    {"norst", 0, 0, ATA_LFLAG_NO_HRST | ATA_LFLAG_NO_SRST}, {"rstonce", 0, 0, ATA_LFLAG_RST_ONCE},
    {"noncq", 0, 0, 0, HORK_NONCQ, 0}, {"ncq", 0, 0, 0, 0, HORK_NONCQ}, {"dump_id", 0, 0, 0, HORK_DUMP_ID, 0},
};

// One entry; the reason when it does not parse.
const char* parse_one(char* s, force_ent* ent) {
  ent->port = ent->device = -1;
  char* colon = strchr(s, ':');
  char* val = s;
  if (colon) {
    *colon = '\0';
    val = colon + 1;
    char* dot = strchr(s, '.');
    if (dot) *dot = '\0';
    char* end;
    ent->port = static_cast<s32>(simple_strtoul(s, &end, 10));
    if (end == s || *end) return "invalid port/link";
    if (dot) {
      ent->device = static_cast<s32>(simple_strtoul(dot + 1, &end, 10));
      if (end == dot + 1 || *end || ent->device > 1) return "invalid device";
    }
  }
  for (const force_value& v : force_values) {
    if (strcmp(val, v.name) == 0) {
      ent->name = v.name;
      ent->spd_limit = v.spd_limit;
      ent->xfer_mask = v.xfer_mask;
      ent->lflags = v.lflags;
      ent->horkage_on = v.horkage_on;
      ent->horkage_off = v.horkage_off;
      return nullptr;
    }
  }
  return "unknown value";
}

}  // namespace

void ata_parse_force_param() {
  force_count = 0;
  char buf[256];
  strlcpy(buf, ata_force_param ? ata_force_param : "", sizeof buf);
  char* cur = buf;
  while (cur && *cur && force_count < kMaxForce) {
    char* next = strchr(cur, ',');
    if (next) *next++ = '\0';
    force_ent ent{};
    if (const char* reason = parse_one(cur, &ent))
      printk(KERN_WARNING "ata: failed to parse force parameter \"%s\" (%s)\n", cur, reason);
    else force_tbl[force_count++] = ent;
    cur = next;
  }
}

void ata_force_link_limits(ata_link* link) {
  for (u32 i = force_count; i-- > 0;) {
    const force_ent& fe = force_tbl[i];
    if (fe.port != -1 && static_cast<u32>(fe.port) != link->ap->print_id) continue;
    if (fe.spd_limit && !(link->hw_sata_spd_limit != ~0u && fe.spd_limit > static_cast<u32>(32 - __builtin_clz(link->hw_sata_spd_limit)))) {
      link->hw_sata_spd_limit = (1u << fe.spd_limit) - 1;
      link->sata_spd_limit = link->hw_sata_spd_limit;
      ata_link_printk(link, KERN_NOTICE, "FORCE: PHY spd limit set to %s\n", fe.name);
    }
    if (fe.lflags) {
      link->flags |= fe.lflags;
      ata_link_printk(link, KERN_NOTICE, "FORCE: link flag 0x%x forced -> 0x%x\n", fe.lflags, link->flags);
    }
  }
}

// Quirk changes accumulate in the order of the entries.
void ata_force_horkage(ata_device* dev) {
  for (u32 i = 0; i < force_count; ++i) {
    const force_ent& fe = force_tbl[i];
    if (fe.port != -1 && static_cast<u32>(fe.port) != dev->link->ap->print_id) continue;
    if (fe.device != -1 && static_cast<u32>(fe.device) != dev->devno) continue;
    if ((dev->horkage & fe.horkage_on) == fe.horkage_on && !(dev->horkage & fe.horkage_off)) continue;
    dev->horkage = (dev->horkage | fe.horkage_on) & ~fe.horkage_off;
    ata_dev_printk(dev, KERN_NOTICE, "FORCE: horkage modified (%s)\n", fe.name);
  }
}

u32 ata_force_xfermask(ata_device* dev, u32 xfer_mask) {
  for (u32 i = force_count; i-- > 0;) {
    const force_ent& fe = force_tbl[i];
    if (!fe.xfer_mask) continue;
    if (fe.port != -1 && static_cast<u32>(fe.port) != dev->link->ap->print_id) continue;
    if (fe.device != -1 && static_cast<u32>(fe.device) != dev->devno) continue;
    // Everything up to the forced mode within its class, plus all PIO modes below a DMA one.
    u32 bit = fe.xfer_mask;
    u32 limit = (bit << 1) - 1;
    if (bit & (ATA_MASK_MWDMA | ATA_MASK_UDMA)) limit = (limit & ~ATA_MASK_PIO & ~((bit & ATA_MASK_UDMA) ? ATA_MASK_MWDMA : 0)) | ATA_MASK_PIO;
    else limit &= ATA_MASK_PIO;
    ata_dev_printk(dev, KERN_NOTICE, "FORCE: xfer_mask set to %s\n", fe.name);
    return xfer_mask & limit;
  }
  return xfer_mask;
}

}  // namespace zelvo
