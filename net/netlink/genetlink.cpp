// Generic netlink: the family registry, dispatch of commands under one
// mutex, dumps, multicast groups, and the controller family "nlctrl".
#include <zelvo/net_util.h>
#include <zelvo/err.h>
#include <zelvo/panic.h>
#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/genetlink.h>
#include <zelvo/init.h>
#include <zelvo/kmod.h>
#include <zelvo/net_namespace.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr int GENL_FAM_TAB_SIZE = 16;

mutex genl_mutex;
list_head family_ht[GENL_FAM_TAB_SIZE];
u16 id_gen_idx = GENL_MIN_ID;
u32 mc_group_start = 0x1;
u32* mc_groups = &mc_group_start;
u32 mc_groups_longs = 1;
bool registry_ready;

void registry_setup() {
  if (registry_ready) return;
  registry_ready = true;
  mutex_init(&genl_mutex);
  for (auto& h : family_ht) INIT_LIST_HEAD(&h);
}

list_head* genl_family_chain(u32 id) { return &family_ht[id & (GENL_FAM_TAB_SIZE - 1)]; }

genl_family* genl_family_find_byid(u32 id) {
  genl_family* f;
  list_for_each_entry(f, genl_family_chain(id), family_list) {
    if (f->id == id) return f;
  }
  return nullptr;
}

genl_family* genl_family_find_byname(const char* name) {
  for (auto& h : family_ht) {
    genl_family* f;
    list_for_each_entry(f, &h, family_list) {
      if (!strcmp(f->name, name)) return f;
    }
  }
  return nullptr;
}

genl_ops* genl_get_cmd(u8 cmd, genl_family* family) {
  genl_ops* ops;
  list_for_each_entry(ops, &family->ops_list, ops_list) {
    if (ops->cmd == cmd) return ops;
  }
  return nullptr;
}

u16 genl_generate_id() {
  for (int i = 0; i <= static_cast<int>(GENL_MAX_ID - GENL_MIN_ID); ++i) {
    if (!genl_family_find_byid(id_gen_idx)) return id_gen_idx;
    if (++id_gen_idx > GENL_MAX_ID) id_gen_idx = GENL_MIN_ID;
  }
  return 0;
}

genl_family genl_ctrl = {.id = GENL_ID_CTRL, .hdrsize = 0, .name = "nlctrl", .version = 0x2, .maxattr = CTRL_ATTR_MAX, .netnsok = true};

int ctrl_fill_info(genl_family* family, u32 portid, u32 seq, u32 flags, sk_buff* skb, u8 cmd) {
  void* hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, static_cast<int>(flags), cmd);
  if (!hdr) return -1;
  auto* nlh = reinterpret_cast<nlmsghdr*>(static_cast<u8*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN);
  if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
      nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)) ||
      nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) || nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
      nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
    goto nla_put_failure;
  if (!list_empty(&family->ops_list)) {
    nlattr* nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
    if (!nla_ops) goto nla_put_failure;
    int idx = 1;
    genl_ops* ops;
    list_for_each_entry(ops, &family->ops_list, ops_list) {
      nlattr* nest = nla_nest_start(skb, idx++);
      if (!nest) goto nla_put_failure;
      if (nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, ops->flags))
        goto nla_put_failure;
      nla_nest_end(skb, nest);
    }
    nla_nest_end(skb, nla_ops);
  }
  if (!list_empty(&family->mcast_groups)) {
    nlattr* nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
    if (!nla_grps) goto nla_put_failure;
    int idx = 1;
    genl_multicast_group* grp;
    list_for_each_entry(grp, &family->mcast_groups, list) {
      nlattr* nest = nla_nest_start(skb, idx++);
      if (!nest) goto nla_put_failure;
      if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) || nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
        goto nla_put_failure;
      nla_nest_end(skb, nest);
    }
    nla_nest_end(skb, nla_grps);
  }
  return nlmsg_end(skb, nlh);
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(genl_multicast_group* grp, u32 portid, u32 seq, u32 flags, sk_buff* skb, u8 cmd) {
  void* hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, static_cast<int>(flags), cmd);
  if (!hdr) return -1;
  auto* nlh = reinterpret_cast<nlmsghdr*>(static_cast<u8*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN);
  nlattr* nla_grps;
  nlattr* nest;
  if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, grp->family->name) ||
      nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(grp->family->id)))
    goto nla_put_failure;
  nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
  if (!nla_grps) goto nla_put_failure;
  nest = nla_nest_start(skb, 1);
  if (!nest) goto nla_put_failure;
  if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) || nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
    goto nla_put_failure;
  nla_nest_end(skb, nest);
  nla_nest_end(skb, nla_grps);
  return nlmsg_end(skb, nlh);
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

int ctrl_dumpfamily(sk_buff* skb, netlink_callback* cb) {
  int fams_to_skip = cb->args[1];
  int chains_to_skip = cb->args[0];
  int i, n = 0;
  for (i = chains_to_skip; i < GENL_FAM_TAB_SIZE; i++) {
    n = 0;
    genl_family* rt;
    list_for_each_entry(rt, &family_ht[i], family_list) {
      if (++n < fams_to_skip) continue;
      if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb, CTRL_CMD_NEWFAMILY) < 0)
        goto errout;
    }
    fams_to_skip = 0;
  }
errout:
  cb->args[0] = i;
  cb->args[1] = n;
  return static_cast<int>(skb->len);
}

sk_buff* ctrl_build_family_msg(genl_family* family, u32 portid, u32 seq, u8 cmd) {
  sk_buff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE - NLMSG_HDRLEN - 16, GFP_KERNEL);
  if (!skb) return static_cast<sk_buff*>(ERR_PTR(-ENOBUFS));
  int err = ctrl_fill_info(family, portid, seq, 0, skb, cmd);
  if (err < 0) {
    kfree_skb(skb);
    return static_cast<sk_buff*>(ERR_PTR(err));
  }
  return skb;
}

struct ctrl_policy_rows {
  nla_policy p[CTRL_ATTR_MAX + 1];
};

constexpr ctrl_policy_rows make_ctrl_policy() {
  ctrl_policy_rows t{};
  t.p[CTRL_ATTR_FAMILY_ID] = {NLA_U16, 0};
  t.p[CTRL_ATTR_FAMILY_NAME] = {NLA_NUL_STRING, GENL_NAMSIZ - 1};
  return t;
}

constexpr ctrl_policy_rows ctrl_policy_table = make_ctrl_policy();

int ctrl_getfamily(sk_buff* skb, genl_info* info) {
  genl_family* res = nullptr;
  int err = -EINVAL;
  if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
    res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
    err = -ENOENT;
  }
  if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
    const char* name = static_cast<const char*>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
    res = genl_family_find_byname(name);
    if (!res) {
      genl_unlock();
      request_module("net-pf-%d-proto-%d-family-%s", PF_NETLINK, NETLINK_GENERIC, name);
      genl_lock();
      res = genl_family_find_byname(name);
    }
    err = -ENOENT;
  }
  if (!res) return err;
  sk_buff* msg = ctrl_build_family_msg(res, info->snd_portid, info->snd_seq, CTRL_CMD_NEWFAMILY);
  if (IS_ERR(msg)) return static_cast<int>(PTR_ERR(msg));
  return nlmsg_unicast(sock_net(skb->sk)->genl_sock, msg, info->snd_portid);
}

genl_ops genl_ctrl_ops = {
    .cmd = CTRL_CMD_GETFAMILY,
    .policy = ctrl_policy_table.p,
    .doit = ctrl_getfamily,
    .dumpit = ctrl_dumpfamily,
};

genl_multicast_group notify_grp = {.name = "notify"};

void genl_ctrl_event(int event, void* data) {
  if (!init_net.genl_sock) return;
  sk_buff* msg;
  switch (event) {
    case CTRL_CMD_NEWFAMILY:
    case CTRL_CMD_DELFAMILY:
      msg = ctrl_build_family_msg(static_cast<genl_family*>(data), 0, 0, static_cast<u8>(event));
      break;
    case CTRL_CMD_NEWMCAST_GRP:
    case CTRL_CMD_DELMCAST_GRP: {
      msg = nlmsg_new(NLMSG_DEFAULT_SIZE - NLMSG_HDRLEN - 16, GFP_KERNEL);
      if (!msg) return;
      if (ctrl_fill_mcgrp_info(static_cast<genl_multicast_group*>(data), 0, 0, 0, msg, static_cast<u8>(event)) < 0) {
        kfree_skb(msg);
        return;
      }
      break;
    }
    default:
      return;
  }
  if (IS_ERR(msg)) return;
  NETLINK_CB(msg).dst_group = GENL_ID_CTRL;
  netlink_broadcast(init_net.genl_sock, msg, 0, GENL_ID_CTRL, GFP_KERNEL);
}

int genl_rcv_msg(sk_buff* skb, nlmsghdr* nlh) {
  net* n = sock_net(skb->sk);
  genl_family* family = genl_family_find_byid(nlh->nlmsg_type);
  if (!family) return -ENOENT;
  int hdrlen = GENL_HDRLEN + static_cast<int>(family->hdrsize);
  if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen))) return -EINVAL;
  auto* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
  genl_ops* ops = genl_get_cmd(hdr->cmd, family);
  if (!ops) return -EOPNOTSUPP;
  if ((ops->flags & GENL_ADMIN_PERM) && !capable(CAP_NET_ADMIN)) return -EPERM;
  if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP || (nlh->nlmsg_flags & NLM_F_DUMP)) {
    if (!ops->dumpit) return -EOPNOTSUPP;
    genl_unlock();
    nl_dump_request c = {.dump = ops->dumpit, .done = ops->done, .data = nullptr, .module = nullptr, .min_dump_alloc = 0};
    int err = netlink_dump_start(n->genl_sock, skb, nlh, &c);
    genl_lock();
    return err;
  }
  if (!ops->doit) return -EOPNOTSUPP;
  if (family->attrbuf) {
    int err = nlmsg_parse(nlh, hdrlen, family->attrbuf, static_cast<int>(family->maxattr), ops->policy);
    if (err < 0) return err;
  }
  genl_info info = {};
  info.snd_seq = nlh->nlmsg_seq;
  info.snd_portid = NETLINK_CB(skb).portid;
  info.nlhdr = nlh;
  info.genlhdr = hdr;
  info.userhdr = static_cast<u8*>(nlmsg_data(nlh)) + GENL_HDRLEN;
  info.attrs = family->attrbuf;
  if (family->pre_doit) {
    int err = family->pre_doit(ops, skb, &info);
    if (err) return err;
  }
  int err = ops->doit(skb, &info);
  if (family->post_doit) family->post_doit(ops, skb, &info);
  return err;
}

void genl_rcv(sk_buff* skb) {
  genl_lock();
  netlink_rcv_skb(skb, genl_rcv_msg);
  genl_unlock();
}

int genl_pernet_init(net* n) {
  nl_kernel_config cfg = {.groups = 32, .flags = NL_CFG_F_NONROOT_RECV, .input = genl_rcv, .cb_mutex = &genl_mutex, .bind = nullptr};
  n->genl_sock = netlink_kernel_create(n, NETLINK_GENERIC, &cfg);
  if (!n->genl_sock) panic("GENL: Cannot initialize generic netlink\n");
  return 0;
}

void genl_pernet_exit(net* n) {
  netlink_kernel_release(n->genl_sock);
  n->genl_sock = nullptr;
}

pernet_operations genl_pernet_ops = {.init = genl_pernet_init, .exit = genl_pernet_exit};

}  // namespace

void genl_lock() { mutex_lock(&genl_mutex); }
void genl_unlock() { mutex_unlock(&genl_mutex); }

int genl_register_mc_group(genl_family* family, genl_multicast_group* grp) {
  BUG_ON(grp->name[0] == '\0');
  genl_lock();
  u32 id;
  if (grp == &notify_grp) {
    id = GENL_ID_CTRL;
  } else {
    id = 0;
    for (u32 bit = 0; bit < mc_groups_longs * 32; ++bit)
      if (!(mc_groups[bit / 32] & (1u << (bit % 32)))) {
        id = bit;
        break;
      }
    if (!id) id = mc_groups_longs * 32;
  }
  int err = 0;
  if (id >= mc_groups_longs * 32) {
    u32 nlongs = id / 32 + 1;
    auto* new_groups = static_cast<u32*>(kzalloc(nlongs * sizeof(u32), GFP_KERNEL));
    if (!new_groups) {
      err = -ENOMEM;
      goto out;
    }
    memcpy(new_groups, mc_groups, mc_groups_longs * sizeof(u32));
    if (mc_groups != &mc_group_start) kfree(mc_groups);
    mc_groups = new_groups;
    mc_groups_longs = nlongs;
  }
  if (init_net.genl_sock) {
    err = netlink_change_ngroups(init_net.genl_sock, mc_groups_longs * 32);
    if (err) goto out;
  }
  grp->id = id;
  mc_groups[id / 32] |= 1u << (id % 32);
  list_add_tail(&grp->list, &family->mcast_groups);
  grp->family = family;
  genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, grp);
out:
  genl_unlock();
  return err;
}

void genl_unregister_mc_group(genl_family* family, genl_multicast_group* grp) {
  if (grp->family != family) return;
  genl_lock();
  if (init_net.genl_sock) netlink_clear_multicast_users(init_net.genl_sock, grp->id);
  if (grp->id != 1 && grp->id != GENL_ID_CTRL) mc_groups[grp->id / 32] &= ~(1u << (grp->id % 32));
  list_del(&grp->list);
  genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, grp);
  grp->id = 0;
  grp->family = nullptr;
  genl_unlock();
}

int genl_register_ops(genl_family* family, genl_ops* ops) {
  if (!ops->dumpit && !ops->doit) return -EINVAL;
  if (genl_get_cmd(ops->cmd, family)) return -EEXIST;
  if (ops->dumpit) ops->flags |= GENL_CMD_CAP_DUMP;
  if (ops->doit) ops->flags |= GENL_CMD_CAP_DO;
  if (ops->policy) ops->flags |= GENL_CMD_CAP_HASPOL;
  genl_lock();
  list_add_tail(&ops->ops_list, &family->ops_list);
  genl_unlock();
  return 0;
}

int genl_unregister_ops(genl_family* family, genl_ops* ops) {
  genl_lock();
  genl_ops* rc;
  list_for_each_entry(rc, &family->ops_list, ops_list) {
    if (rc == ops) {
      list_del(&ops->ops_list);
      genl_unlock();
      return 0;
    }
  }
  genl_unlock();
  return -ENOENT;
}

int genl_register_family(genl_family* family) {
  registry_setup();
  if (family->id && family->id < GENL_MIN_ID) return -EINVAL;
  if (family->id > GENL_MAX_ID) return -EINVAL;
  INIT_LIST_HEAD(&family->ops_list);
  INIT_LIST_HEAD(&family->mcast_groups);
  genl_lock();
  int err = -EEXIST;
  if (genl_family_find_byname(family->name)) goto errout_locked;
  if (family->id == GENL_ID_GENERATE) {
    u16 newid = genl_generate_id();
    if (!newid) {
      err = -ENOMEM;
      goto errout_locked;
    }
    family->id = newid;
  } else if (genl_family_find_byid(family->id)) {
    goto errout_locked;
  }
  if (family->maxattr) {
    family->attrbuf = static_cast<nlattr**>(kzalloc((family->maxattr + 1) * sizeof(nlattr*), GFP_KERNEL));
    if (!family->attrbuf) {
      err = -ENOMEM;
      goto errout_locked;
    }
  } else {
    family->attrbuf = nullptr;
  }
  list_add_tail(&family->family_list, genl_family_chain(family->id));
  genl_unlock();
  genl_ctrl_event(CTRL_CMD_NEWFAMILY, family);
  return 0;
errout_locked:
  genl_unlock();
  return err;
}

int genl_register_family_with_ops(genl_family* family, genl_ops* ops, size_t n_ops) {
  int err = genl_register_family(family);
  if (err) return err;
  for (size_t i = 0; i < n_ops; ++i) {
    err = genl_register_ops(family, &ops[i]);
    if (err) {
      genl_unregister_family(family);
      return err;
    }
  }
  return 0;
}

int genl_unregister_family(genl_family* family) {
  genl_multicast_group* grp;
  genl_multicast_group* tmp;
  list_for_each_entry_safe(grp, tmp, &family->mcast_groups, list) genl_unregister_mc_group(family, grp);
  genl_lock();
  genl_family* rc;
  list_for_each_entry(rc, genl_family_chain(family->id), family_list) {
    if (family->id != rc->id || strcmp(rc->name, family->name)) continue;
    list_del(&rc->family_list);
    INIT_LIST_HEAD(&family->ops_list);
    genl_unlock();
    kfree(family->attrbuf);
    family->attrbuf = nullptr;
    genl_ctrl_event(CTRL_CMD_DELFAMILY, family);
    return 0;
  }
  genl_unlock();
  return -ENOENT;
}

void* genlmsg_put(sk_buff* skb, u32 portid, u32 seq, const genl_family* family, int flags, u8 cmd) {
  nlmsghdr* nlh = nlmsg_put(skb, portid, seq, static_cast<int>(family->id), GENL_HDRLEN + static_cast<int>(family->hdrsize), flags);
  if (!nlh) return nullptr;
  auto* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
  hdr->cmd = cmd;
  hdr->version = static_cast<u8>(family->version);
  hdr->reserved = 0;
  return reinterpret_cast<u8*>(hdr) + GENL_HDRLEN;
}

int genlmsg_multicast_allns(sk_buff* skb, u32 portid, unsigned int group, gfp_t flags) {
  NETLINK_CB(skb).dst_group = group;
  int err = netlink_broadcast(init_net.genl_sock, skb, portid, group, flags);
  return err > 0 ? 0 : err;
}

void genl_notify(sk_buff* skb, net* n, u32 portid, u32 group, nlmsghdr* nlh, gfp_t flags) {
  int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
  nlmsg_notify(n->genl_sock, skb, portid, group, report, flags);
}

int genl_init() {
  static bool done;
  if (done) return 0;
  done = true;
  registry_setup();
  int err = genl_register_family_with_ops(&genl_ctrl, &genl_ctrl_ops, 1);
  if (err < 0) panic("GENL: Cannot register controller: %d\n", err);
  err = register_pernet_subsys(&genl_pernet_ops);
  if (err) panic("GENL: Cannot register controller: %d\n", err);
  err = genl_register_mc_group(&genl_ctrl, &notify_grp);
  if (err < 0) panic("GENL: Cannot register controller: %d\n", err);
  return 0;
}
subsys_initcall(genl_init);

}  // namespace zelvo
