// Socket filters: classic packet-filter programs checked when attached and
// run on every packet a socket is about to receive.
#pragma once

#include <asm/atomic.h>
#include <zelvo/rcupdate.h>
#include <zelvo/types.h>

namespace zelvo {

struct sock;
struct sk_buff;

// One instruction, as user programs write it.
struct sock_filter {
  u16 code;
  u8 jt;
  u8 jf;
  u32 k;
};
static_assert(sizeof(sock_filter) == 8);

// The program descriptor of the attach option (o32).
struct sock_fprog {
  u16 len;
  u16 pad;
  u32 filter;  // user address of the instructions
};
static_assert(sizeof(sock_fprog) == 8);

inline constexpr u32 BPF_MAXINSNS = 4096;
inline constexpr int BPF_MEMWORDS = 16;
inline constexpr s32 SKF_AD_OFF = -0x1000;
inline constexpr s32 SKF_NET_OFF = -0x100000;
inline constexpr s32 SKF_LL_OFF = -0x200000;

enum : u32 {
  SKF_AD_PROTOCOL = 0,
  SKF_AD_PKTTYPE = 4,
  SKF_AD_IFINDEX = 8,
  SKF_AD_NLATTR = 12,
  SKF_AD_NLATTR_NEST = 16,
  SKF_AD_MARK = 20,
  SKF_AD_QUEUE = 24,
  SKF_AD_HATYPE = 28,
  SKF_AD_RXHASH = 32,
  SKF_AD_CPU = 36,
  SKF_AD_ALU_XOR_X = 40,
  SKF_AD_VLAN_TAG = 44,
  SKF_AD_VLAN_TAG_PRESENT = 48,
  SKF_AD_MAX = 52,
};

struct socket_filter {
  atomic_t refcnt;
  u32 len;
  u32 (*bpf_func)(const sk_buff* skb, const sock_filter* filter);
  rcu_head rcu;
  sock_filter insns[];
};

inline u32 sk_filter_size(u32 proglen) { return static_cast<u32>(sizeof(socket_filter)) + proglen * sizeof(sock_filter); }

// 0 or -EINVAL/-ENOMEM; rewrites the codes for the interpreter.
int sk_chk_filter(sock_filter* filter, u32 flen);
// The bytes of the packet to keep (0: drop) under a checked program.
u32 sk_run_filter(const sk_buff* skb, const sock_filter* filter);
// Applies the sock's filter to a packet it is about to receive: 0 (the
// packet possibly trimmed) or -EPERM (drop it).
int sk_filter(sock* sk, sk_buff* skb);
int sk_attach_filter(const sock_fprog* fprog, sock* sk);
int sk_detach_filter(sock* sk);
// Writes the attached program back to ubuf (len instructions of room): the
// instruction count, or -EINVAL/-EFAULT.
int sk_get_filter(sock* sk, u32 ubuf, u32 len);
// A filter for kernel use from kernel instructions.
int sk_unattached_filter_create(socket_filter** pfp, const sock_filter* insns, u32 len);
void sk_unattached_filter_destroy(socket_filter* fp);
// Drops the sock's charge and reference of a filter.
void sk_filter_uncharge(sock* sk, socket_filter* fp);
void sk_filter_release(socket_filter* fp);

}  // namespace zelvo
