// The reset engine on the SoC SATA port with a drive that does not come
// out of its resets (busy, no signature): each attempt waits out its own
// deadline (10, 10, 35 and 5 seconds), the link speed comes down before
// the last one, and after the fourth the port gives up and the disk is
// disabled; a drive that answers the third attempt is kept.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"
#include "sata_vodedav.h"

namespace zelvo::ktest {

namespace {

// Asks the error handler for a reset of the port's link and waits for the
// run to end; the virtual seconds it took.
u32 reset_link_and_wait(ata_port* ap) {
  u32 start = 0, end = 0;
  run_in_thread(
      [&] {
        start = jiffies;
        u32 flags = spin_lock_irqsave(ap->lock);
        ap->link.eh_info.action |= ATA_EH_RESET;
        ata_port_schedule_eh(ap);
        spin_unlock_irqrestore(ap->lock, flags);
        ata_port_wait_eh(ap);
        end = jiffies;
      },
      20000000, tick_once);
  return (end - start) / HZ;
}

int count_of(const char* log, const char* text) {
  int n = 0;
  for (const char* at = strstr(log, text); at; at = strstr(at + 1, text)) n++;
  return n;
}

}  // namespace

KTEST(ata_eh_reset, attempts_wait_their_deadlines_then_give_up_or_succeed) {
  struct {
    const char* fault;
    int attempts;      // "hard resetting link" lines
    u32 min_s, max_s;  // how long the run took
    bool speed_down, gives_up;
  } rows[] = {
      // Never answers: 10 + 10 + 35 + 5 seconds, then no fifth attempt.
      {"reset_busy=1000", 4, 60, 62, true, true},
      // Answers the third attempt, after the first two deadlines.
      {"reset_busy=2", 3, 20, 22, false, false},
      // Answers the first: no waiting at all.
      {"reset_busy=0", 1, 0, 2, false, false},
  };
  for (auto& r : rows) {
    sata_rig rig("port=0 sectors=8192");
    KASSERT(rig.sdev(0) != nullptr);
    ata_port* ap = rig.port(0);
    KASSERT_EQ(zs_ktest_sata_fault(0, r.fault), 0);
    u64 mark = log_mark();
    u32 took = reset_link_and_wait(ap);
    const char* log = log_since(mark);
    bool ok = KEXPECT_EQ(count_of(log, "hard resetting link"), r.attempts);
    ok &= KEXPECT(took >= r.min_s && took <= r.max_s);
    ok &= KEXPECT_EQ(strstr(log, "limiting SATA link speed") != nullptr, r.speed_down);
    ok &= KEXPECT_EQ(strstr(log, "reset failed, giving up") != nullptr, r.gives_up);
    ok &= KEXPECT_EQ(ata_dev_enabled(rig.dev(0)), !r.gives_up);
    // The speed comes down before the last attempt, not after it.
    const char* limited = strstr(log, "limiting SATA link speed");
    if (limited) ok &= KEXPECT_EQ(count_of(limited, "hard resetting link"), 1);
    if (!ok) KEXPECT_STREQ(log, r.fault);
    KEXPECT(!(ap->pflags & ATA_PFLAG_RESETTING));
    KEXPECT(!(ap->pflags & ATA_PFLAG_FROZEN));
  }
}

}  // namespace zelvo::ktest

namespace zelvo::ktest {

// A PHY held in COMRESET that drops the writes releasing it: the resume
// writes SControl again until it reads back, up to five times; a link it
// cannot release is reported and left for the reset to find offline.
KTEST(sata_link, resume_writes_scontrol_until_it_sticks) {
  struct {
    const char* fault;
    const char* message;  // null: none
    bool online;
  } rows[] = {
      {"scontrol_stuck=0", nullptr, true},
      {"scontrol_stuck=2", "link resume succeeded after 2 retries", true},
      {"scontrol_stuck=4", "link resume succeeded after 4 retries", true},
      {"scontrol_stuck=5", "failed to resume link (SControl 301)", false},
  };
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.sdev(0) != nullptr);
  ata_link* link = &rig.port(0)->link;
  for (auto& r : rows) {
    KASSERT_EQ(zs_ktest_sata_fault(0, r.fault), 0);
    u64 mark = log_mark();
    int rc = -1;
    u32 scontrol = 0;
    bool online = false;
    run_in_thread(
        [&] {
          // COMRESET held, as the hard reset leaves it for the resume.
          sata_scr_write(link, SCR_CONTROL, 0x301);
          rc = sata_link_resume(link, sata_deb_timing_normal, ata_deadline(jiffies, 10000));
          sata_scr_read(link, SCR_CONTROL, &scontrol);
          online = ata_link_online(link);
        },
        4000000, tick_once);
    const char* log = log_since(mark);
    KEXPECT_EQ(rc, 0);
    KEXPECT_EQ(online, r.online);
    KEXPECT_EQ(scontrol & 0xF0F, r.online ? 0x300u : 0x301u);
    if (r.message) KEXPECT(strstr(log, r.message) != nullptr);
    else KEXPECT_STREQ(log, "");
  }
  // Released again, the disk serves on.
  KASSERT_EQ(zs_ktest_sata_fault(0, "scontrol_stuck=0"), 0);
  run_in_thread([&] { sata_link_resume(link, sata_deb_timing_normal, ata_deadline(jiffies, 10000)); }, 4000000,
                tick_once);
  static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
  KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
}

}  // namespace zelvo::ktest

namespace zelvo::ktest {

// The diagnostic code a drive leaves in the error register after a reset
// decides its class: 1 passed; 0x81 on device 0 blames only device 1; 0
// failed but the drive may work (it is kept, marked); anything else means
// nothing usable answered and the disk goes.
KTEST(ata_sff, the_diagnostic_code_after_a_reset_classifies_the_drive) {
  struct {
    const char* fault;
    bool enabled, marked;
  } rows[] = {
      {"diag=1", true, false},
      {"diag=0x81", true, false},
      {"diag=0", true, true},
      {"diag=5", false, false},
  };
  for (auto& r : rows) {
    sata_rig rig("port=0 sectors=8192");
    KASSERT(rig.sdev(0) != nullptr);
    KASSERT_EQ(zs_ktest_sata_fault(0, r.fault), 0);
    u64 mark = log_mark();
    reset_link_and_wait(rig.port(0));
    bool ok = KEXPECT_EQ(ata_dev_enabled(rig.dev(0)), r.enabled);
    ok &= KEXPECT_EQ((rig.dev(0)->horkage & HORK_DIAGNOSTIC) != 0, r.marked);
    if (!ok) KEXPECT_STREQ(log_since(mark), r.fault);
    KASSERT_EQ(zs_ktest_sata_fault(0, "diag=1"), 0);
  }
}

// A drive on the port keeps what is written to its count and LBA-low
// registers: it is present.
KTEST(ata_sff, a_drive_is_present_where_its_registers_read_back) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.port(0) != nullptr);
  ata_port* ap = rig.port(0);
  bool present = false;
  run_in_thread([&] { present = ata_devchk(ap, 0); }, 100000, tick_once);
  KEXPECT(present);
}

// A link whose PHY never settles at 3 Gb/s makes the debounce give up with
// -EPIPE: the speed comes down right after that attempt, not only before
// the last one, and the second attempt finds the disk at 1.5 Gb/s. A link
// that settles needs no second attempt.
KTEST(ata_eh_reset, an_unsettled_link_is_slowed_before_the_next_attempt) {
  struct {
    int s2;
    const char* drive;
    bool epipe;  // the first attempt fails with -EPIPE
    const char* link;
  } rows[] = {
      {1, "port=0 sectors=8192 flaky_3g=1", true, "SATA link up 1.5 Gbps"},
      {0, "port=0 sectors=8192 flaky_3g=1", false, "SATA link up 1.5 Gbps"},
      {1, "port=0 sectors=8192", false, "SATA link up 3.0 Gbps"},
  };
  for (auto& r : rows) {
    sata_vodedav_s2 = r.s2;
    u64 mark = log_mark();
    sata_rig rig(r.drive);
    const char* log = log_since(mark);
    bool ok = KEXPECT(rig.sdev(0) != nullptr);
    ok &= KEXPECT_EQ(count_of(log, "COMRESET failed (errno=-32)"), r.epipe ? 1 : 0);
    ok &= KEXPECT_EQ(count_of(log, "reset failed (errno=-32), retrying"), r.epipe ? 1 : 0);
    ok &= KEXPECT(strstr(log, r.link) != nullptr);
    // The limit is set between the failed attempt and the next, which
    // brings the link up; there is no third.
    const char* limited = strstr(log, "limiting SATA link speed to 1.5 Gbps");
    ok &= KEXPECT_EQ(limited != nullptr, r.epipe);
    if (limited) {
      ok &= KEXPECT(strstr(limited, r.link) != nullptr);
      ok &= KEXPECT_EQ(count_of(limited, "COMRESET failed"), 0);
    }
    if (!ok) KEXPECT_STREQ(log, r.drive);
    if (rig.sdev(0)) {
      static u8 buf[4096], sb[SCSI_SENSE_BUFFERSIZE];
      KEXPECT_EQ(read_blocks(rig.sdev(0), 16, 8, buf, sb, 0), 0);
    }
  }
  sata_vodedav_s2 = 0;
}

// A driver that slowed its link gives the link back, when it lets the port
// go, with the limits it found there: the next driver brings the same
// drive up at full speed again.
KTEST(ata_eh_reset, an_unloaded_port_gives_back_the_link_speed_it_found) {
  sata_vodedav_s2 = 1;
  sata_rig rig("port=0 sectors=8192");
  ata_port* ap = rig.port(0);
  KASSERT(ap != nullptr);
  u64 mark = log_mark();
  KEXPECT_EQ(sata_down_spd_limit(&ap->link, 0), 0);
  reset_link_and_wait(ap);
  bool ok = KEXPECT(strstr(log_since(mark), "SATA link up 1.5 Gbps") != nullptr);
  mark = log_mark();
  run_in_thread([] { tarn_sata_exit(); }, 2000000, tick_once);
  run_in_thread([] {
    tarn_sata_init();
    async_synchronize_full();
  }, 2000000, tick_once);
  ok &= KEXPECT(rig.sdev(0) != nullptr);
  ok &= KEXPECT(strstr(log_since(mark), "SATA link up 3.0 Gbps") != nullptr);
  if (!ok) KEXPECT_STREQ(log_since(mark), "");
  sata_vodedav_s2 = 0;
}

}  // namespace zelvo::ktest
