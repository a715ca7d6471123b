// ATA ports carried by a SAS host driver: allocation from the driver's
// port description, start-up, print ids, unit configuration, command
// dispatch to the port's first device, and teardown.
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/libata.h>
#include <zelvo/scsi_host.h>

#include "ktest_sata.h"
#include "libata.h"

namespace zelvo::ktest {

namespace {

int sas_started, sas_stopped;

int sas_port_start(ata_port*) { return ++sas_started, 0; }
void sas_port_stop(ata_port*) { ++sas_stopped; }

int sas_hardreset(ata_link*, u32*, u32) { return 0; }

// A port without error handler, whose other slots come from a parent;
// its hard reset is refused by an error pointer (set by the test).
const ata_port_operations sas_parent_ops = {.hardreset = sas_hardreset, .port_stop = sas_port_stop};
ata_port_operations sas_ops = {.port_start = sas_port_start, .inherits = &sas_parent_ops};

const ata_port_info sas_info = {ATA_FLAG_SATA, 0, 0x1F, 0x07, 0x3F, &sas_ops, nullptr};

u32 sas_done_result;
int sas_done_calls;
void sas_done(scsi_cmnd* cmd) {
  sas_done_result = cmd->result;
  ++sas_done_calls;
}

}  // namespace

KTEST(ata_sas, a_sas_driver_carries_a_port) {
  sata_stack_up();
  device dev{};
  device_initialize(&dev);
  ata_host* host = ata_host_alloc(&dev, 0);
  KASSERT(host != nullptr);
  sas_started = sas_stopped = 0;
  sas_ops.hardreset = reinterpret_cast<ata_reset_fn_t>(ERR_PTR(-ENOENT));
  ata_port* ap = ata_sas_port_alloc(host, &sas_info, nullptr);
  KASSERT(ap != nullptr);
  KEXPECT_EQ(ap->port_no, 0u);
  KEXPECT(ap->lock == &host->lock);
  KEXPECT_EQ(ap->udma_mask, 0x3Fu);
  KEXPECT_EQ(ap->flags & ATA_FLAG_SATA, ATA_FLAG_SATA);
  KEXPECT_EQ(ap->cbl, u32(ATA_CBL_SATA));
  // The shared table is resolved into the port's own copy.
  KEXPECT(ap->ops->port_stop == sas_port_stop);
  KEXPECT(ap->ops->hardreset == nullptr);
  KEXPECT(sas_ops.inherits == &sas_parent_ops && sas_ops.port_stop == nullptr);
  // Born frozen; a port without error handler is thawed by its start.
  KEXPECT(ap->pflags & ATA_PFLAG_FROZEN);
  KEXPECT_EQ(ata_sas_port_start(ap), 0);
  KEXPECT(!(ap->pflags & ATA_PFLAG_FROZEN));
  KEXPECT_EQ(ata_sas_port_init(ap), 0);
  KEXPECT_EQ(sas_started, 1);
  u32 first = ap->print_id;
  KEXPECT_EQ(ata_sas_port_init(ap), 0);
  KEXPECT_EQ(ap->print_id, first + 1);

  // Commands go to the host link's first device; without one they fail
  // as a bad target, with one a simulated command completes.
  u8 tur[6] = {TEST_UNIT_READY};
  scsi_cmnd cmd{};
  cmd.cmnd = tur;
  cmd.cmd_len = 6;
  cmd.scsi_done = sas_done;
  sas_done_calls = 0;
  KEXPECT_EQ(ata_sas_queuecmd(&cmd, ap), 0);
  KEXPECT_EQ(sas_done_calls, 1);
  KEXPECT_EQ(sas_done_result, 0x00040000u);
  ata_device* adev = &ap->link.device[0];
  adev->dev_class = ATA_DEV_ATA;
  adev->cdb_len = 16;
  cmd.result = ~0u;
  KEXPECT_EQ(ata_sas_queuecmd(&cmd, ap), 0);
  KEXPECT_EQ(sas_done_calls, 2);
  KEXPECT_EQ(sas_done_result, 0u);
  adev->dev_class = ATA_DEV_NONE;

  // A unit of a port without device gets the settings every ATA unit has.
  static scsi_device sdev;
  KEXPECT_EQ(ata_sas_slave_configure(&sdev, ap), 0);
  KEXPECT(sdev.use_10_for_rw && sdev.use_10_for_ms && sdev.no_write_same);
  KEXPECT(adev->sdev == nullptr);

  ata_sas_port_stop(ap);
  KEXPECT_EQ(sas_stopped, 0);
  ata_sas_port_destroy(ap);
  KEXPECT_EQ(sas_stopped, 1);
  devres_release_all(&dev);
}

}  // namespace zelvo::ktest
