// The host drivers' directories under /proc/scsi: one per template, living
// from its first to its last host, with a file per host that a program
// reads and writes through the driver.
#include <zelvo/ktest.h>
#include <zelvo/fs.h>
#include <zelvo/proc_fs.h>
#include <zelvo/scsi_host.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "ktest_ram_host.h"
#include "scsi_priv.h"

namespace zelvo::ktest {
namespace {

KTEST(scsi_proc, a_program_reads_and_writes_a_host_file) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  program_root v;
  if (!get_fs_type("proc")) proc_root_init();
  char hostno[12], sectors[16];
  snprintf(hostno, sizeof hostno, "%u", host.rh->shost->host_no);
  snprintf(sectors, sizeof sectors, "%u", DISK_SECTORS);
  program_run run(v.env, "scsi_proc_host", hostno, sectors);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  // The refused write never reached the driver.
  KEXPECT_EQ(host.rh->proc_bytes_written, 5u + 3072u);
}

KTEST(scsi_proc, the_driver_directory_goes_with_its_last_host) {
  const scsi_host_template* sht = nullptr;
  {
    ram_host first;
    KASSERT(first.rh != nullptr);
    sht = first.rh->shost->hostt;
    u32 before = sht->present;
    proc_dir_entry* dir = sht->proc_dir;
    KEXPECT(dir != nullptr);
    {
      ram_host second;
      KASSERT(second.rh != nullptr);
      KEXPECT_EQ(sht->present, before + 1);
      KEXPECT(sht->proc_dir == dir);
    }
    KEXPECT_EQ(sht->present, before);
    KEXPECT(sht->proc_dir == dir);
  }
  // Other tests' hosts may still hold it; ours no longer do.
  if (!sht->present) KEXPECT(sht->proc_dir == nullptr);
  // A template without the hook gets no directory.
  static const scsi_host_template quiet = {.name = "quiet", .proc_name = "quiet", .can_queue = 1};
  scsi_host* shost = scsi_host_alloc(&quiet, 0);
  KASSERT(shost != nullptr);
  KEXPECT(quiet.proc_dir == nullptr);
  KEXPECT_EQ(quiet.present, 0u);
  scsi_host_put(shost);
}

}  // namespace
}  // namespace zelvo::ktest
