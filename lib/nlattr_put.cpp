// Netlink attributes: appending them to a socket buffer being built.
#include <zelvo/errno.h>
#include <zelvo/nlattr.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The largest payload whose length still fits the 16-bit length field.
constexpr int NLA_MAX_PAYLOAD = 0xffff - NLA_HDRLEN;

bool has_room(const sk_buff* skb, int bytes) { return skb_tailroom(skb) >= bytes; }

}  // namespace

nlattr* __nla_reserve(sk_buff* skb, int attrtype, int attrlen) {
  auto* nla = reinterpret_cast<nlattr*>(skb_put(skb, static_cast<unsigned int>(nla_total_size(attrlen))));
  nla->nla_type = static_cast<u16>(attrtype);
  nla->nla_len = static_cast<u16>(nla_attr_size(attrlen));
  memset(reinterpret_cast<u8*>(nla) + nla->nla_len, 0, static_cast<size_t>(nla_padlen(attrlen)));
  return nla;
}

void* __nla_reserve_nohdr(sk_buff* skb, int attrlen) {
  auto len = static_cast<unsigned int>(NLA_ALIGN(attrlen));
  void* start = skb_put(skb, len);
  memset(start, 0, len);
  return start;
}

// The checked forms also refuse lengths that cannot be encoded, which the
// unchecked ones leave to their callers.
nlattr* nla_reserve(sk_buff* skb, int attrtype, int attrlen) {
  if (attrlen < 0 || attrlen > NLA_MAX_PAYLOAD || !has_room(skb, nla_total_size(attrlen))) return nullptr;
  return __nla_reserve(skb, attrtype, attrlen);
}

void* nla_reserve_nohdr(sk_buff* skb, int attrlen) {
  if (attrlen < 0 || !has_room(skb, NLA_ALIGN(attrlen))) return nullptr;
  return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data) {
  nlattr* nla = __nla_reserve(skb, attrtype, attrlen);
  memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
}

int nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data) {
  if (attrlen < 0 || attrlen > NLA_MAX_PAYLOAD || !has_room(skb, nla_total_size(attrlen))) return -EMSGSIZE;
  __nla_put(skb, attrtype, attrlen, data);
  return 0;
}

void __nla_put_nohdr(sk_buff* skb, int attrlen, const void* data) {
  void* start = __nla_reserve_nohdr(skb, attrlen);
  memcpy(start, data, static_cast<size_t>(attrlen));
}

int nla_put_nohdr(sk_buff* skb, int attrlen, const void* data) {
  if (attrlen < 0 || !has_room(skb, NLA_ALIGN(attrlen))) return -EMSGSIZE;
  __nla_put_nohdr(skb, attrlen, data);
  return 0;
}

int nla_append(sk_buff* skb, int attrlen, const void* data) {
  if (attrlen < 0 || !has_room(skb, NLA_ALIGN(attrlen))) return -EMSGSIZE;
  memcpy(skb_put(skb, static_cast<unsigned int>(attrlen)), data, static_cast<size_t>(attrlen));
  return 0;
}

}  // namespace zelvo
