/* A SCSI disk's provisioning files as a program uses them through sysfs:
 * the way discards are sent, chosen by its name as it stands, and the
 * WRITE SAME limit, where 0 switches WRITE SAME off. Leaves discards sent
 * by WRITE SAME(16) in runs of 4096 blocks and WRITE SAME switched off.
 *   sd_provisioning_files H:C:T:L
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
  struct {
    const char* file;
    const char* text;
    long rc; /* 0: the byte count */
    const char* shown;
  } rows[] = {
      {"provisioning_mode", "disabled", 0, "disabled\n"},
      /* A trailing newline makes the name differ; "full" cannot be chosen. */
      {"provisioning_mode", "unmap\n", -EINVAL, "disabled\n"},
      {"provisioning_mode", "full", -EINVAL, "disabled\n"},
      {"provisioning_mode", "writesame_10x", -EINVAL, "disabled\n"},
      {"max_write_same_blocks", "4096\n", 0, "4096\n"},
      /* Beyond what WRITE SAME(16) carries: ignored. */
      {"max_write_same_blocks", "8388608\n", 0, "4096\n"},
      {"max_write_same_blocks", "x\n", -EINVAL, "4096\n"},
      {"provisioning_mode", "writesame_16", 0, "writesame_16\n"},
      {"max_write_same_blocks", "0\n", 0, "0\n"},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    long want = rows[i].rc ? rows[i].rc : (long)strlen(rows[i].text);
    rt_expect_eq(rows[i].text, rt_write_text(at(rows[i].file), rows[i].text), want);
    rt_expect_text(at(rows[i].file), rows[i].shown);
  }
  return rt_failures;
}
