// Self-checks of the index in memory, of colliding directory entries, of
// synchronised inode sizes and of the order in which garbage collection
// writes nodes. Each runs only when its check flag is on.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// Loaded znodes in post-order: children before their parent.
znode* postorder_first(znode* zn) {
  while (zn && zn->level > 0) {
    znode* child = nullptr;
    for (int i = 0; i < zn->child_cnt && !child; i++) child = zn->zbranch[i].child;
    if (!child) return zn;
    zn = child;
  }
  return zn;
}

znode* postorder_next(znode* zn) {
  znode* zp = zn->parent;
  if (!zp) return nullptr;
  for (int i = zn->iip + 1; i < zp->child_cnt; i++)
    if (zp->zbranch[i].child) return postorder_first(zp->zbranch[i].child);
  return zp;
}

const zbranch* branch_of(const ubifs_info* c, const znode* zn) {
  return zn->parent ? &zn->parent->zbranch[zn->iip] : &c->zroot;
}

const char* key_text(const ubifs_info* c, const ubifs_key* key, char* buf, int len) {
  return dbg_snprintf_key(c, key, buf, len);
}

// Reads and validates the entry a zbranch refers to.
int read_entry(ubifs_info* c, zbranch* zbr, void* dent) {
  if (zbr->len > UBIFS_MAX_DENT_NODE_SZ) return -EINVAL;
  int err = ubifs_tnc_read_node(c, zbr, dent);
  if (err) return err;
  return ubifs_validate_entry(c, dent);
}

// The number of the first check a znode fails, or 0; a negative error
// from reading colliding entries.
int check_znode(ubifs_info* c, const zbranch* zbr) {
  znode* zn = zbr->child;
  znode* zp = zn->parent;
  if (zn->child_cnt <= 0 || zn->child_cnt > c->fanout) return 1;
  if (zn->level < 0) return 2;
  if (zn->iip < 0 || zn->iip >= c->fanout) return 3;
  if (zbr->len == 0 && !(zn->flags & DIRTY_ZNODE)) return 4;
  if ((zn->flags & DIRTY_ZNODE) && zp && !(zp->flags & DIRTY_ZNODE)) {
    // A committing task clears the child's flag before the parent's.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&zn->flags, __ATOMIC_RELAXED) & DIRTY_ZNODE) return 5;
  }
  if (zp) {
    if (zn->level != zp->level - 1) return 6;
    int n;
    if (!ubifs_search_zbranch(c, zp, &zbr->key, &n)) return 7;
    if (zn->iip >= zp->child_cnt) return 8;
    if (zn->iip != n) {
      if (keys_cmp(zp->zbranch[n].key, zp->zbranch[zn->iip].key)) return 9;
      n = zn->iip;
    }
    if (keys_cmp(zbr->key, zn->zbranch[0].key) > 0) return 10;
    if (n + 1 < zp->child_cnt && keys_cmp(zp->zbranch[n + 1].key, zn->zbranch[zn->child_cnt - 1].key) < 0) return 11;
  } else if (zbr != &c->zroot) {
    return 12;
  }
  for (int n = 1; n < zn->child_cnt; n++) {
    int cmp = keys_cmp(zn->zbranch[n - 1].key, zn->zbranch[n].key);
    if (cmp > 0) return 13;
    if (cmp) continue;
    if (!is_hash_key(zn->zbranch[n].key)) return 14;
    if (zn->level != 0 || c->replaying) continue;
    int err = dbg_check_key_order(c, &zn->zbranch[n - 1], &zn->zbranch[n]);
    if (err < 0) return err;
    if (err) return 15;
  }
  for (int n = 0; n < zn->child_cnt; n++) {
    const zbranch* b = &zn->zbranch[n];
    if (!b->child && (!b->lnum || !b->len)) return 16;
    if (b->lnum && !b->len) return 17;
    if (!b->lnum && b->len) return 18;
    if (!b->lnum && b->offs) return 19;
    if (zn->level && b->child && b->child->parent != zn) return 20;
  }
  return 0;
}

int dbg_check_znode(ubifs_info* c, const zbranch* zbr) {
  int err = check_znode(c, zbr);
  if (err <= 0) return err;
  znode* zn = zbr->child;
  ubifs_err("failed, error %d", err);
  ubifs_msg("dump of the znode");
  ubifs_dump_znode(c, zn);
  if (zn->parent) {
    ubifs_msg("dump of the parent znode");
    ubifs_dump_znode(c, zn->parent);
  }
  dump_stack();
  return -EINVAL;
}

}  // namespace

int dbg_check_key_order(ubifs_info* c, zbranch* zbr1, zbranch* zbr2) {
  ubifs_assert(!keys_cmp(zbr1->key, zbr2->key));
  u8* dent1 = static_cast<u8*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
  u8* dent2 = static_cast<u8*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
  int err = -ENOMEM;
  char text[64];
  if (!dent1 || !dent2) goto out_free;
  err = read_entry(c, zbr1, dent1);
  if (err) goto out_free;
  err = read_entry(c, zbr2, dent2);
  if (err) goto out_free;
  err = 1;
  {
    zbranch* zbrs[2] = {zbr1, zbr2};
    u8* dents[2] = {dent1, dent2};
    for (int i = 0; i < 2; i++) {
      ubifs_key key = key_read(dents[i] + DENT_KEY);
      if (keys_eq(key, zbrs[i]->key)) continue;
      ubifs_err("%s entry at %d:%d has key %s", i ? "2nd" : "1st", zbrs[i]->lnum, zbrs[i]->offs,
                key_text(c, &key, text, sizeof(text)));
      ubifs_err("but it should have key %s according to tnc", key_text(c, &zbrs[i]->key, text, sizeof(text)));
      ubifs_dump_node(c, dents[i]);
      goto out_free;
    }
  }
  {
    int nlen1 = get_le16(dent1, DENT_NLEN), nlen2 = get_le16(dent2, DENT_NLEN);
    int cmp = memcmp(dent1 + DENT_NAME, dent2 + DENT_NAME, static_cast<size_t>(nlen1 < nlen2 ? nlen1 : nlen2));
    if (cmp < 0 || (cmp == 0 && nlen1 < nlen2)) {
      err = 0;
      goto out_free;
    }
    if (cmp == 0 && nlen1 == nlen2)
      ubifs_err("2 xent/dent nodes with the same name");
    else
      ubifs_err("bad order of colliding key %s", key_text(c, &zbr1->key, text, sizeof(text)));
    ubifs_msg("first node at %d:%d", zbr1->lnum, zbr1->offs);
    ubifs_dump_node(c, dent1);
    ubifs_msg("second node at %d:%d", zbr2->lnum, zbr2->offs);
    ubifs_dump_node(c, dent2);
  }
out_free:
  kfree(dent1);
  kfree(dent2);
  return err;
}

int dbg_check_tnc(ubifs_info* c, int extra) {
  if (!dbg_is_chk_index(c)) return 0;
  ubifs_assert(mutex_is_locked(&c->tnc_mutex));
  if (!c->zroot.child) return 0;
  long clean_cnt = 0, dirty_cnt = 0;
  znode* zn = postorder_first(c->zroot.child);
  while (zn) {
    int err = dbg_check_znode(c, branch_of(c, zn));
    if (err) return err;
    if (extra) {
      if (zn->flags & DIRTY_ZNODE)
        dirty_cnt++;
      else
        clean_cnt++;
    }
    znode* prev = zn;
    zn = postorder_next(zn);
    if (!zn || prev->level != 0 || zn->level != 0 || c->replaying) continue;
    // Colliding entries may straddle two bottom znodes.
    zbranch* last = &prev->zbranch[prev->child_cnt - 1];
    if (keys_cmp(last->key, zn->zbranch[0].key)) continue;
    err = dbg_check_key_order(c, last, &zn->zbranch[0]);
    if (err < 0) return err;
    if (err) {
      ubifs_msg("first znode");
      ubifs_dump_znode(c, prev);
      ubifs_msg("second znode");
      ubifs_dump_znode(c, zn);
      return -EINVAL;
    }
  }
  if (extra) {
    if (clean_cnt != c->clean_zn_cnt) {
      ubifs_err("incorrect clean_zn_cnt %ld, calculated %ld", c->clean_zn_cnt, clean_cnt);
      return -EINVAL;
    }
    if (dirty_cnt != c->dirty_zn_cnt) {
      ubifs_err("incorrect dirty_zn_cnt %ld, calculated %ld", c->dirty_zn_cnt, dirty_cnt);
      return -EINVAL;
    }
  }
  return 0;
}

int dbg_check_synced_i_size(const ubifs_info* c, inode* i) {
  if (!dbg_is_chk_gen(c) || !S_ISREG(i->i_mode)) return 0;
  ubifs_inode* ui = ubifs_inode_of(i);
  int err = 0;
  mutex_lock(&ui->ui_mutex);
  spin_lock(&ui->ui_lock);
  if (ui->ui_size != ui->synced_i_size && !ui->dirty) {
    ubifs_err("ui_size is %lld, synced_i_size is %lld, but inode is clean", static_cast<long long>(ui->ui_size),
              static_cast<long long>(ui->synced_i_size));
    ubifs_err("i_ino %lu, i_mode %#x, i_size %lld", static_cast<unsigned long>(i->i_ino), i->i_mode,
              static_cast<long long>(i->i_size));
    dump_stack();
    err = -EINVAL;
  }
  spin_unlock(&ui->ui_lock);
  mutex_unlock(&ui->ui_mutex);
  return err;
}

namespace {

int order_error(const ubifs_info* c, const ubifs_scan_node* sa, const ubifs_scan_node* sb, bool introduce) {
  if (introduce) ubifs_msg("dumping first node");
  ubifs_dump_node(c, sa->node);
  if (introduce) ubifs_msg("dumping second node");
  ubifs_dump_node(c, sb->node);
  return -EINVAL;
}

}  // namespace

int dbg_check_data_nodes_order(const ubifs_info* c, list_head* head) {
  if (!dbg_is_chk_gen(c)) return 0;
  for (list_head* cur = head->next; cur != head && cur->next != head; cur = cur->next) {
    cond_resched();
    auto* sa = list_entry(cur, ubifs_scan_node, list);
    auto* sb = list_entry(cur->next, ubifs_scan_node, list);
    const ubifs_scan_node* pair[] = {sa, sb};
    for (const ubifs_scan_node* s : pair) {
      if (s->type != UBIFS_DATA_NODE) {
        ubifs_err("bad node type %d", s->type);
        ubifs_dump_node(c, s->node);
        return -EINVAL;
      }
    }
    unsigned long inuma = key_inum(sa->key), inumb = key_inum(sb->key);
    if (inuma < inumb) continue;
    if (inuma > inumb) {
      ubifs_err("larger inum %lu goes before inum %lu", inuma, inumb);
      return order_error(c, sa, sb, false);
    }
    u32 blka = key_block(sa->key), blkb = key_block(sb->key);
    if (blka > blkb) {
      ubifs_err("larger block %u goes before %u", blka, blkb);
      return order_error(c, sa, sb, false);
    }
    if (blka == blkb) {
      ubifs_err("two data nodes for the same block");
      return order_error(c, sa, sb, false);
    }
  }
  return 0;
}

int dbg_check_nondata_nodes_order(const ubifs_info* c, list_head* head) {
  if (!dbg_is_chk_gen(c)) return 0;
  for (list_head* cur = head->next; cur != head && cur->next != head; cur = cur->next) {
    cond_resched();
    auto* sa = list_entry(cur, ubifs_scan_node, list);
    auto* sb = list_entry(cur->next, ubifs_scan_node, list);
    const ubifs_scan_node* pair[] = {sa, sb};
    for (const ubifs_scan_node* s : pair) {
      if (s->type != UBIFS_INO_NODE && s->type != UBIFS_DENT_NODE && s->type != UBIFS_XENT_NODE) {
        ubifs_err("bad node type %d", s->type);
        ubifs_dump_node(c, s->node);
        return -EINVAL;
      }
    }
    bool ino_a = sa->type == UBIFS_INO_NODE, ino_b = sb->type == UBIFS_INO_NODE;
    if (!ino_a && ino_b) {
      ubifs_err("non-inode node goes before inode node");
      return order_error(c, sa, sb, true);
    }
    if (ino_a && !ino_b) continue;
    if (ino_a && ino_b) {
      if (sa->len < sb->len) {
        ubifs_err("smaller inode node goes first");
        return order_error(c, sa, sb, true);
      }
      continue;
    }
    unsigned long inuma = key_inum(sa->key), inumb = key_inum(sb->key);
    if (inuma < inumb) continue;
    if (inuma > inumb) {
      ubifs_err("larger inum %lu goes before inum %lu", inuma, inumb);
      return order_error(c, sa, sb, true);
    }
    u32 hasha = key_hash(sa->key), hashb = key_hash(sb->key);
    if (hasha > hashb) {
      ubifs_err("larger hash %u goes before %u", hasha, hashb);
      return order_error(c, sa, sb, true);
    }
  }
  return 0;
}

}  // namespace zelvo
