/* The root image's sleep: waits for the sum of its arguments, each a
 * decimal number of seconds with an optional fraction ("1", "0.5", "2.25",
 * ".5") and an optional unit (s, m, h or d). The box's BusyBox cannot do
 * this itself: its sleep parses the number in floating point with
 * instructions the box's processor has no emulation for, and dies.
 *
 * Everything is counted in whole nanoseconds with integers; digits past the
 * ninth decimal place are dropped. A wait beyond what the clock can count
 * (about 68 years) is cut to that, which is as good as forever.
 *
 * Exit status: 0 after the wait, 1 for a missing or bad argument (the wait
 * does not start then). */
#include <rt.h>
#include <sysnum.h>

#define EINTR 4
#define NS_PER_S 1000000000ull
/* The longest wait nanosleep takes: its seconds are a signed 32-bit count. */
#define MAX_NS (0x7fffffffull * NS_PER_S + (NS_PER_S - 1))

struct timespec32 {
  long sec, nsec;
};

static void say(const char* s) { rt_syscall(SYS_write, 2, (long)s, (long)strlen(s), 0, 0, 0); }

static int bad(const char* why, const char* arg) {
  say("sleep: ");
  say(why);
  if (arg) {
    say(" '");
    say(arg);
    say("'");
  }
  say("\nusage: sleep SECONDS[s|m|h|d]...\n");
  return 1;
}

/* Parses one argument into nanoseconds (capped at MAX_NS); 0 when it is
 * not a number of the form above. */
static int parse(const char* s, unsigned long long* ns) {
  unsigned long long whole = 0, frac = 0, scale = NS_PER_S / 10;
  int digits = 0, capped = 0;
  for (; *s >= '0' && *s <= '9'; ++s, ++digits) {
    whole = whole * 10 + (unsigned)(*s - '0');
    if (whole > 0xffffffffull) capped = 1, whole = 0xffffffffull;
  }
  if (*s == '.') {
    for (++s; *s >= '0' && *s <= '9'; ++s, ++digits) {
      frac += (unsigned)(*s - '0') * scale;
      scale /= 10;
    }
  }
  if (!digits) return 0;
  unsigned long long unit = 1;
  switch (*s) {
    case 0: break;
    case 's': unit = 1; ++s; break;
    case 'm': unit = 60; ++s; break;
    case 'h': unit = 60 * 60; ++s; break;
    case 'd': unit = 24 * 60 * 60; ++s; break;
    default: return 0;
  }
  if (*s) return 0;
  /* whole < 2^32 and unit < 2^17: whole * unit fits 49 bits, and anything
   * past MAX_NS seconds is capped before it is scaled to nanoseconds. */
  unsigned long long secs = whole * unit;
  if (capped || secs > MAX_NS / NS_PER_S) {
    *ns = MAX_NS;
    return 1;
  }
  unsigned long long total = secs * NS_PER_S + frac * unit; /* frac * unit < 2^47 */
  *ns = total > MAX_NS ? MAX_NS : total;
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return bad("missing operand", 0);
  unsigned long long total = 0;
  for (int i = 1; i < argc; ++i) {
    unsigned long long ns;
    if (!parse(argv[i], &ns)) return bad("invalid time interval", argv[i]);
    total += ns;
    if (total > MAX_NS) total = MAX_NS;
  }
  struct timespec32 want = {(long)(total / NS_PER_S), (long)(total % NS_PER_S)}, left;
  /* A signal that neither kills nor is caught (a stop and continue) may end
   * the call early: sleep on for what was left. */
  for (;;) {
    long r = rt_syscall(SYS_nanosleep, (long)&want, (long)&left, 0, 0, 0, 0);
    if (r != -EINTR) return r == 0 ? 0 : 1;
    want = left;
  }
}
