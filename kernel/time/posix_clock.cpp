// Clock ids that name the descriptor of an open clock device (negative,
// low three bits 3). Clock devices are reached through open descriptors;
// there is no descriptor table yet, so no such id names an open clock and
// every operation fails as it does for a closed descriptor. Timers are
// never created, so reading one reports a zero setting.
#include <zelvo/errno.h>
#include <zelvo/posix-timers.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

int pc_no_descriptor(s32) { return -EINVAL; }
int pc_clock_getres(s32 id, timespec*) { return pc_no_descriptor(id); }
int pc_clock_settime(s32 id, const timespec*) { return pc_no_descriptor(id); }
int pc_clock_gettime(s32 id, timespec*) { return pc_no_descriptor(id); }
int pc_clock_adjtime(s32 id, timex*) { return pc_no_descriptor(id); }
int pc_timer_create(k_itimer* timer) { return pc_no_descriptor(timer->it_clock); }
int pc_timer_settime(k_itimer* timer, int, itimerspec*, itimerspec*) { return pc_no_descriptor(timer->it_clock); }
int pc_timer_delete(k_itimer* timer) { return pc_no_descriptor(timer->it_clock); }
void pc_timer_gettime(k_itimer*, itimerspec* ts) { memset(ts, 0, sizeof *ts); }

}  // namespace

const k_clock clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .timer_create = pc_timer_create,
    .nsleep = nullptr,
    .nsleep_restart = nullptr,
    .timer_set = pc_timer_settime,
    .timer_del = pc_timer_delete,
    .timer_get = pc_timer_gettime,
};

}  // namespace zelvo
