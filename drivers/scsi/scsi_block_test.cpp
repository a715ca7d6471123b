// Blocking and quiescing whole targets: every unit of the target (or of
// every target under a host's device) stops and restarts its queue, and is
// unblocked into the state the caller names.
#include <zelvo/blkdev.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "ktest_ram_host.h"

namespace zelvo::ktest {
namespace {

// One block read through the unit's queue, as the midlayer's own commands
// go; the result word.
int read_one(scsi_device* sdev) {
  static u8 buf[512];
  u8 sense[SCSI_SENSE_BUFFERSIZE];
  u8 cdb[10] = {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  int result = -1;
  run_in_thread([&] { result = scsi_execute(sdev, cdb, DMA_FROM_DEVICE, buf, 512, sense, 5 * HZ, 0, 0, nullptr); },
                2000000, tick_once);
  return result;
}

KTEST(scsi_block, targets_are_blocked_and_unblocked_into_the_given_state) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  device* target = &sdev->sdev_target->dev;
  device* host_dev = &host.rh->shost->shost_gendev;
  blkdev_queue* q = sdev->request_queue;
  // Given the target itself or the host above it, with the state after
  // unblocking and whether a read then reaches the unit.
  static const struct {
    bool through_host;
    scsi_device_state after;
    bool reads;
  } rows[] = {
      {false, SDEV_RUNNING, true},
      {true, SDEV_RUNNING, true},
      {true, SDEV_TRANSPORT_OFFLINE, false},
      {false, SDEV_OFFLINE, false},
  };
  for (const auto& r : rows) {
    // Only a running unit can be blocked.
    if (sdev->sdev_state != SDEV_RUNNING) KEXPECT_EQ(scsi_device_set_state(sdev, SDEV_RUNNING), 0);
    device* dev = r.through_host ? host_dev : target;
    scsi_target_block(dev);
    KEXPECT_EQ(sdev->sdev_state, SDEV_BLOCK);
    KEXPECT(blk_queue_stopped(q));
    scsi_target_unblock(dev, r.after);
    KEXPECT_EQ(sdev->sdev_state, r.after);
    KEXPECT(!blk_queue_stopped(q));
    u32 before = host.rh->nr_commands;
    u64 mark = log_mark();
    int result = read_one(sdev);
    KEXPECT_EQ(result == 0, r.reads);
    KEXPECT_EQ(host.rh->nr_commands - before, r.reads ? 1u : 0u);
    if (!r.reads) KEXPECT(strstr(log_since(mark), "rejecting I/O to offline device") != nullptr);
  }
  // An offline unit stays offline when unblocked; a running one is not
  // touched.
  scsi_target_unblock(target, SDEV_RUNNING);
  KEXPECT_EQ(sdev->sdev_state, SDEV_OFFLINE);
  KEXPECT_EQ(scsi_device_set_state(sdev, SDEV_RUNNING), 0);
  scsi_target_unblock(target, SDEV_OFFLINE);
  KEXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);
}

KTEST(scsi_block, a_quiesced_target_still_takes_the_midlayers_commands_and_resumes) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  run_in_thread([&] { scsi_target_quiesce(sdev->sdev_target); }, 2000000, tick_once);
  KEXPECT_EQ(sdev->sdev_state, SDEV_QUIESCE);
  KEXPECT_EQ(read_one(sdev), 0);  // its own commands pass
  scsi_target_resume(sdev->sdev_target);
  KEXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);
  scsi_target_resume(sdev->sdev_target);  // a running unit stays so
  KEXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);
}

}  // namespace
}  // namespace zelvo::ktest
