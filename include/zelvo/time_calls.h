// The time-of-day, sleep and system-information calls (32-bit register
// values; user addresses as u32).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// What sysinfo reports, in the user layout (64 bytes). Memory figures are
// in units of mem_unit bytes.
struct sysinfo_record {
  s32 uptime;    // seconds since boot, suspended time included, rounded up
  u32 loads[3];  // 1, 5 and 15 minute load averages, 16 fraction bits
  u32 totalram;
  u32 freeram;
  u32 sharedram;
  u32 bufferram;
  u32 totalswap;
  u32 freeswap;
  u16 procs;  // threads in the system
  u16 pad;
  u32 totalhigh;
  u32 freehigh;
  u32 mem_unit;
  u8 f[8];
};
static_assert(sizeof(sysinfo_record) == 64);
static_assert(__builtin_offsetof(sysinfo_record, procs) == 40);
static_assert(__builtin_offsetof(sysinfo_record, mem_unit) == 52);

void do_sysinfo(sysinfo_record* info);

s32 sys_time(u32 tloc);
s32 sys_stime(u32 tptr);
s32 sys_gettimeofday(u32 tv, u32 tz);
s32 sys_settimeofday(u32 tv, u32 tz);
s32 sys_sysinfo(u32 info);
s32 sys_nanosleep(u32 rqtp, u32 rmtp);

}  // namespace zelvo
