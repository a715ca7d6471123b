// The "user" and "logon" key types: opaque payloads that user space or a
// kernel service supplies; only "user" payloads can be read back, and a
// "logon" description must name a service before a colon.
#include "internal.h"

#include <asm/bitops.h>

#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr size_t USER_PAYLOAD_MAX = 32767;

void user_payload_free_rcu(rcu_head* rcu) { kfree(container_of(rcu, user_key_payload, rcu)); }

user_key_payload* user_payload_new(const key_preparsed_payload* prep) {
  auto* upayload = static_cast<user_key_payload*>(kmalloc(sizeof(user_key_payload) + prep->datalen, GFP_KERNEL));
  if (!upayload) return nullptr;
  upayload->datalen = static_cast<u16>(prep->datalen);
  memcpy(upayload->data, prep->data, prep->datalen);
  return upayload;
}

bool bad_length(const key_preparsed_payload* prep) {
  return prep->datalen == 0 || prep->datalen > USER_PAYLOAD_MAX || !prep->data;
}

int logon_vet_description(const char* desc) {
  const char* p = strchr(desc, ':');
  if (!p || p == desc) return -EINVAL;
  return 0;
}

}  // namespace

int user_instantiate(key* k, key_preparsed_payload* prep) {
  if (bad_length(prep)) return -EINVAL;
  int ret = key_payload_reserve(k, prep->datalen);
  if (ret < 0) return ret;
  user_key_payload* upayload = user_payload_new(prep);
  if (!upayload) return -ENOMEM;
  rcu_assign_pointer(k->payload, static_cast<void*>(upayload));
  return 0;
}

int user_update(key* k, key_preparsed_payload* prep) {
  if (bad_length(prep)) return -EINVAL;
  user_key_payload* upayload = user_payload_new(prep);
  if (!upayload) return -ENOMEM;
  auto* zap = static_cast<user_key_payload*>(k->payload);
  int ret = key_payload_reserve(k, prep->datalen);
  if (ret == 0) {
    rcu_assign_pointer(k->payload, static_cast<void*>(upayload));
    k->expiry = 0;
  } else {
    zap = upayload;
  }
  if (zap) call_rcu(&zap->rcu, user_payload_free_rcu);
  return ret;
}

int user_match(const key* k, const void* description) {
  return strcmp(k->description, static_cast<const char*>(description)) == 0;
}

void user_revoke(key* k) {
  auto* upayload = static_cast<user_key_payload*>(k->payload);
  key_payload_reserve(k, 0);
  if (upayload) {
    rcu_assign_pointer(k->payload, static_cast<void*>(nullptr));
    call_rcu(&upayload->rcu, user_payload_free_rcu);
  }
}

void user_destroy(key* k) { kfree(k->payload); }

void user_describe(const key* k, seq_file* m) {
  seq_puts(m, k->description);
  if (key_is_instantiated(k)) seq_printf(m, ": %u", k->datalen);
}

long user_read(const key* k, u32 buffer, size_t buflen) {
  auto* upayload = static_cast<const user_key_payload*>(k->payload);
  if (!upayload) return 0;
  long ret = upayload->datalen;
  if (buffer && buflen > 0) {
    if (buflen > upayload->datalen) buflen = upayload->datalen;
    if (copy_to_user(buffer, upayload->data, static_cast<u32>(buflen))) ret = -EFAULT;
  }
  return ret;
}

key_type key_type_user = {
    .name = "user",
    .def_datalen = 0,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = user_instantiate,
    .update = user_update,
    .match = user_match,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
    .request_key = nullptr,
    .link = {},
};

key_type key_type_logon = {
    .name = "logon",
    .def_datalen = 0,
    .vet_description = logon_vet_description,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = user_instantiate,
    .update = user_update,
    .match = user_match,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = nullptr,
    .request_key = nullptr,
    .link = {},
};

}  // namespace zelvo
