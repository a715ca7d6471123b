// Self-check of the committed index on flash. Until a commit's master node
// is written, the index of the commit before must stay intact (a power cut
// falls back to it), so none of its nodes may have been overwritten by the
// new index: after the commit has written everything but the master node,
// the old index is walked from its root and every node is checked.
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

#include "ubifs.h"

namespace zelvo {

namespace {

struct old_idx_walk {
  ubifs_info* c;
  int branch_sz;
};

const u8* branch_at(const old_idx_walk* w, const u8* idx, int n) {
  return idx + IDX_BRANCHES + n * w->branch_sz;
}

ubifs_key branch_key(const u8* br) { return key_read(br + UBIFS_BRANCH_SZ); }

int report(const ubifs_info* c, int err, int iip, const u8* idx, const u8* parent) {
  ubifs_msg("dumping index node (iip=%d)", iip);
  ubifs_dump_node(c, idx);
  if (parent) {
    ubifs_msg("dumping parent index node");
    ubifs_dump_node(c, parent);
  }
  ubifs_err("failed, error %d", err);
  return -EINVAL;
}

// Checks the index node of branch br (slot iip of parent, null for the
// root) and its subtree: its keys lie from the key of br up to hi (the
// parent's next key; none at the right edge).
int check_node(old_idx_walk* w, const u8* br, const u8* parent, int iip, const ubifs_key* hi) {
  ubifs_info* c = w->c;
  int lnum = static_cast<int>(get_le32(br, 0)), offs = static_cast<int>(get_le32(br, 4));
  int len = static_cast<int>(get_le32(br, 8));
  if (len < UBIFS_IDX_NODE_SZ || len > c->max_idx_node_sz) return -EINVAL;
  auto* idx = static_cast<u8*>(kmalloc(static_cast<size_t>(c->max_idx_node_sz), GFP_NOFS));
  if (!idx) return -ENOMEM;
  int err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, len, lnum, offs);
  if (err) {
    kfree(idx);
    return err;
  }
  int cnt = get_le16(idx, IDX_CHILD_CNT), level = get_le16(idx, IDX_LEVEL);
  u64 sqnum = node_sqnum(idx);
  const ubifs_debug_info* d = c->dbg;
  int code = 0;
  if (cnt < 1 || cnt > c->fanout || len != UBIFS_IDX_NODE_SZ + cnt * w->branch_sz) {
    code = 1;
  } else if (!parent && d->old_zroot_level >= 0 && level != d->old_zroot_level) {
    code = 2;
  } else if (!parent && d->old_zroot_level >= 0 && sqnum != d->old_zroot_sqnum) {
    code = 3;
  } else if (parent && level != get_le16(parent, IDX_LEVEL) - 1) {
    code = 4;
  } else if (parent && sqnum >= node_sqnum(parent)) {
    code = 5;
  } else if (parent && keys_cmp(branch_key(branch_at(w, idx, 0)), branch_key(br)) < 0) {
    code = 7;
  }
  for (int i = 1; !code && i < cnt; i++)
    if (keys_cmp(branch_key(branch_at(w, idx, i - 1)), branch_key(branch_at(w, idx, i))) > 0) code = 6;
  if (!code && hi && keys_cmp(branch_key(branch_at(w, idx, cnt - 1)), *hi) > 0) code = 7;
  if (code) {
    err = report(c, code, iip, idx, parent);
    kfree(idx);
    return err;
  }
  for (int i = 0; !err && level > 0 && i < cnt; i++) {
    cond_resched();
    ubifs_key next;
    const ubifs_key* bound = hi;
    if (i + 1 < cnt) {
      next = branch_key(branch_at(w, idx, i + 1));
      bound = &next;
    }
    err = check_node(w, branch_at(w, idx, i), idx, i, bound);
  }
  kfree(idx);
  return err;
}

}  // namespace

int dbg_old_index_check_init(ubifs_info* c, const zbranch* root) {
  ubifs_debug_info* d = c->dbg;
  if (!d) return 0;
  d->old_zroot_lnum = root->lnum;
  d->old_zroot_offs = root->offs;
  d->old_zroot_len = root->len;
  d->old_zroot_level = -1;
  if (!dbg_is_chk_index(c)) return 0;
  void* idx = kmalloc(static_cast<size_t>(c->max_idx_node_sz), GFP_NOFS);
  if (!idx) return -ENOMEM;
  int err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, root->len, root->lnum, root->offs);
  if (!err) {
    d->old_zroot_level = get_le16(idx, IDX_LEVEL);
    d->old_zroot_sqnum = node_sqnum(idx);
  }
  kfree(idx);
  return err;
}

int dbg_check_old_index(ubifs_info* c, const zbranch* root) {
  ubifs_debug_info* d = c->dbg;
  if (!d || !dbg_is_chk_index(c)) return 0;
  // The old root as a branch: LEB, offset, length, then a key below all.
  u8 br[UBIFS_BRANCH_SZ + UBIFS_KEY_LEN] = {};
  put_le32(br, 0, static_cast<u32>(d->old_zroot_lnum));
  put_le32(br, 4, static_cast<u32>(d->old_zroot_offs));
  put_le32(br, 8, static_cast<u32>(d->old_zroot_len));
  old_idx_walk w = {c, UBIFS_BRANCH_SZ + c->key_len};
  int err = check_node(&w, br, nullptr, 0, nullptr);
  if (err) return err;
  return dbg_old_index_check_init(c, root);
}

}  // namespace zelvo
