// Random bytes. Until the entropy pools exist, the bytes come from a
// generator seeded with the cycle counter at the first call: unpredictable
// enough for identifiers, not for keys.
#include <asm/mipsregs.h>
#include <zelvo/random.h>

namespace zelvo {

namespace {

u64 state;

u64 next_value() {
  if (!state) state = (static_cast<u64>(read_c0_count()) << 32 | read_c0_count()) | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

void get_random_bytes(void* buf, size_t nbytes) {
  auto* p = static_cast<u8*>(buf);
  while (nbytes) {
    u64 v = next_value();
    for (int i = 0; i < 8 && nbytes; ++i, --nbytes, v >>= 8) *p++ = static_cast<u8>(v);
  }
}

}  // namespace zelvo
