// Packet socket options (level SOL_PACKET), fanout groups that spread the
// frames of one hook over up to 256 sockets, and link-layer memberships
// (multicast and unicast addresses, promiscuous and all-multicast modes)
// held for as long as a socket wants them.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/net/af_packet.h>
#include <zelvo/net/ip.h>
#include <zelvo/net_util.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo {

struct fanout_group {
  u32 num_members;
  u16 id;
  u8 type;
  u8 defrag;
  atomic_t rr_cur;
  list_head list;
  struct sock* arr[PACKET_FANOUT_MAX];
  spinlock lock;
  atomic_t sk_ref;
  packet_type prot_hook;
};

namespace {

mutex fanout_mutex;
bool fanout_mutex_ready;
list_head fanout_list = {&fanout_list, &fanout_list};

void fanout_lock() {
  if (!fanout_mutex_ready) {
    mutex_init(&fanout_mutex);
    fanout_mutex_ready = true;
  }
  mutex_lock(&fanout_mutex);
}

u32 fanout_demux_rr(fanout_group* f, u32 num) {
  for (;;) {
    int cur = atomic_read(&f->rr_cur);
    int next = cur + 1 >= static_cast<int>(num) ? 0 : cur + 1;
    if (atomic_cmpxchg(&f->rr_cur, cur, next) == cur) return static_cast<u32>(cur) < num ? static_cast<u32>(cur) : 0;
  }
}

// A hash of the frame's flow: the addresses and ports of IPv4, else the
// whole header area.
u32 frame_hash(const sk_buff* skb) {
  const u8* p = skb_network_header(skb);
  u32 avail = static_cast<u32>(skb->tail - p);
  u32 n = avail < 24 ? avail : 24;
  u32 h = 0x9e3779b9;
  if (n >= 20 && be16_to_cpu(skb->protocol) == 0x0800) {
    for (u32 i = 12; i < n; ++i) h = (h ^ p[i]) * 0x01000193;
  } else {
    for (u32 i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193;
  }
  return h;
}

int packet_rcv_fanout(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev) {
  auto* f = static_cast<fanout_group*>(pt->af_packet_priv);
  u32 num = __atomic_load_n(&f->num_members, __ATOMIC_ACQUIRE);
  if (!num) {
    kfree_skb(skb);
    return 0;
  }
  u32 idx;
  switch (f->type) {
    case PACKET_FANOUT_LB:
      idx = fanout_demux_rr(f, num);
      break;
    case PACKET_FANOUT_CPU:
      idx = static_cast<u32>(smp_processor_id()) % num;
      break;
    default: {
      // Fragments of one datagram go to one member once it is whole.
      if (f->defrag) {
        skb = ip_check_defrag(skb, IP_DEFRAG_AF_PACKET);
        if (!skb) return 0;
      }
      if (!skb->rxhash) skb->rxhash = frame_hash(skb);
      idx = static_cast<u32>((static_cast<u64>(skb->rxhash) * num) >> 32);
      break;
    }
  }
  packet_sk* po = pkt_sk(f->arr[idx]);
  return po->receive_hook.func(skb, dev, &po->receive_hook, orig_dev);
}

// A frame a member sends is not looped back to the group's tap. Any sock may
// be sending, so only a packet sock's group is looked at.
bool match_fanout_group(packet_type* hook, struct sock* sk) {
  return sk->sk_family == AF_PACKET && pkt_sk(sk)->fanout_grp == hook->af_packet_priv;
}

int fanout_add(struct sock* sk, u16 id, u16 type_flags) {
  packet_sk* po = pkt_sk(sk);
  u8 type = type_flags & 0xff;
  u8 defrag = (type_flags & PACKET_FANOUT_FLAG_DEFRAG) ? 1 : 0;
  if (type > PACKET_FANOUT_CPU) return -EINVAL;
  if (!po->hooked) return -EINVAL;
  if (po->fanout_grp) return -EALREADY;
  fanout_lock();
  fanout_group* match = nullptr;
  fanout_group* f;
  list_for_each_entry(f, &fanout_list, list) {
    if (f->id == id) {
      match = f;
      break;
    }
  }
  int err = -EINVAL;
  if (match && match->defrag != defrag) goto out;
  if (!match) {
    err = -ENOMEM;
    match = static_cast<fanout_group*>(kzalloc(sizeof(fanout_group), GFP_KERNEL));
    if (!match) goto out;
    match->id = id;
    match->type = type;
    match->defrag = defrag;
    atomic_set(&match->rr_cur, 0);
    INIT_LIST_HEAD(&match->list);
    spin_lock_init(&match->lock);
    atomic_set(&match->sk_ref, 0);
    match->prot_hook.type = po->receive_hook.type;
    match->prot_hook.dev = po->receive_hook.dev;
    match->prot_hook.func = packet_rcv_fanout;
    match->prot_hook.match = match_fanout_group;
    match->prot_hook.af_packet_priv = match;
    INIT_LIST_HEAD(&match->prot_hook.list);
    dev_add_pack(&match->prot_hook);
    list_add(&match->list, &fanout_list);
  }
  err = -EINVAL;
  if (match->type == type && match->prot_hook.type == po->receive_hook.type &&
      match->prot_hook.dev == po->receive_hook.dev) {
    err = -ENOSPC;
    if (atomic_read(&match->sk_ref) < PACKET_FANOUT_MAX) {
      __dev_remove_pack(&po->receive_hook);
      po->fanout_grp = match;
      atomic_inc(&match->sk_ref);
      __fanout_link(sk, po);
      err = 0;
    }
  }
out:
  mutex_unlock(&fanout_mutex);
  return err;
}

}  // namespace

void __fanout_link(struct sock* sk, packet_sk* po) {
  fanout_group* f = po->fanout_grp;
  spin_lock(&f->lock);
  f->arr[f->num_members] = sk;
  smp_wmb();
  __atomic_store_n(&f->num_members, f->num_members + 1, __ATOMIC_RELEASE);
  spin_unlock(&f->lock);
}

void __fanout_unlink(struct sock* sk, packet_sk* po) {
  fanout_group* f = po->fanout_grp;
  spin_lock(&f->lock);
  u32 i = 0;
  while (i < f->num_members && f->arr[i] != sk) ++i;
  BUG_ON(i >= f->num_members);
  f->arr[i] = f->arr[f->num_members - 1];
  f->num_members--;
  spin_unlock(&f->lock);
}

void fanout_release(struct sock* sk) {
  packet_sk* po = pkt_sk(sk);
  fanout_group* f = po->fanout_grp;
  if (!f) return;
  fanout_lock();
  po->fanout_grp = nullptr;
  if (atomic_dec_return(&f->sk_ref) == 0) {
    list_del(&f->list);
    dev_remove_pack(&f->prot_hook);
    kfree(f);
  }
  mutex_unlock(&fanout_mutex);
}

// ---- Memberships -------------------------------------------------------------------------

namespace {

int packet_dev_mc(net_device* dev, packet_membership* i, int what) {
  switch (i->type) {
    case PACKET_MR_MULTICAST:
    case PACKET_MR_UNICAST:
      if (i->alen != dev->addr_len) return -EINVAL;
      if (i->type == PACKET_MR_MULTICAST) return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
      return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    case PACKET_MR_PROMISC:
      return dev_set_promiscuity(dev, what);
    case PACKET_MR_ALLMULTI:
      return dev_set_allmulti(dev, what);
    default:
      return 0;
  }
}

bool same_request(const packet_membership* ml, const packet_mreq_max* mreq) {
  return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
         !memcmp(ml->addr, mreq->mr_address, ml->alen);
}

int packet_mc_add(struct sock* sk, packet_mreq_max* mreq) {
  packet_sk* po = pkt_sk(sk);
  rtnl_lock();
  int err = -ENODEV;
  net_device* dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
  if (!dev) goto done;
  err = -EINVAL;
  if (mreq->mr_alen > dev->addr_len) goto done;
  for (packet_membership* ml = po->memberships; ml; ml = ml->next) {
    if (same_request(ml, mreq)) {
      ml->count++;
      err = 0;
      goto done;
    }
  }
  {
    err = -ENOBUFS;
    auto* i = static_cast<packet_membership*>(kzalloc(sizeof(packet_membership), GFP_KERNEL));
    if (!i) goto done;
    i->type = mreq->mr_type;
    i->ifindex = mreq->mr_ifindex;
    i->alen = mreq->mr_alen;
    memcpy(i->addr, mreq->mr_address, i->alen);
    i->count = 1;
    i->next = po->memberships;
    po->memberships = i;
    err = packet_dev_mc(dev, i, 1);
    if (err) {
      po->memberships = i->next;
      kfree(i);
    }
  }
done:
  rtnl_unlock();
  return err;
}

int packet_mc_drop(struct sock* sk, packet_mreq_max* mreq) {
  packet_sk* po = pkt_sk(sk);
  rtnl_lock();
  for (packet_membership** mlp = &po->memberships; *mlp; mlp = &(*mlp)->next) {
    packet_membership* ml = *mlp;
    if (!same_request(ml, mreq)) continue;
    if (--ml->count == 0) {
      *mlp = ml->next;
      if (net_device* dev = __dev_get_by_index(sock_net(sk), ml->ifindex)) packet_dev_mc(dev, ml, -1);
      kfree(ml);
    }
    rtnl_unlock();
    return 0;
  }
  rtnl_unlock();
  return -EADDRNOTAVAIL;
}

}  // namespace

void packet_flush_mclist(struct sock* sk) {
  packet_sk* po = pkt_sk(sk);
  if (!po->memberships) return;
  rtnl_lock();
  while (packet_membership* ml = po->memberships) {
    po->memberships = ml->next;
    if (net_device* dev = __dev_get_by_index(sock_net(sk), ml->ifindex)) packet_dev_mc(dev, ml, -1);
    kfree(ml);
  }
  rtnl_unlock();
}

void packet_dev_mclist_down(net_device* dev, packet_membership* i) {
  if (dev->ifindex == i->ifindex) packet_dev_mc(dev, i, -1);
}

// ---- Options --------------------------------------------------------------------------------

namespace {

bool has_ring(packet_sk* po) { return po->receive_ring.pg_vec || po->transmit_ring.pg_vec; }

int get_int(u32 optval, int* val) { return get_user(*val, optval) ? -EFAULT : 0; }

}  // namespace

int packet_setsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen) {
  struct sock* sk = sock->sk;
  packet_sk* po = pkt_sk(sk);
  if (level != SOL_PACKET) return -ENOPROTOOPT;
  int val = 0;
  int err;
  switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
      packet_mreq_max mreq = {};
      u32 len = optlen;
      if (len < PACKET_MREQ_LEN) return -EINVAL;
      if (len > sizeof mreq) len = sizeof mreq;
      if (copy_from_user(&mreq, optval, len)) return -EFAULT;
      if (len < mreq.mr_alen + 8u) return -EINVAL;
      return optname == PACKET_ADD_MEMBERSHIP ? packet_mc_add(sk, &mreq) : packet_mc_drop(sk, &mreq);
    }
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
      tpacket_req3 req = {};
      u32 len = po->ring_version == TPACKET_V3 ? sizeof req : TPACKET_REQ_LEN;
      if (optlen < len) return -EINVAL;
      if (po->virtio_header_mode) return -EINVAL;
      if (copy_from_user(&req, optval, len)) return -EFAULT;
      return packet_set_ring(sk, &req, false, optname == PACKET_TX_RING);
    }
    case PACKET_COPY_THRESH:
      if (optlen != sizeof(int)) return -EINVAL;
      if ((err = get_int(optval, &val))) return err;
      po->copy_large_frames = val;
      return 0;
    case PACKET_AUXDATA:
    case PACKET_ORIGDEV:
      if (optlen < sizeof(int)) return -EINVAL;
      if ((err = get_int(optval, &val))) return err;
      if (optname == PACKET_AUXDATA) po->want_aux_record = val != 0;
      else po->report_original_device = val != 0;
      return 0;
    case PACKET_VERSION:
      if (optlen != sizeof(int)) return -EINVAL;
      if (has_ring(po)) return -EBUSY;
      if ((err = get_int(optval, &val))) return err;
      if (val != TPACKET_V1 && val != TPACKET_V2 && val != TPACKET_V3) return -EINVAL;
      po->ring_version = val;
      return 0;
    case PACKET_RESERVE:
    case PACKET_LOSS:
    case PACKET_TX_HAS_OFF:
      if (optlen != sizeof(int)) return -EINVAL;
      if (has_ring(po)) return -EBUSY;
      if ((err = get_int(optval, &val))) return err;
      if (optname == PACKET_RESERVE) po->frame_reserve = static_cast<u32>(val);
      else if (optname == PACKET_LOSS) po->skip_bad_frames = val != 0;
      else po->frame_data_offset_given = val != 0;
      return 0;
    case PACKET_VNET_HDR:
      if (sock->type != SOCK_RAW) return -EINVAL;
      if (has_ring(po)) return -EBUSY;
      if (optlen < sizeof(int)) return -EINVAL;
      if ((err = get_int(optval, &val))) return err;
      po->virtio_header_mode = val != 0;
      return 0;
    case PACKET_TIMESTAMP:
      if (optlen != sizeof(int)) return -EINVAL;
      if ((err = get_int(optval, &val))) return err;
      po->stamp_source = static_cast<u32>(val);
      return 0;
    case PACKET_FANOUT:
      if (optlen != sizeof(int)) return -EINVAL;
      if ((err = get_int(optval, &val))) return err;
      return fanout_add(sk, static_cast<u16>(val & 0xffff), static_cast<u16>(static_cast<u32>(val) >> 16));
    default:
      return -ENOPROTOOPT;
  }
}

int packet_getsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen) {
  struct sock* sk = sock->sk;
  packet_sk* po = pkt_sk(sk);
  if (level != SOL_PACKET) return -ENOPROTOOPT;
  s32 len;
  if (get_user(len, optlen)) return -EFAULT;
  if (len < 0) return -EINVAL;
  int val = 0;
  const void* data = &val;
  u32 size = sizeof val;
  tpacket_stats_v3 st = {};
  switch (optname) {
    case PACKET_STATISTICS: {
      {
        spin_irqsave_guard guard(&sk->receive_queue.lock);
        st.tp_packets = po->stats_packets + po->stats_drops;
        st.tp_drops = po->stats_drops;
        st.tp_freeze_q_cnt = po->v3_stats.freeze_count;
        po->stats_packets = 0;
        po->stats_drops = 0;
      }
      data = &st;
      size = po->ring_version == TPACKET_V3 ? sizeof(tpacket_stats_v3) : sizeof(tpacket_stats);
      break;
    }
    case PACKET_AUXDATA: val = po->want_aux_record; break;
    case PACKET_ORIGDEV: val = po->report_original_device; break;
    case PACKET_VNET_HDR: val = po->virtio_header_mode; break;
    case PACKET_LOSS: val = po->skip_bad_frames; break;
    case PACKET_TX_HAS_OFF: val = po->frame_data_offset_given; break;
    case PACKET_VERSION: val = po->ring_version; break;
    case PACKET_HDRLEN: {
      if (len > static_cast<s32>(sizeof(int))) len = sizeof(int);
      if (copy_from_user(&val, optval, static_cast<u32>(len))) return -EFAULT;
      switch (val) {
        case TPACKET_V1: val = sizeof(tpacket_hdr); break;
        case TPACKET_V2: val = sizeof(tpacket2_hdr); break;
        case TPACKET_V3: val = sizeof(tpacket3_hdr); break;
        default: return -EINVAL;
      }
      break;
    }
    case PACKET_RESERVE: val = static_cast<int>(po->frame_reserve); break;
    case PACKET_TIMESTAMP: val = static_cast<int>(po->stamp_source); break;
    case PACKET_FANOUT:
      val = po->fanout_grp ? (po->fanout_grp->id | (po->fanout_grp->type << 16)) : 0;
      break;
    default:
      return -ENOPROTOOPT;
  }
  if (static_cast<u32>(len) > size) len = static_cast<s32>(size);
  if (put_user(len, optlen)) return -EFAULT;
  if (copy_to_user(optval, data, static_cast<u32>(len))) return -EFAULT;
  return 0;
}

}  // namespace zelvo
