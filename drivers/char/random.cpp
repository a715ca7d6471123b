// The entropy pool's non-blocking output. Until the random device with its
// entropy accounting exists, the pool is 64 bytes into which every request
// stirs the CPU's cycle counter; the output is SHA-1 digests of the pool,
// each fed back into it so that consecutive digests differ. Good for
// seeding spread, not for keys.
#include <asm/mipsregs.h>
#include <zelvo/cryptohash.h>
#include <zelvo/random.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32 pool[SHA_WORKSPACE_WORDS];
u32 stir_index;

}  // namespace

void get_random_bytes(void* buf, int nbytes) {
  u8* out = static_cast<u8*>(buf);
  while (nbytes > 0) {
    pool[stir_index++ % SHA_WORKSPACE_WORDS] ^= read_c0_count();
    u32 digest[SHA_DIGEST_WORDS], workspace[SHA_WORKSPACE_WORDS];
    sha_init(digest);
    sha_transform(digest, reinterpret_cast<const char*>(pool), workspace);
    pool[stir_index % SHA_WORKSPACE_WORDS] ^= digest[0];
    int n = nbytes < static_cast<int>(sizeof(digest)) ? nbytes : static_cast<int>(sizeof(digest));
    memcpy(out, digest, static_cast<size_t>(n));
    memset(workspace, 0, sizeof(workspace));
    out += n;
    nbytes -= n;
  }
}

}  // namespace zelvo
