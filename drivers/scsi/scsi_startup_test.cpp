// The midlayer, the disk and the generic drivers taken down and brought up
// again: everything the start-up made is gone after the teardown (so the
// second start-up can make it anew), and a host works afterwards.
#include <zelvo/err.h>
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mempool.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

#include "ktest_ram_host.h"
#include "scsi_priv.h"

namespace zelvo::ktest {
namespace {

// Whether nobody holds the block major (taken and given back to find out).
bool major_free(u32 major) {
  if (register_blkdev(major, "probe")) return false;
  unregister_blkdev(major, "probe");
  return true;
}

bool sysctl_present(const char* path) {
  ctl_table* row = nullptr;
  ctl_table_header* head = sysctl_lookup_path(path, &row);
  if (IS_ERR(head)) return false;
  sysctl_head_finish(head);
  return true;
}

KTEST(scsi_startup, teardown_and_start_up_again_leave_nothing_behind) {
  {
    ram_host host;  // brings the stack up and leaves it with a host behind it
    KASSERT(host.rh != nullptr);
  }
  KEXPECT(sysctl_present("dev/scsi/logging_level"));
  const u32 majors[] = {8, 65, 71, 128, 135};
  for (u32 m : majors) KEXPECT(!major_free(m));
  u64 mark = log_mark();
  run_in_thread([] {
    exit_sg();
    exit_sd();
    exit_scsi();
  }, 1000000, tick_once);
  // Removing what is not there, or a directory with something left in it,
  // is reported.
  const char* log = log_since(mark);
  KEXPECT(!strstr(log, "remove_proc_entry") && !strstr(log, "name '"));
  if (strstr(log, "remove_proc_entry") || strstr(log, "name '")) KEXPECT_STREQ(log, "");
  KEXPECT(proc_scsi == nullptr);
  KEXPECT(shost_class.p == nullptr);  // the host class is unregistered
  KEXPECT(scsi_sdb_cache == nullptr);
  KEXPECT(scsi_disk_driver == nullptr);
  KEXPECT(sd_disk_class == nullptr);
  KEXPECT(sd_cdb_pool == nullptr && sd_cdb_cache == nullptr);
  KEXPECT(sg_sysfs_class == nullptr);
  KEXPECT(list_empty(&scsi_interfaces));
  KEXPECT(!sysctl_present("dev/scsi/logging_level"));
  for (u32 m : majors) KEXPECT(major_free(m));
  // A second teardown finds nothing to do.
  run_in_thread([] {
    exit_sg();
    exit_sd();
    exit_scsi();
  }, 1000000, tick_once);

  mark = log_mark();
  int rc[3] = {-1, -1, -1};
  run_in_thread([&] {
    rc[0] = init_scsi();
    rc[1] = init_sd();
    rc[2] = init_sg();
  }, 1000000, tick_once);
  KEXPECT_EQ(rc[0], 0);
  KEXPECT_EQ(rc[1], 0);
  KEXPECT_EQ(rc[2], 0);
  KEXPECT(strstr(log_since(mark), "SCSI subsystem initialized") != nullptr);
  KEXPECT(proc_scsi != nullptr);
  KEXPECT(shost_class.p != nullptr);
  KEXPECT(scsi_sdb_cache != nullptr);
  // The extended-CDB pool is back, its reserve filled, and its elements
  // hold a whole 32-byte CDB even when taken beyond the reserve.
  KASSERT(sd_cdb_cache != nullptr && sd_cdb_pool != nullptr);
  KEXPECT_STREQ(sd_cdb_cache->name, "sd_ext_cdb");
  KEXPECT_EQ(sd_cdb_cache->object_size, 32);
  KEXPECT(sd_cdb_pool->min_nr >= 2);
  KEXPECT_EQ(sd_cdb_pool->curr_nr, sd_cdb_pool->min_nr);
  void* cdbs[3] = {};
  for (void*& c : cdbs) {
    c = mempool_alloc(sd_cdb_pool, GFP_ATOMIC);
    KASSERT(c != nullptr);
    memset(c, 0x7F, SD_EXT_CDB_SIZE);
  }
  for (void* c : cdbs) mempool_free(c, sd_cdb_pool);
  KEXPECT_EQ(sd_cdb_pool->curr_nr, sd_cdb_pool->min_nr);
  for (u32 m : majors) KEXPECT(!major_free(m));
  KEXPECT(sysctl_present("dev/scsi/logging_level"));
  ram_host host;
  KASSERT(host.rh != nullptr);
  KASSERT(host.sdev() != nullptr);
  KEXPECT(host.sdev()->driver == scsi_disk_driver && scsi_disk_driver != nullptr);
  KEXPECT_STREQ(host.disk()->disk_name, "sda");
}

}  // namespace
}  // namespace zelvo::ktest
