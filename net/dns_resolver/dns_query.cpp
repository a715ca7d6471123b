// dns_query: a DNS lookup for kernel services through a key request made
// under the resolver's own credentials, so that answers are cached in its
// keyring and user programs cannot plant them.
#include "internal.h"

#include <zelvo/dns_resolver.h>

#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/key.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

int dns_query(const char* type, const char* name, size_t namelen, const char* options, char** result,
              s32* expiry) {
  int shown = name ? static_cast<int>(namelen) : 0;
  dns_kenter("%s,%*.*s,%zu,%s", type ? type : "", shown, shown, name ? name : "", namelen, options ? options : "");
  if (!name || namelen == 0 || !result) return -EINVAL;
  size_t typelen = 0;
  if (type) {
    typelen = strlen(type);
    if (typelen < 1) return -EINVAL;
  }
  if (namelen < 3) return -EINVAL;
  size_t desclen = typelen + (type ? 1 : 0) + namelen + 1;
  auto* desc = static_cast<char*>(kmalloc(desclen, GFP_KERNEL));
  if (!desc) return -ENOMEM;
  char* cp = desc;
  if (type) {
    memcpy(cp, type, typelen);
    cp += typelen;
    *cp++ = ':';
  }
  memcpy(cp, name, namelen);
  cp[namelen] = '\0';
  if (!options) options = "";

  dns_kdebug("call request_key(,%s,%s)", desc, options);
  const cred* saved = override_creds(dns_resolver_cache);
  key* rkey = request_key(&key_type_dns_resolver, desc, options);
  revert_creds(saved);
  kfree(desc);
  if (IS_ERR(rkey)) return static_cast<int>(PTR_ERR(rkey));

  down_read(&rkey->sem);
  rkey->perm |= KEY_USR_VIEW;
  int ret = key_validate(rkey);
  if (ret == 0) {
    long err = reinterpret_cast<long>(rkey->type_data[0]);
    if (err) {
      ret = static_cast<int>(err);
    } else {
      auto* upayload = static_cast<user_key_payload*>(rkey->payload);
      size_t len = upayload->datalen;
      *result = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
      if (!*result) {
        ret = -ENOMEM;
      } else {
        memcpy(*result, upayload->data, len + 1);
        if (expiry) *expiry = rkey->expiry;
        ret = static_cast<int>(len);
      }
    }
  }
  up_read(&rkey->sem);
  key_put(rkey);
  dns_kleave(" = %d", ret);
  return ret;
}

}  // namespace zelvo
