// Generic netlink: families of small kernel services multiplexed over
// netlink protocol 16, found by name through the controller "nlctrl".
#pragma once

#include <zelvo/list.h>
#include <zelvo/netlink.h>

namespace zelvo {

struct genlmsghdr {
  u8 cmd;
  u8 version;
  u16 reserved;
};
static_assert(sizeof(genlmsghdr) == 4);
inline constexpr int GENL_HDRLEN = NLMSG_ALIGN(sizeof(genlmsghdr));
inline constexpr int GENL_NAMSIZ = 16;
inline constexpr u32 GENL_ID_GENERATE = 0;
inline constexpr u32 GENL_ID_CTRL = NLMSG_MIN_TYPE;
inline constexpr u32 GENL_MIN_ID = NLMSG_MIN_TYPE;
inline constexpr u32 GENL_MAX_ID = 1023;
inline constexpr u32 GENL_ADMIN_PERM = 0x01;
inline constexpr u32 GENL_CMD_CAP_DO = 0x02;
inline constexpr u32 GENL_CMD_CAP_DUMP = 0x04;
inline constexpr u32 GENL_CMD_CAP_HASPOL = 0x08;

// Controller commands and attributes.
enum : u8 {
  CTRL_CMD_UNSPEC,
  CTRL_CMD_NEWFAMILY,
  CTRL_CMD_DELFAMILY,
  CTRL_CMD_GETFAMILY,
  CTRL_CMD_NEWOPS,
  CTRL_CMD_DELOPS,
  CTRL_CMD_GETOPS,
  CTRL_CMD_NEWMCAST_GRP,
  CTRL_CMD_DELMCAST_GRP,
};
enum : int {
  CTRL_ATTR_UNSPEC,
  CTRL_ATTR_FAMILY_ID,
  CTRL_ATTR_FAMILY_NAME,
  CTRL_ATTR_VERSION,
  CTRL_ATTR_HDRSIZE,
  CTRL_ATTR_MAXATTR,
  CTRL_ATTR_OPS,
  CTRL_ATTR_MCAST_GROUPS,
  CTRL_ATTR_MAX = CTRL_ATTR_MCAST_GROUPS,
};
enum : int { CTRL_ATTR_OP_UNSPEC, CTRL_ATTR_OP_ID, CTRL_ATTR_OP_FLAGS };
enum : int { CTRL_ATTR_MCAST_GRP_UNSPEC, CTRL_ATTR_MCAST_GRP_NAME, CTRL_ATTR_MCAST_GRP_ID };

struct genl_family;

struct genl_info {
  u32 snd_seq;
  u32 snd_portid;
  nlmsghdr* nlhdr;
  genlmsghdr* genlhdr;
  void* userhdr;
  nlattr** attrs;
  void* user_ptr[2];
};

struct genl_ops {
  u8 cmd;
  u8 internal_flags;
  u32 flags;
  const nla_policy* policy;
  int (*doit)(sk_buff* skb, genl_info* info);
  int (*dumpit)(sk_buff* skb, netlink_callback* cb);
  int (*done)(netlink_callback* cb);
  list_head ops_list;
};

struct genl_multicast_group {
  genl_family* family;
  list_head list;
  char name[GENL_NAMSIZ];
  u32 id;
};

struct genl_family {
  u32 id;
  u32 hdrsize;
  char name[GENL_NAMSIZ];
  u32 version;
  u32 maxattr;
  bool netnsok;
  int (*pre_doit)(genl_ops* ops, sk_buff* skb, genl_info* info);
  void (*post_doit)(genl_ops* ops, sk_buff* skb, genl_info* info);
  nlattr** attrbuf;
  list_head ops_list;
  list_head family_list;
  list_head mcast_groups;
};

int genl_register_family(genl_family* family);
int genl_register_family_with_ops(genl_family* family, genl_ops* ops, size_t n_ops);
int genl_unregister_family(genl_family* family);
int genl_register_ops(genl_family* family, genl_ops* ops);
int genl_unregister_ops(genl_family* family, genl_ops* ops);
int genl_register_mc_group(genl_family* family, genl_multicast_group* grp);
void genl_unregister_mc_group(genl_family* family, genl_multicast_group* grp);
void* genlmsg_put(sk_buff* skb, u32 portid, u32 seq, const genl_family* family, int flags, u8 cmd);
int genlmsg_multicast_allns(sk_buff* skb, u32 portid, unsigned int group, gfp_t flags);
void genl_notify(sk_buff* skb, net* n, u32 portid, u32 group, nlmsghdr* nlh, gfp_t flags);
void genl_lock();
void genl_unlock();
int genl_init();

}  // namespace zelvo
