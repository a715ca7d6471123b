// Conversion of a calendar date to seconds since the epoch.
#include <zelvo/ktime.h>

namespace zelvo {

// Gauss' formula, counting months from March so that the leap day falls at
// the end of the year.
u32 mktime(u32 year, u32 mon, u32 day, u32 hour, u32 min, u32 sec) {
  if (static_cast<s32>(mon -= 2) <= 0) {
    mon += 12;
    year -= 1;
  }
  u32 days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day + year * 365 - 719499;
  return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

}  // namespace zelvo
