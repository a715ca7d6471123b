// A sock's own policies: kept in the database under their own directions
// (XFRM_POLICY_MAX + the sock direction) and reached through the sock's two
// slots, which own no reference of their own (the database's stands for
// them).
#include "xfrm_policy_tables.h"

#include <zelvo/errno.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

xfrm_policy* sk_slot(const sock* sk, int dir) { return static_cast<xfrm_policy*>(sk->xfrm_policies[dir]); }

// A copy of a sock policy for a cloned sock, keeping the parent's index,
// linked into the database (whose reference is then the only one); null
// without memory. Cloning happens in softirq context while a connection
// is accepted, so it never sleeps.
xfrm_policy* clone_policy(const xfrm_policy* old, int dir) {
  xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_ATOMIC);
  if (!p) return nullptr;
  p->selector = old->selector;
  p->lifetime_limits = old->lifetime_limits;
  p->lifetime_current = old->lifetime_current;
  p->mark_value = old->mark_value;
  p->mark_mask = old->mark_mask;
  p->priority = old->priority;
  p->action = old->action;
  p->flags = old->flags;
  p->template_count = old->template_count < XFRM_MAX_DEPTH ? old->template_count : XFRM_MAX_DEPTH;
  p->index = old->index;
  p->type = old->type;
  p->family = old->family;
  memcpy(p->templates, old->templates, p->template_count * sizeof(p->templates[0]));
  {
    spin_guard_bh g(&xfrm_policy_lock);
    __xfrm_policy_link(p, XFRM_POLICY_MAX + dir);
  }
  xfrm_pol_put(p);
  return p;
}

}  // namespace

int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* pol) {
  int db_dir = XFRM_POLICY_MAX + dir;
  xfrm_policy* old;
  {
    spin_guard_bh g(&xfrm_policy_lock);
    old = sk_slot(sk, dir);
    sk->xfrm_policies[dir] = pol;
    if (pol) {
      pol->lifetime_current.add_time = get_seconds();
      pol->index = xfrm_gen_index(db_dir);
      __xfrm_policy_link(pol, db_dir);
    }
    if (old) {
      if (pol) xfrm_policy_requeue(old, pol);
      // One deleted meanwhile is already dead and unreferenced by the database.
      old = __xfrm_policy_unlink(old, db_dir);
    }
  }
  if (old) xfrm_policy_kill(old);
  return 0;
}

xfrm_policy* xfrm_sk_policy_lookup(const sock* sk, int dir, const flow_key* fl) {
  spin_guard_bh g(&xfrm_policy_lock);
  xfrm_policy* p = sk_slot(sk, dir);
  if (!p || (sk->sk_mark & p->mark_mask) != p->mark_value || !xfrm_selector_match(&p->selector, fl)) return nullptr;
  xfrm_pol_hold(p);
  return p;
}

int __xfrm_sk_clone_policy(sock* sk) {
  xfrm_policy* parent[2] = {sk_slot(sk, 0), sk_slot(sk, 1)};
  sk->xfrm_policies[0] = sk->xfrm_policies[1] = nullptr;
  for (int dir = 0; dir < 2; ++dir) {
    if (!parent[dir]) continue;
    xfrm_policy* p = clone_policy(parent[dir], dir);
    if (!p) return -ENOMEM;
    sk->xfrm_policies[dir] = p;
  }
  return 0;
}

void xfrm_sk_free_policy(sock* sk) {
  for (int dir = 0; dir < 2; ++dir) {
    xfrm_policy* p = sk_slot(sk, dir);
    if (!p) continue;
    sk->xfrm_policies[dir] = nullptr;
    xfrm_policy_delete(p, XFRM_POLICY_MAX + dir);
  }
}

}  // namespace zelvo
