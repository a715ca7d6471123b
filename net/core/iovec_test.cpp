// A message's vectors taken in from user memory, and the summing copy out
// of segments that split 16-bit words.
#include <asm/ktest_user_mode.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/printk.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

namespace zelvo {
namespace {

using ktest_user::ABSENT;
using ktest_user::DATA;
using ktest_user::DATA2;

constexpr u32 NAME = DATA2 + 0x100;

void put_vectors(ktest_user::user_mode_fixture& f, const iovec* v, u32 n) { memcpy(f.frames[4], v, n * sizeof(iovec)); }

KTEST(iovec, verify_takes_the_vectors_and_the_sender_address) {
  ktest_user::user_mode_fixture f;
  const iovec user_vec[3] = {{DATA, 0x7FFFFFF0}, {DATA, 0x20}, {DATA, 5}};
  put_vectors(f, user_vec, 3);
  memset(f.frames[4] + 0x100, 0xAB, 16);
  const struct {
    const char* name;
    u32 name_ptr;
    s32 namelen;
    u32 vectors;
    int mode;
    int result;
    bool named;
  } cases[] = {
      {"sender address copied", NAME, 16, DATA2, VERIFY_READ, 0x7FFFFFFF, true},
      {"receiver name not read", ABSENT, 16, DATA2, VERIFY_WRITE, 0x7FFFFFFF, true},
      {"no name", NAME, 0, DATA2, VERIFY_READ, 0x7FFFFFFF, false},
      {"address too long", NAME, 129, DATA2, VERIFY_READ, -EINVAL, false},
      {"address unmapped", ABSENT, 16, DATA2, VERIFY_READ, -EFAULT, false},
      {"vectors unmapped", NAME, 0, ABSENT, VERIFY_READ, -EFAULT, false},
  };
  for (const auto& c : cases) {
    user_msghdr um = {c.name_ptr, c.namelen, c.vectors, 3, 0, 0, 0};
    msghdr m = {};
    iovec iov[3];
    sockaddr_storage address;
    memset(&address, 0, sizeof address);
    int total = verify_iovec(&um, &m, iov, &address, c.mode);
    if (!KEXPECT_EQ(total, c.result)) printk("case: %s\n", c.name);
    if (total < 0) continue;
    KEXPECT_EQ(m.msg_name == &address, c.named);
    KEXPECT(m.msg_iov == iov);
    // Cut so that the total stays a signed 32-bit count.
    KEXPECT_EQ(iov[1].iov_len, 0xFu);
    KEXPECT_EQ(iov[2].iov_len, 0u);
    u8 first = reinterpret_cast<const u8*>(&address)[0];
    KEXPECT_EQ(first, c.mode == VERIFY_READ && c.named ? 0xAB : 0);
  }
}

// The sum of bytes gathered across segments that end inside 16-bit words
// and 4-byte groups equals the sum of the bytes taken in one piece.
KTEST(iovec, summing_copy_across_odd_segments) {
  ktest_user::user_mode_fixture f;
  constexpr int LEN = 40;
  for (int i = 0; i < 200; ++i) f.frames[1][i] = static_cast<u8>(i * 7 + 3);
  const struct {
    u32 lens[4];
    int offset;
  } cases[] = {
      {{LEN, 0, 0, 0}, 0},
      {{1, 3, 5, 40}, 0},   // every kind of split group
      {{7, 2, 0, 40}, 0},   // an empty segment inside
      {{6, 3, 11, 40}, 8},  // the first segment skipped, starting mid-segment
  };
  for (const auto& c : cases) {
    iovec iov[4];
    u32 base = DATA;
    for (int i = 0; i < 4; ++i) {
      iov[i] = {base, c.lens[i]};
      base += c.lens[i];
    }
    u8 out[LEN];
    u32 sum = 0x1234;
    KEXPECT_EQ(csum_partial_copy_fromiovecend(out, iov, c.offset, LEN, &sum), 0);
    const u8* want = f.frames[1] + c.offset;
    KEXPECT_EQ(memcmp(out, want, LEN), 0);
    KEXPECT_EQ(csum_fold(sum), csum_fold(csum_partial(want, LEN, 0x1234)));
  }
  // A fault leaves the running sum as it was.
  const iovec bad[2] = {{DATA, 3}, {ABSENT, 40}};
  u8 out[LEN];
  u32 sum = 77;
  KEXPECT_EQ(csum_partial_copy_fromiovecend(out, bad, 0, LEN, &sum), -EFAULT);
  KEXPECT_EQ(sum, 77u);
}

}  // namespace
}  // namespace zelvo
