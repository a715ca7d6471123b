// Packet socket rings: blocks of frames allocated by the kernel and mapped
// into the program, handed over frame by frame (versions 1 and 2) or block
// by block (version 3, receive only) through status words. Also the
// receive hook that fills the receive ring, the retirement of version-3
// blocks after a time-out, and sending from the transmit ring.
//
// Every offset a request or a frame header gives is checked against the
// block it points into: a ring whose block cannot hold its own header and
// private area is refused, and a captured frame is cut so that it never
// passes the end of its block.
#include <asm/uaccess.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/net_mii.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/net/af_packet.h>
#include <zelvo/net_filter.h>
#include <zelvo/net_util.h>
#include <zelvo/pagemap.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

namespace {

constexpr u32 PAGE = 4096;
constexpr u32 BLK_HDR_LEN = sizeof(tpacket_block_desc);
constexpr u32 SLL_LEN = sizeof(packet_link_address);
constexpr u32 DEFAULT_TOV_MS = 8;
constexpr u32 STAMP_SYS_HARDWARE = 0x20;
constexpr u32 STAMP_RAW_HARDWARE = 0x40;

constexpr u32 align16(u32 x) { return (x + 15) & ~15u; }
constexpr u32 align8(u32 x) { return (x + 7) & ~7u; }
// Where the packets of a version-3 block start.
constexpr u64 blk_plus_priv(u64 priv) { return BLK_HDR_LEN + ((priv + 7) & ~7ull); }

u32 header_len(int version) {
  switch (version) {
    case TPACKET_V1: return sizeof(tpacket_hdr);
    case TPACKET_V2: return sizeof(tpacket2_hdr);
    default: return sizeof(tpacket3_hdr);
  }
}

// ---- Blocks ---------------------------------------------------------------------------------

page* block_page(u8* addr) {
  return is_vmalloc_or_module_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
}

void flush_range(u8* start, u8* end) {
  for (u8* p = reinterpret_cast<u8*>(reinterpret_cast<uintptr_t>(start) & ~uintptr_t{PAGE - 1}); p < end; p += PAGE)
    flush_dcache_page(block_page(p));
}

u8* alloc_one_block(u32 order) {
  // One page comes from the page allocator; larger blocks need only be
  // virtually contiguous.
  if (order == 0) return reinterpret_cast<u8*>(get_zeroed_page(GFP_KERNEL | __GFP_NOWARN));
  return static_cast<u8*>(vzalloc(static_cast<unsigned long>(PAGE) << order));
}

void free_one_block(u8* block, u32 order) {
  if (!block) return;
  if (order == 0) free_page(reinterpret_cast<unsigned long>(block));
  else vfree(block);
}

void free_pg_vec(u8** pg_vec, u32 order, u32 len) {
  for (u32 i = 0; i < len; ++i) free_one_block(pg_vec[i], order);
  kfree(pg_vec);
}

u8** alloc_pg_vec(u32 block_nr, u32 order) {
  if (block_nr > 0x3FFFFFFF) return nullptr;
  auto** pg_vec = static_cast<u8**>(kzalloc(block_nr * sizeof(u8*), GFP_KERNEL | __GFP_NOWARN));
  if (!pg_vec) return nullptr;
  for (u32 i = 0; i < block_nr; ++i) {
    pg_vec[i] = alloc_one_block(order);
    if (!pg_vec[i]) {
      free_pg_vec(pg_vec, order, block_nr);
      return nullptr;
    }
  }
  return pg_vec;
}

// ---- Frames of versions 1 and 2 ------------------------------------------------------------

// The status word leads the frame header of versions 1 and 2 alike; the
// user owns the frame while it says so, hence the ordered accesses.
u32 __packet_get_status(u8* frame) {
  flush_dcache_page(block_page(frame));
  return __atomic_load_n(reinterpret_cast<u32*>(frame), __ATOMIC_ACQUIRE);
}

void __packet_set_status(u8* frame, u32 status) {
  __atomic_store_n(reinterpret_cast<u32*>(frame), status, __ATOMIC_RELEASE);
  flush_dcache_page(block_page(frame));
}

u8* packet_lookup_frame(packet_ring* rb, u32 position, u32 status) {
  u8* frame = rb->pg_vec[position / rb->frames_per_block] + (position % rb->frames_per_block) * rb->frame_size;
  return __packet_get_status(frame) == status ? frame : nullptr;
}

u8* previous_frame(packet_ring* rb, u32 status) {
  u32 prev = rb->head ? rb->head - 1 : rb->frame_max;
  return packet_lookup_frame(rb, prev, status);
}

void packet_increment_head(packet_ring* rb) { rb->head = rb->head != rb->frame_max ? rb->head + 1 : 0; }

// ---- Version-3 blocks -------------------------------------------------------------------------

tpacket_block_desc* current_block(tpacket_kbdq_core* pkc) {
  return reinterpret_cast<tpacket_block_desc*>(pkc->pkbdq[pkc->kactive_blk_num]);
}

u32 block_status(tpacket_block_desc* pbd) {
  flush_dcache_page(block_page(reinterpret_cast<u8*>(pbd)));
  return __atomic_load_n(&pbd->block_status, __ATOMIC_ACQUIRE);
}

void prb_arm_timer(tpacket_kbdq_core* pkc) {
  mod_timer(&pkc->retire_blk_timer, jiffies + pkc->tov_in_jiffies);
  pkc->last_kactive_blk_num = pkc->kactive_blk_num;
}

void prb_open_block(tpacket_kbdq_core* pkc, tpacket_block_desc* pbd) {
  ktime_t now = ktime_get_real();
  pbd->seq_num = pkc->knxt_seq_num++;
  pbd->num_pkts = 0;
  pbd->blk_len = static_cast<u32>(blk_plus_priv(pkc->blk_sizeof_priv));
  pbd->ts_first_sec = static_cast<u32>(now.sec);
  pbd->ts_first_nsec = static_cast<u32>(now.nsec);
  pbd->ts_last_sec = static_cast<u32>(now.sec);
  pbd->ts_last_nsec = static_cast<u32>(now.nsec);
  pbd->offset_to_priv = BLK_HDR_LEN;
  pbd->offset_to_first_pkt = pbd->blk_len;
  pbd->version = TPACKET_V3;
  pkc->pkblk_start = reinterpret_cast<u8*>(pbd);
  pkc->nxt_offset = pkc->pkblk_start + pbd->blk_len;
  pkc->prev = pkc->nxt_offset;
  pkc->pkblk_end = pkc->pkblk_start + pkc->kblk_size;
  pkc->reset_pending_on_curr_blk = 0;
  prb_arm_timer(pkc);
}

void prb_wait_for_fills(tpacket_kbdq_core* pkc) {
  while (atomic_read(&pkc->blk_fill_in_prog)) checkpoint();
}

void prb_close_block(tpacket_kbdq_core* pkc, tpacket_block_desc* pbd, packet_sk* po, u32 status) {
  u32 stat = TP_STATUS_USER | status;
  if (po->stats_drops) stat |= TP_STATUS_LOSING;
  auto* last = reinterpret_cast<tpacket3_hdr*>(pkc->prev);
  if (pbd->num_pkts) {
    last->tp_next_offset = 0;
    pbd->ts_last_sec = last->tp_sec;
    pbd->ts_last_nsec = last->tp_nsec;
  } else {
    ktime_t now = ktime_get_real();
    pbd->ts_last_sec = static_cast<u32>(now.sec);
    pbd->ts_last_nsec = static_cast<u32>(now.nsec);
  }
  smp_wmb();
  flush_range(pkc->pkblk_start + PAGE, pkc->pkblk_end);
  __atomic_store_n(&pbd->block_status, stat, __ATOMIC_RELEASE);
  flush_dcache_page(block_page(pkc->pkblk_start));
  pkc->kactive_blk_num = static_cast<u16>(pkc->kactive_blk_num + 1 < pkc->knum_blocks ? pkc->kactive_blk_num + 1 : 0);
  po->sk.data_ready(&po->sk, 0);
}

// The first packet position of the next block, or null when the user
// still owns it (the queue freezes).
u8* prb_dispatch_next_block(tpacket_kbdq_core* pkc, packet_sk* po) {
  tpacket_block_desc* pbd = current_block(pkc);
  if (block_status(pbd) & TP_STATUS_USER) {
    pkc->reset_pending_on_curr_blk = 1;
    po->v3_stats.freeze_count++;
    return nullptr;
  }
  prb_open_block(pkc, pbd);
  return pkc->nxt_offset;
}

void prb_retire_current_block(tpacket_kbdq_core* pkc, packet_sk* po, u32 status) {
  tpacket_block_desc* pbd = current_block(pkc);
  if (block_status(pbd) & TP_STATUS_USER) return;
  prb_wait_for_fills(pkc);
  prb_close_block(pkc, pbd, po, status);
}

void prb_fill_curr_block(u8* curr, tpacket_kbdq_core* pkc, tpacket_block_desc* pbd, u32 len, sk_buff* skb) {
  auto* ppd = reinterpret_cast<tpacket3_hdr*>(curr);
  ppd->tp_next_offset = align8(len);
  pkc->prev = curr;
  pkc->nxt_offset += align8(len);
  pbd->blk_len += align8(len);
  pbd->num_pkts++;
  atomic_inc(&pkc->blk_fill_in_prog);
  if (skb->vlan_tci & 0x1000) {
    ppd->tp_vlan_tci = skb->vlan_tci & ~0x1000u;
    ppd->tp_status = TP_STATUS_VLAN_VALID;
  } else {
    ppd->tp_vlan_tci = 0;
    ppd->tp_status = 0;
  }
  ppd->tp_rxhash = (pkc->feature_req_word & 1) ? skb->rxhash : 0;
}

u8* packet_lookup_frame_in_block(packet_sk* po, sk_buff* skb, u32 len) {
  tpacket_kbdq_core* pkc = &po->receive_ring.block_queue;
  tpacket_block_desc* pbd = current_block(pkc);
  if (pkc->reset_pending_on_curr_blk) {
    if (block_status(pbd) & TP_STATUS_USER) return nullptr;
    prb_open_block(pkc, pbd);
  }
  u8* curr = pkc->nxt_offset;
  if (curr + align8(len) < pkc->pkblk_end) {
    prb_fill_curr_block(curr, pkc, pbd, len, skb);
    return curr;
  }
  prb_retire_current_block(pkc, po, 0);
  curr = prb_dispatch_next_block(pkc, po);
  if (!curr) return nullptr;
  prb_fill_curr_block(curr, pkc, current_block(pkc), len, skb);
  return curr;
}

void prb_retire_rx_blk_timer_expired(unsigned long data) {
  auto* po = reinterpret_cast<packet_sk*>(data);
  tpacket_kbdq_core* pkc = &po->receive_ring.block_queue;
  spin_lock(&po->sk.receive_queue.lock);
  if (pkc->delete_blk_timer) {
    spin_unlock(&po->sk.receive_queue.lock);
    return;
  }
  tpacket_block_desc* pbd = current_block(pkc);
  if (pbd->num_pkts) prb_wait_for_fills(pkc);
  bool refresh = true;
  if (pkc->last_kactive_blk_num == pkc->kactive_blk_num) {
    if (!pkc->reset_pending_on_curr_blk) {
      if (!(block_status(pbd) & TP_STATUS_USER)) prb_close_block(pkc, pbd, po, TP_STATUS_BLK_TMO);
      // An opened block re-armed the timer.
      if (prb_dispatch_next_block(pkc, po)) refresh = false;
    } else if (!(block_status(pbd) & TP_STATUS_USER)) {
      prb_open_block(pkc, pbd);
      refresh = false;
    }
  }
  if (refresh) prb_arm_timer(pkc);
  spin_unlock(&po->sk.receive_queue.lock);
}

u32 prb_calc_retire_blk_tmo(packet_sk* po, u32 blk_size) {
  net_device* dev = dev_get_by_index(sock_net(&po->sk), po->bound_ifindex);
  if (!dev) return DEFAULT_TOV_MS;
  ethtool_cmd ecmd = {};
  u32 tmo = DEFAULT_TOV_MS;
  rtnl_lock();
  int err = dev->ethtool_ops && dev->ethtool_ops->get_settings ? dev->ethtool_ops->get_settings(dev, &ecmd) : -EOPNOTSUPP;
  rtnl_unlock();
  dev_put(dev);
  if (err) return 0;
  u32 speed = static_cast<u32>(ecmd.speed_hi) << 16 | ecmd.speed;
  if (speed < 1000 || speed == 0xFFFFFFFF) return DEFAULT_TOV_MS;
  tmo = static_cast<u32>((static_cast<u64>(blk_size) * 8 / (1024 * 1024)) / (speed / 1000)) + 1;
  return tmo;
}

void init_prb_bdqc(packet_sk* po, packet_ring* rb, u8** pg_vec, const tpacket_req3* req) {
  tpacket_kbdq_core* pkc = &rb->block_queue;
  memset(pkc, 0, sizeof *pkc);
  pkc->knxt_seq_num = 1;
  pkc->pkbdq = pg_vec;
  pkc->kblk_size = req->tp_block_size;
  pkc->knum_blocks = req->tp_block_nr;
  pkc->hdrlen = po->frame_header_room;
  pkc->version = static_cast<u16>(po->ring_version);
  po->v3_stats.freeze_count = 0;
  u32 tov = req->tp_retire_blk_tov ? req->tp_retire_blk_tov : prb_calc_retire_blk_tmo(po, req->tp_block_size);
  pkc->retire_blk_tov = static_cast<u16>(tov > 0xFFFF ? 0xFFFF : tov);
  pkc->tov_in_jiffies = msecs_to_jiffies(pkc->retire_blk_tov);
  pkc->blk_sizeof_priv = req->tp_sizeof_priv;
  pkc->feature_req_word = req->tp_feature_req_word;
  setup_timer(&pkc->retire_blk_timer, prb_retire_rx_blk_timer_expired, reinterpret_cast<unsigned long>(po));
  prb_open_block(pkc, current_block(pkc));
}

void prb_shutdown_retire_blk_timer(packet_sk* po) {
  tpacket_kbdq_core* pkc = &po->receive_ring.block_queue;
  spin_lock_bh(&po->sk.receive_queue.lock);
  pkc->delete_blk_timer = 1;
  spin_unlock_bh(&po->sk.receive_queue.lock);
  del_timer_sync(&pkc->retire_blk_timer);
}

// ---- Checking a ring request ----------------------------------------------------------------

int check_ring_request(packet_sk* po, const tpacket_req3* req, bool tx_ring) {
  if (static_cast<s32>(req->tp_block_size) <= 0 || (req->tp_block_size & (PAGE - 1))) return -EINVAL;
  if (req->tp_frame_size < po->frame_header_room + po->frame_reserve) return -EINVAL;
  if (req->tp_frame_size & 15) return -EINVAL;
  u32 frames_per_block = req->tp_block_size / req->tp_frame_size;
  if (frames_per_block == 0) return -EINVAL;
  if (static_cast<u64>(frames_per_block) * req->tp_block_nr != req->tp_frame_nr) return -EINVAL;
  if (po->ring_version == TPACKET_V3 && !tx_ring) {
    // The block header and the private area must leave room for a frame.
    u64 first = blk_plus_priv(req->tp_sizeof_priv);
    if (first + po->frame_header_room + po->frame_reserve > req->tp_block_size) return -EINVAL;
  }
  return 0;
}

}  // namespace

// ---- Set-up ------------------------------------------------------------------------------------

int packet_set_ring(struct sock* sk, tpacket_req3* req, bool closing, bool tx_ring) {
  packet_sk* po = pkt_sk(sk);
  packet_ring* rb = tx_ring ? &po->transmit_ring : &po->receive_ring;
  skb_queue* rb_queue = tx_ring ? &sk->write_queue : &sk->receive_queue;
  if (!closing && tx_ring && po->ring_version == TPACKET_V3) {
    printk(KERN_WARNING "Tx-ring is not supported.\n");
    return -EINVAL;
  }
  if (!closing) {
    if (atomic_read(&po->map_count)) return -EBUSY;
    if (atomic_read(&rb->pending)) return -EBUSY;
  }
  u8** pg_vec = nullptr;
  u32 order = 0;
  u32 block_nr = req->tp_block_nr;
  bool new_v3 = false;
  if (block_nr) {
    if (rb->pg_vec) return -EBUSY;
    po->frame_header_room = po->ring_version == TPACKET_V3 ? align16(sizeof(tpacket3_hdr)) + SLL_LEN
                                                           : align16(sizeof(tpacket2_hdr)) + SLL_LEN;
    int err = check_ring_request(po, req, tx_ring);
    if (err) return err;
    while ((static_cast<u64>(PAGE) << order) < req->tp_block_size) ++order;
    pg_vec = alloc_pg_vec(block_nr, order);
    if (!pg_vec) return -ENOMEM;
    if (po->ring_version == TPACKET_V3 && !tx_ring) {
      init_prb_bdqc(po, rb, pg_vec, req);
      new_v3 = true;
    }
  } else if (req->tp_frame_nr) {
    return -EINVAL;
  }

  lock_sock(sk);
  spin_lock(&po->hook_lock);
  bool was_running = po->hooked;
  u16 num = po->bound_protocol;
  if (was_running) {
    po->bound_protocol = 0;
    __unregister_prot_hook(sk, false);
  }
  spin_unlock(&po->hook_lock);
  synchronize_rcu();

  int err = -EBUSY;
  u32 old_len = rb->pg_vec_len;
  u32 old_order = rb->pg_vec_order;
  bool old_v3 = !tx_ring && rb->pg_vec && rb->block_queue.pkbdq == rb->pg_vec && po->ring_version == TPACKET_V3;
  bool swapped = false;
  mutex_lock(&po->pg_vec_lock);
  if (closing || atomic_read(&po->map_count) == 0) {
    err = 0;
    swapped = true;
    {
      spin_irqsave_guard guard(&rb_queue->lock);
      u8** old = rb->pg_vec;
      rb->pg_vec = pg_vec;
      pg_vec = old;
      rb->frame_max = req->tp_frame_nr - 1;
      rb->head = 0;
      rb->frame_size = req->tp_frame_size;
      rb->frames_per_block = req->tp_frame_size ? req->tp_block_size / req->tp_frame_size : 0;
    }
    rb->pg_vec_order = order;
    rb->pg_vec_len = block_nr;
    rb->pg_vec_pages = req->tp_block_size / PAGE;
    po->receive_hook.func = po->receive_ring.pg_vec ? tpacket_rcv : packet_rcv;
    skb_queue_purge(rb_queue);
    if (atomic_read(&po->map_count))
      printk(KERN_ERR "packet_mmap: vma is busy: %d\n", atomic_read(&po->map_count));
    order = old_order;
    block_nr = old_len;
  } else if (new_v3) {
    // The new blocks were not installed: their timer goes with them.
    prb_shutdown_retire_blk_timer(po);
  }
  mutex_unlock(&po->pg_vec_lock);

  spin_lock(&po->hook_lock);
  if (was_running) {
    po->bound_protocol = num;
    register_prot_hook(sk);
  }
  spin_unlock(&po->hook_lock);
  // The retire timer of removed version-3 blocks stops before they are
  // freed, whether the socket closes or the program removed the ring.
  if (swapped && old_v3) prb_shutdown_retire_blk_timer(po);
  release_sock(sk);
  if (pg_vec) free_pg_vec(pg_vec, order, block_nr);
  return err;
}

// ---- Mapping ----------------------------------------------------------------------------------

namespace {

packet_sk* po_of_vma(vm_area_struct* vma) {
  auto* sock = static_cast<socket*>(vma->vm_file->private_data);
  return sock && sock->sk ? pkt_sk(sock->sk) : nullptr;
}

void packet_mm_open(vm_area_struct* vma) {
  if (packet_sk* po = po_of_vma(vma)) atomic_inc(&po->map_count);
}

void packet_mm_close(vm_area_struct* vma) {
  if (packet_sk* po = po_of_vma(vma)) atomic_sub(1, &po->map_count);
}

const vm_operations_struct packet_mmap_ops = {.open = packet_mm_open, .close = packet_mm_close};

}  // namespace

int packet_mmap(file*, socket* sock, vm_area_struct* vma) {
  packet_sk* po = pkt_sk(sock->sk);
  if (vma->vm_pgoff) return -EINVAL;
  mutex_lock(&po->pg_vec_lock);
  int err = -EINVAL;
  u64 expected = 0;
  packet_ring* rings[] = {&po->receive_ring, &po->transmit_ring};
  for (packet_ring* rb : rings)
    if (rb->pg_vec) expected += static_cast<u64>(rb->pg_vec_len) * rb->pg_vec_pages * PAGE;
  u32 size = vma->vm_end - vma->vm_start;
  if (expected && size == expected) {
    u32 start = vma->vm_start;
    err = 0;
    for (packet_ring* rb : rings) {
      if (!rb->pg_vec) continue;
      for (u32 i = 0; i < rb->pg_vec_len && !err; ++i)
        for (u32 pg = 0; pg < rb->pg_vec_pages && !err; ++pg, start += PAGE)
          err = vm_insert_page(vma, start, block_page(rb->pg_vec[i] + pg * PAGE));
    }
    if (!err) {
      atomic_inc(&po->map_count);
      vma->vm_ops = &packet_mmap_ops;
    }
  }
  mutex_unlock(&po->pg_vec_lock);
  return err;
}

u32 packet_ring_poll(packet_sk* po) {
  u32 mask = 0;
  struct sock* sk = &po->sk;
  {
    spin_irqsave_guard guard(&sk->receive_queue.lock);
    packet_ring* rb = &po->receive_ring;
    if (rb->pg_vec) {
      if (po->ring_version == TPACKET_V3) {
        tpacket_kbdq_core* pkc = &rb->block_queue;
        u32 prev = pkc->kactive_blk_num ? pkc->kactive_blk_num - 1u : pkc->knum_blocks - 1;
        if (block_status(reinterpret_cast<tpacket_block_desc*>(pkc->pkbdq[prev])) != TP_STATUS_KERNEL)
          mask |= POLLIN | POLLRDNORM;
      } else if (!previous_frame(rb, TP_STATUS_KERNEL)) {
        mask |= POLLIN | POLLRDNORM;
      }
    }
  }
  {
    spin_irqsave_guard guard(&sk->write_queue.lock);
    packet_ring* rb = &po->transmit_ring;
    if (rb->pg_vec && packet_lookup_frame(rb, rb->head, TP_STATUS_AVAILABLE)) mask |= POLLOUT | POLLWRNORM;
  }
  return mask;
}

// ---- Receive into the ring ------------------------------------------------------------------

int tpacket_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev) {
  struct sock* sk = static_cast<struct sock*>(pt->af_packet_priv);
  packet_sk* po = pkt_sk(sk);
  if (skb->pkt_type == PACKET_LOOPBACK) {
    kfree_skb(skb);
    return 0;
  }
  u8* skb_head = skb->data;
  u32 skb_len = skb->len;
  if (dev->header_ops) {
    if (sk->sk_type != SOCK_DGRAM) skb_push(skb, static_cast<u32>(skb->data - skb_mac_header(skb)));
    else if (skb->pkt_type == PACKET_OUTGOING) skb_pull(skb, static_cast<u32>(skb_network_header(skb) - skb->data));
  }
  u32 status = TP_STATUS_USER;
  if (skb->ip_summed == CHECKSUM_PARTIAL) status |= TP_STATUS_CSUMNOTREADY;
  u32 snaplen = skb->len;
  if (sk->sk_filter) {
    u32 res = sk_run_filter(skb, sk->sk_filter->insns);
    if (res < snaplen) snaplen = res;
  }
  sk_buff* copy_skb = nullptr;
  u32 macoff, netoff;
  u8* h = nullptr;
  ktime_t ts;
  packet_link_address* sll;
  u32 hdrlen;
  if (!snaplen) goto drop_n_restore;
  if (sk->sk_type == SOCK_DGRAM) {
    macoff = netoff = align16(po->frame_header_room) + 16 + po->frame_reserve;
  } else {
    u32 maclen = static_cast<u32>(skb_network_header(skb) - skb->data);
    netoff = align16(po->frame_header_room + (maclen < 16 ? 16 : maclen)) + po->frame_reserve;
    macoff = netoff - maclen;
  }
  if (po->ring_version <= TPACKET_V2) {
    if (macoff + snaplen > po->receive_ring.frame_size) {
      if (po->copy_large_frames && atomic_read(&sk->sk_backlog.rmem_alloc) < sk->sk_rcvbuf) {
        copy_skb = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
        if (copy_skb) {
          skb_set_owner_r(copy_skb, sk);
          // The queued copy keeps the frame as this socket sees it.
          skb_head = skb->data;
          skb_len = skb->len;
        }
      }
      s64 room = static_cast<s64>(po->receive_ring.frame_size) - macoff;
      snaplen = room < 0 ? 0 : static_cast<u32>(room);
    }
  } else {
    // A frame is cut to what an empty block holds after its header and
    // private area; one whose offsets alone pass that is dropped.
    tpacket_kbdq_core* pkc = &po->receive_ring.block_queue;
    u64 room = pkc->kblk_size - blk_plus_priv(pkc->blk_sizeof_priv);
    if (macoff + 8 >= room) {
      spin_lock(&sk->receive_queue.lock);
      goto ring_is_full;
    }
    if (macoff + static_cast<u64>(snaplen) + 8 > room) snaplen = static_cast<u32>(room - 8 - macoff);
  }
  spin_lock(&sk->receive_queue.lock);
  if (po->ring_version <= TPACKET_V2) {
    h = packet_lookup_frame(&po->receive_ring, po->receive_ring.head, TP_STATUS_KERNEL);
    if (!h) goto ring_is_full;
    packet_increment_head(&po->receive_ring);
    if (po->stats_drops) status |= TP_STATUS_LOSING;
  } else {
    h = packet_lookup_frame_in_block(po, skb, macoff + snaplen);
    if (!h) goto ring_is_full;
  }
  po->stats_packets++;
  if (copy_skb) {
    status |= TP_STATUS_COPY;
    __skb_queue_tail(&sk->receive_queue, copy_skb);
  }
  spin_unlock(&sk->receive_queue.lock);

  skb_copy_bits(skb, 0, h + macoff, static_cast<int>(snaplen));
  ts = skb->tstamp;
  (void)STAMP_SYS_HARDWARE;
  (void)STAMP_RAW_HARDWARE;
  if (ts.sec == 0 && ts.nsec == 0) ts = ktime_get_real();
  switch (po->ring_version) {
    case TPACKET_V1: {
      auto* hdr = reinterpret_cast<tpacket_hdr*>(h);
      hdr->tp_len = skb->len;
      hdr->tp_snaplen = snaplen;
      hdr->tp_mac = static_cast<u16>(macoff);
      hdr->tp_net = static_cast<u16>(netoff);
      hdr->tp_sec = static_cast<u32>(ts.sec);
      hdr->tp_usec = static_cast<u32>(ts.nsec / 1000);
      break;
    }
    case TPACKET_V2: {
      auto* hdr = reinterpret_cast<tpacket2_hdr*>(h);
      hdr->tp_len = skb->len;
      hdr->tp_snaplen = snaplen;
      hdr->tp_mac = static_cast<u16>(macoff);
      hdr->tp_net = static_cast<u16>(netoff);
      hdr->tp_sec = static_cast<u32>(ts.sec);
      hdr->tp_nsec = static_cast<u32>(ts.nsec);
      if (skb->vlan_tci & 0x1000) {
        hdr->tp_vlan_tci = skb->vlan_tci & ~0x1000;
        status |= TP_STATUS_VLAN_VALID;
      } else {
        hdr->tp_vlan_tci = 0;
      }
      hdr->tp_padding = 0;
      break;
    }
    default: {
      auto* hdr = reinterpret_cast<tpacket3_hdr*>(h);
      hdr->tp_status |= status;
      hdr->tp_len = skb->len;
      hdr->tp_snaplen = snaplen;
      hdr->tp_mac = static_cast<u16>(macoff);
      hdr->tp_net = static_cast<u16>(netoff);
      hdr->tp_sec = static_cast<u32>(ts.sec);
      hdr->tp_nsec = static_cast<u32>(ts.nsec);
      break;
    }
  }
  hdrlen = header_len(po->ring_version);
  sll = reinterpret_cast<packet_link_address*>(h + align16(hdrlen));
  sll->sll_halen = 0;
  if (dev->header_ops && dev->header_ops->parse) {
    u8 haddr[32];
    int n = dev->header_ops->parse(skb, haddr);
    sll->sll_halen = static_cast<u8>(n > 8 ? 8 : n);
    memcpy(sll->sll_addr, haddr, sll->sll_halen);
  }
  sll->sll_family = AF_PACKET;
  sll->sll_hatype = dev->type;
  sll->sll_protocol = skb->protocol;
  sll->sll_pkttype = skb->pkt_type;
  sll->sll_ifindex = po->report_original_device ? orig_dev->ifindex : dev->ifindex;
  if (copy_skb) packet_cb_fill(copy_skb, sll, copy_skb->len);
  smp_mb();
  if (po->ring_version <= TPACKET_V2) {
    flush_range(h, h + macoff + snaplen);
    __packet_set_status(h, status);
  } else {
    atomic_sub(1, &po->receive_ring.block_queue.blk_fill_in_prog);
  }
  sk->data_ready(sk, 0);

drop_n_restore:
  if (skb_head != skb->data && skb_shared(skb)) {
    skb->data = skb_head;
    skb->len = skb_len;
  }
  kfree_skb(skb);
  return 0;

ring_is_full:
  po->stats_drops++;
  spin_unlock(&sk->receive_queue.lock);
  sk->data_ready(sk, 0);
  kfree_skb(copy_skb);
  goto drop_n_restore;
}

// ---- Send from the ring -----------------------------------------------------------------------

namespace {

u8** frame_of_skb(sk_buff* skb) { return reinterpret_cast<u8**>(skb->cb); }

void tpacket_destruct_skb(sk_buff* skb) {
  packet_sk* po = pkt_sk(skb->sk);
  if (po->transmit_ring.pg_vec) {
    WARN_ON(atomic_read(&po->transmit_ring.pending) <= 0);
    atomic_sub(1, &po->transmit_ring.pending);
    __packet_set_status(*frame_of_skb(skb), TP_STATUS_AVAILABLE);
  }
  sock_wfree(skb);
}

// Builds a frame from a ring frame; its length or a negative error.
int tpacket_fill_skb(packet_sk* po, sk_buff* skb, u8* ph, net_device* dev, u32 size_max, u16 proto,
                     const u8* addr, u32 hlen) {
  struct sock* sk = &po->sk;
  auto* hdr = reinterpret_cast<tpacket2_hdr*>(ph);
  u32 tp_len = hdr->tp_len;  // the same place in versions 1 and 2
  skb->protocol = proto;
  skb->dev = dev;
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  *frame_of_skb(skb) = ph;
  if (tp_len > size_max) {
    printk(KERN_ERR "packet size is too long (%d > %d)\n", tp_len, size_max);
    return -EMSGSIZE;
  }
  skb_reserve(skb, static_cast<int>(hlen));
  skb_reset_network_header(skb);
  u32 frame_size = po->transmit_ring.frame_size;
  u32 off_min = po->frame_header_room - SLL_LEN;
  u32 offset = off_min;
  if (po->frame_data_offset_given) {
    u32 off = sk->sk_type == SOCK_DGRAM ? hdr->tp_net : hdr->tp_mac;
    if (off < off_min || off > frame_size || frame_size - off < tp_len) return -EINVAL;
    offset = off;
  }
  u8* data = ph + offset;
  if (sk->sk_type == SOCK_DGRAM) {
    if (!dev->header_ops || !dev->header_ops->create ||
        dev->header_ops->create(skb, dev, be16_to_cpu(proto), addr, nullptr, tp_len) < 0)
      return -EINVAL;
  } else if (dev->hard_header_len) {
    if (tp_len <= dev->hard_header_len) {
      printk(KERN_ERR "packet size is too short (%d < %d)\n", tp_len, dev->hard_header_len);
      return -EINVAL;
    }
  }
  // The frame is copied out of the ring: buffers here are linear.
  memcpy(skb_put(skb, tp_len), data, tp_len);
  if (sk->sk_type != SOCK_DGRAM) skb_reset_mac_header(skb);
  return static_cast<int>(tp_len);
}

}  // namespace

int tpacket_snd(packet_sk* po, msghdr* m) {
  struct sock* sk = &po->sk;
  packet_ring* rb = &po->transmit_ring;
  mutex_lock(&po->pg_vec_lock);
  auto* saddr = static_cast<packet_link_address*>(m->msg_name);
  net_device* dev;
  u16 proto;
  const u8* addr = nullptr;
  int err;
  if (!saddr) {
    dev = dev_get_by_index(sock_net(sk), po->bound_ifindex);
    proto = po->bound_protocol;
  } else {
    err = -EINVAL;
    if (m->msg_namelen < static_cast<int>(SLL_LEN) || m->msg_namelen < saddr->sll_halen + 12) {
      mutex_unlock(&po->pg_vec_lock);
      return err;
    }
    proto = saddr->sll_protocol;
    addr = saddr->sll_addr;
    dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
  }
  if (!dev) {
    mutex_unlock(&po->pg_vec_lock);
    return -ENXIO;
  }
  int len_sum = 0;
  bool need_wait = !(m->msg_flags & MSG_DONTWAIT);
  u32 reserve = dev->hard_header_len;
  u32 size_max = rb->frame_size - (po->frame_header_room - SLL_LEN);
  if (size_max > dev->mtu + reserve) size_max = dev->mtu + reserve;
  u32 hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
  u32 tlen = dev->needed_tailroom;
  err = -ENETDOWN;
  if (!(dev->flags & IFF_UP)) goto out_put;
  for (;;) {
    u8* ph = packet_lookup_frame(rb, rb->head, TP_STATUS_SEND_REQUEST);
    if (!ph) {
      if (need_wait && atomic_read(&rb->pending)) {
        schedule();
        continue;
      }
      break;
    }
    sk_buff* skb = sock_alloc_send_skb(sk, hlen + tlen + SLL_LEN + size_max, !need_wait, &err);
    if (!skb) {
      __packet_set_status(ph, TP_STATUS_SEND_REQUEST);
      goto out_put;
    }
    int tp_len = tpacket_fill_skb(po, skb, ph, dev, size_max, proto, addr, hlen);
    if (tp_len < 0) {
      kfree_skb(skb);
      if (po->skip_bad_frames) {
        __packet_set_status(ph, TP_STATUS_AVAILABLE);
        packet_increment_head(rb);
        continue;
      }
      __packet_set_status(ph, TP_STATUS_WRONG_FORMAT);
      err = tp_len;
      goto out_put;
    }
    skb->destructor = tpacket_destruct_skb;
    __packet_set_status(ph, TP_STATUS_SENDING);
    atomic_inc(&rb->pending);
    err = dev_queue_xmit(skb);
    if (err > 0 && err != 2) {
      err = -ENOBUFS;
      if (__packet_get_status(ph) == TP_STATUS_AVAILABLE) {
        // The buffer is gone: the frame waits to be sent again.
        __packet_set_status(ph, TP_STATUS_SEND_REQUEST);
        goto out_put;
      }
    }
    packet_increment_head(rb);
    len_sum += tp_len;
  }
  err = len_sum;
out_put:
  dev_put(dev);
  mutex_unlock(&po->pg_vec_lock);
  return err;
}

}  // namespace zelvo
