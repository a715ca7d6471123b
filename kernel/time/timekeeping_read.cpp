// The time readers: consistent snapshots of the timekeeper record, with or
// without a read of the counter.
#include <zelvo/bug.h>
#include <zelvo/errno.h>

#include "timekeeping_internal.h"

namespace zelvo {

using tk_internal::timekeeping_get_ns;
using tk_internal::timekeeping_get_ns_raw;
using tk_internal::tk_xtime;

namespace {

const timekeeper* const tk = &timekeeper_state;

void warn_if_suspended(int line) {
  if (timekeeping_suspended) tk_internal::warn_at("kernel/time/timekeeping", line);
}

}  // namespace

// Without the lock: a second that is just changing may read either way.
u32 get_seconds() { return static_cast<u32>(racy_read(tk->xtime_sec)); }

timespec __current_kernel_time() { return tk_xtime(tk); }

timespec current_kernel_time() {
  timespec now;
  u32 seq;
  do {
    seq = read_seqbegin(&tk->lock);
    now = tk_xtime(tk);
  } while (read_seqretry(&tk->lock, seq));
  return now;
}

int __getnstimeofday(timespec* ts) {
  s64 nsecs;
  u32 seq;
  do {
    seq = read_seqbegin(&tk->lock);
    ts->tv_sec = static_cast<s32>(racy_read(tk->xtime_sec));
    nsecs = timekeeping_get_ns(tk);
  } while (read_seqretry(&tk->lock, seq));
  ts->tv_nsec = 0;
  timespec_add_ns(ts, static_cast<u64>(nsecs));
  return timekeeping_suspended ? -EAGAIN : 0;
}

void getnstimeofday(timespec* ts) {
  if (__getnstimeofday(ts)) tk_internal::warn_at("kernel/time/timekeeping", 325);
}

void do_gettimeofday(timeval* tv) {
  timespec now;
  getnstimeofday(&now);
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = now.tv_nsec / 1000;
}

ktime_t ktime_get_real() {
  timespec now;
  getnstimeofday(&now);
  return timespec_to_ktime(now);
}

ktime_t ktime_get() {
  warn_if_suspended(335);
  s32 secs;
  s64 nsecs;
  u32 seq;
  do {
    seq = read_seqbegin(&tk->lock);
    secs = static_cast<s32>(racy_read(tk->xtime_sec)) + racy_read(tk->wall_to_monotonic.tv_sec);
    nsecs = timekeeping_get_ns(tk) + racy_read(tk->wall_to_monotonic.tv_nsec);
  } while (read_seqretry(&tk->lock, seq));
  // nsecs may exceed a second and is never negative here.
  return ktime_add_ns(ktime_set(secs, 0), static_cast<u64>(nsecs));
}

void ktime_get_ts(timespec* ts) {
  warn_if_suspended(366);
  timespec tomono;
  s64 nsec;
  u32 seq;
  do {
    seq = read_seqbegin(&tk->lock);
    ts->tv_sec = static_cast<s32>(racy_read(tk->xtime_sec));
    nsec = timekeeping_get_ns(tk);
    tomono = racy_copy(tk->wall_to_monotonic);
  } while (read_seqretry(&tk->lock, seq));
  ts->tv_sec += tomono.tv_sec;
  ts->tv_nsec = 0;
  timespec_add_ns(ts, static_cast<u64>(nsec + tomono.tv_nsec));
}

void get_monotonic_boottime(timespec* ts) {
  warn_if_suspended(1297);
  timespec tomono, sleep;
  s64 nsec;
  u32 seq;
  do {
    seq = read_seqbegin(&tk->lock);
    ts->tv_sec = static_cast<s32>(racy_read(tk->xtime_sec));
    nsec = timekeeping_get_ns(tk);
    tomono = racy_copy(tk->wall_to_monotonic);
    sleep = racy_copy(tk->total_sleep_time);
  } while (read_seqretry(&tk->lock, seq));
  ts->tv_sec += tomono.tv_sec + sleep.tv_sec;
  ts->tv_nsec = 0;
  timespec_add_ns(ts, static_cast<u64>(nsec + tomono.tv_nsec + sleep.tv_nsec));
}

ktime_t ktime_get_boottime() {
  timespec ts;
  get_monotonic_boottime(&ts);
  return timespec_to_ktime(ts);
}

void getrawmonotonic(timespec* ts) {
  s64 nsecs;
  u32 seq;
  do {
    seq = read_seqbegin(&tk->lock);
    nsecs = timekeeping_get_ns_raw(tk);
    *ts = racy_copy(tk->raw_time);
  } while (read_seqretry(&tk->lock, seq));
  timespec_add_ns(ts, static_cast<u64>(nsecs));
}

timespec get_monotonic_coarse() {
  timespec now, mono;
  u32 seq;
  do {
    seq = read_seqbegin(&tk->lock);
    now = tk_xtime(tk);
    mono = racy_copy(tk->wall_to_monotonic);
  } while (read_seqretry(&tk->lock, seq));
  timespec ts;
  set_normalized_timespec(&ts, now.tv_sec + mono.tv_sec, static_cast<s64>(now.tv_nsec) + mono.tv_nsec);
  return ts;
}

ktime_t ktime_get_monotonic_offset() {
  timespec wtom;
  u32 seq;
  do {
    seq = read_seqbegin(&tk->lock);
    wtom = racy_copy(tk->wall_to_monotonic);
  } while (read_seqretry(&tk->lock, seq));
  return timespec_to_ktime(wtom);
}

void monotonic_to_bootbased(timespec* ts) { *ts = timespec_add(*ts, tk->total_sleep_time); }

void getboottime(timespec* ts) {
  set_normalized_timespec(ts, -(tk->wall_to_monotonic.tv_sec + tk->total_sleep_time.tv_sec),
                          -(static_cast<s64>(tk->wall_to_monotonic.tv_nsec) + tk->total_sleep_time.tv_nsec));
}

void get_xtime_and_monotonic_and_sleep_offset(timespec* xtim, timespec* wtom, timespec* sleep) {
  u32 seq;
  do {
    seq = read_seqbegin(&tk->lock);
    *xtim = tk_xtime(tk);
    *wtom = racy_copy(tk->wall_to_monotonic);
    *sleep = racy_copy(tk->total_sleep_time);
  } while (read_seqretry(&tk->lock, seq));
}

ktime_t ktime_get_update_offsets(ktime_t* offs_real, ktime_t* offs_boot) {
  s32 secs;
  s64 nsecs;
  u32 seq;
  do {
    seq = read_seqbegin(&tk->lock);
    secs = static_cast<s32>(racy_read(tk->xtime_sec));
    nsecs = timekeeping_get_ns(tk);
    *offs_real = racy_copy(tk->offs_real);
    *offs_boot = racy_copy(tk->offs_boot);
  } while (read_seqretry(&tk->lock, seq));
  ktime_t now = ktime_add_ns(ktime_set(secs, 0), static_cast<u64>(nsecs));
  return ktime_sub(now, *offs_real);
}

}  // namespace zelvo
