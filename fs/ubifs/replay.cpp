// The log and journal replay at mount: the log is read from its tail to
// find the buds written since the last commit.
#include <zelvo/errno.h>
#include <zelvo/slab.h>

#include "ubifs.h"

namespace zelvo {

namespace {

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
  if (IS_ERR(sleb)) {
    if (PTR_ERR(sleb) == -EUCLEAN && c->need_recovery)
      ubifs_err("log LEB %d is corrupt and recovery is not supported", lnum);
    return static_cast<int>(PTR_ERR(sleb));
  }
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
      case UBIFS_REF_NODE:
        // Buds hold journal entries that would have to be applied to the
        // index; this file system only mounts a committed journal yet.
        ubifs_err("the journal holds uncommitted buds (LEB %d), which cannot be replayed yet",
                  static_cast<int>(get_le32(snod->node, REF_LNUM)));
        err = -EINVAL;
        goto out;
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
  c->ltail_lnum = c->lhead_lnum;
  c->cs_sqnum = 0;
  int lnum = c->ltail_lnum;
  for (;;) {
    err = replay_log_leb(c, lnum, 0, c->sbuf);
    if (err) break;
    lnum = lnum == c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
    if (lnum == c->ltail_lnum) break;
  }
  c->replaying = 0;
  return err == 1 ? 0 : err;
}

void ubifs_destroy_buds(ubifs_info* c) {
  while (!list_empty(&c->buds)) {
    auto* bud = list_entry(c->buds.next, ubifs_bud, list);
    list_del(&bud->list);
    kfree(bud);
  }
}

}  // namespace zelvo
