// Copying received datagrams to user vectors across the linear part and
// page fragments, with and without checking the checksum on the way.
#include <asm/ktest_user_mode.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

namespace zelvo {
namespace {

using ktest_user::ABSENT;
using ktest_user::DATA;
using ktest_user::DATA2;

constexpr int HLEN = 8, LINEAR = 40, PAGED = 301;  // an odd piece in a page

// A datagram of an 8-byte header whose checksum field (bytes 6-7) makes
// the whole packet sum to zero when good, then payload bytes 0, 1, 2, ...,
// part linear and part in a page fragment.
sk_buff* datagram(bool good_sum) {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  u8* p = skb_put(skb, LINEAR);
  memset(p, 0, HLEN);
  for (int i = HLEN; i < LINEAR; ++i) p[i] = static_cast<u8>(i - HLEN);
  page* pg = alloc_page(GFP_KERNEL);
  u8* q = static_cast<u8*>(page_address(pg)) + 1;
  for (int i = 0; i < PAGED; ++i) q[i] = static_cast<u8>(LINEAR - HLEN + i);
  skb_add_rx_frag(skb, 0, pg, 1, PAGED, PAGE_SIZE);
  u16 check = csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), 0));
  memcpy(p + 6, &check, 2);
  if (!good_sum) p[HLEN] ^= 0x40;
  return skb;
}

bool payload_at(const u8* user, int len) {
  for (int i = 0; i < len; ++i)
    if (user[i] != static_cast<u8>(i)) return false;
  return true;
}

KTEST(datagram, copies_cross_into_page_fragments_and_consume_the_vector) {
  ktest_user::user_mode_fixture f;
  sk_buff* skb = datagram(true);
  int len = static_cast<int>(skb->len) - HLEN;
  iovec iov[3] = {{DATA, 0}, {DATA, 100}, {DATA + 100, 1000}};
  KEXPECT_EQ(skb_copy_datagram_iovec(skb, HLEN, iov, len), 0);
  KEXPECT(payload_at(f.frames[1], len));
  KEXPECT_EQ(iov[1].iov_len, 0u);
  KEXPECT_EQ(iov[2].iov_base, DATA + static_cast<u32>(len));
  iovec past = {DATA, 2000};
  KEXPECT_EQ(skb_copy_datagram_iovec(skb, HLEN, &past, len + 1), -EFAULT);  // beyond the packet
  iovec absent = {ABSENT, 2000};
  KEXPECT_EQ(skb_copy_datagram_iovec(skb, HLEN, &absent, len), -EFAULT);
  kfree_skb(skb);
}

KTEST(datagram, checksummed_copy_accepts_good_data_and_refuses_bad) {
  ktest_user::user_mode_fixture f;
  const struct {
    const char* name;
    bool good;
    u32 first_len;  // the first segment: all the data or only part of it
    u32 base;
    u8 ip_summed;
    int result;
    bool fault_logged;
  } cases[] = {
      {"one segment, good", true, 4000, DATA, CHECKSUM_NONE, 0, false},
      {"one segment, bad", false, 4000, DATA, CHECKSUM_NONE, -EINVAL, false},
      {"split, good", true, 10, DATA, CHECKSUM_NONE, 0, false},
      {"split, bad: checked before copying", false, 10, DATA, CHECKSUM_NONE, -EINVAL, false},
      {"fault", true, 4000, ABSENT, CHECKSUM_NONE, -EFAULT, false},
      {"good, though the device's own sum failed", true, 4000, DATA, CHECKSUM_COMPLETE, 0, true},
  };
  for (const auto& c : cases) {
    sk_buff* skb = datagram(c.good);
    skb->ip_summed = c.ip_summed;
    skb->csum = 0;
    int len = static_cast<int>(skb->len) - HLEN;
    memset(f.frames[1], 0xEE, 1024);
    iovec iov[3] = {{c.base, 0}, {c.base, c.first_len}, {c.base + c.first_len, 4000}};
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(skb_copy_and_csum_datagram_iovec(skb, HLEN, iov), c.result);
    KEXPECT_EQ(strstr(ktest::log_since(mark), "hw csum failure") != nullptr, c.fault_logged);
    if (c.result == 0) {
      KEXPECT(payload_at(f.frames[1], len));
      KEXPECT_EQ(iov[1].iov_len + iov[2].iov_len, c.first_len + 4000 - static_cast<u32>(len));
    }
    if (c.result == -EINVAL && c.first_len < static_cast<u32>(len)) KEXPECT_EQ(f.frames[1][0], 0xEE);
    kfree_skb(skb);
  }
  // A packet of header only copies nothing.
  sk_buff* skb = alloc_skb(HLEN, GFP_KERNEL);
  memset(skb_put(skb, HLEN), 0, HLEN);
  iovec none = {ABSENT, 0};
  KEXPECT_EQ(skb_copy_and_csum_datagram_iovec(skb, HLEN, &none), 0);
  kfree_skb(skb);
}

// Copies that leave the vector as it is: out of the packet from a byte
// offset into the vector, and back into the packet (linear part and page
// fragment) from the user's segments.
KTEST(datagram, offset_copies_both_ways_keep_the_vector) {
  ktest_user::user_mode_fixture f;
  sk_buff* skb = datagram(true);
  int len = static_cast<int>(skb->len) - HLEN;
  // Segments of 0, 5 and the rest: the copy starts 3 bytes into the second.
  const iovec iov[3] = {{DATA, 0}, {DATA2, 5}, {DATA, 2000}};
  memset(f.frames[1], 0xEE, 2200);
  memset(f.frames[4], 0xEE, 8);
  KEXPECT_EQ(skb_copy_datagram_const_iovec(skb, HLEN, iov, 3, len), 0);
  KEXPECT_EQ(f.frames[4][2], 0xEE);
  KEXPECT_EQ(f.frames[4][3], 0);
  KEXPECT_EQ(f.frames[4][4], 1);
  for (int i = 2; i < len; ++i) KEXPECT_EQ(f.frames[1][i - 2], static_cast<u8>(i));
  KEXPECT_EQ(iov[1].iov_len, 5u);  // untouched
  // Back into the packet, bytes from a pattern across both parts.
  for (int i = 0; i < 2000; ++i) f.frames[1][i] = static_cast<u8>(0x80 + i);
  const iovec src[2] = {{DATA, 7}, {DATA + 7, 1993}};
  KEXPECT_EQ(skb_copy_datagram_from_iovec(skb, HLEN, src, 2, len), 0);
  u8 back[LINEAR + PAGED];
  KEXPECT_EQ(skb_copy_bits(skb, HLEN, back, len), 0);
  bool same = true;
  for (int i = 0; i < len; ++i) same = same && back[i] == static_cast<u8>(0x80 + 2 + i);
  KEXPECT(same);
  // Past the packet, or from an unmapped vector: -EFAULT.
  KEXPECT_EQ(skb_copy_datagram_const_iovec(skb, HLEN, iov, 0, len + 1), -EFAULT);
  const iovec absent = {ABSENT, 2000};
  KEXPECT_EQ(skb_copy_datagram_from_iovec(skb, HLEN, &absent, 0, len), -EFAULT);
  KEXPECT_EQ(skb_copy_datagram_const_iovec(skb, HLEN, &absent, 0, len), -EFAULT);
  kfree_skb(skb);
}

}  // namespace
}  // namespace zelvo
