// Scanning a LEB: the nodes it holds, in order, and where its written part
// ends.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/hexdump.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

#include "ubifs.h"

namespace zelvo {

namespace {

int align_up(int n, int a) { return (n + a - 1) / a * a; }

// The number of 0xCE padding bytes at buf (up to the length of a padding
// node), or 0 when they are not a whole number of 8-byte units.
int scan_padding_bytes(const u8* buf, int len) {
  int max = len < UBIFS_PAD_NODE_SZ ? len : UBIFS_PAD_NODE_SZ;
  int pad_len = 0;
  while (pad_len < max && buf[pad_len] == UBIFS_PADDING_BYTE) pad_len++;
  if (!pad_len || (pad_len & 7)) return 0;
  return pad_len;
}

}  // namespace

int ubifs_scan_a_node(const ubifs_info* c, void* buf, int len, int lnum, int offs, int quiet) {
  u32 magic = get_le32(buf, CH_MAGIC);
  if (magic == 0xFFFFFFFF) return SCANNED_EMPTY_SPACE;
  if (magic != UBIFS_NODE_MAGIC) return scan_padding_bytes(static_cast<const u8*>(buf), len);
  if (len < UBIFS_CH_SZ) return SCANNED_GARBAGE;
  if (ubifs_check_node(c, buf, lnum, offs, quiet, 1)) return SCANNED_A_CORRUPT_NODE;
  if (node_type(buf) != UBIFS_PAD_NODE) return SCANNED_A_NODE;
  s64 pad_len = static_cast<s32>(get_le32(buf, PAD_LEN));
  s64 node_len_ = node_len(buf);
  if (pad_len < 0 || offs + node_len_ + pad_len > c->leb_size) {
    if (!quiet) {
      ubifs_err("bad pad node at LEB %d:%d", lnum, offs);
      ubifs_dump_node(c, buf);
    }
    return SCANNED_A_BAD_PAD_NODE;
  }
  if ((node_len_ + pad_len) & 7) {
    if (!quiet)
      ubifs_err("bad padding length %d - %d", offs, static_cast<int>(offs + node_len_ + pad_len));
    return SCANNED_A_BAD_PAD_NODE;
  }
  return static_cast<int>(node_len_ + pad_len);
}

ubifs_scan_leb* ubifs_start_scan(const ubifs_info* c, int lnum, int offs, void* sbuf) {
  auto* sleb = static_cast<ubifs_scan_leb*>(kzalloc(sizeof(ubifs_scan_leb), GFP_NOFS));
  if (!sleb) return static_cast<ubifs_scan_leb*>(ERR_PTR(-ENOMEM));
  sleb->lnum = lnum;
  INIT_LIST_HEAD(&sleb->nodes);
  sleb->buf = sbuf;
  int err = ubifs_leb_read(c, lnum, static_cast<u8*>(sbuf) + offs, offs, c->leb_size - offs, 0);
  if (err && err != -EBADMSG) {
    ubifs_err("cannot read %d bytes from LEB %d:%d, error %d", c->leb_size - offs, lnum, offs, err);
    kfree(sleb);
    return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
  }
  if (err == -EBADMSG) sleb->ecc = 1;
  return sleb;
}

void ubifs_end_scan(const ubifs_info* c, ubifs_scan_leb* sleb, int lnum, int offs) {
  ubifs_assert(offs % c->min_io_size == 0);
  sleb->endpt = align_up(offs, c->min_io_size);
}

int ubifs_add_snod(const ubifs_info* c, ubifs_scan_leb* sleb, void* buf, int offs) {
  auto* snod = static_cast<ubifs_scan_node*>(kmalloc(sizeof(ubifs_scan_node), GFP_NOFS));
  if (!snod) return -ENOMEM;
  snod->sqnum = node_sqnum(buf);
  snod->type = node_type(buf);
  snod->offs = offs;
  snod->len = static_cast<int>(node_len(buf));
  snod->node = buf;
  switch (snod->type) {
    case UBIFS_INO_NODE:
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
    case UBIFS_DATA_NODE:
      // All four keep their key at the same offset.
      snod->key = key_read(static_cast<const u8*>(buf) + INO_KEY);
      break;
    default:
      snod->key = invalid_key();
      break;
  }
  list_add_tail(&snod->list, &sleb->nodes);
  sleb->nodes_cnt++;
  return 0;
}

void ubifs_scanned_corruption(const ubifs_info* c, int lnum, int offs, void* buf) {
  ubifs_err("corruption at LEB %d:%d", lnum, offs);
  int len = c->leb_size - offs;
  if (len > 8192) len = 8192;
  ubifs_err("first %d bytes from LEB %d:%d", len, lnum, offs);
  print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 4, buf, static_cast<size_t>(len), true);
}

ubifs_scan_leb* ubifs_scan(const ubifs_info* c, int lnum, int offs, void* sbuf, int quiet) {
  u8* buf = static_cast<u8*>(sbuf) + offs;
  int len = c->leb_size - offs;
  ubifs_scan_leb* sleb = ubifs_start_scan(c, lnum, offs, sbuf);
  if (IS_ERR(sleb)) return sleb;
  int err = 0;
  while (len >= 8) {
    cond_resched();
    int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, quiet);
    if (ret > 0) {
      offs += ret;
      buf += ret;
      len -= ret;
      continue;
    }
    if (ret == SCANNED_EMPTY_SPACE) break;
    switch (ret) {
      case SCANNED_GARBAGE:
        ubifs_err("garbage");
        goto corrupted;
      case SCANNED_A_NODE:
        break;
      case SCANNED_A_CORRUPT_NODE:
      case SCANNED_A_BAD_PAD_NODE:
        ubifs_err("bad node");
        goto corrupted;
      default:
        ubifs_err("unknown");
        err = -EINVAL;
        goto error;
    }
    err = ubifs_add_snod(c, sleb, buf, offs);
    if (err) goto error;
    int node_len_ = align_up(static_cast<int>(node_len(buf)), 8);
    offs += node_len_;
    buf += node_len_;
    len -= node_len_;
  }
  if (offs % c->min_io_size) {
    if (!quiet) ubifs_err("empty space starts at non-aligned offset %d", offs);
    goto corrupted;
  }
  ubifs_end_scan(c, sleb, lnum, offs);
  for (; len > 4; offs += 4, buf += 4, len -= 4)
    if (get_le32(buf, 0) != 0xFFFFFFFF) break;
  for (; len; offs++, buf++, len--)
    if (*buf != 0xFF) {
      if (!quiet) ubifs_err("corrupt empty space at LEB %d:%d", lnum, offs);
      goto corrupted;
    }
  return sleb;

corrupted:
  if (!quiet) {
    ubifs_scanned_corruption(c, lnum, offs, buf);
    ubifs_err("LEB %d scanning failed", lnum);
  }
  ubifs_scan_destroy(sleb);
  return static_cast<ubifs_scan_leb*>(ERR_PTR(-EUCLEAN));
error:
  ubifs_err("LEB %d scanning failed, error %d", lnum, err);
  ubifs_scan_destroy(sleb);
  return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
}

void ubifs_scan_destroy(ubifs_scan_leb* sleb) {
  while (!list_empty(&sleb->nodes)) {
    auto* snod = list_entry(sleb->nodes.next, ubifs_scan_node, list);
    list_del(&snod->list);
    kfree(snod);
  }
  kfree(sleb);
}

}  // namespace zelvo
