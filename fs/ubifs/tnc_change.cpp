// Changes to the index in memory: adding, repointing and removing leaf
// branches. A changed znode and all its ancestors become dirty (copied first
// when the running commit is writing them), and the space of every index or
// leaf node that stops being part of the index is counted dirty at once.
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

struct old_idx_entry {
  rb_node rb;
  int lnum;
  int offs;
};

// An index node of the current index stopped being part of it.
int add_idx_dirt(ubifs_info* c, int lnum, int dirt) {
  c->calc_idx_sz -= ubifs_align(dirt, 8);
  return ubifs_add_dirt(c, lnum, dirt);
}

void count_clean(ubifs_info* c, long n) {
  c->clean_zn_cnt += n;
  __atomic_add_fetch(&ubifs_clean_zn_cnt, n, __ATOMIC_RELAXED);
}

// The branch that holds zn: its parent's slot, or zroot.
zbranch* branch_of(ubifs_info* c, znode* zn) { return zn->parent ? &zn->parent->zbranch[zn->iip] : &c->zroot; }

int insert_old_idx_znode(ubifs_info* c, znode* zn) {
  zbranch* zbr = branch_of(c, zn);
  if (zbr->len) return insert_old_idx(c, zbr->lnum, zbr->offs);
  return 0;
}

// Makes the znode behind zbr writable: dirty, and a copy when the commit is
// writing it.
znode* dirty_cow_znode(ubifs_info* c, zbranch* zbr) {
  znode* zn = zbr->child;
  if (!(__atomic_load_n(&zn->flags, __ATOMIC_ACQUIRE) & COW_ZNODE)) {
    unsigned long old = __atomic_fetch_or(&zn->flags, DIRTY_ZNODE, __ATOMIC_SEQ_CST);
    if (!(old & DIRTY_ZNODE)) {
      c->dirty_zn_cnt++;
      count_clean(c, -1);
      if (zbr->len) {
        int err = add_idx_dirt(c, zbr->lnum, zbr->len);
        if (err) return static_cast<znode*>(ERR_PTR(err));
      }
    }
    return zn;
  }
  auto* copy = static_cast<znode*>(kmalloc(static_cast<size_t>(c->max_znode_sz), GFP_NOFS));
  if (!copy) return static_cast<znode*>(ERR_PTR(-ENOMEM));
  memcpy(copy, zn, static_cast<size_t>(c->max_znode_sz));
  copy->cnext = nullptr;
  copy->flags = DIRTY_ZNODE;
  ubifs_assert(!(zn->flags & OBSOLETE_ZNODE));
  __atomic_fetch_or(&zn->flags, OBSOLETE_ZNODE, __ATOMIC_SEQ_CST);
  if (zn->level != 0)
    for (int i = 0; i < zn->child_cnt; i++)
      if (zn->zbranch[i].child) zn->zbranch[i].child->parent = copy;
  c->dirty_zn_cnt++;
  int err = 0;
  if (zbr->len) {
    err = insert_old_idx(c, zbr->lnum, zbr->offs);
    if (err) return static_cast<znode*>(ERR_PTR(err));
    err = add_idx_dirt(c, zbr->lnum, zbr->len);
  }
  zbr->child = copy;
  zbr->lnum = zbr->offs = zbr->len = 0;
  if (err) return static_cast<znode*>(ERR_PTR(err));
  return copy;
}

// Makes zn and all its ancestors writable; the znode now at zn's place.
znode* dirty_cow_bottom_up(ubifs_info* c, znode* zn) {
  ubifs_assert(c->zroot.child);
  int levels = c->zroot.child->level;
  if (levels > c->dirty_path_levels) {
    kfree(c->dirty_path_buf);
    c->dirty_path_buf = static_cast<int*>(kmalloc(sizeof(int) * static_cast<size_t>(levels), GFP_NOFS));
    c->dirty_path_levels = c->dirty_path_buf ? levels : 0;
    if (!c->dirty_path_buf) return static_cast<znode*>(ERR_PTR(-ENOMEM));
  }
  int* path = c->dirty_path_buf;
  int p = 0;
  // Climb to the first ancestor that is already writable, recording the
  // slot of each znode passed.
  if (levels) {
    while (zn->parent) {
      path[p++] = zn->iip;
      if (!zn->parent->cnext && (zn->flags & DIRTY_ZNODE)) break;
      zn = zn->parent;
    }
  }
  // Come back down, making each znode writable through its parent's slot.
  for (;;) {
    zbranch* zbr = zn->parent ? &zn->parent->zbranch[path[--p]] : &c->zroot;
    zn = dirty_cow_znode(c, zbr);
    if (IS_ERR(zn) || !p) return zn;
    zn = zn->zbranch[path[p - 1]].child;
  }
}

znode* get_child(ubifs_info* c, znode* zn, int n) {
  zbranch* zbr = &zn->zbranch[n];
  if (zbr->child) return zbr->child;
  return ubifs_load_znode(c, zbr, zn, n);
}

// ubifs_lookup_level0 with every znode of the path made writable.
int lookup_level0_dirty(ubifs_info* c, const ubifs_key* key, znode** zn, int* n) {
  if (!c->zroot.child) {
    znode* root = ubifs_load_znode(c, &c->zroot, nullptr, 0);
    if (IS_ERR(root)) return static_cast<int>(PTR_ERR(root));
  }
  znode* z = dirty_cow_znode(c, &c->zroot);
  if (IS_ERR(z)) return static_cast<int>(PTR_ERR(z));
  int exact;
  for (;;) {
    exact = ubifs_search_zbranch(c, z, key, n);
    if (z->level == 0) break;
    if (*n < 0) *n = 0;
    znode* child = get_child(c, z, *n);
    if (IS_ERR(child)) return static_cast<int>(PTR_ERR(child));
    z = dirty_cow_znode(c, &z->zbranch[*n]);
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
  if (!keys_eq(*key, zp->zbranch[np].key)) {
    *n = -1;
    return 0;
  }
  if (zp->cnext || !(zp->flags & DIRTY_ZNODE)) {
    zp = dirty_cow_bottom_up(c, zp);
    if (IS_ERR(zp)) return static_cast<int>(PTR_ERR(zp));
  }
  *zn = zp;
  *n = np;
  return 1;
}

// Makes the znode found by a lookup writable if the lookup did not.
int make_writable(ubifs_info* c, znode** zn) {
  if (!(*zn)->cnext && ((*zn)->flags & DIRTY_ZNODE)) return 0;
  znode* z = dirty_cow_bottom_up(c, *zn);
  if (IS_ERR(z)) return static_cast<int>(PTR_ERR(z));
  *zn = z;
  return 0;
}

void insert_zbranch(znode* zn, const zbranch* zbr, int n) {
  ubifs_assert(zn->flags & DIRTY_ZNODE);
  for (int i = zn->child_cnt; i > n; i--) {
    zn->zbranch[i] = zn->zbranch[i - 1];
    if (zn->level && zn->zbranch[i].child) zn->zbranch[i].child->iip = i;
  }
  zn->zbranch[n] = *zbr;
  if (zn->level && zbr->child) zbr->child->iip = n;
  zn->child_cnt++;
  if (n == 0) zn->range_changed = 1;
}

void correct_parent_keys(znode* zn) {
  znode* zp = zn->parent;
  ubifs_assert(zp && zn->iip == 0);
  ubifs_key key = zn->zbranch[0].key;
  while (keys_cmp(zp->zbranch[0].key, key) > 0) {
    zp->zbranch[0].key = key;
    zp->range_changed = 1;
    zn = zp;
    zp = zp->parent;
    if (!zp || zn->iip) break;
  }
}

bool is_data_of(const ubifs_key& k, u32 inum) { return key_type(k) == UBIFS_DATA_KEY && key_inum(k) == inum; }

// Inserts branch zbr at slot n of level-0 znode zn, splitting full znodes
// up the tree as needed.
int tnc_insert(ubifs_info* c, znode* zn, zbranch* zbr, int n) {
  int fanout = c->fanout;
  bool appending = false;
  zbranch b = *zbr;
  for (;;) {
    if (zn->child_cnt < fanout) {
      insert_zbranch(zn, &b, n);
      if (n == 0 && zn->parent && zn->iip == 0) correct_parent_keys(zn);
      return 0;
    }
    if (zn->range_changed) {
      if (!insert_old_idx_znode(c, zn)) {
        zbranch* own = branch_of(c, zn);
        own->lnum = own->offs = own->len = 0;
      }
    }
    auto* zi = static_cast<znode*>(kzalloc(static_cast<size_t>(c->max_znode_sz), GFP_NOFS));
    if (!zi) return -ENOMEM;
    // A new root is allocated before anything moves, so a failure leaves
    // the tree whole.
    znode* new_root = nullptr;
    if (!zn->parent) {
      new_root = static_cast<znode*>(kzalloc(static_cast<size_t>(c->max_znode_sz), GFP_NOFS));
      if (!new_root) {
        kfree(zi);
        return -ENOMEM;
      }
    }
    zi->parent = zn->parent;
    zi->level = zn->level;
    int keep, move;
    bool run_split = false;
    u32 inum = key_inum(b.key);
    bool data = key_type(b.key) == UBIFS_DATA_KEY;
    if (zn->level == 0 && data) {
      if (n == fanout) {
        if (is_data_of(zn->zbranch[n - 1].key, inum)) appending = true;
      } else {
        run_split = true;
      }
    } else if (appending && n < fanout) {
      appending = false;
      run_split = true;
    }
    if (run_split && n >= (fanout + 1) / 2 && is_data_of(zn->zbranch[0].key, inum) &&
        !is_data_of(zn->zbranch[n].key, inum)) {
      keep = n;
      move = fanout - n;
    } else {
      run_split = false;
      if (appending) {
        keep = fanout;
        move = 0;
      } else {
        keep = (fanout + 1) / 2;
        move = fanout - keep;
      }
    }
    znode* into;
    int at;
    if (run_split) {
      into = zn;
      at = n;
    } else if (n < keep) {
      into = zn;
      at = n;
      move++;
      keep--;
    } else {
      into = zi;
      at = n - keep;
      if (zn->level && b.child) b.child->parent = zi;
    }
    zi->flags = DIRTY_ZNODE;
    c->dirty_zn_cnt++;
    zi->child_cnt = move;
    zn->child_cnt = keep;
    for (int i = 0; i < move; i++) {
      zi->zbranch[i] = zn->zbranch[keep + i];
      if (zn->level && zi->zbranch[i].child) {
        zi->zbranch[i].child->parent = zi;
        zi->zbranch[i].child->iip = i;
      }
    }
    insert_zbranch(into, &b, at);
    if (zn->parent) {
      if (into == zn && at == 0 && zn->iip == 0) correct_parent_keys(zn);
      b = zbranch{};
      b.key = zi->zbranch[0].key;
      b.child = zi;
      n = zn->iip + 1;
      zn = zn->parent;
      continue;
    }
    new_root->level = zn->level + 1;
    new_root->child_cnt = 2;
    new_root->flags = DIRTY_ZNODE;
    c->dirty_zn_cnt++;
    new_root->zbranch[0].key = zn->zbranch[0].key;
    new_root->zbranch[0].child = zn;
    new_root->zbranch[0].lnum = c->zroot.lnum;
    new_root->zbranch[0].offs = c->zroot.offs;
    new_root->zbranch[0].len = c->zroot.len;
    new_root->zbranch[1].key = zi->zbranch[0].key;
    new_root->zbranch[1].child = zi;
    c->zroot.lnum = c->zroot.offs = c->zroot.len = 0;
    c->zroot.child = new_root;
    zi->parent = zn->parent = new_root;
    zi->iip = 1;
    zn->iip = 0;
    return 0;
  }
}

// A znode leaves the tree: counted clean for the commit to free if it is on
// the commit list, else freed.
void drop_znode(ubifs_info* c, znode* zn) {
  ubifs_assert(!(zn->flags & OBSOLETE_ZNODE));
  if (zn->cnext) {
    __atomic_fetch_or(&zn->flags, OBSOLETE_ZNODE, __ATOMIC_SEQ_CST);
    count_clean(c, 1);
  } else {
    kfree(zn);
  }
}

// Deletes slot n of level-0 znode zn, removing emptied znodes and
// collapsing a root with one branch.
int tnc_delete(ubifs_info* c, znode* zn, int n) {
  ubifs_assert(zn->level == 0);
  zbranch* zbr = &zn->zbranch[n];
  kfree(zbr->leaf);
  zbr->leaf = nullptr;
  int err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
  if (err) {
    ubifs_err("cannot count the node at LEB %d:%d of a removed branch dirty", zbr->lnum, zbr->offs);
    return err;
  }
  for (int i = n; i < zn->child_cnt - 1; i++) zn->zbranch[i] = zn->zbranch[i + 1];
  zn->child_cnt--;
  if (zn->child_cnt > 0) return 0;
  znode* zp;
  do {
    ubifs_assert((zn->flags & DIRTY_ZNODE) && !(zn->flags & OBSOLETE_ZNODE));
    zp = zn->parent;
    n = zn->iip;
    c->dirty_zn_cnt--;
    err = insert_old_idx_znode(c, zn);
    if (err) return err;
    drop_znode(c, zn);
    zn = zp;
  } while (zn && zn->child_cnt == 1);
  if (!zn) {
    // The whole index emptied: never happens, the root inode stays.
    c->zroot.child = nullptr;
    return 0;
  }
  zn->child_cnt--;
  for (int i = n; i < zn->child_cnt; i++) {
    zn->zbranch[i] = zn->zbranch[i + 1];
    if (zn->zbranch[i].child) zn->zbranch[i].child->iip = i;
  }
  if (zn->parent) return 0;
  while (zn->child_cnt == 1 && zn->level != 0) {
    znode* child = get_child(c, zn, 0);
    if (IS_ERR(child)) return static_cast<int>(PTR_ERR(child));
    child = dirty_cow_znode(c, &zn->zbranch[0]);
    if (IS_ERR(child)) return static_cast<int>(PTR_ERR(child));
    child->parent = nullptr;
    child->iip = 0;
    if (c->zroot.len) {
      err = insert_old_idx(c, c->zroot.lnum, c->zroot.offs);
      if (err) return err;
    }
    c->zroot.lnum = zn->zbranch[0].lnum;
    c->zroot.offs = zn->zbranch[0].offs;
    c->zroot.len = zn->zbranch[0].len;
    c->zroot.child = child;
    ubifs_assert((zn->flags & DIRTY_ZNODE) && !(zn->flags & OBSOLETE_ZNODE));
    c->dirty_zn_cnt--;
    drop_znode(c, zn);
    zn = child;
  }
  return 0;
}

// Repoints slot zbr at a new node, counting the old one dirty.
int repoint(ubifs_info* c, zbranch* zbr, int lnum, int offs, int len) {
  kfree(zbr->leaf);
  zbr->leaf = nullptr;
  int err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
  zbr->lnum = lnum;
  zbr->offs = offs;
  zbr->len = len;
  return err;
}

enum { NM_BEFORE = 0, NM_EQUAL = 1, NM_AFTER = 2, NM_DANGLING = 3 };

// Compares the name of a branch's entry (read if not cached) with name:
// NM_BEFORE, NM_EQUAL or NM_AFTER for where the entry's name sorts. While
// the journal is replayed the branch may point at a node that is gone:
// NM_DANGLING. Or an error.
int compare_name(ubifs_info* c, const ubifs_key* key, zbranch* zbr, const char* name, int len) {
  void* dent = zbr->leaf;
  void* buf = nullptr;
  if (!dent) {
    buf = kmalloc(static_cast<size_t>(zbr->len), GFP_NOFS);
    if (!buf) return -ENOMEM;
    int err = c->replaying ? fallible_read_node(c, key, zbr, buf) : ubifs_tnc_read_node(c, zbr, buf);
    if (c->replaying && err >= 0) err = err ? 0 : NM_DANGLING;
    if (err) {
      kfree(buf);
      return err;
    }
    dent = buf;
  }
  int nlen = get_le16(dent, DENT_NLEN);
  if (nlen > UBIFS_MAX_NLEN) nlen = UBIFS_MAX_NLEN;
  int cmp = memcmp(static_cast<u8*>(dent) + DENT_NAME, name, static_cast<size_t>(len < nlen ? len : nlen));
  kfree(buf);
  if (cmp == 0) return nlen == len ? NM_EQUAL : (nlen < len ? NM_BEFORE : NM_AFTER);
  return cmp < 0 ? NM_BEFORE : NM_AFTER;
}

// Finds, among the branches with key equal to *key around slot *n, the one
// whose entry has this name. 1 found (zn/n at it), 0 not found (zn/n at the
// slot after which a new entry goes), or an error. Entries of one key are
// kept in name order. While the journal is replayed a branch may be
// dangling (its node gone): an addition steps over it, and a removal that
// finds no entry of this name takes the dangling branch instead, so that
// it leaves the index.
int find_name(ubifs_info* c, const ubifs_key* key, znode** zn, int* n, const char* name, int len, bool adding) {
  // Go back to the first branch of this key.
  znode* z = *zn;
  int nn = *n;
  for (;;) {
    znode* pz = z;
    int pn = nn;
    int err = tnc_prev(c, &pz, &pn);
    if (err == -ENOENT) break;
    if (err < 0) return err;
    if (!keys_eq(pz->zbranch[pn].key, *key)) break;
    z = pz;
    nn = pn;
  }
  // Walk forward in name order; a removal while replaying walks the whole
  // run, since dangling branches may lie anywhere in it.
  bool whole_run = c->replaying && !adding;
  znode* last_z = nullptr;
  int last_n = -1;
  znode* dangling_z = nullptr;
  int dangling_n = -1;
  for (;;) {
    int cmp = compare_name(c, key, &z->zbranch[nn], name, len);
    if (cmp < 0) return cmp;
    if (cmp == NM_EQUAL) {
      *zn = z;
      *n = nn;
      return 1;
    }
    if (cmp == NM_DANGLING) {
      dangling_z = z;
      dangling_n = nn;
    }
    if (cmp == NM_AFTER && !whole_run) break;
    if (cmp != NM_AFTER) {
      last_z = z;
      last_n = nn;
    }
    int err = tnc_next(c, &z, &nn);
    if (err == -ENOENT) break;
    if (err < 0) return err;
    if (!keys_eq(z->zbranch[nn].key, *key)) break;
  }
  if (whole_run) {
    if (!dangling_z) return 0;
    *zn = dangling_z;
    *n = dangling_n;
    return 1;
  }
  if (last_z) {
    *zn = last_z;
    *n = last_n;
  } else {
    // Before the first branch of the key: insert after its predecessor.
    int err = tnc_prev(c, &z, &nn);
    if (err == -ENOENT) {
      *n = -1;
      return 0;
    }
    if (err < 0) return err;
    *zn = z;
    *n = nn;
  }
  return 0;
}

int remove_nm_locked(ubifs_info* c, const ubifs_key* key, const char* name, int nlen) {
  znode* zn;
  int n;
  int found = lookup_level0_dirty(c, key, &zn, &n);
  if (found <= 0) return found;
  found = find_name(c, key, &zn, &n, name, nlen, false);
  if (found <= 0) return found;
  int err = make_writable(c, &zn);
  if (err) return err;
  return tnc_delete(c, zn, n);
}

int remove_range_locked(ubifs_info* c, const ubifs_key* from, const ubifs_key* to) {
  for (;;) {
    znode* zn;
    int n;
    int found = ubifs_lookup_level0(c, from, &zn, &n);
    if (found < 0) return found;
    if (!found) {
      int err = tnc_next(c, &zn, &n);
      if (err == -ENOENT) return 0;
      if (err < 0) return err;
      const ubifs_key& k = zn->zbranch[n].key;
      if (keys_cmp(k, *from) < 0 || keys_cmp(k, *to) > 0) return 0;
    }
    int err = make_writable(c, &zn);
    if (err) return err;
    // Remove the rest of this znode's keys in range, then the first slot.
    int i, k;
    for (i = n + 1, k = 0; i < zn->child_cnt; i++, k++) {
      if (keys_cmp(zn->zbranch[i].key, *to) > 0) break;
      kfree(zn->zbranch[i].leaf);
      zn->zbranch[i].leaf = nullptr;
      err = ubifs_add_dirt(c, zn->zbranch[i].lnum, zn->zbranch[i].len);
      if (err) return err;
    }
    if (k) {
      for (i = n + 1 + k; i < zn->child_cnt; i++) zn->zbranch[i - k] = zn->zbranch[i];
      zn->child_cnt -= k;
    }
    err = tnc_delete(c, zn, n);
    if (err) return err;
  }
}

}  // namespace

int ubifs_add_dirt(ubifs_info* c, int lnum, int len) {
  if (!len) return 0;
  return ubifs_update_one_lp(c, lnum, LP_NC, len, 0, 0);
}

int insert_old_idx(ubifs_info* c, int lnum, int offs) {
  auto* e = static_cast<old_idx_entry*>(kmalloc(sizeof(old_idx_entry), GFP_NOFS));
  if (!e) return -ENOMEM;
  e->lnum = lnum;
  e->offs = offs;
  rb_node** p = &c->old_idx.rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    auto* o = rb_entry(parent, old_idx_entry, rb);
    if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs)) {
      p = &(*p)->rb_left;
    } else if (lnum > o->lnum || offs > o->offs) {
      p = &(*p)->rb_right;
    } else {
      ubifs_err("old idx added twice!");
      kfree(e);
      return 0;
    }
  }
  rb_link_node(&e->rb, parent, p);
  rb_insert_color(&e->rb, &c->old_idx);
  return 0;
}

bool ubifs_is_old_idx(ubifs_info* c, int lnum, int offs) {
  rb_node* p = c->old_idx.rb_node;
  while (p) {
    auto* o = rb_entry(p, old_idx_entry, rb);
    if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs))
      p = p->rb_left;
    else if (lnum > o->lnum || offs > o->offs)
      p = p->rb_right;
    else
      return true;
  }
  return false;
}

void destroy_old_idx(ubifs_info* c) {
  rb_free_all(&c->old_idx, [](rb_node* n) { kfree(rb_entry(n, old_idx_entry, rb)); });
}

int ubifs_tnc_add(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len) {
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  int found = lookup_level0_dirty(c, key, &zn, &n);
  int err = found < 0 ? found : 0;
  if (found == 1) {
    err = repoint(c, &zn->zbranch[n], lnum, offs, len);
  } else if (found == 0) {
    zbranch zbr{};
    zbr.key = *key;
    zbr.lnum = lnum;
    zbr.offs = offs;
    zbr.len = len;
    err = tnc_insert(c, zn, &zbr, n + 1);
  }
  if (!err) err = dbg_check_tnc(c, 0);
  mutex_unlock(&c->tnc_mutex);
  return err;
}

int ubifs_tnc_add_nm(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len, const char* name, int nlen) {
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  int found = lookup_level0_dirty(c, key, &zn, &n);
  int err = found < 0 ? found : 0;
  if (found == 1) {
    found = find_name(c, key, &zn, &n, name, nlen, true);
    if (found < 0) err = found;
    if (found >= 0) err = make_writable(c, &zn);
    if (!err && found == 1) err = repoint(c, &zn->zbranch[n], lnum, offs, len);
  }
  bool inserted = false;
  if (!err && found == 0) {
    zbranch zbr{};
    zbr.key = *key;
    zbr.lnum = lnum;
    zbr.offs = offs;
    zbr.len = len;
    err = tnc_insert(c, zn, &zbr, n + 1);
    inserted = !err;
  }
  if (!err) err = dbg_check_tnc(c, 0);
  mutex_unlock(&c->tnc_mutex);
  // A branch of the old index with this key may be dangling: no entry has
  // an empty name, so this removes that branch if there is one.
  if (!err && inserted && c->replaying) err = ubifs_tnc_remove_nm(c, key, "", 0);
  return err;
}

int ubifs_tnc_replace(ubifs_info* c, const ubifs_key* key, int old_lnum, int old_offs, int lnum, int offs, int len) {
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  int found = lookup_level0_dirty(c, key, &zn, &n);
  int err = found < 0 ? found : 0;
  bool done = false;
  if (found == 1) {
    zbranch* zbr = &zn->zbranch[n];
    if (zbr->lnum == old_lnum && zbr->offs == old_offs) {
      err = repoint(c, zbr, lnum, offs, len);
      done = true;
    } else if (is_hash_key(*key)) {
      // Equal entry keys: search both ways for the moved node.
      for (int dir = 0; dir < 2 && !done && !err; dir++) {
        znode* z = zn;
        int nn = n;
        for (;;) {
          int e = dir == 0 ? tnc_prev(c, &z, &nn) : tnc_next(c, &z, &nn);
          if (e == -ENOENT) break;
          if (e < 0) {
            err = e;
            break;
          }
          if (!keys_eq(z->zbranch[nn].key, *key)) break;
          if (z->zbranch[nn].lnum == old_lnum && z->zbranch[nn].offs == old_offs) {
            err = make_writable(c, &z);
            if (!err) err = repoint(c, &z->zbranch[nn], lnum, offs, len);
            done = true;
            break;
          }
        }
      }
    }
  }
  if (!err && !done) err = ubifs_add_dirt(c, lnum, len);
  if (!err) err = dbg_check_tnc(c, 0);
  mutex_unlock(&c->tnc_mutex);
  return err;
}

int ubifs_tnc_remove(ubifs_info* c, const ubifs_key* key) {
  mutex_lock(&c->tnc_mutex);
  znode* zn;
  int n;
  int found = lookup_level0_dirty(c, key, &zn, &n);
  int err = found < 0 ? found : 0;
  if (found == 1) err = tnc_delete(c, zn, n);
  if (!err) err = dbg_check_tnc(c, 0);
  mutex_unlock(&c->tnc_mutex);
  return err;
}

int ubifs_tnc_remove_nm(ubifs_info* c, const ubifs_key* key, const char* name, int nlen) {
  mutex_lock(&c->tnc_mutex);
  int err = remove_nm_locked(c, key, name, nlen);
  if (err > 0) err = 0;
  if (!err) err = dbg_check_tnc(c, 0);
  mutex_unlock(&c->tnc_mutex);
  return err;
}

int ubifs_tnc_remove_range(ubifs_info* c, const ubifs_key* from, const ubifs_key* to) {
  mutex_lock(&c->tnc_mutex);
  int err = remove_range_locked(c, from, to);
  if (!err) err = dbg_check_tnc(c, 0);
  mutex_unlock(&c->tnc_mutex);
  return err;
}

int ubifs_tnc_remove_ino(ubifs_info* c, u32 inum) {
  ubifs_key key = make_key(inum, UBIFS_XENT_KEY, 0);
  void* prev = nullptr;
  const char* name = nullptr;
  int nlen = 0;
  for (;;) {
    void* xent = ubifs_tnc_next_ent(c, &key, name, nlen);
    if (IS_ERR(xent)) {
      int err = static_cast<int>(PTR_ERR(xent));
      kfree(prev);
      if (err != -ENOENT) return err;
      break;
    }
    u32 xinum = static_cast<u32>(get_le64(xent, DENT_INUM));
    key = key_read(static_cast<u8*>(xent) + DENT_KEY);
    name = static_cast<const char*>(xent) + DENT_NAME;
    nlen = get_le16(xent, DENT_NLEN);
    int err = ubifs_tnc_remove_nm(c, &key, name, nlen);
    if (!err) {
      ubifs_key lo = make_key(xinum, 0, 0), hi = make_key(xinum, 7, UBIFS_S_KEY_BLOCK_MASK);
      err = ubifs_tnc_remove_range(c, &lo, &hi);
    }
    kfree(prev);
    prev = xent;
    if (err) {
      kfree(prev);
      return err;
    }
  }
  ubifs_key lo = make_key(inum, 0, 0), hi = make_key(inum, 7, UBIFS_S_KEY_BLOCK_MASK);
  return ubifs_tnc_remove_range(c, &lo, &hi);
}

int ubifs_dirty_idx_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs) {
  mutex_lock(&c->tnc_mutex);
  int err = 0;
  znode* zn = lookup_znode(c, key, level, lnum, offs);
  if (zn && !IS_ERR(zn)) zn = dirty_cow_bottom_up(c, zn);
  if (IS_ERR(zn)) err = static_cast<int>(PTR_ERR(zn));
  mutex_unlock(&c->tnc_mutex);
  return err;
}

}  // namespace zelvo
