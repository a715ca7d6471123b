// Netlink attributes: validation, lookup and payload copies.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/nlattr.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The payload a fixed-size kind needs when its policy gives no length.
// Indexed by kind: unspec, u8, u16, u32, u64, string, flag, msecs, nested,
// nested compat, nul string, binary, s8, s16, s32, s64.
constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {0, 1, 2, 4, 8, 0, 0, 8, 4, 0, 0, 0, 1, 2, 4, 8};

int validate_string(const nlattr* nla, const nla_policy* pt) {
  int attrlen = nla_len(nla);
  if (attrlen < 1) return -ERANGE;
  if (pt->len) {
    const char* buf = static_cast<const char*>(nla_data(nla));
    // One trailing NUL does not count against the limit.
    if (buf[attrlen - 1] == '\0') attrlen--;
    if (attrlen > pt->len) return -ERANGE;
  }
  return 0;
}

int validate_nul_string(const nlattr* nla, const nla_policy* pt) {
  int attrlen = nla_len(nla);
  int searched = pt->len ? (attrlen < pt->len + 1 ? attrlen : pt->len + 1) : attrlen;
  if (searched <= 0 || !memchr(nla_data(nla), '\0', static_cast<size_t>(searched))) return -EINVAL;
  return validate_string(nla, pt);
}

// A fixed structure of len bytes, then, once the payload reaches the
// structure's aligned end, a whole attribute after it.
int validate_nested_compat(const nlattr* nla, const nla_policy* pt) {
  int attrlen = nla_len(nla);
  int fixed = NLA_ALIGN(pt->len);
  if (attrlen < pt->len) return -ERANGE;
  if (attrlen < fixed) return 0;
  if (attrlen < fixed + NLA_HDRLEN) return -ERANGE;
  const auto* inner = reinterpret_cast<const nlattr*>(static_cast<const u8*>(nla_data(nla)) + fixed);
  if (attrlen < fixed + inner->nla_len) return -ERANGE;
  return 0;
}

int validate_min_length(const nlattr* nla, const nla_policy* pt) {
  int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
  return nla_len(nla) < minlen ? -ERANGE : 0;
}

// Checks one well-formed attribute against its policy entry; types 0 and
// above maxtype pass.
int validate_nla(const nlattr* nla, int maxtype, const nla_policy* policy) {
  int type = nla_type(nla);
  if (type <= 0 || type > maxtype) return 0;
  const nla_policy* pt = &policy[type];
  BUG_ON(pt->type > NLA_TYPE_MAX);

  switch (pt->type) {
    case NLA_FLAG:
      return nla_len(nla) > 0 ? -ERANGE : 0;
    case NLA_NUL_STRING:
      return validate_nul_string(nla, pt);
    case NLA_STRING:
      return validate_string(nla, pt);
    case NLA_BINARY:
      return pt->len && nla_len(nla) > pt->len ? -ERANGE : 0;
    case NLA_NESTED_COMPAT:
      return validate_nested_compat(nla, pt);
    case NLA_NESTED:
      if (nla_len(nla) == 0) return 0;
      return validate_min_length(nla, pt);
    default:
      return validate_min_length(nla, pt);
  }
}

}  // namespace

int nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy) {
  const nlattr* nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int err = validate_nla(nla, maxtype, policy);
    if (err < 0) return err;
  }
  return 0;
}

int nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy) {
  memset(tb, 0, sizeof(nlattr*) * static_cast<size_t>(maxtype + 1));
  const nlattr* nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int type = nla_type(nla);
    if (type <= 0 || type > maxtype) continue;
    if (policy) {
      int err = validate_nla(nla, maxtype, policy);
      if (err < 0) return err;
    }
    tb[type] = const_cast<nlattr*>(nla);
  }
  if (rem > 0) printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes.", rem);
  return 0;
}

nlattr* nla_find(const nlattr* head, int len, int attrtype) {
  const nlattr* nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    if (nla_type(nla) == attrtype) return const_cast<nlattr*>(nla);
  }
  return nullptr;
}

int nla_policy_len(const nla_policy* policy, int n) {
  int len = 0;
  for (int i = 0; i < n; i++, policy++) {
    if (policy->len) len += nla_total_size(policy->len);
    else if (nla_attr_minlen[policy->type]) len += nla_total_size(nla_attr_minlen[policy->type]);
  }
  return len;
}

size_t nla_strlcpy(char* dst, const nlattr* nla, size_t dstsize) {
  auto srclen = static_cast<size_t>(nla_len(nla));
  const char* src = static_cast<const char*>(nla_data(nla));
  if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
  if (dstsize > 0) {
    size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
    memset(dst, 0, dstsize);
    memcpy(dst, src, len);
  }
  return srclen;
}

int nla_memcpy(void* dest, const nlattr* src, int count) {
  int len = count < nla_len(src) ? count : nla_len(src);
  // A negative count copies nothing rather than a huge unsigned amount.
  if (len <= 0) return 0;
  memcpy(dest, nla_data(src), static_cast<size_t>(len));
  return len;
}

int nla_memcmp(const nlattr* nla, const void* data, size_t size) {
  int d = nla_len(nla) - static_cast<int>(size);
  if (d == 0) d = memcmp(nla_data(nla), data, size);
  return d;
}

int nla_strcmp(const nlattr* nla, const char* str) {
  int len = static_cast<int>(strlen(str)) + 1;
  int d = nla_len(nla) - len;
  if (d == 0) d = memcmp(nla_data(nla), str, static_cast<size_t>(len));
  return d;
}

}  // namespace zelvo
