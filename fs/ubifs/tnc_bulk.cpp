// Bulk read in the tree node cache: gathering the branches of consecutive
// data nodes of one file that lie back to back in one LEB, and reading
// them with one flash read.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

int align8(int n) { return (n + 7) & ~7; }

int validate_data_node(ubifs_info* c, void* buf, zbranch* zbr) {
  int err;
  if (node_type(buf) != UBIFS_DATA_NODE) {
    ubifs_err("bad node type (%d but expected %d)", node_type(buf), UBIFS_DATA_NODE);
    goto out;
  }
  // The length first: the CRC covers the node's own length field, which
  // must not reach past the bytes read.
  if (static_cast<int>(node_len(buf)) != zbr->len) {
    ubifs_err("bad node length %d, expected %d", static_cast<int>(node_len(buf)), zbr->len);
    goto out;
  }
  err = ubifs_check_node(c, buf, zbr->lnum, zbr->offs, 0, 0);
  if (err) {
    ubifs_err("expected node type %d", UBIFS_DATA_NODE);
    return err;
  }
  if (!keys_eq(key_read(static_cast<u8*>(buf) + DATA_KEY), zbr->key)) {
    ubifs_err("bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
    goto out;
  }
  return 0;
out:
  ubifs_err("bad node at LEB %d:%d", zbr->lnum, zbr->offs);
  ubifs_dump_node(c, buf);
  dump_stack();
  return -EINVAL;
}

}  // namespace

int ubifs_tnc_get_bu_keys(ubifs_info* c, bu_info* bu) {
  int n, err = 0, lnum = -1, offs = 0, len = 0;
  u32 block = key_block(bu->key);
  znode* zn;
  bu->cnt = 0;
  bu->blk_cnt = 0;
  bu->eof = 0;
  mutex_lock(&c->tnc_mutex);
  err = ubifs_lookup_level0(c, &bu->key, &zn, &n);
  if (err < 0) goto out;
  if (err) {
    zbranch* zbr = &zn->zbranch[n];
    len = zbr->len;
    if (len > bu->buf_len) {
      err = -EINVAL;
      goto out;
    }
    bu->zbranch[bu->cnt++] = *zbr;
    bu->blk_cnt += 1;
    lnum = zbr->lnum;
    offs = align8(zbr->offs + zbr->len);
  }
  for (;;) {
    err = tnc_next(c, &zn, &n);
    if (err) goto out;
    zbranch* zbr = &zn->zbranch[n];
    ubifs_key* key = &zbr->key;
    if (key_inum(*key) != key_inum(bu->key) || key_type(*key) != UBIFS_DATA_KEY) {
      err = -ENOENT;
      goto out;
    }
    if (lnum < 0) {
      // The first data node after a hole at the wanted block.
      lnum = zbr->lnum;
      offs = align8(zbr->offs + zbr->len);
      len = zbr->len;
      if (len > bu->buf_len) {
        err = -EINVAL;
        goto out;
      }
    } else {
      // Only nodes back to back in the same LEB, within the buffer.
      if (zbr->lnum != lnum || zbr->offs != offs) goto out;
      offs += align8(zbr->len);
      len = align8(len) + zbr->len;
      if (len > bu->buf_len) goto out;
    }
    u32 next_block = key_block(*key);
    bu->blk_cnt += static_cast<int>(next_block - block - 1);
    if (bu->blk_cnt >= UBIFS_MAX_BULK_READ) goto out;
    block = next_block;
    bu->zbranch[bu->cnt++] = *zbr;
    bu->blk_cnt += 1;
    if (bu->cnt >= UBIFS_MAX_BULK_READ || bu->blk_cnt >= UBIFS_MAX_BULK_READ) goto out;
  }
out:
  if (err == -ENOENT) {
    bu->eof = 1;
    err = 0;
  }
  bu->gc_seq = c->gc_seq;
  mutex_unlock(&c->tnc_mutex);
  if (err) return err;
  if (bu->blk_cnt > UBIFS_MAX_BULK_READ) bu->blk_cnt = UBIFS_MAX_BULK_READ;
  return 0;
}

int ubifs_tnc_bulk_read(ubifs_info* c, bu_info* bu) {
  int lnum = bu->zbranch[0].lnum, offs = bu->zbranch[0].offs;
  int len = bu->zbranch[bu->cnt - 1].offs + bu->zbranch[bu->cnt - 1].len - offs;
  if (len > bu->buf_len) {
    ubifs_err("buffer too small %d vs %d", bu->buf_len, len);
    return -EINVAL;
  }
  int err;
  ubifs_wbuf* wbuf = ubifs_get_wbuf(c, lnum);
  if (wbuf) {
    // The part at or past the write-buffer's offset is still in memory.
    spin_lock(&wbuf->lock);
    int rlen = len;
    if (wbuf->lnum == lnum && offs + len > wbuf->offs) {
      int from = wbuf->offs > offs ? wbuf->offs : offs;
      memcpy(static_cast<u8*>(bu->buf) + (from - offs), wbuf->buf + (from - wbuf->offs),
             static_cast<size_t>(offs + len - from));
      rlen = from - offs;
    }
    spin_unlock(&wbuf->lock);
    err = rlen > 0 ? ubifs_leb_read(c, lnum, bu->buf, offs, rlen, 0) : 0;
  } else {
    err = ubifs_leb_read(c, lnum, bu->buf, offs, len, 0);
  }
  // Nothing garbage collects here yet, so the nodes cannot have moved.
  if (err && err != -EBADMSG) {
    ubifs_err("failed to read from LEB %d:%d, error %d", lnum, offs, err);
    dump_stack();
    return err;
  }
  u8* buf = static_cast<u8*>(bu->buf);
  for (int i = 0; i < bu->cnt; i++) {
    err = validate_data_node(c, buf, &bu->zbranch[i]);
    if (err) return err;
    buf += align8(bu->zbranch[i].len);
  }
  return 0;
}

}  // namespace zelvo
