// The time-of-day calls and sysinfo: reading and setting the wall clock
// and the time zone, and the system's uptime, load and memory summary.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/time.h>
#include <zelvo/time_calls.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmstat.h>
#include <zelvo/swapfile.h>

namespace zelvo {

s32 sys_time(u32 tloc) {
  s32 seconds = static_cast<s32>(get_seconds());
  if (tloc && put_user(seconds, tloc)) return -EFAULT;
  return seconds;
}

s32 sys_stime(u32 tptr) {
  s32 seconds;
  if (get_user(seconds, tptr)) return -EFAULT;
  timespec tv = {seconds, 0};
  if (int err = cap_settime(&tv, nullptr)) return err;
  do_settimeofday(&tv);
  return 0;
}

s32 sys_gettimeofday(u32 tv, u32 tz) {
  if (tv) {
    timeval now;
    do_gettimeofday(&now);
    if (copy_to_user(tv, &now, sizeof now)) return -EFAULT;
  }
  if (tz) {
    timezone zone = sys_tz;
    if (copy_to_user(tz, &zone, sizeof zone)) return -EFAULT;
  }
  return 0;
}

s32 sys_settimeofday(u32 tv, u32 tz) {
  timeval user_tv;
  timespec new_ts;
  timezone new_tz;
  if (tv) {
    if (copy_from_user(&user_tv, tv, sizeof user_tv)) return -EFAULT;
    // The microseconds are not checked before scaling: a product that
    // wraps into range is accepted.
    new_ts = {user_tv.tv_sec, static_cast<s32>(static_cast<u32>(user_tv.tv_usec) * 1000u)};
  }
  if (tz && copy_from_user(&new_tz, tz, sizeof new_tz)) return -EFAULT;
  return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

namespace {

// Memory figures in bytes with unit 1, unless the largest sum would not
// fit 32 bits: then they stay in the allocator's units.
void scale_to_bytes(sysinfo_record* info) {
  u32 total = info->totalram + info->totalswap;
  if (total < info->totalram || total < info->totalswap) return;
  int bitcount = 0;
  for (u32 unit = info->mem_unit; unit > 1; unit >>= 1) {
    ++bitcount;
    u32 doubled = total << 1;
    if (doubled < total) return;
    total = doubled;
  }
  u32* fields[] = {&info->totalram, &info->freeram,  &info->sharedram, &info->bufferram,
                   &info->totalswap, &info->freeswap, &info->totalhigh, &info->freehigh};
  for (u32* f : fields) *f <<= bitcount;
  info->mem_unit = 1;
}

}  // namespace

void do_sysinfo(sysinfo_record* info) {
  memset(info, 0, sizeof *info);
  timespec tp;
  ktime_get_ts(&tp);
  monotonic_to_bootbased(&tp);
  info->uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);

  unsigned long loads[3];
  get_avenrun(loads, 0, 16 - 11);  // the scheduler keeps 11 fraction bits
  for (int i = 0; i < 3; ++i) info->loads[i] = static_cast<u32>(loads[i]);
  info->procs = static_cast<u16>(nr_threads);

  sysinfo_mem mem;
  si_meminfo(&mem);
  info->totalram = static_cast<u32>(mem.totalram);
  info->freeram = static_cast<u32>(mem.freeram);
  info->sharedram = static_cast<u32>(mem.sharedram);
  info->bufferram = static_cast<u32>(mem.bufferram);
  info->totalhigh = static_cast<u32>(mem.totalhigh);
  info->freehigh = static_cast<u32>(mem.freehigh);
  info->mem_unit = mem.mem_unit;
  unsigned long freeswap, totalswap;
  si_swapinfo(&freeswap, &totalswap);
  info->freeswap = static_cast<u32>(freeswap);
  info->totalswap = static_cast<u32>(totalswap);
  scale_to_bytes(info);
}

s32 sys_sysinfo(u32 info) {
  sysinfo_record val;
  do_sysinfo(&val);
  if (copy_to_user(info, &val, sizeof val)) return -EFAULT;
  return 0;
}

}  // namespace zelvo
