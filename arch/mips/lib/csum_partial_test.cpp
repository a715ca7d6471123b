// Checksums against RFC 1071's example and a byte-at-a-time reference.
#include <asm/checksum.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

u16 fold(u32 sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(sum);
}

// Little-endian 16-bit words from the first byte, summed one at a time.
u16 reference_sum(const u8* p, int len) {
  u32 sum = 0;
  for (int i = 0; i + 1 < len; i += 2) sum += p[i] | p[i + 1] << 8;
  if (len & 1) sum += p[len - 1];
  return fold(sum);
}

u8 pattern(int i) { return static_cast<u8>(i * 151 + 7 + (i >> 3)); }

KTEST(csum, exact_small_cases) {
  alignas(4) u8 buf[8] = {0xff};
  KEXPECT_EQ(csum_partial(buf, 0, 0x1234), 0x1234u);
  KEXPECT_EQ(csum_partial(buf, 1, 0), 0xffu);

  alignas(4) u8 pair[12] = {};
  for (int offset = 0; offset < 4; ++offset) {
    pair[offset] = 0x45;
    pair[offset + 1] = 0x00;
    KEXPECT_EQ(fold(csum_partial(pair + offset, 2, 0)), 0x0045);
    pair[offset] = 0;
  }

  // End-around carry: 0xffffffff + 1 wraps to 1, not 0.
  alignas(4) u8 ones[4] = {0xff, 0xff, 0xff, 0xff};
  KEXPECT_EQ(csum_partial(ones, 4, 1), 1u);
}

KTEST(csum, rfc1071_example) {
  // RFC 1071 section 3: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2 in network
  // order, so to its byte swap in little-endian words.
  const u8 data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  alignas(4) u8 buf[16];
  for (int offset = 0; offset < 4; ++offset) {
    for (int i = 0; i < 8; ++i) buf[offset + i] = data[i];
    KEXPECT_EQ(fold(csum_partial(buf + offset, 8, 0)), 0xf2dd);
  }
}

KTEST(csum, every_length_and_alignment_matches_reference) {
  alignas(8) u8 buf[600];
  for (int i = 0; i < 600; ++i) buf[i] = pattern(i);
  for (int offset = 0; offset < 8; ++offset) {
    for (int len = 0; len <= 560; ++len) {
      u16 got = fold(csum_partial(buf + offset, len, 0));
      if (!KEXPECT_EQ(got, reference_sum(buf + offset, len))) return;
    }
  }
}

KTEST(csum, split_sums_at_even_offsets_add_up) {
  alignas(4) u8 buf[300];
  for (int i = 0; i < 300; ++i) buf[i] = pattern(i * 3);
  u16 whole = fold(csum_partial(buf + 1, 299, 0));
  for (int cut = 0; cut <= 298; cut += 2) {
    u32 first = csum_partial(buf + 1, cut, 0);
    if (!KEXPECT_EQ(fold(csum_partial(buf + 1 + cut, 299 - cut, first)), whole)) return;
  }
}

KTEST(csum, copy_copies_and_sums) {
  alignas(8) u8 src[300], dst[310];
  for (int i = 0; i < 300; ++i) src[i] = pattern(i + 11);
  for (int so = 0; so < 4; ++so) {
    for (int d_off = 0; d_off < 4; ++d_off) {
      for (int len = 0; len <= 260; len += (len < 40 ? 1 : 37)) {
        for (auto& b : dst) b = 0xa5;
        u32 sum = csum_partial_copy_nocheck(src + so, dst + d_off, len, 0);
        bool copied = true, untouched = true;
        for (int i = 0; i < len; ++i) copied = copied && dst[d_off + i] == src[so + i];
        for (int i = 0; i < d_off; ++i) untouched = untouched && dst[i] == 0xa5;
        for (int i = d_off + len; i < 310; ++i) untouched = untouched && dst[i] == 0xa5;
        KEXPECT(copied);
        KEXPECT(untouched);
        if (!KEXPECT_EQ(fold(sum), reference_sum(src + so, len))) return;
      }
    }
  }
}

KTEST(csum, copy_exact_values) {
  alignas(4) u8 src[8] = {1, 2, 3, 4, 5, 6, 7};
  alignas(4) u8 dst[12];
  KEXPECT_EQ(csum_partial_copy_nocheck(src, dst, 4, 0), 0x04030201u);
  KEXPECT_EQ(csum_partial_copy_nocheck(src, dst, 3, 0), 0x030201u);          // bytes gathered at 0, 8, 16
  KEXPECT_EQ(csum_partial_copy_nocheck(src, dst, 7, 0), 0x04030201u + 0x070605u);
  KEXPECT_EQ(csum_partial_copy_nocheck(src, dst + 2, 4, 0), 0x02010000u + 0x0403u);  // destination word grid
  KEXPECT_EQ(csum_partial_copy_nocheck(src, dst, 0, 77), 77u);
}

}  // namespace
}  // namespace zelvo
