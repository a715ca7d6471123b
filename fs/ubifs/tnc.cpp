// The tree node cache: the parts of the on-flash index that are in use, as
// znodes in memory, and the lookups and steps through it.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "ubifs.h"

namespace zelvo {

long ubifs_clean_zn_cnt;

namespace {

int branch_sz(const ubifs_info* c) { return UBIFS_BRANCH_SZ + c->key_len; }

// Checks an index node's branches as they are copied into the znode; the
// number of the first failing check, or 0.
int check_znode_branches(const ubifs_info* c, const void* idx, znode* zn) {
  if (zn->child_cnt > c->fanout || zn->level > UBIFS_MAX_LEVELS) {
    ubifs_err("current fanout %d, branch count %d", c->fanout, zn->child_cnt);
    ubifs_err("max levels %d, znode level %d", UBIFS_MAX_LEVELS, zn->level);
    return 1;
  }
  if (zn->child_cnt < 1) return 1;
  for (int i = 0; i < zn->child_cnt; i++) {
    const u8* br = static_cast<const u8*>(idx) + IDX_BRANCHES + i * branch_sz(c);
    zbranch* zbr = &zn->zbranch[i];
    zbr->key = key_read(br + UBIFS_BRANCH_SZ);
    zbr->lnum = static_cast<int>(get_le32(br, 0));
    zbr->offs = static_cast<int>(get_le32(br, 4));
    zbr->len = static_cast<int>(get_le32(br, 8));
    zbr->child = nullptr;
    if (zbr->lnum < c->main_first || zbr->lnum >= c->leb_cnt || zbr->offs < 0 ||
        static_cast<s64>(zbr->offs) + zbr->len > c->leb_size || (zbr->offs & 7)) {
      ubifs_err("bad branch %d", i);
      return 2;
    }
    int type = key_type(zbr->key);
    if (type < UBIFS_INO_KEY || type > UBIFS_XENT_KEY) {
      ubifs_err("bad key type at slot %d: %d", i, type);
      return 3;
    }
    if (zn->level) continue;
    if (c->ranges[type].max_len == 0) {
      if (zbr->len != c->ranges[type].min_len) {
        ubifs_err("bad target node (type %d) length (%d)", type, zbr->len);
        ubifs_err("have to be %d", c->ranges[type].min_len);
        return 4;
      }
    } else if (zbr->len < c->ranges[type].min_len || zbr->len > c->ranges[type].max_len) {
      ubifs_err("bad target node (type %d) length (%d)", type, zbr->len);
      ubifs_err("have to be in range of %d-%d", c->ranges[type].min_len, c->ranges[type].max_len);
      return 5;
    }
  }
  for (int i = 0; i < zn->child_cnt - 1; i++) {
    int cmp = keys_cmp(zn->zbranch[i].key, zn->zbranch[i + 1].key);
    if (cmp > 0) {
      ubifs_err("bad key order (keys %d and %d)", i, i + 1);
      return 6;
    }
    if (cmp == 0 && !is_hash_key(zn->zbranch[i].key)) {
      ubifs_err("keys %d and %d are not hashed but equivalent", i, i + 1);
      return 7;
    }
  }
  return 0;
}

}  // namespace

znode* ubifs_load_znode(ubifs_info* c, zbranch* zbr, znode* parent, int iip) {
  ubifs_assert(!zbr->child);
  auto* zn = static_cast<znode*>(kzalloc(static_cast<size_t>(c->max_znode_sz), GFP_NOFS));
  if (!zn) return static_cast<znode*>(ERR_PTR(-ENOMEM));
  void* idx = kmalloc(static_cast<size_t>(c->max_idx_node_sz), GFP_NOFS);
  if (!idx) {
    kfree(zn);
    return static_cast<znode*>(ERR_PTR(-ENOMEM));
  }
  int err = zbr->len > c->max_idx_node_sz ? -EINVAL
                                           : ubifs_read_node(c, idx, UBIFS_IDX_NODE, zbr->len, zbr->lnum, zbr->offs);
  if (err) {
    kfree(idx);
    kfree(zn);
    return static_cast<znode*>(ERR_PTR(err));
  }
  zn->child_cnt = get_le16(idx, IDX_CHILD_CNT);
  zn->level = get_le16(idx, IDX_LEVEL);
  if (IDX_BRANCHES + zn->child_cnt * branch_sz(c) > zbr->len) zn->child_cnt = c->fanout + 1;
  int check = check_znode_branches(c, idx, zn);
  if (check) {
    ubifs_err("bad indexing node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, check);
    ubifs_dump_node(c, idx);
    kfree(idx);
    kfree(zn);
    return static_cast<znode*>(ERR_PTR(-EINVAL));
  }
  kfree(idx);
  c->clean_zn_cnt++;
  __atomic_add_fetch(&ubifs_clean_zn_cnt, 1, __ATOMIC_RELAXED);
  zbr->child = zn;
  zn->parent = parent;
  zn->time = get_seconds();
  zn->iip = iip;
  return zn;
}

int ubifs_search_zbranch(const ubifs_info* c, const znode* zn, const ubifs_key* key, int* n) {
  int beg = 0, end = zn->child_cnt;
  ubifs_assert(end > 0);
  while (end > beg) {
    int mid = (beg + end) >> 1;
    int cmp = keys_cmp(*key, zn->zbranch[mid].key);
    if (cmp > 0) {
      beg = mid + 1;
    } else if (cmp < 0) {
      end = mid;
    } else {
      *n = mid;
      return 1;
    }
  }
  *n = end - 1;
  return 0;
}

namespace {

// The child of branch n, loaded when it is not in memory. A child must be
// one level below its parent: a corrupt index whose branch leads back up
// (or to itself) would otherwise be descended for ever.
znode* get_child(ubifs_info* c, znode* zn, int n) {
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

znode* get_root(ubifs_info* c) {
  if (c->zroot.child) return c->zroot.child;
  return ubifs_load_znode(c, &c->zroot, nullptr, 0);
}

}  // namespace

znode* ubifs_tnc_child(ubifs_info* c, znode* zn, int n) { return get_child(c, zn, n); }

znode* ubifs_tnc_root(ubifs_info* c) { return get_root(c); }

int tnc_next(ubifs_info* c, znode** zn, int* n) {
  znode* z = *zn;
  int nn = *n + 1;
  if (nn < z->child_cnt) {
    *n = nn;
    return 0;
  }
  for (;;) {
    znode* zp = z->parent;
    if (!zp) return -ENOENT;
    nn = z->iip + 1;
    z = zp;
    if (nn < z->child_cnt) {
      z = get_child(c, z, nn);
      if (IS_ERR(z)) return static_cast<int>(PTR_ERR(z));
      while (z->level != 0) {
        z = get_child(c, z, 0);
        if (IS_ERR(z)) return static_cast<int>(PTR_ERR(z));
      }
      nn = 0;
      break;
    }
  }
  *zn = z;
  *n = nn;
  return 0;
}

int tnc_prev(ubifs_info* c, znode** zn, int* n) {
  znode* z = *zn;
  int nn = *n;
  if (nn > 0) {
    *n = nn - 1;
    return 0;
  }
  for (;;) {
    znode* zp = z->parent;
    if (!zp) return -ENOENT;
    nn = z->iip - 1;
    z = zp;
    if (nn >= 0) {
      z = get_child(c, z, nn);
      if (IS_ERR(z)) return static_cast<int>(PTR_ERR(z));
      while (z->level != 0) {
        z = get_child(c, z, z->child_cnt - 1);
        if (IS_ERR(z)) return static_cast<int>(PTR_ERR(z));
      }
      nn = z->child_cnt - 1;
      break;
    }
  }
  *zn = z;
  *n = nn;
  return 0;
}

int ubifs_lookup_level0(ubifs_info* c, const ubifs_key* key, znode** zn, int* n) {
  u32 now = get_seconds();
  znode* z = get_root(c);
  if (IS_ERR(z)) return static_cast<int>(PTR_ERR(z));
  z->time = now;
  int exact;
  for (;;) {
    exact = ubifs_search_zbranch(c, z, key, n);
    if (z->level == 0) break;
    if (*n < 0) *n = 0;
    z->time = now;
    z = get_child(c, z, *n);
    if (IS_ERR(z)) return static_cast<int>(PTR_ERR(z));
  }
  *zn = z;
  if (exact || !is_hash_key(*key) || *n != -1) return exact;
  // Equal entry keys may end the previous znode.
  znode* zp = z;
  int np = *n;
  int err = tnc_prev(c, &zp, &np);
  if (err == -ENOENT) {
    *n = -1;
    return 0;
  }
  if (err < 0) return err;
  if (keys_eq(*key, zp->zbranch[np].key)) {
    *zn = zp;
    *n = np;
    return 1;
  }
  *n = -1;
  return 0;
}

ubifs_wbuf* ubifs_get_wbuf(ubifs_info* c, int lnum) {
  if (!c->jheads) return nullptr;
  ubifs_bud* bud = ubifs_search_bud(c, lnum);
  if (!bud || bud->jhead < 0 || bud->jhead >= c->jhead_cnt) return nullptr;
  return &c->jheads[bud->jhead].wbuf;
}

int ubifs_tnc_read_node(ubifs_info* c, zbranch* zbr, void* node) {
  int type = key_type(zbr->key);
  ubifs_wbuf* wbuf = ubifs_get_wbuf(c, zbr->lnum);
  int err = wbuf ? ubifs_read_node_wbuf(wbuf, node, type, zbr->len, zbr->lnum, zbr->offs)
                 : ubifs_read_node(c, node, type, zbr->len, zbr->lnum, zbr->offs);
  if (err) return err;
  ubifs_key k = key_read(static_cast<u8*>(node) + INO_KEY);
  if (!keys_eq(k, zbr->key)) {
    ubifs_err("bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_dump_node(c, node);
    return -EINVAL;
  }
  return 0;
}

int fallible_read_node(ubifs_info* c, const ubifs_key* key, const zbranch* zbr, void* node) {
  int err = ubifs_leb_read(c, zbr->lnum, node, zbr->offs, zbr->len, 1);
  if (err) {
    ubifs_err("cannot read node type %d from LEB %d:%d, error %d", key_type(*key), zbr->lnum, zbr->offs, err);
    return err;
  }
  // A branch of an index not yet brought up to date may point at space
  // that was collected and written again since: any other content there
  // means the node is gone.
  const u8* p = static_cast<const u8*>(node);
  if (zbr->len < UBIFS_CH_SZ + UBIFS_KEY_LEN || get_le32(p, CH_MAGIC) != UBIFS_NODE_MAGIC) return 0;
  if (p[CH_NODE_TYPE] != key_type(*key) || static_cast<int>(node_len(p)) != zbr->len) return 0;
  bool skip_crc = key_type(*key) == UBIFS_DATA_KEY && c->no_chk_data_crc && !c->mounting && !c->remounting_rw;
  if (!skip_crc && get_le32(p, CH_CRC) != ubifs_node_crc(p, zbr->len)) return 0;
  ubifs_key k = key_read(p + INO_KEY);
  return keys_eq(k, *key) ? 1 : 0;
}

int ubifs_validate_entry(const ubifs_info* c, const void* dent) {
  ubifs_key key = key_read(static_cast<const u8*>(dent) + DENT_KEY);
  int nlen = get_le16(dent, DENT_NLEN);
  int type = static_cast<const u8*>(dent)[DENT_TYPE];
  const char* name = static_cast<const char*>(dent) + DENT_NAME;
  u64 inum = get_le64(dent, DENT_INUM);
  if (static_cast<s64>(node_len(dent)) != UBIFS_DENT_NODE_SZ + nlen + 1 || type >= UBIFS_ITYPES_CNT ||
      nlen > UBIFS_MAX_NLEN || name[nlen] != 0 || static_cast<int>(strnlen(name, static_cast<size_t>(nlen))) != nlen ||
      (inum >> 32)) {
    ubifs_err("bad %s node", key_type(key) == UBIFS_XENT_KEY ? "extended attribute entry" : "directory entry");
    return -EINVAL;
  }
  if (key_type(key) != UBIFS_DENT_KEY && key_type(key) != UBIFS_XENT_KEY) {
    ubifs_err("bad key type %d", key_type(key));
    return -EINVAL;
  }
  return 0;
}

namespace {

enum { NAME_LESS = 0, NAME_MATCHES = 1, NAME_GREATER = 2 };

// Reads an entry node through the leaf node cache, filling the cache on
// the way.
int tnc_read_node_nm(ubifs_info* c, zbranch* zbr, void* node) {
  ubifs_assert(is_hash_key(zbr->key));
  if (zbr->leaf) {
    memcpy(node, zbr->leaf, static_cast<size_t>(zbr->len));
    return 0;
  }
  int err = ubifs_tnc_read_node(c, zbr, node);
  if (err) return err;
  err = ubifs_validate_entry(c, node);
  if (err) {
    ubifs_dump_node(c, node);
    return err;
  }
  void* copy = kmalloc(static_cast<size_t>(zbr->len), GFP_NOFS);
  if (copy) {
    memcpy(copy, node, static_cast<size_t>(zbr->len));
    zbr->leaf = copy;
  }
  return 0;
}

int matches_name(ubifs_info* c, zbranch* zbr, const char* name, int len) {
  if (!zbr->leaf) {
    void* node = kmalloc(static_cast<size_t>(zbr->len), GFP_NOFS);
    if (!node) return -ENOMEM;
    int err = tnc_read_node_nm(c, zbr, node);
    kfree(node);
    if (err) return err;
    if (!zbr->leaf) return -ENOMEM;
  }
  int nlen = get_le16(zbr->leaf, DENT_NLEN);
  const char* nname = static_cast<const char*>(zbr->leaf) + DENT_NAME;
  int cmp = memcmp(nname, name, static_cast<size_t>(len < nlen ? len : nlen));
  if (cmp == 0) {
    if (nlen == len) return NAME_MATCHES;
    return nlen < len ? NAME_LESS : NAME_GREATER;
  }
  return cmp < 0 ? NAME_LESS : NAME_GREATER;
}

int resolve_collision(ubifs_info* c, const ubifs_key* key, znode** zn, int* n, const char* name, int len) {
  int err = matches_name(c, &(*zn)->zbranch[*n], name, len);
  if (err < 0) return err;
  if (err == NAME_MATCHES) return 1;
  if (err == NAME_GREATER) {
    for (;;) {
      err = tnc_prev(c, zn, n);
      if (err == -ENOENT) {
        *n = -1;
        return 0;
      }
      if (err < 0) return err;
      if (!keys_eq((*zn)->zbranch[*n].key, *key)) {
        if (*n == (*zn)->child_cnt - 1) {
          err = tnc_next(c, zn, n);
          if (err) return err == -ENOENT ? -EINVAL : err;
          *n = -1;
        }
        return 0;
      }
      err = matches_name(c, &(*zn)->zbranch[*n], name, len);
      if (err < 0) return err;
      if (err == NAME_LESS) return 0;
      if (err == NAME_MATCHES) return 1;
    }
  }
  znode* z = *zn;
  int nn = *n;
  for (;;) {
    err = tnc_next(c, &z, &nn);
    if (err == -ENOENT) return 0;
    if (err < 0) return err;
    if (!keys_eq(z->zbranch[nn].key, *key)) return 0;
    err = matches_name(c, &z->zbranch[nn], name, len);
    if (err < 0) return err;
    if (err == NAME_GREATER) return 0;
    *zn = z;
    *n = nn;
    if (err == NAME_MATCHES) return 1;
  }
}

}  // namespace

int ubifs_tnc_locate(ubifs_info* c, const ubifs_key* key, void* node, int* lnum, int* offs) {
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  int found = ubifs_lookup_level0(c, key, &zn, &n);
  int err;
  if (found < 0) {
    err = found;
  } else if (!found) {
    err = -ENOENT;
  } else {
    zbranch* zbr = &zn->zbranch[n];
    if (lnum) *lnum = zbr->lnum;
    if (offs) *offs = zbr->offs;
    // The node is read under the mutex: nothing moves it meanwhile.
    err = is_hash_key(*key) ? tnc_read_node_nm(c, zbr, node) : ubifs_tnc_read_node(c, zbr, node);
  }
  mutex_unlock(&c->tnc_mutex);
  return err;
}

int ubifs_tnc_lookup_nm(ubifs_info* c, const ubifs_key* key, void* node, const char* name, int len) {
  int err = ubifs_tnc_locate(c, key, node, nullptr, nullptr);
  if (err) return err;
  if (get_le16(node, DENT_NLEN) == len && !memcmp(static_cast<u8*>(node) + DENT_NAME, name, static_cast<size_t>(len)))
    return 0;
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  int found = ubifs_lookup_level0(c, key, &zn, &n);
  if (found <= 0) {
    err = found ? found : -ENOENT;
  } else {
    ubifs_assert(n >= 0);
    found = resolve_collision(c, key, &zn, &n, name, len);
    if (found < 0)
      err = found;
    else if (!found)
      err = -ENOENT;
    else
      err = tnc_read_node_nm(c, &zn->zbranch[n], node);
  }
  mutex_unlock(&c->tnc_mutex);
  return err;
}

void* ubifs_tnc_next_ent(ubifs_info* c, ubifs_key* key, const char* name, int len) {
  ubifs_assert(is_hash_key(*key));
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  void* dent = nullptr;
  int err = ubifs_lookup_level0(c, key, &zn, &n);
  if (err < 0) goto out;
  if (name) {
    if (err) {
      err = resolve_collision(c, key, &zn, &n, name, len);
      if (err < 0) goto out;
    }
    err = tnc_next(c, &zn, &n);
    if (err) goto out;
  } else if (!err) {
    err = tnc_next(c, &zn, &n);
    if (err) goto out;
  }
  {
    zbranch* zbr = &zn->zbranch[n];
    dent = kmalloc(static_cast<size_t>(zbr->len), GFP_NOFS);
    if (!dent) {
      err = -ENOMEM;
      goto out;
    }
    if (key_inum(zbr->key) != key_inum(*key) || key_type(zbr->key) != key_type(*key)) {
      err = -ENOENT;
      goto out;
    }
    err = tnc_read_node_nm(c, zbr, dent);
    if (err) goto out;
  }
  mutex_unlock(&c->tnc_mutex);
  return dent;
out:
  kfree(dent);
  mutex_unlock(&c->tnc_mutex);
  return ERR_PTR(err);
}

long ubifs_destroy_tnc_subtree(znode* zn) {
  long clean_freed = 0;
  if (zn->level == 0) {
    for (int i = 0; i < zn->child_cnt; i++) kfree(zn->zbranch[i].leaf);
  } else {
    for (int i = 0; i < zn->child_cnt; i++)
      if (zn->zbranch[i].child) clean_freed += ubifs_destroy_tnc_subtree(zn->zbranch[i].child);
  }
  if (!(zn->flags & DIRTY_ZNODE)) clean_freed++;
  kfree(zn);
  return clean_freed;
}

void ubifs_tnc_close(ubifs_info* c) {
  // A commit that broke between its halves leaves its list: the znodes
  // replaced meanwhile are on it only.
  if (c->cnext) {
    znode* z = c->cnext;
    do {
      znode* next = z->cnext;
      if (z->flags & OBSOLETE_ZNODE) kfree(z);
      z = next;
    } while (z != c->cnext);
    c->cnext = nullptr;
  }
  kfree(c->ilebs);
  c->ilebs = nullptr;
  if (!c->zroot.child) return;
  ubifs_destroy_tnc_subtree(c->zroot.child);
  c->zroot.child = nullptr;
  // What this volume added to the shrinker's count goes, not the znodes
  // found clean: a commit broken after writing part of the index leaves
  // written znodes without their dirty flag that it never counted clean.
  __atomic_sub_fetch(&ubifs_clean_zn_cnt, c->clean_zn_cnt, __ATOMIC_RELAXED);
  c->clean_zn_cnt = 0;
}

}  // namespace zelvo
