// LEB access through the UBI volume interface, and checking and reading
// single nodes.
#include <asm/traps.h>
#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

int ubifs_leb_read(const ubifs_info* c, int lnum, void* buf, int offs, int len, int even_ebadmsg) {
  int err = ubi_leb_read(c->ubi, lnum, static_cast<char*>(buf), offs, len, 0);
  // -EBADMSG is only reported where the caller asks for it (the data were
  // delivered as read).
  if (err && (err != -EBADMSG || even_ebadmsg)) {
    ubifs_err("reading %d bytes from LEB %d:%d failed, error %d", len, lnum, offs, err);
    dump_stack();
  }
  return err;
}

namespace {

// Common to the writing wrappers: the flash is not touched once the file
// system has gone read-only.
bool may_write(const ubifs_info* c) {
  ubifs_assert(!c->ro_media && !c->ro_mount);
  return !c->ro_error;
}

// A failed change of the flash: what is on it is no longer known, so no
// further change is made.
void write_failed(ubifs_info* c, int err) {
  ubifs_ro_mode(c, err);
  dump_stack();
}

}  // namespace

// With the recovery-test flag on, the changes go through the emulated
// power cuts, which fail them with -EROFS once the power is "off".
int ubifs_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len) {
  if (!may_write(c)) return -EROFS;
  int err = dbg_is_tst_rcvry(c) ? dbg_leb_write(c, lnum, buf, offs, len) : ubi_leb_write(c->ubi, lnum, buf, offs, len);
  if (err) {
    ubifs_err("writing %d bytes to LEB %d:%d failed, error %d", len, lnum, offs, err);
    write_failed(c, err);
  }
  return err;
}

int ubifs_leb_change(ubifs_info* c, int lnum, const void* buf, int len) {
  if (!may_write(c)) return -EROFS;
  int err = dbg_is_tst_rcvry(c) ? dbg_leb_change(c, lnum, buf, len) : ubi_leb_change(c->ubi, lnum, buf, len);
  if (err) {
    ubifs_err("changing %d bytes in LEB %d failed, error %d", len, lnum, err);
    write_failed(c, err);
  }
  return err;
}

int ubifs_leb_unmap(ubifs_info* c, int lnum) {
  if (!may_write(c)) return -EROFS;
  int err = dbg_is_tst_rcvry(c) ? dbg_leb_unmap(c, lnum) : ubi_leb_unmap(c->ubi, lnum);
  if (err) {
    ubifs_err("unmap LEB %d failed, error %d", lnum, err);
    write_failed(c, err);
  }
  return err;
}

int ubifs_leb_map(ubifs_info* c, int lnum) {
  if (!may_write(c)) return -EROFS;
  int err = dbg_is_tst_rcvry(c) ? dbg_leb_map(c, lnum) : ubi_leb_map(c->ubi, lnum);
  if (err) {
    ubifs_err("mapping LEB %d failed, error %d", lnum, err);
    write_failed(c, err);
  }
  return err;
}

int ubifs_is_mapped(const ubifs_info* c, int lnum) {
  int err = ubi_is_mapped(c->ubi, lnum);
  if (err < 0) {
    ubifs_err("ubi_is_mapped failed for LEB %d, error %d", lnum, err);
    dump_stack();
  }
  return err;
}

void ubifs_ro_mode(ubifs_info* c, int err) {
  if (c->ro_error) return;
  c->ro_error = 1;
  c->no_chk_data_crc = 0;
  if (c->vfs_sb) c->vfs_sb->s_flags |= static_cast<u32>(MS_RDONLY);
  ubifs_warn("switched to read-only mode, error %d", err);
  dump_stack();
}

// The node CRC: bytes 8 to len - 1, without the final inversion.
u32 ubifs_node_crc(const void* node, int len) {
  return crc32_le(~0u, static_cast<const u8*>(node) + 8, static_cast<size_t>(len - 8));
}

int ubifs_check_node(const ubifs_info* c, const void* buf, int lnum, int offs, int quiet, int must_chk_crc) {
  ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
  ubifs_assert(!(offs & 7) && offs < c->leb_size);
  int err = -EUCLEAN;
  u32 magic = get_le32(buf, CH_MAGIC);
  int type = node_type(buf);
  s64 len = node_len(buf);
  if (magic != UBIFS_NODE_MAGIC) {
    if (!quiet) ubifs_err("bad magic %#08x, expected %#08x", magic, UBIFS_NODE_MAGIC);
    goto out;
  }
  if (type < 0 || type >= UBIFS_NODE_TYPES_CNT) {
    if (!quiet) ubifs_err("bad node type %d", type);
    err = -EINVAL;
    goto out;
  }
  if (len + offs > c->leb_size) goto out_len;
  if (c->ranges[type].max_len == 0) {
    if (len != c->ranges[type].min_len) goto out_len;
  } else if (len < c->ranges[type].min_len || len > c->ranges[type].max_len) {
    goto out_len;
  }
  if (type == UBIFS_DATA_NODE && !must_chk_crc && !c->mounting && !c->remounting_rw && c->no_chk_data_crc)
    return 0;
  {
    u32 crc = ubifs_node_crc(buf, static_cast<int>(len));
    u32 node_crc = get_le32(buf, CH_CRC);
    if (crc != node_crc) {
      if (!quiet) ubifs_err("bad CRC: calculated %#08x, read %#08x", crc, node_crc);
      goto out;
    }
  }
  return 0;

out_len:
  if (!quiet) ubifs_err("bad node length %lld", static_cast<long long>(len));
  err = -EINVAL;
out:
  if (!quiet) {
    ubifs_err("bad node at LEB %d:%d", lnum, offs);
    ubifs_dump_node(c, buf);
    dump_stack();
  }
  return err;
}

namespace {

// The checks after a node of known type and length has been read; 0, the
// check's error, or -EINVAL after the "bad node" report.
int check_read_node(const ubifs_info* c, void* buf, int type, int len, int lnum, int offs, bool show_mapping) {
  if (type != node_type(buf)) {
    ubifs_err("bad node type (%d but expected %d)", node_type(buf), type);
    goto out;
  }
  // The length is compared before the CRC is computed over it: only len
  // bytes were read.
  if (static_cast<s64>(node_len(buf)) != len) {
    ubifs_err("bad node length %d, expected %d", static_cast<int>(node_len(buf)), len);
    goto out;
  }
  {
    int err = ubifs_check_node(c, buf, lnum, offs, 0, 0);
    if (err) {
      ubifs_err("expected node type %d", type);
      return err;
    }
  }
  return 0;
out:
  if (show_mapping)
    ubifs_err("bad node at LEB %d:%d, LEB mapping status %d", lnum, offs, ubi_is_mapped(c->ubi, lnum));
  else
    ubifs_err("bad node at LEB %d:%d", lnum, offs);
  ubifs_dump_node(c, buf, len);
  dump_stack();
  return -EINVAL;
}

}  // namespace

int ubifs_read_node(const ubifs_info* c, void* buf, int type, int len, int lnum, int offs) {
  ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
  ubifs_assert(len >= UBIFS_CH_SZ && offs + len <= c->leb_size);
  ubifs_assert(!(offs & 7) && offs < c->leb_size);
  ubifs_assert(type >= 0 && type < UBIFS_NODE_TYPES_CNT);
  if (lnum < 0 || lnum >= c->leb_cnt || offs < 0 || len < UBIFS_CH_SZ || offs + len > c->leb_size) return -EINVAL;
  int err = ubifs_leb_read(c, lnum, buf, offs, len, 0);
  if (err && err != -EBADMSG) return err;
  return check_read_node(c, buf, type, len, lnum, offs, true);
}

int ubifs_read_node_wbuf(ubifs_wbuf* wbuf, void* buf, int type, int len, int lnum, int offs) {
  const ubifs_info* c = wbuf->c;
  spin_lock(&wbuf->lock);
  bool overlap = lnum == wbuf->lnum && offs + len > wbuf->offs;
  if (!overlap) {
    spin_unlock(&wbuf->lock);
    return ubifs_read_node(c, buf, type, len, lnum, offs);
  }
  // The node's tail (or all of it) is still in the buffer.
  int rlen = wbuf->offs - offs;
  if (rlen < 0) rlen = 0;
  memcpy(static_cast<u8*>(buf) + rlen, wbuf->buf + offs + rlen - wbuf->offs, static_cast<size_t>(len - rlen));
  spin_unlock(&wbuf->lock);
  if (rlen > 0) {
    int err = ubifs_leb_read(c, lnum, buf, offs, rlen, 0);
    if (err && err != -EBADMSG) return err;
  }
  return check_read_node(c, buf, type, len, lnum, offs, false);
}

}  // namespace zelvo
