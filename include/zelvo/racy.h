// Reads that race with writers by design.
#pragma once

namespace zelvo {

// A read that races with writers on purpose (a statistic, or a hint that is
// checked again under the lock): one access of the whole word, which the
// hosted build's thread sanitizer leaves out of its race detection.
template <typename T>
__attribute__((no_sanitize("thread"))) inline T racy_read(const T& v) {
  return *static_cast<const volatile T*>(&v);
}

}  // namespace zelvo
