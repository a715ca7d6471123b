// Copies between a linear buffer and a command's scatter list: pieces that
// continue where the last one stopped, across entries and page ends, in
// both directions, and the residue left by a short fill.
#include <zelvo/gfp.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/scatterlist.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "usb_storage.h"

namespace zelvo::ktest {
namespace {

constexpr u32 LIST_BYTES = 260;

// A command whose buffer is three entries: 200 bytes over the end of the
// first of two contiguous pages, 10 bytes at the start of another page and
// 50 bytes further into it.
struct listed_command {
  unsigned long pair = __get_free_pages(GFP_KERNEL, 1);
  unsigned long other = get_zeroed_page(GFP_KERNEL);
  scatterlist sg[3];
  scsi_cmnd srb = {};
  listed_command() {
    if (!pair || !other) return;
    memset(reinterpret_cast<void*>(pair), 0, 2 * PAGE_SIZE);
    sg_init_table(sg, 3);
    sg_set_buf(&sg[0], reinterpret_cast<u8*>(pair) + PAGE_SIZE - 96, 200);
    sg_set_buf(&sg[1], reinterpret_cast<u8*>(other), 10);
    sg_set_buf(&sg[2], reinterpret_cast<u8*>(other) + 100, 50);
    srb.sdb.sgl = sg;
    srb.sdb.nents = 3;
    srb.sdb.length = LIST_BYTES;
  }
  ~listed_command() {
    if (pair) free_pages(pair, 1);
    if (other) free_page(other);
  }
  // The list's bytes in order.
  void contents(u8* out) const {
    memcpy(out, reinterpret_cast<u8*>(pair) + PAGE_SIZE - 96, 200);
    memcpy(out + 200, reinterpret_cast<u8*>(other), 10);
    memcpy(out + 210, reinterpret_cast<u8*>(other) + 100, 50);
  }
};

void fill_pattern(u8* p, u32 n, u8 seed) {
  for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(seed + i * 7);
}

KTEST(usb_storage, transfer_buffer_copies_continue_across_entries_and_pages) {
  listed_command c;
  KASSERT(c.pair && c.other);
  u8 pattern[LIST_BYTES + 40];
  fill_pattern(pattern, sizeof pattern, 3);
  scatterlist* at = nullptr;
  u32 offset = 0, done = 0;
  // Pieces that end inside an entry, at an entry's end and past the list.
  const u32 pieces[] = {7, 193, 10, 1, 89};
  for (u32 piece : pieces) {
    u32 expect = piece < LIST_BYTES - done ? piece : LIST_BYTES - done;
    KEXPECT_EQ(usb_stor_access_xfer_buf(pattern + done, piece, &c.srb, &at, &offset, TO_XFER_BUF), expect);
    done += expect;
  }
  KEXPECT_EQ(done, LIST_BYTES);
  KEXPECT_EQ(usb_stor_access_xfer_buf(pattern, 1, &c.srb, &at, &offset, TO_XFER_BUF), 0u);
  u8 seen[LIST_BYTES];
  c.contents(seen);
  KEXPECT_EQ(memcmp(seen, pattern, LIST_BYTES), 0);
  // Nothing outside the entries was touched.
  KEXPECT_EQ(reinterpret_cast<u8*>(c.other)[10], 0);
  KEXPECT_EQ(reinterpret_cast<u8*>(c.other)[99], 0);
  KEXPECT_EQ(reinterpret_cast<u8*>(c.pair)[PAGE_SIZE + 104], 0);

  u8 back[LIST_BYTES + 40] = {};
  at = nullptr;
  offset = 0;
  KEXPECT_EQ(usb_stor_access_xfer_buf(back, 150, &c.srb, &at, &offset, FROM_XFER_BUF), 150u);
  KEXPECT_EQ(usb_stor_access_xfer_buf(back + 150, sizeof back - 150, &c.srb, &at, &offset, FROM_XFER_BUF),
             LIST_BYTES - 150);
  KEXPECT_EQ(memcmp(back, pattern, LIST_BYTES), 0);
  KEXPECT_EQ(back[LIST_BYTES], 0);
}

KTEST(usb_storage, a_set_transfer_buffer_fills_from_the_start_and_leaves_a_residue) {
  struct {
    u32 given;
    u32 copied;
  } const cases[] = {{100, 100}, {LIST_BYTES, LIST_BYTES}, {LIST_BYTES + 40, LIST_BYTES}, {0, 0}};
  for (const auto& k : cases) {
    listed_command c;
    KASSERT(c.pair && c.other);
    c.srb.sdb.resid = -1;
    u8 pattern[LIST_BYTES + 40];
    fill_pattern(pattern, sizeof pattern, 11);
    usb_stor_set_xfer_buf(pattern, k.given, &c.srb);
    KEXPECT_EQ(scsi_get_resid(&c.srb), static_cast<s32>(LIST_BYTES - k.copied));
    u8 seen[LIST_BYTES];
    c.contents(seen);
    KEXPECT_EQ(memcmp(seen, pattern, k.copied), 0);
    KEXPECT(k.copied == LIST_BYTES || seen[k.copied] == 0);
  }
}

}  // namespace
}  // namespace zelvo::ktest
