// The libata.force option: its parsing (inherited ports, value prefixes,
// the refused entries) and what its entries force on ports, links and
// devices, down to a drive on the board configured for the forced mode.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/moduleparam.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

namespace {

// Sets the option as the command line would and parses it; the log of it.
const char* force(const char* value) {
  static char line[128];
  snprintf(line, sizeof line, "libata.force=%s", value);
  u64 mark = log_mark();
  parse_args("Booting kernel", line, builtin_params_start(), builtin_params_count(), -1, -1,
             [](char*, char*, const char*) { return 0; });
  ata_parse_force_param();
  return log_since(mark);
}

// Port print_id with a device on its host link, enough for the matching.
struct force_fixture {
  ata_port& ap = *static_cast<ata_port*>(kzalloc(sizeof(ata_port), GFP_KERNEL));
  ata_device* dev = &ap.link.device[0];
  explicit force_fixture(u32 print_id) {
    ap.print_id = print_id;
    ap.link.ap = &ap;
    ap.link.hw_sata_spd_limit = ~0u;
    dev->link = &ap.link;
    dev->dev_class = ATA_DEV_ATA;
  }
  ~force_fixture() { kfree(&ap); }
};

constexpr u32 ALL_MODES = ATA_MASK_PIO | ATA_MASK_MWDMA | ATA_MASK_UDMA;
constexpr u32 UDMA(u32 n) { return 1u << (ATA_SHIFT_UDMA + n); }
constexpr u32 MWDMA(u32 n) { return 1u << (ATA_SHIFT_MWDMA + n); }
constexpr u32 PIO(u32 n) { return 1u << (ATA_SHIFT_PIO + n); }

}  // namespace

KTEST(ata_force, bad_entries_are_reported_and_skipped) {
  struct {
    const char* option;
    const char* line;  // the warning, or null for none
  } rows[] = {
      {"udma", "ata: failed to parse force parameter \"udma\" (ambigious value)"},
      {"udma/1", "ata: failed to parse force parameter \"udma/1\" (ambigious value)"},
      {":noncq", "ata: failed to parse force parameter \"\" (invalid port/link)"},
      {"2.x:noncq", "ata: failed to parse force parameter \"2\" (invalid device)"},
      {"1.:noncq", "ata: failed to parse force parameter \"1\" (invalid device)"},
      {"x:noncq", "ata: failed to parse force parameter \"x\" (invalid port/link)"},
      {"1:turbo", "ata: failed to parse force parameter \"1\" (unknown value)"},
      {"noncq,,ncq", "ata: failed to parse force parameter \"\" (ambigious value)"},
      {"1:", "ata: failed to parse force parameter \"1\" (ambigious value)"},
      {"", nullptr},
      {" 1 : NONCQ , udma1 ", nullptr},  // blanks and case do not matter; exact names beat prefixes
  };
  for (auto& r : rows) {
    const char* log = force(r.option);
    if (r.line ? !strstr(log, r.line) : strstr(log, "failed to parse") != nullptr)
      KEXPECT_STREQ(log, r.line ? r.line : "");
  }
  // A refused entry leaves the ones around it in force.
  force("1:noncq,udma,2:ncq");
  force_fixture p1(1), p2(2);
  p2.dev->horkage = HORK_NONCQ;
  ata_force_horkage(p1.dev);
  ata_force_horkage(p2.dev);
  KEXPECT_EQ(p1.dev->horkage, HORK_NONCQ);
  KEXPECT_EQ(p2.dev->horkage, 0u);
  force("");
}

// The mode is set to the forced one, not merely capped by it.
KTEST(ata_force, transfer_mode_entries_set_the_mode) {
  struct {
    const char* option;
    u32 print_id, devno, before, after;
  } rows[] = {
      {"1.00:udma/100", 1, 0, ALL_MODES, (ALL_MODES & ~ATA_MASK_UDMA) | UDMA(5)},
      {"1.15:udma/100", 1, 0, ALL_MODES, (ALL_MODES & ~ATA_MASK_UDMA) | UDMA(5)},  // the host link's other name
      {"1.01:udma/100", 1, 0, ALL_MODES, ALL_MODES},                             // another device
      {"2:udma/100", 1, 0, ALL_MODES, ALL_MODES},                                // another port
      // A faster mode than the cable rules left is set all the same.
      {"udma6", 1, 0, ATA_MASK_PIO | UDMA(2) | UDMA(1), ATA_MASK_PIO | UDMA(6)},
      {"1:mwdma2", 1, 0, ALL_MODES, ATA_MASK_PIO | MWDMA(2)},
      {"pio3", 1, 0, ALL_MODES, PIO(3)},
      {"1:pio3,udma33", 1, 0, ALL_MODES, (ALL_MODES & ~ATA_MASK_UDMA) | UDMA(2)},  // the last entry wins
      {"1:noncq", 1, 0, ALL_MODES, ALL_MODES},
  };
  for (auto& r : rows) {
    force(r.option);
    force_fixture f(r.print_id);
    f.dev->devno = r.devno;
    u64 mark = log_mark();
    KEXPECT_EQ(ata_force_xfermask(f.dev, r.before), r.after);
    bool logged = strstr(log_since(mark), "FORCE: xfer_mask set to") != nullptr;
    KEXPECT_EQ(logged, r.after != r.before);
  }
  force("");
}

KTEST(ata_force, link_speed_flags_and_cable) {
  // Later entries inherit port 1; the speed of the last entry wins while
  // link flags accumulate, one message per entry (the last first).
  KEXPECT_STREQ(force("1:1.5Gbps,3.0,1:norst,1:rstonce,80c"), "");
  force_fixture p1(1), p2(2);
  u64 mark = log_mark();
  ata_force_link_limits(&p1.ap.link);
  ata_force_link_limits(&p2.ap.link);
  ata_force_cbl(&p1.ap);
  ata_force_cbl(&p2.ap);
  const char* log = log_since(mark);
  KEXPECT_EQ(p1.ap.link.hw_sata_spd_limit, 3u);
  KEXPECT_EQ(p1.ap.link.flags, ATA_LFLAG_NO_HRST | ATA_LFLAG_NO_SRST | ATA_LFLAG_RST_ONCE);
  KEXPECT_EQ(p1.ap.cbl, static_cast<u32>(ATA_CBL_PATA80));
  KEXPECT_EQ(p2.ap.link.hw_sata_spd_limit, ~0u);
  KEXPECT_EQ(p2.ap.cbl, static_cast<u32>(ATA_CBL_NONE));
  const char* const lines[] = {"ata1: FORCE: PHY spd limit set to 3.0Gbps", "ata1: FORCE: link flag 0x200 forced -> 0x200",
                           "ata1: FORCE: link flag 0x6 forced -> 0x206", "ata1: FORCE: cable set to 80c"};
  for (const char* line : lines) {
    if (!strstr(log, line)) KEXPECT_STREQ(log, line);
  }
  // A value alone applies to every port.
  force("1.5");
  force_fixture any(7);
  ata_force_link_limits(&any.ap.link);
  KEXPECT_EQ(any.ap.link.hw_sata_spd_limit, 1u);
  force("");
}

// A drive on the board is configured for the forced mode.
KTEST(ata_force, drive_runs_in_the_forced_mode) {
  force("mwdma2");
  u64 mark = log_mark();
  {
    sata_rig rig("port=0 sectors=8192");
    KASSERT(rig.dev(0) != nullptr);
    KEXPECT_EQ(rig.dev(0)->xfer_mode, static_cast<u8>(XFER_MW_DMA_2));
    KEXPECT_EQ(rig.dev(0)->udma_mask, 0u);
  }
  const char* log = log_since(mark);
  if (!strstr(log, "configured for MWDMA2")) KEXPECT_STREQ(log, "configured for MWDMA2");
  force("");
}

// The library's exit takes down what its start-up made (transport, SFF
// work queue, force table), so that a second start-up makes them anew and
// reads the option again; a drive then comes up on a host as before.
KTEST(ata_force, library_exit_and_start_up_again) {
  sata_stack_up();
  force("1:pio3");
  force_fixture f(1);
  KEXPECT_EQ(ata_force_xfermask(f.dev, ALL_MODES), PIO(3));
  run_in_thread([] { ata_exit(); }, 1000000, tick_once);
  KEXPECT(ata_scsi_transport_template == nullptr);
  KEXPECT_EQ(ata_force_xfermask(f.dev, ALL_MODES), ALL_MODES);
  // A second exit finds nothing to do.
  run_in_thread([] { ata_exit(); }, 1000000, tick_once);
  int rc = -1;
  run_in_thread([&] { rc = ata_init(); }, 1000000, tick_once);
  KEXPECT_EQ(rc, 0);
  KEXPECT(ata_scsi_transport_template != nullptr);
  KEXPECT_EQ(ata_force_xfermask(f.dev, ALL_MODES), PIO(3));
  force("");
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  KEXPECT(rig.port(0)->scsi_host->transportt == ata_scsi_transport_template);
}

}  // namespace zelvo::ktest
