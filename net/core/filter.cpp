// Socket filters: the checker that validates a classic packet-filter
// program once and rewrites its codes, the interpreter that runs it on a
// packet without ever reading outside the packet, and attaching, detaching
// and reading back a socket's filter.
#include <asm/uaccess.h>
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/net_filter.h>
#include <zelvo/netdevice.h>
#include <zelvo/nlattr.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Internal codes: the accepted opcodes, dense, plus the ancillary loads.
enum : u16 {
  I_LD_IMM = 1, I_LD_W_ABS, I_LD_H_ABS, I_LD_B_ABS, I_LD_W_IND, I_LD_H_IND, I_LD_B_IND, I_LD_MEM, I_LD_LEN,
  I_LDX_IMM, I_LDX_MEM, I_LDX_LEN, I_LDX_MSH, I_ST, I_STX,
  I_ADD_K, I_ADD_X, I_SUB_K, I_SUB_X, I_MUL_K, I_MUL_X, I_DIV_K, I_DIV_X, I_MOD_K, I_MOD_X, I_OR_K, I_OR_X,
  I_AND_K, I_AND_X, I_XOR_K, I_XOR_X, I_LSH_K, I_LSH_X, I_RSH_K, I_RSH_X, I_NEG,
  I_JA, I_JEQ_K, I_JEQ_X, I_JGT_K, I_JGT_X, I_JGE_K, I_JGE_X, I_JSET_K, I_JSET_X,
  I_RET_K, I_RET_A, I_TAX, I_TXA,
  I_ANC_PROTOCOL, I_ANC_PKTTYPE, I_ANC_IFINDEX, I_ANC_NLATTR, I_ANC_NLATTR_NEST, I_ANC_MARK, I_ANC_QUEUE,
  I_ANC_HATYPE, I_ANC_RXHASH, I_ANC_CPU, I_ANC_ALU_XOR_X, I_ANC_VLAN_TAG, I_ANC_VLAN_TAG_PRESENT,
};

struct code_map {
  u16 opcode;
  u16 internal;
};

constexpr code_map codes[] = {
    {0x00, I_LD_IMM}, {0x20, I_LD_W_ABS}, {0x28, I_LD_H_ABS}, {0x30, I_LD_B_ABS}, {0x40, I_LD_W_IND},
    {0x48, I_LD_H_IND}, {0x50, I_LD_B_IND}, {0x60, I_LD_MEM}, {0x80, I_LD_LEN}, {0x01, I_LDX_IMM},
    {0x61, I_LDX_MEM}, {0x81, I_LDX_LEN}, {0xB1, I_LDX_MSH}, {0x02, I_ST}, {0x03, I_STX},
    {0x04, I_ADD_K}, {0x0C, I_ADD_X}, {0x14, I_SUB_K}, {0x1C, I_SUB_X}, {0x24, I_MUL_K}, {0x2C, I_MUL_X},
    {0x34, I_DIV_K}, {0x3C, I_DIV_X}, {0x94, I_MOD_K}, {0x9C, I_MOD_X}, {0x44, I_OR_K}, {0x4C, I_OR_X},
    {0x54, I_AND_K}, {0x5C, I_AND_X}, {0xA4, I_XOR_K}, {0xAC, I_XOR_X}, {0x64, I_LSH_K}, {0x6C, I_LSH_X},
    {0x74, I_RSH_K}, {0x7C, I_RSH_X}, {0x84, I_NEG}, {0x05, I_JA}, {0x15, I_JEQ_K}, {0x1D, I_JEQ_X},
    {0x25, I_JGT_K}, {0x2D, I_JGT_X}, {0x35, I_JGE_K}, {0x3D, I_JGE_X}, {0x45, I_JSET_K}, {0x4D, I_JSET_X},
    {0x06, I_RET_K}, {0x16, I_RET_A}, {0x07, I_TAX}, {0x87, I_TXA},
};

u16 internal_code(u16 opcode) {
  for (const code_map& c : codes)
    if (c.opcode == opcode) return c.internal;
  return 0;
}

u16 user_code(u16 internal) {
  if (internal >= I_ANC_PROTOCOL) return 0x30;
  for (const code_map& c : codes)
    if (c.internal == internal) return c.opcode;
  return 0;
}

bool is_jump(u16 code) { return code >= I_JEQ_K && code <= I_JSET_X; }
bool is_mem_load(u16 code) { return code == I_LD_MEM || code == I_LDX_MEM; }
bool is_mem_store(u16 code) { return code == I_ST || code == I_STX; }

// Whether every path stores a scratch word before loading it. Jumps only go
// forward, so one pass in order sees every path into an instruction first.
int check_load_and_stores(const sock_filter* filter, u32 flen) {
  auto* masks = static_cast<u16*>(kmalloc(flen * sizeof(u16), GFP_KERNEL));
  if (!masks) return -ENOMEM;
  memset(masks, 0xFF, flen * sizeof(u16));
  u16 memvalid = 0;
  int ret = 0;
  for (u32 pc = 0; pc < flen; ++pc) {
    const sock_filter& f = filter[pc];
    memvalid &= masks[pc];
    if (is_mem_load(f.code)) {
      if (!(memvalid & (1u << f.k))) {
        ret = -EINVAL;
        break;
      }
    } else if (is_mem_store(f.code)) {
      memvalid = static_cast<u16>(memvalid | (1u << f.k));
    } else if (f.code == I_JA) {
      masks[pc + 1 + f.k] &= memvalid;
      memvalid = 0xFFFF;
    } else if (is_jump(f.code)) {
      masks[pc + 1 + f.jt] &= memvalid;
      masks[pc + 1 + f.jf] &= memvalid;
      memvalid = 0xFFFF;
    }
  }
  kfree(masks);
  return ret;
}

// The internal code of an ancillary load at offset k, or 0.
u16 ancillary_code(u32 k) {
  u32 n = k - static_cast<u32>(SKF_AD_OFF);
  if (n >= SKF_AD_MAX || (n & 3)) return 0;
  return static_cast<u16>(I_ANC_PROTOCOL + n / 4);
}

}  // namespace

int sk_chk_filter(sock_filter* filter, u32 flen) {
  if (flen == 0 || flen > BPF_MAXINSNS) return -EINVAL;
  for (u32 pc = 0; pc < flen; ++pc) {
    sock_filter* ftest = &filter[pc];
    u16 code = internal_code(ftest->code);
    if (!code) return -EINVAL;
    switch (code) {
      case I_DIV_K:
      case I_MOD_K:
        if (ftest->k == 0) return -EINVAL;
        break;
      case I_LD_MEM:
      case I_LDX_MEM:
      case I_ST:
      case I_STX:
        if (ftest->k >= BPF_MEMWORDS) return -EINVAL;
        break;
      case I_JA:
        if (ftest->k >= flen - pc - 1) return -EINVAL;
        break;
      case I_LD_W_ABS:
      case I_LD_H_ABS:
      case I_LD_B_ABS: {
        auto k = static_cast<s32>(ftest->k);
        if (k >= SKF_AD_OFF && k < 0) {
          code = ancillary_code(ftest->k);
          if (!code) return -EINVAL;
        }
        break;
      }
      default:
        break;
    }
    if (is_jump(code) && (pc + 1 + ftest->jt >= flen || pc + 1 + ftest->jf >= flen)) return -EINVAL;
    ftest->code = code;
  }
  u16 last = filter[flen - 1].code;
  if (last != I_RET_K && last != I_RET_A) return -EINVAL;
  return check_load_and_stores(filter, flen);
}

namespace {

// The address of size readable bytes at a relative header offset, or null.
const u8* load_pointer_neg(const sk_buff* skb, s32 k, u32 size) {
  const u8* ptr = nullptr;
  if (k >= SKF_NET_OFF) {
    if (skb->network_header == SKB_HEADER_UNSET) return nullptr;
    ptr = skb_network_header(skb) + (k - SKF_NET_OFF);
  } else if (k >= SKF_LL_OFF) {
    if (skb->mac_header == SKB_HEADER_UNSET) return nullptr;
    ptr = skb_mac_header(skb) + (k - SKF_LL_OFF);
  }
  if (ptr && ptr >= skb->head && ptr + size <= skb_tail_pointer(skb)) return ptr;
  return nullptr;
}

// Loads size bytes (network order) at offset k; false when out of range.
bool load(const sk_buff* skb, s32 k, u32 size, u32* out) {
  u8 buf[4];
  const u8* p;
  if (k >= 0) {
    if (skb_copy_bits(skb, k, buf, static_cast<int>(size))) return false;
    p = buf;
  } else {
    p = load_pointer_neg(skb, k, size);
    if (!p) return false;
  }
  u32 v = 0;
  for (u32 i = 0; i < size; ++i) v = (v << 8) | p[i];
  *out = v;
  return true;
}

// The netlink attribute searches: the offset of the attribute of type x
// from offset a (or inside the nest at a); false ends the program. The
// length check is done in unsigned terms on both sides, so a packet shorter
// than an attribute header ends the program instead of wrapping.
bool nlattr_search(const sk_buff* skb, u32 a, u32 x, bool nest, u32* out) {
  if (skb_is_nonlinear(skb) || skb->len < 4 || a > skb->len - 4) return false;
  const nlattr* start = reinterpret_cast<const nlattr*>(skb->data + a);
  int remaining = static_cast<int>(skb->len - a);
  if (nest) {
    if (start->nla_len > static_cast<u32>(remaining)) return false;
    remaining = start->nla_len < NLA_HDRLEN ? 0 : start->nla_len - NLA_HDRLEN;
    start = reinterpret_cast<const nlattr*>(reinterpret_cast<const u8*>(start) + NLA_HDRLEN);
  }
  const nlattr* found = nla_find(start, remaining, static_cast<int>(x));
  *out = found ? static_cast<u32>(reinterpret_cast<const u8*>(found) - skb->data) : 0;
  return true;
}

}  // namespace

u32 sk_run_filter(const sk_buff* skb, const sock_filter* fentry) {
  u32 A = 0, X = 0;
  u32 mem[BPF_MEMWORDS] = {};
  for (;; ++fentry) {
    const u32 K = fentry->k;
    u32 tmp;
    switch (fentry->code) {
      case I_ADD_X: A += X; continue;
      case I_ADD_K: A += K; continue;
      case I_SUB_X: A -= X; continue;
      case I_SUB_K: A -= K; continue;
      case I_MUL_X: A *= X; continue;
      case I_MUL_K: A *= K; continue;
      case I_DIV_X:
        if (X == 0) return 0;
        A /= X;
        continue;
      case I_DIV_K: A /= K; continue;
      case I_MOD_X:
        if (X == 0) return 0;
        A %= X;
        continue;
      case I_MOD_K: A %= K; continue;
      case I_AND_X: A &= X; continue;
      case I_AND_K: A &= K; continue;
      case I_OR_X: A |= X; continue;
      case I_OR_K: A |= K; continue;
      case I_XOR_X: A ^= X; continue;
      case I_XOR_K: A ^= K; continue;
      case I_LSH_X: A <<= (X & 31); continue;
      case I_LSH_K: A <<= (K & 31); continue;
      case I_RSH_X: A >>= (X & 31); continue;
      case I_RSH_K: A >>= (K & 31); continue;
      case I_NEG: A = 0u - A; continue;
      case I_JA: fentry += K; continue;
      case I_JGT_K: fentry += (A > K) ? fentry->jt : fentry->jf; continue;
      case I_JGE_K: fentry += (A >= K) ? fentry->jt : fentry->jf; continue;
      case I_JEQ_K: fentry += (A == K) ? fentry->jt : fentry->jf; continue;
      case I_JSET_K: fentry += (A & K) ? fentry->jt : fentry->jf; continue;
      case I_JGT_X: fentry += (A > X) ? fentry->jt : fentry->jf; continue;
      case I_JGE_X: fentry += (A >= X) ? fentry->jt : fentry->jf; continue;
      case I_JEQ_X: fentry += (A == X) ? fentry->jt : fentry->jf; continue;
      case I_JSET_X: fentry += (A & X) ? fentry->jt : fentry->jf; continue;
      case I_LD_W_ABS:
        if (!load(skb, static_cast<s32>(K), 4, &A)) return 0;
        continue;
      case I_LD_H_ABS:
        if (!load(skb, static_cast<s32>(K), 2, &A)) return 0;
        continue;
      case I_LD_B_ABS:
        if (!load(skb, static_cast<s32>(K), 1, &A)) return 0;
        continue;
      case I_LD_W_IND:
        if (!load(skb, static_cast<s32>(X + K), 4, &A)) return 0;
        continue;
      case I_LD_H_IND:
        if (!load(skb, static_cast<s32>(X + K), 2, &A)) return 0;
        continue;
      case I_LD_B_IND:
        if (!load(skb, static_cast<s32>(X + K), 1, &A)) return 0;
        continue;
      case I_LDX_MSH:
        if (!load(skb, static_cast<s32>(K), 1, &tmp)) return 0;
        X = (tmp & 0xF) << 2;
        continue;
      case I_LD_IMM: A = K; continue;
      case I_LDX_IMM: X = K; continue;
      case I_LD_MEM: A = mem[K]; continue;
      case I_LDX_MEM: X = mem[K]; continue;
      case I_LD_LEN: A = skb->len; continue;
      case I_LDX_LEN: X = skb->len; continue;
      case I_TAX: X = A; continue;
      case I_TXA: A = X; continue;
      case I_RET_K: return K;
      case I_RET_A: return A;
      case I_ST: mem[K] = A; continue;
      case I_STX: mem[K] = X; continue;
      case I_ANC_PROTOCOL: A = be16_to_cpu(skb->protocol); continue;
      case I_ANC_PKTTYPE: A = skb->pkt_type; continue;
      case I_ANC_IFINDEX:
        if (!skb->dev) return 0;
        A = static_cast<u32>(skb->dev->ifindex);
        continue;
      case I_ANC_MARK: A = skb->mark; continue;
      case I_ANC_QUEUE: A = skb->queue_mapping; continue;
      case I_ANC_HATYPE:
        if (!skb->dev) return 0;
        A = skb->dev->type;
        continue;
      case I_ANC_RXHASH: A = skb->rxhash; continue;
      case I_ANC_CPU: A = static_cast<u32>(raw_smp_processor_id()); continue;
      case I_ANC_ALU_XOR_X: A ^= X; continue;
      case I_ANC_VLAN_TAG: A = skb->vlan_tci & ~0x1000u; continue;
      case I_ANC_VLAN_TAG_PRESENT: A = (skb->vlan_tci & 0x1000u) ? 1 : 0; continue;
      case I_ANC_NLATTR:
      case I_ANC_NLATTR_NEST:
        if (!nlattr_search(skb, A, X, fentry->code == I_ANC_NLATTR_NEST, &A)) return 0;
        continue;
      default: {
        static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
        if (__ratelimit(&rs))
          printk(KERN_WARNING "Unknown code:%u jt:%u tf:%u k:%u\n", fentry->code, fentry->jt, fentry->jf, fentry->k);
        return 0;
      }
    }
  }
}

namespace {

void filter_free_rcu(rcu_head* rcu) { kfree(container_of(rcu, socket_filter, rcu)); }

socket_filter* filter_deref(sock* sk) { return __atomic_load_n(&sk->sk_filter, __ATOMIC_ACQUIRE); }

}  // namespace

void sk_filter_release(socket_filter* fp) {
  if (atomic_dec_return(&fp->refcnt) == 0) call_rcu(&fp->rcu, filter_free_rcu);
}

void sk_filter_uncharge(sock* sk, socket_filter* fp) {
  atomic_sub(static_cast<int>(sk_filter_size(fp->len)), &sk->sk_omem_alloc);
  sk_filter_release(fp);
}

int sk_filter(sock* sk, sk_buff* skb) {
  // The reserves are kept for the socks memory reclaim depends on.
  if (skb->pfmemalloc && !sock_flag(sk, SOCK_MEMALLOC)) return -ENOMEM;
  rcu_read_lock();
  socket_filter* filter = filter_deref(sk);
  int err = 0;
  if (filter) {
    u32 pkt_len = filter->bpf_func(skb, filter->insns);
    if (!pkt_len) err = -EPERM;
    else if (pkt_len < skb->len) skb_trim(skb, pkt_len);
  }
  rcu_read_unlock();
  return err;
}

int sk_attach_filter(const sock_fprog* fprog, sock* sk) {
  if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
  if (!fprog->filter) return -EINVAL;
  u32 fsize = sizeof(sock_filter) * fprog->len;
  u32 sk_fsize = sk_filter_size(fprog->len);
  auto* fp = static_cast<socket_filter*>(sock_kmalloc(sk, static_cast<int>(sk_fsize), GFP_KERNEL));
  if (!fp) return -ENOMEM;
  if (copy_from_user(fp->insns, fprog->filter, fsize)) {
    sock_kfree_s(sk, fp, static_cast<int>(sk_fsize));
    return -EFAULT;
  }
  atomic_set(&fp->refcnt, 1);
  fp->len = fprog->len;
  fp->bpf_func = sk_run_filter;
  int err = sk_chk_filter(fp->insns, fp->len);
  if (err) {
    sk_filter_uncharge(sk, fp);
    return err;
  }
  socket_filter* old_fp = filter_deref(sk);
  __atomic_store_n(&sk->sk_filter, fp, __ATOMIC_RELEASE);
  if (old_fp) sk_filter_uncharge(sk, old_fp);
  return 0;
}

int sk_detach_filter(sock* sk) {
  if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
  socket_filter* filter = filter_deref(sk);
  if (!filter) return -ENOENT;
  __atomic_store_n(&sk->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
  sk_filter_uncharge(sk, filter);
  return 0;
}

int sk_get_filter(sock* sk, u32 ubuf, u32 len) {
  lock_sock(sk);
  socket_filter* filter = filter_deref(sk);
  int ret = 0;
  if (filter) {
    ret = static_cast<int>(filter->len);
    if (len) {
      if (len < filter->len) {
        ret = -EINVAL;
      } else {
        for (u32 i = 0; i < filter->len; ++i) {
          sock_filter f = filter->insns[i];
          f.code = user_code(f.code);
          if (copy_to_user(ubuf + i * sizeof(sock_filter), &f, sizeof f)) {
            ret = -EFAULT;
            break;
          }
        }
      }
    }
  }
  release_sock(sk);
  return ret;
}

int sk_unattached_filter_create(socket_filter** pfp, const sock_filter* insns, u32 len) {
  if (!insns) return -EINVAL;
  auto* fp = static_cast<socket_filter*>(kmalloc(sk_filter_size(len), GFP_KERNEL));
  if (!fp) return -ENOMEM;
  memcpy(fp->insns, insns, len * sizeof(sock_filter));
  atomic_set(&fp->refcnt, 1);
  fp->len = len;
  fp->bpf_func = sk_run_filter;
  int err = sk_chk_filter(fp->insns, fp->len);
  if (err) {
    kfree(fp);
    return err;
  }
  *pfp = fp;
  return 0;
}

void sk_unattached_filter_destroy(socket_filter* fp) { sk_filter_release(fp); }

}  // namespace zelvo
