// Self-checks: the check flags, the per-mount debug record, walking the
// whole index with callbacks, the index-size and directory checks, and the
// emulated power cuts of the recovery-test flag.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

u32 ubifs_dbg;

int ubifs_debugging_init(ubifs_info* c) {
  c->dbg = static_cast<ubifs_debug_info*>(kzalloc(sizeof(ubifs_debug_info), GFP_KERNEL));
  if (!c->dbg) return -ENOMEM;
  c->dbg->pc_rand = get_random_int() | 1;
  return 0;
}

void ubifs_debugging_exit(ubifs_info* c) {
  kfree(c->dbg);
  c->dbg = nullptr;
}

// ---- Emulated power cuts ---------------------------------------------------------------------

namespace {

// The cut decisions draw from a generator of the mount's own, so that a
// test that seeds it sees the same cuts every run.
u32 pc_random(ubifs_debug_info* d) {
  u32 x = d->pc_rand ? d->pc_rand : 0x9E3779B9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  d->pc_rand = x;
  return x;
}

// A chance of 1 in n.
bool chance(ubifs_debug_info* d, u32 n) { return pc_random(d) % n == n - 1; }

// Whether the delay chosen at the first call still holds off the cuts.
bool delayed(ubifs_debug_info* d) {
  if (d->pc_cnt == 0) {
    if (!(pc_random(d) & 1)) {
      if (!(pc_random(d) & 1)) {
        unsigned long delay = pc_random(d) % 60000;
        d->pc_delay = 1;
        d->pc_timeout = jiffies + msecs_to_jiffies(static_cast<u32>(delay));
        ubifs_warn("failing after %lums", delay);
      } else {
        d->pc_delay = 2;
        d->pc_cnt_max = pc_random(d) % 10000;
        ubifs_warn("failing after %lu calls", static_cast<unsigned long>(d->pc_cnt_max));
      }
    }
    d->pc_cnt = 1;
  }
  if (d->pc_delay == 1 && time_before(jiffies, static_cast<u32>(d->pc_timeout))) return true;
  if (d->pc_delay == 2 && d->pc_cnt++ < d->pc_cnt_max) return true;
  return false;
}

// Whether a LEB lies in the area of the write positions that the busy
// journal LEBs should not crowd out.
bool is_bud(const ubifs_info* c, int lnum) {
  return ubifs_search_bud(const_cast<ubifs_info*>(c), lnum) != nullptr;
}

// The area's warning, or null when this call does not cut.
const char* decide_cut(ubifs_info* c, int lnum, int write) {
  ubifs_debug_info* d = c->dbg;
  if (lnum == UBIFS_SB_LNUM) {
    if (write && (pc_random(d) & 1) == 0) return nullptr;
    return chance(d, 20) ? "failing in super block LEB %d" : nullptr;
  }
  if (lnum == UBIFS_MST_LNUM || lnum == UBIFS_MST_LNUM + 1)
    return chance(d, 20) ? "failing in master LEB %d" : nullptr;
  if (lnum >= UBIFS_LOG_LNUM && lnum <= c->log_last) {
    if (write && pc_random(d) % 100 != 99) return nullptr;
    return chance(d, 400) ? "failing in log LEB %d" : nullptr;
  }
  if (lnum >= c->lpt_first && lnum <= c->lpt_last) {
    if (write && (pc_random(d) & 7) != 7) return nullptr;
    return chance(d, 20) ? "failing in LPT LEB %d" : nullptr;
  }
  if (lnum >= c->orph_first && lnum <= c->orph_last) {
    if (write && (pc_random(d) & 1) == 0) return nullptr;
    return chance(d, 10) ? "failing in orphan LEB %d" : nullptr;
  }
  if (lnum == c->ihead_lnum) return chance(d, 100) ? "failing in index head LEB %d" : nullptr;
  if (c->jheads && lnum == c->jheads[GCHD].wbuf.lnum) return chance(d, 10) ? "failing in GC head LEB %d" : nullptr;
  if (write && c->buds_tree.rb_node && !is_bud(c, lnum))
    return chance(d, 20) ? "failing in non-bud LEB %d" : nullptr;
  if (c->cmt_state == COMMIT_RUNNING_BACKGROUND || c->cmt_state == COMMIT_RUNNING_REQUIRED)
    return chance(d, 1000) ? "failing in bud LEB %d commit running" : nullptr;
  return chance(d, 10000) ? "failing in bud LEB %d commit not running" : nullptr;
}

}  // namespace

// 1 when the power is to be cut at this call.
int power_cut_emulated(ubifs_info* c, int lnum, int write) {
  ubifs_assert(dbg_is_tst_rcvry(c) && c->dbg);
  ubifs_debug_info* d = c->dbg;
  if (delayed(d)) return 0;
  const char* why = decide_cut(c, lnum, write);
  if (!why) return 0;
  ubifs_warn(why, lnum);
  d->pc_happened = 1;
  ubifs_warn("========== Power cut emulated ==========");
  dump_stack();
  return 1;
}

namespace {

// Damages at most one max_write_size unit of buf from a random start: with
// 0xFF bytes or with random bytes. The length to write is returned.
int corrupt_data(ubifs_info* c, u8* buf, int len) {
  ubifs_debug_info* d = c->dbg;
  bool ffs = !(pc_random(d) & 1);
  int from = static_cast<int>(pc_random(d) % static_cast<u32>(len + 1));
  int to = ubifs_align(from, c->max_write_size);
  if (to > len) to = len;
  for (int i = from; i < to; i++) buf[i] = ffs ? 0xFF : static_cast<u8>(pc_random(d));
  ubifs_warn("filled bytes %u-%u with %s", from, to - 1, ffs ? "0xFFs" : "random data");
  return to;
}

}  // namespace

int dbg_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len) {
  if (c->dbg->pc_happened) return -EROFS;
  if (!power_cut_emulated(c, lnum, 1)) return ubi_leb_write(c->ubi, lnum, buf, offs, len);
  // The caller's buffer stays as it was: the damage is done to a copy.
  u8* copy = static_cast<u8*>(kmalloc(static_cast<size_t>(len > 0 ? len : 1), GFP_NOFS));
  if (!copy) return -EROFS;
  memcpy(copy, buf, static_cast<size_t>(len));
  int written = corrupt_data(c, copy, len);
  ubifs_warn("actually write %d bytes to LEB %d:%d (the buffer was corrupted)", written, lnum, offs);
  int err = written ? ubi_leb_write(c->ubi, lnum, copy, offs, written) : 0;
  kfree(copy);
  return err ? err : -EROFS;
}

int dbg_leb_change(ubifs_info* c, int lnum, const void* buf, int len) {
  if (c->dbg->pc_happened || power_cut_emulated(c, lnum, 1)) return -EROFS;
  int err = ubi_leb_change(c->ubi, lnum, buf, len);
  if (err) return err;
  return power_cut_emulated(c, lnum, 1) ? -EROFS : 0;
}

int dbg_leb_unmap(ubifs_info* c, int lnum) {
  if (c->dbg->pc_happened || power_cut_emulated(c, lnum, 0)) return -EROFS;
  int err = ubi_leb_unmap(c->ubi, lnum);
  if (err) return err;
  return power_cut_emulated(c, lnum, 0) ? -EROFS : 0;
}

int dbg_leb_map(ubifs_info* c, int lnum) {
  if (c->dbg->pc_happened || power_cut_emulated(c, lnum, 0)) return -EROFS;
  int err = ubi_leb_map(c->ubi, lnum);
  if (err) return err;
  return power_cut_emulated(c, lnum, 0) ? -EROFS : 0;
}

// ---- Index walks ------------------------------------------------------------------------------

namespace {

// Child n of zn, loaded if need be; a child must be one level below.
znode* walk_child(ubifs_info* c, znode* zn, int n) {
  zbranch* zbr = &zn->zbranch[n];
  if (zbr->child) return zbr->child;
  znode* child = ubifs_load_znode(c, zbr, zn, n);
  if (IS_ERR(child) || child->level == zn->level - 1) return child;
  ubifs_err("bad level %d of the index node at LEB %d:%d below level %d", child->level, zbr->lnum, zbr->offs,
            zn->level);
  zbr->child = nullptr;
  ubifs_destroy_tnc_subtree(child);
  c->clean_zn_cnt--;
  __atomic_sub_fetch(&ubifs_clean_zn_cnt, 1, __ATOMIC_RELAXED);
  return static_cast<znode*>(ERR_PTR(-EINVAL));
}

znode* leftmost_bottom(ubifs_info* c, znode* zn) {
  while (!IS_ERR(zn) && zn->level > 0) zn = walk_child(c, zn, 0);
  return zn;
}

const zbranch* znode_position(const ubifs_info* c, const znode* zn) {
  return zn->parent ? &zn->parent->zbranch[zn->iip] : &c->zroot;
}

}  // namespace

int dbg_walk_index(ubifs_info* c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void* priv) {
  mutex_lock(&c->tnc_mutex);
  int err = 0;
  znode* zn = c->zroot.child;
  if (!zn) {
    zn = ubifs_load_znode(c, &c->zroot, nullptr, 0);
    if (IS_ERR(zn)) {
      err = static_cast<int>(PTR_ERR(zn));
      c->zroot.child = nullptr;
      goto out_unlock;
    }
  }
  zn = leftmost_bottom(c, zn);
  if (IS_ERR(zn)) {
    err = static_cast<int>(PTR_ERR(zn));
    goto out_unlock;
  }
  for (;;) {
    cond_resched();
    if (znode_cb) {
      err = znode_cb(c, zn, priv);
      if (err) {
        ubifs_err("znode checking function returned error %d", err);
        ubifs_dump_znode(c, zn);
        goto out_dump;
      }
    }
    if (leaf_cb && zn->level == 0) {
      for (int idx = 0; idx < zn->child_cnt; idx++) {
        zbranch* zbr = &zn->zbranch[idx];
        err = leaf_cb(c, zbr, priv);
        if (err) {
          ubifs_err("leaf checking function returned error %d, for leaf at LEB %d:%d", err, zbr->lnum, zbr->offs);
          goto out_dump;
        }
      }
    }
    if (!zn->parent) break;
    int idx = zn->iip + 1;
    zn = zn->parent;
    if (idx < zn->child_cnt) {
      zn = leftmost_bottom(c, walk_child(c, zn, idx));
      if (IS_ERR(zn)) {
        err = static_cast<int>(PTR_ERR(zn));
        goto out_unlock;
      }
    }
  }
  mutex_unlock(&c->tnc_mutex);
  return 0;

out_dump: {
  const zbranch* zbr = znode_position(c, zn);
  ubifs_msg("dump of znode at LEB %d:%d", zbr->lnum, zbr->offs);
  ubifs_dump_znode(c, zn);
}
out_unlock:
  mutex_unlock(&c->tnc_mutex);
  return err;
}

namespace {

int add_size(ubifs_info* c, znode* zn, void* priv) {
  *static_cast<s64*>(priv) += ubifs_align(UBIFS_IDX_NODE_SZ + zn->child_cnt * (UBIFS_BRANCH_SZ + c->key_len), 8);
  return 0;
}

}  // namespace

int dbg_check_idx_size(ubifs_info* c, s64 idx_size) {
  if (!dbg_is_chk_index(c)) return 0;
  s64 calc = 0;
  int err = dbg_walk_index(c, nullptr, add_size, &calc);
  if (err) {
    ubifs_err("error %d while walking the index", err);
    return err;
  }
  if (calc != idx_size) {
    ubifs_err("index size check failed: calculated size is %lld, should be %lld", static_cast<long long>(calc),
              static_cast<long long>(idx_size));
    dump_stack();
    return -EINVAL;
  }
  return 0;
}

// The entry size of a name of nlen bytes.
inline s64 dent_size(int nlen) { return ubifs_align(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }

int dbg_check_dir(ubifs_info* c, const inode* dir) {
  if (!S_ISDIR(dir->i_mode) || !dbg_is_chk_gen(c)) return 0;
  u64 size = UBIFS_INO_NODE_SZ;
  unsigned nlink = 2;
  ubifs_key key = lowest_dent_key(static_cast<u32>(dir->i_ino));
  void* pdent = nullptr;
  const char* name = nullptr;
  int nlen = 0;
  for (;;) {
    void* dent = ubifs_tnc_next_ent(c, &key, name, nlen);
    if (IS_ERR(dent)) {
      int err = static_cast<int>(PTR_ERR(dent));
      kfree(pdent);
      if (err != -ENOENT) return err;
      break;
    }
    kfree(pdent);
    pdent = dent;
    nlen = get_le16(dent, DENT_NLEN);
    name = static_cast<const char*>(dent) + DENT_NAME;
    size += static_cast<u64>(dent_size(nlen));
    if (static_cast<u8*>(dent)[DENT_TYPE] == UBIFS_ITYPE_DIR) nlink++;
    key = key_read(static_cast<u8*>(dent) + DENT_KEY);
  }
  if (static_cast<u64>(i_size_read(dir)) != size) {
    ubifs_err("directory inode %lu has size %llu, but calculated size is %llu", static_cast<unsigned long>(dir->i_ino),
              static_cast<unsigned long long>(dir->i_size), static_cast<unsigned long long>(size));
    ubifs_dump_inode(c, dir);
    dump_stack();
    return -EINVAL;
  }
  if (dir->i_nlink != nlink) {
    ubifs_err("directory inode %lu has nlink %u, but calculated nlink is %u", static_cast<unsigned long>(dir->i_ino),
              dir->i_nlink, nlink);
    ubifs_dump_inode(c, dir);
    dump_stack();
    return -EINVAL;
  }
  return 0;
}

// ---- Free space across a remount -----------------------------------------------------------

namespace {

// Free space as the budgeting reports it, leaving out the freeable LEBs:
// they become known only lazily, after the mode changed.
s64 free_space_without_freeable(ubifs_info* c) {
  int freeable_cnt = c->freeable_cnt;
  c->freeable_cnt = 0;
  s64 free = ubifs_get_free_space_nolock(c);
  c->freeable_cnt = freeable_cnt;
  return free;
}

}  // namespace

void dbg_save_space_info(ubifs_info* c) {
  ubifs_debug_info* d = c->dbg;
  if (!d) return;
  spin_lock(&c->space_stats_lock);
  d->saved_lst = c->lst;
  d->saved_bi = c->bi;
  d->saved_idx_gc_cnt = c->idx_gc_cnt;
  d->saved_free = free_space_without_freeable(c);
  spin_unlock(&c->space_stats_lock);
}

int dbg_check_space_info(ubifs_info* c) {
  ubifs_debug_info* d = c->dbg;
  if (!d) return 0;
  spin_lock(&c->space_stats_lock);
  s64 free = free_space_without_freeable(c);
  spin_unlock(&c->space_stats_lock);
  if (free == d->saved_free) return 0;
  ubifs_err("free space changed from %lld to %lld", static_cast<long long>(d->saved_free),
            static_cast<long long>(free));
  ubifs_msg("saved lprops statistics dump");
  ubifs_dump_lstats(&d->saved_lst);
  ubifs_msg("saved budgeting info dump");
  ubifs_dump_budg(c, &d->saved_bi);
  ubifs_msg("saved idx_gc_cnt %d", d->saved_idx_gc_cnt);
  ubifs_msg("current lprops statistics dump");
  ubifs_lp_stats lst;
  spin_lock(&c->space_stats_lock);
  lst = c->lst;
  spin_unlock(&c->space_stats_lock);
  ubifs_dump_lstats(&lst);
  ubifs_msg("current budgeting info dump");
  ubifs_dump_budg(c, &c->bi);
  dump_stack();
  return -EINVAL;
}

}  // namespace zelvo
