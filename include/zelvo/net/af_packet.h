// Packet sockets (family 17): link-level frames to and from user programs,
// through the socket calls or through rings of frames mapped into the
// program. The records shared with user programs are fixed-width and in
// the machine's byte order.
#pragma once

#include <asm/atomic.h>
#include <zelvo/mutex.h>
#include <zelvo/netdevice.h>
#include <zelvo/sock.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>

namespace zelvo {

inline constexpr int SOL_PACKET = 263;

// Socket options at SOL_PACKET.
enum : int {
  PACKET_ADD_MEMBERSHIP = 1,
  PACKET_DROP_MEMBERSHIP = 2,
  PACKET_RX_RING = 5,
  PACKET_STATISTICS = 6,
  PACKET_COPY_THRESH = 7,
  PACKET_AUXDATA = 8,
  PACKET_ORIGDEV = 9,
  PACKET_VERSION = 10,
  PACKET_HDRLEN = 11,
  PACKET_RESERVE = 12,
  PACKET_TX_RING = 13,
  PACKET_LOSS = 14,
  PACKET_VNET_HDR = 15,
  PACKET_TIMESTAMP = 17,
  PACKET_FANOUT = 18,
  PACKET_TX_HAS_OFF = 19,
};

enum : int { TPACKET_V1 = 0, TPACKET_V2 = 1, TPACKET_V3 = 2 };
enum : u32 { PACKET_MR_MULTICAST = 0, PACKET_MR_PROMISC = 1, PACKET_MR_ALLMULTI = 2, PACKET_MR_UNICAST = 3 };
enum : u32 { PACKET_FANOUT_HASH = 0, PACKET_FANOUT_LB = 1, PACKET_FANOUT_CPU = 2 };
inline constexpr u32 PACKET_FANOUT_FLAG_DEFRAG = 0x8000;
inline constexpr int PACKET_FANOUT_MAX = 256;
inline constexpr int PACKET_AUXDATA_CMSG = 8;

// Receive frame status bits.
enum : u32 {
  TP_STATUS_KERNEL = 0,
  TP_STATUS_USER = 0x1,
  TP_STATUS_COPY = 0x2,
  TP_STATUS_LOSING = 0x4,
  TP_STATUS_CSUMNOTREADY = 0x8,
  TP_STATUS_VLAN_VALID = 0x10,
  TP_STATUS_BLK_TMO = 0x20,
};
// Transmit frame status values.
enum : u32 { TP_STATUS_AVAILABLE = 0, TP_STATUS_SEND_REQUEST = 1, TP_STATUS_SENDING = 2, TP_STATUS_WRONG_FORMAT = 4 };

struct packet_link_address {
  u16 sll_family;
  u16 sll_protocol;  // network order
  s32 sll_ifindex;
  u16 sll_hatype;
  u8 sll_pkttype;
  u8 sll_halen;
  u8 sll_addr[8];
};
static_assert(sizeof(packet_link_address) == 20);

// The device-name address of SOCK_PACKET sockets.
struct packet_device_address {
  u16 spkt_family;
  char spkt_device[14];
  u16 spkt_protocol;
};
static_assert(sizeof(packet_device_address) == 18);

struct tpacket_stats {
  u32 tp_packets;
  u32 tp_drops;
};
struct tpacket_stats_v3 {
  u32 tp_packets;
  u32 tp_drops;
  u32 tp_freeze_q_cnt;
};

struct packet_aux_record {
  u32 tp_status;
  u32 tp_len;
  u32 tp_snaplen;
  u16 tp_mac;
  u16 tp_net;
  u16 tp_vlan_tci;
  u16 tp_padding;
};
static_assert(sizeof(packet_aux_record) == 20);

struct tpacket_hdr {
  u32 tp_status;
  u32 tp_len;
  u32 tp_snaplen;
  u16 tp_mac;
  u16 tp_net;
  u32 tp_sec;
  u32 tp_usec;
};
static_assert(sizeof(tpacket_hdr) == 24);

struct tpacket2_hdr {
  u32 tp_status;
  u32 tp_len;
  u32 tp_snaplen;
  u16 tp_mac;
  u16 tp_net;
  u32 tp_sec;
  u32 tp_nsec;
  u16 tp_vlan_tci;
  u16 tp_padding;
};
static_assert(sizeof(tpacket2_hdr) == 28);

struct tpacket3_hdr {
  u32 tp_next_offset;
  u32 tp_sec;
  u32 tp_nsec;
  u32 tp_snaplen;
  u32 tp_len;
  u32 tp_status;
  u16 tp_mac;
  u16 tp_net;
  u32 tp_rxhash;
  u32 tp_vlan_tci;
};
static_assert(sizeof(tpacket3_hdr) == 36);

// The header of a version-3 block.
struct tpacket_block_desc {
  u32 version;
  u32 offset_to_priv;
  u32 block_status;
  u32 num_pkts;
  u32 offset_to_first_pkt;
  u32 blk_len;
  u64 seq_num;
  u32 ts_first_sec;
  u32 ts_first_nsec;
  u32 ts_last_sec;
  u32 ts_last_nsec;
};
static_assert(sizeof(tpacket_block_desc) == 48);

// A ring request (16 bytes for versions 1 and 2, all 28 for version 3).
struct tpacket_req3 {
  u32 tp_block_size;
  u32 tp_block_nr;
  u32 tp_frame_size;
  u32 tp_frame_nr;
  u32 tp_retire_blk_tov;
  u32 tp_sizeof_priv;
  u32 tp_feature_req_word;
};
static_assert(sizeof(tpacket_req3) == 28);
inline constexpr u32 TPACKET_REQ_LEN = 16;

struct packet_mreq_max {
  s32 mr_ifindex;
  u16 mr_type;
  u16 mr_alen;
  u8 mr_address[32];
};
inline constexpr u32 PACKET_MREQ_LEN = 16;

// The version-3 receive state of a ring.
struct tpacket_kbdq_core {
  u8** pkbdq;
  u32 feature_req_word;
  u32 hdrlen;
  u8 reset_pending_on_curr_blk;
  u8 delete_blk_timer;
  u16 kactive_blk_num;
  u32 blk_sizeof_priv;
  u16 last_kactive_blk_num;
  u8* pkblk_start;
  u8* pkblk_end;
  u32 kblk_size;
  u32 knum_blocks;
  u64 knxt_seq_num;
  u8* prev;
  u8* nxt_offset;
  atomic_t blk_fill_in_prog;
  u16 retire_blk_tov;
  u16 version;
  u32 tov_in_jiffies;
  timer_list retire_blk_timer;
};

struct packet_ring {
  u8** pg_vec;  // block addresses; null when the ring does not exist
  u32 head;
  u32 frames_per_block;
  u32 frame_size;
  u32 frame_max;
  u32 pg_vec_order;
  u32 pg_vec_pages;
  u32 pg_vec_len;
  tpacket_kbdq_core block_queue;
  atomic_t pending;
};

// One distinct membership request of a socket, with its repeat count.
struct packet_membership {
  packet_membership* next;
  int ifindex;
  int count;
  u16 type;
  u16 alen;
  u8 addr[32];
};

struct fanout_group;

struct packet_sk {
  struct sock sk;  // first
  fanout_group* fanout_grp;
  u32 stats_packets;
  u32 stats_drops;
  // Only freeze_count (times a version-3 ring had no free block) is kept;
  // it is cleared when such a ring is set up, not when read.
  struct {
    u32 unused_packets;
    u32 unused_drops;
    u32 freeze_count;
  } v3_stats;
  packet_ring receive_ring;
  packet_ring transmit_ring;
  int copy_large_frames;
  spinlock hook_lock;
  mutex pg_vec_lock;
  u32 hooked : 1;
  u32 want_aux_record : 1;
  u32 report_original_device : 1;
  u32 virtio_header_mode : 1;
  int bound_ifindex;
  u16 bound_protocol;  // network order
  packet_membership* memberships;
  atomic_t map_count;
  int ring_version;
  u32 frame_header_room;
  u32 frame_reserve;
  u32 skip_bad_frames : 1;
  u32 frame_data_offset_given : 1;
  u32 stamp_source;
  packet_type receive_hook;
  hlist_node list_link;  // on the namespace's packet list
};

inline packet_sk* pkt_sk(struct sock* sk) { return reinterpret_cast<packet_sk*>(sk); }

// Hook registration; hook_lock held.
void register_prot_hook(struct sock* sk);
void __unregister_prot_hook(struct sock* sk, bool sync);

// Rings.
int packet_set_ring(struct sock* sk, tpacket_req3* req, bool closing, bool tx_ring);
int packet_mmap(file* f, socket* sock, vm_area_struct* vma);
int tpacket_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int tpacket_snd(packet_sk* po, msghdr* m);
u32 packet_ring_poll(packet_sk* po);

// The ordinary receive hook and the send helpers shared with the rings.
int packet_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
// The address the frame's control block carries, and filling it in for a
// frame queued beside a ring.
packet_link_address* packet_cb_addr(sk_buff* skb);
void packet_cb_fill(sk_buff* skb, const packet_link_address* sll, u32 origlen);

// Options, fanout and memberships.
int packet_setsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen);
int packet_getsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen);
void fanout_release(struct sock* sk);
void __fanout_link(struct sock* sk, packet_sk* po);
void __fanout_unlink(struct sock* sk, packet_sk* po);
void packet_flush_mclist(struct sock* sk);
void packet_dev_mclist_down(net_device* dev, packet_membership* i);

int packet_init();
// Takes the family down again, in the reverse order of packet_init.
void packet_exit();

}  // namespace zelvo
