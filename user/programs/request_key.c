/* The key-construction program the kernel runs as /sbin/request-key:
 *   create SERIAL UID GID THREAD PROCESS SESSION
 * It takes the authority of the key's authorisation key, reads the
 * requester's callout and answers by it: "ok:TEXT" instantiates the key
 * with TEXT, "neg" negates it, "rej" rejects it with EKEYREVOKED,
 * anything else leaves it alone. An empty callout is a DNS query: names
 * containing "nxdomain" get the answer "#dnserror=3", others "1.2.3.4". The exit status is 0 when the arguments
 * were as expected, else 1. */
#include <rt.h>
#include <sysnum.h>

enum { DESCRIBE = 6, ASSUME_AUTHORITY = 16, READ = 11, INSTANTIATE = 12, NEGATE = 13, REJECT = 19 };
#define REQKEY_AUTH_KEY -7
#define EKEYREVOKED 163

static long keyctl(long cmd, long a, long b, long c, long d) { return rt_syscall(SYS_keyctl, cmd, a, b, c, d, 0); }

static long number(const char* s) {
  long v = 0, sign = 1;
  if (*s == '-') sign = -1, ++s;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return sign * v;
}

int main(int argc, char** argv) {
  if (argc != 8 || memcmp(argv[1], "create", 7)) return 1;
  long serial = number(argv[2]);
  if (keyctl(ASSUME_AUTHORITY, serial, 0, 0, 0) <= 0) return 1;
  static char callout[256];
  long n = keyctl(READ, REQKEY_AUTH_KEY, (long)callout, sizeof callout - 1, 0);
  if (n < 0) return 1;
  callout[n] = 0;
  if (n == 0) {
    static char desc[256];
    static const char found[] = "1.2.3.4", missing[] = "#dnserror=3";
    long d = keyctl(DESCRIBE, serial, (long)desc, sizeof desc, 0);
    int nx = 0;
    for (long i = 0; i + 8 <= d; ++i) nx |= !memcmp(desc + i, "nxdomain", 8);
    if (nx) keyctl(INSTANTIATE, serial, (long)missing, sizeof missing, 0);
    else keyctl(INSTANTIATE, serial, (long)found, sizeof found, 0);
    return 0;
  }
  if (!memcmp(callout, "ok:", 3)) keyctl(INSTANTIATE, serial, (long)(callout + 3), n - 3, 0);
  else if (!memcmp(callout, "neg", 4)) keyctl(NEGATE, serial, 30, 0, 0);
  else if (!memcmp(callout, "rej", 4)) keyctl(REJECT, serial, 30, EKEYREVOKED, 0);
  return 0;
}
