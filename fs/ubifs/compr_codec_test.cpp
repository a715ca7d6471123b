// zlib and LZO as the target image carries them, run on the board's
// processor (user/programs/compr_codec.c links the image's sources built
// with its flags), against the host's libraries behind the kernel's
// "deflate" and "lzo" algorithms: each side decompresses what the other
// compressed, and both compress the same data to the same bytes.
#include <zelvo/crypto.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../crypto/ktest_crypto.h"
#include "../ktest_user.h"

namespace zelvo {

namespace {

constexpr unsigned DATA_LEN = 8192;
constexpr unsigned PACKED_MAX = DATA_LEN + DATA_LEN / 16 + 67;

// Text with near and far repeats, then noise.
void fill(u8* data) {
  static const char words[] = "root file system journal orphan index master node recovery ";
  for (unsigned i = 0; i < DATA_LEN; i++) data[i] = static_cast<u8>(words[(i * 3 / 2) % (sizeof(words) - 1)] + i / 2048);
  ktest::test_random rnd{7};
  for (unsigned i = DATA_LEN - 500; i < DATA_LEN; i++) data[i] = static_cast<u8>(rnd.next(256));
}

int hex_digit(char ch) { return ch >= 'a' ? ch - 'a' + 10 : ch - '0'; }

// The bytes after "compressed N\n" in the program's output; their number,
// or -1.
int parse_compressed(const char* out, u8* bytes, unsigned max) {
  const char* p = strstr(out, "compressed ");
  if (!p) return -1;
  p += 11;
  unsigned n = 0;
  while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<unsigned>(*p++ - '0');
  if (*p++ != '\n' || n > max) return -1;
  for (unsigned i = 0; i < n; i++) {
    if (*p == '\n') p++;
    if (!p[0] || !p[1]) return -1;
    bytes[i] = static_cast<u8>(hex_digit(p[0]) << 4 | hex_digit(p[1]));
    p += 2;
  }
  return static_cast<int>(n);
}

}  // namespace

KTEST(ubifs_compr, board_and_host_libraries_agree_byte_for_byte) {
  ktest::crypto_algs_up();
  auto* data = static_cast<u8*>(kmalloc(DATA_LEN, GFP_KERNEL));
  auto* host = static_cast<u8*>(kmalloc(PACKED_MAX, GFP_KERNEL));
  auto* board = static_cast<u8*>(kmalloc(PACKED_MAX, GFP_KERNEL));
  auto* back = static_cast<u8*>(kmalloc(DATA_LEN, GFP_KERNEL));
  fill(data);
  const struct {
    const char* alg;
    const char* program_arg;
  } cases[] = {{"lzo", "lzo"}, {"deflate", "zlib"}};
  for (const auto& t : cases) {
    crypto_comp* tfm = crypto_alloc_comp(t.alg, 0, 0);
    KASSERT(!IS_ERR(tfm));
    unsigned host_len = PACKED_MAX;
    KASSERT_EQ(crypto_comp_compress(tfm, data, DATA_LEN, host, &host_len), 0);
    KEXPECT(host_len < DATA_LEN);
    ktest::exec_env env;
    env.files.add("plain", data, DATA_LEN, 0644);
    env.files.add("packed", host, host_len, 0644);
    ktest::program_run run(env, "compr_codec", t.program_arg, "/packed", "/plain");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT(strstr(run.output(), "decompressed: same\n") == run.output());
    int board_len = parse_compressed(run.output(), board, PACKED_MAX);
    KEXPECT_EQ(board_len, static_cast<int>(host_len));
    if (board_len == static_cast<int>(host_len)) KEXPECT_EQ(memcmp(board, host, host_len), 0);
    if (board_len > 0) {
      unsigned out_len = DATA_LEN;
      KEXPECT_EQ(crypto_comp_decompress(tfm, board, static_cast<unsigned>(board_len), back, &out_len), 0);
      KEXPECT_EQ(out_len, DATA_LEN);
      KEXPECT_EQ(memcmp(back, data, DATA_LEN), 0);
    }
    crypto_free_comp(tfm);
  }
  kfree(data);
  kfree(host);
  kfree(board);
  kfree(back);
}

}  // namespace zelvo
