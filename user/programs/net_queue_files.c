/* The queue files of a network device as a program uses them: the CPUs
 * that send on a transmit queue, its byte queue limits and watchdog count,
 * a receive queue's flow table, and numbers written to the device's own
 * files. Expects a device with two transmit queues whose queue 0 timed
 * out once, and leaves every setting as it found it.
 *   net_queue_files DEV
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define EINVAL 22
#define ERANGE 34

static char path[160];

static const char* at(const char* dev, const char* file) {
  const char* dir = "/sys/class/net/";
  unsigned a = strlen(dir), b = strlen(dev), c = strlen(file);
  memcpy(path, dir, a);
  memcpy(path + a, dev, b);
  path[a + b] = '/';
  memcpy(path + a + b + 1, file, c + 1);
  return path;
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  const char* dev = argv[1];
  /* Each row writes text (none: only reads) and reads the file back. */
  struct {
    const char* file;
    const char* text;
    long rc; /* 0: the byte count */
    const char* shown;
  } rows[] = {
      {"queues/tx-0/tx_timeout", 0, 0, "1"},
      {"queues/tx-1/tx_timeout", 0, 0, "0"},
      {"queues/tx-1/xps_cpus", 0, 0, "0\n"},
      {"queues/tx-1/xps_cpus", "1\n", 0, "1\n"},
      {"queues/tx-0/xps_cpus", 0, 0, "0\n"},
      {"queues/tx-1/xps_cpus", "zz", -EINVAL, "1\n"},
      {"queues/tx-1/xps_cpus", "0", 0, "0\n"},
      {"queues/tx-0/byte_queue_limits/limit_max", 0, 0, "1879048192\n"},
      {"queues/tx-0/byte_queue_limits/limit_max", "1000", 0, "1000\n"},
      {"queues/tx-0/byte_queue_limits/limit_max", "1879048193", -EINVAL, "1000\n"},
      {"queues/tx-0/byte_queue_limits/limit_max", "max", 0, "1879048192\n"},
      {"queues/tx-0/byte_queue_limits/limit_min", "200\n", 0, "200\n"},
      {"queues/tx-0/byte_queue_limits/limit_min", "0x10", -EINVAL, "200\n"},
      {"queues/tx-0/byte_queue_limits/limit_min", "0", 0, "0\n"},
      {"queues/tx-1/byte_queue_limits/limit", "max\n", 0, "1879048192\n"},
      {"queues/tx-1/byte_queue_limits/limit", "0", 0, "0\n"},
      {"queues/tx-1/byte_queue_limits/hold_time", 0, 0, "1000\n"},
      {"queues/tx-1/byte_queue_limits/hold_time", "250", 0, "250\n"},
      {"queues/tx-1/byte_queue_limits/hold_time", "-1", -EINVAL, "250\n"},
      {"queues/tx-1/byte_queue_limits/hold_time", "1000", 0, "1000\n"},
      {"queues/tx-1/byte_queue_limits/inflight", 0, 0, "0\n"},
      {"queues/rx-0/rps_flow_cnt", "1000", 0, "1024\n"},
      {"queues/rx-0/rps_flow_cnt", "1", 0, "1\n"},
      {"queues/rx-0/rps_flow_cnt", "0", 0, "0\n"},
      {"queues/rx-0/rps_cpus", 0, 0, "0\n"},
      {"mtu", "0x578", 0, "1400\n"},
      {"mtu", "1500x", -EINVAL, "1400\n"},
      {"mtu", "99999999999999999999999", -ERANGE, "1400\n"},
      {"mtu", "1500\n", 0, "1500\n"},
      {"ifalias", 0, 0, ""},
      {"ifalias", "uplink\n", 0, "uplink\n"},
      {"ifalias", "\n", 0, ""},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    if (rows[i].text) {
      long want = rows[i].rc ? rows[i].rc : (long)strlen(rows[i].text);
      long got = rt_write_text(at(dev, rows[i].file), rows[i].text);
      rt_expect_eq(path, got, want);
    }
    rt_expect_text(at(dev, rows[i].file), rows[i].shown);
  }
  /* Queues the device does not have have no directory. */
  char buf[8];
  rt_expect(rt_read_text(at(dev, "queues/tx-2/tx_timeout"), buf, sizeof buf) < 0, "tx-2", 0);
  rt_expect(rt_write_text(at(dev, "queues/tx-0/tx_timeout"), "5") < 0, "tx_timeout written", 0);
  return rt_failures;
}
