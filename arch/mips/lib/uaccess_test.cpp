// The user-access routines over a test address space: every access goes
// through CPU 0's TLB and the kernel's TLB handlers, and an access the
// page-fault path cannot serve ends in its fix-up.
#include <asm/ktest_user_mode.h>
#include <asm/uaccess.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

using namespace ktest_user;

KTEST(uaccess, single_values_fault_with_efault) {
  user_mode_fixture f;
  f.data_word(4) = 0x89abcdef;
  u32 w = 1;
  KEXPECT_EQ(get_user(w, DATA + 4), 0);
  KEXPECT_EQ(w, 0x89abcdefu);
  s16 h = 0;
  KEXPECT_EQ(get_user(h, DATA + 5), 0);  // unaligned: byte by byte
  KEXPECT_EQ(h, static_cast<s16>(0xabcd));
  KEXPECT_EQ(put_user(u8{0x42}, DATA + 7), 0);
  KEXPECT_EQ(f.data_word(4), 0x42abcdefu);
  w = 1;
  KEXPECT_EQ(get_user(w, ABSENT), -EFAULT);
  KEXPECT_EQ(w, 0u);
  KEXPECT_EQ(put_user(u32{5}, READ_ONLY), -EFAULT);  // present but not writable
  KEXPECT_EQ(get_user(w, READ_ONLY), 0);
  KEXPECT_EQ(get_user(w, 0x80001000u), -EFAULT);  // a kernel address under the user limit
  KEXPECT_EQ(put_user(u32{1}, 0x7ffffffeu), -EFAULT);  // runs past the limit
}

// A copy whose source page ends 37 bytes in: the short count, the bytes
// before the fault, and the zeroed rest (left alone by the in-atomic
// variant); the same from a misaligned source.
// A kernel thread has no address space: its user accesses find the kernel's
// empty user half and end in the fix-up.
KTEST(uaccess, accesses_without_an_address_space_fault) {
  user_mode_fixture f;
  mm_struct* saved = get_current()->mm;
  get_current()->mm = nullptr;
  switch_address_space(&f.mm, &init_mm);
  u32 w = 1;
  KEXPECT_EQ(get_user(w, 0u), -EFAULT);
  KEXPECT_EQ(put_user(u32{2}, DATA), -EFAULT);
  get_current()->mm = saved;
}

KTEST(uaccess, copy_stops_at_the_faulting_byte) {
  user_mode_fixture f;
  for (u32 misalign = 0; misalign < 2; ++misalign) {
    u32 src = ABSENT - 37;
    for (u32 i = 0; i < 37; ++i) f.frames[4][4096 - 37 + i] = static_cast<u8>(i + 1);
    u8 buf[100 + 4];
    memset(buf, 0xee, sizeof buf);
    u8* dst = buf + misalign;
    KEXPECT_EQ(copy_from_user(dst, src, 100), 63u);
    bool ok = true;
    for (u32 i = 0; i < 100; ++i) ok = ok && dst[i] == (i < 37 ? i + 1 : 0);
    KEXPECT(ok);
    memset(buf, 0xee, sizeof buf);
    KEXPECT_EQ(__copy_from_user_inatomic(dst, src, 100), 63u);
    KEXPECT_EQ(dst[36], 37u);
    KEXPECT_EQ(dst[37], 0xeeu);
  }
  u8 out[64];
  for (u32 i = 0; i < 64; ++i) out[i] = static_cast<u8>(i);
  KEXPECT_EQ(copy_to_user(DATA + 3, out, 64), 0u);
  KEXPECT_EQ(f.frames[1][3 + 63], 63u);
  // Into the read-only page from 10 bytes before it: 10 bytes land.
  KEXPECT_EQ(copy_to_user(READ_ONLY - 10, out, 64), 54u);
  KEXPECT_EQ(f.frames[1][4095], 9u);
  KEXPECT_EQ(copy_from_user(out, 0x7fffffc0u, 0x80), 0x80u);  // beyond the limit: nothing read
}

// A copy over three user pages into a kernel buffer whose page boundary
// falls elsewhere: every byte lands in order; running on into the absent
// page stops exactly at it, with the rest zeroed.
KTEST(uaccess, copy_runs_across_pages_on_both_sides) {
  user_mode_fixture f;
  u8* user_pages[3] = {f.frames[1], f.frames[2], f.frames[4]};  // DATA, READ_ONLY, DATA2
  for (u32 i = 0; i < 3 * 4096; ++i) user_pages[i / 4096][i % 4096] = static_cast<u8>(i * 7 + i / 4096);
  auto* kbuf = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 2));
  KASSERT(kbuf);
  u8* dst = kbuf + 1000;
  const u32 from = 3000, whole = 3 * 4096 - from;
  KEXPECT_EQ(copy_from_user(dst, DATA + from, whole), 0u);
  bool ok = true;
  for (u32 i = 0; i < whole; ++i) ok = ok && dst[i] == static_cast<u8>((from + i) * 7 + (from + i) / 4096);
  KEXPECT(ok);
  memset(kbuf, 0xee, 4 * 4096);
  KEXPECT_EQ(copy_from_user(dst, DATA + from, whole + 700), 700u);
  KEXPECT_EQ(dst[whole - 1], static_cast<u8>((3 * 4096 - 1) * 7 + 2));
  ok = true;
  for (u32 i = whole; i < whole + 700; ++i) ok = ok && dst[i] == 0;
  KEXPECT(ok);
  KEXPECT_EQ(dst[whole + 700], 0xeeu);
  // Back out: the read-only page stops the store side at its start.
  KEXPECT_EQ(copy_to_user(DATA + from, dst, whole), whole - (4096 - from));
  free_pages(reinterpret_cast<unsigned long>(kbuf), 2);
}

// A user page mapped onto device memory (a logging byte window): copies and
// fills reach it by single accesses, words where both ends are aligned and
// bytes elsewhere, as the copy loop's instructions would.
KTEST(uaccess, copies_reach_device_memory_by_single_accesses) {
  user_mode_fixture f;
  constexpr u32 WINDOW = 0x1e000000;  // free register space
  zs_ktest_iowindow_attach(WINDOW, 0x100);
  f.ptes[pte_index(ABSENT)] = ((WINDOW >> 12) << _PFN_SHIFT) | _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE |
                              (_CACHE_UNCACHED_VALUE << _CACHE_SHIFT);
  u8 out[64], in[64];
  for (u32 i = 0; i < 64; ++i) out[i] = static_cast<u8>(i * 5 + 1);
  struct {
    u32 offset, len, width;  // every access of the copy has this width
  } cases[] = {{0x10, 64, 4}, {0x61, 7, 1}};
  for (const auto& c : cases) {
    u32 before = zs_ktest_iowindow_accesses();
    KEXPECT_EQ(copy_to_user(ABSENT + c.offset, out, c.len), 0u);
    u32 after = zs_ktest_iowindow_accesses();
    KEXPECT_EQ(after - before, c.len / c.width);
    bool widths = true;
    for (u32 i = before; i < after; ++i) {
      u32 phys, width, write, value;
      zs_ktest_iowindow_access(i, &phys, &width, &write, &value);
      widths = widths && width == c.width && write;
    }
    KEXPECT(widths);
    zs_ktest_iowindow_bytes(c.offset, in, c.len);
    KEXPECT_EQ(memcmp(in, out, c.len), 0);
    memset(in, 0, sizeof in);
    KEXPECT_EQ(copy_from_user(in, ABSENT + c.offset, c.len), 0u);
    KEXPECT_EQ(memcmp(in, out, c.len), 0);
  }
  KEXPECT_EQ(clear_user(ABSENT + 0x12, 9), 0u);
  zs_ktest_iowindow_bytes(0x10, in, 12);
  const u8 cleared[12] = {out[0], out[1], 0, 0, 0, 0, 0, 0, 0, 0, 0, out[11]};
  KEXPECT_EQ(memcmp(in, cleared, 12), 0);
  f.ptes[pte_index(ABSENT)] = 0;
  local_flush_tlb_all();
}

KTEST(uaccess, clear_and_strings) {
  user_mode_fixture f;
  memset(f.frames[1], 0xff, 64);
  KEXPECT_EQ(clear_user(DATA + 1, 10), 0u);
  KEXPECT_EQ(f.frames[1][0], 0xffu);
  KEXPECT_EQ(f.frames[1][10], 0u);
  KEXPECT_EQ(f.frames[1][11], 0xffu);
  KEXPECT_EQ(clear_user(ABSENT - 2, 2), 0u);
  KEXPECT_EQ(clear_user(ABSENT - 2, 6), 4u);  // fails at the page: 4 bytes not set
  KEXPECT_EQ(__bzero(ABSENT, 0, 2), 2u);

  memcpy(f.frames[1] + 100, "ab", 3);
  char buf[8];
  memset(buf, 'x', sizeof buf);
  KEXPECT_EQ(strncpy_from_user(buf, DATA + 100, 8), 2);
  KEXPECT_STREQ(buf, "ab");
  memset(buf, 'x', sizeof buf);
  KEXPECT_EQ(strncpy_from_user(buf, DATA + 100, 2), 2);
  KEXPECT_EQ(buf[2], 'x');  // no terminator
  KEXPECT_EQ(strncpy_from_user(buf, ABSENT, 8), -EFAULT);
  KEXPECT_EQ(strncpy_from_user(buf, 0x80001000u, 8), -EFAULT);
  KEXPECT_EQ(__strnlen_user_asm(DATA + 100, 3), 3u);
  KEXPECT_EQ(__strnlen_user_asm(DATA + 100, 2), 2u);
  KEXPECT_EQ(__strlen_user_asm(DATA + 100), 3u);
  KEXPECT_EQ(__strlen_user_asm(ABSENT), 0u);
  // A string running into an absent page faults.
  memset(f.frames[4] + 4090, 'z', 6);
  KEXPECT_EQ(__strnlen_user_asm(ABSENT - 6, 100), 0u);
}

}  // namespace
}  // namespace zelvo
