#include <zelvo/math64.h>
#include <zelvo/reciprocal_div.h>

namespace zelvo {

u32 reciprocal_value(u32 k) {
  u64 val = (u64{1} << 32) + (k - 1);
  __div64_32(&val, k);
  return static_cast<u32>(val);
}

}  // namespace zelvo
