// Commands when memory is short: every host keeps one command in reserve,
// handed out when the pool cannot allocate and refilled before memory is
// given back, so I/O goes on one command at a time and no request fails.
#include <zelvo/bio.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/scsi_host.h>

#include "../../block/ktest_blk.h"
#include "ktest_ram_host.h"
#include "scsi_priv.h"

namespace zelvo::ktest {
namespace {

u32 reserve_size(scsi_host* shost) {
  u32 n = 0;
  spin_irqsave_guard guard(&shost->free_list_lock);
  for (list_head* e = shost->free_list.next; e != &shost->free_list; e = e->next) ++n;
  return n;
}

// Every command allocation refused while it lives.
struct memory_short {
  memory_short() { scsi_cmd_alloc_failures = ~0u; }
  ~memory_short() { scsi_cmd_alloc_failures = 0; }
};

KTEST(scsi_cmd_pool, the_reserve_is_handed_out_clean_and_refilled_first) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_host* shost = host.rh->shost;
  KEXPECT_EQ(reserve_size(shost), 1u);
  scsi_cmnd* reserve = nullptr;
  {
    memory_short pressure;
    reserve = __scsi_get_command(shost, GFP_ATOMIC);
    KASSERT(reserve != nullptr);
    KEXPECT(reserve->sense_buffer != nullptr);
    // With the reserve out, nothing is left.
    KEXPECT(__scsi_get_command(shost, GFP_ATOMIC) == nullptr);
    reserve->result = 0x1234;
    reserve->serial_number = 9;
    u8* sense = reserve->sense_buffer;
    __scsi_put_command(shost, reserve, nullptr);
    KEXPECT_EQ(reserve_size(shost), 1u);
    // Taken again, it carries nothing of its last use but its sense buffer.
    scsi_cmnd* again = __scsi_get_command(shost, GFP_ATOMIC);
    KASSERT(again == reserve);
    KEXPECT_EQ(again->result, 0u);
    KEXPECT_EQ(again->serial_number, 0u);
    KEXPECT(again->sense_buffer == sense);
  }
  // A command from the pool goes into the empty reserve; the next one back
  // is freed to the pool.
  scsi_cmnd* pooled = __scsi_get_command(shost, GFP_KERNEL);
  KASSERT(pooled != nullptr && pooled != reserve);
  __scsi_put_command(shost, pooled, nullptr);
  KEXPECT_EQ(reserve_size(shost), 1u);
  __scsi_put_command(shost, reserve, nullptr);
  KEXPECT_EQ(reserve_size(shost), 1u);
  // A unit's command holds the unit until it is put.
  scsi_device* sdev = host.sdev();
  s32 refs = sdev->refcount;
  scsi_cmnd* cmd = scsi_get_command(sdev, GFP_KERNEL);
  KASSERT(cmd != nullptr);
  KEXPECT_EQ(sdev->refcount, refs + 1);
  scsi_put_command(cmd);
  KEXPECT_EQ(sdev->refcount, refs);
  // Commands for callers outside a host.
  scsi_cmnd* outside = scsi_allocate_command(GFP_KERNEL);
  KASSERT(outside != nullptr);
  scsi_free_command(GFP_KERNEL, outside);
}

KTEST(scsi_cmd_pool, reads_go_on_one_at_a_time_on_the_reserve) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  disk_bdev bd(host.disk());
  u8 marks[2] = {0xA1, 0xB2};
  u8 sector[512];
  for (int i = 0; i < 2; ++i) {
    memset(sector, marks[i], sizeof sector);
    scsi_ram_host_write(host.rh, u64(i) * 1024 * 512, sector, sizeof sector);
  }
  host.rh->hold = true;
  single_read a, b;
  u32 held_with_two_queued = 0, reserve_while_held = 1;
  {
    memory_short pressure;
    run_in_thread([&] {
      a.submit(&bd.bdev, 0);
      b.submit(&bd.bdev, 1024);
      driver_wait([&] { return host.rh->nr_held > 0; });
      for (int i = 0; i < 50; ++i) schedule_timeout_uninterruptible(1);
      // The second read waits for the one command there is.
      held_with_two_queued = host.rh->nr_held;
      reserve_while_held = reserve_size(host.rh->shost);
      scsi_ram_host_release(host.rh);
      driver_wait([&] { return host.rh->nr_held > 0; });
      scsi_ram_host_release(host.rh);
      driver_wait([&] { return a.res.calls && b.res.calls; });
    }, 1000000, tick_once);
  }
  KEXPECT_EQ(held_with_two_queued, 1u);
  KEXPECT_EQ(reserve_while_held, 0u);
  KEXPECT_EQ(a.res.error, 0);
  KEXPECT_EQ(b.res.error, 0);
  KEXPECT_EQ(static_cast<u8*>(page_address(a.pg))[0], 0xA1);
  KEXPECT_EQ(static_cast<u8*>(page_address(b.pg))[511], 0xB2);
  KEXPECT_EQ(reserve_size(host.rh->shost), 1u);
}

}  // namespace
}  // namespace zelvo::ktest
