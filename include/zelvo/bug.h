// Run-time checks: BUG for states the kernel cannot go on from, WARN for
// ones it survives (a report, then the caller goes on).
#pragma once

#include <zelvo/compiler.h>

namespace zelvo {

// Reports "kernel BUG at file:line!" and stops.
__noreturn void bug_at(const char* file, int line);
// The warning report for a failed run-time check; returns.
void warn_slowpath_null(const char* file, int line);

}  // namespace zelvo

#define BUG() ::zelvo::bug_at(__FILE__, __LINE__)
#define BUG_ON(cond)          \
  do {                        \
    if (unlikely(cond)) BUG(); \
  } while (0)

#define WARN_ON(cond)                                                         \
  ({                                                                          \
    bool warn_on_ = !!(cond);                                                 \
    if (unlikely(warn_on_)) ::zelvo::warn_slowpath_null(__FILE__, __LINE__); \
    warn_on_;                                                                 \
  })

// Warns the first time the condition holds at this place, then stays quiet.
#define WARN_ON_ONCE(cond)                          \
  ({                                                \
    static bool warned_once_;                       \
    bool warn_on_ = !!(cond);                       \
    if (unlikely(warn_on_) && !warned_once_) {      \
      warned_once_ = true;                          \
      ::zelvo::warn_slowpath_null(__FILE__, __LINE__); \
    }                                               \
    warn_on_;                                       \
  })
