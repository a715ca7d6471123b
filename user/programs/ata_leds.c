/* A SATA host's enclosure messages and a disk's activity LED as a program
 * drives them through sysfs: the message type it reads, a message it
 * writes and reads back, and the LED modes it sets, refused ones included.
 * Leaves the message "0x01000001" and the LED mode 2 (blink off).
 *   ata_leds hostN H:C:T:L
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define EINVAL 22

static char path[160];

static const char* join(const char* dir, const char* name, const char* file) {
  unsigned a = strlen(dir), b = strlen(name);
  memcpy(path, dir, a);
  memcpy(path + a, name, b);
  memcpy(path + a + b, file, strlen(file) + 1);
  return path;
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  rt_expect_text(join("/sys/class/scsi_host/", argv[1], "/em_message_type"), "1\n");
  const char* em = join("/sys/class/scsi_host/", argv[1], "/em_message");
  rt_expect_text(em, "none\n");
  rt_expect_eq("em_message", rt_write_text(em, "0x01000001\n"), 11);
  rt_expect_text(em, "0x01000001\n");
  const char* led = join("/sys/bus/scsi/devices/", argv[2], "/sw_activity");
  rt_expect_text(led, "0\n");
  struct {
    const char* text;
    long rc; /* 0: the byte count */
    const char* shown;
  } rows[] = {
      {"1\n", 0, "1\n"},
      {"3\n", -EINVAL, "1\n"},
      {"blink\n", -EINVAL, "1\n"},
      {"-1\n", -EINVAL, "1\n"},
      {"0\n", 0, "0\n"},
      {"0x2", 0, "2\n"},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    long want = rows[i].rc ? rows[i].rc : (long)strlen(rows[i].text);
    rt_expect_eq(rows[i].text, rt_write_text(led, rows[i].text), want);
    rt_expect_text(led, rows[i].shown);
  }
  return rt_failures;
}
