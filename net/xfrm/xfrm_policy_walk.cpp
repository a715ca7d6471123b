// A resumable walk over all policies, for key managers that dump the
// database in parts: the walk's cursor sits in the list of all policies
// between calls, marked dead so that lookups and other walks pass it.
#include "xfrm_policy_tables.h"

#include <zelvo/errno.h>
#include <zelvo/net/xfrm.h>

namespace zelvo {

void xfrm_policy_walk_init(xfrm_policy_walker* walk, u8 type) {
  INIT_LIST_HEAD(&walk->walk.all_link);
  walk->walk.dead = 1;
  walk->type = type;
  walk->seen = 0;
}

namespace {

bool walk_type_valid(u8 type) {
  return type == XFRM_POLICY_TYPE_MAIN || type == XFRM_POLICY_TYPE_SUB || type == XFRM_POLICY_TYPE_ANY;
}

}  // namespace

int xfrm_policy_walk(net*, xfrm_policy_walker* walk, int (*func)(xfrm_policy* pol, int dir, int count, void* data),
                     void* data) {
  if (!walk_type_valid(walk->type)) return -EINVAL;
  list_head* cursor = &walk->walk.all_link;
  // Out of the list after delivering: the walk is over.
  if (list_empty(cursor) && walk->seen) return 0;
  spin_guard_bh g(&xfrm_policy_lock);
  list_head* pos = list_empty(cursor) ? xfrm_spd.all.next : cursor->next;
  for (; pos != &xfrm_spd.all; pos = pos->next) {
    xfrm_policy_walk_entry* entry = list_entry(pos, xfrm_policy_walk_entry, all_link);
    if (entry->dead) continue;  // another walk's cursor, or a policy being freed
    xfrm_policy* pol = container_of(entry, xfrm_policy, walk);
    if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type) continue;
    int err = func(pol, static_cast<int>(pol->index & 7), static_cast<int>(walk->seen), data);
    if (err) {
      // Resume at this policy next time: the cursor goes just before it.
      list_del_init(cursor);
      list_add_tail(cursor, pos);
      return err;
    }
    walk->seen++;
  }
  if (!walk->seen) return -ENOENT;
  list_del_init(cursor);
  return 0;
}

void xfrm_policy_walk_done(xfrm_policy_walker* walk) {
  if (list_empty(&walk->walk.all_link)) return;
  spin_guard_bh g(&xfrm_policy_lock);
  list_del_init(&walk->walk.all_link);
}

}  // namespace zelvo
