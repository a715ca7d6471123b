// Completing the commands that left a port's active mask at once, as a
// queued-command controller reports them: lowest tag first, commands the
// error handler owns left to it, and a mask that gains a bit refused.
#include <zelvo/device.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_sata.h"

namespace zelvo::ktest {

namespace {

char completed[16];

void note_completion(ata_queued_cmd* qc) {
  char tag[4];
  snprintf(tag, sizeof tag, "%u ", qc->tag);
  strlcat(completed, tag, sizeof completed);
}

void no_error_handling(ata_port*) {}

const ata_port_operations eh_ops = {.error_handler = no_error_handling};
const ata_port_operations old_style_ops = {};

}  // namespace

KTEST(ata_qc, complete_multiple_finishes_what_left_the_active_mask) {
  sata_stack_up();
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
    device dev{};
    device_initialize(&dev);
    const ata_port_info info = {ATA_FLAG_SATA, 0, 0x1F, 0x07, 0x3F, c.ops, nullptr};
    const ata_port_info* ppi[] = {&info};
    ata_host* host = ata_host_alloc_pinfo(&dev, ppi, 1);
    KASSERT(host != nullptr);
    ata_port* ap = host->ports[0];
    ap->pflags &= ~ATA_PFLAG_FROZEN;
    for (u32 tag = 0; tag < 8; ++tag) {
      if (!(c.active & (1u << tag))) continue;
      ata_queued_cmd* qc = &ap->qcmd[tag];
      qc->ap = ap;
      qc->dev = &ap->link.device[0];
      qc->tag = tag;
      qc->flags = ATA_QCFLAG_ACTIVE | ((c.failed & (1u << tag)) ? ATA_QCFLAG_FAILED : 0);
      qc->complete_fn = note_completion;
    }
    ap->qc_active = c.active;
    completed[0] = '\0';
    u64 mark = log_mark();
    u32 flags = spin_lock_irqsave(ap->lock);
    int result = ata_qc_complete_multiple(ap, c.new_mask);
    spin_unlock_irqrestore(ap->lock, flags);
    bool refused = strstr(log_since(mark), "illegal qc_active transition (00000003->00000005)") != nullptr;
    bool ok = KEXPECT_EQ(result, c.result);
    ok &= KEXPECT_STREQ(completed, c.completed);
    ok &= KEXPECT_EQ(refused, c.result == -EINVAL);
    if (!ok) printk(KERN_ERR "case: %s\n", c.name);
    devres_release_all(&dev);
  }
}

}  // namespace zelvo::ktest
