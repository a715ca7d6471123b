// The key system calls: add_key, request_key and the keyctl commands.
#include "internal.h"

#include <asm/bitops.h>

#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>
#include <zelvo/uio.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

namespace {

constexpr u32 KEY_MAX_DESC_SIZE = 4096;
constexpr size_t KEY_MAX_PAYLOAD = 1048575;
constexpr size_t KEY_MAX_UPDATE = 4096;
constexpr int KEYCTL_COMMANDS = 22;

// A payload buffer: from the general allocator, or vmalloc for large ones.
struct payload_buf {
  void* p = nullptr;
  bool vm = false;
  ~payload_buf() {
    if (vm) vfree(p);
    else kfree(p);
  }
  int copy(u32 from, size_t len, bool allow_vm) {
    if (!from || !len) return 0;
    p = kmalloc(len, GFP_KERNEL | __GFP_NOWARN);
    if (!p && allow_vm && len > PAGE_SIZE) {
      p = vmalloc(len);
      vm = p != nullptr;
    }
    if (!p) return -ENOMEM;
    if (copy_from_user(p, from, static_cast<u32>(len))) return -EFAULT;
    return 0;
  }
};

// A string copied from user space, freed with the holder.
struct user_string {
  char* s = nullptr;
  ~user_string() {
    if (s && !IS_ERR(s)) kfree(s);
  }
  int copy(u32 from) {
    s = strndup_user(from, KEY_MAX_DESC_SIZE);
    if (IS_ERR(s)) {
      int err = static_cast<int>(PTR_ERR(s));
      s = nullptr;
      return err;
    }
    return 0;
  }
};

// A key reference dropped with the holder.
struct ref_holder {
  key_ref_t r = key_ref_error(-ENOKEY);
  ~ref_holder() {
    if (!key_ref_is_err(r)) key_put(key_ref_to_ptr(r));
  }
  bool ok() const { return !key_ref_is_err(r); }
  long err() const { return key_ref_err(r); }
  key* k() const { return key_ref_to_ptr(r); }
};

// The caller's authorisation key when it is for the key with that id.
key* instantiation_authkey_for(key_serial_t id) {
  key* authkey = current_cred()->auth_key;
  if (!authkey) return nullptr;
  auto* rka = static_cast<request_key_auth*>(authkey->payload);
  if (!rka || rka->target->serial != id) return nullptr;
  return authkey;
}

// The caller stops (id 0) or starts acting under an authorisation key.
long keyctl_change_reqkey_auth(key* k) {
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  key_put(nw->auth_key);
  nw->auth_key = key_get(k);
  return commit_creds(nw);
}

long get_instantiation_keyring(key_serial_t ringid, request_key_auth* rka, key** dest) {
  *dest = nullptr;
  if (ringid == 0) return 0;
  if (ringid > 0) {
    key_ref_t dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
    if (key_ref_is_err(dkref)) return key_ref_err(dkref);
    *dest = key_ref_to_ptr(dkref);
    return 0;
  }
  if (ringid == KEY_ID_REQKEY_AUTH_KEY) return -EINVAL;
  if (ringid >= KEY_ID_REQUESTOR_KEYRING) {
    *dest = key_get(rka->dest_keyring);
    return 0;
  }
  return -ENOKEY;
}

long keyctl_instantiate_key_common(key_serial_t id, const void* payload, size_t plen, key_serial_t ringid) {
  if (plen > KEY_MAX_PAYLOAD) return -EINVAL;
  key* instkey = instantiation_authkey_for(id);
  if (!instkey) return -EPERM;
  auto* rka = static_cast<request_key_auth*>(instkey->payload);
  key* dest;
  long ret = get_instantiation_keyring(ringid, rka, &dest);
  if (ret < 0) return ret;
  ret = key_instantiate_and_link(rka->target, payload, plen, dest, instkey);
  key_put(dest);
  if (ret == 0) keyctl_change_reqkey_auth(nullptr);
  return ret;
}

long keyctl_instantiate_key(key_serial_t id, u32 _payload, size_t plen, key_serial_t ringid) {
  if (plen > KEY_MAX_PAYLOAD) return -EINVAL;
  if (!instantiation_authkey_for(id)) return -EPERM;
  payload_buf payload;
  if (_payload && plen) {
    int ret = payload.copy(_payload, plen, true);
    if (ret < 0) return ret;
  }
  return keyctl_instantiate_key_common(id, payload.p, _payload ? plen : 0, ringid);
}

long keyctl_instantiate_key_iov(key_serial_t id, u32 _payload_iov, u32 ioc, key_serial_t ringid) {
  if (!_payload_iov || !ioc) return keyctl_instantiate_key_common(id, nullptr, 0, ringid);
  if (!instantiation_authkey_for(id)) return -EPERM;
  iovec iovstack[8], *iov = iovstack;
  ssize_t total = rw_copy_check_uvector(WRITE, _payload_iov, ioc, 8, iovstack, &iov);
  long ret;
  if (total < 0) {
    ret = total;
  } else if (total == 0) {
    ret = keyctl_instantiate_key_common(id, nullptr, 0, ringid);
  } else if (static_cast<size_t>(total) > KEY_MAX_PAYLOAD) {
    ret = -EINVAL;
  } else {
    payload_buf payload;
    payload.p = kmalloc(static_cast<size_t>(total), GFP_KERNEL);
    if (!payload.p && total > static_cast<ssize_t>(PAGE_SIZE)) {
      payload.p = vmalloc(static_cast<unsigned long>(total));
      payload.vm = payload.p != nullptr;
    }
    ret = payload.p ? 0 : -ENOMEM;
    u32 off = 0;
    for (u32 i = 0; ret == 0 && i < ioc; ++i) {
      if (copy_from_user(static_cast<char*>(payload.p) + off, iov[i].iov_base, iov[i].iov_len)) ret = -EFAULT;
      off += iov[i].iov_len;
    }
    if (ret == 0) ret = keyctl_instantiate_key_common(id, payload.p, static_cast<size_t>(total), ringid);
  }
  if (iov != iovstack) kfree(iov);
  return ret;
}

long keyctl_reject_key(key_serial_t id, u32 timeout, u32 error, key_serial_t ringid) {
  if (error == 0 || error >= 4095 || error == 512 || error == 513 || error == 514 || error == 516) return -EINVAL;
  key* instkey = instantiation_authkey_for(id);
  if (!instkey) return -EPERM;
  auto* rka = static_cast<request_key_auth*>(instkey->payload);
  key* dest;
  long ret = get_instantiation_keyring(ringid, rka, &dest);
  if (ret < 0) return ret;
  ret = key_reject_and_link(rka->target, timeout, error, dest, instkey);
  key_put(dest);
  if (ret == 0) keyctl_change_reqkey_auth(nullptr);
  return ret;
}

long keyctl_get_keyring_ID(key_serial_t id, u32 create) {
  ref_holder h;
  h.r = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_SEARCH);
  if (!h.ok()) return h.err();
  return h.k()->serial;
}

long keyctl_join_session_keyring(u32 _name) {
  user_string name;
  if (_name) {
    int ret = name.copy(_name);
    if (ret < 0) return ret;
  }
  return join_session_keyring(name.s);
}

long keyctl_update_key(key_serial_t id, u32 _payload, size_t plen) {
  if (plen > KEY_MAX_UPDATE) return -EINVAL;
  payload_buf payload;
  if (_payload && plen) {
    int ret = payload.copy(_payload, plen, false);
    if (ret < 0) return ret;
  }
  ref_holder h;
  h.r = lookup_user_key(id, 0, KEY_WRITE);
  if (!h.ok()) return h.err();
  return key_update(h.r, payload.p, plen);
}

long keyctl_revoke_key(key_serial_t id) {
  ref_holder h;
  h.r = lookup_user_key(id, 0, KEY_WRITE);
  if (!h.ok() && h.err() == -EACCES) h.r = lookup_user_key(id, 0, KEY_SETATTR);
  if (!h.ok()) return h.err();
  key_revoke(h.k());
  return 0;
}

long keyctl_invalidate_key(key_serial_t id) {
  ref_holder h;
  h.r = lookup_user_key(id, 0, KEY_SEARCH);
  if (!h.ok()) return h.err();
  key_invalidate(h.k());
  return 0;
}

long keyctl_keyring_clear(key_serial_t ringid) {
  ref_holder h;
  h.r = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
  if (!h.ok()) {
    long first = h.err();
    if (!capable(CAP_SYS_ADMIN)) return first;
    h.r = lookup_user_key(ringid, 0, 0);
    if (!h.ok()) return first;
    if (!key_flag(h.k(), KEY_FLAG_ROOT_CAN_CLEAR)) return first;
  }
  return keyring_clear(h.k());
}

long keyctl_keyring_link(key_serial_t id, key_serial_t ringid) {
  ref_holder ring, k;
  ring.r = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
  if (!ring.ok()) return ring.err();
  k.r = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_LINK);
  if (!k.ok()) return k.err();
  return key_link(ring.k(), k.k());
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid) {
  ref_holder ring, k;
  ring.r = lookup_user_key(ringid, 0, KEY_WRITE);
  if (!ring.ok()) return ring.err();
  k.r = lookup_user_key(id, KEY_LOOKUP_FOR_UNLINK, 0);
  if (!k.ok()) return k.err();
  return key_unlink(ring.k(), k.k());
}

// Describe and get-security: view permission, or an authorisation key for
// the key.
long lookup_viewable(key_serial_t id, ref_holder* h, bool authkey_error_counts) {
  h->r = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_VIEW);
  if (h->ok()) return 0;
  if (h->err() != -EACCES) return h->err();
  key* instkey = key_get_instantiation_authkey(id);
  if (IS_ERR(instkey)) return authkey_error_counts ? PTR_ERR(instkey) : -EACCES;
  key_put(instkey);
  h->r = lookup_user_key(id, KEY_LOOKUP_PARTIAL, 0);
  return h->ok() ? 0 : h->err();
}

long keyctl_describe_key(key_serial_t keyid, u32 buffer, size_t buflen) {
  ref_holder h;
  long ret = lookup_viewable(keyid, &h, false);
  if (ret < 0) return ret;
  key* k = h.k();
  auto* tmpbuf = static_cast<char*>(kmalloc(KEY_MAX_DESC_SIZE, GFP_KERNEL));
  if (!tmpbuf) return -ENOMEM;
  int len = snprintf(tmpbuf, KEY_MAX_DESC_SIZE, "%s;%d;%d;%08x;%s", k->type->name,
                     static_cast<int>(from_kuid_munged(current_user_ns(), k->uid)),
                     static_cast<int>(from_kgid_munged(current_user_ns(), k->gid)), k->perm,
                     k->description ? k->description : "");
  if (len > static_cast<int>(KEY_MAX_DESC_SIZE) - 1) len = KEY_MAX_DESC_SIZE - 1;
  ret = len + 1;
  if (buffer && buflen > 0) {
    if (buflen > static_cast<size_t>(ret)) buflen = static_cast<size_t>(ret);
    if (copy_to_user(buffer, tmpbuf, static_cast<u32>(buflen))) ret = -EFAULT;
  }
  kfree(tmpbuf);
  return ret;
}

long keyctl_get_security(key_serial_t keyid, u32 buffer, size_t buflen) {
  ref_holder h;
  long ret = lookup_viewable(keyid, &h, true);
  if (ret < 0) return ret;
  if (buffer && buflen > 0) {
    char nul = 0;
    if (copy_to_user(buffer, &nul, 1)) return -EFAULT;
  }
  return 1;
}

long keyctl_keyring_search(key_serial_t ringid, u32 _type, u32 _description, key_serial_t destringid) {
  char type[32];
  int ret = key_get_type_from_user(type, _type, sizeof type);
  if (ret < 0) return ret;
  user_string description;
  ret = description.copy(_description);
  if (ret < 0) return ret;
  ref_holder ring, dest, found;
  ring.r = lookup_user_key(ringid, 0, KEY_SEARCH);
  if (!ring.ok()) return ring.err();
  if (destringid) {
    dest.r = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_WRITE);
    if (!dest.ok()) return dest.err();
  }
  key_type* ktype = key_type_lookup(type);
  if (IS_ERR(ktype)) return PTR_ERR(ktype);
  found.r = keyring_search(ring.r, ktype, description.s);
  key_type_put(ktype);
  if (!found.ok()) return found.err() == -EAGAIN ? -ENOKEY : found.err();
  if (destringid) {
    ret = key_task_permission(found.r, current_cred(), KEY_LINK);
    if (ret < 0) return ret;
    ret = key_link(dest.k(), found.k());
    if (ret < 0) return ret;
  }
  return found.k()->serial;
}

long keyctl_read_key(key_serial_t keyid, u32 buffer, size_t buflen) {
  ref_holder h;
  h.r = lookup_user_key(keyid, 0, 0);
  if (!h.ok()) return -ENOKEY;
  key* k = h.k();
  long ret = key_task_permission(h.r, current_cred(), KEY_READ);
  if (ret < 0) {
    if (ret != -EACCES || !is_key_possessed(h.r)) return -EACCES;
  }
  ret = key_validate(k);
  if (ret < 0) return ret;
  if (!k->type->read) return -EOPNOTSUPP;
  down_read(&k->sem);
  ret = k->type->read(k, buffer, buflen);
  up_read(&k->sem);
  return ret;
}

long keyctl_chown_key(key_serial_t id, u32 user, u32 group) {
  if (user == 0xFFFFFFFF && group == 0xFFFFFFFF) return 0;
  kuid_t uid = make_kuid(current_user_ns(), user);
  kgid_t gid = make_kgid(current_user_ns(), group);
  ref_holder h;
  h.r = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_SETATTR);
  if (!h.ok()) return h.err();
  key* k = h.k();
  long ret = -EACCES;
  key_user* zapowner = nullptr;
  down_write(&k->sem);
  if (!capable(CAP_SYS_ADMIN)) {
    if (user != 0xFFFFFFFF && !uid_eq(k->uid, uid)) goto error_put;
    if (group != 0xFFFFFFFF && !gid_eq(gid, k->gid) && !in_group_p(gid)) goto error_put;
  }
  if (user != 0xFFFFFFFF && !uid_eq(uid, k->uid)) {
    key_user* newowner = key_user_lookup(uid);
    ret = -ENOMEM;
    if (!newowner) goto error_put;
    if (key_flag(k, KEY_FLAG_IN_QUOTA)) {
      u32 maxkeys = key_maxkeys(uid), maxbytes = key_maxbytes(uid);
      spin_lock(&newowner->lock);
      if (newowner->quota_keys + 1 >= maxkeys || newowner->quota_bytes + k->quotalen >= maxbytes ||
          newowner->quota_bytes + k->quotalen < newowner->quota_bytes) {
        spin_unlock(&newowner->lock);
        key_user_put(newowner);
        ret = -EDQUOT;
        goto error_put;
      }
      newowner->quota_keys++;
      newowner->quota_bytes += k->quotalen;
      spin_unlock(&newowner->lock);
      spin_lock(&k->user->lock);
      k->user->quota_keys--;
      k->user->quota_bytes -= k->quotalen;
      spin_unlock(&k->user->lock);
    }
    atomic_dec_return(&k->user->key_count);
    atomic_inc(&newowner->key_count);
    if (key_flag(k, KEY_FLAG_INSTANTIATED)) {
      atomic_dec_return(&k->user->instantiated_count);
      atomic_inc(&newowner->instantiated_count);
    }
    zapowner = k->user;
    k->user = newowner;
    k->uid = uid;
  }
  if (group != 0xFFFFFFFF) k->gid = gid;
  ret = 0;
error_put:
  up_write(&k->sem);
  if (zapowner) key_user_put(zapowner);
  return ret;
}

long keyctl_setperm_key(key_serial_t id, key_perm_t perm) {
  if (perm & 0xC0C0C0C0) return -EINVAL;
  ref_holder h;
  h.r = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_SETATTR);
  if (!h.ok()) return h.err();
  key* k = h.k();
  long ret = -EACCES;
  down_write(&k->sem);
  if (capable(CAP_SYS_ADMIN) || uid_eq(k->uid, current_cred()->fsuid)) {
    k->perm = perm;
    ret = 0;
  }
  up_write(&k->sem);
  return ret;
}

long keyctl_set_reqkey_keyring(int reqkey_defl) {
  int old_setting = current_cred()->request_dest;
  if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE) return old_setting;
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  int ret = 0;
  switch (reqkey_defl) {
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
      ret = install_thread_keyring_to_cred(nw);
      break;
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
      ret = install_process_keyring_to_cred(nw);
      if (ret == -EEXIST) ret = 0;
      break;
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_USER_KEYRING:
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
      break;
    default:
      ret = -EINVAL;
  }
  if (ret < 0) {
    abort_creds(nw);
    return ret;
  }
  nw->request_dest = static_cast<u8>(reqkey_defl);
  commit_creds(nw);
  return old_setting;
}

long keyctl_set_timeout(key_serial_t id, u32 timeout) {
  ref_holder h;
  h.r = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_SETATTR);
  if (!h.ok()) {
    if (h.err() != -EACCES) return h.err();
    key* instkey = key_get_instantiation_authkey(id);
    if (IS_ERR(instkey)) return -EACCES;
    key_put(instkey);
    h.r = lookup_user_key(id, KEY_LOOKUP_PARTIAL, 0);
    if (!h.ok()) return h.err();
  }
  key_set_timeout(h.k(), timeout);
  return 0;
}

long keyctl_assume_authority(key_serial_t id) {
  if (id < 0) return -EINVAL;
  if (id == 0) {
    long ret = keyctl_change_reqkey_auth(nullptr);
    return ret;
  }
  key* authkey = key_get_instantiation_authkey(id);
  if (IS_ERR(authkey)) return PTR_ERR(authkey);
  long ret = keyctl_change_reqkey_auth(authkey);
  if (ret == 0) ret = authkey->serial;
  key_put(authkey);
  return ret;
}

long keyctl_session_to_parent() {
  ref_holder h;
  h.r = lookup_user_key(KEY_ID_SESSION_KEYRING, 0, KEY_LINK);
  if (!h.ok()) return h.err();
  cred* cred_blank = cred_alloc_blank();
  if (!cred_blank) return -ENOMEM;
  cred_blank->session_keyring = key_get(h.k());
  init_task_work(&cred_blank->rcu, key_change_session_keyring);

  task_struct* me = get_current();
  rcu_head* oldwork = nullptr;
  long ret = -EPERM;
  _raw_write_lock_irq(&tasklist_lock);
  {
    task_struct* parent = me->real_parent;
    const cred* mycred = current_cred();
    const cred* pcred = parent->cred;
    if (parent->pid <= 1 || !parent->mm) goto unlock;
    if (!thread_group_empty(parent)) goto unlock;
    ret = 0;
    if (mycred == pcred || mycred->session_keyring == pcred->session_keyring) goto unlock;
    ret = -EPERM;
    if (!uid_eq(pcred->uid, mycred->euid) || !uid_eq(pcred->euid, mycred->euid) ||
        !uid_eq(pcred->suid, mycred->euid) || !gid_eq(pcred->gid, mycred->egid) ||
        !gid_eq(pcred->egid, mycred->egid) || !gid_eq(pcred->sgid, mycred->egid))
      goto unlock;
    if ((pcred->session_keyring && !uid_eq(pcred->session_keyring->uid, mycred->euid)) ||
        !uid_eq(mycred->session_keyring->uid, mycred->euid))
      goto unlock;
    oldwork = task_work_cancel(parent, key_change_session_keyring);
    ret = task_work_add(parent, &cred_blank->rcu, true);
    if (ret == 0) cred_blank = nullptr;
  }
unlock:
  write_unlock_irq(&tasklist_lock);
  if (oldwork) put_cred(container_of(oldwork, cred, rcu));
  if (cred_blank) put_cred(cred_blank);
  return ret;
}

}  // namespace

int key_get_type_from_user(char* type, u32 _type, u32 len) {
  s32 ret = strncpy_from_user(type, _type, len);
  if (ret < 0) return ret;
  if (ret == 0 || static_cast<u32>(ret) >= len) return -EINVAL;
  if (type[0] == '.') return -EPERM;
  type[len - 1] = '\0';
  return 0;
}

s32 sys_add_key(u32 _type, u32 _description, u32 _payload, u32 plen, s32 ringid) {
  if (plen > KEY_MAX_PAYLOAD) return -EINVAL;
  char type[32];
  int ret = key_get_type_from_user(type, _type, sizeof type);
  if (ret < 0) return ret;
  user_string description;
  if (_description) {
    ret = description.copy(_description);
    if (ret < 0) return ret;
    if (!*description.s) {
      kfree(description.s);
      description.s = nullptr;
    }
  }
  payload_buf payload;
  if (_payload) {
    ret = payload.copy(_payload, plen, true);
    if (ret < 0) return ret;
  }
  ref_holder ring, k;
  ring.r = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_WRITE);
  if (!ring.ok()) return static_cast<s32>(ring.err());
  k.r = key_create_or_update(ring.r, type, description.s, payload.p, plen, KEY_PERM_UNDEF, KEY_ALLOC_IN_QUOTA);
  if (!k.ok()) return static_cast<s32>(k.err());
  return k.k()->serial;
}

s32 sys_request_key(u32 _type, u32 _description, u32 _callout_info, s32 destringid) {
  char type[32];
  int ret = key_get_type_from_user(type, _type, sizeof type);
  if (ret < 0) return ret;
  user_string description, callout;
  ret = description.copy(_description);
  if (ret < 0) return ret;
  size_t callout_len = 0;
  if (_callout_info) {
    ret = callout.copy(_callout_info);
    if (ret < 0) return ret;
    callout_len = strlen(callout.s);
  }
  ref_holder dest;
  if (destringid) {
    dest.r = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_WRITE);
    if (!dest.ok()) return static_cast<s32>(dest.err());
  }
  key_type* ktype = key_type_lookup(type);
  if (IS_ERR(ktype)) return static_cast<s32>(PTR_ERR(ktype));
  key* k = request_key_and_link(ktype, description.s, callout.s, callout_len, nullptr,
                                destringid ? dest.k() : nullptr, KEY_ALLOC_IN_QUOTA);
  key_type_put(ktype);
  if (IS_ERR(k)) return static_cast<s32>(PTR_ERR(k));
  ret = wait_for_key_construction(k, true);
  if (ret == 0) ret = k->serial;
  key_put(k);
  return ret;
}

s32 sys_keyctl(s32 option, u32 arg2, u32 arg3, u32 arg4, u32 arg5) {
  auto id = static_cast<key_serial_t>(arg2);
  long ret;
  switch (option) {
    case 0: ret = keyctl_get_keyring_ID(id, arg3); break;
    case 1: ret = keyctl_join_session_keyring(arg2); break;
    case 2: ret = keyctl_update_key(id, arg3, arg4); break;
    case 3: ret = keyctl_revoke_key(id); break;
    case 4: ret = keyctl_chown_key(id, arg3, arg4); break;
    case 5: ret = keyctl_setperm_key(id, arg3); break;
    case 6: ret = keyctl_describe_key(id, arg3, arg4); break;
    case 7: ret = keyctl_keyring_clear(id); break;
    case 8: ret = keyctl_keyring_link(id, static_cast<key_serial_t>(arg3)); break;
    case 9: ret = keyctl_keyring_unlink(id, static_cast<key_serial_t>(arg3)); break;
    case 10: ret = keyctl_keyring_search(id, arg3, arg4, static_cast<key_serial_t>(arg5)); break;
    case 11: ret = keyctl_read_key(id, arg3, arg4); break;
    case 12: ret = keyctl_instantiate_key(id, arg3, arg4, static_cast<key_serial_t>(arg5)); break;
    case 13: ret = keyctl_reject_key(id, arg3, 161 /* ENOKEY */, static_cast<key_serial_t>(arg4)); break;
    case 14: ret = keyctl_set_reqkey_keyring(static_cast<int>(arg2)); break;
    case 15: ret = keyctl_set_timeout(id, arg3); break;
    case 16: ret = keyctl_assume_authority(id); break;
    case 17: ret = keyctl_get_security(id, arg3, arg4); break;
    case 18: ret = keyctl_session_to_parent(); break;
    case 19: ret = keyctl_reject_key(id, arg3, arg4, static_cast<key_serial_t>(arg5)); break;
    case 20: ret = keyctl_instantiate_key_iov(id, arg3, arg4, static_cast<key_serial_t>(arg5)); break;
    case 21: ret = keyctl_invalidate_key(id); break;
    default: ret = -EOPNOTSUPP;
  }
  static_assert(KEYCTL_COMMANDS == 22);
  return static_cast<s32>(ret);
}

}  // namespace zelvo
