// Suspension of media-event polling: nested disables keep the disk driver
// from sending anything until the last enable, and an unmatched enable
// changes nothing.
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/scsi_host.h>

#include "ktest_ram_host.h"

namespace zelvo::ktest {
namespace {

KTEST(scsi_events, disabled_disk_events_are_not_polled) {
  ram_host host(DISK_SECTORS, true);
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  gendisk* disk = host.disk();
  // Polls the disk; returns the commands it sent and sets events.
  u32 events = 0;
  auto poll = [&] {
    u32 before = host.rh->nr_commands;
    run_in_thread([&] { events = disk->fops->check_events(disk, DISK_EVENT_MEDIA_CHANGE); }, 1000000, tick_once);
    return host.rh->nr_commands - before;
  };
  // An enable with nothing to undo leaves the count at 0.
  sdev_enable_disk_events(sdev);
  KEXPECT_EQ(atomic_read(&sdev->disk_events_disable_depth), 0);
  sdev_disable_disk_events(sdev);
  sdev_disable_disk_events(sdev);
  host.rh->no_medium = true;
  KEXPECT_EQ(poll(), 0u);
  KEXPECT_EQ(events, 0u);
  sdev_enable_disk_events(sdev);
  KEXPECT_EQ(poll(), 0u);
  sdev_enable_disk_events(sdev);
  KEXPECT(poll() > 0u);
  KEXPECT_EQ(events, DISK_EVENT_MEDIA_CHANGE);  // the medium went while polling was off
  host.rh->no_medium = false;
}

}  // namespace
}  // namespace zelvo::ktest
