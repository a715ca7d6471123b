// Drives known to misbehave, matched by model and firmware patterns, and the
// pattern matcher over their IDENTIFY strings.
#include <zelvo/libata.h>
#include <zelvo/string.h>

#include "libata.h"

namespace zelvo {

namespace {

struct ata_blacklist_entry {
  const char* model_num;
  const char* model_rev;  // null: any firmware
  u32 horkage;
};

// First match wins: longer patterns come before the shorter ones they extend.
const ata_blacklist_entry ata_device_blacklist[] = {
    // DMA transfers hang or corrupt data.
    {"WDC AC11000H", nullptr, HORK_NODMA},
    {"WDC AC22100H", nullptr, HORK_NODMA},
    {"WDC AC32500H", nullptr, HORK_NODMA},
    {"WDC AC33100H", nullptr, HORK_NODMA},
    {"WDC AC31600H", nullptr, HORK_NODMA},
    {"WDC AC32100H", "24.09P07", HORK_NODMA},
    {"WDC AC23200L", "21.10N21", HORK_NODMA},
    {"Compaq CRD-8241B", nullptr, HORK_NODMA},
    {"CRD-8400B", nullptr, HORK_NODMA},
    {"CRD-848[02]B", nullptr, HORK_NODMA},
    {"CRD-84", nullptr, HORK_NODMA},
    {"SanDisk SDP3B", nullptr, HORK_NODMA},
    {"SanDisk SDP3B-64", nullptr, HORK_NODMA},
    {"SANYO CD-ROM CRD", nullptr, HORK_NODMA},
    {"HITACHI CDR-8", nullptr, HORK_NODMA},
    {"HITACHI CDR-8[34]35", nullptr, HORK_NODMA},
    {"Toshiba CD-ROM XM-6202B", nullptr, HORK_NODMA},
    {"TOSHIBA CD-ROM XM-1702BC", nullptr, HORK_NODMA},
    {"CD-532E-A", nullptr, HORK_NODMA},
    {"E-IDE CD-ROM CR-840", nullptr, HORK_NODMA},
    {"CD-ROM Drive/F5A", nullptr, HORK_NODMA},
    {"WPI CDD-820", nullptr, HORK_NODMA},
    {"SAMSUNG CD-ROM SC-148C", nullptr, HORK_NODMA},
    {"SAMSUNG CD-ROM SC", nullptr, HORK_NODMA},
    {"ATAPI CD-ROM DRIVE 40X MAXIMUM", nullptr, HORK_NODMA},
    {"_NEC DV5800A", nullptr, HORK_NODMA},
    {"SAMSUNG CD-ROM SN-124", "N001", HORK_NODMA},
    {"Seagate STT20000A", nullptr, HORK_NODMA},
    {" 2GB ATA Flash Disk", "ADMA428M", HORK_NODMA},
    // A port multiplier's configuration pseudo-disk.
    {"Config  Disk", nullptr, HORK_DISABLE},
    // Commands longer than 128 sectors fail.
    {"TORiSAN DVD-ROM DRD-N216", nullptr, HORK_MAX_SEC_128},
    {"QUANTUM DAT    DAT72-000", nullptr, HORK_ATAPI_MOD16_DMA},
    {"Slimtype DVD A  DS8A8SH", nullptr, HORK_MAX_SEC_LBA48},
    // Queued commands time out or corrupt data.
    {"WDC WD740ADFD-00", nullptr, HORK_NONCQ},
    {"WDC WD740ADFD-00NLR1", nullptr, HORK_NONCQ},
    {"FUJITSU MHT2060BH", nullptr, HORK_NONCQ},
    {"Maxtor *", "BANC*", HORK_NONCQ},
    {"Maxtor 7V300F0", "VA111630", HORK_NONCQ},
    {"ST380817AS", "3.42", HORK_NONCQ},
    {"ST3160023AS", "3.42", HORK_NONCQ},
    {"OCZ CORE_SSD", "02.10104", HORK_NONCQ},
    {"ST31500341AS", "SD1[5-9]", HORK_NONCQ | HORK_FIRMWARE_WARN},
    {"ST31000333AS", "SD1[5-9]", HORK_NONCQ | HORK_FIRMWARE_WARN},
    {"ST3640[36]23AS", "SD1[5-9]", HORK_NONCQ | HORK_FIRMWARE_WARN},
    {"ST3320[68]13AS", "SD1[5-9]", HORK_NONCQ | HORK_FIRMWARE_WARN},
    {"HTS541060G9SA00", "MB3OC60D", HORK_NONCQ},
    {"HTS541080G9SA00", "MB4OC60D", HORK_NONCQ},
    {"HTS541010G9SA00", "MBZOC60D", HORK_NONCQ},
    {"C300-CTFDDAC128MAG", "0001", HORK_NONCQ},
    // The native maximum address commands misbehave.
    {"HDS724040KLSA80", "KFAOA20N", HORK_BROKEN_HPA},
    {"WDC WD3200JD-00KLB0", "WD-WCAMR1130137", HORK_BROKEN_HPA},
    {"WDC WD2500JD-00HBB0", "WD-WMAL71490727", HORK_BROKEN_HPA},
    {"MAXTOR 6L080L4", "A93.0500", HORK_BROKEN_HPA},
    {"OCZ-VERTEX", "1.30", HORK_BROKEN_HPA},
    // The native maximum is reported one sector too high.
    {"ST340823A", nullptr, HORK_HPA_SIZE},
    {"ST320413A", nullptr, HORK_HPA_SIZE},
    {"ST310211A", nullptr, HORK_HPA_SIZE},
    {"QUANTUM FIREBALLlct10 05", "A03.0900", HORK_IVB},
    {"TSSTcorp CDDVDW SH-S202[HJN]", "SB0[01]", HORK_IVB},
    // Bridges that cope with large commands.
    {"MTRON MSP-SATA*", nullptr, HORK_BRIDGE_OK},
    {"BUFFALO HD-QSU2/R5", nullptr, HORK_BRIDGE_OK},
    // The link is unreliable above 1.5 Gbps.
    {"WD My Book", nullptr, HORK_1_5_GBPS},
    {"Seagate FreeAgent GoFlex", nullptr, HORK_1_5_GBPS},
    // SET FEATURES transfer mode confuses these on a SATA link.
    {"PIONEER DVD-RW  DVRTD08", nullptr, HORK_NOSETXFER},
    {"PIONEER DVD-RW  DVRTD08A", nullptr, HORK_NOSETXFER},
    {"PIONEER DVD-RW  DVR-215", nullptr, HORK_NOSETXFER},
    {"PIONEER DVD-RW  DVR-212D", nullptr, HORK_NOSETXFER},
    {"PIONEER DVD-RW  DVR-216D", nullptr, HORK_NOSETXFER},
    {nullptr, nullptr, 0},
};

// One character against a "[...]" set starting after the "["; the set's
// end in *end. A range "a-b" holds a to b and the "-" itself.
bool set_matches(const char* p, char c, const char** end) {
  bool hit = false;
  for (;;) {
    char first = *p++;
    if (!first) return false;  // no closing "]": the pattern ends here
    if (first == ']') break;
    if (*p == '-' && p[1] && p[1] != ']') {
      char last = p[1];
      p += 2;
      hit |= (c >= first && c <= last) || c == '-';
    } else {
      hit |= c == first;
    }
  }
  *end = p;
  return hit;
}

}  // namespace

int glob_match(const char* text, const char* pattern) {
  for (;;) {
    char p = *pattern;
    if (p == '*') {
      ++pattern;
      if (!*pattern) return 0;
      for (;; ++text) {
        if (!glob_match(text, pattern)) return 0;
        if (!*text) return 1;
      }
    }
    if (!p) return *text ? 1 : 0;
    if (!*text) return 1;  // "?", a set or a character never match the end
    if (p == '?') {
      ++pattern;
    } else if (p == '[') {
      if (!set_matches(pattern + 1, *text, &pattern)) return 1;
    } else {
      if (p != *text) return 1;
      ++pattern;
    }
    ++text;
  }
}

u32 ata_dev_blacklisted(const ata_device* dev) {
  u8 model[ATA_ID_PROD_LEN + 1], fw[ATA_ID_FW_REV_LEN + 1];
  ata_id_c_string(dev->id, model, ATA_ID_PROD, sizeof model);
  ata_id_c_string(dev->id, fw, ATA_ID_FW_REV, sizeof fw);
  for (const ata_blacklist_entry* ad = ata_device_blacklist; ad->model_num; ++ad) {
    if (glob_match(reinterpret_cast<const char*>(model), ad->model_num)) continue;
    if (!ad->model_rev || !glob_match(reinterpret_cast<const char*>(fw), ad->model_rev)) return ad->horkage;
  }
  return 0;
}

}  // namespace zelvo
