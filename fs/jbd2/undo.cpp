// Undo access: a transaction that changes an allocation bitmap keeps a
// copy of it as it was before the transaction touched it. Blocks the
// transaction frees are clear in the live bitmap but still set in the
// copy; an allocator that takes only blocks clear in both never hands out
// a block whose free could still be lost in a crash.
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "jbd2.h"

namespace zelvo {

namespace {

struct jbd2_undo_copy {
  list_head link;  // on t_undo
  buffer_head* bh;
  u8* data;
};

// The copy of bh in t; the caller holds j_state_rwlock.
jbd2_undo_copy* find_copy(jbd2_transaction* t, buffer_head* bh) {
  jbd2_undo_copy* c;
  list_for_each_entry(c, &t->t_undo, link) if (c->bh == bh) return c;
  return nullptr;
}

}  // namespace

int jbd2_journal_get_undo_access(jbd2_journal_handle* h, buffer_head* bh) {
  int err = jbd2_journal_get_write_access(h, bh);
  if (err) return err;
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  write_lock(&j->j_state_rwlock);
  bool have = find_copy(t, bh);
  write_unlock(&j->j_state_rwlock);
  if (have) return 0;
  // Allocated outside the lock; a racing task that copied first wins.
  auto* c = static_cast<jbd2_undo_copy*>(kmalloc(sizeof(jbd2_undo_copy), GFP_NOFS));
  u8* data = static_cast<u8*>(jbd2_alloc(bh->b_size, GFP_NOFS));
  if (!c || !data) {
    printk(KERN_EMERG "%s: No memory for committed data\n", "jbd2_journal_get_undo_access");
    kfree(c);
    jbd2_free(data, bh->b_size);
    return -ENOMEM;
  }
  write_lock(&j->j_state_rwlock);
  if (!find_copy(t, bh)) {
    memcpy(data, bh->b_data, bh->b_size);
    get_bh(bh);
    c->bh = bh;
    c->data = data;
    list_add_tail(&c->link, &t->t_undo);
    c = nullptr;
  }
  write_unlock(&j->j_state_rwlock);
  if (c) {
    kfree(c);
    jbd2_free(data, bh->b_size);
  }
  return 0;
}

const u8* jbd2_journal_committed_data(jbd2_journal_handle* h, buffer_head* bh) {
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  write_lock(&j->j_state_rwlock);
  jbd2_undo_copy* c = find_copy(t, bh);
  write_unlock(&j->j_state_rwlock);
  return c ? c->data : nullptr;
}

void jbd2_undo_release(jbd2_transaction* t) {
  jbd2_journal* j = t->t_owner_journal;
  list_head gone;
  INIT_LIST_HEAD(&gone);
  write_lock(&j->j_state_rwlock);
  list_splice_init(&t->t_undo, &gone);
  write_unlock(&j->j_state_rwlock);
  while (!list_empty(&gone)) {
    auto* c = list_first_entry(&gone, jbd2_undo_copy, link);
    list_del(&c->link);
    jbd2_free(c->data, c->bh->b_size);
    brelse(c->bh);
    kfree(c);
  }
}

}  // namespace zelvo
