// Run-time checks that report a kernel warning and let the caller go on.
#pragma once

namespace zelvo {

// Prints the warning report for a failed check at file:line and marks the
// kernel tainted by a warning.
void warn_slowpath_null(const char* file, int line);

}  // namespace zelvo

// Evaluates to the condition, so that callers can branch on it.
#define WARN_ON(condition)                                                 \
  ({                                                                       \
    bool warn_on_ = !!(condition);                                         \
    if (__builtin_expect(warn_on_, 0)) ::zelvo::warn_slowpath_null(__FILE__, __LINE__); \
    warn_on_;                                                              \
  })
