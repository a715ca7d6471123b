// A device handler attached to the software disk: its sense judgement goes
// before the midlayer's, and its preparation hook may refuse or hold back
// the disk's requests.
#include <zelvo/ktest.h>
#include <zelvo/scsi_dh.h>
#include <zelvo/scsi_host.h>

#include "ktest_ram_host.h"
#include "sd.h"

namespace zelvo::ktest {
namespace {

struct handler_log {
  u32 nr_check_sense = 0;
  u8 sense_key = 0, asc = 0;
  int verdict = DISP_NOT_HANDLED;  // what check_sense answers
  u32 nr_prep = 0;
  u32 defer_first = 0;  // prep_fn holds back this many calls
  int prep_answer = BLKPREP_OK;  // and then answers this
} seen;

int record_check_sense(scsi_device*, scsi_sense_hdr* sshdr) {
  seen.nr_check_sense++;
  seen.sense_key = sshdr->sense_key;
  seen.asc = sshdr->asc;
  return seen.verdict;
}

int record_prep(scsi_device*, request*) {
  return ++seen.nr_prep <= seen.defer_first ? BLKPREP_DEFER : seen.prep_answer;
}

const scsi_device_handler test_handler = {
    .name = "test", .check_sense = record_check_sense, .prep_fn = record_prep};

// The software disk with the handler attached for the test's length.
struct handled_disk {
  ram_host host;
  scsi_dh_data dh{&test_handler};
  handled_disk() {
    seen = {};
    if (host.rh) host.sdev()->scsi_dh_data = &dh;
  }
  ~handled_disk() {
    if (host.rh) host.sdev()->scsi_dh_data = nullptr;
  }
  // One read of the first page: its error, and the commands the disk saw.
  int read(u32* commands) {
    disk_bdev bd(host.disk());
    single_read r;
    u32 before = host.rh->nr_commands;
    run_in_thread([&] {
      r.submit(&bd.bdev, 0);
      driver_wait([&] { return r.res.calls > 0; });
    }, 1000000, tick_once);
    *commands = host.rh->nr_commands - before;
    return r.res.error;
  }
};

// A medium error is final for the midlayer; a handler that wants it
// retried gets the read sent again within its retries.
KTEST(scsi_dh, the_handler_judges_sense_first) {
  static const struct {
    int verdict;
    u32 commands;
  } cases[] = {
      {DISP_NOT_HANDLED, 1},
      {DISP_NEEDS_RETRY, 1 + SD_MAX_RETRIES},
  };
  for (const auto& c : cases) {
    handled_disk disk;
    KASSERT(disk.host.rh != nullptr);
    disk.host.rh->medium_error_lba = 0;
    seen.verdict = c.verdict;
    u32 commands = 0;
    KEXPECT(disk.read(&commands) != 0);
    KEXPECT_EQ(commands, c.commands);
    KEXPECT_EQ(seen.nr_check_sense, c.commands);
    KEXPECT_EQ(seen.sense_key, MEDIUM_ERROR);
    KEXPECT_EQ(seen.asc, 0x11);
  }
}

// The disk's requests pass the handler before they are prepared: a refusal
// fails the read unsent, a deferral holds it until the handler lets it go.
KTEST(scsi_dh, the_handler_prepares_the_disks_requests) {
  static const struct {
    u32 defer_first;
    int answer;
    int error;
    u32 commands;
  } cases[] = {
      {0, BLKPREP_KILL, -EIO, 0},
      {3, BLKPREP_OK, 0, 1},
  };
  for (const auto& c : cases) {
    handled_disk disk;
    KASSERT(disk.host.rh != nullptr);
    seen.defer_first = c.defer_first;
    seen.prep_answer = c.answer;
    u32 commands = 0;
    KEXPECT_EQ(disk.read(&commands), c.error);
    KEXPECT_EQ(commands, c.commands);
    KEXPECT(seen.nr_prep >= c.defer_first + 1);
  }
}

}  // namespace
}  // namespace zelvo::ktest
