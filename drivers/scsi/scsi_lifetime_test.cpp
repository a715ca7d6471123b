// The host record's life under references, unit events as uevents, and a
// command that keeps failing past its time limit.
#include <asm/irqflags.h>
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "../../lib/kobject_test_util.h"
#include "ktest_ram_host.h"
#include "scsi_priv.h"

namespace zelvo::ktest {
namespace {

// A reference taken before removal keeps the record readable after it
// (ASan reports any use after free); the removed host can be neither
// looked up nor referenced again, and a unit still held keeps it too.
KTEST(scsi_core, a_referenced_host_outlives_its_removal) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_host* shost = host.rh->shost;
  u32 host_no = shost->host_no;
  scsi_host* looked_up = scsi_host_lookup(host_no);
  KEXPECT(looked_up == shost);
  if (looked_up) scsi_host_put(looked_up);
  KEXPECT(scsi_host_lookup(host_no + 65536) == nullptr);
  KASSERT(scsi_host_get(shost) == shost);
  scsi_device* sdev = host.sdev();
  KASSERT(sdev != nullptr);
  KEXPECT_EQ(scsi_device_get(sdev), 0);
  run_in_thread([&] { scsi_ram_host_destroy(host.rh); }, 1000000, tick_once);
  host.rh = nullptr;
  KEXPECT_EQ(shost->shost_state, SHOST_DEL);
  KEXPECT(scsi_host_get(shost) == nullptr);
  KEXPECT(scsi_host_lookup(host_no) == nullptr);
  KEXPECT(sdev->host == shost);
  run_in_thread([&] {
    scsi_device_put(sdev);
    flush_scheduled_work();
  }, 1000000, tick_once);
  KEXPECT_EQ(shost->host_no, host_no);
  scsi_host_put(shost);
}

// A transport that asks for them gives each host a zeroed area of its size
// and a work queue "scsi_wq_<host>", which runs the host's work and goes
// with the host; a host without one refuses work with the error text.
KTEST(scsi_core, a_transport_gives_its_hosts_an_area_and_a_work_queue) {
  scsi_up();
  static const scsi_host_template blank = {.name = "blank", .can_queue = 1};
  static const scsi_transport_template with_queue = {.host_size = 24, .create_work_queue = 1};
  struct ran_work {
    work_struct work;
    int runs = 0;
  };
  static const struct {
    const scsi_transport_template* transport;
    int queued;  // what scsi_queue_work answers
  } rows[] = {{&with_queue, 1}, {nullptr, -EINVAL}};
  for (const auto& r : rows) {
    scsi_host* shost = scsi_host_alloc(&blank, 0);
    KASSERT(shost != nullptr);
    shost->transportt = r.transport;
    int added = -1;
    run_in_thread([&] { added = scsi_add_host(shost, nullptr); }, 1000000, tick_once);
    KASSERT_EQ(added, 0);
    char name[20];
    snprintf(name, sizeof name, "scsi_wq_%u", shost->host_no);
    KEXPECT_EQ(shost->work_q != nullptr, r.transport != nullptr);
    KEXPECT_STREQ(shost->work_q_name, r.transport ? name : "");
    if (r.transport) {
      KASSERT(shost->shost_data != nullptr);
      static const u8 zeros[24] = {};
      KEXPECT_EQ(memcmp(shost->shost_data, zeros, sizeof zeros), 0);
    } else {
      KEXPECT(shost->shost_data == nullptr);
    }
    ran_work w;
    INIT_WORK(&w.work, [](work_struct* work) { container_of(work, ran_work, work)->runs++; });
    u64 mark = log_mark();
    int queued = 0;
    run_in_thread([&] {
      queued = scsi_queue_work(shost, &w.work);
      scsi_flush_work(shost);
    }, 1000000, tick_once);
    KEXPECT_EQ(queued, r.queued);
    KEXPECT_EQ(w.runs, r.transport ? 1 : 0);
    const char* log = log_since(mark);
    KEXPECT_EQ(strstr(log, "ERROR: Scsi host 'blank' attempted to queue scsi-work, when no workqueue created.") !=
                   nullptr, !r.transport);
    KEXPECT_EQ(strstr(log, "ERROR: Scsi host 'blank' attempted to flush scsi-work, when no workqueue created.") !=
                   nullptr, !r.transport);
    run_in_thread([&] {
      scsi_remove_host(shost);
      scsi_host_put(shost);
    }, 1000000, tick_once);
  }
}

// The adapter's own unit sits at channel 0, the host's id and LUN 0, and
// never shows on the bus; freeing it takes its target along. A host that
// no longer runs has none to give.
KTEST(scsi_core, the_adapter_unit_stays_private_and_takes_its_target_along) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_host* shost = host.rh->shost;
  auto target_at = [shost](u32 id) {
    scsi_target* found = nullptr;
    scsi_target* t;
    u32 flags = spin_lock_irqsave(shost->host_lock);
    list_for_each_entry(t, &shost->targets, siblings) if (t->channel == 0 && t->id == id) found = t;
    spin_unlock_irqrestore(shost->host_lock, flags);
    return found;
  };
  const u32 self = u32(shost->this_id);
  KEXPECT(target_at(self) == nullptr);
  scsi_device* sdev = nullptr;
  run_in_thread([&] { sdev = scsi_get_host_dev(shost); }, 1000000, tick_once);
  KASSERT(sdev != nullptr);
  KEXPECT_EQ(sdev->channel, 0u);
  KEXPECT_EQ(sdev->id, self);
  KEXPECT_EQ(sdev->lun, 0u);
  KEXPECT_EQ(sdev->sdev_state, SDEV_CREATED);
  KEXPECT(sdev->driver == nullptr);
  KASSERT(target_at(self) == sdev->sdev_target);
  KEXPECT_EQ(sdev->sdev_target->state, STARGET_CREATED);
  run_in_thread([&] {
    scsi_free_host_dev(sdev);
    flush_scheduled_work();
  }, 1000000, tick_once);
  KEXPECT(target_at(self) == nullptr);
  KEXPECT(host.sdev() != nullptr);  // the disk's own unit is untouched

  const scsi_host_state states[] = {SHOST_CANCEL, SHOST_DEL};
  scsi_host_state saved = shost->shost_state;
  for (scsi_host_state st : states) {
    shost->shost_state = st;
    run_in_thread([&] { sdev = scsi_get_host_dev(shost); }, 1000000, tick_once);
    KEXPECT(sdev == nullptr);
    KEXPECT(target_at(self) == nullptr);
  }
  shost->shost_state = saved;
}

// change uevents of the unit's device, and how many carried the media
// change variable.
struct unit_uevents {
  int changes = 0, media_changes = 0;
  void drain(kobject_test::uevent_listener* l, const char* unit) {
    static char text[4096];
    int len;
    while ((len = l->next(text, sizeof text)) >= 0) {
      if (len <= 0 || strncmp(text, "change@", 7) || !strstr(text, unit)) continue;
      changes++;
      if (kobject_test::has_var(text, len, "SDEV_MEDIA_CHANGE=1")) media_changes++;
    }
  }
};

// Events queued from interrupt context arrive in order as change uevents;
// only the medium change names itself. Events still queued when the unit
// goes are dropped with it.
KTEST(scsi_core, unit_events_become_change_uevents) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  kobject_test::uevent_listener listener;
  unit_uevents seen;
  seen.drain(&listener, sdev->name);
  seen = {};
  u32 flags = arch_local_irq_save();  // as an interrupt handler would
  sdev_evt_send_simple(sdev, SDEV_EVT_MEDIA_CHANGE, GFP_ATOMIC);
  sdev_evt_send_simple(sdev, 2, GFP_ATOMIC);
  arch_local_irq_restore(flags);
  run_in_thread([] { flush_scheduled_work(); }, 1000000, tick_once);
  seen.drain(&listener, sdev->name);
  KEXPECT_EQ(seen.changes, 2);
  KEXPECT_EQ(seen.media_changes, 1);
  scsi_event* evt = sdev_evt_alloc(SDEV_EVT_MEDIA_CHANGE, GFP_KERNEL);
  KASSERT(evt != nullptr);
  KEXPECT(evt->evt_type == SDEV_EVT_MEDIA_CHANGE && list_empty(&evt->node));
  sdev_evt_send(sdev, evt);  // pending while the unit is removed
  run_in_thread([&] { scsi_remove_device(sdev); }, 1000000, tick_once);
}

// A command the unit keeps answering BUSY is given up once (allowed + 1)
// time-outs have passed since it was made, and fails as timed out.
KTEST(scsi_recovery, a_command_past_its_time_limit_fails_as_timed_out) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  host.rh->busy_status_left = -1;
  u64 mark = log_mark();
  u8 cdb[10] = {READ_10, 0, 0, 0, 0, 8, 0, 0, 1, 0};
  u8 block[512];
  int result = 0;
  KEXPECT(run_in_thread([&] {
    result = scsi_execute_req(host.sdev(), cdb, DMA_FROM_DEVICE, block, sizeof block, nullptr, HZ / 2, 1, nullptr);
  }, 4000000, tick_once));
  KEXPECT_EQ(host_byte(static_cast<u32>(result)), HB_TIME_OUT);
  KEXPECT_EQ(status_byte(static_cast<u32>(result)), SAM_STAT_BUSY);
  KEXPECT(strstr(log_since(mark), "timing out command, waited 1s") != nullptr);
  host.rh->busy_status_left = 0;
  run_in_thread([&] {
    result = scsi_execute_req(host.sdev(), cdb, DMA_FROM_DEVICE, block, sizeof block, nullptr, HZ, 1, nullptr);
  }, 1000000, tick_once);
  KEXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace zelvo::ktest
