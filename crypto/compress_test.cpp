#include "ktest_crypto.h"

#include <zelvo/errno.h>
#include <zelvo/lzo.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/zlib.h>

namespace zelvo {
namespace {

using ktest::crypto_algs_up;

constexpr unsigned int DATA_LEN = 4096;

// Text with repeats near and far (beyond a 2 KB window), and a noisy tail.
void fill(u8* data) {
  static const char words[] = "set-top box kernel flash volume index journal ";
  for (unsigned int i = 0; i < DATA_LEN; i++) data[i] = static_cast<u8>(words[(i * 7 / 5) % (sizeof(words) - 1)]);
  ktest::test_random rnd{42};
  for (unsigned int i = DATA_LEN - 300; i < DATA_LEN; i++) data[i] = static_cast<u8>(rnd.next(256));
}

struct buffers {
  u8* data;
  u8* packed;
  u8* out;
  static constexpr unsigned int PACKED_LEN = DATA_LEN + DATA_LEN / 16 + 67;
  buffers() {
    data = static_cast<u8*>(kmalloc(DATA_LEN, GFP_KERNEL));
    packed = static_cast<u8*>(kmalloc(PACKED_LEN, GFP_KERNEL));
    out = static_cast<u8*>(kmalloc(DATA_LEN, GFP_KERNEL));
    fill(data);
  }
  ~buffers() {
    kfree(data);
    kfree(packed);
    kfree(out);
  }
};

KTEST(crypto_compress, round_trips_and_short_output) {
  crypto_algs_up();
  static const char* const names[] = {"deflate", "lzo"};
  for (const char* name : names) {
    crypto_comp* tfm = crypto_alloc_comp(name, 0, 0);
    KASSERT(!IS_ERR(tfm));
    buffers b;
    for (int pass = 0; pass < 2; pass++) {  // each call starts from a fresh stream
      unsigned int plen = buffers::PACKED_LEN;
      KEXPECT_EQ(crypto_comp_compress(tfm, b.data, DATA_LEN, b.packed, &plen), 0);
      KEXPECT(plen < DATA_LEN);
      unsigned int dlen = DATA_LEN;
      KEXPECT_EQ(crypto_comp_decompress(tfm, b.packed, plen, b.out, &dlen), 0);
      KEXPECT_EQ(dlen, DATA_LEN);
      KEXPECT(!memcmp(b.out, b.data, DATA_LEN));
      // One byte too little room for the result: refused, length kept.
      dlen = DATA_LEN - 1;
      KEXPECT_EQ(crypto_comp_decompress(tfm, b.packed, plen, b.out, &dlen), -EINVAL);
      KEXPECT_EQ(dlen, DATA_LEN - 1);
    }
    crypto_free_comp(tfm);
  }
}

KTEST(crypto_compress, deflate_into_too_small_destination_fails) {
  crypto_algs_up();
  crypto_comp* tfm = crypto_alloc_comp("deflate", 0, 0);
  KASSERT(!IS_ERR(tfm));
  buffers b;
  unsigned int plen = 64;
  KEXPECT_EQ(crypto_comp_compress(tfm, b.data, DATA_LEN, b.packed, &plen), -EINVAL);
  KEXPECT_EQ(plen, 64u);
  crypto_free_comp(tfm);
}

// Every truncation and a run of single-byte corruptions of a valid stream
// are refused or decoded within bounds (the sanitizer watches the bounds).
KTEST(crypto_compress, corrupt_input_is_refused_within_bounds) {
  crypto_algs_up();
  static const char* const names[] = {"deflate", "lzo"};
  for (const char* name : names) {
    crypto_comp* tfm = crypto_alloc_comp(name, 0, 0);
    KASSERT(!IS_ERR(tfm));
    buffers b;
    unsigned int plen = buffers::PACKED_LEN;
    KASSERT_EQ(crypto_comp_compress(tfm, b.data, DATA_LEN, b.packed, &plen), 0);
    int refused = 0;
    for (unsigned int cut = 0; cut < plen; cut += 7) {
      unsigned int dlen = DATA_LEN;
      if (crypto_comp_decompress(tfm, b.packed, cut, b.out, &dlen) == -EINVAL) refused++;
      else KEXPECT(dlen <= DATA_LEN);
    }
    KEXPECT(refused > 0);
    u8* bad = static_cast<u8*>(kmalloc(plen, GFP_KERNEL));
    ktest::test_random rnd{7};
    for (int i = 0; i < 200; i++) {
      memcpy(bad, b.packed, plen);
      bad[rnd.next(plen)] ^= static_cast<u8>(1 + rnd.next(255));
      unsigned int dlen = DATA_LEN;
      int ret = crypto_comp_decompress(tfm, bad, plen, b.out, &dlen);
      KEXPECT(ret == 0 || ret == -EINVAL);
      KEXPECT(dlen <= DATA_LEN);
    }
    kfree(bad);
    crypto_free_comp(tfm);
  }
}

// "deflate" reads raw streams only: a zlib-wrapped stream is refused.
KTEST(crypto_compress, deflate_refuses_zlib_headers) {
  crypto_algs_up();
  crypto_comp* tfm = crypto_alloc_comp("deflate", 0, 0);
  KASSERT(!IS_ERR(tfm));
  buffers b;
  u8* far = static_cast<u8*>(kmalloc(2 * 3072, GFP_KERNEL));
  ktest::test_random rnd{9};
  for (unsigned int i = 0; i < 3072; i++) far[i] = far[i + 3072] = static_cast<u8>(rnd.next(256));
  {
    const int window_bits = 15;
    z_stream s = {};
    s.workspace = vzalloc(static_cast<unsigned long>(zlib_deflate_workspacesize(window_bits, DEF_MEM_LEVEL)));
    KASSERT(s.workspace);
    KASSERT_EQ(zlib_deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, DEF_MEM_LEVEL,
                                 Z_DEFAULT_STRATEGY),
               Z_OK);
    s.next_in = far;
    s.avail_in = 2 * 3072;
    s.next_out = b.packed;
    s.avail_out = buffers::PACKED_LEN;
    KASSERT_EQ(zlib_deflate(&s, Z_FINISH), Z_STREAM_END);
    unsigned int plen = static_cast<unsigned int>(s.total_out);
    zlib_deflateEnd(&s);
    vfree(s.workspace);
    unsigned int dlen = DATA_LEN + 2048;
    u8* out = static_cast<u8*>(kmalloc(dlen, GFP_KERNEL));
    KEXPECT_EQ(crypto_comp_decompress(tfm, b.packed, plen, out, &dlen), -EINVAL);
    kfree(out);
  }
  kfree(far);
  crypto_free_comp(tfm);
}

KTEST(crypto_compress, lzo_worst_case_output_fits_its_bound) {
  crypto_algs_up();
  crypto_comp* tfm = crypto_alloc_comp("lzo", 0, 0);
  KASSERT(!IS_ERR(tfm));
  buffers b;
  ktest::test_random rnd{3};
  for (unsigned int i = 0; i < DATA_LEN; i++) b.data[i] = static_cast<u8>(rnd.next(256));
  unsigned int plen = buffers::PACKED_LEN;
  KEXPECT_EQ(crypto_comp_compress(tfm, b.data, DATA_LEN, b.packed, &plen), 0);
  KEXPECT(plen > DATA_LEN && plen <= lzo1x_worst_compress(DATA_LEN));
  unsigned int dlen = DATA_LEN;
  KEXPECT_EQ(crypto_comp_decompress(tfm, b.packed, plen, b.out, &dlen), 0);
  KEXPECT(!memcmp(b.out, b.data, DATA_LEN));
  crypto_free_comp(tfm);
}

}  // namespace
}  // namespace zelvo
