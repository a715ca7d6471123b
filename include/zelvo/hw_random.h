// Hardware random-number generators: drivers register a hwrng; the current
// one serves reads of /dev/hwrng (misc minor 183), and the administrator
// picks the current one by name through the device's "rng_current".
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct hwrng {
  const char* name;
  int (*init)(hwrng* rng);
  void (*cleanup)(hwrng* rng);
  int (*data_present)(hwrng* rng, int wait);
  int (*data_read)(hwrng* rng, u32* data);  // bytes stored, at most 4
  int (*read)(hwrng* rng, void* data, size_t max, bool wait);
  unsigned long priv;
  list_head list;
};

inline constexpr int RNG_MISCDEV_MINOR = 183;

// 0, -EINVAL, -ENOMEM, -EEXIST, or the error of init or of the device.
int hwrng_register(hwrng* rng);
void hwrng_unregister(hwrng* rng);

}  // namespace zelvo
