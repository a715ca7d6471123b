// Bitmaps: text forms, logic, shifts, searches and regions.
#include <zelvo/bitmap.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

bool bit(const u32* map, int i) { return (map[i / 32] >> (i % 32)) & 1; }

struct lcg {
  u32 x;
  u32 next() { return x = x * 1664525u + 1013904223u; }
};

KTEST(bitmap, parse_hex) {
  struct {
    const char* text;
    int len;  // -1: the whole string
    int nbits;
    int rc;
    u32 w0, w1;
  } cases[] = {
      {"f", -1, 4, 0, 0xf, 0},
      {"f", -1, 3, -EOVERFLOW, 0, 0},
      {"0,f", -1, 4, 0, 0xf, 0},
      {"123456789", -1, 64, -EOVERFLOW, 0, 0},
      {"00000000,1", -1, 64, 0, 1, 0},
      {"1f,ffffffff", -1, 40, 0, 0xffffffff, 0x1f},
      {"1f,ffffffff", -1, 36, -EOVERFLOW, 0, 0},
      {"f", 0, 8, -EINVAL, 0, 0},
      {"f,", 2, 8, 0, 0xf, 0},
      {"f,3", 2, 8, 0, 0xf, 0},
      {"  Ab\n", -1, 8, 0, 0xab, 0},
      {"1 2", -1, 8, -EINVAL, 0, 0},
      {"1,,2", -1, 64, -EINVAL, 0, 0},
      {"g", -1, 8, -EINVAL, 0, 0},
      {"1", -1, 0, -EOVERFLOW, 0, 0},
      {"0", -1, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    u32 map[2] = {0xdeadbeef, 0xdeadbeef};
    unsigned int len = c.len < 0 ? static_cast<unsigned int>(strlen(c.text)) + 1 : static_cast<unsigned int>(c.len);
    int rc = __bitmap_parse(c.text, len, map, c.nbits);
    if (!KEXPECT_EQ(rc, c.rc)) KEXPECT_STREQ(c.text, "");
    if (rc == 0 && c.nbits) {
      KEXPECT_EQ(map[0], c.w0);
      if (c.nbits > 32) KEXPECT_EQ(map[1], c.w1);
    }
  }
}

KTEST(bitmap, parselist) {
  struct {
    const char* text;
    int nbits;
    int rc;
    u32 w0;
  } cases[] = {
      {"0-3,7", 8, 0, 0x8f},
      {"3-1", 8, -EINVAL, 0},
      {"8", 8, -ERANGE, 0},
      {"1--2", 8, -EINVAL, 0},
      {"-1", 8, -EINVAL, 0},
      {"1,,3", 8, 0, 0xb},
      {"", 8, 0, 0x1},
      {" 2,4-5 \nignored", 8, 0, 0x34},
      {"2 ,4", 8, -EINVAL, 0},
      {"1 2", 8, -EINVAL, 0},
      {"4294967297", 8, -ERANGE, 0},
      {"0", 0, -ERANGE, 0},
      {"x", 8, -EINVAL, 0},
  };
  for (auto& c : cases) {
    u32 map[1] = {0xffffffff};
    int rc = bitmap_parselist(c.text, map, c.nbits);
    if (!KEXPECT_EQ(rc, c.rc)) KEXPECT_STREQ(c.text, "");
    if (rc == 0) KEXPECT_EQ(map[0], c.w0);
  }
}

KTEST(bitmap, print_hex_and_list) {
  struct {
    u32 w0, w1;
    int nbits;
    const char* hex;
    const char* list;
  } cases[] = {
      {0x3, 0, 2, "3", "0-1"},
      {0x1, 0x80, 40, "80,00000001", "0,39"},
      {0xffffffff, 0, 32, "ffffffff", "0-31"},
      {0xffffffff, 1, 33, "1,ffffffff", "0-32"},
      {0x1d, 0, 8, "1d", "0,2-4"},
      {0xf0000000, 0xff, 36, "f,f0000000", "28-35"},  // bits above 36 are tail
      {0, 0, 5, "00", ""},
  };
  for (auto& c : cases) {
    u32 map[2] = {c.w0, c.w1};
    char buf[32];
    KEXPECT_EQ(bitmap_scnprintf(buf, sizeof(buf), map, c.nbits), static_cast<int>(strlen(c.hex)));
    KEXPECT_STREQ(buf, c.hex);
    KEXPECT_EQ(bitmap_scnlistprintf(buf, sizeof(buf), map, c.nbits), static_cast<int>(strlen(c.list)));
    KEXPECT_STREQ(buf, c.list);
  }
  // Cut short but terminated; nothing written for zero bits or zero size.
  u32 map[2] = {0x1, 0x80};
  char buf[6] = "xxxxx";
  KEXPECT_EQ(bitmap_scnprintf(buf, 5, map, 40), 4);
  KEXPECT_STREQ(buf, "80,0");
  KEXPECT_EQ(bitmap_scnprintf(buf, 5, map, 0), 0);
  KEXPECT_STREQ(buf, "80,0");
  KEXPECT_EQ(bitmap_scnlistprintf(buf, 0, map, 40), 0);
  KEXPECT_STREQ(buf, "80,0");
}

KTEST(bitmap, logic_and_tail_rules) {
  const int n = 36;
  u32 a[2] = {0x0000000f, 0xfffffff0};  // bits 0-3 set, only tail bits in word 1
  u32 b[2] = {0x00000003, 0xf0000000};
  u32 d[2];
  KEXPECT_EQ(__bitmap_empty(b + 1, 4), 1);  // tail bits are ignored by tests
  KEXPECT_EQ(__bitmap_and(d, a, b, n), 1);
  KEXPECT_EQ(d[1], 0xf0000000u);  // and works on whole words
  KEXPECT_EQ(__bitmap_andnot(d, a + 1, b + 1, 4), 1);  // tail bits count for the result
  KEXPECT_EQ(__bitmap_subset(b, a, n), 1);
  KEXPECT_EQ(__bitmap_subset(a, b, n), 0);
  KEXPECT_EQ(__bitmap_intersects(a + 1, b + 1, 4), 0);
  KEXPECT_EQ(__bitmap_equal(a + 1, b + 1, 4), 1);
  KEXPECT_EQ(__bitmap_weight(a, n), 4);
  __bitmap_complement(d, a, n);
  KEXPECT_EQ(d[0], 0xfffffff0u);
  KEXPECT_EQ(d[1], 0x0000000fu);  // tail cleared
  u32 full[2] = {0xffffffff, 0xf};
  KEXPECT_EQ(__bitmap_full(full, n), 1);
  full[1] = 0x7;
  KEXPECT_EQ(__bitmap_full(full, n), 0);
}

// Shifts, set and clear against a bit-by-bit model, in place and not.
KTEST(bitmap, shifts_set_clear_match_model) {
  lcg r{7};
  for (int round = 0; round < 300; ++round) {
    int n = static_cast<int>(r.next() % 100) + 1;
    int s = static_cast<int>(r.next() % (n + 40));
    u32 src[4], dst[4], model[4] = {};
    for (u32& w : src) w = r.next();
    memcpy(dst, src, sizeof(src));
    bool left = round & 1;
    if (round % 3 == 0) {
      __bitmap_shift_left(dst, src, s, n);
    } else if (round % 3 == 1) {
      __bitmap_shift_right(dst, dst, s, n);
    } else {
      int start = s % n, count = static_cast<int>(r.next() % (n - start + 1));
      memcpy(model, src, sizeof(src));
      for (int i = start; i < start + count; ++i) model[i / 32] = left ? model[i / 32] | (1u << (i % 32))
                                                                    : model[i / 32] & ~(1u << (i % 32));
      if (left) bitmap_set(dst, start, count);
      else bitmap_clear(dst, start, count);
      KEXPECT_EQ(memcmp(dst, model, sizeof(model)), 0);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      int from = round % 3 == 0 ? i - s : i + s;
      bool want = from >= 0 && from < n && bit(src, from);
      if (!KEXPECT_EQ(bit(dst, i), want)) return;
    }
    for (int i = n; i < BITS_TO_LONGS(n) * 32; ++i) KEXPECT_EQ(bit(dst, i), false);
  }
}

KTEST(bitmap, searches_match_model) {
  lcg r{99};
  for (int round = 0; round < 200; ++round) {
    u32 map[3];
    for (u32& w : map) w = r.next() & r.next() & r.next();  // sparse
    if (round % 4 == 0) map[1] = 0;
    u32 size = r.next() % 97;
    u32 offset = r.next() % 100;
    u32 want_set = size, want_zero = size, want_last = size;
    for (u32 i = offset; i < size; ++i) {
      if (want_set == size && bit(map, static_cast<int>(i))) want_set = i;
      if (want_zero == size && !bit(map, static_cast<int>(i))) want_zero = i;
    }
    for (u32 i = 0; i < size; ++i)
      if (bit(map, static_cast<int>(i))) want_last = i;
    KEXPECT_EQ(find_next_bit(map, size, offset), want_set);
    KEXPECT_EQ(find_next_zero_bit(map, size, offset), want_zero);
    KEXPECT_EQ(find_last_bit(map, size), want_last);
  }
}

KTEST(bitmap, regions_and_zero_areas) {
  u32 map[2] = {};
  KEXPECT_EQ(bitmap_allocate_region(map, 4, 2), 0);
  KEXPECT_EQ(map[0], 0xf0u);
  KEXPECT_EQ(bitmap_allocate_region(map, 4, 1), -EBUSY);
  // n = 10, order 2: only positions 0 and 4 fit; 8 would end past 10.
  KEXPECT_EQ(bitmap_find_free_region(map, 10, 2), 0);
  KEXPECT_EQ(bitmap_find_free_region(map, 10, 2), -ENOMEM);
  bitmap_release_region(map, 0, 2);
  KEXPECT_EQ(map[0], 0xf0u);
  KEXPECT_EQ(bitmap_allocate_region(map, 32, 5), 0);  // a whole word
  KEXPECT_EQ(map[1], 0xffffffffu);
  KEXPECT_EQ(bitmap_find_free_region(map, 64, 6), -ENOMEM);

  u32 area[2] = {0x0000f0f1, 0};
  KEXPECT_EQ(bitmap_find_next_zero_area(area, 64, 0, 3, 0), 1u);
  KEXPECT_EQ(bitmap_find_next_zero_area(area, 64, 0, 4, 3), 8u);
  KEXPECT_EQ(bitmap_find_next_zero_area(area, 64, 0, 5, 0), 16u);
  KEXPECT(bitmap_find_next_zero_area(area, 20, 0, 5, 0) > 20u);
}

KTEST(bitmap, remap_onto_fold) {
  const int n = 16;
  u32 old[1] = {0x00f0};  // bits 4-7
  u32 nw[1] = {0x0500};   // bits 8 and 10
  u32 src[1] = {0x0031};  // bits 0, 4, 5
  u32 dst[1];
  bitmap_remap(dst, src, old, nw, n);
  KEXPECT_EQ(dst[0], 0x0501u);  // 0 stays, 4 -> ord 0 -> 8, 5 -> ord 1 -> 10
  KEXPECT_EQ(bitmap_bitremap(6, old, nw, n), 8);  // ord 2 mod 2 = 0
  KEXPECT_EQ(bitmap_bitremap(3, old, nw, n), 3);
  u32 none[1] = {0};
  KEXPECT_EQ(bitmap_bitremap(5, old, none, n), 5);

  u32 relmap[1] = {0x0a0a};  // bits 1, 3, 9, 11
  u32 orig[1] = {0x5};       // ordinals 0 and 2
  bitmap_onto(dst, orig, relmap, n);
  KEXPECT_EQ(dst[0], 0x0202u);  // bits 1 and 9

  u32 wide[1] = {0x8102};  // bits 1, 8, 15
  bitmap_fold(dst, wide, 4, n);
  KEXPECT_EQ(dst[0], 0xbu);  // 1, 0, 3
  bitmap_fold(dst, wide, 0, n);
  KEXPECT_EQ(dst[0], 0u);
}

KTEST(bitmap, weights_and_copy_le) {
  KEXPECT_EQ(__sw_hweight8(0xff), 8u);
  KEXPECT_EQ(__sw_hweight16(0x8001), 2u);
  KEXPECT_EQ(__sw_hweight32(0xffffffff), 32u);
  KEXPECT_EQ(__sw_hweight32(0x12345678), 13u);
  KEXPECT_EQ(__sw_hweight64(0xffffffff00000001ull), 33ul);
  alignas(4) u8 bytes[23];
  memset(bytes, 0, sizeof(bytes));
  bytes[0] = 0x3;
  bytes[5] = 0xff;
  bytes[22] = 0x80;
  for (size_t start = 0; start < 4; ++start) KEXPECT_EQ(memweight(bytes + start, sizeof(bytes) - start), start ? 9u : 11u);

  u32 map[2] = {0x04030201, 0xffffffff};
  u8 out[8];
  memset(out, 0xee, sizeof(out));
  bitmap_copy_le(out, map, 40);  // one whole word; the partial one is dropped
  KEXPECT_EQ(memcmp(out, "\x01\x02\x03\x04\xee", 5), 0);
}

KTEST(cpumask, searches) {
  cpumask none{{0}}, cpu1{{2}}, both{{3}};
  KEXPECT_EQ(__first_cpu(&none), NR_CPUS);
  KEXPECT_EQ(__first_cpu(&cpu1), 1);
  KEXPECT_EQ(__next_cpu(0, &both), 1);
  KEXPECT_EQ(__next_cpu(1, &both), NR_CPUS);
  KEXPECT_EQ(cpumask_next_and(-1, &both, &cpu1), 1);
  KEXPECT(cpumask_next_and(-1, &cpu1, &none) >= nr_cpu_ids);
  int cpu, count = 0;
  for_each_cpu(cpu, &both) ++count;
  KEXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace zelvo
