// The walk with which a protocol lists its neighbour table in /proc:
// the neighbours bucket by bucket, then (unless asked for neighbours only)
// the proxy entries over their 16 buckets. The table's read lock is held
// from start to stop, so the walk sees one state of the table.
#include <zelvo/bug.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

neigh_seq_state* state_of(seq_file* seq) { return static_cast<neigh_seq_state*>(seq->priv); }

bool listed(neigh_seq_state* st, neighbour* n) {
  if (st->neigh_sub_iter && !st->neigh_sub_iter(st, n, nullptr)) return false;
  return !(st->flags & NEIGH_SEQ_SKIP_NOARP) || n->nud_state != NUD_NOARP;
}

// The first listed neighbour from n on, moving to later buckets.
neighbour* neigh_scan(neigh_seq_state* st, neighbour* n) {
  u32 buckets = 1u << st->nht->hash_shift;
  for (;;) {
    for (; n; n = n->next)
      if (listed(st, n)) return n;
    if (++st->bucket >= buckets) return nullptr;
    n = st->nht->hash_buckets[st->bucket];
  }
}

neighbour* neigh_first(neigh_seq_state* st) {
  st->bucket = 0;
  return neigh_scan(st, st->nht->hash_buckets[0]);
}

pneigh_entry* pneigh_scan(neigh_seq_state* st, pneigh_entry* pn) {
  while (!pn) {
    if (++st->bucket > PNEIGH_HASHMASK) return nullptr;
    pn = st->tbl->phash_buckets[st->bucket];
  }
  return pn;
}

pneigh_entry* pneigh_first(neigh_seq_state* st) {
  st->flags |= NEIGH_SEQ_IS_PNEIGH;
  st->bucket = 0;
  return pneigh_scan(st, st->tbl->phash_buckets[0]);
}

// The entry idx places after the first.
void* get_idx(neigh_seq_state* st, s64 idx) {
  for (neighbour* n = neigh_first(st); n; n = neigh_scan(st, n->next))
    if (idx-- == 0) return n;
  if (st->flags & NEIGH_SEQ_NEIGH_ONLY) return nullptr;
  for (pneigh_entry* pn = pneigh_first(st); pn; pn = pneigh_scan(st, pn->next))
    if (idx-- == 0) return pn;
  return nullptr;
}

}  // namespace

void* neigh_seq_start(seq_file* seq, s64* pos, neigh_table* tbl, u32 neigh_seq_flags) {
  neigh_seq_state* st = state_of(seq);
  st->tbl = tbl;
  st->bucket = 0;
  st->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
  _raw_read_lock_bh(&tbl->lock);
  st->nht = tbl->nht;
  return *pos ? get_idx(st, *pos - 1) : SEQ_START_TOKEN;
}

void* neigh_seq_next(seq_file* seq, void* v, s64* pos) {
  neigh_seq_state* st = state_of(seq);
  void* rc;
  if (v == SEQ_START_TOKEN) {
    rc = neigh_first(st);
    if (!rc && !(st->flags & NEIGH_SEQ_NEIGH_ONLY)) rc = pneigh_first(st);
  } else if (!(st->flags & NEIGH_SEQ_IS_PNEIGH)) {
    rc = neigh_scan(st, static_cast<neighbour*>(v)->next);
    if (!rc && !(st->flags & NEIGH_SEQ_NEIGH_ONLY)) rc = pneigh_first(st);
  } else {
    BUG_ON(st->flags & NEIGH_SEQ_NEIGH_ONLY);
    rc = pneigh_scan(st, static_cast<pneigh_entry*>(v)->next);
  }
  ++*pos;
  return rc;
}

void neigh_seq_stop(seq_file* seq, void*) { _raw_read_unlock_bh(&state_of(seq)->tbl->lock); }

}  // namespace zelvo
