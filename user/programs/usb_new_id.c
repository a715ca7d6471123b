/* An interface driver's "new_id" and "remove_id" files: ids added and
 * taken back at run time, listed by both files, and malformed writes
 * refused.
 *   usb_new_id DRIVER VID PID LISTED
 * VID PID (hexadecimal) is the id that binds a device, LISTED how the
 * files show it (e.g. "0 0" and "0000 0000").
 * Leaves VID PID in the list, so that the device stays bound. Prints a
 * line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define EINVAL 22

static char new_id[160], remove_id[160], line[32], listed[64];

static void in_driver_dir(char* out, const char* driver, const char* file) {
  const char* base = "/sys/bus/usb/drivers/";
  unsigned a = strlen(base), b = strlen(driver), c = strlen(file);
  memcpy(out, base, a);
  memcpy(out + a, driver, b);
  out[a + b] = '/';
  memcpy(out + a + b + 1, file, c + 1);
}

static void cat(char* out, const char* const* parts) {
  unsigned at = 0;
  for (; *parts; ++parts) {
    unsigned n = strlen(*parts);
    memcpy(out + at, *parts, n);
    at += n;
  }
  out[at] = 0;
}

int main(int argc, char** argv) {
  if (argc < 5) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  in_driver_dir(new_id, argv[1], "new_id");
  in_driver_dir(remove_id, argv[1], "remove_id");
  const char* vid = argv[2];
  const char* pid = argv[3];
  const char* id_parts[] = {vid, " ", pid, 0};
  cat(line, id_parts);

  struct {
    const char* file;
    const char* text;
    long result;  /* 0: the whole write */
  } writes[] = {
      {new_id, "1d6b", -EINVAL},   {new_id, "zz 12", -EINVAL},
      {remove_id, "5", -EINVAL},   {new_id, line, 0},            {new_id, "abcd 12 ff", 0},
      {new_id, "beef 1", 0},       {remove_id, "beef 1", 0},     {remove_id, "beef 1", 0},
  };
  for (unsigned i = 0; i < sizeof writes / sizeof writes[0]; ++i) {
    long want = writes[i].result ? writes[i].result : (long)strlen(writes[i].text);
    long got = rt_write_text(writes[i].file, writes[i].text);
    if (got != want) {
      rt_puts(writes[i].text);
      rt_nl();
    }
    rt_expect_eq(writes[i].file, got, want);
  }

  /* Both files list what is left: the device's id with four digits each,
   * then the one with an interface class. */
  const char* list_parts[] = {argv[4], "\nabcd 0012 ff\n", 0};
  cat(listed, list_parts);
  rt_expect_text(new_id, listed);
  rt_expect_text(remove_id, listed);
  rt_expect_eq("remove the class id", rt_write_text(remove_id, "abcd 12"), 7);
  return rt_failures;
}
