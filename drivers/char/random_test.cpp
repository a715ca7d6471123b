// The entropy pool's output.
#include <zelvo/ktest.h>
#include <zelvo/random.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

KTEST(random, fills_exactly_and_differs) {
  u8 a[45], b[45];
  memset(a, 0xee, sizeof(a));
  get_random_bytes(a, 43);  // more than one digest, not a multiple of it
  KEXPECT_EQ(a[43], 0xee);
  get_random_bytes(b, 43);
  KEXPECT(memcmp(a, b, 43) != 0);
  get_random_bytes(a, 0);
  get_random_bytes(a, -1);
}

}  // namespace
}  // namespace zelvo
