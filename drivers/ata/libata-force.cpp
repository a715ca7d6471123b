// The "libata.force" boot option: comma-separated entries of the form
// [PORT[.DEVICE]:]VALUE that force a cable type, a link speed, a transfer
// mode, quirks or reset restrictions on the ports, links and devices they
// name. An entry without PORT inherits the one before it; a value may be
// shortened to any prefix that names one row of the value table.
#include <zelvo/kernel.h>
#include <zelvo/libata.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "libata.h"

namespace zelvo {

namespace {

char* ata_force_param;
module_param_named_full("libata.force", force, ata_force_param, charp, 0);

struct ata_force_param_val {
  const char* name;
  u32 cbl;
  u32 spd_limit;
  u32 xfer_mask;
  u32 horkage_on, horkage_off;
  u32 lflags;
};

struct ata_force_ent {
  s32 port, device;  // -1 matches any
  ata_force_param_val param;
};

ata_force_ent* ata_force_tbl;
u32 ata_force_tbl_size;

constexpr u32 pio(u32 n) { return 1u << (ATA_SHIFT_PIO + n); }
constexpr u32 mwdma(u32 n) { return 1u << (ATA_SHIFT_MWDMA + n); }
constexpr u32 udma(u32 n) { return 1u << (ATA_SHIFT_UDMA + n); }

// Looked up case-insensitively, by exact name or unique prefix.
constexpr ata_force_param_val force_values[] = {
    {"40c", ATA_CBL_PATA40, 0, 0, 0, 0, 0},
    {"80c", ATA_CBL_PATA80, 0, 0, 0, 0, 0},
    {"short40c", ATA_CBL_PATA40_SHORT, 0, 0, 0, 0, 0},
    {"unk", ATA_CBL_PATA_UNK, 0, 0, 0, 0, 0},
    {"ign", ATA_CBL_PATA_IGN, 0, 0, 0, 0, 0},
    {"sata", ATA_CBL_SATA, 0, 0, 0, 0, 0},
    {"1.5Gbps", 0, 1, 0, 0, 0, 0},
    {"3.0Gbps", 0, 2, 0, 0, 0, 0},
    {"noncq", 0, 0, 0, HORK_NONCQ, 0, 0},
    {"ncq", 0, 0, 0, 0, HORK_NONCQ, 0},
    {"dump_id", 0, 0, 0, HORK_DUMP_ID, 0, 0},
    {"pio0", 0, 0, pio(0), 0, 0, 0},
    {"pio1", 0, 0, pio(1), 0, 0, 0},
    {"pio2", 0, 0, pio(2), 0, 0, 0},
    {"pio3", 0, 0, pio(3), 0, 0, 0},
    {"pio4", 0, 0, pio(4), 0, 0, 0},
    {"pio5", 0, 0, pio(5), 0, 0, 0},
    {"pio6", 0, 0, pio(6), 0, 0, 0},
    {"mwdma0", 0, 0, mwdma(0), 0, 0, 0},
    {"mwdma1", 0, 0, mwdma(1), 0, 0, 0},
    {"mwdma2", 0, 0, mwdma(2), 0, 0, 0},
    {"mwdma3", 0, 0, mwdma(3), 0, 0, 0},
    {"mwdma4", 0, 0, mwdma(4), 0, 0, 0},
    {"udma0", 0, 0, udma(0), 0, 0, 0},
    {"udma16", 0, 0, udma(0), 0, 0, 0},
    {"udma/16", 0, 0, udma(0), 0, 0, 0},
    {"udma1", 0, 0, udma(1), 0, 0, 0},
    {"udma25", 0, 0, udma(1), 0, 0, 0},
    {"udma/25", 0, 0, udma(1), 0, 0, 0},
    {"udma2", 0, 0, udma(2), 0, 0, 0},
    {"udma33", 0, 0, udma(2), 0, 0, 0},
    {"udma/33", 0, 0, udma(2), 0, 0, 0},
    {"udma3", 0, 0, udma(3), 0, 0, 0},
    {"udma44", 0, 0, udma(3), 0, 0, 0},
    {"udma/44", 0, 0, udma(3), 0, 0, 0},
    {"udma4", 0, 0, udma(4), 0, 0, 0},
    {"udma66", 0, 0, udma(4), 0, 0, 0},
    {"udma/66", 0, 0, udma(4), 0, 0, 0},
    {"udma5", 0, 0, udma(5), 0, 0, 0},
    {"udma100", 0, 0, udma(5), 0, 0, 0},
    {"udma/100", 0, 0, udma(5), 0, 0, 0},
    {"udma6", 0, 0, udma(6), 0, 0, 0},
    {"udma133", 0, 0, udma(6), 0, 0, 0},
    {"udma/133", 0, 0, udma(6), 0, 0, 0},
    {"udma7", 0, 0, udma(7), 0, 0, 0},
    {"nohrst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_HRST},
    {"nosrst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_SRST},
    {"norst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_HRST | ATA_LFLAG_NO_SRST},
    {"rstonce", 0, 0, 0, 0, 0, ATA_LFLAG_RST_ONCE},
};
static_assert(sizeof force_values / sizeof force_values[0] == 49);

// The kept copy of the option text, cut up while it is parsed.
char force_buf[4096];

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The row named by val: an exact name wins, else the only row it begins.
const char* lookup_value(const char* val, const ata_force_param_val** found) {
  u32 len = static_cast<u32>(strlen(val));
  const ata_force_param_val* match = nullptr;
  u32 nr_matches = 0;
  for (const ata_force_param_val& v : force_values) {
    if (strncasecmp(v.name, val, len)) continue;
    if (strlen(v.name) == len) {
      *found = &v;
      return nullptr;
    }
    match = &v;
    ++nr_matches;
  }
  if (!nr_matches) return "unknown value";
  if (nr_matches > 1) return "ambigious value";
  *found = match;
  return nullptr;
}

// One entry (cut from *cur, which moves past it); the reason when it does
// not parse. The entry keeps port and device -1 when it names none.
const char* parse_one(char** cur, ata_force_ent* ent, char** text) {
  char* start = *cur;
  char* comma = strchr(start, ',');
  if (comma) {
    *comma = '\0';
    *cur = comma + 1;
  } else {
    *cur = start + strlen(start);
  }
  *text = start;
  char* val = start;
  if (char* colon = strchr(start, ':')) {
    *colon = '\0';
    val = strim(colon + 1);
    char* id = strim(start);
    if (char* dot = strchr(id, '.')) {
      *dot = '\0';
      if (!all_digits(dot + 1)) return "invalid device";
      ent->device = static_cast<s32>(simple_strtoul(dot + 1, nullptr, 10));
    }
    if (!all_digits(id)) return "invalid port/link";
    ent->port = static_cast<s32>(simple_strtoul(id, nullptr, 10));
  } else {
    val = strim(start);
  }
  const ata_force_param_val* row = nullptr;
  if (const char* reason = lookup_value(val, &row)) return reason;
  ent->param = *row;
  return nullptr;
}

bool force_port_matches(const ata_force_ent& fe, const ata_port* ap) {
  return fe.port == -1 || static_cast<u32>(fe.port) == ap->print_id;
}

// A device is named by pmp + devno, on the host and slave links also by
// that number + 15.
bool force_dev_matches(const ata_force_ent& fe, const ata_device* dev) {
  if (!force_port_matches(fe, dev->link->ap)) return false;
  if (fe.device == -1) return true;
  u32 devno = dev->link->pmp + dev->devno;
  return static_cast<u32>(fe.device) == devno || (ata_is_host_or_slave_link(dev->link) && static_cast<u32>(fe.device) == devno + 15);
}

// A link is named by its pmp number, the host and slave links by 15 alone.
bool force_link_matches(const ata_force_ent& fe, const ata_link* link) {
  if (!force_port_matches(fe, link->ap)) return false;
  u32 linkno = link->pmp + (ata_is_host_or_slave_link(link) ? 15 : 0);
  return fe.device == -1 || static_cast<u32>(fe.device) == linkno;
}

}  // namespace

void ata_free_force_param() {
  kfree(ata_force_tbl);
  ata_force_tbl = nullptr;
  ata_force_tbl_size = 0;
}

void ata_parse_force_param() {
  ata_free_force_param();
  strlcpy(force_buf, ata_force_param ? ata_force_param : "", sizeof force_buf);
  u32 size = 1;
  for (const char* p = force_buf; *p; ++p) size += *p == ',';
  ata_force_tbl = static_cast<ata_force_ent*>(kcalloc(size, sizeof(ata_force_ent), GFP_KERNEL));
  if (!ata_force_tbl) {
    printk(KERN_WARNING "ata: failed to extend force table, libata.force ignored\n");
    return;
  }
  s32 last_port = -1, last_device = -1;
  for (char* cur = force_buf; *cur;) {
    ata_force_ent ent{-1, -1, {}};
    char* text = nullptr;
    if (const char* reason = parse_one(&cur, &ent, &text)) {
      printk(KERN_WARNING "ata: failed to parse force parameter \"%s\" (%s)\n", text, reason);
      continue;
    }
    if (ent.port == -1) {
      ent.port = last_port;
      ent.device = last_device;
    }
    last_port = ent.port;
    last_device = ent.device;
    ata_force_tbl[ata_force_tbl_size++] = ent;
  }
}

// The last entry for the port with a cable type sets it.
void ata_force_cbl(ata_port* ap) {
  for (u32 i = ata_force_tbl_size; i-- > 0;) {
    const ata_force_ent& fe = ata_force_tbl[i];
    if (!force_port_matches(fe, ap) || !fe.param.cbl) continue;
    ap->cbl = fe.param.cbl;
    ata_port_printk(ap, KERN_NOTICE, "FORCE: cable set to %s\n", fe.param.name);
    return;
  }
}

// The last speed entry for the link wins; link flags accumulate.
void ata_force_link_limits(ata_link* link) {
  bool did_spd = false;
  for (u32 i = ata_force_tbl_size; i-- > 0;) {
    const ata_force_ent& fe = ata_force_tbl[i];
    if (!force_link_matches(fe, link)) continue;
    if (fe.param.spd_limit && !did_spd) {
      link->hw_sata_spd_limit = (1u << fe.param.spd_limit) - 1;
      ata_link_printk(link, KERN_NOTICE, "FORCE: PHY spd limit set to %s\n", fe.param.name);
      did_spd = true;
    }
    if (fe.param.lflags) {
      link->flags |= fe.param.lflags;
      ata_link_printk(link, KERN_NOTICE, "FORCE: link flag 0x%x forced -> 0x%x\n", fe.param.lflags, link->flags);
    }
  }
}

// The last entry for the device with a transfer mode sets that mode: a
// UDMA mode replaces the UDMA mask, an MWDMA mode also leaves no UDMA, a
// PIO mode leaves no DMA at all.
u32 ata_force_xfermask(ata_device* dev, u32 xfer_mask) {
  for (u32 i = ata_force_tbl_size; i-- > 0;) {
    const ata_force_ent& fe = ata_force_tbl[i];
    if (!fe.param.xfer_mask || !force_dev_matches(fe, dev)) continue;
    u32 forced = fe.param.xfer_mask;
    if (forced & ATA_MASK_UDMA) xfer_mask = (xfer_mask & ~ATA_MASK_UDMA) | forced;
    else if (forced & ATA_MASK_MWDMA) xfer_mask = (xfer_mask & ATA_MASK_PIO) | forced;
    else xfer_mask = forced;
    ata_dev_printk(dev, KERN_NOTICE, "FORCE: xfer_mask set to %s\n", fe.param.name);
    return xfer_mask;
  }
  return xfer_mask;
}

// Quirk changes accumulate in the order of the entries.
void ata_force_horkage(ata_device* dev) {
  for (u32 i = 0; i < ata_force_tbl_size; ++i) {
    const ata_force_ent& fe = ata_force_tbl[i];
    if (!force_dev_matches(fe, dev)) continue;
    if ((dev->horkage & fe.param.horkage_on) == fe.param.horkage_on && !(dev->horkage & fe.param.horkage_off)) continue;
    dev->horkage = (dev->horkage | fe.param.horkage_on) & ~fe.param.horkage_off;
    ata_dev_printk(dev, KERN_NOTICE, "FORCE: horkage modified (%s)\n", fe.param.name);
  }
}

}  // namespace zelvo
