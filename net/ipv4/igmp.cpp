// IGMP versions 1 to 3, host side: the groups each device has joined, the
// reports that announce them (unsolicited after a join, in answer to
// queries), the leave messages and IGMPv3 state-change records that
// withdraw them, the device's start and stop, and /proc/net/igmp and
// /proc/net/mcfilter.
//
// The source filters themselves are kept by igmp_filter.cpp; IGMPv3
// records here list the sources that filter state selects.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/random.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/seq_file.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32 now() { return static_cast<u32>(jiffies); }

bool querier_present(u32 until) { return until && static_cast<s32>(until - now()) > 0; }

}  // namespace

int igmp_version(const in_device* d) {
  int forced = ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_FORCE_IGMP_VERSION);
  int own = IN_DEV_CONF_GET(d, IPV4_DEVCONF_FORCE_IGMP_VERSION);
  if (forced == 1 || own == 1 || querier_present(d->v1_querier_until)) return 1;
  if (forced == 2 || own == 2 || querier_present(d->v2_querier_until)) return 2;
  return 3;
}

u8 igmp_robustness(const in_device* d) { return d->robustness ? d->robustness : 2; }

namespace {

constexpr u32 IGMP_UNSOLICITED_INTERVAL = 10000;  // also between state-change retransmissions
constexpr u32 IGMP_INITIAL_REPORT_DELAY = 1;
constexpr u32 IGMP_V1_QUERY_RESPONSE = 10000;
constexpr u32 IGMP_QUERIER_PRESENT = 400000;
constexpr u32 IGMP_RESPONSE_UNIT = 100;  // jiffies per unit of the maximum response code
constexpr u8 IGMP_ROBUSTNESS = 2;
constexpr u32 IGMP_HDR_LEN = 8;
constexpr u32 IGMPV3_QUERY_LEN = 12;
constexpr u32 IGMPV3_GREC_LEN = 8;
constexpr u32 IP_RA_HDR_LEN = 24;  // IPv4 header with the Router Alert option


void ip_ma_put(mc_group* im) {
  if (atomic_dec_return(&im->refcount)) return;
  in_dev_put(im->in_dev);
  call_rcu(&im->rcu, [](rcu_head* head) { kfree(container_of(head, mc_group, rcu)); });
}

// ---- Packets ----------------------------------------------------------------------------

// An IGMP packet for dst through the device: the IPv4 header with Router
// Alert, room for len bytes of IGMP after it. Null without route or memory.
sk_buff* igmp_alloc(in_device* d, u32 dst, u32 len) {
  net_device* dev = d->dev;
  flow_key fl4;
  flowi4_init_output(&fl4, dev->ifindex, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_IGMP, 0, dst, 0, 0, 0);
  ipv4_route* rt = ip_route_output_key(dev_net(dev), &fl4);
  if (IS_ERR(rt)) return nullptr;
  const int room = static_cast<int>(ll_reserved_space(dev)) + dev->needed_tailroom;
  sk_buff* skb = alloc_skb(IP_RA_HDR_LEN + len + static_cast<u32>(room), GFP_ATOMIC | __GFP_NOWARN);
  if (!skb) {
    ip_rt_put(rt);
    return nullptr;
  }
  skb_dst_set(skb, &rt->dst);
  skb->dev = dev;
  skb_reserve(skb, static_cast<int>(ll_reserved_space(dev)));
  skb_reset_network_header(skb);
  auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, IP_RA_HDR_LEN));
  iph->ihl_version = 0x46;
  iph->tos = 0xC0;
  iph->id = 0;
  iph->frag_off = cpu_to_be16(IP_DF);
  iph->ttl = 1;
  iph->protocol = IPPROTO_IGMP;
  iph->saddr = fl4.saddr;
  iph->daddr = dst;
  u8* ra = reinterpret_cast<u8*>(iph + 1);
  ra[0] = IPOPT_RA;
  ra[1] = 4;
  ra[2] = ra[3] = 0;
  skb->transport_header = static_cast<u16>(skb->tail - skb->head);
  return skb;
}

u8* igmp_part(sk_buff* skb) { return skb_transport_header(skb); }
u32 igmp_len(const sk_buff* skb) { return skb->len - IP_RA_HDR_LEN; }

void igmp_checksum(sk_buff* skb) {
  u8* h = igmp_part(skb);
  h[2] = h[3] = 0;
  u16 sum = csum_fold(csum_partial(h, static_cast<int>(igmp_len(skb)), 0));
  memcpy(h + 2, &sum, 2);
}

void put_be16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
u16 get_be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// A version 1 or 2 report, or a leave message.
int igmp_send_v12(in_device* d, u32 group, u8 type) {
  u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
  sk_buff* skb = igmp_alloc(d, dst, IGMP_HDR_LEN);
  if (!skb) return -1;
  u8* h = skb_put(skb, IGMP_HDR_LEN);
  h[0] = type;
  h[1] = 0;
  memcpy(h + 4, &group, 4);
  igmp_checksum(skb);
  return ip_local_out(skb);
}

// IGMPv3 reports: records are appended to a packet of at most the
// device's MTU; a full packet is sent and a new one begun.
struct v3_report {
  in_device* d;
  sk_buff* skb = nullptr;
  u32 limit = 0;
  u32 records = 0;

  bool begin() {
    u32 size = d->dev->mtu;
    for (; size >= 256; size /= 2) {
      skb = igmp_alloc(d, IGMPV3_ALL_MCR, size - IP_RA_HDR_LEN);
      if (skb) break;
    }
    if (!skb) return false;
    limit = size;
    records = 0;
    u8* h = skb_put(skb, IGMP_HDR_LEN);
    memset(h, 0, IGMP_HDR_LEN);
    h[0] = IGMPV3_HOST_MEMBERSHIP_REPORT;
    return true;
  }
  u32 room() const { return skb ? limit - skb->len : 0; }
  void send() {
    if (!skb) return;
    put_be16(igmp_part(skb) + 6, static_cast<u16>(records));
    igmp_checksum(skb);
    ip_local_out(skb);
    skb = nullptr;
  }
  // Appends a record header with no sources yet; null without a packet.
  u8* add_grhead(u32 group, u8 type) {
    if (!skb && !begin()) return nullptr;
    u8* r = skb_put(skb, IGMPV3_GREC_LEN);
    r[0] = type;
    r[1] = 0;
    put_be16(r + 2, 0);
    memcpy(r + 4, &group, 4);
    records++;
    return r;
  }
  void add_source(u32 addr) { memcpy(skb_put(skb, 4), &addr, 4); }
};

bool is_query_type(u8 type) { return type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE; }
bool is_truncating_type(u8 type) { return type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE; }

// Whether a record of this type lists the source.
bool is_in(const mc_group* im, const mc_source* s, u8 type, bool gdeleted, bool sdeleted) {
  const u32 excluders = im->mode_counts[MCAST_EXCLUDE];
  switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
      if (gdeleted || sdeleted) return false;
      if (im->gs_query && !s->gs_response) return false;
      if (im->filter_mode == MCAST_INCLUDE) return true;
      if (s->counts[MCAST_INCLUDE]) return type == IGMPV3_MODE_IS_INCLUDE;
      return s->counts[MCAST_EXCLUDE] == excluders;
    case IGMPV3_CHANGE_TO_INCLUDE:
      return !gdeleted && !sdeleted && s->counts[MCAST_INCLUDE];
    case IGMPV3_CHANGE_TO_EXCLUDE:
      if (gdeleted || sdeleted || !excluders || s->counts[MCAST_INCLUDE]) return false;
      return s->counts[MCAST_EXCLUDE] == excluders;
    case IGMPV3_ALLOW_NEW_SOURCES:
      if (gdeleted || !s->change_count) return false;
      return (im->filter_mode == MCAST_INCLUDE) != sdeleted;
    case IGMPV3_BLOCK_OLD_SOURCES:
      if (im->filter_mode == MCAST_INCLUDE) return gdeleted || (s->change_count && sdeleted);
      return s->change_count && !gdeleted && !sdeleted;
    default:
      return false;
  }
}

u32 count_selected(const mc_group* im, u8 type, bool gdeleted, bool sdeleted) {
  u32 n = 0;
  for (const mc_source* s = im->sources; s; s = s->next) n += is_in(im, s, type, gdeleted, sdeleted);
  return n;
}

// Appends the record of one group (called with its lock held). A record
// whose sources overflow the packet continues in the next packet, except
// the EXCLUDE-mode types, which are cut.
void add_grec(v3_report& rep, mc_group* im, u8 type, bool gdeleted, bool sdeleted) {
  if (im->group == IGMP_ALL_HOSTS) return;
  const bool isquery = is_query_type(type), truncate = is_truncating_type(type);
  mc_source** list = sdeleted ? &im->deleted_sources : &im->sources;
  bool added = false;
  if (*list) {
    if (truncate && rep.skb && rep.records &&
        rep.room() < IGMPV3_GREC_LEN + 4 * count_selected(im, type, gdeleted, sdeleted))
      rep.send();
    u8* grec = nullptr;
    u16 scount = 0;
    for (mc_source** pp = list; *pp;) {
      mc_source* s = *pp;
      if (!is_in(im, s, type, gdeleted, sdeleted)) {
        pp = &s->next;
        continue;
      }
      if (isquery) s->gs_response = 0;
      if (rep.room() < 4 + (grec ? 0 : IGMPV3_GREC_LEN)) {
        if (truncate && grec) break;
        if (grec) put_be16(grec + 2, scount);
        rep.send();
        grec = nullptr;
      }
      if (!grec) {
        grec = rep.add_grhead(im->group, type);
        if (!grec) return;
        scount = 0;
      }
      rep.add_source(s->addr);
      scount++;
      added = true;
      if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && s->change_count &&
          --s->change_count == 0 && (gdeleted || sdeleted)) {
        *pp = s->next;
        kfree(s);
        continue;
      }
      pp = &s->next;
    }
    if (grec) put_be16(grec + 2, scount);
  }
  if (!added) {
    if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) return;
    if (im->change_count || isquery) {
      if (rep.skb && rep.room() < IGMPV3_GREC_LEN) rep.send();
      rep.add_grhead(im->group, type);
    }
  }
  if (isquery) im->gs_query = 0;
}

u8 current_state_type(const mc_group* im) {
  return im->mode_counts[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
}

// The current state of one group, or of every group but all-hosts.
void igmpv3_send_report(in_device* d, mc_group* only) {
  v3_report rep{d};
  for (mc_group* im = only ? only : d->mc_list; im; im = only ? nullptr : im->next) {
    spin_lock_bh(&im->lock);
    add_grec(rep, im, current_state_type(im), false, false);
    spin_unlock_bh(&im->lock);
  }
  rep.send();
}

int igmp_send_report(in_device* d, mc_group* im, u8 type) {
  if (type == IGMPV3_HOST_MEMBERSHIP_REPORT) {
    igmpv3_send_report(d, im);
    return 0;
  }
  return igmp_send_v12(d, im->group, type);
}

u8 report_type(const in_device* d) {
  switch (igmp_version(d)) {
    case 1:
      return IGMP_HOST_MEMBERSHIP_REPORT;
    case 2:
      return IGMPV2_HOST_MEMBERSHIP_REPORT;
    default:
      return IGMPV3_HOST_MEMBERSHIP_REPORT;
  }
}

// ---- Timers -----------------------------------------------------------------------------

void igmp_start_timer(mc_group* im, u32 range) {
  im->timer_running = 1;
  u32 delay = prandom_u32() % range + 2;
  if (!mod_timer(&im->timer, now() + delay)) atomic_inc(&im->refcount);
}

// Called with the group's lock held.
void igmp_stop_timer(mc_group* im) {
  if (del_timer(&im->timer)) atomic_dec_return(&im->refcount);
  im->timer_running = 0;
  im->reporter = 0;
  im->unsolicited_left = 0;
}

void igmp_timer_expire(unsigned long data) {
  auto* im = reinterpret_cast<mc_group*>(data);
  in_device* d = im->in_dev;
  spin_lock(&im->lock);
  im->timer_running = 0;
  if (im->unsolicited_left) {
    im->unsolicited_left--;
    igmp_start_timer(im, IGMP_UNSOLICITED_INTERVAL);
  }
  im->reporter = 1;
  spin_unlock(&im->lock);
  igmp_send_report(d, im, report_type(d));
  ip_ma_put(im);
}

void free_sources(mc_source* s) {
  while (s) {
    mc_source* next = s->next;
    kfree(s);
    s = next;
  }
}

// A group left in IGMPv3 is still reported: CHANGE_TO_INCLUDE {} when it
// excluded, BLOCK_OLD_SOURCES for what it included (its sources move here).
void igmpv3_add_delrec(in_device* d, mc_group* im) {
  auto* pmc = static_cast<mc_group*>(kzalloc(sizeof(mc_group), GFP_KERNEL));
  if (!pmc) return;
  spin_lock_init(&pmc->lock);
  spin_lock_bh(&im->lock);
  pmc->in_dev = d;
  in_dev_hold(d);
  pmc->group = im->group;
  pmc->change_count = igmp_robustness(d);
  pmc->filter_mode = im->filter_mode;
  if (pmc->filter_mode == MCAST_INCLUDE) {
    pmc->sources = im->sources;
    pmc->deleted_sources = im->deleted_sources;
    im->sources = im->deleted_sources = nullptr;
    for (mc_source* s = pmc->sources; s; s = s->next) s->change_count = pmc->change_count;
  }
  spin_unlock_bh(&im->lock);
  spin_lock_bh(&d->mc_deleted_lock);
  pmc->next = d->mc_deleted;
  d->mc_deleted = pmc;
  spin_unlock_bh(&d->mc_deleted_lock);
}

void free_delrec(mc_group* pmc) {
  free_sources(pmc->sources);
  free_sources(pmc->deleted_sources);
  in_dev_put(pmc->in_dev);
  kfree(pmc);
}

// A group joined again is no longer reported as left.
void igmpv3_del_delrec(in_device* d, u32 group) {
  mc_group* found = nullptr;
  spin_lock_bh(&d->mc_deleted_lock);
  for (mc_group** pp = &d->mc_deleted; *pp; pp = &(*pp)->next) {
    if ((*pp)->group != group) continue;
    found = *pp;
    *pp = found->next;
    break;
  }
  spin_unlock_bh(&d->mc_deleted_lock);
  if (found) free_delrec(found);
}

void igmpv3_clear_delrec(in_device* d) {
  spin_lock_bh(&d->mc_deleted_lock);
  mc_group* list = d->mc_deleted;
  d->mc_deleted = nullptr;
  spin_unlock_bh(&d->mc_deleted_lock);
  while (list) {
    mc_group* next = list->next;
    free_delrec(list);
    list = next;
  }
  rcu_read_lock();
  for (mc_group* im = d->mc_list; im; im = im->next) {
    spin_lock_bh(&im->lock);
    free_sources(im->deleted_sources);
    im->deleted_sources = nullptr;
    spin_unlock_bh(&im->lock);
  }
  rcu_read_unlock();
}

void igmp_ifc_start_timer(in_device* d, u32 range) {
  u32 delay = prandom_u32() % range + 2;
  if (!mod_timer(&d->change_report_timer, now() + delay)) in_dev_hold(d);
}

}  // namespace

void igmp_ifc_event(in_device* d) {
  if (igmp_version(d) != 3) return;
  d->change_report_count = igmp_robustness(d);
  igmp_ifc_start_timer(d, IGMP_INITIAL_REPORT_DELAY);
}

namespace {

// Frees the sources of a deleted group whose reports are all sent.
void drop_reported_sources(mc_source** list) {
  for (mc_source** pp = list; *pp;) {
    mc_source* s = *pp;
    if (s->change_count) {
      pp = &s->next;
      continue;
    }
    *pp = s->next;
    kfree(s);
  }
}

// The state-change records still owed: left groups, then changed ones.
void igmp_ifc_timer_expire(unsigned long data) {
  auto* d = reinterpret_cast<in_device*>(data);
  v3_report rep{d};
  mc_group* dead = nullptr;
  spin_lock_bh(&d->mc_deleted_lock);
  for (mc_group** pp = &d->mc_deleted; *pp;) {
    mc_group* pmc = *pp;
    if (pmc->filter_mode == MCAST_INCLUDE) {
      add_grec(rep, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
      add_grec(rep, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
    }
    if (pmc->change_count) {
      if (pmc->filter_mode == MCAST_EXCLUDE) add_grec(rep, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
      if (--pmc->change_count == 0) {
        drop_reported_sources(&pmc->sources);
        drop_reported_sources(&pmc->deleted_sources);
      }
    }
    if (!pmc->change_count && !pmc->sources && !pmc->deleted_sources) {
      *pp = pmc->next;
      pmc->next = dead;
      dead = pmc;
    } else {
      pp = &pmc->next;
    }
  }
  spin_unlock_bh(&d->mc_deleted_lock);
  for (mc_group* im = d->mc_list; im; im = im->next) {
    spin_lock_bh(&im->lock);
    const bool excluding = im->mode_counts[MCAST_EXCLUDE] != 0;
    add_grec(rep, im, excluding ? IGMPV3_BLOCK_OLD_SOURCES : IGMPV3_ALLOW_NEW_SOURCES, false, false);
    add_grec(rep, im, excluding ? IGMPV3_ALLOW_NEW_SOURCES : IGMPV3_BLOCK_OLD_SOURCES, false, true);
    if (im->change_count) {
      add_grec(rep, im, im->filter_mode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE, false,
               false);
      im->change_count--;
    }
    spin_unlock_bh(&im->lock);
  }
  rep.send();
  while (dead) {
    mc_group* next = dead->next;
    free_delrec(dead);
    dead = next;
  }
  if (d->change_report_count) {
    d->change_report_count--;
    igmp_ifc_start_timer(d, IGMP_UNSOLICITED_INTERVAL);
  }
  in_dev_put(d);
}

void igmp_gq_timer_expire(unsigned long data) {
  auto* d = reinterpret_cast<in_device*>(data);
  d->general_query_pending = 0;
  igmpv3_send_report(d, nullptr);
  in_dev_put(d);
}

void stop_device_timers(in_device* d) {
  d->change_report_count = 0;
  if (del_timer(&d->change_report_timer)) in_dev_put(d);
  d->general_query_pending = 0;
  if (del_timer(&d->general_query_timer)) in_dev_put(d);
}

// ---- Groups -----------------------------------------------------------------------------

void igmp_group_added(mc_group* im) {
  in_device* d = im->in_dev;
  if (!im->loaded) {
    im->loaded = 1;
    u8 haddr[MAX_ADDR_LEN];
    if (arp_mc_map(im->group, haddr, d->dev, 0) == 0) dev_mc_add(d->dev, haddr);
  }
  if (im->group == IGMP_ALL_HOSTS || d->dead) return;
  if (igmp_version(d) != 3) {
    spin_lock_bh(&im->lock);
    igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
    spin_unlock_bh(&im->lock);
    return;
  }
  im->change_count = igmp_robustness(d);
  igmp_ifc_event(d);
}

void igmp_group_dropped(mc_group* im) {
  in_device* d = im->in_dev;
  if (im->loaded) {
    im->loaded = 0;
    u8 haddr[MAX_ADDR_LEN];
    if (arp_mc_map(im->group, haddr, d->dev, 0) == 0) dev_mc_del(d->dev, haddr);
  }
  if (im->group == IGMP_ALL_HOSTS) return;
  spin_lock_bh(&im->lock);
  bool reporter = im->reporter;
  igmp_stop_timer(im);
  spin_unlock_bh(&im->lock);
  if (d->dead) return;
  switch (igmp_version(d)) {
    case 1:
      return;
    case 2:
      if (reporter) igmp_send_v12(d, im->group, IGMP_HOST_LEAVE_MESSAGE);
      return;
    default:
      igmpv3_add_delrec(d, im);
      igmp_ifc_event(d);
  }
}

mc_group* find_group(in_device* d, u32 group) {
  for (mc_group* im = d->mc_list; im; im = im->next)
    if (im->group == group) return im;
  return nullptr;
}

void unlink_group(in_device* d, mc_group* im) {
  for (mc_group** pp = &d->mc_list; *pp; pp = &(*pp)->next) {
    if (*pp != im) continue;
    *pp = im->next;
    d->mc_group_count--;
    return;
  }
}

// ---- Receiving --------------------------------------------------------------------------

// Another host's report for a group stops ours.
void igmp_heard_report(in_device* d, u32 group) {
  if (group == IGMP_ALL_HOSTS) return;
  rcu_read_lock();
  for (mc_group* im = d->mc_list; im; im = im->next) {
    if (im->group != group) continue;
    spin_lock(&im->lock);
    igmp_stop_timer(im);
    spin_unlock(&im->lock);
    break;
  }
  rcu_read_unlock();
}

// The maximum response time of an IGMPv3 query code, in units.
u32 igmpv3_mrt(u8 code) {
  if (code < 128) return code;
  return static_cast<u32>((code & 0x0F) | 0x10) << (((code >> 4) & 7) + 3);
}

// Called with the group's lock held.
void igmp_mod_timer(mc_group* im, u32 max_delay) {
  im->unsolicited_left = 0;
  if (timer_pending(&im->timer) && static_cast<s32>(im->timer.expires - now()) <= static_cast<s32>(max_delay)) {
    im->timer_running = 1;
    return;
  }
  if (del_timer(&im->timer)) atomic_dec_return(&im->refcount);
  igmp_start_timer(im, max_delay);
}

bool query_names(const u8* srcs, u16 nsrcs, u32 addr) {
  for (u16 i = 0; i < nsrcs; ++i)
    if (!memcmp(srcs + 4 * i, &addr, 4)) return true;
  return false;
}

// The sources of a group-and-source query (called with the group's lock
// held): whether the group owes an answer.
bool igmp_marksources(mc_group* im, const u8* srcs, u16 nsrcs) {
  if (im->filter_mode == MCAST_EXCLUDE) {
    u16 excluded = 0;
    for (mc_source* s = im->sources; s && excluded < nsrcs; s = s->next) {
      if (s->counts[MCAST_INCLUDE] || s->counts[MCAST_EXCLUDE] != im->mode_counts[MCAST_EXCLUDE]) continue;
      excluded += query_names(srcs, nsrcs, s->addr);
    }
    im->gs_query = 0;
    return excluded != nsrcs;
  }
  u16 named = 0;
  for (mc_source* s = im->sources; s; s = s->next) {
    if (!query_names(srcs, nsrcs, s->addr)) continue;
    s->gs_response = 1;
    named++;
  }
  im->gs_query = named != 0;
  return named != 0;
}

void igmp_heard_query(in_device* d, const u8* h, u32 len) {
  u32 group;
  memcpy(&group, h + 4, 4);
  u32 max_delay;
  u16 nsrcs = 0;
  bool mark = false;
  if (len == IGMP_HDR_LEN) {
    if (h[1] == 0) {
      max_delay = IGMP_V1_QUERY_RESPONSE;
      d->v1_querier_until = now() + IGMP_QUERIER_PRESENT;
      if (!d->v1_querier_until) d->v1_querier_until = 1;
      group = 0;
    } else {
      max_delay = h[1] * IGMP_RESPONSE_UNIT;
      d->v2_querier_until = now() + IGMP_QUERIER_PRESENT;
      if (!d->v2_querier_until) d->v2_querier_until = 1;
    }
    // A version 1 or 2 querier: no state-change reports are owed any more.
    d->change_report_count = 0;
    if (del_timer(&d->change_report_timer)) in_dev_put(d);
    igmpv3_clear_delrec(d);
  } else if (len < IGMPV3_QUERY_LEN) {
    return;
  } else if (igmp_version(d) == 1) {
    max_delay = IGMP_V1_QUERY_RESPONSE;
    group = 0;
  } else if (igmp_version(d) == 2) {
    max_delay = igmpv3_mrt(h[1]) * IGMP_RESPONSE_UNIT;
    if (!max_delay) max_delay = 1;
  } else {
    nsrcs = get_be16(h + 10);
    if (len < IGMPV3_QUERY_LEN + 4u * nsrcs) return;
    max_delay = igmpv3_mrt(h[1]) * IGMP_RESPONSE_UNIT;
    if (!max_delay) max_delay = 1;
    d->query_max_delay = max_delay;
    if (h[8] & 7) d->robustness = h[8] & 7;
    if (!group) {
      if (nsrcs) return;  // a general query names no sources
      d->general_query_pending = 1;
      if (!mod_timer(&d->general_query_timer, now() + prandom_u32() % d->query_max_delay + 2)) in_dev_hold(d);
      return;
    }
    mark = nsrcs != 0;
  }
  const u8* srcs = h + IGMPV3_QUERY_LEN;
  rcu_read_lock();
  for (mc_group* im = d->mc_list; im; im = im->next) {
    if ((group && group != im->group) || im->group == IGMP_ALL_HOSTS) continue;
    spin_lock(&im->lock);
    im->gs_query = im->timer_running ? (im->gs_query && mark) : mark;
    const bool changed = !im->gs_query || igmp_marksources(im, srcs, nsrcs);
    if (changed) igmp_mod_timer(im, max_delay);
    spin_unlock(&im->lock);
  }
  rcu_read_unlock();
}

bool igmp_checksum_ok(sk_buff* skb) {
  if (skb->ip_summed == CHECKSUM_UNNECESSARY) return true;
  return csum_fold(csum_partial(skb->data, static_cast<int>(skb->len), 0)) == 0;
}

}  // namespace

int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;

int igmp_rcv(sk_buff* skb) {
  in_device* d = __in_dev_get_rcu(skb->dev);
  if (!d || skb->len < IGMP_HDR_LEN || !pskb_may_pull(skb, skb->len) || !igmp_checksum_ok(skb)) {
    kfree_skb(skb);
    return 0;
  }
  const u8* h = skb->data;
  u32 group;
  memcpy(&group, h + 4, 4);
  switch (h[0]) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
      igmp_heard_query(d, h, skb->len);
      break;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
      // Our own looped-back report, or one sent to us alone, says nothing.
      if (!skb_rtable(skb)->rt_is_input) break;
      if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST) break;
      igmp_heard_report(d, group);
      break;
    default:
      break;
  }
  kfree_skb(skb);
  return 0;
}

void ip_mc_inc_group(in_device* d, u32 group) {
  ASSERT_RTNL();
  if (mc_group* im = find_group(d, group)) {
    im->users++;
    ip_mc_add_src(d, group, MCAST_EXCLUDE, 0, nullptr, 0);
    return;
  }
  auto* im = static_cast<mc_group*>(kzalloc(sizeof(mc_group), GFP_KERNEL));
  if (!im) return;
  im->users = 1;
  im->in_dev = d;
  in_dev_hold(d);
  im->group = group;
  im->filter_mode = MCAST_EXCLUDE;
  im->mode_counts[MCAST_EXCLUDE] = 1;
  atomic_set(&im->refcount, 1);
  spin_lock_init(&im->lock);
  setup_timer(&im->timer, igmp_timer_expire, reinterpret_cast<unsigned long>(im));
  im->unsolicited_left = IGMP_ROBUSTNESS;
  im->next = d->mc_list;
  __atomic_store_n(&d->mc_list, im, __ATOMIC_RELEASE);
  d->mc_group_count++;
  igmpv3_del_delrec(d, group);
  igmp_group_added(im);
  if (!d->dead) ip_rt_multicast_event(d);
}

void ip_mc_dec_group(in_device* d, u32 group) {
  ASSERT_RTNL();
  mc_group* im = find_group(d, group);
  if (!im || --im->users) return;
  unlink_group(d, im);
  igmp_group_dropped(im);
  ip_mc_clear_src(im);
  if (!d->dead) ip_rt_multicast_event(d);
  ip_ma_put(im);
}

void ip_mc_init_dev(in_device* d) {
  ASSERT_RTNL();
  d->mc_deleted = nullptr;
  spin_lock_init(&d->mc_deleted_lock);
  d->general_query_pending = 0;
  setup_timer(&d->general_query_timer, igmp_gq_timer_expire, reinterpret_cast<unsigned long>(d));
  d->change_report_count = 0;
  setup_timer(&d->change_report_timer, igmp_ifc_timer_expire, reinterpret_cast<unsigned long>(d));
  d->mc_group_count = 0;
  d->robustness = IGMP_ROBUSTNESS;
}

void ip_mc_up(in_device* d) {
  ASSERT_RTNL();
  ip_mc_inc_group(d, IGMP_ALL_HOSTS);
  for (mc_group* im = d->mc_list; im; im = im->next)
    if (im->group != IGMP_ALL_HOSTS) igmp_group_added(im);
}

void ip_mc_down(in_device* d) {
  ASSERT_RTNL();
  for (mc_group* im = d->mc_list; im; im = im->next) igmp_group_dropped(im);
  stop_device_timers(d);
  igmpv3_clear_delrec(d);
  ip_mc_dec_group(d, IGMP_ALL_HOSTS);
}

void ip_mc_destroy_dev(in_device* d) {
  ASSERT_RTNL();
  ip_mc_down(d);
  while (mc_group* im = d->mc_list) {
    d->mc_list = im->next;
    d->mc_group_count--;
    ip_mc_clear_src(im);
    ip_ma_put(im);
  }
}

void ip_mc_rejoin_groups(in_device* d) {
  for (mc_group* im = d->mc_list; im; im = im->next)
    if (im->group != IGMP_ALL_HOSTS) igmp_send_report(d, im, report_type(d));
}

// ---- /proc/net/igmp ---------------------------------------------------------------------

namespace {

int igmp_mc_seq_show(seq_file* seq, void*) {
  seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
  net* n = static_cast<net*>(seq->priv);
  rcu_read_lock();
  net_device* dev;
  for_each_netdev(n, dev) {
    in_device* d = __in_dev_get_rcu(dev);
    if (!d || !d->mc_list) continue;
    const int version = igmp_version(d);
    seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, d->mc_group_count,
               version == 1 ? "V1" : version == 2 ? "V2" : "V3");
    for (mc_group* im = d->mc_list; im; im = im->next) {
      s32 left = static_cast<s32>(im->timer.expires - now());
      unsigned long ticks = im->timer_running && left > 0 ? static_cast<unsigned long>(left) / 10 : 0;
      seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->group, im->users, im->timer_running, ticks,
                 im->reporter);
    }
  }
  rcu_read_unlock();
  return 0;
}

int igmp_mc_seq_open(inode* ino, file* f) { return single_open_net(ino, f, igmp_mc_seq_show); }
const file_operations igmp_mc_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = igmp_mc_seq_open, .release = single_release_net};

// The sources of every interface filter, with their filter counts.
int igmp_mcf_seq_show(seq_file* seq, void*) {
  seq_printf(seq, "%3s %6s %10s %10s %6s %6s\n", "Idx", "Device", "MCA", "SRC", "INC", "EXC");
  net* n = static_cast<net*>(seq->priv);
  rcu_read_lock();
  net_device* dev;
  for_each_netdev(n, dev) {
    in_device* d = __in_dev_get_rcu(dev);
    if (!d) continue;
    for (mc_group* im = d->mc_list; im; im = im->next) {
      spin_lock_bh(&im->lock);
      for (mc_source* s = im->sources; s; s = s->next)
        seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name, be32_to_cpu(im->group),
                   be32_to_cpu(s->addr), static_cast<unsigned long>(s->counts[MCAST_INCLUDE]),
                   static_cast<unsigned long>(s->counts[MCAST_EXCLUDE]));
      spin_unlock_bh(&im->lock);
    }
  }
  rcu_read_unlock();
  return 0;
}

int igmp_mcf_seq_open(inode* ino, file* f) { return single_open_net(ino, f, igmp_mcf_seq_show); }
const file_operations igmp_mcf_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = igmp_mcf_seq_open, .release = single_release_net};

}  // namespace

int igmp_mc_proc_init() {
  if (!proc_create("igmp", 0444, init_net.proc_net, &igmp_mc_seq_fops)) return -ENOMEM;
  if (!proc_create("mcfilter", 0444, init_net.proc_net, &igmp_mcf_seq_fops)) {
    remove_proc_entry("igmp", init_net.proc_net);
    return -ENOMEM;
  }
  return 0;
}

}  // namespace zelvo
