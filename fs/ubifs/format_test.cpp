// Name hashes, node checks, the classification of scanned bytes and the
// geometry of the LEB properties tree, on buffers in memory.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// A record with the geometry of a 2048-byte-page, 126976-byte-LEB volume.
ubifs_info* test_info() {
  static ubifs_info c;
  memset(&c, 0, sizeof(c));
  c.leb_size = 126976;
  c.leb_cnt = 40;
  c.min_io_size = c.max_write_size = 2048;
  c.key_len = UBIFS_KEY_LEN;
  c.fanout = 8;
  ubifs_init_constants(&c);
  ubifs_init_sb_constants(&c);
  return &c;
}

// A node of type and length at buf, with a good CRC.
void make_node(u8* buf, int type, int len) {
  memset(buf, 0, static_cast<size_t>(len));
  put_le32(buf, CH_MAGIC, UBIFS_NODE_MAGIC);
  put_le64(buf, CH_SQNUM, 7);
  put_le32(buf, CH_LEN, static_cast<u32>(len));
  buf[CH_NODE_TYPE] = static_cast<u8>(type);
  put_le32(buf, CH_CRC, ubifs_node_crc(buf, len));
}

}  // namespace

KTEST(ubifs_format, name_hashes) {
  // Hashes never take the readdir positions 0, 1 and 2.
  KEXPECT_EQ(key_r5_hash("", 0), 3u);
  KEXPECT_EQ(key_test_hash("", 0), 3u);
  KEXPECT_EQ(key_test_hash("a", 1), static_cast<u32>('a'));
  KEXPECT_EQ(key_test_hash("\x01", 1), 4u);
  // The test hash uses the first four bytes only; R5 the whole name.
  KEXPECT_EQ(key_test_hash("abcdX", 5), key_test_hash("abcdY", 5));
  KEXPECT(key_r5_hash("abcdX", 5) != key_r5_hash("abcdY", 5));
  // R5 ends at the NUL byte whatever the length says, fits 29 bits, and
  // treats bytes as signed.
  KEXPECT_EQ(key_r5_hash("ab", 5), key_r5_hash("ab", 2));
  KEXPECT(key_r5_hash("hello.txt", 9) <= UBIFS_S_KEY_HASH_MASK);
  KEXPECT(key_r5_hash("\xff", 1) != key_r5_hash("\x7f", 1));
  ubifs_key k = make_key(5, UBIFS_DENT_KEY, key_r5_hash("x", 1));
  KEXPECT_EQ(key_inum(k), 5u);
  KEXPECT_EQ(key_type(k), UBIFS_DENT_KEY);
  KEXPECT(keys_cmp(ino_key(5), k) < 0 && keys_cmp(k, ino_key(6)) < 0);
}

KTEST(ubifs_format, node_checks) {
  ubifs_info* c = test_info();
  static u8 buf[4096 + 64];
  struct {
    int type, len;
    int result;
  } cases[] = {
      {UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, 0},
      {UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ + 256, 0},
      {UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ + 257, -EINVAL},  // 313 bytes: name too long
      {UBIFS_PAD_NODE, UBIFS_PAD_NODE_SZ, 0},
      {UBIFS_PAD_NODE, UBIFS_PAD_NODE_SZ + 8, -EINVAL},  // fixed length
      {UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ - 8, -EINVAL},
      {12, 64, -EINVAL},  // no such type
  };
  for (const auto& t : cases) {
    make_node(buf, t.type, t.len);
    KEXPECT_EQ(ubifs_check_node(c, buf, 5, 0, 1, 0), t.result);
  }
  // A node must end within its LEB.
  make_node(buf, UBIFS_INO_NODE, UBIFS_INO_NODE_SZ);
  KEXPECT_EQ(ubifs_check_node(c, buf, 5, c->leb_size - 152, 1, 0), -EINVAL);
  // Corruption: magic and CRC.
  buf[40] ^= 1;
  KEXPECT_EQ(ubifs_check_node(c, buf, 5, 0, 1, 0), -EUCLEAN);
  make_node(buf, UBIFS_INO_NODE, UBIFS_INO_NODE_SZ);
  buf[0] ^= 1;
  KEXPECT_EQ(ubifs_check_node(c, buf, 5, 0, 1, 0), -EUCLEAN);
  // A data node's CRC is skipped once mounted when data CRCs are off, but
  // never while mounting or when the caller insists.
  make_node(buf, UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ + 16);
  buf[60] ^= 1;
  c->no_chk_data_crc = 1;
  KEXPECT_EQ(ubifs_check_node(c, buf, 5, 0, 1, 0), 0);
  KEXPECT_EQ(ubifs_check_node(c, buf, 5, 0, 1, 1), -EUCLEAN);
  c->mounting = 1;
  KEXPECT_EQ(ubifs_check_node(c, buf, 5, 0, 1, 0), -EUCLEAN);
}

KTEST(ubifs_format, scanned_bytes) {
  ubifs_info* c = test_info();
  static u8 buf[256];
  // Padding bytes: whole 8-byte units only.
  memset(buf, 0xFF, sizeof(buf));
  memset(buf, UBIFS_PADDING_BYTE, 16);
  KEXPECT_EQ(ubifs_scan_a_node(c, buf, sizeof(buf), 5, 0, 1), 16);
  memset(buf, 0xFF, sizeof(buf));
  memset(buf, UBIFS_PADDING_BYTE, 12);
  KEXPECT_EQ(ubifs_scan_a_node(c, buf, sizeof(buf), 5, 0, 1), SCANNED_GARBAGE);
  memset(buf, 0xFF, sizeof(buf));
  KEXPECT_EQ(ubifs_scan_a_node(c, buf, sizeof(buf), 5, 0, 1), SCANNED_EMPTY_SPACE);
  memset(buf, 0, sizeof(buf));
  KEXPECT_EQ(ubifs_scan_a_node(c, buf, sizeof(buf), 5, 0, 1), SCANNED_GARBAGE);
  // A padding node covers itself and the bytes it names.
  make_node(buf, UBIFS_PAD_NODE, UBIFS_PAD_NODE_SZ);
  put_le32(buf, PAD_LEN, 4);
  put_le32(buf, CH_CRC, ubifs_node_crc(buf, UBIFS_PAD_NODE_SZ));
  KEXPECT_EQ(ubifs_scan_a_node(c, buf, sizeof(buf), 5, 0, 1), 32);
  // ... but not past the end of the LEB, nor to an unaligned end.
  put_le32(buf, PAD_LEN, 12);
  put_le32(buf, CH_CRC, ubifs_node_crc(buf, UBIFS_PAD_NODE_SZ));
  KEXPECT_EQ(ubifs_scan_a_node(c, buf, sizeof(buf), 5, c->leb_size - 40, 1), 40);
  KEXPECT_EQ(ubifs_scan_a_node(c, buf, sizeof(buf), 5, c->leb_size - 32, 1), SCANNED_A_BAD_PAD_NODE);
  put_le32(buf, PAD_LEN, 5);
  put_le32(buf, CH_CRC, ubifs_node_crc(buf, UBIFS_PAD_NODE_SZ));
  KEXPECT_EQ(ubifs_scan_a_node(c, buf, sizeof(buf), 5, 0, 1), SCANNED_A_BAD_PAD_NODE);
  make_node(buf, UBIFS_INO_NODE, UBIFS_INO_NODE_SZ);
  KEXPECT_EQ(ubifs_scan_a_node(c, buf, sizeof(buf), 5, 0, 1), SCANNED_A_NODE);
  buf[100] ^= 1;
  KEXPECT_EQ(ubifs_scan_a_node(c, buf, sizeof(buf), 5, 0, 1), SCANNED_A_CORRUPT_NODE);
}

KTEST(ubifs_format, lpt_geometry) {
  // 780 main LEBs of a volume that may grow to 2048 LEBs, in both models.
  ubifs_info* c = test_info();
  c->main_lebs = 780;
  c->leb_cnt = 800;
  c->max_leb_cnt = 2048;
  c->lpt_lebs = 2;
  c->lsave_cnt = 256;
  struct {
    int big;
    int pnode_sz, nnode_sz;
  } models[] = {{0, 17, 12}, {1, 19, 14}};
  for (const auto& m : models) {
    c->big_lpt = m.big;
    KEXPECT_EQ(ubifs_calc_lpt_geom(c), 0);
    KEXPECT_EQ(c->lpt_hght, 5);
    KEXPECT_EQ(c->pnode_cnt, 195);
    KEXPECT_EQ(c->nnode_cnt, 68);
    KEXPECT_EQ(c->space_bits, 14);
    KEXPECT_EQ(c->lpt_offs_bits, 17);
    KEXPECT_EQ(c->pcnt_bits, 9);
    KEXPECT_EQ(c->lnum_bits, 11);
    KEXPECT_EQ(c->pnode_sz, m.pnode_sz);
    KEXPECT_EQ(c->nnode_sz, m.nnode_sz);
    KEXPECT_EQ(c->ltab_sz, 11);
    KEXPECT_EQ(c->lsave_sz, 355);
    KEXPECT_EQ(c->lpt_sz, 6144);
  }
  // Up to 16 LEBs the tree is one root over its pnodes.
  c->main_lebs = 16;
  c->leb_cnt = c->max_leb_cnt = 30;
  KEXPECT_EQ(ubifs_calc_lpt_geom(c), 0);
  KEXPECT_EQ(c->lpt_hght, 1);
}

KTEST(ubifs_format, unpacking_bits) {
  // Values packed lowest bit first: 3 bits of 5, 5 bits of 17 (ending on a
  // byte boundary), then a whole 32-bit value.
  const u8 bytes[] = {5 | 17 << 3, 0x78, 0x56, 0x34, 0x12};
  const u8* p = bytes;
  int pos = 0;
  KEXPECT_EQ(ubifs_unpack_bits(&p, &pos, 3), 5u);
  KEXPECT_EQ(ubifs_unpack_bits(&p, &pos, 5), 17u);
  KEXPECT(p == bytes + 1 && pos == 0);
  KEXPECT_EQ(ubifs_unpack_bits(&p, &pos, 32), 0x12345678u);
  KEXPECT(p == bytes + 5 && pos == 0);
}

}  // namespace zelvo
