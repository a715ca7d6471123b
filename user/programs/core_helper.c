/* A helper program for the kernel's user-mode helper tests. It answers
 * through its exit status, since a helper has no terminal:
 *   -q -- NAME      as modprobe: 3 for an unexpected vector or
 *                   environment, 1 for the module "zt-absent", else 0
 *   sum ARGS...     a checksum of its arguments and environment
 *   caps            bit 0: CAP_SYS_MODULE effective, bit 1: CAP_NET_ADMIN
 *                   effective, bit 2: any inheritable capability
 *   touch PATH      creates PATH, then 0 */
#include <rt.h>
#include <sysnum.h>

static int same(const char* a, const char* b) { return strlen(a) == strlen(b) && !memcmp(a, b, strlen(a)); }

static int as_modprobe(int argc, char** argv, char** envp) {
  static const char* const env[] = {"HOME=/", "TERM=zelvo", "PATH=/sbin:/usr/sbin:/bin:/usr/bin", 0};
  int ok = argc == 4 && same(argv[2], "--");
  for (int i = 0; ok && env[i]; ++i) ok = envp[i] && same(envp[i], env[i]);
  ok = ok && !envp[3];
  if (!ok) return 3;
  return same(argv[3], "zt-absent") ? 1 : 0;
}

/* Each string's bytes and its position, so that order counts. */
static int checksum(int argc, char** argv, char** envp) {
  unsigned sum = 0, pos = 0;
  for (int i = 2; i < argc; ++i)
    for (const char* p = argv[i]; *p; ++p) sum += (unsigned char)*p * ++pos;
  for (int i = 0; envp[i]; ++i)
    for (const char* p = envp[i]; *p; ++p) sum += (unsigned char)*p * ++pos;
  return (int)(sum % 251);
}

static int capabilities(void) {
  unsigned header[2] = {0x20080522, 0}, data[6] = {0};
  rt_syscall(SYS_capget, (long)header, (long)data, 0, 0, 0, 0);
  return ((data[0] >> 16) & 1) | ((data[0] >> 12) & 1) << 1 | (data[2] || data[5] ? 4 : 0);
}

int main(int argc, char** argv, char** envp) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (same(mode, "-q")) return as_modprobe(argc, argv, envp);
  if (same(mode, "sum")) return checksum(argc, argv, envp);
  if (same(mode, "caps")) return capabilities();
  if (same(mode, "touch") && argc > 2) {
    long fd = rt_syscall(SYS_open, (long)argv[2], 0x101 /* O_WRONLY | O_CREAT */, 0644, 0, 0, 0);
    return fd < 0 ? 2 : 0;
  }
  return 99;
}
