// Finding a target's LUNs: the sequential scan and its limits, REPORT LUNS
// (its answer cut, its buffer grown, its failure), and the INQUIRY answers
// that say "no unit here", on a host whose one target answers per LUN from
// a table.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/scsi_devinfo.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "ktest_scsi.h"
#include "scsi_priv.h"

namespace zelvo::ktest {
namespace {

constexpr u32 NR_LUNS = 32;
constexpr u8 ABSENT = 0xFF;    // no answer at all at this LUN
constexpr u8 PQ3 = 0x7F;       // qualifier 3: the target has no unit here
constexpr u8 PQ1_NONE = 0x3F;  // qualifier 1, no device type
constexpr u8 PROCESSOR = 0x03; // a unit no upper driver but sg takes

struct lun_target {
  u8 byte0[NR_LUNS];  // INQUIRY byte 0 per LUN, or ABSENT
  u8 version = 2;     // INQUIRY byte 2: 2 is SCSI-2, 4 SPC-2
  bool removable = false;
  const char* model = "LUN TARGET      ";
  u32 inquiry_limit = 255;  // longer INQUIRYs are refused
  const u8* report = nullptr;  // the REPORT LUNS answer; null refuses the command
  u32 report_len = 0;
  // What the target saw.
  u32 nr_report = 0;
  u32 last_report_alloc = 0;
  u32 nr_inquiry[NR_LUNS] = {};
  u8 mode_sense[6] = {};  // the last MODE SENSE(6) CDB
};

lun_target* target_of(scsi_cmnd* cmd) { return *static_cast<lun_target**>(shost_priv(cmd->device->host)); }

void refuse(scsi_cmnd* cmd) {
  memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  cmd->sense_buffer[0] = 0x70;
  cmd->sense_buffer[2] = ILLEGAL_REQUEST;
  cmd->sense_buffer[7] = 10;
  cmd->sense_buffer[12] = 0x24;
  cmd->result = SAM_STAT_CHECK_CONDITION;
}

void answer(scsi_cmnd* cmd, const u8* data, u32 len) {
  u32 n = min(len, scsi_bufflen(cmd));
  scsi_sg_copy_from_buffer(cmd, data, n, 0);
  scsi_set_resid(cmd, static_cast<s32>(scsi_bufflen(cmd) - n));
}

void inquiry(lun_target* t, scsi_cmnd* cmd, u32 lun) {
  if (cmd->cmnd[1] & 0x01) return refuse(cmd);  // no VPD pages
  t->nr_inquiry[lun]++;
  if (cmd->cmnd[4] > t->inquiry_limit) return refuse(cmd);
  u8 buf[96] = {};
  buf[0] = t->byte0[lun];
  buf[1] = t->removable ? 0x80 : 0;
  buf[2] = t->version;
  buf[3] = 2;
  buf[4] = sizeof buf - 5;
  memcpy(buf + 8, "ZELVO   ", 8);
  memcpy(buf + 16, t->model, 16);
  memcpy(buf + 32, "0001", 4);
  answer(cmd, buf, sizeof buf);
}

int lun_queuecommand(scsi_host*, scsi_cmnd* cmd) {
  lun_target* t = target_of(cmd);
  u32 lun = cmd->device->lun;
  cmd->result = 0;
  if (lun >= NR_LUNS || t->byte0[lun] == ABSENT) {
    // REPORT LUNS goes to LUN 0 whether or not a unit is there.
    if (!(lun == 0 && cmd->cmnd[0] == REPORT_LUNS)) cmd->result = u32(HB_NO_CONNECT) << 16;
  }
  if (!cmd->result) {
    switch (cmd->cmnd[0]) {
      case INQUIRY: inquiry(t, cmd, lun); break;
      case REPORT_LUNS:
        t->nr_report++;
        t->last_report_alloc = u32(cmd->cmnd[6]) << 24 | u32(cmd->cmnd[7]) << 16 | u32(cmd->cmnd[8]) << 8 | cmd->cmnd[9];
        if (t->report) answer(cmd, t->report, t->report_len);
        else refuse(cmd);
        break;
      case MODE_SENSE: memcpy(t->mode_sense, cmd->cmnd, 6); break;
      default: break;
    }
  }
  cmd->scsi_done(cmd);
  return 0;
}

const scsi_host_template lun_template = {
    .name = "lun_scan",
    .queuecommand = lun_queuecommand,
    .proc_name = "lun_scan",
    .can_queue = 4,
    .this_id = 7,
    .sg_tablesize = 16,
    .cmd_per_lun = 1,
    .skip_settle_delay = 1,
};

// A host with the target at id 0, scanned as it is added.
struct lun_host {
  scsi_host* shost = nullptr;
  explicit lun_host(lun_target* t, u32 max_lun = 8) {
    scsi_up();
    run_in_thread(
        [&] {
          shost = scsi_host_alloc(&lun_template, sizeof(lun_target*));
          *static_cast<lun_target**>(shost_priv(shost)) = t;
          shost->max_id = 1;
          shost->max_lun = max_lun;
          if (scsi_add_host(shost, nullptr)) {
            scsi_host_put(shost);
            shost = nullptr;
            return;
          }
          scsi_scan_host(shost);
        },
        1000000, tick_once);
  }
  ~lun_host() {
    if (!shost) return;
    run_in_thread(
        [&] {
          scsi_remove_host(shost);
          scsi_host_put(shost);
        },
        1000000, tick_once);
  }
  // The LUNs with a unit, as a bit mask.
  u32 units() const {
    u32 mask = 0;
    for (u32 lun = 0; lun < NR_LUNS; ++lun) {
      scsi_device* sdev = __scsi_device_lookup(shost, 0, 0, lun);
      if (sdev && sdev->sdev_state != SDEV_DEL) mask |= 1u << lun;
    }
    return mask;
  }
};

void fill(lun_target& t, u8 byte0) { memset(t.byte0, byte0, sizeof t.byte0); }

// A parameter set for one test and put back after it.
struct param_guard {
  u32* var;
  u32 saved;
  param_guard(u32* v, u32 value) : var(v), saved(*v) { *v = value; }
  ~param_guard() { *var = saved; }
};

KTEST(scsi_scan, sequential_scan_limits) {
  // LUNs 0-2 and 4-7 answer; LUN 3 holds the given "no unit" answer.
  struct {
    const char* what;
    u32 max_luns;
    u32 host_max_lun;
    u8 version;
    u32 quirks;
    u8 lun3;
    u32 units;
  } cases[] = {
      {"default parameter: LUN 0 only", 1, 8, 2, 0, PQ3, 0x1},
      {"stops at qualifier 3", 8, 8, 2, 0, PQ3, 0x7},
      {"stops at qualifier 1 without a type", 8, 8, 2, 0, PQ1_NONE, 0x7},
      {"stops where nobody answers", 8, 8, 2, 0, ABSENT, 0x7},
      {"the host's max_lun bounds it", 8, 2, 2, 0, PQ3, 0x3},
      {"sparse LUNs go on past a gap", 1, 8, 2, BLIST_SPARSE_LUNS, PQ3, 0xF7},
      {"sparse LUNs stay below 8 on SCSI-2", 1, 16, 2, BLIST_SPARSE_LUNS, PQ3, 0xF7},
      {"LUNs past 7 on SCSI-2 by quirk", 1, 10, 2, BLIST_SPARSE_LUNS | BLIST_LUNS_PAST_7, PQ3, 0x3F7},
      {"scan-all LUNs ignores the parameter", 1, 8, 2, BLIST_SCAN_ALL_LUNS, PROCESSOR, 0xFF},
      {"LUNs below 5", 8, 8, 2, BLIST_SCAN_ALL_LUNS | BLIST_LUNS_BELOW_5, PROCESSOR, 0x1F},
      // SCSI-1 targets are never asked for their LUN list.
      {"SCSI-1", 4, 8, 1, 0, PROCESSOR, 0xF},
  };
  for (auto& c : cases) {
    param_guard luns(&max_scsi_luns, c.max_luns);
    const char* model = "SEQ TARGET      ";
    if (c.quirks) scsi_dev_info_list_add_keyed(0, "ZELVO", "SEQ TARGET", nullptr, c.quirks, SCSI_DEVINFO_GLOBAL);
    lun_target t;
    fill(t, PROCESSOR);
    t.byte0[3] = c.lun3;
    t.version = c.version;
    t.model = model;
    {
      lun_host host(&t, c.host_max_lun);
      KASSERT(host.shost != nullptr);
      if (host.units() != c.units) KEXPECT_STREQ(c.what, "");
      KEXPECT_EQ(host.units(), c.units);
      // SCSI-2 without the quirk: no REPORT LUNS.
      KEXPECT_EQ(t.nr_report, 0u);
    }
    if (c.quirks) scsi_dev_info_list_del_keyed("ZELVO", "SEQ TARGET", SCSI_DEVINFO_GLOBAL);
  }
}

// A REPORT LUNS answer with the given LUNs (in the flat, two-byte form).
struct report {
  u8* data = static_cast<u8*>(kzalloc(8 + 8 * 600, GFP_KERNEL));
  u32 len = 8;
  report() = default;
  report(const report&) = delete;
  report& operator=(const report&) = delete;
  ~report() { kfree(data); }
  void add(u32 lun) {
    u8* e = data + len;
    e[0] = static_cast<u8>(lun >> 8 & 0x3F);
    e[1] = static_cast<u8>(lun);
    len += 8;
  }
  void finish() {
    u32 list = len - 8;
    data[0] = static_cast<u8>(list >> 24);
    data[1] = static_cast<u8>(list >> 16);
    data[2] = static_cast<u8>(list >> 8);
    data[3] = static_cast<u8>(list);
  }
};

KTEST(scsi_scan, report_luns_finds_listed_units) {
  lun_target t;
  fill(t, PROCESSOR);
  t.version = 4;  // SPC-2
  t.byte0[3] = PQ1_NONE;
  report r;
  const u32 listed[] = {0, 2, 3, 5, 6, 20};
  for (u32 lun : listed) r.add(lun);
  r.add(0);
  r.data[r.len - 8 + 4] = 1;  // a LUN of more than two levels
  r.finish();
  t.report = r.data;
  t.report_len = r.len;
  u64 mark = log_mark();
  {
    lun_host host(&t, 8);
    KASSERT(host.shost != nullptr);
    // Listed LUNs with a unit, past the qualifier-1 answer at LUN 3; LUNs
    // the host cannot address are left out.
    KEXPECT_EQ(host.units(), (1u << 0) | (1u << 2) | (1u << 5) | (1u << 6));
    KEXPECT_EQ(t.nr_report, 1u);
    KEXPECT_EQ(t.last_report_alloc, 512u * 8);
    KEXPECT_EQ(t.nr_inquiry[1], 0u);
    KEXPECT_EQ(t.nr_inquiry[20 % NR_LUNS], 0u);
    // A program finds the same units on the bus.
    char names[5][24];
    const char* fmt[5] = {"%u:0:0:0", "%u:0:0:2", "!%u:0:0:3", "%u:0:0:6", "!%u:0:0:20"};
    for (int i = 0; i < 5; ++i) snprintf(names[i], sizeof names[i], fmt[i], host.shost->host_no);
    program_root v;
    program_run run(v.env, "scsi_units", names[0], names[1], names[2], names[3], names[4]);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "scsi: host") && strstr(log, "lun20 has a LUN larger than allowed by the host adapter"));
  KEXPECT(strstr(log, "lun 0x0000000001000000 has a LUN larger than currently supported."));

  // Qualifier 3 at LUN 0: no unit there, but the target is still asked
  // for its list, through a unit made only to carry the command.
  t.byte0[0] = PQ3;
  t.nr_report = 0;
  {
    lun_host host(&t, 8);
    KASSERT(host.shost != nullptr);
    KEXPECT_EQ(host.units(), (1u << 2) | (1u << 5) | (1u << 6));
    KEXPECT_EQ(t.nr_report, 1u);
  }
}

KTEST(scsi_scan, report_luns_that_fails_falls_back_to_sequential) {
  param_guard luns(&max_scsi_luns, 4);
  lun_target t;
  fill(t, PROCESSOR);
  t.version = 5;  // SPC-3
  lun_host host(&t, 8);
  KASSERT(host.shost != nullptr);
  // ILLEGAL REQUEST is a real answer: asked once, then LUNs 1-3 in turn.
  KEXPECT_EQ(t.nr_report, 1u);
  KEXPECT_EQ(host.units(), 0xFu);
}

KTEST(scsi_scan, a_long_lun_list_is_cut_or_read_again_whole) {
  // LUN 0 listed 520 times (each probe finds the unit already there), then LUN 6.
  report r;
  for (int i = 0; i < 520; ++i) r.add(0);
  r.add(6);
  r.finish();
  struct {
    u32 max_report_luns;
    u32 nr_report;
    u32 last_alloc;
    u32 units;
    bool warned;
  } cases[] = {
      {511, 1, 512 * 8, 0x1, true},
      {600, 2, 522 * 8, 0x41, false},
      {515, 2, 516 * 8, 0x1, true},
  };
  for (auto& c : cases) {
    param_guard report_luns(&max_scsi_report_luns, c.max_report_luns);
    lun_target t;
    fill(t, PROCESSOR);
    t.version = 5;
    t.report = r.data;
    t.report_len = r.len;
    u64 mark = log_mark();
    {
      lun_host host(&t, 8);
      KASSERT(host.shost != nullptr);
      KEXPECT_EQ(host.units(), c.units);
      KEXPECT_EQ(t.nr_report, c.nr_report);
      KEXPECT_EQ(t.last_report_alloc, c.last_alloc);
    }
    char warning[120];
    snprintf(warning, sizeof warning, "only %u (max_scsi_report_luns) of 521 luns reported", c.max_report_luns);
    KEXPECT_EQ(strstr(log_since(mark), warning) != nullptr, c.warned);
  }
}

KTEST(scsi_scan, inquiry_longer_than_the_device_takes_is_asked_again_short) {
  // The target claims 96 bytes but refuses every INQUIRY longer than 36.
  lun_target t;
  fill(t, ABSENT);
  t.byte0[0] = PROCESSOR;
  t.inquiry_limit = 36;
  u64 mark = log_mark();
  lun_host host(&t, 1);
  KASSERT(host.shost != nullptr);
  scsi_device* sdev = __scsi_device_lookup(host.shost, 0, 0, 0);
  KASSERT(sdev != nullptr);
  KEXPECT_EQ(sdev->inquiry_len, 36u);
  KEXPECT_EQ(t.nr_inquiry[0], 3u);
  KEXPECT(strstr(log_since(mark), "scsi scan: 96 byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device"));
}

KTEST(scsi_scan, a_floptical_drive_is_unlocked_once_found) {
  scsi_up();  // the device-information list starts empty there: add after it
  scsi_dev_info_list_add_keyed(0, "ZELVO", "FLOPTICAL", nullptr, BLIST_FLOPTICAL_UNLOCK, SCSI_DEVINFO_GLOBAL);
  lun_target t;
  fill(t, ABSENT);
  t.byte0[0] = PROCESSOR;  // removable, so it would be lockable
  t.removable = true;
  t.model = "FLOPTICAL       ";
  u64 mark = log_mark();
  {
    lun_host host(&t, 1);
    KASSERT(host.shost != nullptr);
    scsi_device* sdev = __scsi_device_lookup(host.shost, 0, 0, 0);
    KASSERT(sdev != nullptr);
    KEXPECT_EQ(sdev->lockable, 0u);
    const u8 unlock[6] = {MODE_SENSE, 0, 0x2E, 0, 0x2A, 0};
    KEXPECT_EQ(memcmp(t.mode_sense, unlock, 6), 0);
  }
  KEXPECT(strstr(log_since(mark), "scsi: unlocking floptical drive") != nullptr);
  scsi_dev_info_list_del_keyed("ZELVO", "FLOPTICAL", SCSI_DEVINFO_GLOBAL);
}

KTEST(scsi_scan, selected_scan_with_wild_cards_scans_whole_targets) {
  lun_target t;
  fill(t, PROCESSOR);
  t.version = 5;
  report r;
  r.add(0);
  r.add(4);
  r.finish();
  t.report = r.data;
  t.report_len = r.len;
  lun_host host(&t, 8);
  KASSERT(host.shost != nullptr);
  run_in_thread([&] { scsi_remove_device(__scsi_device_lookup(host.shost, 0, 0, 4)); }, 1000000, tick_once);
  KEXPECT_EQ(host.units(), 0x1u);
  int ret = -1;
  run_in_thread([&] { ret = scsi_scan_host_selected(host.shost, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD); },
                1000000, tick_once);
  KEXPECT_EQ(ret, 0);
  KEXPECT_EQ(host.units(), 0x11u);
  KEXPECT_EQ(scsi_scan_host_selected(host.shost, 0, 0, 8), -EINVAL);
}

// A program writing to the host's "scan" file: an open LUN asks the target
// for its list once and adds what it lists (not every LUN in turn); a
// given LUN is probed alone, listed or not.
KTEST(scsi_scan, a_program_scans_through_the_host_file) {
  lun_target t;
  fill(t, PROCESSOR);
  t.version = 5;
  report r;
  r.add(0);
  r.add(4);
  r.finish();
  t.report = r.data;
  t.report_len = r.len;
  lun_host host(&t, 8);
  KASSERT(host.shost != nullptr);
  run_in_thread([&] { scsi_remove_device(__scsi_device_lookup(host.shost, 0, 0, 4)); }, 1000000, tick_once);
  KEXPECT_EQ(host.units(), 0x1u);
  t.nr_report = 0;
  memset(t.nr_inquiry, 0, sizeof t.nr_inquiry);
  char shost[16], lun4[24];
  snprintf(shost, sizeof shost, "host%u", host.shost->host_no);
  snprintf(lun4, sizeof lun4, "%u:0:0:4", host.shost->host_no);
  {
    program_root v;
    program_run run(v.env, "scsi_units", "-s", shost, "0 0 -\n", lun4);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  KEXPECT_EQ(host.units(), 0x11u);
  KEXPECT_EQ(t.nr_report, 1u);
  for (u32 lun = 1; lun < 8; ++lun) KEXPECT_EQ(t.nr_inquiry[lun] != 0, lun == 4);
  {
    program_root v;
    program_run run(v.env, "scsi_units", "-s", shost, "0x0 0 2");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  KEXPECT_EQ(host.units(), 0x15u);
  KEXPECT_EQ(t.nr_report, 1u);
}

}  // namespace
}  // namespace zelvo::ktest
