// Time-outs of the error handler's internal commands: each kind of command
// gets longer ones after each expiry, up to its last, independently of the
// other kinds; commands of no kind always get 5 s; a new run of the error
// handler starts every kind at its first again.
#include <zelvo/ktest.h>
#include <zelvo/libata.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {
namespace {

KTEST(ata_eh, internal_command_timeouts_lengthen_per_kind) {
  static ata_port ap;
  static ata_link link;
  link.ap = &ap;
  ata_device* dev = &link.device[1];
  dev->link = &link;
  dev->devno = 1;
  static const struct {
    u8 cmd;
    u32 timeouts[5];  // before each of five successive expiries
  } kinds[] = {
      {ATA_CMD_ID_ATA, {5000, 10000, 30000, 30000, 30000}},
      {ATA_CMD_ID_ATAPI, {5000, 10000, 30000, 30000, 30000}},
      {ATA_CMD_READ_NATIVE_MAX_EXT, {5000, 10000, 10000, 10000, 10000}},
      {ATA_CMD_SET_MAX, {5000, 10000, 10000, 10000, 10000}},
      {ATA_CMD_SET_FEATURES, {5000, 10000, 10000, 10000, 10000}},
      {ATA_CMD_INIT_DEV_PARAMS, {5000, 10000, 10000, 10000, 10000}},
      {ATA_CMD_FLUSH, {15000, 15000, 30000, 30000, 30000}},
      {ATA_CMD_FLUSH_EXT, {15000, 15000, 30000, 30000, 30000}},
      {ATA_CMD_READ_EXT, {5000, 5000, 5000, 5000, 5000}},
  };
  for (const auto& k : kinds) {
    memset(&link.eh_context, 0, sizeof link.eh_context);
    for (u32 t : k.timeouts) {
      if (!KEXPECT_EQ(ata_internal_cmd_timeout(dev, k.cmd), t)) KEXPECT_EQ(k.cmd, 0);
      ata_internal_cmd_timed_out(dev, k.cmd);
    }
  }
  // Expiries of one kind leave the others, and the other device, alone.
  memset(&link.eh_context, 0, sizeof link.eh_context);
  ata_internal_cmd_timed_out(dev, ATA_CMD_ID_ATA);
  ata_internal_cmd_timed_out(dev, ATA_CMD_ID_ATAPI);
  KEXPECT_EQ(ata_internal_cmd_timeout(dev, ATA_CMD_ID_ATA), 30000u);
  KEXPECT_EQ(ata_internal_cmd_timeout(dev, ATA_CMD_SET_FEATURES), 5000u);
  KEXPECT_EQ(ata_internal_cmd_timeout(dev, ATA_CMD_FLUSH_EXT), 15000u);
  link.device[0].link = &link;
  KEXPECT_EQ(ata_internal_cmd_timeout(&link.device[0], ATA_CMD_ID_ATA), 5000u);
}

KTEST(ata_eh, a_new_error_handler_run_starts_the_timeouts_afresh) {
  sata_rig rig("port=0 sectors=8192");
  ata_port* ap = rig.port(0);
  KASSERT(ap != nullptr);
  ata_device* dev = rig.dev(0);
  ata_internal_cmd_timed_out(dev, ATA_CMD_ID_ATA);
  ata_internal_cmd_timed_out(dev, ATA_CMD_ID_ATA);
  KEXPECT_EQ(ata_internal_cmd_timeout(dev, ATA_CMD_ID_ATA), 30000u);
  run_in_thread(
      [ap] {
        u32 flags = spin_lock_irqsave(ap->lock);
        ata_port_schedule_eh(ap);
        spin_unlock_irqrestore(ap->lock, flags);
        ata_port_wait_eh(ap);
      },
      4000000, tick_once);
  KEXPECT_EQ(ata_internal_cmd_timeout(dev, ATA_CMD_ID_ATA), 5000u);
}

}  // namespace
}  // namespace zelvo::ktest
