// The log: a ring of LEBs recording, after each commit-start node, a
// reference node for every bud the journal heads started since. A commit
// writes a new commit-start node and retires the buds before it.
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ubifs.h"

namespace zelvo {

namespace {

int next_log_lnum(const ubifs_info* c, int lnum) { return lnum == c->log_last ? UBIFS_LOG_LNUM : lnum + 1; }

s64 empty_log_bytes(const ubifs_info* c) {
  s64 h = static_cast<s64>(c->lhead_lnum) * c->leb_size + c->lhead_offs;
  s64 t = static_cast<s64>(c->ltail_lnum) * c->leb_size;
  return h < t ? t - h : c->log_bytes - h + t;
}

// The sum of the heads' bud spans must be bud_bytes.
int check_bud_bytes(ubifs_info* c) {
  if (!c->jheads) return 0;
  s64 sum = 0;
  spin_lock(&c->buds_lock);
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_bud* bud;
    list_for_each_entry(bud, &c->jheads[i].buds_list, list) sum += c->leb_size - bud->start;
  }
  s64 expect = c->bud_bytes;
  spin_unlock(&c->buds_lock);
  if (sum != expect) {
    ubifs_err("bad bud_bytes %lld, calculated %lld", static_cast<long long>(expect), static_cast<long long>(sum));
    return -EINVAL;
  }
  return 0;
}

void fill_ref(void* ref, int lnum, int offs, int jhead) {
  memset(ref, 0, UBIFS_REF_NODE_SZ);
  static_cast<u8*>(ref)[CH_NODE_TYPE] = UBIFS_REF_NODE;
  put_le32(ref, REF_LNUM, static_cast<u32>(lnum));
  put_le32(ref, REF_OFFS, static_cast<u32>(offs));
  put_le32(ref, REF_JHEAD, static_cast<u32>(jhead));
}

}  // namespace

ubifs_bud* ubifs_search_bud(ubifs_info* c, int lnum) {
  spin_lock(&c->buds_lock);
  rb_node* p = c->buds_tree.rb_node;
  ubifs_bud* found = nullptr;
  while (p) {
    auto* bud = rb_entry(p, ubifs_bud, rb);
    if (lnum < bud->lnum) {
      p = p->rb_left;
    } else if (lnum > bud->lnum) {
      p = p->rb_right;
    } else {
      found = bud;
      break;
    }
  }
  spin_unlock(&c->buds_lock);
  return found;
}

void ubifs_add_bud(ubifs_info* c, ubifs_bud* bud) {
  spin_lock(&c->buds_lock);
  rb_node** p = &c->buds_tree.rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    auto* b = rb_entry(parent, ubifs_bud, rb);
    ubifs_assert(bud->lnum != b->lnum);
    p = bud->lnum < b->lnum ? &(*p)->rb_left : &(*p)->rb_right;
  }
  rb_link_node(&bud->rb, parent, p);
  rb_insert_color(&bud->rb, &c->buds_tree);
  if (c->jheads)
    list_add_tail(&bud->list, &c->jheads[bud->jhead].buds_list);
  else
    INIT_LIST_HEAD(&bud->list);
  c->bud_bytes += c->leb_size - bud->start;
  spin_unlock(&c->buds_lock);
}

int ubifs_add_bud_to_log(ubifs_info* c, int jhead, int lnum, int offs) {
  auto* bud = static_cast<ubifs_bud*>(kzalloc(sizeof(ubifs_bud), GFP_NOFS));
  if (!bud) return -ENOMEM;
  void* ref = kzalloc(static_cast<size_t>(c->ref_node_alsz), GFP_NOFS);
  if (!ref) {
    kfree(bud);
    return -ENOMEM;
  }
  mutex_lock(&c->log_mutex);
  ubifs_assert(!c->ro_mount);
  int err = 0;
  if (c->ro_error) {
    err = -EROFS;
    goto out;
  }
  if (empty_log_bytes(c) - c->ref_node_alsz < c->min_log_bytes) {
    ubifs_commit_required(c);
    err = -EAGAIN;
    goto out;
  }
  if (c->bud_bytes + c->leb_size - offs > c->max_bud_bytes) {
    ubifs_commit_required(c);
    err = -EAGAIN;
    goto out;
  }
  if (c->bud_bytes >= c->bg_bud_bytes && c->cmt_state == COMMIT_RESTING) ubifs_request_bg_commit(c);
  bud->lnum = lnum;
  bud->start = offs;
  bud->jhead = jhead;
  fill_ref(ref, lnum, offs, jhead);
  if (c->lhead_offs > c->leb_size - c->ref_node_alsz) {
    c->lhead_lnum = next_log_lnum(c, c->lhead_lnum);
    c->lhead_offs = 0;
  }
  if (c->lhead_offs == 0) {
    err = ubifs_leb_unmap(c, c->lhead_lnum);
    if (err) goto out;
  }
  if (bud->start == 0) {
    err = ubifs_leb_map(c, bud->lnum);
    if (err) goto out;
  }
  err = ubifs_write_node(c, ref, UBIFS_REF_NODE_SZ, c->lhead_lnum, c->lhead_offs);
  if (err) goto out;
  c->lhead_offs += c->ref_node_alsz;
  ubifs_add_bud(c, bud);
  mutex_unlock(&c->log_mutex);
  kfree(ref);
  return 0;
out:
  mutex_unlock(&c->log_mutex);
  kfree(ref);
  kfree(bud);
  return err;
}

int ubifs_log_start_commit(ubifs_info* c, int* ltail_lnum) {
  int err = check_bud_bytes(c);
  if (err) return err;
  int max_len = ubifs_align(UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * c->jhead_cnt, c->min_io_size);
  auto* buf = static_cast<u8*>(kzalloc(static_cast<size_t>(max_len), GFP_NOFS));
  if (!buf) return -ENOMEM;
  static_cast<u8*>(buf)[CH_NODE_TYPE] = UBIFS_CS_NODE;
  put_le64(buf, CS_CMT_NO, c->cmt_no);
  ubifs_prepare_node(c, buf, UBIFS_CS_NODE_SZ, 0);
  int len = UBIFS_CS_NODE_SZ;
  for (int i = 0; i < c->jhead_cnt; i++) {
    ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
    if (wbuf->lnum == -1 || wbuf->offs == c->leb_size) continue;
    u8* ref = buf + len;
    fill_ref(ref, wbuf->lnum, wbuf->offs, i);
    ubifs_prepare_node(c, ref, UBIFS_REF_NODE_SZ, 0);
    len += UBIFS_REF_NODE_SZ;
  }
  ubifs_pad(c, buf + len, ubifs_align(len, c->min_io_size) - len);
  if (c->lhead_offs) {
    c->lhead_lnum = next_log_lnum(c, c->lhead_lnum);
    c->lhead_offs = 0;
  }
  err = ubifs_leb_unmap(c, c->lhead_lnum);
  if (!err) {
    len = ubifs_align(len, c->min_io_size);
    err = ubifs_leb_write(c, c->lhead_lnum, buf, 0, len);
  }
  kfree(buf);
  if (err) return err;
  *ltail_lnum = c->lhead_lnum;
  c->lhead_offs += len;
  if (c->lhead_offs == c->leb_size) {
    c->lhead_lnum = next_log_lnum(c, c->lhead_lnum);
    c->lhead_offs = 0;
  }
  // Retire the buds: only the heads' current LEBs stay buds, from where
  // their buffers stand now.
  c->cmt_bud_bytes = 0;
  ubifs_assert(list_empty(&c->old_buds));
  spin_lock(&c->buds_lock);
  rb_node* p = rb_first(&c->buds_tree);
  while (p) {
    auto* bud = rb_entry(p, ubifs_bud, rb);
    p = rb_next(p);
    ubifs_wbuf* wbuf = &c->jheads[bud->jhead].wbuf;
    if (wbuf->lnum == bud->lnum) {
      c->cmt_bud_bytes += wbuf->offs - bud->start;
      bud->start = wbuf->offs;
    } else {
      c->cmt_bud_bytes += c->leb_size - bud->start;
      rb_erase(&bud->rb, &c->buds_tree);
      list_del(&bud->list);
      list_add(&bud->list, &c->old_buds);
    }
  }
  spin_unlock(&c->buds_lock);
  c->min_log_bytes = 0;
  return 0;
}

int ubifs_log_end_commit(ubifs_info* c, int ltail_lnum) {
  mutex_lock(&c->log_mutex);
  c->ltail_lnum = ltail_lnum;
  c->min_log_bytes = c->leb_size;
  spin_lock(&c->buds_lock);
  c->bud_bytes -= c->cmt_bud_bytes;
  spin_unlock(&c->buds_lock);
  int err = check_bud_bytes(c);
  mutex_unlock(&c->log_mutex);
  return err;
}

int ubifs_log_post_commit(ubifs_info* c, int old_ltail_lnum) {
  while (!list_empty(&c->old_buds)) {
    auto* bud = list_entry(c->old_buds.next, ubifs_bud, list);
    int err = ubifs_change_one_lp(c, bud->lnum, LP_NC, LP_NC, 0, LP_TAKEN, 0);
    if (err) return err;
    list_del(&bud->list);
    kfree(bud);
  }
  mutex_lock(&c->log_mutex);
  int err = 0;
  for (int lnum = old_ltail_lnum; lnum != c->ltail_lnum; lnum = next_log_lnum(c, lnum)) {
    err = ubifs_leb_unmap(c, lnum);
    if (err) break;
  }
  mutex_unlock(&c->log_mutex);
  return err;
}

namespace {

struct seen_leb {
  rb_node rb;
  int lnum;
};

// Records lnum; false if it was already recorded (or no memory: -ENOMEM
// through *err).
bool first_ref(rb_root* root, int lnum, int* err) {
  rb_node** p = &root->rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    int l = rb_entry(parent, seen_leb, rb)->lnum;
    if (lnum == l) return false;
    p = lnum < l ? &(*p)->rb_left : &(*p)->rb_right;
  }
  auto* s = static_cast<seen_leb*>(kmalloc(sizeof(seen_leb), GFP_NOFS));
  if (!s) {
    *err = -ENOMEM;
    return false;
  }
  s->lnum = lnum;
  rb_link_node(&s->rb, parent, p);
  rb_insert_color(&s->rb, root);
  return true;
}

void free_seen(rb_root* root) {
  while (root->rb_node) {
    rb_node* n = root->rb_node;
    rb_erase(n, root);
    kfree(rb_entry(n, seen_leb, rb));
  }
}

}  // namespace

int ubifs_consolidate_log(ubifs_info* c) {
  auto* buf = static_cast<u8*>(vmalloc(static_cast<size_t>(c->leb_size)));
  if (!buf) return -ENOMEM;
  rb_root seen{};
  int write_lnum = c->ltail_lnum, offs = 0, err = 0;
  bool first = true;
  int lnum = c->ltail_lnum;
  for (;;) {
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
    if (IS_ERR(sleb)) {
      err = static_cast<int>(PTR_ERR(sleb));
      goto out;
    }
    ubifs_scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
      bool keep = false;
      if (snod->type == UBIFS_CS_NODE) {
        keep = first;
        first = false;
      } else if (snod->type == UBIFS_REF_NODE) {
        keep = first_ref(&seen, static_cast<int>(get_le32(snod->node, REF_LNUM)), &err);
        if (err) break;
      }
      if (!keep) continue;
      if (offs + snod->len > c->leb_size) {
        int len = ubifs_align(offs, c->min_io_size);
        ubifs_pad(c, buf + offs, len - offs);
        err = ubifs_leb_change(c, write_lnum, buf, len);
        if (err) break;
        offs = 0;
        write_lnum = next_log_lnum(c, write_lnum);
      }
      memcpy(buf + offs, snod->node, static_cast<size_t>(snod->len));
      offs += ubifs_align(snod->len, 8);
    }
    ubifs_scan_destroy(sleb);
    if (err) goto out;
    if (lnum == c->lhead_lnum) break;
    lnum = next_log_lnum(c, lnum);
  }
  if (offs) {
    int len = ubifs_align(offs, c->min_io_size);
    ubifs_pad(c, buf + offs, len - offs);
    err = ubifs_leb_change(c, write_lnum, buf, len);
    if (err) goto out;
    offs = len;
  }
  if (write_lnum == c->lhead_lnum) {
    ubifs_err("log is too full");
    err = -EINVAL;
    goto out;
  }
  for (lnum = next_log_lnum(c, write_lnum);; lnum = next_log_lnum(c, lnum)) {
    err = ubifs_leb_unmap(c, lnum);
    if (err || lnum == c->lhead_lnum) break;
  }
  if (!err) {
    c->lhead_lnum = write_lnum;
    c->lhead_offs = offs;
  }
out:
  free_seen(&seen);
  vfree(buf);
  return err;
}

int bud_wbuf_callback(ubifs_info* c, int lnum, int free, int pad) {
  return ubifs_update_one_lp(c, lnum, free, pad, 0, 0);
}

}  // namespace zelvo
