// The "dns_resolver" key type: answers of the key-request program with an
// optional "dnserror" option, cached in the keyring ".dns_resolver" of the
// credentials that queries run under.
#include "internal.h"

#include <zelvo/dns_resolver.h>

#include <asm/bitops.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/key.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

u32 dns_resolver_debug;
module_param_named_full("dns_resolver.debug", dns_resolver_debug, dns_resolver_debug, uint, 0644);
const cred* dns_resolver_cache;
key* dns_resolver_keyring;

namespace {

constexpr size_t DNS_ERRORNO_OPTION_LEN = 8;

// Parses one option of the answer (name .. end of answer): 0, or -EINVAL
// after the warning.
int parse_option(key* k, const char* opt, const char* next_opt, const char* end) {
  int opt_len = static_cast<int>(next_opt - opt);
  if (opt_len <= 0) {
    printk(KERN_WARNING "Empty option to dns_resolver key %d\n", k->serial);
    return -EINVAL;
  }
  const char* eq = static_cast<const char*>(memchr(opt, '=', static_cast<size_t>(opt_len)));
  int opt_nlen = eq ? static_cast<int>(eq - opt) : static_cast<int>(end - opt);
  const char* val = eq ? eq + 1 : end;
  int opt_vlen = static_cast<int>(next_opt - val);
  dns_kdebug("option '%*.*s' val '%*.*s'", opt_nlen, opt_nlen, opt, opt_vlen, opt_vlen, val);
  if (eq && opt_nlen == static_cast<int>(DNS_ERRORNO_OPTION_LEN) && memcmp(opt, "dnserror", 8) == 0) {
    dns_kdebug("dns error number option");
    if (val < end) {
      // The value runs to the end of the answer, so this must be the last
      // option.
      char num[16];
      size_t vlen = static_cast<size_t>(end - val);
      unsigned long derrno;
      if (vlen < sizeof num) {
        memcpy(num, val, vlen);
        num[vlen] = 0;
        if (_kstrtoul(num, 10, &derrno) == 0 && derrno >= 1 && derrno <= 511) {
          dns_kdebug("dns error no. = %lu", derrno);
          k->type_data[0] = reinterpret_cast<void*>(-static_cast<long>(derrno));
          return 0;
        }
      }
    }
  }
  printk(KERN_WARNING "Option '%*.*s' to dns_resolver key %d: bad/missing value\n", opt_nlen, opt_nlen, opt,
         k->serial);
  return -EINVAL;
}

int dns_resolver_instantiate(key* k, key_preparsed_payload* prep) {
  const char* data = static_cast<const char*>(prep->data);
  size_t datalen = prep->datalen;
  int shown = data ? static_cast<int>(datalen) : 0;
  dns_kenter("%%%d,%s,'%*.*s',%zu", k->serial, k->description, shown, shown, data ? data : "", datalen);
  if (!data || datalen <= 1 || data[datalen - 1] != '\0') return -EINVAL;
  datalen--;
  const char* end = data + datalen;
  const char* opt = static_cast<const char*>(memchr(data, '#', datalen));
  size_t result_len = datalen;
  if (!opt) {
    dns_kdebug("no options");
  } else {
    result_len = static_cast<size_t>(opt - data);
    opt++;
    dns_kdebug("options: '%s'", opt);
    do {
      const char* next_opt = static_cast<const char*>(memchr(opt, '#', static_cast<size_t>(end - opt)));
      if (!next_opt) next_opt = end;
      int ret = parse_option(k, opt, next_opt, end);
      if (ret < 0) return ret;
      opt = next_opt + 1;
    } while (opt < end);
  }
  if (k->type_data[0]) {  // a DNS error: no payload
    dns_kleave(" = 0 [h_error %ld]", reinterpret_cast<long>(k->type_data[0]));
    return 0;
  }
  dns_kdebug("store result");
  if (key_payload_reserve(k, result_len) < 0) return -EINVAL;
  auto* upayload = static_cast<user_key_payload*>(kmalloc(sizeof(user_key_payload) + result_len + 1, GFP_KERNEL));
  if (!upayload) {
    dns_kleave(" = -ENOMEM");
    return -ENOMEM;
  }
  upayload->datalen = static_cast<u16>(result_len);
  memcpy(upayload->data, data, result_len);
  upayload->data[result_len] = '\0';
  rcu_assign_pointer(k->payload, static_cast<void*>(upayload));
  dns_kleave(" = 0");
  return 0;
}

bool names_match(const char* src, const char* dsp) {
  if (!src || !dsp) return false;
  if (strcasecmp(src, dsp) == 0) return true;
  size_t slen = strlen(src), dlen = strlen(dsp);
  if (slen == 0 || dlen == 0) return false;
  if (src[slen - 1] == '.') slen--;
  if (dsp[dlen - 1] == '.') dlen--;
  return slen == dlen && strncasecmp(src, dsp, slen) == 0;
}

int dns_resolver_match(const key* k, const void* description) {
  const char* dsp = static_cast<const char*>(description);
  dns_kenter("%s,%s", k->description ? k->description : "(null)", dsp ? dsp : "(null)");
  int ret = names_match(k->description, dsp) ? 1 : 0;
  dns_kleave(" = %d", ret);
  return ret;
}

void dns_resolver_describe(const key* k, seq_file* m) {
  seq_puts(m, k->description);
  if (key_is_instantiated(k)) {
    long err = reinterpret_cast<long>(k->type_data[0]);
    if (err) seq_printf(m, ": %ld", err);
    else seq_printf(m, ": %u", k->datalen);
  }
}

long dns_resolver_read(const key* k, u32 buffer, size_t buflen) {
  long err = reinterpret_cast<long>(k->type_data[0]);
  if (err) return err;
  return user_read(k, buffer, buflen);
}

}  // namespace

key_type key_type_dns_resolver = {
    .name = "dns_resolver",
    .def_datalen = 0,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = dns_resolver_instantiate,
    .update = nullptr,
    .match = dns_resolver_match,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = dns_resolver_describe,
    .read = dns_resolver_read,
    .request_key = nullptr,
    .link = {},
};

int init_dns_resolver() {
  cred* c = prepare_kernel_cred(nullptr);
  if (!c) return -ENOMEM;
  key* keyring = keyring_alloc(".dns_resolver", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, c,
                               (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ,
                               KEY_ALLOC_NOT_IN_QUOTA, nullptr);
  if (IS_ERR(keyring)) {
    put_cred(c);
    return static_cast<int>(PTR_ERR(keyring));
  }
  int ret = register_key_type(&key_type_dns_resolver);
  if (ret < 0) {
    key_put(keyring);
    put_cred(c);
    return ret;
  }
  set_bit(KEY_FLAG_ROOT_CAN_CLEAR, &keyring->flags);
  c->thread_keyring = keyring;
  c->request_dest = KEY_REQKEY_DEFL_THREAD_KEYRING;
  dns_resolver_cache = c;
  dns_resolver_keyring = keyring;
  dns_kdebug("DNS resolver keyring: %d\n", keyring->serial);
  return 0;
}
device_initcall(init_dns_resolver);

void exit_dns_resolver() {
  key_revoke(dns_resolver_keyring);
  unregister_key_type(&key_type_dns_resolver);
  put_cred(dns_resolver_cache);
  dns_resolver_cache = nullptr;
  dns_resolver_keyring = nullptr;
}

}  // namespace zelvo
