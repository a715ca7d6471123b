/* A SCSI disk's class files as a program uses them through sysfs: the
 * cache type set on the drive and only in the driver ("temporary "),
 * refused texts, the start/stop and restart marks, protection, thin
 * provisioning and the medium-access limit. Leaves the cache type at "write back".
 *   sd_disk_files H:C:T:L
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define EINVAL 22

static char path[160];
static const char* unit;

static const char* at(const char* file) {
  const char* dir = "/sys/class/scsi_disk/";
  unsigned a = strlen(dir), b = strlen(unit), c = strlen(file);
  memcpy(path, dir, a);
  memcpy(path + a, unit, b);
  path[a + b] = '/';
  memcpy(path + a + b + 1, file, c + 1);
  return path;
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  unit = argv[1];
  if (rt_mount_sysfs() < 0) return 101;
  rt_expect_text(at("cache_type"), "write back\n");
  rt_expect_text(at("FUA"), "0\n");
  rt_expect_text(at("protection_mode"), "none\n");
  rt_expect_text(at("app_tag_own"), "0\n");
  /* The board's drive trims: the disk is thin provisioned. */
  rt_expect_text(at("thin_provisioning"), "1\n");
  struct {
    const char* file;
    const char* text;
    long rc; /* 0: the byte count */
    const char* shown;
  } rows[] = {
      {"cache_type", "write back", -EINVAL, "write back\n"},
      {"cache_type", "write through\n", 0, "write through\n"},
      /* The drive cannot turn its read cache off. */
      {"cache_type", "none\n", -EINVAL, "write through\n"},
      {"cache_type", "temporary write back\n", 0, "write back\n"},
      {"cache_type", "write back\n", 0, "write back\n"},
      {"manage_start_stop", "0\n", 0, "0\n"},
      {"manage_start_stop", "1\n", 0, "1\n"},
      {"allow_restart", "1\n", 0, "1\n"},
      {"protection_type", "5\n", 0, "0\n"},
      {"protection_type", "x\n", -EINVAL, "0\n"},
      {"max_medium_access_timeouts", "4\n", 0, "4\n"},
      {"max_medium_access_timeouts", "-1\n", -EINVAL, "4\n"},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    long want = rows[i].rc ? rows[i].rc : (long)strlen(rows[i].text);
    rt_expect_eq(rows[i].text, rt_write_text(at(rows[i].file), rows[i].text), want);
    rt_expect_text(at(rows[i].file), rows[i].shown);
  }
  return rt_failures;
}
