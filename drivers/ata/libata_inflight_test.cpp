// Commands in flight on a port built by hand: completing those that left
// the active mask at once, as a queued-command controller reports them
// (lowest tag first, commands the error handler owns left to it, a mask
// that gains a bit refused), and the fast drain that times out commands
// making no progress once the error handler is scheduled.
#include <zelvo/device.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

namespace {

char completed[16];
int freezes;

void note_completion(ata_queued_cmd* qc) {
  char tag[4];
  snprintf(tag, sizeof tag, "%u ", qc->tag);
  strlcat(completed, tag, sizeof completed);
}

void no_error_handling(ata_port*) {}
void note_freeze(ata_port*) { ++freezes; }

const ata_port_operations eh_ops = {.freeze = note_freeze, .error_handler = no_error_handling};
const ata_port_operations old_style_ops = {};

// A one-port host whose tags in `active` are issued commands, those in
// `failed` already the error handler's; released with its device.
struct inflight_port {
  device dev{};
  ata_port* ap = nullptr;
  inflight_port(const ata_port_operations* ops, u32 active, u32 failed) {
    sata_stack_up();
    device_initialize(&dev);
    const ata_port_info info = {ATA_FLAG_SATA, 0, 0x1F, 0x07, 0x3F, ops, nullptr};
    const ata_port_info* ppi[] = {&info};
    ata_host* host = ata_host_alloc_pinfo(&dev, ppi, 1);
    if (!host) return;
    ap = host->ports[0];
    ap->pflags &= ~ATA_PFLAG_FROZEN;
    for (u32 tag = 0; tag < 8; ++tag) {
      if (!(active & (1u << tag))) continue;
      ata_queued_cmd* qc = &ap->qcmd[tag];
      qc->ap = ap;
      qc->dev = &ap->link.device[0];
      qc->tag = tag;
      qc->flags = ATA_QCFLAG_ACTIVE | ((failed & (1u << tag)) ? ATA_QCFLAG_FAILED : 0);
      qc->complete_fn = note_completion;
    }
    ap->qc_active = ap->qc_allocated = active;
    completed[0] = '\0';
    freezes = 0;
  }
  ~inflight_port() { devres_release_all(&dev); }
};

}  // namespace

KTEST(ata_qc, complete_multiple_finishes_what_left_the_active_mask) {
  struct {
    const char* name;
    const ata_port_operations* ops;
    u32 active, failed, new_mask;
    int result;
    const char* completed;
  } cases[] = {
      {"done in tag order, the failed one left to EH", &eh_ops, 0x1B, 0x02, 0x01, 2, "3 4 "},
      {"a bit that appears is refused whole", &eh_ops, 0x03, 0, 0x05, -EINVAL, ""},
      {"nothing left", &eh_ops, 0x03, 0, 0x03, 0, ""},
      {"without error handler every done slot counts", &old_style_ops, 0x06, 0x02, 0, 2, "1 2 "},
  };
  for (const auto& c : cases) {
    inflight_port port(c.ops, c.active, c.failed);
    KASSERT(port.ap != nullptr);
    ata_port* ap = port.ap;
    u64 mark = log_mark();
    u32 flags = spin_lock_irqsave(ap->lock);
    int result = ata_qc_complete_multiple(ap, c.new_mask);
    spin_unlock_irqrestore(ap->lock, flags);
    bool refused = strstr(log_since(mark), "illegal qc_active transition (00000003->00000005)") != nullptr;
    bool ok = KEXPECT_EQ(result, c.result);
    ok &= KEXPECT_STREQ(completed, c.completed);
    ok &= KEXPECT_EQ(refused, c.result == -EINVAL);
    if (!ok) printk(KERN_ERR "case: %s\n", c.name);
  }
}

// Queued commands share the link with each other, never with a
// non-queued one, which needs the link to itself.
KTEST(ata_qc, queued_commands_share_the_link_only_with_each_other) {
  inflight_port port(&eh_ops, 0, 0);
  KASSERT(port.ap != nullptr);
  ata_link* link = &port.ap->link;
  struct {
    u8 protocol;
    u32 active_tag, sactive;
    int defer;
  } cases[] = {
      {ATA_PROT_NCQ, ATA_TAG_POISON, 0x3, 0},
      {ATA_PROT_NCQ, 4, 0, ATA_DEFER_LINK},
      {ATA_PROT_DMA, ATA_TAG_POISON, 0x1, ATA_DEFER_LINK},
      {ATA_PROT_DMA, 4, 0, ATA_DEFER_LINK},
      {ATA_PROT_NODATA, ATA_TAG_POISON, 0, 0},
  };
  ata_queued_cmd* qc = &port.ap->qcmd[7];
  qc->dev = &link->device[0];
  for (auto& c : cases) {
    qc->tf.protocol = c.protocol;
    link->active_tag = c.active_tag;
    link->sactive = c.sactive;
    KEXPECT_EQ(ata_std_qc_defer(qc), c.defer);
  }
  link->active_tag = ATA_TAG_POISON;
  link->sactive = 0;
}

// Three commands in flight when EH is scheduled: one finishes within the
// interval, so the timer goes on counting two; when those two make no
// progress for another interval they time out and the port freezes. A
// second scheduling call while EH is pending changes nothing.
KTEST(ata_eh, fast_drain_times_out_commands_without_progress) {
  inflight_port port(&eh_ops, 0x07, 0);
  KASSERT(port.ap != nullptr);
  ata_port* ap = port.ap;
  u32 flags = spin_lock_irqsave(ap->lock);
  ata_eh_set_pending(ap, true);
  KEXPECT_EQ(ap->fastdrain_cnt, 3u);
  KEXPECT(timer_pending(&ap->fastdrain_timer));
  ap->qcmd[2].flags &= ~ATA_QCFLAG_ACTIVE;
  ata_eh_set_pending(ap, true);
  KEXPECT_EQ(ap->fastdrain_cnt, 3u);
  spin_unlock_irqrestore(ap->lock, flags);

  del_timer_sync(&ap->fastdrain_timer);
  ata_eh_fastdrain_timerfn(reinterpret_cast<unsigned long>(ap));
  KEXPECT_EQ(ap->fastdrain_cnt, 2u);
  KEXPECT(timer_pending(&ap->fastdrain_timer));
  KEXPECT_EQ(freezes, 0);

  del_timer_sync(&ap->fastdrain_timer);
  ata_eh_fastdrain_timerfn(reinterpret_cast<unsigned long>(ap));
  KEXPECT(!timer_pending(&ap->fastdrain_timer));
  KEXPECT_EQ(freezes, 1);
  KEXPECT(ap->pflags & ATA_PFLAG_FROZEN);
  for (u32 tag = 0; tag < 2; ++tag) {
    KEXPECT(ap->qcmd[tag].err_mask & AC_ERR_TIMEOUT);
    KEXPECT(ap->qcmd[tag].flags & ATA_QCFLAG_FAILED);
  }
  KEXPECT_EQ(ap->qcmd[2].err_mask, 0u);
}

}  // namespace zelvo::ktest
