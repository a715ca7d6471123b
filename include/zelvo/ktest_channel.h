// The calls of the kernel tests to their host runner when the tests run in
// a mipsel image on the board (full-system mode): each is a native entry of
// the runner at its own address in the boot ROM's space, called with up to
// four word arguments (kernel addresses for strings) and returning a word.
// Test-only, shared by the image's side and the runner's.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
namespace ktest_channel {

inline constexpr uint32_t kBase = 0xBFC01000u;
inline constexpr uint32_t kStride = 8;

enum Call : uint32_t {
  kSelected,  // (suite, name) -> whether it runs
  kEarly,     // () -> whether the run is an early one
  kBegin,     // (suite, name)
  kFailure,   // (file, line, message)
  kEnd,       // ()
  kDone,      // () -> never returns
  kShuffle,   // () -> the seed of a shuffled run, or 0
  kLeaks,     // () -> the leak accounting's policy
  kNote,      // (line)
  kCalls,
};

inline constexpr uint32_t address(Call c) { return kBase + kStride * c; }

}  // namespace ktest_channel
#endif
