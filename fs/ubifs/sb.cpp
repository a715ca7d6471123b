// The superblock: reading and validating it, and the constants derived
// from the volume's geometry and from the superblock.
#include <zelvo/errno.h>
#include <zelvo/log2.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

int align_up(int n, int a) { return (n + a - 1) / a * a; }

}  // namespace

void ubifs_init_constants(ubifs_info* c) {
  c->ranges[UBIFS_PAD_NODE] = {UBIFS_PAD_NODE_SZ, 0};
  c->ranges[UBIFS_SB_NODE] = {UBIFS_SB_NODE_SZ, 0};
  c->ranges[UBIFS_MST_NODE] = {UBIFS_MST_NODE_SZ, 0};
  c->ranges[UBIFS_REF_NODE] = {UBIFS_REF_NODE_SZ, 0};
  c->ranges[UBIFS_TRUN_NODE] = {UBIFS_TRUN_NODE_SZ, 0};
  c->ranges[UBIFS_CS_NODE] = {UBIFS_CS_NODE_SZ, 0};
  c->ranges[UBIFS_INO_NODE] = {UBIFS_INO_NODE_SZ, UBIFS_MAX_INO_NODE_SZ};
  c->ranges[UBIFS_ORPH_NODE] = {UBIFS_ORPH_NODE_SZ + 8, c->leb_size};
  c->ranges[UBIFS_DENT_NODE] = {UBIFS_DENT_NODE_SZ, UBIFS_MAX_DENT_NODE_SZ};
  c->ranges[UBIFS_XENT_NODE] = {UBIFS_DENT_NODE_SZ, UBIFS_MAX_DENT_NODE_SZ};
  c->ranges[UBIFS_DATA_NODE] = {UBIFS_DATA_NODE_SZ, UBIFS_MAX_DATA_NODE_SZ};
  // Until the superblock gives the fanout, index nodes are unbounded.
  c->ranges[UBIFS_IDX_NODE] = {UBIFS_IDX_NODE_SZ, 0x7FFFFFFF};
  c->ref_node_alsz = align_up(UBIFS_REF_NODE_SZ, c->min_io_size);
  c->mst_node_alsz = align_up(UBIFS_MST_NODE_SZ, c->min_io_size);
  c->dead_wm = align_up(UBIFS_DENT_NODE_SZ, c->min_io_size);
  c->dark_wm = align_up(UBIFS_MAX_INO_NODE_SZ, c->min_io_size);
  c->leb_overhead = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;
  c->max_bu_buf_len = UBIFS_MAX_BULK_READ * UBIFS_MAX_DATA_NODE_SZ;
  if (c->max_bu_buf_len > c->leb_size) c->max_bu_buf_len = c->leb_size;
}

void ubifs_init_sb_constants(ubifs_info* c) {
  c->min_idx_node_sz = align_up(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len, 8);
  c->max_idx_node_sz = align_up(UBIFS_IDX_NODE_SZ + c->fanout * (UBIFS_BRANCH_SZ + c->key_len), 8);
  c->ranges[UBIFS_IDX_NODE] = {UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len,
                               UBIFS_IDX_NODE_SZ + c->fanout * (UBIFS_BRANCH_SZ + c->key_len)};
  c->max_znode_sz = static_cast<int>(sizeof(znode) + c->fanout * sizeof(zbranch));
  c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
  c->main_bytes = static_cast<s64>(c->main_lebs) * c->leb_size;
}

void* ubifs_read_sb_node(ubifs_info* c) {
  void* sup = kmalloc(static_cast<size_t>(align_up(UBIFS_SB_NODE_SZ, c->min_io_size)), GFP_NOFS);
  if (!sup) return ERR_PTR(-ENOMEM);
  int err = ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
  if (err) {
    kfree(sup);
    return ERR_PTR(err);
  }
  return sup;
}

// The superblock is replaced as a whole, atomically: a cut leaves either
// the old one or the new one.
int ubifs_write_sb_node(ubifs_info* c, void* sup) {
  int len = align_up(UBIFS_SB_NODE_SZ, c->min_io_size);
  ubifs_prepare_node(c, sup, UBIFS_SB_NODE_SZ, 1);
  return ubifs_leb_change(c, UBIFS_SB_LNUM, sup, len);
}

namespace {

int validate_sb(ubifs_info* c, const void* sup) {
  int err = 1, min_leb_cnt;
  s64 max_bytes;
  if (!c->key_hash) {
    err = 2;
    goto failed;
  }
  if (c->key_fmt != 0) {
    err = 3;
    goto failed;
  }
  if (static_cast<int>(get_le32(sup, SB_MIN_IO_SIZE)) != c->min_io_size) {
    ubifs_err("min. I/O unit mismatch: %d in superblock, %d real", get_le32(sup, SB_MIN_IO_SIZE), c->min_io_size);
    goto failed;
  }
  if (static_cast<int>(get_le32(sup, SB_LEB_SIZE)) != c->leb_size) {
    ubifs_err("LEB size mismatch: %d in superblock, %d real", get_le32(sup, SB_LEB_SIZE), c->leb_size);
    goto failed;
  }
  if (c->log_lebs < UBIFS_MIN_LOG_LEBS || c->lpt_lebs < UBIFS_MIN_LPT_LEBS || c->orph_lebs < UBIFS_MIN_ORPH_LEBS ||
      c->main_lebs < UBIFS_MIN_MAIN_LEBS) {
    err = 4;
    goto failed;
  }
  min_leb_cnt = 3 + c->log_lebs + c->lpt_lebs + c->orph_lebs + c->jhead_cnt + 6;
  if (c->leb_cnt < min_leb_cnt || c->leb_cnt > c->vi.size) {
    ubifs_err("bad LEB count: %d in superblock, %d on UBI volume, %d minimum required", c->leb_cnt, c->vi.size,
              min_leb_cnt);
    goto failed;
  }
  if (c->max_leb_cnt < c->leb_cnt) {
    ubifs_err("max. LEB count %d less than LEB count %d", c->max_leb_cnt, c->leb_cnt);
    goto failed;
  }
  if (c->max_bud_bytes < static_cast<s64>(c->leb_size) * UBIFS_MIN_BUD_LEBS) {
    ubifs_err("too small journal (%lld bytes), must be at least %lld bytes", static_cast<long long>(c->max_bud_bytes),
              static_cast<long long>(c->leb_size) * UBIFS_MIN_BUD_LEBS);
    goto failed;
  }
  if (c->max_bud_bytes > c->main_bytes) {
    ubifs_err("too large journal size (%lld bytes), only %lld bytes available in the main area",
              static_cast<long long>(c->max_bud_bytes), static_cast<long long>(c->main_bytes));
    goto failed;
  }
  if (c->jhead_cnt != 3) {
    err = 9;
    goto failed;
  }
  if (c->fanout < UBIFS_MIN_FANOUT ||
      static_cast<s64>(UBIFS_IDX_NODE_SZ) + static_cast<s64>(c->fanout) * (UBIFS_BRANCH_SZ + c->key_len) >
          c->leb_size) {
    err = 10;
    goto failed;
  }
  if (c->lsave_cnt < 0 || (c->lsave_cnt > 256 && c->lsave_cnt > c->max_leb_cnt - 3 - c->log_lebs - c->lpt_lebs -
                                                                    c->orph_lebs)) {
    err = 11;
    goto failed;
  }
  if (3 + c->log_lebs + c->lpt_lebs + c->orph_lebs + c->main_lebs != c->leb_cnt) {
    err = 12;
    goto failed;
  }
  if (c->default_compr >= UBIFS_COMPR_TYPES_CNT) {
    err = 13;
    goto failed;
  }
  max_bytes = c->main_bytes;
  if (c->rp_size < 0 || c->rp_size > max_bytes) {
    err = 14;
    goto failed;
  }
  {
    s64 gran = get_le32(sup, SB_TIME_GRAN);
    if (gran < 1 || gran > 1000000000) {
      err = 15;
      goto failed;
    }
  }
  return 0;
failed:
  ubifs_err("bad superblock, error %d", err);
  ubifs_dump_node(c, sup);
  return -EINVAL;
}

}  // namespace

int ubifs_read_superblock(ubifs_info* c) {
  void* sup = ubifs_read_sb_node(c);
  if (IS_ERR(sup)) return static_cast<int>(PTR_ERR(sup));
  int err = 0;
  c->fmt_version = static_cast<int>(get_le32(sup, SB_FMT_VERSION));
  c->ro_compat_version = static_cast<int>(get_le32(sup, SB_RO_COMPAT_VERSION));
  if (c->fmt_version > UBIFS_FORMAT_VERSION) {
    if (!c->ro_mount || c->ro_compat_version > UBIFS_RO_COMPAT_VERSION) {
      ubifs_err("on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
      if (c->ro_compat_version <= UBIFS_RO_COMPAT_VERSION) {
        ubifs_msg("only R/O mounting is possible");
        err = -EROFS;
      } else {
        err = -EINVAL;
      }
      goto out;
    }
    c->rw_incompat = 1;
  }
  if (c->fmt_version < UBIFS_MIN_FORMAT_VERSION) {
    ubifs_err("on-flash format version %d is not supported", c->fmt_version);
    err = -EINVAL;
    goto out;
  }
  {
    const u8* b = static_cast<const u8*>(sup);
    c->key_hash_type = b[SB_KEY_HASH];
    switch (c->key_hash_type) {
      case UBIFS_KEY_HASH_R5:
        c->key_hash = key_r5_hash;
        break;
      case UBIFS_KEY_HASH_TEST:
        c->key_hash = key_test_hash;
        break;
      default:
        c->key_hash = nullptr;
        break;
    }
    c->key_fmt = b[SB_KEY_FMT];
    if (c->key_fmt != 0) {
      ubifs_err("unsupported key format");
      err = -EINVAL;
      goto out;
    }
    u32 flags = get_le32(sup, SB_FLAGS);
    c->leb_cnt = static_cast<int>(get_le32(sup, SB_LEB_CNT));
    c->max_leb_cnt = static_cast<int>(get_le32(sup, SB_MAX_LEB_CNT));
    c->max_bud_bytes = static_cast<s64>(get_le64(sup, SB_MAX_BUD_BYTES));
    c->log_lebs = static_cast<int>(get_le32(sup, SB_LOG_LEBS));
    c->lpt_lebs = static_cast<int>(get_le32(sup, SB_LPT_LEBS));
    c->orph_lebs = static_cast<int>(get_le32(sup, SB_ORPH_LEBS));
    u32 jheads = get_le32(sup, SB_JHEAD_CNT);
    c->jhead_cnt = jheads < (1u << 28) ? static_cast<int>(jheads) + 2 : -1;
    c->fanout = static_cast<int>(get_le32(sup, SB_FANOUT));
    c->lsave_cnt = static_cast<int>(get_le32(sup, SB_LSAVE_CNT));
    c->rp_size = static_cast<s64>(get_le64(sup, SB_RP_SIZE));
    c->rp_uid = get_le32(sup, SB_RP_UID);
    c->rp_gid = get_le32(sup, SB_RP_GID);
    c->big_lpt = !!(flags & UBIFS_FLG_BIGLPT);
    c->space_fixup = !!(flags & UBIFS_FLG_SPACE_FIXUP);
    if (!c->mount_opts.override_compr) c->default_compr = get_le16(sup, SB_DEFAULT_COMPR) & 3;
    if (get_le16(sup, SB_DEFAULT_COMPR) >= UBIFS_COMPR_TYPES_CNT && !c->mount_opts.override_compr)
      c->default_compr = 3;
    memcpy(c->uuid, b + SB_UUID, 16);
    if (c->vfs_sb) c->vfs_sb->s_time_gran = get_le32(sup, SB_TIME_GRAN);
  }
  {
    // Counts beyond any real volume are refused before the areas are
    // derived from them, so that no sum below can overflow.
    constexpr u32 LIMIT = 1u << 28;
    auto beyond = [&](int v) { return static_cast<u32>(v) > LIMIT; };
    int code = 0;
    if (beyond(c->leb_cnt) || beyond(c->max_leb_cnt)) code = 1;
    else if (beyond(c->log_lebs) || beyond(c->lpt_lebs) || beyond(c->orph_lebs)) code = 4;
    else if (beyond(c->jhead_cnt)) code = 9;
    else if (beyond(c->fanout)) code = 10;
    else if (beyond(c->lsave_cnt)) code = 11;
    if (code) {
      ubifs_err("bad superblock, error %d", code);
      ubifs_dump_node(c, sup);
      err = -EINVAL;
      goto out;
    }
  }
  // A volume that has grown since the file system was made: a read-only
  // mount uses the new LEBs without recording them.
  c->old_leb_cnt = c->leb_cnt;
  if (c->leb_cnt < c->vi.size && c->leb_cnt < c->max_leb_cnt) {
    c->leb_cnt = c->vi.size < c->max_leb_cnt ? c->vi.size : c->max_leb_cnt;
    if (!c->ro_mount) c->old_leb_cnt = c->leb_cnt;
  }
  c->log_bytes = static_cast<s64>(c->log_lebs) * c->leb_size;
  c->log_last = UBIFS_LOG_LNUM + c->log_lebs - 1;
  c->lpt_first = UBIFS_LOG_LNUM + c->log_lebs;
  c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
  c->orph_first = c->lpt_last + 1;
  c->orph_last = c->orph_first + c->orph_lebs - 1;
  c->main_lebs = c->leb_cnt - UBIFS_SB_LNUM - 1 - 2 - c->log_lebs - c->lpt_lebs - c->orph_lebs;
  c->main_first = c->leb_cnt - c->main_lebs;
  c->main_bytes = static_cast<s64>(c->main_lebs) * c->leb_size;
  err = validate_sb(c, sup);
out:
  kfree(sup);
  return err;
}

}  // namespace zelvo
