// Netlink attributes: type-length-value records in a message, their
// validation against a policy table, and their construction in a socket
// buffer.
#pragma once

#include <zelvo/skbuff.h>
#include <zelvo/types.h>

namespace zelvo {

// The attribute header, in host byte order; the payload follows it.
struct nlattr {
  u16 nla_len;   // header plus payload, in bytes
  u16 nla_type;  // type in bits 13-0, flags in bits 15 and 14
};
static_assert(sizeof(nlattr) == 4);

inline constexpr u16 NLA_F_NESTED = 1u << 15;
inline constexpr u16 NLA_F_NET_BYTEORDER = 1u << 14;
inline constexpr u16 NLA_TYPE_MASK = static_cast<u16>(~(NLA_F_NESTED | NLA_F_NET_BYTEORDER));

inline constexpr int NLA_ALIGNTO = 4;
inline constexpr int NLA_ALIGN(int len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }
inline constexpr int NLA_HDRLEN = NLA_ALIGN(sizeof(nlattr));

// Validation kinds of a policy entry.
enum : u16 {
  NLA_UNSPEC,
  NLA_U8,
  NLA_U16,
  NLA_U32,
  NLA_U64,
  NLA_STRING,
  NLA_FLAG,
  NLA_MSECS,
  NLA_NESTED,
  NLA_NESTED_COMPAT,
  NLA_NUL_STRING,
  NLA_BINARY,
  NLA_S8,
  NLA_S16,
  NLA_S32,
  NLA_S64,
};
inline constexpr u16 NLA_TYPE_MAX = NLA_S64;

// The rule for one attribute type: its kind and a length whose meaning
// depends on the kind (a minimum, a maximum or a leading structure's size).
struct nla_policy {
  u16 type;
  u16 len;
};

// Header plus an n-byte payload, and that rounded up to the alignment.
inline constexpr int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
inline constexpr int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
inline constexpr int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

inline int nla_type(const nlattr* nla) { return nla->nla_type & NLA_TYPE_MASK; }
inline void* nla_data(const nlattr* nla) {
  return reinterpret_cast<u8*>(const_cast<nlattr*>(nla)) + NLA_HDRLEN;
}
inline int nla_len(const nlattr* nla) { return nla->nla_len - NLA_HDRLEN; }

// Whether a whole attribute starts here with remaining bytes left.
inline bool nla_ok(const nlattr* nla, int remaining) {
  return remaining >= static_cast<int>(sizeof(nlattr)) && nla->nla_len >= sizeof(nlattr) &&
         nla->nla_len <= remaining;
}
// The attribute after nla; remaining drops by nla's aligned length and may
// go negative when nla lacks its padding.
inline nlattr* nla_next(const nlattr* nla, int* remaining) {
  int total = NLA_ALIGN(nla->nla_len);
  *remaining -= total;
  return reinterpret_cast<nlattr*>(reinterpret_cast<u8*>(const_cast<nlattr*>(nla)) + total);
}

#define nla_for_each_attr(pos, head, len, rem) \
  for (pos = head, rem = len; ::zelvo::nla_ok(pos, rem); pos = ::zelvo::nla_next(pos, &(rem)))

// 0, or the first error of an attribute of the stream against the policy.
int nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy);
// Fills tb[0..maxtype] with the last attribute of each type (null where
// none), validating each against the policy when one is given.
int nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy);
// The first attribute of the given type, or null.
nlattr* nla_find(const nlattr* head, int len, int attrtype);
// Bytes needed by one attribute of each of the n policy entries.
int nla_policy_len(const nla_policy* policy, int n);

size_t nla_strlcpy(char* dst, const nlattr* nla, size_t dstsize);
int nla_memcpy(void* dest, const nlattr* src, int count);
int nla_memcmp(const nlattr* nla, const void* data, size_t size);
int nla_strcmp(const nlattr* nla, const char* str);

// The forms with a leading __ expect the caller to have checked the room.
nlattr* __nla_reserve(sk_buff* skb, int attrtype, int attrlen);
nlattr* nla_reserve(sk_buff* skb, int attrtype, int attrlen);
void* __nla_reserve_nohdr(sk_buff* skb, int attrlen);
void* nla_reserve_nohdr(sk_buff* skb, int attrlen);
void __nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data);
int nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data);
void __nla_put_nohdr(sk_buff* skb, int attrlen, const void* data);
int nla_put_nohdr(sk_buff* skb, int attrlen, const void* data);
int nla_append(sk_buff* skb, int attrlen, const void* data);

}  // namespace zelvo
