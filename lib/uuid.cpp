// Random (version 4, RFC 4122 variant) UUIDs from the shared pseudo-random stream.
#include <zelvo/random.h>
#include <zelvo/uuid.h>

namespace zelvo {

namespace {

void random_variant_bytes(u8* b) {
  for (int i = 0; i < 16; i += 4) {
    u32 r = prandom_u32();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<u8>(r >> (8 * k));
  }
  b[8] = static_cast<u8>((b[8] & 0x3F) | 0x80);
}

}  // namespace

void uuid_le_gen(uuid_le* u) {
  random_variant_bytes(u->b);
  u->b[7] = static_cast<u8>((u->b[7] & 0x0F) | 0x40);
}

void uuid_be_gen(uuid_be* u) {
  random_variant_bytes(u->b);
  u->b[6] = static_cast<u8>((u->b[6] & 0x0F) | 0x40);
}

}  // namespace zelvo
