#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/zlib.h>

namespace zelvo {
namespace {

// Builds raw deflate data bit by bit: header fields and extra bits go least
// significant bit first, Huffman codes most significant bit first.
struct bit_writer {
  u8 buf[64] = {};
  unsigned int bits = 0;

  void put(u32 value, int n) {
    for (int i = 0; i < n; ++i, ++bits)
      if ((value >> i) & 1) buf[bits / 8] |= static_cast<u8>(1u << (bits % 8));
  }
  void code(u32 code, int n) {
    for (int i = n - 1; i >= 0; --i) put((code >> i) & 1, 1);
  }
  unsigned int bytes() const { return (bits + 7) / 8; }

  // Fixed-Huffman block header, and the codes used below.
  void fixed_block(bool final) {
    put(final, 1);
    put(1, 2);
  }
  void end_of_block() { code(0, 7); }  // symbol 256
};

struct inflate_stream {
  z_stream strm{};
  inflate_stream() {
    strm.workspace = kmalloc(static_cast<size_t>(zlib_inflate_workspacesize()), GFP_KERNEL);
    KASSERT(strm.workspace != nullptr);
    KASSERT_EQ(zlib_inflateInit2(&strm, -MAX_WBITS), Z_OK);
  }
  ~inflate_stream() {
    zlib_inflateEnd(&strm);
    kfree(strm.workspace);
  }
  int run(const u8* in, unsigned int in_len, u8* out, unsigned int out_len, int flush) {
    strm.next_in = in;
    strm.avail_in = in_len;
    strm.next_out = out;
    strm.avail_out = out_len;
    return zlib_inflate(&strm, flush);
  }
};

KTEST(zlib_inflate, blob_results) {
  static const u8 stored[] = {0x01, 0x03, 0x00, 0xfc, 0xff, 'x', 'y', 'z'};
  static const u8 zlib_header[] = {0x78, 0x9c, 0x01, 0x03, 0x00, 0xfc, 0xff, 'x', 'y', 'z'};
  struct {
    const u8* in;
    unsigned int in_len, out_size;
    int result;
  } cases[] = {
      {stored, sizeof(stored), 16, 3},
      {stored, sizeof(stored), 3, 3},
      {stored, sizeof(stored), 2, -EINVAL},                   // output one byte short
      {stored, sizeof(stored) - 1, 16, -EINVAL},              // truncated
      {zlib_header, sizeof(zlib_header), 16, -EINVAL},        // a zlib header is no raw block
  };
  for (auto& c : cases) {
    u8 out[16] = {};
    KEXPECT_EQ(zlib_inflate_blob(out, c.out_size, c.in, c.in_len), c.result);
    if (c.result == 3) KEXPECT_EQ(memcmp(out, "xyz", 3), 0);
  }
}

KTEST(zlib_inflate, full_window_fits_the_work_area) {
  // A non-final stored block of 32 KB fills the window; a match at the
  // largest distance then reaches its first byte.
  inflate_stream s;
  static u8 block[5 + 32768];
  block[0] = 0x00;
  block[1] = 0x00;
  block[2] = 0x80;
  block[3] = 0xff;
  block[4] = 0x7f;
  for (u32 i = 0; i < 32768; ++i) block[5 + i] = static_cast<u8>(i * 7 + 1);
  static u8 out[32768];
  KASSERT_EQ(s.run(block, sizeof(block), out, sizeof(out), Z_SYNC_FLUSH), Z_OK);
  KEXPECT_EQ(s.strm.total_out, 32768ul);

  bit_writer w;
  w.fixed_block(true);
  w.code(0b0000001, 7);  // length 3 (symbol 257)
  w.code(0b11101, 5);    // distance code 29: 24577..32768, 13 extra bits
  w.put(32768 - 24577, 13);
  w.end_of_block();
  u8 tail[3] = {};
  KEXPECT_EQ(s.run(w.buf, w.bytes(), tail, sizeof(tail), Z_SYNC_FLUSH), Z_STREAM_END);
  KEXPECT_EQ(memcmp(tail, block + 5, 3), 0);
}

KTEST(zlib_inflate, incomp_history_serves_back_references) {
  inflate_stream s;
  // A non-final stored block "abc", as a packet ends with a sync flush.
  static const u8 packet[] = {0x00, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c'};
  u8 out[128];
  KASSERT_EQ(s.run(packet, sizeof(packet), out, sizeof(out), Z_SYNC_FLUSH), Z_OK);
  KASSERT_EQ(s.strm.total_out, 3ul);

  u8 history[100];
  for (int i = 0; i < 100; ++i) history[i] = static_cast<u8>(0x30 + i);
  s.strm.next_in = history;
  s.strm.avail_in = sizeof(history);
  s.strm.adler = 1;
  KASSERT_EQ(zlib_inflateIncomp(&s.strm), Z_OK);
  KEXPECT_EQ(s.strm.avail_in, 0u);
  KEXPECT(s.strm.next_in == history + 100);
  KEXPECT_EQ(s.strm.total_in, sizeof(packet) + 100ul);
  KEXPECT_EQ(s.strm.total_out, 103ul);
  KEXPECT_EQ(s.strm.adler, adler32(1, history, 100));

  // Copy 100 bytes from distance 100 (the added history), then 3 from
  // distance 203 (the packet before it).
  bit_writer w;
  w.fixed_block(true);
  w.code(0b0010111, 7);  // symbol 279: lengths 99..114
  w.put(1, 4);
  w.code(0b01101, 5);  // distance code 13: 97..128
  w.put(3, 5);
  w.code(0b0000001, 7);  // symbol 257: length 3
  w.code(0b01111, 5);    // distance code 15: 193..256
  w.put(10, 6);
  w.end_of_block();
  KASSERT_EQ(s.run(w.buf, w.bytes(), out, sizeof(out), Z_SYNC_FLUSH), Z_STREAM_END);
  KEXPECT_EQ(s.strm.avail_out, sizeof(out) - 103u);
  KEXPECT_EQ(memcmp(out, history, 100), 0);
  KEXPECT_EQ(memcmp(out + 100, "abc", 3), 0);

  // Without the history the same block reaches too far back.
  inflate_stream fresh;
  KEXPECT_EQ(fresh.run(w.buf, w.bytes(), out, sizeof(out), Z_SYNC_FLUSH), Z_DATA_ERROR);
}

KTEST(zlib_inflate, incomp_refuses_inside_a_block) {
  inflate_stream s;
  // A stored block of 10 bytes of which only 4 have arrived.
  static const u8 partial[] = {0x00, 0x0a, 0x00, 0xf5, 0xff, '1', '2', '3', '4'};
  u8 out[16];
  KASSERT_EQ(s.run(partial, sizeof(partial), out, sizeof(out), Z_SYNC_FLUSH), Z_OK);
  KASSERT_EQ(s.strm.total_out, 4ul);

  static const u8 extra[] = {'x', 'y'};
  s.strm.next_in = extra;
  s.strm.avail_in = sizeof(extra);
  s.strm.adler = 7;
  KEXPECT_EQ(zlib_inflateIncomp(&s.strm), Z_DATA_ERROR);
  KEXPECT_EQ(s.strm.avail_in, 2u);
  KEXPECT(s.strm.next_in == extra);
  KEXPECT_EQ(s.strm.total_in, sizeof(partial) + 0ul);
  KEXPECT_EQ(s.strm.total_out, 4ul);
  KEXPECT_EQ(s.strm.adler, 7ul);
}

KTEST(zlib_inflate, incomp_of_nothing) {
  inflate_stream s;  // waiting for its first block
  static const u8 none[1] = {};
  s.strm.next_in = none;
  s.strm.avail_in = 0;
  s.strm.adler = 5;
  KEXPECT_EQ(zlib_inflateIncomp(&s.strm), Z_OK);
  KEXPECT_EQ(s.strm.total_in, 0ul);
  KEXPECT_EQ(s.strm.total_out, 0ul);
  KEXPECT_EQ(s.strm.adler, 5ul);
  s.strm.next_in = nullptr;
  KEXPECT_EQ(zlib_inflateIncomp(&s.strm), Z_OK);
  KEXPECT_EQ(s.strm.adler, 1ul);

  // The window is still empty: a back-reference of one byte fails.
  bit_writer w;
  w.fixed_block(true);
  w.code(0b0000001, 7);
  w.code(0b00000, 5);  // distance 1
  w.end_of_block();
  u8 out[4];
  KEXPECT_EQ(s.run(w.buf, w.bytes(), out, sizeof(out), Z_SYNC_FLUSH), Z_DATA_ERROR);
}

}  // namespace
}  // namespace zelvo
