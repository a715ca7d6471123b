// The log and journal replay at mount: the log is read from its tail to
// find the buds written since the last commit.
#include <zelvo/errno.h>
#include <zelvo/list_sort.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// A node found in a bud, to be applied to the index in sequence order.
struct replay_entry {
  list_head list;
  int lnum, offs, len;
  bool deletion;
  u64 sqnum;
  ubifs_key key;
  int nlen;
  char* name;
  s64 old_size, new_size;
};

// A bud found in the log.
struct bud_entry {
  list_head list;
  ubifs_bud* bud;
  u64 sqnum;
  int free, dirty;
};

int add_replay_bud(ubifs_info* c, int lnum, int offs, int jhead, u64 sqnum) {
  auto* bud = static_cast<ubifs_bud*>(kzalloc(sizeof(ubifs_bud), GFP_KERNEL));
  if (!bud) return -ENOMEM;
  auto* b = static_cast<bud_entry*>(kzalloc(sizeof(bud_entry), GFP_KERNEL));
  if (!b) {
    kfree(bud);
    return -ENOMEM;
  }
  bud->lnum = lnum;
  bud->start = offs;
  bud->jhead = jhead;
  ubifs_add_bud(c, bud);
  b->bud = bud;
  b->sqnum = sqnum;
  list_add_tail(&b->list, &c->replay_buds);
  return 0;
}

int insert_entry(ubifs_info* c, int lnum, int offs, int len, const ubifs_key& key, u64 sqnum, bool deletion,
                 const char* name, int nlen, s64 old_size, s64 new_size, int* used) {
  auto* r = static_cast<replay_entry*>(kzalloc(sizeof(replay_entry), GFP_KERNEL));
  if (!r) return -ENOMEM;
  if (name) {
    r->name = static_cast<char*>(kmalloc(static_cast<size_t>(nlen) + 1, GFP_KERNEL));
    if (!r->name) {
      kfree(r);
      return -ENOMEM;
    }
    memcpy(r->name, name, static_cast<size_t>(nlen));
    r->name[nlen] = 0;
  }
  r->nlen = nlen;
  r->lnum = lnum;
  r->offs = offs;
  r->len = len;
  r->key = key;
  r->sqnum = sqnum;
  r->deletion = deletion;
  r->old_size = old_size;
  r->new_size = new_size;
  if (key_inum(key) > c->highest_inum) c->highest_inum = key_inum(key);
  if (!deletion) *used += ubifs_align(len, 8);
  list_add_tail(&r->list, &c->replay_list);
  return 0;
}

// Whether b is the last bud of its head: the end of the head's list, or
// followed only by a bud that is still empty at its start.
bool is_last_bud(ubifs_info* c, ubifs_bud* bud) {
  ubifs_jhead* jh = &c->jheads[bud->jhead];
  if (bud->list.next == &jh->buds_list) return true;
  auto* next = list_entry(bud->list.next, ubifs_bud, list);
  if (next->list.next != &jh->buds_list) return false;
  u8 word[4];
  if (ubifs_leb_read(c, next->lnum, word, next->start, 4, 1)) return false;
  return get_le32(word, 0) == 0xFFFFFFFF;
}

// Scans one bud and records its nodes as replay entries.
int replay_bud(ubifs_info* c, bud_entry* b) {
  ubifs_bud* bud = b->bud;
  int lnum = bud->lnum, offs = bud->start;
  // After an unclean unmount the last bud of a head may end in a
  // half-written group, which recovery cuts off.
  ubifs_scan_leb* sleb = c->need_recovery && is_last_bud(c, bud) ? ubifs_recover_leb(c, lnum, offs, c->sbuf, bud->jhead)
                                                                 : ubifs_scan(c, lnum, offs, c->sbuf, 0);
  if (IS_ERR(sleb)) return static_cast<int>(PTR_ERR(sleb));
  int used = 0, err = 0;
  ubifs_scan_node* snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    cond_resched();
    if (snod->sqnum >= SQNUM_WATERMARK) {
      ubifs_err("file system's life ended");
      goto out_dump;
    }
    if (snod->sqnum > c->max_sqnum) c->max_sqnum = snod->sqnum;
    switch (snod->type) {
      case UBIFS_INO_NODE:
        err = insert_entry(c, lnum, snod->offs, snod->len, snod->key, snod->sqnum,
                           get_le32(snod->node, INO_NLINK) == 0, nullptr, 0, 0,
                           static_cast<s64>(get_le64(snod->node, INO_SIZE)), &used);
        break;
      case UBIFS_DATA_NODE:
        err = insert_entry(c, lnum, snod->offs, snod->len, snod->key, snod->sqnum, false, nullptr, 0, 0,
                           static_cast<s64>(key_block(snod->key)) * UBIFS_BLOCK_SIZE +
                               get_le32(snod->node, DATA_SIZE),
                           &used);
        break;
      case UBIFS_DENT_NODE:
      case UBIFS_XENT_NODE:
        if (ubifs_validate_entry(c, snod->node)) goto out_dump;
        err = insert_entry(c, lnum, snod->offs, snod->len, snod->key, snod->sqnum,
                           get_le64(snod->node, DENT_INUM) == 0, static_cast<char*>(snod->node) + DENT_NAME,
                           get_le16(snod->node, DENT_NLEN), 0, 0, &used);
        break;
      case UBIFS_TRUN_NODE: {
        s64 old_size = static_cast<s64>(get_le64(snod->node, TRUN_OLD_SIZE));
        s64 new_size = static_cast<s64>(get_le64(snod->node, TRUN_NEW_SIZE));
        if (old_size < 0 || old_size > c->max_inode_sz || new_size < 0 || new_size > c->max_inode_sz ||
            old_size <= new_size) {
          ubifs_err("bad truncation node");
          goto out_dump;
        }
        ubifs_key key = make_key(get_le32(snod->node, TRUN_INUM), UBIFS_TRUN_KEY, 0);
        err = insert_entry(c, lnum, snod->offs, snod->len, key, snod->sqnum, true, nullptr, 0, old_size, new_size,
                           &used);
        break;
      }
      default:
        ubifs_err("unexpected node type %d in bud LEB %d:%d", snod->type, lnum, snod->offs);
        err = -EINVAL;
        goto out_dump;
    }
    if (err) goto out;
  }
  if (ubifs_search_bud(c, lnum) != bud || sleb->endpt - offs < used || (sleb->endpt & (c->min_io_size - 1))) {
    ubifs_err("bad bud LEB %d: end %d, %d bytes used", lnum, sleb->endpt, used);
    err = -EINVAL;
    goto out;
  }
  b->dirty = sleb->endpt - offs - used;
  b->free = c->leb_size - sleb->endpt;
out:
  ubifs_scan_destroy(sleb);
  return err;
out_dump:
  ubifs_err("bad node is at LEB %d:%d", lnum, snod->offs);
  ubifs_dump_node(c, snod->node);
  ubifs_scan_destroy(sleb);
  return -EINVAL;
}

int cmp_entries(void*, list_head* a, list_head* b) {
  u64 x = list_entry(a, replay_entry, list)->sqnum, y = list_entry(b, replay_entry, list)->sqnum;
  // The sort may compare an entry with itself; two nodes never share a
  // sequence number.
  ubifs_assert(a == b || x != y);
  return x < y ? -1 : x > y ? 1 : 0;
}

int apply_key_entry(ubifs_info* c, replay_entry* r) {
  if (!r->deletion) return ubifs_tnc_add(c, &r->key, r->lnum, r->offs, r->len);
  u32 inum = key_inum(r->key);
  switch (key_type(r->key)) {
    case UBIFS_INO_KEY:
      return ubifs_tnc_remove_ino(c, inum);
    case UBIFS_TRUN_KEY: {
      u32 first = static_cast<u32>((r->new_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
      u32 last = static_cast<u32>(r->old_size >> UBIFS_BLOCK_SHIFT);
      if (!(r->old_size & (UBIFS_BLOCK_SIZE - 1))) {
        if (!last) return 0;
        last--;
      }
      if (first > last) return 0;
      ubifs_key from = data_key(inum, first), to = data_key(inum, last);
      return ubifs_tnc_remove_range(c, &from, &to);
    }
    default:
      return ubifs_tnc_remove(c, &r->key);
  }
}

int apply_entry(ubifs_info* c, replay_entry* r) {
  c->replay_sqnum = r->sqnum;
  if (is_hash_key(r->key)) {
    if (r->deletion) return ubifs_tnc_remove_nm(c, &r->key, r->name, r->nlen);
    return ubifs_tnc_add_nm(c, &r->key, r->lnum, r->offs, r->len, r->name, r->nlen);
  }
  int err = apply_key_entry(c, r);
  // Sizes that a cut may have left wrong are checked once replay is done.
  if (!err && c->need_recovery) err = ubifs_recover_size_accum(c, &r->key, r->deletion, r->new_size);
  return err;
}

// The LEB properties of the buds after replay.
int set_bud_lprops(ubifs_info* c, bud_entry* b) {
  ubifs_bud* bud = b->bud;
  mutex_lock(&c->lp_mutex);
  ubifs_lprops* lp = ubifs_lpt_lookup_dirty(c, bud->lnum);
  int err = 0;
  if (IS_ERR(lp)) {
    err = static_cast<int>(PTR_ERR(lp));
  } else {
    int dirty = lp->dirty;
    // A bud from offset 0 of a LEB with data was reused after garbage
    // collection: what was there is gone.
    if (bud->start == 0 && (lp->free != c->leb_size || lp->dirty != 0)) dirty -= c->leb_size - lp->free;
    if (dirty < 0) dirty = 0;
    ubifs_change_lp(c, lp, b->free, dirty + b->dirty, lp->flags | LP_TAKEN, 0);
  }
  mutex_unlock(&c->lp_mutex);
  if (err) return err;
  if (c->jheads) {
    ubifs_wbuf* wbuf = &c->jheads[bud->jhead].wbuf;
    if (wbuf->lnum != bud->lnum) ubifs_wbuf_seek_nolock(wbuf, bud->lnum, c->leb_size - b->free);
  }
  return 0;
}

void destroy_replay_lists(ubifs_info* c) {
  while (!list_empty(&c->replay_list)) {
    auto* r = list_entry(c->replay_list.next, replay_entry, list);
    list_del(&r->list);
    kfree(r->name);
    kfree(r);
  }
  while (!list_empty(&c->replay_buds)) {
    auto* b = list_entry(c->replay_buds.next, bud_entry, list);
    list_del(&b->list);
    kfree(b);
  }
}

int replay_buds(ubifs_info* c) {
  bud_entry* b;
  u64 prev_sqnum = 0;
  list_for_each_entry(b, &c->replay_buds, list) {
    int err = replay_bud(c, b);
    if (err) return err;
    ubifs_assert(b->sqnum > prev_sqnum);
    prev_sqnum = b->sqnum;
  }
  list_sort(c, &c->replay_list, cmp_entries);
  replay_entry* r;
  list_for_each_entry(r, &c->replay_list, list) {
    cond_resched();
    int err = apply_entry(c, r);
    if (err) return err;
  }
  list_for_each_entry(b, &c->replay_buds, list) {
    int err = set_bud_lprops(c, b);
    if (err) return err;
  }
  return 0;
}

// The index head LEB is taken, and its free space must start where the
// master node says the index head is.
int take_ihead(ubifs_info* c) {
  ubifs_lprops lp;
  int err = ubifs_read_one_lp(c, c->ihead_lnum, &lp);
  if (err) return err;
  err = ubifs_change_one_lp(c, c->ihead_lnum, LP_NC, LP_NC, LP_TAKEN, 0, 0);
  if (err) return err;
  if (c->ihead_offs != c->leb_size - lp.free) {
    ubifs_err("bad index head LEB %d:%d", c->ihead_lnum, c->ihead_offs);
    return -EINVAL;
  }
  return 0;
}

// Reads one log LEB; 1 at the end of the log, 0 to go on, or an error.
int replay_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf) {
  ubifs_scan_leb* sleb = ubifs_scan(c, lnum, offs, sbuf, c->need_recovery);
  if (IS_ERR(sleb) && PTR_ERR(sleb) == -EUCLEAN && c->need_recovery)
    sleb = ubifs_recover_log_leb(c, lnum, offs, sbuf);
  if (IS_ERR(sleb)) return static_cast<int>(PTR_ERR(sleb));
  int err = 0;
  ubifs_scan_node* snod;
  if (sleb->nodes_cnt == 0) {
    err = 1;
    goto out;
  }
  snod = list_entry(sleb->nodes.next, ubifs_scan_node, list);
  if (c->cs_sqnum == 0) {
    if (snod->type != UBIFS_CS_NODE) {
      ubifs_err("first log node at LEB %d:%d is not CS node", lnum, offs);
      goto out_dump;
    }
    if (get_le64(snod->node, CS_CMT_NO) != c->cmt_no) {
      ubifs_err("first CS node at LEB %d:%d has wrong commit number %llu expected %llu", lnum, offs,
                static_cast<unsigned long long>(get_le64(snod->node, CS_CMT_NO)),
                static_cast<unsigned long long>(c->cmt_no));
      goto out_dump;
    }
    c->cs_sqnum = snod->sqnum;
  }
  if (snod->sqnum < c->cs_sqnum) {
    err = 1;
    goto out;
  }
  if (snod->offs != 0) {
    ubifs_err("first node is not at zero offset");
    goto out_dump;
  }
  list_for_each_entry(snod, &sleb->nodes, list) {
    cond_resched();
    if (snod->sqnum >= SQNUM_WATERMARK) {
      ubifs_err("file system's life ended");
      goto out_dump;
    }
    if (snod->sqnum < c->cs_sqnum) {
      ubifs_err("bad sqnum %llu, commit sqnum %llu", static_cast<unsigned long long>(snod->sqnum),
                static_cast<unsigned long long>(c->cs_sqnum));
      goto out_dump;
    }
    if (snod->sqnum > c->max_sqnum) c->max_sqnum = snod->sqnum;
    switch (snod->type) {
      case UBIFS_REF_NODE: {
        int jhead = static_cast<int>(get_le32(snod->node, REF_JHEAD));
        int blnum = static_cast<int>(get_le32(snod->node, REF_LNUM));
        int boffs = static_cast<int>(get_le32(snod->node, REF_OFFS));
        if (jhead < 0 || jhead >= c->jhead_cnt || blnum < c->main_first || blnum >= c->leb_cnt || boffs < 0 ||
            boffs > c->leb_size || (boffs & (c->min_io_size - 1))) {
          ubifs_err("bad ref node");
          goto out_dump;
        }
        ubifs_bud* bud = ubifs_search_bud(c, blnum);
        if (bud) {
          if (bud->jhead == jhead && bud->start <= boffs) break;
          ubifs_err("bud at LEB %d:%d was already referred", blnum, boffs);
          goto out_dump;
        }
        err = add_replay_bud(c, blnum, boffs, jhead, snod->sqnum);
        if (err) goto out;
        break;
      }
      case UBIFS_CS_NODE:
        if (snod->offs != 0) {
          ubifs_err("unexpected node in log");
          goto out_dump;
        }
        break;
      default:
        ubifs_err("unexpected node in log");
        goto out_dump;
    }
  }
  if (sleb->endpt || c->lhead_offs >= c->leb_size) {
    c->lhead_lnum = lnum;
    c->lhead_offs = sleb->endpt;
  }
  err = !sleb->endpt;
out:
  ubifs_scan_destroy(sleb);
  return err;
out_dump:
  ubifs_err("log error detected while replaying the log at LEB %d:%d", lnum, offs + snod->offs);
  ubifs_dump_node(c, snod->node);
  ubifs_scan_destroy(sleb);
  return -EINVAL;
}

}  // namespace

int ubifs_replay_journal(ubifs_info* c) {
  int err = take_ihead(c);
  if (err) return err;
  c->replaying = 1;
  INIT_LIST_HEAD(&c->replay_list);
  INIT_LIST_HEAD(&c->replay_buds);
  c->ltail_lnum = c->lhead_lnum;
  c->cs_sqnum = 0;
  int lnum = c->ltail_lnum;
  for (;;) {
    err = replay_log_leb(c, lnum, 0, c->sbuf);
    if (err) break;
    lnum = lnum == c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
    if (lnum == c->ltail_lnum) break;
  }
  if (err == 1) err = 0;
  if (!err) err = replay_buds(c);
  // The replayed changes are in the index in memory only.
  if (!err) c->bi.uncommitted_idx = static_cast<s64>(c->dirty_zn_cnt) * c->max_idx_node_sz;
  destroy_replay_lists(c);
  c->replaying = 0;
  return err;
}

void ubifs_destroy_buds(ubifs_info* c) {
  while (c->buds_tree.rb_node) {
    auto* bud = rb_entry(c->buds_tree.rb_node, ubifs_bud, rb);
    rb_erase(&bud->rb, &c->buds_tree);
    kfree(bud);
  }
  while (!list_empty(&c->old_buds)) {
    auto* bud = list_entry(c->old_buds.next, ubifs_bud, list);
    list_del(&bud->list);
    kfree(bud);
  }
  if (c->jheads)
    for (int i = 0; i < c->jhead_cnt; i++) INIT_LIST_HEAD(&c->jheads[i].buds_list);
  c->bud_bytes = 0;
}

}  // namespace zelvo
