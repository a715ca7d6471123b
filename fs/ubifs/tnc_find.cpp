// Finding nodes of the index by their flash position: garbage collection
// asks whether the node it scanned at a LEB and offset is still the one the
// index uses, and for index nodes finds their znode by the first key the
// node holds.
#include <zelvo/errno.h>

#include "ubifs.h"

namespace zelvo {

namespace {

bool at(const zbranch* zbr, int lnum, int offs) { return zbr->lnum == lnum && zbr->offs == offs; }

// The znode of the same level to the left of zn (right when right is set),
// null at the edge of the index, or an error.
znode* neighbour_znode(ubifs_info* c, znode* zn, bool right) {
  int level = zn->level;
  while (zn->parent) {
    int n = right ? zn->iip + 1 : zn->iip - 1;
    zn = zn->parent;
    if (n < 0 || n >= zn->child_cnt) continue;
    zn = ubifs_tnc_child(c, zn, n);
    while (!IS_ERR(zn) && zn->level != level) zn = ubifs_tnc_child(c, zn, right ? 0 : zn->child_cnt - 1);
    return zn;
  }
  return nullptr;
}

// Steps from slot *n of *zn to the neighbouring slot of the same level:
// 1 moved, 0 at the edge of the index, or an error.
int step(ubifs_info* c, znode** zn, int* n, bool right) {
  int nn = right ? *n + 1 : *n - 1;
  if (nn >= 0 && nn < (*zn)->child_cnt) {
    *n = nn;
    return 1;
  }
  znode* z = neighbour_znode(c, *zn, right);
  if (!z) return 0;
  if (IS_ERR(z)) return static_cast<int>(PTR_ERR(z));
  *zn = z;
  *n = right ? 0 : z->child_cnt - 1;
  return 1;
}

// Entries whose names' hashes collide share a key: walks over the slots
// with that key on both sides of slot n for the branch at lnum:offs.
// 1 with *zn, *n at that branch, 0 when none is, or an error.
int find_equal_key_branch(ubifs_info* c, const ubifs_key* key, znode** zn, int* n, int lnum, int offs) {
  for (int dir = 0; dir < 2; dir++) {
    bool right = dir == 1;
    znode* z = *zn;
    int i = *n;
    for (;;) {
      int err = step(c, &z, &i, right);
      if (err <= 0) {
        if (err < 0) return err;
        break;
      }
      int cmp = keys_cmp(z->zbranch[i].key, *key);
      if (right ? cmp > 0 : cmp < 0) break;
      if (at(&z->zbranch[i], lnum, offs)) {
        *zn = z;
        *n = i;
        return 1;
      }
    }
  }
  return 0;
}

// Whether the index points at the leaf node at lnum:offs; for an entry
// key, at any of the entries that share the key.
int is_leaf_node_in_tnc(ubifs_info* c, const ubifs_key* key, int lnum, int offs) {
  znode* zn;
  int n;
  int found = ubifs_lookup_level0(c, key, &zn, &n);
  if (found <= 0) return found;
  if (at(&zn->zbranch[n], lnum, offs)) return 1;
  if (!is_hash_key(*key)) return 0;
  return find_equal_key_branch(c, key, &zn, &n, lnum, offs);
}

}  // namespace

znode* lookup_znode(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs) {
  if (level < 0 || key_type(*key) > UBIFS_XENT_KEY) return static_cast<znode*>(ERR_PTR(-EINVAL));
  znode* zn = ubifs_tnc_root(c);
  if (IS_ERR(zn)) return zn;
  if (at(&c->zroot, lnum, offs)) return zn;
  if (zn->level <= level) return nullptr;
  int n;
  // Down to the parent level of the node, by the node's first key.
  for (;;) {
    ubifs_search_zbranch(c, zn, key, &n);
    if (n < 0) {
      // Below the first key here: the branch ends the znode to the left.
      zn = neighbour_znode(c, zn, false);
      if (!zn || IS_ERR(zn)) return zn;
      ubifs_search_zbranch(c, zn, key, &n);
      ubifs_assert(n >= 0);
      if (n < 0) return nullptr;
    }
    if (zn->level == level + 1) break;
    zn = ubifs_tnc_child(c, zn, n);
    if (IS_ERR(zn)) return zn;
  }
  if (!at(&zn->zbranch[n], lnum, offs)) {
    if (!is_hash_key(*key)) return nullptr;
    int found = find_equal_key_branch(c, key, &zn, &n, lnum, offs);
    if (found <= 0) return found < 0 ? static_cast<znode*>(ERR_PTR(found)) : nullptr;
  }
  return ubifs_tnc_child(c, zn, n);
}

int is_idx_node_in_tnc(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs) {
  znode* zn = lookup_znode(c, key, level, lnum, offs);
  if (!zn) return 0;
  if (IS_ERR(zn)) return static_cast<int>(PTR_ERR(zn));
  return (zn->flags & DIRTY_ZNODE) ? 1 : 2;
}

int ubifs_tnc_has_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs, int is_idx) {
  mutex_lock(&c->tnc_mutex);
  int ret;
  if (is_idx) {
    ret = is_idx_node_in_tnc(c, key, level, lnum, offs);
    // A dirty znode is written elsewhere by the next commit: its copy at
    // lnum:offs is no longer needed.
    if (ret >= 0) ret = ret == 2 ? 1 : 0;
  } else {
    ret = is_leaf_node_in_tnc(c, key, lnum, offs);
  }
  mutex_unlock(&c->tnc_mutex);
  return ret;
}

}  // namespace zelvo
