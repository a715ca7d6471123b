// The superblock: reading and validating it, and the constants derived
// from the volume's geometry and from the superblock.
#include <zelvo/errno.h>
#include <zelvo/log2.h>
#include <zelvo/random.h>
#include <zelvo/timekeeping.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

int align_up(int n, int a) { return (n + a - 1) / a * a; }

// An index node with a single branch.
constexpr int UBIFS_MIN_IDX_NODE_SZ_DFLT = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + UBIFS_KEY_LEN;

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

namespace {

// The layout of a new file system, from the volume's geometry.
struct dflt_layout {
  int log_lebs;
  int bud_lebs;
  int orph_lebs;
  int main_lebs;
  int lpt_lebs;
  int big_lpt;
};

void choose_dflt_layout(const ubifs_info* c, dflt_layout* l) {
  constexpr int MAX_JNL_BYTES = 32 * 1024 * 1024;
  int jnl = c->leb_cnt < 0x19999999 ? c->leb_cnt * 5 / 100 : (c->leb_cnt / 100) * 5;
  if (c->leb_cnt < 0x19999999 && jnl < 5) jnl = 5;
  if (static_cast<s64>(jnl) * c->leb_size > MAX_JNL_BYTES) jnl = MAX_JNL_BYTES / c->leb_size;
  s64 log_bytes = 2 * static_cast<s64>(jnl) * c->ref_node_alsz;
  l->log_lebs = static_cast<int>((log_bytes + c->leb_size - 1) / c->leb_size) + 1;
  int min_leb_cnt = UBIFS_MIN_LEB_CNT;
  if (c->leb_cnt >= 26) {
    // One spare log LEB, so that a commit never waits for the log.
    l->log_lebs++;
    min_leb_cnt++;
  }
  l->bud_lebs = jnl - l->log_lebs;
  if (l->bud_lebs < 3) l->bud_lebs = 3;
  l->orph_lebs = c->leb_cnt - min_leb_cnt >= 2 ? 2 : 1;
  l->main_lebs = c->leb_cnt - UBIFS_LOG_LNUM - l->log_lebs - l->orph_lebs;
}

void fill_dflt_sb(const ubifs_info* c, const dflt_layout* l, void* sup) {
  u8* b = static_cast<u8*>(sup);
  b[CH_NODE_TYPE] = UBIFS_SB_NODE;
  b[SB_KEY_HASH] = UBIFS_KEY_HASH_R5;
  b[SB_KEY_FMT] = 0;
  put_le32(sup, SB_FLAGS, l->big_lpt ? UBIFS_FLG_BIGLPT : 0);
  put_le32(sup, SB_MIN_IO_SIZE, static_cast<u32>(c->min_io_size));
  put_le32(sup, SB_LEB_SIZE, static_cast<u32>(c->leb_size));
  put_le32(sup, SB_LEB_CNT, static_cast<u32>(c->leb_cnt));
  put_le32(sup, SB_MAX_LEB_CNT, static_cast<u32>(c->leb_cnt));
  put_le64(sup, SB_MAX_BUD_BYTES, static_cast<u64>(l->bud_lebs) * static_cast<u64>(c->leb_size));
  put_le32(sup, SB_LOG_LEBS, static_cast<u32>(l->log_lebs));
  put_le32(sup, SB_LPT_LEBS, static_cast<u32>(l->lpt_lebs));
  put_le32(sup, SB_ORPH_LEBS, static_cast<u32>(l->orph_lebs));
  put_le32(sup, SB_JHEAD_CNT, 1);
  put_le32(sup, SB_FANOUT, 8);
  put_le32(sup, SB_LSAVE_CNT, 256);
  put_le32(sup, SB_FMT_VERSION, UBIFS_FORMAT_VERSION);
  int compr = c->mount_opts.override_compr ? static_cast<int>(c->mount_opts.compr_type) : UBIFS_COMPR_LZO;
  put_le16(sup, SB_DEFAULT_COMPR, static_cast<u16>(compr));
  s64 rp_size = static_cast<s64>(l->main_lebs) * c->leb_size * 5 / 100;
  if (rp_size > 5 * 1024 * 1024) rp_size = 5 * 1024 * 1024;
  put_le64(sup, SB_RP_SIZE, static_cast<u64>(rp_size));
  put_le32(sup, SB_TIME_GRAN, 1000000000);
  generate_random_uuid(b + SB_UUID);
  put_le32(sup, SB_RO_COMPAT_VERSION, 0);
}

void fill_dflt_master(const ubifs_info* c, const dflt_layout* l, void* mst) {
  int main_first = c->leb_cnt - l->main_lebs;
  s64 idx_io = align_up(UBIFS_MIN_IDX_NODE_SZ_DFLT, c->min_io_size);
  s64 ino_io = align_up(UBIFS_INO_NODE_SZ, c->min_io_size);
  static_cast<u8*>(mst)[CH_NODE_TYPE] = UBIFS_MST_NODE;
  put_le64(mst, MST_HIGHEST_INUM, UBIFS_FIRST_INO);
  put_le64(mst, MST_CMT_NO, 0);
  put_le32(mst, MST_FLAGS, 0);
  put_le32(mst, MST_LOG_LNUM, UBIFS_LOG_LNUM);
  put_le32(mst, MST_ROOT_LNUM, static_cast<u32>(main_first));
  put_le32(mst, MST_ROOT_OFFS, 0);
  put_le32(mst, MST_ROOT_LEN, UBIFS_MIN_IDX_NODE_SZ_DFLT);
  put_le32(mst, MST_GC_LNUM, static_cast<u32>(main_first + 2));
  put_le32(mst, MST_IHEAD_LNUM, static_cast<u32>(main_first));
  put_le32(mst, MST_IHEAD_OFFS, static_cast<u32>(idx_io));
  put_le64(mst, MST_INDEX_SIZE, UBIFS_MIN_IDX_NODE_SZ_DFLT);
  s64 main_bytes = static_cast<s64>(l->main_lebs) * c->leb_size;
  put_le64(mst, MST_TOTAL_FREE, static_cast<u64>(main_bytes - idx_io - ino_io));
  put_le64(mst, MST_TOTAL_DIRTY,
           static_cast<u64>(ino_io - UBIFS_INO_NODE_SZ + idx_io - UBIFS_MIN_IDX_NODE_SZ_DFLT));
  put_le64(mst, MST_TOTAL_USED, UBIFS_INO_NODE_SZ);
  put_le64(mst, MST_TOTAL_DEAD, 0);
  put_le64(mst, MST_TOTAL_DARK, static_cast<u64>(static_cast<s64>(l->main_lebs - 1) * c->dark_wm));
  put_le32(mst, MST_LPT_LNUM, static_cast<u32>(c->lpt_lnum));
  put_le32(mst, MST_LPT_OFFS, static_cast<u32>(c->lpt_offs));
  put_le32(mst, MST_NHEAD_LNUM, static_cast<u32>(c->nhead_lnum));
  put_le32(mst, MST_NHEAD_OFFS, static_cast<u32>(c->nhead_offs));
  put_le32(mst, MST_LTAB_LNUM, static_cast<u32>(c->ltab_lnum));
  put_le32(mst, MST_LTAB_OFFS, static_cast<u32>(c->ltab_offs));
  put_le32(mst, MST_LSAVE_LNUM, static_cast<u32>(c->lsave_lnum));
  put_le32(mst, MST_LSAVE_OFFS, static_cast<u32>(c->lsave_offs));
  put_le32(mst, MST_LSCAN_LNUM, static_cast<u32>(main_first));
  put_le32(mst, MST_EMPTY_LEBS, static_cast<u32>(l->main_lebs - 2));
  put_le32(mst, MST_IDX_LEBS, 1);
  put_le32(mst, MST_LEB_CNT, static_cast<u32>(c->leb_cnt));
}

// The root index node: one branch, to the root inode.
void fill_dflt_root_idx(int main_first, void* idx) {
  u8* b = static_cast<u8*>(idx);
  b[CH_NODE_TYPE] = UBIFS_IDX_NODE;
  put_le16(idx, IDX_CHILD_CNT, 1);
  put_le16(idx, IDX_LEVEL, 0);
  u8* br = b + IDX_BRANCHES;
  put_le32(br, 0, static_cast<u32>(main_first + 1));
  put_le32(br, 4, 0);
  put_le32(br, 8, UBIFS_INO_NODE_SZ);
  key_write(br + UBIFS_BRANCH_SZ, ino_key(UBIFS_ROOT_INO));
}

void fill_dflt_root_ino(ubifs_info* c, void* ino) {
  u8* b = static_cast<u8*>(ino);
  b[CH_NODE_TYPE] = UBIFS_INO_NODE;
  key_write(b + INO_KEY, ino_key(UBIFS_ROOT_INO));
  put_le64(ino, INO_CREAT_SQNUM, ubifs_next_sqnum(c));
  put_le64(ino, INO_SIZE, UBIFS_INO_NODE_SZ);
  u64 now = get_seconds();
  put_le64(ino, INO_ATIME_SEC, now);
  put_le64(ino, INO_CTIME_SEC, now);
  put_le64(ino, INO_MTIME_SEC, now);
  put_le32(ino, INO_NLINK, 2);
  put_le32(ino, INO_MODE, S_IFDIR | 0755);
  put_le32(ino, INO_FLAGS, UBIFS_COMPR_FL);
  put_le16(ino, INO_COMPR_TYPE, UBIFS_COMPR_NONE);
}

// Writes the node of len bytes in buf at the start of lnum, then clears
// buf for the next one.
int write_dflt_node(ubifs_info* c, u8* buf, int buf_len, int len, int lnum) {
  int err = ubifs_write_node(c, buf, len, lnum, 0);
  memset(buf, 0, static_cast<size_t>(buf_len));
  return err;
}

// Formats an empty volume: superblock, both master nodes, the LEB
// properties tree, the root index node, the root inode and the log's
// commit-start node.
int create_default_filesystem(ubifs_info* c) {
  dflt_layout l = {};
  choose_dflt_layout(c, &l);
  // The tree's geometry (heights, number widths) depends on both counts.
  c->max_leb_cnt = c->leb_cnt;
  c->lsave_cnt = 256;
  int err = ubifs_create_dflt_lpt(c, &l.main_lebs, UBIFS_LOG_LNUM + l.log_lebs, &l.lpt_lebs, &l.big_lpt);
  if (err) return err;
  int main_first = c->leb_cnt - l.main_lebs;
  int buf_len = align_up(UBIFS_SB_NODE_SZ, c->min_io_size);
  u8* buf = static_cast<u8*>(kzalloc(static_cast<size_t>(buf_len), GFP_KERNEL));
  if (!buf) return -ENOMEM;
  fill_dflt_sb(c, &l, buf);
  err = write_dflt_node(c, buf, buf_len, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM);
  for (int lnum = UBIFS_MST_LNUM; !err && lnum <= UBIFS_MST_LNUM + 1; lnum++) {
    fill_dflt_master(c, &l, buf);
    err = write_dflt_node(c, buf, buf_len, UBIFS_MST_NODE_SZ, lnum);
  }
  if (!err) {
    fill_dflt_root_idx(main_first, buf);
    err = write_dflt_node(c, buf, buf_len, UBIFS_MIN_IDX_NODE_SZ_DFLT, main_first);
  }
  if (!err) {
    fill_dflt_root_ino(c, buf);
    err = write_dflt_node(c, buf, buf_len, UBIFS_INO_NODE_SZ, main_first + 1);
  }
  if (!err) {
    buf[CH_NODE_TYPE] = UBIFS_CS_NODE;
    put_le64(buf, CS_CMT_NO, 0);
    err = write_dflt_node(c, buf, buf_len, UBIFS_CS_NODE_SZ, UBIFS_LOG_LNUM);
  }
  kfree(buf);
  if (!err) ubifs_msg("default file-system created");
  return err;
}

}  // namespace

int ubifs_read_superblock(ubifs_info* c) {
  if (c->empty) {
    int err = create_default_filesystem(c);
    if (err) return err;
  }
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

// ---- Free-space fix-up ----------------------------------------------------------------
//
// An image written by a flasher may leave the free space of its LEBs
// programmed with 0xFF bytes rather than erased, and NAND pages cannot be
// programmed a second time. Each LEB that holds data is rewritten with only
// its used part, so that its free space ends up freshly erased.

namespace {

// Replaces LEB lnum by its first len bytes; len 0 unmaps it.
int fixup_leb(ubifs_info* c, int lnum, int len) {
  ubifs_assert(len >= 0 && len % c->min_io_size == 0 && len < c->leb_size);
  if (len == 0) return ubifs_leb_unmap(c, lnum);
  int err = ubifs_leb_read(c, lnum, c->sbuf, 0, len, 1);
  if (err) return err;
  return ubifs_leb_change(c, lnum, c->sbuf, len);
}

int fixup_free_space(ubifs_info* c) {
  for (int lnum = UBIFS_MST_LNUM; lnum < UBIFS_LOG_LNUM; lnum++) {
    int err = fixup_leb(c, lnum, c->mst_offs + c->mst_node_alsz);
    if (err) return err;
  }
  // The log LEBs between head and tail hold nothing any more.
  int lnum = c->lhead_lnum == c->log_last ? UBIFS_LOG_LNUM : c->lhead_lnum + 1;
  for (; lnum != c->ltail_lnum; lnum = lnum == c->log_last ? UBIFS_LOG_LNUM : lnum + 1) {
    int err = fixup_leb(c, lnum, 0);
    if (err) return err;
  }
  int err = fixup_leb(c, c->lhead_lnum, align_up(UBIFS_CS_NODE_SZ, c->min_io_size));
  if (err) return err;
  for (lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
    int free = c->ltab[lnum - c->lpt_first].free;
    if (free > 0) {
      err = fixup_leb(c, lnum, c->leb_size - free);
      if (err) return err;
    }
  }
  for (lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
    err = fixup_leb(c, lnum, 0);
    if (err) return err;
  }
  for (lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
    if (IS_ERR(lp)) return static_cast<int>(PTR_ERR(lp));
    if (lp->free > 0) {
      err = fixup_leb(c, lnum, c->leb_size - lp->free);
      if (err) return err;
    }
  }
  return 0;
}

}  // namespace

int ubifs_fixup_free_space(ubifs_info* c) {
  ubifs_assert(c->space_fixup && !c->ro_mount);
  ubifs_msg("start fixing up free space");
  mutex_lock(&c->lp_mutex);
  int err = fixup_free_space(c);
  mutex_unlock(&c->lp_mutex);
  if (err) return err;
  void* sup = ubifs_read_sb_node(c);
  if (IS_ERR(sup)) return static_cast<int>(PTR_ERR(sup));
  c->space_fixup = 0;
  put_le32(sup, SB_FLAGS, get_le32(sup, SB_FLAGS) & ~UBIFS_FLG_SPACE_FIXUP);
  err = ubifs_write_sb_node(c, sup);
  kfree(sup);
  if (!err) ubifs_msg("free space fixup complete");
  return err;
}

}  // namespace zelvo
