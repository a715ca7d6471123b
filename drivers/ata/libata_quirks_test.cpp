// The quirk table: its patterns over model and firmware strings, and what
// the quirks change for a drive the board's model presents.
#include <zelvo/blkdev.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/moduleparam.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"
#include "sata_vodedav.h"

namespace zelvo::ktest {

namespace {

// IDENTIFY strings as a drive reports them: two characters a word, the
// first in the high byte, blank padded.
void put_id_string(u16* id, u32 word, u32 len, const char* s) {
  u32 n = static_cast<u32>(strlen(s));
  for (u32 i = 0; i < len; i += 2) {
    u8 hi = i < n ? static_cast<u8>(s[i]) : ' ', lo = i + 1 < n ? static_cast<u8>(s[i + 1]) : ' ';
    id[word + i / 2] = static_cast<u16>(hi << 8 | lo);
  }
}

}  // namespace

KTEST(ata_quirks, patterns_match_models_and_firmware) {
  struct { const char* text; const char* pattern; int match; } globs[] = {
      {"SD15", "SD1[5-9]", 1}, {"SD19", "SD1[5-9]", 1}, {"SD1-", "SD1[5-9]", 1}, {"SD14", "SD1[5-9]", 0},
      {"SD1", "SD1[5-9]", 0},  {"a", "[]", 0},           {"a", "[a", 0},         {"abc", "a?c", 1},
      {"ab", "a?c", 0},        {"a", "a?", 0},           {"abc", "a*", 1},       {"a", "a*", 1},
      {"axbc", "a*bc", 1},     {"axbd", "a*bc", 0},      {"", "*", 1},           {"ab", "a", 0},
      {"a", "ab", 0},          {"B", "[a-c]", 0},        {"b", "[xa-cy]", 1},    {"y", "[xa-cy]", 1},
  };
  for (auto& g : globs) {
    if ((glob_match(g.text, g.pattern) == 0) != (g.match == 1)) KEXPECT_STREQ(g.text, g.pattern);
  }
  struct { const char* model; const char* fw; u32 horkage; } drives[] = {
      {"Maxtor 6L080L4", "BANC1G10", HORK_NONCQ},
      {"Maxtor 6L080L4", "XANC1G10", 0},
      {"ST3640623AS", "SD15", HORK_NONCQ | HORK_FIRMWARE_WARN},
      {"ST3640623AS", "SD1-", HORK_NONCQ | HORK_FIRMWARE_WARN},
      {"ST3640523AS", "SD15", 0},
      {"ST3640623AS", "SD14", 0},
      {"CRD-8480B", "1.0", HORK_NODMA},
      {"WDC AC32100H", "24.09P07", HORK_NODMA},
      {"WDC AC32100H", "24.09P08", 0},
      {"Config  Disk", "1.0", HORK_DISABLE},  // inner blanks are part of the name
      {"ZELVO SIM DISK", "1.0", 0},
  };
  static ata_device dev;
  for (auto& d : drives) {
    memset(dev.id, 0, sizeof dev.id);
    put_id_string(dev.id, ATA_ID_PROD, ATA_ID_PROD_LEN, d.model);  // trailing blanks are not compared
    put_id_string(dev.id, ATA_ID_FW_REV, ATA_ID_FW_REV_LEN, d.fw);
    if (ata_dev_blacklisted(&dev) != d.horkage) KEXPECT_STREQ(d.model, d.fw);
  }
}

// What a quirk changes for a drive on the board.
KTEST(ata_quirks, quirks_shape_the_probed_drive) {
  struct {
    int s2;
    const char* drive;
    const char* line;  // in the boot messages
    bool disk;         // an sd device follows
    u8 xfer_mode;
    u32 max_sectors;
  } rows[] = {
      {0, "port=0 model=\"Config  Disk\"", "unsupported device, disabling", false, 0, 0},
      {0, "port=0 model=\"SanDisk SDP3B\"", "device is on DMA blacklist, disabling DMA", true, 0x0C, 65535},
      {0, "port=0 model=\"TORiSAN DVD-ROM DRD-N216\"", "configured for UDMA/133", true, 0x46, 128},
      {0, "port=0 model=\"Slimtype DVD A  DS8A8SH\" lba48=0", "configured for UDMA/133", true, 0x46, 65535},
      {1, "port=0 model=\"WD My Book\"", "applying link speed limit horkage to 1.5 Gbps", true, 0x46, 65535},
      {0, "port=0 model=ST31500341AS firmware=SD17",
       "WARNING: device requires firmware update to be fully functional", true, 0x46, 65535},
  };
  for (auto& r : rows) {
    sata_vodedav_s2 = r.s2;
    u64 mark = log_mark();
    sata_rig rig(r.drive);
    const char* log = log_since(mark);
    if (!strstr(log, r.line)) KEXPECT_STREQ(log, r.line);
    KEXPECT_EQ(rig.sdev(0) != nullptr, r.disk);
    if (!r.disk || !rig.sdev(0)) continue;
    KEXPECT_EQ(rig.dev(0)->xfer_mode, r.xfer_mode);
    KEXPECT_EQ(rig.dev(0)->max_sectors, r.max_sectors);
    KEXPECT_EQ(queue_max_hw_sectors(rig.sdev(0)->request_queue), r.max_sectors);
    // The limited link comes up again at 1.5 Gbps and stays there.
    if (r.s2) KEXPECT(strstr(strstr(log, r.line), "SATA link up 1.5 Gbps") != nullptr);
  }
  sata_vodedav_s2 = 0;
}

// libata.force adds and removes quirks in the order of its entries.
KTEST(ata_quirks, force_option_changes_quirks_in_order) {
  auto force = [](const char* value) {
    static char line[64];
    snprintf(line, sizeof line, "libata.force=%s", value);
    parse_args("Booting kernel", line, builtin_params_start(), builtin_params_count(), -1, -1,
               [](char*, char*, const char*) { return 0; });
    ata_parse_force_param();
  };
  struct { const char* force; const char* model; u32 horkage; const char* line; } rows[] = {
      {"noncq", "ZELVO SIM DISK", HORK_NONCQ, "FORCE: horkage modified (noncq)"},
      {"ncq", "\"Maxtor 6L080L4\" firmware=BANC1G10", 0, "FORCE: horkage modified (ncq)"},
      {"noncq,ncq", "ZELVO SIM DISK", 0, "FORCE: horkage modified (ncq)"},
      {"999:noncq", "ZELVO SIM DISK", 0, "configured for"},  // another port
  };
  for (auto& r : rows) {
    force(r.force);
    char drive[96];
    snprintf(drive, sizeof drive, "port=0 model=%s%s", r.model[0] == '"' ? "" : "\"", r.model);
    if (r.model[0] != '"') strlcat(drive, "\"", sizeof drive);
    u64 mark = log_mark();
    sata_rig rig(drive);
    const char* log = log_since(mark);
    if (!strstr(log, r.line)) KEXPECT_STREQ(log, r.line);
    KASSERT(rig.dev(0) != nullptr);
    KEXPECT_EQ(rig.dev(0)->horkage & HORK_NONCQ, r.horkage);
  }
  force("");
}

}  // namespace zelvo::ktest
