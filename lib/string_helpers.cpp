// Sizes as text with decimal or binary units.
#include <zelvo/kernel.h>
#include <zelvo/string_helpers.h>

namespace zelvo {

namespace {

const char* const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", nullptr};
const char* const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB", nullptr};

}  // namespace

int string_get_size(u64 size, string_size_units units, char* buf, int len) {
  const char* const* names = units == STRING_UNITS_2 ? units_2 : units_10;
  const u32 divisor = units == STRING_UNITS_2 ? 1024 : 1000;
  char decimals[8] = "";
  int i = 0;

  if (size >= divisor) {
    u64 remainder = 0;
    while (size >= divisor && names[i + 1]) {
      remainder = size % divisor;
      size /= divisor;
      ++i;
    }
    // Decimals up to three significant digits, cut rather than rounded.
    int places = 0;
    for (u64 cap = size; cap * 10 < 1000; cap *= 10) ++places;
    if (places) {
      snprintf(decimals, sizeof(decimals), ".%03lld", static_cast<long long>(remainder * 1000 / divisor));
      decimals[places + 1] = 0;
    }
  }
  snprintf(buf, static_cast<size_t>(len < 0 ? 0 : len), "%lld%s %s", static_cast<long long>(size), decimals,
           names[i]);
  return 0;
}

}  // namespace zelvo
