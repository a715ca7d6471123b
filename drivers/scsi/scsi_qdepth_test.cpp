// A unit's queue depth follows its target: a full task set takes one
// command off every unit of the target, a whole ramp-up period of good
// answers gives one back, and repeated queue-full reports from a driver
// cut the depth to what the target takes.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/scsi_host.h>

#include "ktest_ram_host.h"

namespace zelvo::ktest {
namespace {

// One block read through the unit's queue; the result word.
int read_block(scsi_device* sdev) {
  static u8 buf[512];
  u8 sense[SCSI_SENSE_BUFFERSIZE];
  u8 cdb[10] = {READ_10, 0, 0, 0, 0, 8, 0, 0, 1, 0};
  int result = -1;
  run_in_thread([&] { result = scsi_execute(sdev, cdb, DMA_FROM_DEVICE, buf, 512, sense, 5 * HZ, 3, 0, nullptr); },
                2000000, tick_once);
  return result;
}

// A ramp-up period has passed since the last step either way.
void let_period_pass(scsi_device* sdev) {
  sdev->last_queue_full_time = sdev->last_queue_ramp_up = jiffies - sdev->queue_ramp_up_period - 1;
}

KTEST(scsi_qdepth, queue_full_steps_down_and_good_answers_ramp_up) {
  ram_host host(DISK_SECTORS, false, true);
  KASSERT(host.rh != nullptr);
  scsi_ram_host* rh = host.rh;
  scsi_device* sdev = host.sdev();
  KASSERT_EQ(sdev->queue_depth, 4u);
  KEXPECT_EQ(sdev->max_queue_depth, 4u);
  // A full task set: one less, and the read is retried and succeeds. Its
  // good answer must not step the depth straight back up, even long after
  // any earlier step.
  let_period_pass(sdev);
  rh->queue_full_left = 1;
  KEXPECT_EQ(read_block(sdev), 0);
  KEXPECT_EQ(sdev->queue_depth, 3u);
  KEXPECT_EQ(rh->nr_depth_changes, 1u);
  KEXPECT_EQ(rh->last_depth_reason, SCSI_QDEPTH_QFULL);
  // Good answers right after a queue full leave the depth.
  KEXPECT_EQ(read_block(sdev), 0);
  KEXPECT_EQ(sdev->queue_depth, 3u);
  KEXPECT_EQ(rh->nr_depth_changes, 1u);
  // A period later one good answer steps it up, but never above the
  // depth the unit was configured with.
  let_period_pass(sdev);
  u32 start = jiffies;
  KEXPECT_EQ(read_block(sdev), 0);
  KEXPECT_EQ(sdev->queue_depth, 4u);
  KEXPECT_EQ(rh->nr_depth_changes, 2u);
  KEXPECT_EQ(rh->last_depth_reason, SCSI_QDEPTH_RAMP_UP);
  KEXPECT(!time_before(sdev->last_queue_ramp_up, start));
  let_period_pass(sdev);
  KEXPECT_EQ(read_block(sdev), 0);
  KEXPECT_EQ(sdev->queue_depth, 4u);
  KEXPECT_EQ(rh->nr_depth_changes, 2u);
}

KTEST(scsi_qdepth, a_host_that_cannot_change_the_depth_keeps_it) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  host.rh->queue_full_left = 2;
  KEXPECT_EQ(read_block(sdev), 0);
  KEXPECT_EQ(sdev->queue_depth, 4u);
  let_period_pass(sdev);
  KEXPECT_EQ(read_block(sdev), 0);
  KEXPECT_EQ(sdev->queue_depth, 4u);
}

KTEST(scsi_qdepth, repeated_queue_full_reports_cut_the_depth) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  // Each report comes in a slot of its own unless same_slot; the result
  // and the depth and tagging after it.
  static const struct {
    int depth, times;
    bool same_slot;
    int result;
    u16 queue_depth;
    bool tagged;
  } steps[] = {
      {12, 1, false, 0, 4, false},   // the first report at a depth counts one
      {12, 5, true, 0, 4, false},    // reports close together count as that one
      {12, 9, false, 0, 4, false},   // ten in a row: still nothing
      {12, 1, false, 12, 12, true},  // the eleventh cuts the depth, tagged
      {6, 10, false, 0, 12, true},   // another depth starts a new count
      {7, 10, false, 0, 12, true},   // ... and so does a change in between
      {7, 1, false, -1, 4, false},   // too shallow to tag: untagged at cmd_per_lun
  };
  for (const auto& s : steps) {
    int result = 0;
    for (int i = 0; i < s.times; ++i) {
      if (!s.same_slot) sdev->last_queue_full_time = jiffies - 16;
      result = scsi_track_queue_full(sdev, s.depth);
      if (i + 1 < s.times) KEXPECT_EQ(result, 0);
    }
    KEXPECT_EQ(result, s.result);
    KEXPECT_EQ(sdev->queue_depth, s.queue_depth);
    KEXPECT_EQ(static_cast<bool>(sdev->simple_tags), s.tagged);
  }
}

}  // namespace
}  // namespace zelvo::ktest
