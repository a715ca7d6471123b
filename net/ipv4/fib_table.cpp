// The tables of the forwarding information base: prefixes kept longest
// first, so that the first covering prefix is the longest match, with
// their shared route information.
#include <zelvo/errno.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/route.h>
#include <zelvo/netdevice.h>
#include <zelvo/net_util.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

fib_table* tables[2];  // main, local
spinlock fib_lock;

fib_table** slot_of(u32 id) {
  if (id == RT_TABLE_MAIN) return &tables[0];
  if (id == RT_TABLE_LOCAL) return &tables[1];
  return nullptr;
}

void free_alias(fib_alias* fa) {
  fib_info* fi = fa->fa_info;
  if (fi->fib_nh[0].nh_dev) dev_put(fi->fib_nh[0].nh_dev);
  kfree(fi);
  kfree(fa);
}

bool same_route(const fib_alias* fa, const fib_config* cfg) {
  const fib_info* fi = fa->fa_info;
  return fa->fa_dst == cfg->fc_dst && fa->fa_dst_len == cfg->fc_dst_len && fa->fa_tos == cfg->fc_tos &&
         fi->fib_priority == cfg->fc_priority;
}

}  // namespace

fib_table* fib_get_table(net*, u32 id) {
  if (id == RT_TABLE_UNSPEC) id = RT_TABLE_MAIN;
  fib_table** slot = slot_of(id);
  return slot ? *slot : nullptr;
}

fib_table* fib_new_table(net* n, u32 id) {
  if (id == RT_TABLE_UNSPEC) id = RT_TABLE_MAIN;
  fib_table** slot = slot_of(id);
  if (!slot) return nullptr;
  if (*slot) return *slot;
  auto* tb = static_cast<fib_table*>(kzalloc(sizeof(fib_table), GFP_KERNEL));
  if (!tb) return nullptr;
  tb->tb_id = id;
  INIT_LIST_HEAD(&tb->tb_routes);
  (void)n;
  *slot = tb;
  return tb;
}

int fib_table_lookup(fib_table* tb, const flow_key* flp, fib_result* res, int) {
  spin_guard_bh g(&fib_lock);
  fib_alias* fa;
  list_for_each_entry(fa, &tb->tb_routes, fa_list) {
    if ((flp->daddr ^ fa->fa_dst) & inet_make_mask(fa->fa_dst_len)) continue;
    if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos) continue;
    fib_info* fi = fa->fa_info;
    if (fi->fib_scope < flp->flowi4_scope) continue;
    const fib_nh* nh = &fi->fib_nh[0];
    if (nh->nh_flags & RTNH_F_DEAD) continue;
    if (flp->flowi4_oif && nh->nh_dev && flp->flowi4_oif != nh->nh_dev->ifindex) continue;
    switch (fa->fa_type) {
      case RTN_UNREACHABLE:
        return -EHOSTUNREACH;
      case RTN_PROHIBIT:
        return -EACCES;
      case RTN_BLACKHOLE:
        return -EINVAL;
      default:
        break;
    }
    res->prefixlen = fa->fa_dst_len;
    res->type = fa->fa_type;
    res->scope = fi->fib_scope;
    res->fi = fi;
    res->table = tb;
    return 0;
  }
  return -EAGAIN;
}

int fib_table_insert(fib_table* tb, fib_config* cfg) {
  if (cfg->fc_dst_len > 32) return -EINVAL;
  if (cfg->fc_dst & ~inet_make_mask(cfg->fc_dst_len)) return -EINVAL;
  if (cfg->fc_type > RTN_MAX) return -EINVAL;
  net_device* dev = nullptr;
  if (cfg->fc_oif) {
    dev = dev_get_by_index(cfg->fc_nlinfo_net, cfg->fc_oif);
    if (!dev) return -ENODEV;
  }
  auto* fa = static_cast<fib_alias*>(kzalloc(sizeof(fib_alias), GFP_KERNEL));
  auto* fi = static_cast<fib_info*>(kzalloc(sizeof(fib_info), GFP_KERNEL));
  if (!fa || !fi) {
    kfree(fa);
    kfree(fi);
    if (dev) dev_put(dev);
    return -ENOBUFS;
  }
  fa->fa_dst = cfg->fc_dst;
  fa->fa_dst_len = cfg->fc_dst_len;
  fa->fa_tos = cfg->fc_tos;
  fa->fa_type = cfg->fc_type;
  fa->fa_info = fi;
  atomic_set(&fi->fib_clntref, 1);
  fi->fib_protocol = cfg->fc_protocol;
  fi->fib_scope = cfg->fc_scope;
  fi->fib_type = cfg->fc_type;
  fi->fib_prefsrc = cfg->fc_prefsrc;
  fi->fib_priority = cfg->fc_priority;
  fi->fib_flags = cfg->fc_flags;
  fi->fib_nh[0].nh_dev = dev;
  fi->fib_nh[0].nh_oif = cfg->fc_oif;
  fi->fib_nh[0].nh_gw = cfg->fc_gw;
  fi->fib_nh[0].nh_scope = cfg->fc_gw ? RT_SCOPE_LINK : RT_SCOPE_HOST;

  spin_guard_bh g(&fib_lock);
  fib_alias* pos;
  list_for_each_entry(pos, &tb->tb_routes, fa_list) {
    if (same_route(pos, cfg)) {
      if ((cfg->fc_nlflags & 0x200) || !(cfg->fc_nlflags & 0x100)) {
        free_alias(fa);
        return -EEXIST;
      }
      // Replace: the new route takes the old one's place.
      list_add_tail(&fa->fa_list, &pos->fa_list);
      list_del(&pos->fa_list);
      free_alias(pos);
      return 0;
    }
  }
  list_for_each_entry(pos, &tb->tb_routes, fa_list) {
    if (pos->fa_dst_len < fa->fa_dst_len) break;
    if (pos->fa_dst_len == fa->fa_dst_len && pos->fa_info->fib_priority > fi->fib_priority) break;
  }
  list_add_tail(&fa->fa_list, &pos->fa_list);
  if (!fa->fa_dst_len) tb->tb_num_default++;
  return 0;
}

int fib_table_delete(fib_table* tb, fib_config* cfg) {
  if (cfg->fc_dst_len > 32) return -EINVAL;
  spin_guard_bh g(&fib_lock);
  fib_alias* fa;
  list_for_each_entry(fa, &tb->tb_routes, fa_list) {
    fib_info* fi = fa->fa_info;
    if (fa->fa_dst != cfg->fc_dst || fa->fa_dst_len != cfg->fc_dst_len) continue;
    if (cfg->fc_tos && fa->fa_tos != cfg->fc_tos) continue;
    if (cfg->fc_type && fa->fa_type != cfg->fc_type) continue;
    if (cfg->fc_scope != RT_SCOPE_NOWHERE && cfg->fc_scope && fi->fib_scope != cfg->fc_scope) continue;
    if (cfg->fc_prefsrc && fi->fib_prefsrc != cfg->fc_prefsrc) continue;
    if (cfg->fc_protocol && fi->fib_protocol != cfg->fc_protocol) continue;
    if (cfg->fc_oif && (!fi->fib_nh[0].nh_dev || fi->fib_nh[0].nh_dev->ifindex != cfg->fc_oif)) continue;
    if (cfg->fc_gw && fi->fib_nh[0].nh_gw != cfg->fc_gw) continue;
    if (cfg->fc_priority && fi->fib_priority != cfg->fc_priority) continue;
    list_del(&fa->fa_list);
    if (!fa->fa_dst_len) tb->tb_num_default--;
    free_alias(fa);
    return 0;
  }
  return -ESRCH;
}

int fib_table_flush_dev(fib_table* tb, net_device* dev) {
  int found = 0;
  spin_guard_bh g(&fib_lock);
  fib_alias* fa;
  fib_alias* tmp;
  list_for_each_entry_safe(fa, tmp, &tb->tb_routes, fa_list) {
    if (fa->fa_info->fib_nh[0].nh_dev != dev) continue;
    list_del(&fa->fa_list);
    if (!fa->fa_dst_len) tb->tb_num_default--;
    free_alias(fa);
    ++found;
  }
  return found;
}

}  // namespace zelvo
