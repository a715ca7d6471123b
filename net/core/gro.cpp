// Generic receive offload: each packet handed to napi_gro_receive is
// compared with the packets its NAPI context holds and offered to the
// merge handler of its ethertype; held packets go up when a handler
// completes them, when the poll ends or when they grow old.
#include "dev_internal.h"
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/netdevice_gro.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

list_head offload_base = {&offload_base, &offload_base};
spinlock offload_lock;

packet_offload* find_offload(u16 type) {
  packet_offload* po;
  list_for_each_entry_rcu(po, &offload_base, list) {
    if (po->type == type && po->gro_receive) return po;
  }
  return nullptr;
}

// Devices, VLAN tags and link-layer headers equal.
bool same_link_flow(sk_buff* held, sk_buff* skb) {
  if (held->dev != skb->dev || held->vlan_tci != skb->vlan_tci) return false;
  u32 maclen = skb->dev->hard_header_len;
  if (!skb_mac_header_was_set(held) || !skb_mac_header_was_set(skb)) return maclen == 0;
  return !memcmp(skb_mac_header(held), skb_mac_header(skb), maclen);
}

void skb_gro_reset_offset(sk_buff* skb) {
  napi_gro_cb* cb = NAPI_GRO_CB(skb);
  cb->data_offset = 0;
  cb->frag0 = nullptr;
  cb->frag0_len = 0;
}

}  // namespace

packet_offload* gso_find_offload(u16 type) {
  packet_offload* po;
  list_for_each_entry_rcu(po, &offload_base, list) {
    if (po->type == type && po->gso_segment) return po;
  }
  return nullptr;
}

void dev_add_offload(packet_offload* po) {
  spin_guard g(&offload_lock);
  list_add_rcu(&po->list, &offload_base);
}

// Unlinks po; receivers may still use it until a grace period has passed.
void __dev_remove_offload(packet_offload* po) {
  spin_guard g(&offload_lock);
  packet_offload* each;
  list_for_each_entry(each, &offload_base, list) {
    if (each == po) {
      list_del_rcu(&po->list);
      return;
    }
  }
  printk(KERN_WARNING "dev_remove_offload: %p not found\n", static_cast<void*>(po));
}

void dev_remove_offload(packet_offload* po) {
  __dev_remove_offload(po);
  synchronize_net();
}

int napi_gro_complete(sk_buff* skb) {
  skb->next = nullptr;
  if (NAPI_GRO_CB(skb)->count == 1) {
    skb_shinfo(skb)->gso_size = 0;
    return netif_receive_skb(skb);
  }
  int err = -ENOENT;
  rcu_read_lock();
  packet_offload* po = find_offload(skb->protocol);
  if (po && po->gro_complete) err = po->gro_complete(skb);
  rcu_read_unlock();
  if (err) {
    WARN_ON(err == -ENOENT);
    kfree_skb(skb);
    return NET_RX_SUCCESS;
  }
  return netif_receive_skb(skb);
}

void napi_gro_flush(napi_struct* napi, bool only_old) {
  // The list is newest first: walk from its tail.
  sk_buff* held[MAX_GRO_SKBS + 1];
  u32 n = 0;
  for (sk_buff* p = napi->gro_list; p && n <= MAX_GRO_SKBS; p = p->next) held[n++] = p;
  u32 keep = n;
  while (keep > 0) {
    sk_buff* p = held[keep - 1];
    if (only_old && NAPI_GRO_CB(p)->age == jiffies) break;
    --keep;
  }
  // held[0 .. keep) stay; the older rest go up, oldest first.
  if (keep) held[keep - 1]->next = nullptr;
  else napi->gro_list = nullptr;
  for (u32 i = n; i > keep; --i) {
    napi->gro_count--;
    napi_gro_complete(held[i - 1]);
  }
}

gro_result dev_gro_receive(napi_struct* napi, sk_buff* skb) {
  if (!(skb->dev->features & NETIF_F_GRO) || skb_shinfo(skb)->gso_size || skb_shinfo(skb)->frag_list)
    return GRO_NORMAL;
  for (sk_buff* p = napi->gro_list; p; p = p->next) {
    NAPI_GRO_CB(p)->same_flow = same_link_flow(p, skb);
    NAPI_GRO_CB(p)->flush = 0;
  }
  rcu_read_lock();
  packet_offload* po = find_offload(skb->protocol);
  if (!po) {
    rcu_read_unlock();
    return GRO_NORMAL;
  }
  skb->network_header = static_cast<u16>(skb->data - skb->head + NAPI_GRO_CB(skb)->data_offset);
  napi_gro_cb* cb = NAPI_GRO_CB(skb);
  cb->same_flow = 0;
  cb->flush = 0;
  cb->free = 0;
  sk_buff** pp = po->gro_receive(&napi->gro_list, skb);
  rcu_read_unlock();
  if (pp) {
    sk_buff* done = *pp;
    *pp = done->next;
    done->next = nullptr;
    napi->gro_count--;
    napi_gro_complete(done);
  }
  if (cb->same_flow) return cb->free ? GRO_MERGED_FREE : GRO_MERGED;
  if (cb->flush || napi->gro_count >= MAX_GRO_SKBS) return GRO_NORMAL;
  napi->gro_count++;
  cb->count = 1;
  cb->age = jiffies;
  skb_shinfo(skb)->gso_size = static_cast<u16>(skb->len - cb->data_offset);
  skb->next = napi->gro_list;
  napi->gro_list = skb;
  return GRO_HELD;
}

namespace {

// Marks a packet whose headers another packet carries: only its payload
// is used from now on.
void header_release(sk_buff* skb) {
  BUG_ON(skb->nohdr);
  skb->nohdr = 1;
  atomic_add(1 << 16, &skb_shinfo(skb)->dataref);
}

// Moves skb's page pieces behind p's: skb's data begins in its pieces
// (offset bytes in, headlen of them linear). Returns the true size gained.
int gro_move_frags(sk_buff* p, sk_buff* skb, u32 offset, u32 headlen) {
  skb_shared_info* pinfo = skb_shinfo(p);
  skb_shared_info* skbinfo = skb_shinfo(skb);
  if (pinfo->nr_frags + skbinfo->nr_frags > MAX_SKB_FRAGS) return -E2BIG;
  int first = pinfo->nr_frags;
  for (int i = 0; i < skbinfo->nr_frags; ++i) pinfo->frags[pinfo->nr_frags++] = skbinfo->frags[i];
  skbinfo->nr_frags = 0;
  if (u32 trim = offset - headlen) {
    pinfo->frags[first].page_offset = static_cast<u16>(pinfo->frags[first].page_offset + trim);
    pinfo->frags[first].size = static_cast<u16>(pinfo->frags[first].size - trim);
  }
  int delta = static_cast<int>(skb->truesize - SKB_TRUESIZE(static_cast<u32>(skb->end - skb->head)));
  skb->truesize -= skb->data_len;
  skb->len -= skb->data_len;
  skb->data_len = 0;
  NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
  return delta;
}

// Takes skb's head page as a piece of p (from the payload on), then its
// pieces. Returns the true size gained.
int gro_steal_head(sk_buff* p, sk_buff* skb, u32 offset, u32 headlen) {
  skb_shared_info* pinfo = skb_shinfo(p);
  skb_shared_info* skbinfo = skb_shinfo(skb);
  if (pinfo->nr_frags + 1 + skbinfo->nr_frags > MAX_SKB_FRAGS) return -E2BIG;
  page* pg = compound_head(virt_to_page(skb->head));
  skb_frag_t* frag = &pinfo->frags[pinfo->nr_frags++];
  frag->page = pg;
  frag->page_offset = static_cast<u16>(skb->data + offset - static_cast<u8*>(page_address(pg)));
  frag->size = static_cast<u16>(headlen - offset);
  for (int i = 0; i < skbinfo->nr_frags; ++i) pinfo->frags[pinfo->nr_frags++] = skbinfo->frags[i];
  NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
  return static_cast<int>(skb->truesize - SKB_DATA_ALIGN(sizeof(sk_buff)));
}

// Puts a new head in front of the held packet p: a copy of p's headers
// whose list then holds p's payload. The new head takes p's place in the
// held list and is returned; null when p cannot be converted.
sk_buff* gro_make_list_head(sk_buff** head, sk_buff* p, int* err) {
  napi_gro_cb* pcb = NAPI_GRO_CB(p);
  u32 p_off = pcb->data_offset;
  if (p->len - p_off != skb_shinfo(p)->gso_size) {
    *err = -E2BIG;
    return nullptr;
  }
  int headroom = skb_headroom(p);
  sk_buff* nskb = alloc_skb(static_cast<u32>(headroom) + p_off, GFP_ATOMIC);
  if (!nskb) {
    *err = -ENOMEM;
    return nullptr;
  }
  __copy_skb_header(nskb, p);
  nskb->mac_len = p->mac_len;
  skb_reserve(nskb, headroom);
  skb_put(nskb, p_off);
  // The head rooms are equal, so the header positions (counted from the
  // head) are too; the headers, from the link header on, are copied.
  nskb->mac_header = p->mac_header;
  nskb->network_header = p->network_header;
  nskb->transport_header = p->transport_header;
  int front = skb_mac_header_was_set(p) ? static_cast<int>(p->data - skb_mac_header(p)) : 0;
  memcpy(nskb->data - front, p->data - front, static_cast<u32>(front) + p_off);
  skb_pull(p, p_off);
  memcpy(nskb->cb, p->cb, sizeof(nskb->cb));
  skb_shinfo(nskb)->frag_list = p;
  skb_shinfo(nskb)->gso_size = skb_shinfo(p)->gso_size;
  skb_shinfo(p)->gso_size = 0;
  header_release(p);
  NAPI_GRO_CB(nskb)->last = p;
  nskb->data_len += p->len;
  nskb->truesize += p->truesize;
  nskb->len += p->len;
  nskb->next = p->next;
  p->next = nullptr;
  *head = nskb;
  return nskb;
}

// Chains skb, pulled to its payload, behind the last packet of p's list.
int gro_chain(sk_buff* p, sk_buff* skb, u32 offset, u32 headlen) {
  int delta = static_cast<int>(skb->truesize);
  if (offset > headlen) {
    u32 eat = offset - headlen;
    skb_frag_t* frag = &skb_shinfo(skb)->frags[0];
    frag->page_offset = static_cast<u16>(frag->page_offset + eat);
    frag->size = static_cast<u16>(frag->size - eat);
    skb->data_len -= eat;
    skb->len -= eat;
    offset = headlen;
  }
  skb_pull(skb, offset);
  NAPI_GRO_CB(p)->last->next = skb;
  NAPI_GRO_CB(p)->last = skb;
  header_release(skb);
  return delta;
}

}  // namespace

// Merges skb (a segment of the held packet's flow) into the held packet
// at *head: by moving its page pieces, by taking its head page as a piece,
// or by chaining it to the held packet's list (which the first such merge
// builds, putting a new head in front). Limits: 64 KB and the piece count.
int skb_gro_receive(sk_buff** head, sk_buff* skb) {
  sk_buff* p = *head;
  u32 offset = NAPI_GRO_CB(skb)->data_offset;
  if (offset > skb->len) return -E2BIG;
  u32 len = skb->len - offset;
  u32 headlen = skb_headlen(skb);
  if (p->len + len >= 65536) return -E2BIG;
  // Headers reaching past the first page piece cannot be cut off it.
  u32 trim = offset > headlen ? offset - headlen : 0;
  if (trim && (!skb_shinfo(skb)->nr_frags || trim > skb_shinfo(skb)->frags[0].size)) return -E2BIG;
  int delta;
  if (skb_shinfo(p)->frag_list) {
    delta = gro_chain(p, skb, offset, headlen);
  } else if (headlen <= offset) {
    delta = gro_move_frags(p, skb, offset, headlen);
  } else if (skb->head_frag) {
    delta = gro_steal_head(p, skb, offset, headlen);
  } else {
    int err = 0;
    p = gro_make_list_head(head, p, &err);
    if (!p) return err;
    delta = gro_chain(p, skb, offset, headlen);
  }
  if (delta < 0) return delta;
  NAPI_GRO_CB(p)->count++;
  p->data_len += len;
  p->truesize += static_cast<u32>(delta);
  p->len += len;
  NAPI_GRO_CB(skb)->same_flow = 1;
  return 0;
}

sk_buff* napi_get_frags(napi_struct* napi) {
  if (napi->skb) return napi->skb;
  u32 frame = napi->dev ? napi->dev->mtu + napi->dev->hard_header_len : ETH_DATA_LEN + ETH_HLEN;
  sk_buff* skb = alloc_skb(GRO_MAX_HEAD + NET_IP_ALIGN + frame, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, NET_IP_ALIGN);
  skb->dev = napi->dev;
  napi->skb = skb;
  return skb;
}

void napi_reuse_skb(napi_struct* napi, sk_buff* skb) {
  // An empty linear part with the usual head room.
  int room = static_cast<int>(skb->end - skb->head);
  int headroom = NET_SKB_PAD + NET_IP_ALIGN < room ? NET_SKB_PAD + NET_IP_ALIGN : 0;
  skb->data = skb->tail = skb->head + headroom;
  skb->len = 0;
  skb->data_len = 0;
  skb->mac_header = skb->network_header = skb->transport_header = SKB_HEADER_UNSET;
  skb->vlan_tci = 0;
  skb->dev = napi->dev;
  skb->skb_iif = 0;
  skb->next = nullptr;
  memset(skb->cb, 0, sizeof(skb->cb));
  if (napi->skb && napi->skb != skb) kfree_skb(napi->skb);
  napi->skb = skb;
}

gro_result napi_gro_frags(napi_struct* napi) {
  sk_buff* skb = napi->skb;
  if (!skb) return GRO_DROP;
  napi->skb = nullptr;
  skb_gro_reset_offset(skb);
  if (!pskb_may_pull(skb, ETH_HLEN)) {
    napi_reuse_skb(napi, skb);
    return GRO_DROP;
  }
  skb_reset_mac_header(skb);
  skb->protocol = reinterpret_cast<const ethhdr*>(skb->data)->h_proto;
  NAPI_GRO_CB(skb)->data_offset = ETH_HLEN;
  gro_result ret = dev_gro_receive(napi, skb);
  switch (ret) {
    case GRO_HELD:
      skb->protocol = eth_type_trans(skb, skb->dev);
      NAPI_GRO_CB(skb)->data_offset -= ETH_HLEN;
      break;
    case GRO_NORMAL:
      skb->protocol = eth_type_trans(skb, skb->dev);
      if (netif_receive_skb(skb) == NET_RX_DROP) ret = GRO_DROP;
      break;
    case GRO_MERGED_FREE:
      if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD) kfree_skb_partial(skb, true);
      else napi_reuse_skb(napi, skb);
      break;
    case GRO_DROP:
      napi_reuse_skb(napi, skb);
      break;
    case GRO_MERGED:
      break;
  }
  return ret;
}

gro_result napi_gro_receive(napi_struct* napi, sk_buff* skb) {
  skb_gro_reset_offset(skb);
  gro_result ret = dev_gro_receive(napi, skb);
  switch (ret) {
    case GRO_NORMAL:
      if (netif_receive_skb(skb) == NET_RX_DROP) ret = GRO_DROP;
      break;
    case GRO_DROP:
      kfree_skb(skb);
      break;
    case GRO_MERGED_FREE:
      if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD) kfree_skb_partial(skb, true);
      else kfree_skb(skb);
      break;
    case GRO_HELD:
    case GRO_MERGED:
      break;
  }
  return ret;
}

}  // namespace zelvo
