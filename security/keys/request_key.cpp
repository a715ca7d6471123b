// Key requests: find a key in the caller's keyrings or have it built, by
// the type's own constructor or by running "/sbin/request-key" with an
// authorisation key that lets that program instantiate it.
#include "internal.h"

#include <asm/bitops.h>

#include <asm/uaccess.h>
#include <zelvo/seq_file.h>

#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

namespace zelvo {

namespace {

int key_wait_bit(u32*) {
  schedule();
  return 0;
}

int key_wait_bit_intr(u32*) {
  schedule();
  return signal_pending(get_current()) ? -ERESTARTSYS : 0;
}

// Hands the "_req" keyring to the program as its session keyring.
int umh_keys_init(subprocess_info* info, cred* nw) {
  auto* keyring = static_cast<key*>(info->data);
  return install_session_keyring_to_cred(nw, keyring);
}

void umh_keys_cleanup(subprocess_info* info) { key_put(static_cast<key*>(info->data)); }

int call_usermodehelper_keys(char* path, char** argv, char** envp, key* session_keyring) {
  return call_usermodehelper_fns(path, argv, envp, UMH_WAIT_PROC, umh_keys_init, umh_keys_cleanup,
                                 key_get(session_keyring));
}

}  // namespace

void complete_request_key(key_construction* cons, int error) {
  if (error < 0) key_negate_and_link(cons->constructed_key, 60, nullptr, cons->auth_key);
  else key_revoke(cons->auth_key);
  key_put(cons->constructed_key);
  key_put(cons->auth_key);
  kfree(cons);
}

int call_sbin_request_key(key_construction* cons, const char* op, void*) {
  const cred* c = current_cred();
  key* k = cons->constructed_key;
  key* authkey = cons->auth_key;
  key* keyring = nullptr;
  int ret = install_user_keyrings();
  if (ret < 0) goto error_alloc;
  {
    char desc[20];
    snprintf(desc, sizeof desc, "_req.%u", k->serial);
    keyring = keyring_alloc(desc, c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
                            KEY_ALLOC_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring)) {
      ret = static_cast<int>(PTR_ERR(keyring));
      keyring = nullptr;
      goto error_alloc;
    }
    ret = key_link(keyring, authkey);
    if (ret < 0) goto error_link;

    char uid_str[12], gid_str[12], key_str[12], keyring_str[3][12];
    snprintf(uid_str, sizeof uid_str, "%d", static_cast<int>(c->fsuid.val));
    snprintf(gid_str, sizeof gid_str, "%d", static_cast<int>(c->fsgid.val));
    snprintf(key_str, sizeof key_str, "%d", k->serial);
    snprintf(keyring_str[0], 12, "%d", c->thread_keyring ? c->thread_keyring->serial : 0);
    snprintf(keyring_str[1], 12, "%d", c->process_keyring ? c->process_keyring->serial : 0);
    key* session = c->session_keyring ? c->session_keyring : c->user->session_keyring;
    snprintf(keyring_str[2], 12, "%d", session ? session->serial : 0);

    char path[] = "/sbin/request-key";
    char home[] = "HOME=/", pathenv[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char* envp[] = {home, pathenv, nullptr};
    char opbuf[16];
    strlcpy(opbuf, op, sizeof opbuf);
    char* argv[] = {path, opbuf, key_str, uid_str, gid_str,
                    keyring_str[0], keyring_str[1], keyring_str[2], nullptr};
    ret = call_usermodehelper_keys(path, argv, envp, keyring);
    if (ret >= 0) {
      if (key_flag(k, KEY_FLAG_USER_CONSTRUCT) || key_validate(k) < 0) ret = -ENOKEY;
      else ret = 0;
    }
  }
error_link:
  key_put(keyring);
error_alloc:
  complete_request_key(cons, ret);
  return ret;
}

namespace {

// Builds the key's construction record and authorisation key and runs
// the constructor.
int construct_key(key* k, const void* callout_info, size_t callout_len, void* aux, key* dest_keyring) {
  auto* cons = static_cast<key_construction*>(kmalloc(sizeof(key_construction), GFP_KERNEL));
  if (!cons) return -ENOMEM;
  key* authkey = request_key_auth_new(k, callout_info, callout_len, dest_keyring);
  if (IS_ERR(authkey)) {
    kfree(cons);
    return static_cast<int>(PTR_ERR(authkey));
  }
  cons->auth_key = key_get(authkey);
  cons->constructed_key = key_get(k);
  int (*actor)(key_construction*, const char*, void*) = call_sbin_request_key;
  if (k->type->request_key) actor = k->type->request_key;
  int ret = actor(cons, "create", aux);
  if (ret < 0 && !key_flag(authkey, KEY_FLAG_REVOKED))
    printk(KERN_WARNING "WARNING: at security/keys/request_key: constructor failed without completing\n");
  key_put(authkey);
  return ret;
}

// The keyring a requested key goes into, referenced.
key* construct_get_dest_keyring(key* dest_keyring) {
  if (dest_keyring) return key_get(dest_keyring);
  const cred* c = current_cred();
  switch (c->request_dest) {
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
      if (c->auth_key) {
        key* authkey = c->auth_key;
        down_read(&authkey->sem);
        if (!key_flag(authkey, KEY_FLAG_REVOKED))
          dest_keyring = key_get(static_cast<request_key_auth*>(authkey->payload)->dest_keyring);
        up_read(&authkey->sem);
        if (dest_keyring) return dest_keyring;
      }
      [[fallthrough]];
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
      if (c->thread_keyring) return key_get(c->thread_keyring);
      [[fallthrough]];
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
      if (c->process_keyring) return key_get(c->process_keyring);
      [[fallthrough]];
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
      if (c->session_keyring) return key_get(c->session_keyring);
      [[fallthrough]];
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
      return key_get(c->user->session_keyring);
    case KEY_REQKEY_DEFL_USER_KEYRING:
      return key_get(c->user->uid_keyring);
    default:
      return nullptr;
  }
}

// Allocates the key under construction and links it into the destination,
// unless another task made it meanwhile (then *_key is that key and 1
// is returned).
int construct_alloc_key(key_type* type, const char* description, key* dest_keyring, u32 flags, key_user* user,
                        key** _key) {
  const cred* c = current_cred();
  key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
  if (type->read) perm |= KEY_POS_READ;
  if (type == &key_type_keyring || type->update) perm |= KEY_POS_WRITE;

  mutex_lock(&user->cons_lock);
  key* k = key_alloc(type, description, c->fsuid, c->fsgid, c, perm, flags);
  if (IS_ERR(k)) {
    mutex_unlock(&user->cons_lock);
    *_key = nullptr;
    return static_cast<int>(PTR_ERR(k));
  }
  set_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
  unsigned long prep = 0;
  int ret = 0;
  if (dest_keyring) {
    ret = __key_link_begin(dest_keyring, type, description, &prep);
    if (ret < 0) {
      mutex_unlock(&user->cons_lock);
      key_put(k);
      *_key = nullptr;
      return ret;
    }
  }
  mutex_lock(&key_construction_mutex);
  key_ref_t key_ref = search_process_keyrings(type, description, type->match, c);
  if (!key_ref_is_err(key_ref)) {
    // Someone else built it meanwhile.
    key_put(k);
    k = key_ref_to_ptr(key_ref);
    if (dest_keyring) {
      ret = __key_link_check_live_key(dest_keyring, k);
      if (ret == 0) __key_link(dest_keyring, k, &prep);
    }
    mutex_unlock(&key_construction_mutex);
    if (dest_keyring) __key_link_end(dest_keyring, type, prep);
    mutex_unlock(&user->cons_lock);
    if (ret < 0) {
      key_put(k);
      *_key = nullptr;
      return ret;
    }
    *_key = k;
    return 1;
  }
  if (dest_keyring) __key_link(dest_keyring, k, &prep);
  mutex_unlock(&key_construction_mutex);
  if (dest_keyring) __key_link_end(dest_keyring, type, prep);
  mutex_unlock(&user->cons_lock);
  *_key = k;
  return 0;
}

key* construct_key_and_link(key_type* type, const char* description, const void* callout_info,
                            size_t callout_len, void* aux, key* dest_keyring, u32 flags) {
  key_user* user = key_user_lookup(current_cred()->fsuid);
  if (!user) return static_cast<key*>(ERR_PTR(-ENOMEM));
  key* dest = construct_get_dest_keyring(dest_keyring);
  key* k;
  int ret = construct_alloc_key(type, description, dest, flags, user, &k);
  key_user_put(user);
  if (ret == 0) {
    ret = construct_key(k, callout_info, callout_len, aux, dest);
    if (ret < 0) {
      key_negate_and_link(k, 60, nullptr, nullptr);
      key_put(k);
      key_put(dest);
      return static_cast<key*>(ERR_PTR(ret));
    }
  } else if (ret < 0) {
    key_put(dest);
    return static_cast<key*>(ERR_PTR(ret));
  }
  key_put(dest);
  return k;
}

}  // namespace

key* request_key_and_link(key_type* type, const char* description, const void* callout_info, size_t callout_len,
                          void* aux, key* dest_keyring, u32 flags) {
  key_ref_t key_ref = search_process_keyrings(type, description, type->match, current_cred());
  if (!key_ref_is_err(key_ref)) {
    key* k = key_ref_to_ptr(key_ref);
    if (dest_keyring) {
      int ret = key_link(dest_keyring, k);
      if (ret < 0) {
        key_put(k);
        return static_cast<key*>(ERR_PTR(ret));
      }
    }
    return k;
  }
  long err = key_ref_err(key_ref);
  if (err != -EAGAIN) return static_cast<key*>(ERR_PTR(err));
  if (!callout_info) return static_cast<key*>(ERR_PTR(-ENOKEY));
  return construct_key_and_link(type, description, callout_info, callout_len, aux, dest_keyring, flags);
}

int wait_for_key_construction(key* k, bool intr) {
  int ret = out_of_line_wait_on_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT, intr ? key_wait_bit_intr : key_wait_bit,
                                    intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
  if (ret < 0) return ret;
  if (key_flag(k, KEY_FLAG_NEGATIVE)) return static_cast<int>(k->reject_error);
  return key_validate(k);
}

key* request_key_with_auxdata(key_type* type, const char* description, const void* callout_info,
                              size_t callout_len, void* aux) {
  key* k = request_key_async_with_auxdata(type, description, callout_info, callout_len, aux);
  if (!IS_ERR(k)) {
    int ret = wait_for_key_construction(k, false);
    if (ret < 0) {
      key_put(k);
      return static_cast<key*>(ERR_PTR(ret));
    }
  }
  return k;
}

// The key being built, without waiting for its construction to end (the
// caller waits with wait_for_key_construction when it needs the result).
key* request_key_async(key_type* type, const char* description, const void* callout_info, size_t callout_len) {
  return request_key_async_with_auxdata(type, description, callout_info, callout_len, nullptr);
}

key* request_key_async_with_auxdata(key_type* type, const char* description, const void* callout_info,
                                    size_t callout_len, void* aux) {
  return request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, KEY_ALLOC_IN_QUOTA);
}

key* request_key(key_type* type, const char* description, const char* callout_info) {
  size_t callout_len = callout_info ? strlen(callout_info) : 0;
  return request_key_with_auxdata(type, description, callout_info, callout_len, nullptr);
}

// ---- Authorisation keys ------------------------------------------------------

namespace {

int request_key_auth_instantiate(key* k, key_preparsed_payload* prep) {
  k->payload = const_cast<void*>(prep->data);
  return 0;
}

void request_key_auth_describe(const key* k, seq_file* m) {
  auto* rka = static_cast<request_key_auth*>(k->payload);
  seq_puts(m, "key:");
  seq_puts(m, k->description);
  if (key_is_instantiated(k)) seq_printf(m, " pid:%d ci:%u", rka->pid, static_cast<u32>(rka->callout_len));
}

long request_key_auth_read(const key* k, u32 buffer, size_t buflen) {
  auto* rka = static_cast<request_key_auth*>(k->payload);
  size_t datalen = rka->callout_len;
  if (buffer && buflen > 0) {
    if (buflen > datalen) buflen = datalen;
    if (copy_to_user(buffer, rka->callout_info, static_cast<u32>(buflen))) return -EFAULT;
  }
  return static_cast<long>(datalen);
}

void request_key_auth_revoke(key* k) {
  auto* rka = static_cast<request_key_auth*>(k->payload);
  if (rka && rka->cred) {
    put_cred(rka->cred);
    rka->cred = nullptr;
  }
}

void request_key_auth_destroy(key* k) {
  auto* rka = static_cast<request_key_auth*>(k->payload);
  if (!rka) return;
  if (rka->cred) put_cred(rka->cred);
  key_put(rka->target);
  key_put(rka->dest_keyring);
  kfree(rka->callout_info);
  kfree(rka);
}

}  // namespace

key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = 24,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = request_key_auth_instantiate,
    .update = nullptr,
    .match = nullptr,
    .revoke = request_key_auth_revoke,
    .destroy = request_key_auth_destroy,
    .describe = request_key_auth_describe,
    .read = request_key_auth_read,
    .request_key = nullptr,
    .link = {},
};

key* request_key_auth_new(key* target, const void* callout_info, size_t callout_len, key* dest_keyring) {
  auto* rka = static_cast<request_key_auth*>(kzalloc(sizeof(request_key_auth), GFP_KERNEL));
  if (!rka) return static_cast<key*>(ERR_PTR(-ENOMEM));
  rka->callout_info = kmalloc(callout_len ? callout_len : 1, GFP_KERNEL);
  if (!rka->callout_info) {
    kfree(rka);
    return static_cast<key*>(ERR_PTR(-ENOMEM));
  }
  const cred* c = current_cred();
  if (c->auth_key) {
    // A request made from within an upcall acts for the original requestor.
    key* auth = c->auth_key;
    down_read(&auth->sem);
    if (key_flag(auth, KEY_FLAG_REVOKED)) {
      up_read(&auth->sem);
      kfree(rka->callout_info);
      kfree(rka);
      return static_cast<key*>(ERR_PTR(-EKEYREVOKED));
    }
    auto* irka = static_cast<request_key_auth*>(auth->payload);
    rka->cred = get_cred(irka->cred);
    rka->pid = irka->pid;
    up_read(&auth->sem);
  } else {
    rka->cred = get_cred(c);
    rka->pid = get_current()->pid;
  }
  rka->target = key_get(target);
  rka->dest_keyring = key_get(dest_keyring);
  memcpy(rka->callout_info, callout_info, callout_len);
  rka->callout_len = callout_len;

  char desc[20];
  snprintf(desc, sizeof desc, "%x", target->serial);
  key* authkey = key_alloc(&key_type_request_key_auth, desc, c->fsuid, c->fsgid, c,
                           KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW, KEY_ALLOC_NOT_IN_QUOTA);
  int ret;
  if (IS_ERR(authkey)) {
    ret = static_cast<int>(PTR_ERR(authkey));
    goto error_alloc;
  }
  ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
  if (ret < 0) {
    key_revoke(authkey);
    key_put(authkey);
    goto error_alloc;
  }
  return authkey;

error_alloc:
  key_put(rka->target);
  key_put(rka->dest_keyring);
  put_cred(rka->cred);
  kfree(rka->callout_info);
  kfree(rka);
  return static_cast<key*>(ERR_PTR(ret));
}

namespace {

int key_get_instantiation_authkey_match(const key* k, const void* id) {
  auto* rka = static_cast<request_key_auth*>(k->payload);
  return rka && rka->target->serial == static_cast<key_serial_t>(reinterpret_cast<uintptr_t>(id));
}

}  // namespace

key* key_get_instantiation_authkey(key_serial_t target_id) {
  key_ref_t authkey_ref =
      search_process_keyrings(&key_type_request_key_auth, reinterpret_cast<const void*>(uintptr_t(target_id)),
                              key_get_instantiation_authkey_match, current_cred());
  if (key_ref_is_err(authkey_ref)) {
    long err = key_ref_err(authkey_ref);
    return static_cast<key*>(ERR_PTR(err == -EAGAIN ? -ENOKEY : err));
  }
  key* authkey = key_ref_to_ptr(authkey_ref);
  if (key_flag(authkey, KEY_FLAG_REVOKED)) {
    key_put(authkey);
    return static_cast<key*>(ERR_PTR(-EKEYREVOKED));
  }
  return authkey;
}

int request_key_auth_init() { return register_key_type(&key_type_request_key_auth); }
device_initcall(request_key_auth_init);

}  // namespace zelvo
