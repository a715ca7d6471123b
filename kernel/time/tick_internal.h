// Shared between the periodic tick, the one-shot switch and the
// high-resolution tick.
#pragma once

#include <zelvo/clockchips.h>
#include <zelvo/tick.h>

namespace zelvo {

void tick_setup_periodic(clock_event_device* dev, int broadcast);
void tick_setup_oneshot(clock_event_device* newdev, void (*handler)(clock_event_device*), ktime_t next_event);
int tick_resume_oneshot();
int tick_switch_to_oneshot(void (*handler)(clock_event_device*));
int tick_user_mode();

}  // namespace zelvo
