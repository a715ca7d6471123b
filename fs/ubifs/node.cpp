// Preparing nodes for the flash: sequence numbers, headers, CRCs and
// padding, and writing a single node straight to a LEB.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

u64 ubifs_next_sqnum(ubifs_info* c) {
  spin_lock(&c->cnt_lock);
  u64 sqnum = ++c->max_sqnum;
  spin_unlock(&c->cnt_lock);
  if (sqnum >= SQNUM_WARN_WATERMARK) {
    // Past the watermark the master node would be refused at the next
    // mount: stop writing while that is still true of what is on flash.
    if (sqnum >= SQNUM_WATERMARK) {
      ubifs_err("sequence number overflow %llu, end of life", static_cast<unsigned long long>(sqnum));
      ubifs_ro_mode(c, -EINVAL);
    }
    ubifs_warn("running out of sequence numbers, end of life soon");
  }
  return sqnum;
}

namespace {

void fill_header(void* node, int len, u64 sqnum, int group_type) {
  u8* p = static_cast<u8*>(node);
  put_le32(p, CH_MAGIC, UBIFS_NODE_MAGIC);
  put_le64(p, CH_SQNUM, sqnum);
  put_le32(p, CH_LEN, static_cast<u32>(len));
  p[CH_GROUP_TYPE] = static_cast<u8>(group_type);
  p[22] = p[23] = 0;
  put_le32(p, CH_CRC, ubifs_node_crc(p, len));
}

}  // namespace

void ubifs_pad(const ubifs_info* c, void* buf, int pad) {
  (void)c;
  ubifs_assert(pad >= 0 && !(pad & 7));
  u8* p = static_cast<u8*>(buf);
  if (pad >= UBIFS_PAD_NODE_SZ) {
    // A padding node whose pad_len covers the zero bytes after it, so that
    // the scanner can step over the whole gap.
    int pad_len = pad - UBIFS_PAD_NODE_SZ;
    p[CH_NODE_TYPE] = UBIFS_PAD_NODE;
    put_le32(p, PAD_LEN, static_cast<u32>(pad_len));
    fill_header(p, UBIFS_PAD_NODE_SZ, 0, UBIFS_NO_NODE_GROUP);
    memset(p + UBIFS_PAD_NODE_SZ, 0, static_cast<size_t>(pad_len));
  } else if (pad > 0) {
    memset(p, UBIFS_PADDING_BYTE, static_cast<size_t>(pad));
  }
}

void ubifs_prepare_node(ubifs_info* c, void* node, int len, int pad) {
  ubifs_assert(len >= UBIFS_CH_SZ);
  fill_header(node, len, ubifs_next_sqnum(c), UBIFS_NO_NODE_GROUP);
  if (pad) {
    len = ubifs_align(len, 8);
    ubifs_pad(c, static_cast<u8*>(node) + len, ubifs_align(len, c->min_io_size) - len);
  }
}

void ubifs_prep_grp_node(ubifs_info* c, void* node, int len, int last) {
  ubifs_assert(len >= UBIFS_CH_SZ);
  fill_header(node, len, ubifs_next_sqnum(c), last ? UBIFS_LAST_OF_NODE_GROUP : UBIFS_IN_NODE_GROUP);
}

int ubifs_write_node(ubifs_info* c, void* buf, int len, int lnum, int offs) {
  int buf_len = ubifs_align(len, c->min_io_size);
  ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
  ubifs_assert(offs % c->min_io_size == 0 && offs < c->leb_size);
  ubifs_assert(!c->ro_media && !c->ro_mount);
  ubifs_assert(!c->space_fixup);
  if (c->ro_error) return -EROFS;
  if (lnum < 0 || lnum >= c->leb_cnt || offs < 0 || offs + buf_len > c->leb_size) return -EINVAL;
  ubifs_prepare_node(c, buf, len, 1);
  int err = ubifs_leb_write(c, lnum, buf, offs, buf_len);
  if (err) ubifs_dump_node(c, buf);
  return err;
}

}  // namespace zelvo
