// The outside face of the neighbour tables: routing-netlink messages that
// list, add and delete entries and proxy entries and read and tune tables,
// notifications of changed entries, and the /proc/net/stat file of a table.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/seq_file.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

#include "neigh_internal.h"

namespace zelvo {

namespace {

inline constexpr int NEIGH_NOTIFY_SIZE = 128;

u32 ticks_since(u32 now, u32 then) { return jiffies_to_clock_t(now - then); }

int neigh_fill_info(sk_buff* skb, neighbour* n, u32 pid, u32 seq, int type, int flags) {
  nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), flags);
  if (!nlh) return -EMSGSIZE;
  auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
  ndm->ndm_family = static_cast<u8>(n->ops ? n->ops->family : n->tbl->family);
  ndm->ndm_pad1 = 0;
  ndm->ndm_pad2 = 0;
  ndm->ndm_flags = n->flags;
  ndm->ndm_type = n->type;
  ndm->ndm_ifindex = n->dev->ifindex;
  if (nla_put(skb, NDA_DST, n->tbl->key_len, n->primary_key) < 0) goto cancel;
  {
    _raw_read_lock_bh(&n->lock);
    ndm->ndm_state = n->nud_state;
    if (n->nud_state & NUD_VALID) {
      u8 ha[sizeof n->ha];
      neigh_ha_snapshot(ha, n, n->dev);
      if (nla_put(skb, NDA_LLADDR, n->dev->addr_len, ha) < 0) {
        _raw_read_unlock_bh(&n->lock);
        goto cancel;
      }
    }
    u32 now = jiffies;
    nda_cacheinfo ci = {ticks_since(now, n->confirmed), ticks_since(now, n->used), ticks_since(now, n->updated),
                        static_cast<u32>(atomic_read(&n->refcnt) - 1)};
    _raw_read_unlock_bh(&n->lock);
    if (nla_put_u32(skb, NDA_PROBES, static_cast<u32>(atomic_read(&n->probes))) < 0 ||
        nla_put(skb, NDA_CACHEINFO, sizeof ci, &ci) < 0)
      goto cancel;
  }
  return nlmsg_end(skb, nlh);
cancel:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

int pneigh_fill_info(sk_buff* skb, pneigh_entry* pn, u32 pid, u32 seq, int type, int flags, neigh_table* tbl) {
  nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), flags);
  if (!nlh) return -EMSGSIZE;
  auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
  memset(ndm, 0, sizeof *ndm);
  ndm->ndm_family = static_cast<u8>(tbl->family);
  ndm->ndm_flags = static_cast<u8>(pn->flags | NTF_PROXY);
  ndm->ndm_type = 1;  // unicast
  ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
  if (nla_put(skb, NDA_DST, tbl->key_len, pn->key) < 0) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  return nlmsg_end(skb, nlh);
}

neigh_table* table_of_family(int family) {
  spin_guard g(&neigh_tbl_lock);
  for (neigh_table* t = neigh_tables; t; t = t->next)
    if (t->family == family) return t;
  return nullptr;
}

// Entries of one table from the stored bucket and index: args[1], args[2].
int neigh_dump_table(neigh_table* tbl, sk_buff* skb, netlink_callback* cb) {
  int rc = static_cast<int>(skb->len);
  u32 s_h = static_cast<u32>(cb->args[1]);
  int s_idx = cb->args[2];
  u32 h;
  int idx = 0;
  _raw_read_lock_bh(&tbl->lock);
  neigh_hash_table* nht = tbl->nht;
  for (h = s_h; h < (1u << nht->hash_shift); h++, s_idx = 0) {
    idx = 0;
    for (neighbour* n = nht->hash_buckets[h]; n; n = n->next, idx++) {
      if (idx < s_idx) continue;
      if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, NLM_F_MULTI) < 0) {
        rc = -1;
        goto out;
      }
    }
  }
out:
  _raw_read_unlock_bh(&tbl->lock);
  cb->args[1] = static_cast<s32>(h);
  cb->args[2] = idx;
  return rc;
}

// Proxy entries of one table from the stored bucket and index: args[3], args[4].
int pneigh_dump_table(neigh_table* tbl, sk_buff* skb, netlink_callback* cb) {
  int rc = static_cast<int>(skb->len);
  u32 s_h = static_cast<u32>(cb->args[3]);
  int s_idx = cb->args[4];
  u32 h;
  int idx = 0;
  _raw_read_lock_bh(&tbl->lock);
  for (h = s_h; h <= PNEIGH_HASHMASK; h++, s_idx = 0) {
    idx = 0;
    for (pneigh_entry* pn = tbl->phash_buckets[h]; pn; pn = pn->next, idx++) {
      if (idx < s_idx) continue;
      if (pneigh_fill_info(skb, pn, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, NLM_F_MULTI,
                           tbl) < 0) {
        rc = -1;
        goto out;
      }
    }
  }
out:
  _raw_read_unlock_bh(&tbl->lock);
  cb->args[3] = static_cast<s32>(h);
  cb->args[4] = idx;
  return rc;
}

int neigh_dump_info(sk_buff* skb, netlink_callback* cb) {
  int family = reinterpret_cast<const rtgenmsg*>(nlmsg_data(cb->nlh))->rtgen_family;
  // Proxy entries are asked for by a full header whose flags are exactly proxy.
  bool proxy = false;
  if (nlmsg_len(cb->nlh) >= static_cast<int>(sizeof(ndmsg)) &&
      static_cast<const ndmsg*>(nlmsg_data(cb->nlh))->ndm_flags == NTF_PROXY)
    proxy = true;
  int s_t = cb->args[0];
  int t = 0;
  spin_lock(&neigh_tbl_lock);
  for (neigh_table* tbl = neigh_tables; tbl; tbl = tbl->next, t++) {
    if (t < s_t || (family && tbl->family != family)) continue;
    if (t > s_t) memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
    int err = proxy ? pneigh_dump_table(tbl, skb, cb) : neigh_dump_table(tbl, skb, cb);
    if (err < 0) break;
  }
  spin_unlock(&neigh_tbl_lock);
  cb->args[0] = t;
  return static_cast<int>(skb->len);
}

// The header, destination and device of an add or delete request.
struct neigh_request {
  ndmsg* ndm;
  nlattr* dst;
  nlattr* lladdr;
  net_device* dev;
  neigh_table* tbl;
};

const nla_policy nda_policy[NDA_MAX + 1] = {};

int parse_neigh_request(sk_buff* skb, nlmsghdr* nlh, neigh_request* r) {
  ASSERT_RTNL();
  if (nlmsg_len(nlh) < static_cast<int>(sizeof(ndmsg))) return -EINVAL;
  nlattr* tb[NDA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nda_policy);
  if (err < 0) return err;
  if (!tb[NDA_DST]) return -EINVAL;
  r->ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
  r->dst = tb[NDA_DST];
  r->lladdr = tb[NDA_LLADDR];
  r->dev = nullptr;
  if (r->ndm->ndm_ifindex) {
    r->dev = __dev_get_by_index(sock_net(skb->sk), r->ndm->ndm_ifindex);
    if (!r->dev) return -ENODEV;
    if (r->lladdr && nla_len(r->lladdr) < r->dev->addr_len) return -EINVAL;
  }
  r->tbl = table_of_family(r->ndm->ndm_family);
  if (!r->tbl) return -EAFNOSUPPORT;
  if (nla_len(r->dst) < r->tbl->key_len) return -EINVAL;
  return 0;
}

int neigh_add(sk_buff* skb, nlmsghdr* nlh, void*) {
  neigh_request r;
  int err = parse_neigh_request(skb, nlh, &r);
  if (err) return err;
  const void* key = nla_data(r.dst);
  if (r.ndm->ndm_flags & NTF_PROXY) {
    pneigh_entry* pn = pneigh_lookup(r.tbl, key, r.dev, true);
    if (!pn) return -ENOBUFS;
    pn->flags = r.ndm->ndm_flags;
    return 0;
  }
  if (!r.dev) return -EINVAL;
  u32 flags = NEIGH_UPDATE_F_ADMIN;
  neighbour* n = neigh_lookup(r.tbl, key, r.dev);
  if (!n) {
    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) return -ENOENT;
    n = __neigh_create(r.tbl, key, r.dev, true);
    if (IS_ERR(n)) return static_cast<int>(PTR_ERR(n));
    flags |= NEIGH_UPDATE_F_OVERRIDE;
  } else {
    if (nlh->nlmsg_flags & NLM_F_EXCL) {
      neigh_release(n);
      return -EEXIST;
    }
    if (nlh->nlmsg_flags & NLM_F_REPLACE) flags |= NEIGH_UPDATE_F_OVERRIDE;
  }
  if (r.ndm->ndm_flags & NTF_USE) {
    n->used = jiffies;
    if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))) __neigh_event_send(n, nullptr);
    err = 0;
  } else {
    err = neigh_update(n, r.lladdr ? static_cast<const u8*>(nla_data(r.lladdr)) : nullptr,
                       static_cast<u8>(r.ndm->ndm_state), flags);
  }
  neigh_release(n);
  return err;
}

int neigh_delete(sk_buff* skb, nlmsghdr* nlh, void*) {
  neigh_request r;
  int err = parse_neigh_request(skb, nlh, &r);
  if (err) return err;
  const void* key = nla_data(r.dst);
  if (r.ndm->ndm_flags & NTF_PROXY) return pneigh_delete(r.tbl, key, r.dev);
  if (!r.dev) return -EINVAL;
  neighbour* n = neigh_lookup(r.tbl, key, r.dev);
  if (!n) return -ENOENT;
  err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
  return err;
}

// ---- Tables ----------------------------------------------------------------

int put_msecs(sk_buff* skb, int type, int jiffies_value) {
  return nla_put_u64(skb, type, jiffies_to_msecs(static_cast<u32>(jiffies_value)));
}

int neightbl_fill_parms(sk_buff* skb, neigh_parms* p) {
  nlattr* nest = nla_nest_start(skb, NDTA_PARMS);
  if (!nest) return -ENOBUFS;
  if ((p->dev && nla_put_u32(skb, NDTPA_IFINDEX, static_cast<u32>(p->dev->ifindex)) < 0) ||
      nla_put_u32(skb, NDTPA_REFCNT, static_cast<u32>(atomic_read(&p->refcnt))) < 0 ||
      nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, static_cast<u32>(p->queue_len_bytes)) < 0 ||
      nla_put_u32(skb, NDTPA_QUEUE_LEN, static_cast<u32>(p->queue_len_bytes / NEIGH_QUEUE_PACKET_BYTES)) < 0 ||
      nla_put_u32(skb, NDTPA_PROXY_QLEN, static_cast<u32>(p->proxy_qlen)) < 0 ||
      nla_put_u32(skb, NDTPA_APP_PROBES, static_cast<u32>(p->app_probes)) < 0 ||
      nla_put_u32(skb, NDTPA_UCAST_PROBES, static_cast<u32>(p->ucast_probes)) < 0 ||
      nla_put_u32(skb, NDTPA_MCAST_PROBES, static_cast<u32>(p->mcast_probes)) < 0 ||
      put_msecs(skb, NDTPA_REACHABLE_TIME, p->reachable_time) < 0 ||
      put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, p->base_reachable_time) < 0 ||
      put_msecs(skb, NDTPA_GC_STALETIME, p->gc_staletime) < 0 ||
      put_msecs(skb, NDTPA_DELAY_PROBE_TIME, p->delay_probe_time) < 0 ||
      put_msecs(skb, NDTPA_RETRANS_TIME, p->retrans_time) < 0 ||
      put_msecs(skb, NDTPA_ANYCAST_DELAY, p->anycast_delay) < 0 ||
      put_msecs(skb, NDTPA_PROXY_DELAY, p->proxy_delay) < 0 || put_msecs(skb, NDTPA_LOCKTIME, p->locktime) < 0) {
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
  }
  return nla_nest_end(skb, nest);
}

int neightbl_fill_info(sk_buff* skb, neigh_table* tbl, u32 pid, u32 seq, int type, int flags) {
  nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
  if (!nlh) return -EMSGSIZE;
  auto* ndtmsg_ = static_cast<ndtmsg*>(nlmsg_data(nlh));
  _raw_read_lock_bh(&tbl->lock);
  ndtmsg_->ndtm_family = static_cast<u8>(tbl->family);
  ndtmsg_->ndtm_pad1 = 0;
  ndtmsg_->ndtm_pad2 = 0;
  u32 now = jiffies;
  neigh_hash_table* nht = tbl->nht;
  ndt_config ndc = {static_cast<u16>(tbl->key_len),
                    static_cast<u16>(tbl->entry_size),
                    static_cast<u32>(atomic_read(&tbl->entries)),
                    jiffies_to_msecs(now - tbl->last_flush),
                    jiffies_to_msecs(now - tbl->last_rand),
                    nht->hash_rnd[0],
                    (1u << nht->hash_shift) - 1,
                    0,
                    tbl->proxy_queue.qlen};
  const neigh_statistics& st = tbl->stats;
  ndt_stats nds = {st.allocs,          st.destroys,         st.hash_grows,       st.res_failed,
                   st.lookups,         st.hits,             st.rcv_probes_mcast, st.rcv_probes_ucast,
                   st.periodic_gc_runs, st.forced_gc_runs};
  if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || put_msecs(skb, NDTA_GC_INTERVAL, tbl->gc_interval) < 0 ||
      nla_put_u32(skb, NDTA_THRESH1, static_cast<u32>(tbl->gc_thresh1)) < 0 ||
      nla_put_u32(skb, NDTA_THRESH2, static_cast<u32>(tbl->gc_thresh2)) < 0 ||
      nla_put_u32(skb, NDTA_THRESH3, static_cast<u32>(tbl->gc_thresh3)) < 0 ||
      nla_put(skb, NDTA_CONFIG, sizeof ndc, &ndc) < 0 || nla_put(skb, NDTA_STATS, sizeof nds, &nds) < 0 ||
      neightbl_fill_parms(skb, &tbl->parms) < 0) {
    _raw_read_unlock_bh(&tbl->lock);
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  _raw_read_unlock_bh(&tbl->lock);
  return nlmsg_end(skb, nlh);
}

int neightbl_fill_param_info(sk_buff* skb, neigh_table* tbl, neigh_parms* p, u32 pid, u32 seq, int type, int flags) {
  nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
  if (!nlh) return -EMSGSIZE;
  auto* m = static_cast<ndtmsg*>(nlmsg_data(nlh));
  _raw_read_lock_bh(&tbl->lock);
  m->ndtm_family = static_cast<u8>(tbl->family);
  m->ndtm_pad1 = 0;
  m->ndtm_pad2 = 0;
  if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, p) < 0) {
    _raw_read_unlock_bh(&tbl->lock);
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  _raw_read_unlock_bh(&tbl->lock);
  return nlmsg_end(skb, nlh);
}

int neightbl_dump_info(sk_buff* skb, netlink_callback* cb) {
  int family = reinterpret_cast<const rtgenmsg*>(nlmsg_data(cb->nlh))->rtgen_family;
  int s_tidx = cb->args[0];
  int s_nidx = cb->args[1];
  int tidx = 0;
  int nidx = 0;
  u32 pid = NETLINK_CB(cb->skb).portid;
  u32 seq = cb->nlh->nlmsg_seq;
  spin_lock(&neigh_tbl_lock);
  for (neigh_table* tbl = neigh_tables; tbl; tbl = tbl->next, tidx++) {
    if (tidx < s_tidx || (family && tbl->family != family)) continue;
    if (neightbl_fill_info(skb, tbl, pid, seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) break;
    nidx = 0;
    bool full = false;
    for (neigh_parms* p = tbl->parms.next; p; p = p->next, nidx++) {
      if (nidx < s_nidx) continue;
      if (neightbl_fill_param_info(skb, tbl, p, pid, seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
        full = true;
        break;
      }
    }
    if (full) break;
    s_nidx = 0;
  }
  spin_unlock(&neigh_tbl_lock);
  cb->args[0] = tidx;
  cb->args[1] = nidx;
  return static_cast<int>(skb->len);
}

const nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
    {}, {NLA_STRING, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {}, {NLA_NESTED, 0}, {}, {NLA_U64, 0},
};

const nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
    {},            {NLA_U32, 0}, {},           {NLA_U64, 0}, {NLA_U64, 0}, {NLA_U64, 0},
    {NLA_U64, 0},  {NLA_U64, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0},
    {NLA_U64, 0},  {NLA_U64, 0}, {NLA_U32, 0}, {NLA_U64, 0}, {NLA_U32, 0},
};

u64 get_u64(const nlattr* a) {
  u64 v;
  memcpy(&v, nla_data(a), sizeof v);
  return v;
}
int msecs_attr(const nlattr* a) { return static_cast<int>(msecs_to_jiffies(static_cast<u32>(get_u64(a)))); }

neigh_parms* lookup_neigh_parms(neigh_table* tbl, int ifindex) {
  if (!ifindex) return &tbl->parms;
  for (neigh_parms* p = tbl->parms.next; p; p = p->next)
    if (p->dev && p->dev->ifindex == ifindex) return p;
  return nullptr;
}

int neightbl_set(sk_buff* skb, nlmsghdr* nlh, void*) {
  if (nlmsg_len(nlh) < static_cast<int>(sizeof(ndtmsg))) return -EINVAL;
  nlattr* tb[NDTA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ndtmsg), tb, NDTA_MAX, nl_neightbl_policy);
  if (err < 0) return err;
  if (!tb[NDTA_NAME]) return -EINVAL;
  int family = static_cast<ndtmsg*>(nlmsg_data(nlh))->ndtm_family;
  neigh_table* tbl = nullptr;
  spin_lock(&neigh_tbl_lock);
  for (neigh_table* t = neigh_tables; t; t = t->next) {
    if (family && t->family != family) continue;
    if (!nla_strcmp(tb[NDTA_NAME], t->id)) {
      tbl = t;
      break;
    }
  }
  spin_unlock(&neigh_tbl_lock);
  if (!tbl) return -ENOENT;
  nlattr* tbp[NDTPA_MAX + 1];
  if (tb[NDTA_PARMS]) {
    err = nla_parse(tbp, NDTPA_MAX, static_cast<const nlattr*>(nla_data(tb[NDTA_PARMS])), nla_len(tb[NDTA_PARMS]),
                    nl_ntbl_parm_policy);
    if (err < 0) return err;
  }
  _raw_write_lock_bh(&tbl->lock);
  if (tb[NDTA_PARMS]) {
    neigh_parms* p = lookup_neigh_parms(tbl, tbp[NDTPA_IFINDEX] ? static_cast<int>(nla_get_u32(tbp[NDTPA_IFINDEX])) : 0);
    if (!p) {
      _raw_write_unlock_bh(&tbl->lock);
      return -ENOENT;
    }
    // In ascending attribute order: a byte count overrides a packet count.
    for (int i = 1; i <= NDTPA_MAX; i++) {
      const nlattr* a = tbp[i];
      if (!a) continue;
      switch (i) {
        case NDTPA_QUEUE_LEN:
        {
          // A packet count past what the byte count can hold saturates.
          u64 bytes = static_cast<u64>(nla_get_u32(a)) * NEIGH_QUEUE_PACKET_BYTES;
          p->queue_len_bytes = bytes > 0x7fffffffu ? 0x7fffffff : static_cast<int>(bytes);
        }
          break;
        case NDTPA_QUEUE_LENBYTES: p->queue_len_bytes = static_cast<int>(nla_get_u32(a)); break;
        case NDTPA_PROXY_QLEN: p->proxy_qlen = static_cast<int>(nla_get_u32(a)); break;
        case NDTPA_APP_PROBES: p->app_probes = static_cast<int>(nla_get_u32(a)); break;
        case NDTPA_UCAST_PROBES: p->ucast_probes = static_cast<int>(nla_get_u32(a)); break;
        case NDTPA_MCAST_PROBES: p->mcast_probes = static_cast<int>(nla_get_u32(a)); break;
        case NDTPA_BASE_REACHABLE_TIME: p->base_reachable_time = msecs_attr(a); break;
        case NDTPA_GC_STALETIME: p->gc_staletime = msecs_attr(a); break;
        case NDTPA_DELAY_PROBE_TIME: p->delay_probe_time = msecs_attr(a); break;
        case NDTPA_RETRANS_TIME: p->retrans_time = msecs_attr(a); break;
        case NDTPA_ANYCAST_DELAY: p->anycast_delay = msecs_attr(a); break;
        case NDTPA_PROXY_DELAY: p->proxy_delay = msecs_attr(a); break;
        case NDTPA_LOCKTIME: p->locktime = msecs_attr(a); break;
        default: break;
      }
    }
  }
  if (tb[NDTA_THRESH1]) tbl->gc_thresh1 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH1]));
  if (tb[NDTA_THRESH2]) tbl->gc_thresh2 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH2]));
  if (tb[NDTA_THRESH3]) tbl->gc_thresh3 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH3]));
  if (tb[NDTA_GC_INTERVAL]) tbl->gc_interval = msecs_attr(tb[NDTA_GC_INTERVAL]);
  _raw_write_unlock_bh(&tbl->lock);
  return 0;
}

// ---- /proc/net/stat/<table> -----------------------------------------------------

int neigh_stat_show(seq_file* seq, void*) {
  auto* tbl = static_cast<neigh_table*>(seq->priv);
  seq_printf(seq,
             "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
             "periodic_gc_runs forced_gc_runs unresolved_discards\n");
  // The counters are kept table-wide: they are shown on the first CPU's line.
  bool first = true;
  int cpu;
  for_each_possible_cpu(cpu) {
    neigh_statistics st = {};
    if (first) st = tbl->stats;
    first = false;
    seq_printf(seq, "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
               static_cast<u32>(atomic_read(&tbl->entries)), static_cast<unsigned long>(st.allocs),
               static_cast<unsigned long>(st.destroys), static_cast<unsigned long>(st.hash_grows),
               static_cast<unsigned long>(st.lookups), static_cast<unsigned long>(st.hits),
               static_cast<unsigned long>(st.res_failed), static_cast<unsigned long>(st.rcv_probes_mcast),
               static_cast<unsigned long>(st.rcv_probes_ucast), static_cast<unsigned long>(st.periodic_gc_runs),
               static_cast<unsigned long>(st.forced_gc_runs), static_cast<unsigned long>(st.unres_discards));
  }
  return 0;
}

int neigh_stat_seq_open(inode* ino, file* f) { return single_open(f, neigh_stat_show, PDE_DATA(ino)); }

const file_operations neigh_stat_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = neigh_stat_seq_open, .release = single_release};

}  // namespace

void __neigh_notify(neighbour* n, int type, int flags) {
  net* nn = dev_net(n->dev);
  int err = -ENOBUFS;
  sk_buff* skb = nlmsg_new(NEIGH_NOTIFY_SIZE - NLMSG_HDRLEN, GFP_ATOMIC);
  if (skb) {
    err = neigh_fill_info(skb, n, 0, 0, type, flags);
    if (err >= 0) {
      rtnl_notify(skb, nn, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(nn, RTNLGRP_NEIGH, err);
}

void neigh_update_notify(neighbour* n) {
  call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
  __neigh_notify(n, RTM_NEWNEIGH, 0);
}

void neigh_stat_proc_create(neigh_table* tbl) {
  if (init_net.proc_net_stat) proc_create_data(tbl->id, 0, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl);
}

void neigh_stat_proc_remove(neigh_table* tbl) {
  if (init_net.proc_net_stat) remove_proc_entry(tbl->id, init_net.proc_net_stat);
}

void neigh_init() {
  static bool done;
  if (done) return;
  done = true;
  rtnl_register(AF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr, nullptr);
  rtnl_register(AF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr, nullptr);
  rtnl_register(AF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr);
  rtnl_register(AF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, nullptr);
  rtnl_register(AF_UNSPEC, RTM_SETNEIGHTBL, neightbl_set, nullptr, nullptr);
}

}  // namespace zelvo
