// The choice among several default routes of equal standing: the route
// found first is kept while its gateway's ARP entry says it is reachable;
// otherwise the next one whose gateway looks alive takes over, and the
// table remembers which one it chose so that the choice moves on from a
// gateway that stopped answering instead of flapping back to it.
#include <zelvo/net/arp.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/net/route.h>
#include <zelvo/rculist.h>

namespace zelvo {

namespace {

// Whether fi's gateway must be passed over. Reachable is alive; any other
// valid state is alive too unless fi was the choice last time (dflt). A
// passed-over gateway with a valid entry, or the first one after the last
// choice, is remembered as the last resort.
bool fib_detect_death(fib_info* fi, int order, fib_info** last_resort, int* last_idx, int dflt) {
  u8 state = NUD_NONE;
  const fib_nh* nh = &fi->fib_nh[0];
  if (neighbour* n = neigh_lookup(&arp_tbl, &nh->nh_gw, nh->nh_dev)) {
    state = n->nud_state;
    neigh_release(n);
  }
  if (state == NUD_REACHABLE) return false;
  if ((state & NUD_VALID) && order != dflt) return false;
  if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
    *last_resort = fi;
    *last_idx = order;
  }
  return true;
}

bool is_link_gateway(const fib_info* fi) { return fi->fib_nh[0].nh_gw && fi->fib_nh[0].nh_scope == RT_SCOPE_LINK; }

}  // namespace

void fib_select_default(fib_result* res) {
  fib_table* tb = res->table;
  fib_info* fi = nullptr;
  fib_info* last_resort = nullptr;
  int order = -1, last_idx = -1;
  fib_alias* fa;
  list_for_each_entry_rcu(fa, res->fa_head, fa_list) {
    fib_info* next_fi = fa->fa_info;
    if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST) continue;
    if (next_fi->fib_priority > res->fi->fib_priority) break;
    if (!is_link_gateway(next_fi)) continue;
    fa->fa_state |= FA_S_ACCESSED;
    if (!fi) {
      if (next_fi != res->fi) break;
    } else if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
      res->fi = fi;
      tb->tb_default = order;
      return;
    }
    fi = next_fi;
    order++;
  }
  if (order <= 0 || !fi) {
    tb->tb_default = -1;
    return;
  }
  if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
    res->fi = fi;
    tb->tb_default = order;
    return;
  }
  if (last_idx >= 0) res->fi = last_resort;
  tb->tb_default = last_idx;
}

}  // namespace zelvo
