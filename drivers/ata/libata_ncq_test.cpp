// The NCQ error log after a queued command failed: the drive's log page
// 10h names the failed tag, which alone takes the blame; the other commands
// in flight stay clean and so are retried. A log that names no command, or
// one not in flight, blames nobody.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

KTEST(libata_ncq, the_error_log_names_the_failed_tag) {
  sata_rig rig("port=0 sectors=8192 unc_lba=0x123456");
  ata_port* ap = rig.port(0);
  KASSERT(ap != nullptr);
  ata_link* link = &ap->link;
  static const u32 tags[] = {2, 5};
  struct {
    const char* fault;
    int blamed;  // tag that gets the error, -1: none
    const char* message;
  } cases[] = {
      {"ncq_failed_tag=5", 5, nullptr},
      {"ncq_failed_tag=-1", -1, "failed to read log page 10h (errno=-2)"},
      {"ncq_failed_tag=7", -1, "log page 10h reported inactive tag 7"},
  };
  for (auto& c : cases) {
    KASSERT_EQ(zs_ktest_sata_fault(0, c.fault), 0);
    u64 mark = log_mark();
    // Tags 2 and 5 were in flight and failed; the link saw a device error.
    u32 flags = spin_lock_irqsave(ap->lock);
    for (u32 tag : tags) {
      ata_queued_cmd* qc = &ap->qcmd[tag];
      memset(&qc->result_tf, 0, sizeof qc->result_tf);
      qc->flags = ATA_QCFLAG_FAILED;
      qc->err_mask = 0;
      qc->dev = &link->device[0];
      qc->ap = ap;
    }
    link->sactive = 1u << 2 | 1u << 5;
    link->eh_context.i.err_mask = AC_ERR_DEV;
    spin_unlock_irqrestore(ap->lock, flags);
    run_in_thread([&] { ata_eh_analyze_ncq_error(link); }, 2000000, tick_once);
    const char* log = log_since(mark);
    if (c.message) KEXPECT(strstr(log, c.message) != nullptr);
    else KEXPECT_STREQ(log, "");
    ata_queued_cmd* five = &ap->qcmd[5];
    if (c.blamed == 5) {
      KEXPECT_EQ(five->err_mask, AC_ERR_DEV | AC_ERR_NCQ);
      KEXPECT_EQ(five->result_tf.command, 0x41u);
      KEXPECT_EQ(five->result_tf.feature, 0x40u);  // UNC
      KEXPECT_EQ(ata_tf_read_block(&five->result_tf, &link->device[0]), 0x123456ull);
      KEXPECT_EQ(link->eh_context.i.err_mask, 0u);
    } else {
      KEXPECT_EQ(five->err_mask, 0u);
      KEXPECT_EQ(link->eh_context.i.err_mask, AC_ERR_DEV);
    }
    KEXPECT_EQ(ap->qcmd[2].err_mask, 0u);
    // The internal read left the queue as it found it.
    KEXPECT_EQ(link->sactive, 1u << 2 | 1u << 5);
    flags = spin_lock_irqsave(ap->lock);
    for (u32 tag : tags) ap->qcmd[tag].flags = 0;
    link->sactive = 0;
    link->eh_context.i.err_mask = 0;
    spin_unlock_irqrestore(ap->lock, flags);
  }
}

}  // namespace zelvo::ktest
