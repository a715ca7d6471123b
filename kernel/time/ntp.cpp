// The kernel side of the NTP clock discipline: the length of each tick as
// the daemon's phase and frequency corrections and adjtime slews make it,
// the leap-second state machine run at each new second, adjtimex, and the
// copy of a synchronised clock to the persistent clock every 659 s.
#include "ntp_internal.h"

#include <asm/time.h>
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/timekeeping.h>
#include <zelvo/workqueue.h>

namespace zelvo {

u32 tick_nsec;
s32 tick_usec = USER_TICK_USEC;

namespace {

constexpr int NTP_SCALE_SHIFT = 32;
constexpr s64 MAXPHASE = 500000000;        // ns
constexpr s64 MAXFREQ_SCALED = 500000ll << NTP_SCALE_SHIFT;  // 500 ppm, ns per s << 32
constexpr s32 MAXTC = 10;
constexpr s32 MINSEC = 256;
constexpr s32 MAXSEC = 2048;
constexpr s32 SHIFT_PLL = 2;
constexpr s32 SHIFT_FLL = 2;
constexpr s32 MAXERROR_US = 16000000;
constexpr s32 MAXERROR_GROWTH_US = 500;  // per second
constexpr s32 MAX_TICKADJ = 500;          // us of slew per second
// The slew's share of one tick, ns << 32.
constexpr s64 MAX_TICKADJ_SCALED = (static_cast<s64>(MAX_TICKADJ) * NSEC_PER_USEC / HZ) << NTP_SCALE_SHIFT;
// Frequencies back from ns per s << 32 to ppm << 16.
constexpr int PPM_SCALE_INV_SHIFT = 19;
constexpr s64 PPM_SCALE_INV = 34359739;
constexpr s32 MAXFREQ_SCALED_PPM = 500 << 16;
constexpr u32 SECS_PER_DAY = 86400;

spinlock ntp_lock;

u64 tick_length;
u64 tick_length_base;
s32 time_state = TIME_OK;
s32 time_status = STA_UNSYNC;
s64 time_offset;
s32 time_constant = 2;
s32 time_tai;
s64 time_freq;
s32 time_reftime;
s32 time_maxerror = MAXERROR_US;
s32 time_esterror = MAXERROR_US;
s32 time_adjust;
s64 ntp_tick_adj;

delayed_work sync_cmos_work;

// Signed shift toward zero, as the discipline's arithmetic wants.
s64 shift_right(s64 v, int s) { return v < 0 ? -((-v) >> s) : v >> s; }

s64 clamp_freq(s64 f) { return f > MAXFREQ_SCALED ? MAXFREQ_SCALED : (f < -MAXFREQ_SCALED ? -MAXFREQ_SCALED : f); }

void ntp_update_frequency() {
  u64 second_length = static_cast<u64>(tick_usec) * 100000ull << NTP_SCALE_SHIFT;
  second_length += static_cast<u64>(ntp_tick_adj) + static_cast<u64>(time_freq);
  tick_nsec = static_cast<u32>((second_length / 1000) >> NTP_SCALE_SHIFT);
  u64 new_base = second_length / 1000;
  tick_length += new_base - tick_length_base;
  tick_length_base = new_base;
}

// The frequency-locked loop's share, for long update intervals.
s64 ntp_update_offset_fll(s64 offset64, s32 secs) {
  time_status &= ~STA_MODE;
  if (secs < MINSEC) return 0;
  if (!(time_status & STA_FLL) && secs <= MAXSEC) return 0;
  time_status |= STA_MODE;
  return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

void ntp_update_offset(s32 offset) {
  if (!(time_status & STA_PLL)) return;
  s64 offset64 = offset;
  if (!(time_status & STA_NANO)) offset64 *= NSEC_PER_USEC;
  if (offset64 > MAXPHASE) offset64 = MAXPHASE;
  if (offset64 < -MAXPHASE) offset64 = -MAXPHASE;
  s32 now = static_cast<s32>(get_seconds());
  s32 secs = (time_status & STA_FREQHOLD) ? 0 : now - time_reftime;
  time_reftime = now;
  s64 freq_adj = ntp_update_offset_fll(offset64, secs);
  if (secs > (1 << (SHIFT_PLL + 1 + time_constant))) secs = 1 << (SHIFT_PLL + 1 + time_constant);
  freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant));
  time_freq = clamp_freq(freq_adj + time_freq);
  time_offset = (offset64 << NTP_SCALE_SHIFT) / NSEC_PER_USEC;
}

void process_adj_status(const timex* txc) {
  if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
    time_state = TIME_OK;
    time_status = STA_UNSYNC;
  }
  if (!(time_status & STA_PLL) && (txc->status & STA_PLL)) time_reftime = static_cast<s32>(get_seconds());
  time_status = (time_status & STA_RONLY) | (txc->status & ~STA_RONLY);
}

void process_adjtimex_modes(const timex* txc) {
  if (txc->modes & ADJ_STATUS) process_adj_status(txc);
  if (txc->modes & ADJ_NANO) time_status |= STA_NANO;
  if (txc->modes & ADJ_MICRO) time_status &= ~STA_NANO;
  if (txc->modes & ADJ_FREQUENCY) time_freq = clamp_freq(static_cast<s64>(txc->freq) * 65536000);
  if (txc->modes & ADJ_MAXERROR) time_maxerror = txc->maxerror;
  if (txc->modes & ADJ_ESTERROR) time_esterror = txc->esterror;
  if (txc->modes & ADJ_TIMECONST) {
    s32 c = txc->constant;
    if (!(time_status & STA_NANO)) c += 4;
    time_constant = c < 0 ? 0 : (c > MAXTC ? MAXTC : c);
  }
  if ((txc->modes & ADJ_TAI) && txc->constant > 0) time_tai = txc->constant;
  if (txc->modes & ADJ_OFFSET) ntp_update_offset(txc->offset);
  if (txc->modes & ADJ_TICK) tick_usec = txc->tick;
  if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET)) ntp_update_frequency();
}

int ntp_tick_adj_setup(char* str) {
  ntp_tick_adj = static_cast<s64>(simple_strtoll(str, nullptr, 0)) * (s64{1} << NTP_SCALE_SHIFT);
  return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

// Writes the clock to the persistent clock near the middle of a second,
// every 659 s while synchronised; a failed write is tried again at the next
// half second.
void sync_cmos_clock(work_struct*) {
  if (!ntp_synced_state()) return;
  timespec now;
  getnstimeofday(&now);
  int fail = 1;
  s32 from_half = now.tv_nsec - static_cast<s32>(NSEC_PER_SEC / 2);
  if (static_cast<u32>(from_half < 0 ? -from_half : from_half) <= tick_nsec / 2) {
    timespec adjust = now;
    if (persistent_clock_is_local) adjust.tv_sec -= sys_tz.tz_minuteswest * 60;
    fail = update_persistent_clock(adjust);
  }
  timespec next;
  next.tv_nsec = static_cast<s32>(NSEC_PER_SEC / 2 - NSEC_PER_MSEC / 2 - now.tv_nsec);
  if (next.tv_nsec <= 0) next.tv_nsec += static_cast<s32>(NSEC_PER_SEC);
  next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
  if (next.tv_nsec >= NSEC_PER_SEC) {
    next.tv_sec++;
    next.tv_nsec -= static_cast<s32>(NSEC_PER_SEC);
  }
  schedule_delayed_work(&sync_cmos_work, timespec_to_jiffies(next));
}

}  // namespace

bool ntp_synced_state() { return !(__atomic_load_n(&time_status, __ATOMIC_RELAXED) & STA_UNSYNC); }

u64 ntp_tick_length() {
  u32 flags = spin_lock_irqsave(&ntp_lock);
  u64 ret = tick_length;
  spin_unlock_irqrestore(&ntp_lock, flags);
  return ret;
}

void ntp_clear() {
  u32 flags = spin_lock_irqsave(&ntp_lock);
  time_adjust = 0;
  time_status |= STA_UNSYNC;
  time_maxerror = MAXERROR_US;
  time_esterror = MAXERROR_US;
  ntp_update_frequency();
  tick_length = tick_length_base;
  time_offset = 0;
  spin_unlock_irqrestore(&ntp_lock, flags);
}

void ntp_init() {
  static bool work_made;
  if (!work_made) {
    spin_lock_init(&ntp_lock);
    INIT_DELAYED_WORK(&sync_cmos_work, sync_cmos_clock);
    work_made = true;
  }
  ntp_clear();
}

int second_overflow(u64 secs) {
  u32 flags = spin_lock_irqsave(&ntp_lock);
  int leap = 0;
  switch (time_state) {
    case TIME_OK:
      if (time_status & STA_INS) time_state = TIME_INS;
      else if (time_status & STA_DEL) time_state = TIME_DEL;
      break;
    case TIME_INS:
      if (!(time_status & STA_INS)) {
        time_state = TIME_OK;
      } else if (secs % SECS_PER_DAY == 0) {
        leap = -1;
        time_state = TIME_OOP;
        time_tai++;
        printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
      }
      break;
    case TIME_DEL:
      if (!(time_status & STA_DEL)) {
        time_state = TIME_OK;
      } else if ((secs + 1) % SECS_PER_DAY == 0) {
        leap = 1;
        time_tai--;
        time_state = TIME_WAIT;
        printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
      }
      break;
    case TIME_OOP:
      time_state = TIME_WAIT;
      break;
    case TIME_WAIT:
      if (!(time_status & (STA_INS | STA_DEL))) time_state = TIME_OK;
      break;
    default:
      break;
  }

  // Without updates the error bound grows until the clock counts as
  // unsynchronised.
  time_maxerror += MAXERROR_GROWTH_US;
  if (time_maxerror > MAXERROR_US) {
    time_maxerror = MAXERROR_US;
    time_status |= STA_UNSYNC;
  }

  // A share of the remaining phase correction goes into this second.
  s64 delta = shift_right(time_offset, SHIFT_PLL + time_constant);
  time_offset -= delta;
  tick_length = tick_length_base + static_cast<u64>(delta);

  // An adjtime slew of at most 500 us per second.
  if (time_adjust > MAX_TICKADJ) {
    time_adjust -= MAX_TICKADJ;
    tick_length += static_cast<u64>(MAX_TICKADJ_SCALED);
  } else if (time_adjust < -MAX_TICKADJ) {
    time_adjust += MAX_TICKADJ;
    tick_length -= static_cast<u64>(MAX_TICKADJ_SCALED);
  } else if (time_adjust) {
    tick_length += static_cast<u64>((static_cast<s64>(time_adjust) * NSEC_PER_USEC / HZ) << NTP_SCALE_SHIFT);
    time_adjust = 0;
  }
  spin_unlock_irqrestore(&ntp_lock, flags);
  return leap;
}

int ntp_adjtimex(timex* txc) {
  if (txc->modes & ADJ_ADJTIME) {
    // Single-shot adjtime: only the offset, and reading needs no right.
    if (!(txc->modes & ADJ_OFFSET_SINGLESHOT & ~ADJ_ADJTIME)) return -EINVAL;
    if (!(txc->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME)) return -EPERM;
  } else {
    if (txc->modes && !capable(CAP_SYS_TIME)) return -EPERM;
    if ((txc->modes & ADJ_TICK) && (txc->tick < 9 * USER_TICK_USEC / 10 || txc->tick > 11 * USER_TICK_USEC / 10)) return -EINVAL;
  }
  if (txc->modes & ADJ_SETOFFSET) {
    if (!capable(CAP_SYS_TIME)) return -EPERM;
    timespec delta{txc->time.tv_sec, txc->time.tv_usec};
    if (!(txc->modes & ADJ_NANO)) delta.tv_nsec *= 1000;
    int result = timekeeping_inject_offset(&delta);
    if (result) return result;
  }

  timespec ts;
  getnstimeofday(&ts);
  u32 flags = spin_lock_irqsave(&ntp_lock);
  if (txc->modes & ADJ_ADJTIME) {
    s32 save_adjust = time_adjust;
    if (!(txc->modes & ADJ_OFFSET_READONLY)) {
      time_adjust = txc->offset;
      ntp_update_frequency();
    }
    txc->offset = save_adjust;
  } else {
    if (txc->modes) process_adjtimex_modes(txc);
    txc->offset = static_cast<s32>(shift_right(time_offset * NSEC_PER_USEC, NTP_SCALE_SHIFT));
    if (!(time_status & STA_NANO)) txc->offset /= static_cast<s32>(NSEC_PER_USEC);
  }

  int result = time_state;
  if (time_status & (STA_UNSYNC | STA_CLOCKERR)) result = TIME_ERROR;
  txc->freq = static_cast<s32>(shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT));
  txc->maxerror = time_maxerror;
  txc->esterror = time_esterror;
  txc->status = time_status;
  txc->constant = time_constant;
  txc->precision = 1;
  txc->tolerance = MAXFREQ_SCALED_PPM;
  txc->tick = tick_usec;
  txc->tai = time_tai;
  // The pulse-per-second discipline is not built.
  txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
  txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
  spin_unlock_irqrestore(&ntp_lock, flags);

  txc->time.tv_sec = ts.tv_sec;
  txc->time.tv_usec = ts.tv_nsec;
  if (!(time_status & STA_NANO)) txc->time.tv_usec /= static_cast<s32>(NSEC_PER_USEC);
  return result;
}

int do_adjtimex(timex* txc) {
  int result = ntp_adjtimex(txc);
  if (result < 0) return result;
  schedule_delayed_work(&sync_cmos_work, 0);
  return result;
}

s32 sys_adjtimex(u32 txc_p) {
  timex txc;
  if (copy_from_user(&txc, txc_p, sizeof txc)) return -EFAULT;
  int ret = do_adjtimex(&txc);
  return copy_to_user(txc_p, &txc, sizeof txc) ? -EFAULT : ret;
}

}  // namespace zelvo
