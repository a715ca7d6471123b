// The word-wise copy, move and fill against a byte-at-a-time model, over
// every alignment of source and destination and lengths across the block
// boundaries.
#include <zelvo/ktest.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

constexpr size_t area = 160;
constexpr u8 guard = 0xee;

void fill_pattern(u8* p, size_t n, u8 seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<u8>(seed + i * 7);
}

// The lengths that exercise each stage: bytes only, alignment, 32- and
// 16-byte blocks, single words and the 1-3 byte tail.
constexpr size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 67, 100, 127, 128};

constexpr int shifts[] = {-8, -5, -4, -2, -1, 1, 2, 3, 4, 9};
constexpr int fill_values[] = {0, 0x5a, 0x1a5};

KTEST(memcpy, copies_every_alignment_and_leaves_neighbours) {
  alignas(8) u8 src[area];
  alignas(8) u8 dst[area];
  fill_pattern(src, area, 1);
  for (size_t sa = 0; sa < 4; ++sa)
    for (size_t da = 0; da < 4; ++da)
      for (size_t n : lengths) {
        for (auto& b : dst) b = guard;
        KASSERT_EQ(memcpy(dst + 8 + da, src + 8 + sa, n), static_cast<void*>(dst + 8 + da));
        for (size_t i = 0; i < area; ++i) {
          bool inside = i >= 8 + da && i < 8 + da + n;
          u8 want = inside ? src[i - da + sa] : guard;
          if (!KEXPECT_EQ(dst[i], want)) return;
        }
      }
}

KTEST(memcpy, memmove_handles_overlap_both_ways) {
  for (size_t n : lengths) {
    for (int shift : shifts) {
      alignas(8) u8 buf[area];
      u8 model[area];
      fill_pattern(buf, area, 3);
      fill_pattern(model, area, 3);
      size_t src = 16, dst = static_cast<size_t>(16 + shift);
      KASSERT_EQ(memmove(buf + dst, buf + src, n), static_cast<void*>(buf + dst));
      u8 saved[area];
      for (size_t i = 0; i < n; ++i) saved[i] = model[src + i];
      for (size_t i = 0; i < n; ++i) model[dst + i] = saved[i];
      for (size_t i = 0; i < area; ++i)
        if (!KEXPECT_EQ(buf[i], model[i])) return;
    }
  }
}

KTEST(memcpy, rmemcpy_one_byte_up_copies_backwards) {
  u8 buf[] = {1, 2, 3, 4, 5, 0};
  __rmemcpy(buf + 1, buf, 5);
  u8 want[] = {1, 1, 2, 3, 4, 5};
  KEXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
}

KTEST(memset, fills_every_alignment_and_length) {
  alignas(8) u8 buf[area];
  for (size_t a = 0; a < 4; ++a)
    for (size_t n : lengths)
      for (int c : fill_values) {
        for (auto& b : buf) b = guard;
        KASSERT_EQ(memset(buf + 8 + a, c, n), static_cast<void*>(buf + 8 + a));
        for (size_t i = 0; i < area; ++i) {
          bool inside = i >= 8 + a && i < 8 + a + n;
          if (!KEXPECT_EQ(buf[i], inside ? static_cast<u8>(c) : guard)) return;
        }
      }
}

KTEST(memset, bzero_reports_nothing_left) {
  alignas(8) u8 buf[70];
  for (auto& b : buf) b = guard;
  KEXPECT_EQ(__bzero(buf + 1, 0x77777777u, 67), 0u);
  KEXPECT_EQ(buf[0], guard);
  KEXPECT_EQ(buf[1], 0x77);
  KEXPECT_EQ(buf[67], 0x77);
  KEXPECT_EQ(buf[68], guard);
}

KTEST(memchr_inv, finds_the_first_differing_byte) {
  alignas(8) u8 buf[area];
  for (size_t start = 0; start < 8; ++start)
    for (size_t n : lengths) {
      for (auto& b : buf) b = 0xaa;
      u8* p = buf + start;
      KEXPECT_EQ(memchr_inv(p, 0xaa, n), nullptr);
      KEXPECT_EQ(memchr_inv(p, 0x1aa, n), nullptr);
      for (size_t at = 0; at < n; at += (n > 20 ? 5 : 1)) {
        p[at] = 0xab;
        if (at + 1 < n) p[n - 1] = 0;  // a later difference must not win
        if (!KEXPECT_EQ(memchr_inv(p, 0xaa, n), static_cast<void*>(p + at))) return;
        p[at] = 0xaa;
        p[n - 1] = 0xaa;
      }
      if (n) {
        buf[start + n] = 0;  // just past the range: not looked at
        KEXPECT_EQ(memchr_inv(p, 0xaa, n), nullptr);
      }
    }
}

}  // namespace
}  // namespace zelvo
