/* A SATA host's link power policy as a program chooses it through sysfs:
 * the policy names it accepts, texts it refuses, and the name it reads
 * back after each write. Leaves the policy at "min_power".
 *   ata_lpm_policy hostN
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define EINVAL 22

static char path[160];

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  const char* dir = "/sys/class/scsi_host/";
  const char* file = "/link_power_management_policy";
  unsigned a = strlen(dir), b = strlen(argv[1]);
  memcpy(path, dir, a);
  memcpy(path + a, argv[1], b);
  memcpy(path + a + b, file, strlen(file) + 1);
  rt_expect_text(path, "max_performance\n");
  struct {
    const char* text;
    long rc; /* 0: the byte count */
    const char* shown;
  } rows[] = {
      {"medium_power\n", 0, "medium_power\n"},
      {"max", -EINVAL, "medium_power\n"},
      {"min\n", -EINVAL, "medium_power\n"},
      {"\n", -EINVAL, "medium_power\n"},
      {"max_performance", 0, "max_performance\n"},
      {"min_power\n", 0, "min_power\n"},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    long want = rows[i].rc ? rows[i].rc : (long)strlen(rows[i].text);
    rt_expect_eq(rows[i].text, rt_write_text(path, rows[i].text), want);
    rt_expect_text(path, rows[i].shown);
  }
  return rt_failures;
}
