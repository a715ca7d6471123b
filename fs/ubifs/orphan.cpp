// Orphans: inodes that lost their last link while they may still be open.
// Their numbers are kept in memory and, at each commit, the ones added
// since the previous commit are appended to the orphan area. After an
// unclean unmount every inode listed there is deleted from the index.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ubifs.h"

namespace zelvo {

namespace {

constexpr u64 ORPH_LAST_NODE = 1ull << 63;
constexpr int ORPH_INOS = UBIFS_ORPH_NODE_SZ;  // offset of the inode numbers

// Inode numbers one orphan LEB holds when written as one node.
int orphs_per_leb(const ubifs_info* c) { return (c->leb_size - UBIFS_ORPH_NODE_SZ) / 8; }

// Half of what the whole area holds: a consolidation rewrites every
// written orphan from the first LEB, and must fit beside what may follow.
int tot_avail_orphs(const ubifs_info* c) { return c->orph_lebs * orphs_per_leb(c) / 2; }

// Room left after the write head.
int avail_orphs(const ubifs_info* c) {
  int avail_lebs = c->orph_lebs - (c->orph_head_lnum - c->orph_first) - 1;
  int avail = avail_lebs * orphs_per_leb(c);
  int gap = c->leb_size - c->orph_head_offs;
  if (gap >= UBIFS_ORPH_NODE_SZ + 8) avail += (gap - UBIFS_ORPH_NODE_SZ) / 8;
  return avail;
}

ubifs_orphan* lookup_orphan(const rb_root* root, u32 inum) {
  rb_node* p = root->rb_node;
  while (p) {
    auto* o = rb_entry(p, ubifs_orphan, rb);
    if (inum < o->inum)
      p = p->rb_left;
    else if (inum > o->inum)
      p = p->rb_right;
    else
      return o;
  }
  return nullptr;
}

// Inserts o into root; false when its inode number is there already.
bool insert_orphan(rb_root* root, ubifs_orphan* o) {
  rb_node** p = &root->rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    auto* cur = rb_entry(parent, ubifs_orphan, rb);
    if (o->inum < cur->inum)
      p = &(*p)->rb_left;
    else if (o->inum > cur->inum)
      p = &(*p)->rb_right;
    else
      return false;
  }
  rb_link_node(&o->rb, parent, p);
  rb_insert_color(&o->rb, root);
  return true;
}

}  // namespace

int ubifs_add_orphan(ubifs_info* c, u32 inum) {
  auto* orphan = static_cast<ubifs_orphan*>(kzalloc(sizeof(ubifs_orphan), GFP_NOFS));
  if (!orphan) return -ENOMEM;
  orphan->inum = inum;
  orphan->new_ = 1;
  spin_lock(&c->orphan_lock);
  if (c->orphan_cnt >= c->max_orphan_cnt) {
    spin_unlock(&c->orphan_lock);
    kfree(orphan);
    return -ENFILE;
  }
  if (!insert_orphan(&c->orphan_tree, orphan)) {
    spin_unlock(&c->orphan_lock);
    ubifs_err("orphaned twice");
    kfree(orphan);
    return 0;
  }
  c->orphan_cnt++;
  c->new_orphan_cnt++;
  list_add_tail(&orphan->list, &c->orphan_list);
  list_add_tail(&orphan->new_link, &c->new_orphan_list);
  spin_unlock(&c->orphan_lock);
  return 0;
}

void ubifs_delete_orphan(ubifs_info* c, u32 inum) {
  spin_lock(&c->orphan_lock);
  ubifs_orphan* o = lookup_orphan(&c->orphan_tree, inum);
  if (!o) {
    spin_unlock(&c->orphan_lock);
    ubifs_err("missing orphan ino %lu", static_cast<unsigned long>(inum));
    dump_stack();
    return;
  }
  if (o->del) {
    spin_unlock(&c->orphan_lock);
    return;
  }
  if (o->cmt) {
    // The running commit still writes its number; the end of the commit
    // frees it.
    o->del = 1;
    o->free_next = c->free_chain;
    c->free_chain = o;
    spin_unlock(&c->orphan_lock);
    return;
  }
  rb_erase(&o->rb, &c->orphan_tree);
  list_del(&o->list);
  c->orphan_cnt--;
  if (o->new_) {
    list_del(&o->new_link);
    c->new_orphan_cnt--;
  }
  spin_unlock(&c->orphan_lock);
  kfree(o);
}

int ubifs_orphan_start_commit(ubifs_info* c) {
  spin_lock(&c->orphan_lock);
  ubifs_orphan** last = &c->commit_chain;
  ubifs_orphan* orphan;
  list_for_each_entry(orphan, &c->new_orphan_list, new_link) {
    ubifs_assert(orphan->new_);
    ubifs_assert(!orphan->cmt);
    orphan->new_ = 0;
    orphan->cmt = 1;
    *last = orphan;
    last = &orphan->commit_next;
  }
  *last = nullptr;
  c->commit_orphan_cnt = c->new_orphan_cnt;
  c->new_orphan_cnt = 0;
  INIT_LIST_HEAD(&c->new_orphan_list);
  c->no_orphs = c->orphan_cnt == 0;
  spin_unlock(&c->orphan_lock);
  return 0;
}

namespace {

int do_write_orph_node(ubifs_info* c, int len, bool atomic) {
  if (atomic) {
    ubifs_assert(c->orph_head_offs == 0);
    ubifs_prepare_node(c, c->orph_node_buf, len, 1);
    return ubifs_leb_change(c, c->orph_head_lnum, c->orph_node_buf, ubifs_align(len, c->min_io_size));
  }
  if (c->orph_head_offs == 0) {
    int err = ubifs_leb_unmap(c, c->orph_head_lnum);
    if (err) return err;
  }
  return ubifs_write_node(c, c->orph_node_buf, len, c->orph_head_lnum, c->orph_head_offs);
}

// Writes one orphan node with as many numbers of the commit chain as fit
// at the head.
int write_orph_node(ubifs_info* c, bool atomic) {
  int gap = c->leb_size - c->orph_head_offs;
  if (gap < UBIFS_ORPH_NODE_SZ + 8) {
    c->orph_head_lnum++;
    c->orph_head_offs = 0;
    gap = c->leb_size;
    if (c->orph_head_lnum > c->orph_last) {
      ubifs_err("out of space in orphan area");
      return -EINVAL;
    }
  }
  int cnt = (gap - UBIFS_ORPH_NODE_SZ) / 8;
  if (cnt > c->commit_orphan_cnt) cnt = c->commit_orphan_cnt;
  int len = UBIFS_ORPH_NODE_SZ + cnt * 8;
  u8* orph = static_cast<u8*>(c->orph_node_buf);
  orph[CH_NODE_TYPE] = UBIFS_ORPH_NODE;
  spin_lock(&c->orphan_lock);
  ubifs_orphan* cnext = c->commit_chain;
  for (int i = 0; i < cnt; i++) {
    ubifs_orphan* orphan = cnext;
    ubifs_assert(orphan->cmt);
    put_le64(orph, ORPH_INOS + 8 * i, orphan->inum);
    orphan->cmt = 0;
    cnext = orphan->commit_next;
    orphan->commit_next = nullptr;
  }
  c->commit_chain = cnext;
  c->commit_orphan_cnt -= cnt;
  u64 cmt_no = c->cmt_no;
  if (c->commit_orphan_cnt == 0) cmt_no |= ORPH_LAST_NODE;
  spin_unlock(&c->orphan_lock);
  put_le64(orph, UBIFS_CH_SZ, cmt_no);
  ubifs_assert(c->orph_head_offs + len <= c->leb_size);
  ubifs_assert(c->orph_head_lnum >= c->orph_first && c->orph_head_lnum <= c->orph_last);
  int err = do_write_orph_node(c, len, atomic);
  c->orph_head_offs = ubifs_align(c->orph_head_offs + ubifs_align(len, c->min_io_size), 8);
  return err;
}

int write_orph_nodes(ubifs_info* c, bool atomic) {
  while (c->commit_orphan_cnt > 0) {
    int err = write_orph_node(c, atomic);
    if (err) return err;
  }
  if (atomic) {
    // What the rewritten LEBs replace after them is out of date.
    for (int lnum = c->orph_head_lnum + 1; lnum <= c->orph_last; lnum++) {
      int err = ubifs_leb_unmap(c, lnum);
      if (err) return err;
    }
  }
  return 0;
}

// Makes every written orphan part of this commit, to be written again from
// the first orphan LEB.
int consolidate(ubifs_info* c) {
  int err = 0;
  spin_lock(&c->orphan_lock);
  int tot = tot_avail_orphs(c);
  if (c->orphan_cnt - c->new_orphan_cnt > tot) {
    ubifs_err("out of space in orphan area");
    err = -EINVAL;
  } else {
    ubifs_orphan** last = &c->commit_chain;
    int cnt = 0;
    ubifs_orphan* orphan;
    list_for_each_entry(orphan, &c->orphan_list, list) {
      if (orphan->new_) continue;
      orphan->cmt = 1;
      *last = orphan;
      last = &orphan->commit_next;
      cnt++;
    }
    *last = nullptr;
    ubifs_assert(cnt == c->orphan_cnt - c->new_orphan_cnt);
    c->commit_orphan_cnt = cnt;
    c->orph_head_lnum = c->orph_first;
    c->orph_head_offs = 0;
  }
  spin_unlock(&c->orphan_lock);
  return err;
}

int commit_orphans(ubifs_info* c) {
  bool atomic = false;
  if (avail_orphs(c) < c->commit_orphan_cnt) {
    int err = consolidate(c);
    if (err) return err;
    atomic = true;
  }
  return write_orph_nodes(c, atomic);
}

void erase_deleted(ubifs_info* c) {
  spin_lock(&c->orphan_lock);
  ubifs_orphan* dnext = c->free_chain;
  while (dnext) {
    ubifs_orphan* orphan = dnext;
    dnext = orphan->free_next;
    ubifs_assert(!orphan->new_);
    ubifs_assert(orphan->del);
    rb_erase(&orphan->rb, &c->orphan_tree);
    list_del(&orphan->list);
    c->orphan_cnt--;
    kfree(orphan);
  }
  c->free_chain = nullptr;
  spin_unlock(&c->orphan_lock);
}

int dbg_check_orphans(ubifs_info* c);

}  // namespace

int ubifs_orphan_end_commit(ubifs_info* c) {
  if (c->commit_orphan_cnt > 0) {
    int err = commit_orphans(c);
    if (err) return err;
  }
  erase_deleted(c);
  return dbg_check_orphans(c);
}

int ubifs_clear_orphans(ubifs_info* c) {
  for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
    int err = ubifs_leb_unmap(c, lnum);
    if (err) return err;
  }
  c->orph_head_lnum = c->orph_first;
  c->orph_head_offs = 0;
  return 0;
}

namespace {

// Records an orphan found at mount: freed by the first commit.
int insert_dead_orphan(ubifs_info* c, u32 inum) {
  auto* orphan = static_cast<ubifs_orphan*>(kzalloc(sizeof(ubifs_orphan), GFP_KERNEL));
  if (!orphan) return -ENOMEM;
  orphan->inum = inum;
  if (!insert_orphan(&c->orphan_tree, orphan)) {
    kfree(orphan);
    return 0;
  }
  c->orphan_cnt++;
  list_add_tail(&orphan->list, &c->orphan_list);
  orphan->del = 1;
  orphan->free_next = c->free_chain;
  c->free_chain = orphan;
  return 0;
}

struct kill_state {
  u64 last_cmt_no = 0;
  bool last_flagged = false;
  bool outofdate = false;
};

int do_kill_orphans(ubifs_info* c, ubifs_scan_leb* sleb, kill_state* st) {
  bool first = true;
  ubifs_scan_node* snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    if (snod->type != UBIFS_ORPH_NODE) {
      ubifs_err("invalid node type %d in orphan area at %d:%d", snod->type, sleb->lnum, snod->offs);
      ubifs_dump_node(c, snod->node);
      return -EINVAL;
    }
    u64 field = get_le64(snod->node, UBIFS_CH_SZ);
    u64 cmt_no = field & ~ORPH_LAST_NODE;
    // Commits that failed before writing the master node still used up
    // their number.
    if (cmt_no > c->cmt_no) c->cmt_no = cmt_no;
    if (cmt_no < st->last_cmt_no && st->last_flagged) {
      // A LEB left over from before a consolidation ends the area.
      if (first) {
        st->outofdate = true;
        return 0;
      }
      ubifs_err("out of order commit number %llu in orphan node at %d:%d",
                static_cast<unsigned long long>(cmt_no), sleb->lnum, snod->offs);
      ubifs_dump_node(c, snod->node);
      return -EINVAL;
    }
    int n = (snod->len - UBIFS_ORPH_NODE_SZ) / 8;
    for (int i = 0; i < n; i++) {
      u32 inum = static_cast<u32>(get_le64(snod->node, ORPH_INOS + 8 * i));
      int err = ubifs_tnc_remove_ino(c, inum);
      if (err) return err;
      err = insert_dead_orphan(c, inum);
      if (err) return err;
    }
    st->last_cmt_no = cmt_no;
    st->last_flagged = field & ORPH_LAST_NODE;
    first = false;
  }
  return 0;
}

int kill_orphans(ubifs_info* c) {
  c->orph_head_lnum = c->orph_first;
  c->orph_head_offs = 0;
  if (c->no_orphs) return 0;
  kill_state st;
  for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
    if (IS_ERR(sleb)) {
      if (PTR_ERR(sleb) == -EUCLEAN) sleb = ubifs_recover_leb(c, lnum, 0, c->sbuf, -1);
      if (IS_ERR(sleb)) return static_cast<int>(PTR_ERR(sleb));
    }
    int err = do_kill_orphans(c, sleb, &st);
    if (err || st.outofdate) {
      ubifs_scan_destroy(sleb);
      return err;
    }
    if (sleb->endpt) {
      c->orph_head_lnum = lnum;
      c->orph_head_offs = sleb->endpt;
    }
    ubifs_scan_destroy(sleb);
  }
  return 0;
}

}  // namespace

int ubifs_mount_orphans(ubifs_info* c, int unclean, int read_only) {
  c->max_orphan_cnt = tot_avail_orphs(c);
  if (!read_only) {
    c->orph_node_buf = vmalloc(static_cast<unsigned long>(c->leb_size));
    if (!c->orph_node_buf) return -ENOMEM;
  }
  if (unclean) return kill_orphans(c);
  if (!read_only) return ubifs_clear_orphans(c);
  return 0;
}

void ubifs_destroy_orphans(ubifs_info* c) {
  // Orphans deleted but not yet freed by a commit go silently; any other
  // means an inode that was still open.
  if (c->orphan_list.next) erase_deleted(c);
  while (c->orphan_tree.rb_node) {
    auto* o = rb_entry(c->orphan_tree.rb_node, ubifs_orphan, rb);
    ubifs_err("orphan list not empty at unmount");
    rb_erase(&o->rb, &c->orphan_tree);
    kfree(o);
  }
  INIT_LIST_HEAD(&c->orphan_list);
  INIT_LIST_HEAD(&c->new_orphan_list);
  c->commit_chain = c->free_chain = nullptr;
  c->orphan_cnt = c->new_orphan_cnt = c->commit_orphan_cnt = 0;
  vfree(c->orph_node_buf);
  c->orph_node_buf = nullptr;
}

// ---- Orphan check ---------------------------------------------------------------------------

namespace {

struct check_info {
  unsigned long last_ino = 0;
  unsigned long tot_inos = 0;
  unsigned long missing = 0;
  unsigned long long leaf_cnt = 0;
  void* node = nullptr;
  rb_root root = {nullptr};
};

// Every inode without links in the index must be an orphan, in memory or
// in the orphan area.
int dbg_orphan_check(ubifs_info* c, zbranch* zbr, void* priv) {
  auto* ci = static_cast<check_info*>(priv);
  unsigned long inum = key_inum(zbr->key);
  if (inum != ci->last_ino) {
    ci->last_ino = inum;
    ci->tot_inos++;
    if (key_type(zbr->key) != UBIFS_INO_KEY || zbr->len > UBIFS_MAX_INO_NODE_SZ) {
      ubifs_err("found orphan node ino %lu, type %d", inum, key_type(zbr->key));
    } else {
      int err = ubifs_tnc_read_node(c, zbr, ci->node);
      if (err) {
        ubifs_err("node read failed, error %d", err);
        return err;
      }
      if (get_le32(ci->node, INO_NLINK) == 0) {
        spin_lock(&c->orphan_lock);
        bool known = lookup_orphan(&c->orphan_tree, static_cast<u32>(inum)) != nullptr;
        spin_unlock(&c->orphan_lock);
        if (!known && !lookup_orphan(&ci->root, static_cast<u32>(inum))) {
          ubifs_err("missing orphan, ino %lu", inum);
          ci->missing++;
        }
      }
    }
  }
  ci->leaf_cnt++;
  return 0;
}

int dbg_read_orphans(check_info* ci, ubifs_scan_leb* sleb) {
  ubifs_scan_node* snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    if (snod->type != UBIFS_ORPH_NODE) continue;
    int n = (snod->len - UBIFS_ORPH_NODE_SZ) / 8;
    for (int i = 0; i < n; i++) {
      auto* o = static_cast<ubifs_orphan*>(kzalloc(sizeof(ubifs_orphan), GFP_NOFS));
      if (!o) return -ENOMEM;
      o->inum = static_cast<u32>(get_le64(snod->node, ORPH_INOS + 8 * i));
      if (!insert_orphan(&ci->root, o)) kfree(o);
    }
  }
  return 0;
}

int dbg_scan_orphans(ubifs_info* c, check_info* ci) {
  void* buf = vmalloc(static_cast<unsigned long>(c->leb_size));
  if (!buf) {
    ubifs_err("cannot allocate memory to check orphans");
    return 0;
  }
  int err = 0;
  for (int lnum = c->orph_first; lnum <= c->orph_last && !err; lnum++) {
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
    if (IS_ERR(sleb)) {
      err = static_cast<int>(PTR_ERR(sleb));
      break;
    }
    err = dbg_read_orphans(ci, sleb);
    ubifs_scan_destroy(sleb);
  }
  vfree(buf);
  return err;
}

int dbg_check_orphans(ubifs_info* c) {
  if (!dbg_is_chk_orph(c)) return 0;
  check_info ci;
  ci.node = kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS);
  if (!ci.node) {
    ubifs_err("out of memory");
    return -ENOMEM;
  }
  int err = dbg_scan_orphans(c, &ci);
  if (!err) {
    err = dbg_walk_index(c, dbg_orphan_check, nullptr, &ci);
    if (err) {
      ubifs_err("cannot scan TNC, error %d", err);
    } else if (ci.missing) {
      ubifs_err("%lu missing orphan(s)", ci.missing);
      err = -EINVAL;
    }
  }
  while (ci.root.rb_node) {
    auto* o = rb_entry(ci.root.rb_node, ubifs_orphan, rb);
    rb_erase(&o->rb, &ci.root);
    kfree(o);
  }
  kfree(ci.node);
  return err;
}

}  // namespace

}  // namespace zelvo
