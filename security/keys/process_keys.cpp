// The keyrings of a task's credentials (thread, process, session) and of
// its user, turning key ids into possessed or plain references, searching
// a task's own keyrings, and joining sessions.
#include "internal.h"

#include <asm/bitops.h>

#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

mutex key_user_keyring_mutex;
mutex key_session_mutex;

constexpr key_perm_t ALL_BUT_SETATTR = KEY_POS_ALL & ~KEY_POS_SETATTR;

key* find_or_make_user_keyring(const char* name, kuid_t uid, const cred* c, key_perm_t perm, key* dest) {
  key* k = find_keyring_by_name(name, true);
  if (!IS_ERR(k)) return k;
  return keyring_alloc(name, uid, INVALID_GID, c, perm, KEY_ALLOC_IN_QUOTA, dest);
}

int match_key_identity(const key* k, const void* wanted) { return k == wanted; }

}  // namespace

int install_user_keyrings() {
  const cred* c = current_cred();
  user_struct* user = c->user;
  if (user->uid_keyring && user->session_keyring) return 0;
  mutex_lock(&key_user_keyring_mutex);
  int ret = 0;
  if (!user->uid_keyring) {
    u32 uid = from_kuid(c->user_ns, user->uid);
    char buf[20];
    snprintf(buf, sizeof buf, "_uid.%u", uid);
    key* uid_keyring = find_or_make_user_keyring(buf, user->uid, c, ALL_BUT_SETATTR | KEY_USR_ALL, nullptr);
    if (IS_ERR(uid_keyring)) {
      ret = static_cast<int>(PTR_ERR(uid_keyring));
      goto out;
    }
    snprintf(buf, sizeof buf, "_uid_ses.%u", uid);
    key* ses = find_keyring_by_name(buf, true);
    if (IS_ERR(ses)) {
      ses = keyring_alloc(buf, user->uid, INVALID_GID, c, ALL_BUT_SETATTR | KEY_USR_ALL, KEY_ALLOC_IN_QUOTA,
                          nullptr);
      if (!IS_ERR(ses)) {
        ret = key_link(ses, uid_keyring);
        if (ret < 0) {
          key_put(ses);
          ses = static_cast<key*>(ERR_PTR(ret));
        }
      }
    }
    if (IS_ERR(ses)) {
      key_put(uid_keyring);
      ret = static_cast<int>(PTR_ERR(ses));
      goto out;
    }
    user->uid_keyring = uid_keyring;
    user->session_keyring = ses;
  }
out:
  mutex_unlock(&key_user_keyring_mutex);
  return ret;
}

int install_thread_keyring_to_cred(cred* nw) {
  if (nw->thread_keyring) return 0;
  key* keyring = keyring_alloc("_tid", nw->uid, nw->gid, nw, KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_QUOTA_OVERRUN,
                               nullptr);
  if (IS_ERR(keyring)) return static_cast<int>(PTR_ERR(keyring));
  nw->thread_keyring = keyring;
  return 0;
}

int install_process_keyring_to_cred(cred* nw) {
  if (nw->process_keyring) return -EEXIST;
  key* keyring = keyring_alloc("_pid", nw->uid, nw->gid, nw, KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_QUOTA_OVERRUN,
                               nullptr);
  if (IS_ERR(keyring)) return static_cast<int>(PTR_ERR(keyring));
  nw->process_keyring = keyring;
  return 0;
}

int install_session_keyring_to_cred(cred* c, key* keyring) {
  if (!keyring) {
    u32 flags = c->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
    keyring = keyring_alloc("_ses", c->uid, c->gid, c, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags, nullptr);
    if (IS_ERR(keyring)) return static_cast<int>(PTR_ERR(keyring));
  } else {
    __key_get(keyring);
  }
  key* old = c->session_keyring;
  rcu_assign_pointer(c->session_keyring, keyring);
  if (old) {
    synchronize_rcu();
    key_put(old);
  }
  return 0;
}

namespace {

// Installs a keyring made by install into fresh credentials.
int install_to_current(int (*install)(cred*)) {
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  int ret = install(nw);
  if (ret < 0) {
    abort_creds(nw);
    return ret;
  }
  return commit_creds(nw);
}

int install_session_keyring(key* keyring) {
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  int ret = install_session_keyring_to_cred(nw, keyring);
  if (ret < 0) {
    abort_creds(nw);
    return ret;
  }
  return commit_creds(nw);
}

}  // namespace

void key_fsuid_changed(task_struct* tsk) {
  key* keyring = tsk->cred->thread_keyring;
  if (!keyring) return;
  down_write(&keyring->sem);
  keyring->uid = tsk->cred->fsuid;
  up_write(&keyring->sem);
}

void key_fsgid_changed(task_struct* tsk) {
  key* keyring = tsk->cred->thread_keyring;
  if (!keyring) return;
  down_write(&keyring->sem);
  keyring->gid = tsk->cred->fsgid;
  up_write(&keyring->sem);
}

key_ref_t search_my_process_keyrings(key_type* type, const void* description,
                                     int (*match)(const key*, const void*), bool no_state_check,
                                     const cred* c) {
  key_ref_t key_ref, ret = key_ref_error(-EAGAIN), err = key_ref_error(-EAGAIN);
  bool have_ret = false;
  key* rings[3] = {c->thread_keyring, c->process_keyring, c->session_keyring};
  for (int i = 0; i < 3; ++i) {
    key* keyring = rings[i];
    if (i == 2 && !keyring) keyring = c->user->session_keyring;
    if (!keyring) continue;
    rcu_read_lock();
    key_ref = keyring_search_aux(make_key_ref(keyring, true), c, type, description, match, no_state_check);
    rcu_read_unlock();
    if (!key_ref_is_err(key_ref)) return key_ref;
    long e = key_ref_err(key_ref);
    if (e == -EAGAIN) {
      if (!have_ret) {
        ret = key_ref;
        have_ret = true;
      }
    } else if (e == -ENOKEY) {
      ret = key_ref;
      have_ret = true;
    } else {
      err = key_ref;
    }
  }
  return have_ret ? ret : err;
}

key_ref_t search_process_keyrings(key_type* type, const void* description, int (*match)(const key*, const void*),
                                  const cred* c) {
  key_ref_t key_ref = search_my_process_keyrings(type, description, match, false, c);
  if (!key_ref_is_err(key_ref)) return key_ref;
  long err = key_ref_err(key_ref);
  if (c->auth_key && c == current_cred() && type != &key_type_request_key_auth) {
    key* auth = c->auth_key;
    down_read(&auth->sem);
    key_ref_t second = key_ref_error(-EAGAIN);
    if (key_validate(auth) == 0) {
      auto* rka = static_cast<request_key_auth*>(auth->payload);
      second = search_process_keyrings(type, description, match, rka->cred);
    }
    up_read(&auth->sem);
    if (!key_ref_is_err(second)) return second;
    long err2 = key_ref_err(second);
    if (err == -ENOKEY || err2 == -ENOKEY) return key_ref_error(-ENOKEY);
    if (err == -EACCES) return second;
  }
  return key_ref;
}

key_ref_t lookup_user_key(key_serial_t id, u32 lflags, key_perm_t perm) {
try_again:
  const cred* c = get_cred(current_cred());
  key_ref_t key_ref = key_ref_error(-ENOKEY);
  key* k = nullptr;
  int ret;

  switch (id) {
    case KEY_ID_THREAD_KEYRING:
      if (!c->thread_keyring) {
        if (!(lflags & KEY_LOOKUP_CREATE)) goto error;
        ret = install_to_current(install_thread_keyring_to_cred);
        if (ret < 0) {
          key_ref = key_ref_error(ret);
          goto error;
        }
        put_cred(c);
        goto try_again;
      }
      k = __key_get(c->thread_keyring);
      key_ref = make_key_ref(k, true);
      break;

    case KEY_ID_PROCESS_KEYRING:
      if (!c->process_keyring) {
        if (!(lflags & KEY_LOOKUP_CREATE)) goto error;
        ret = install_to_current(install_process_keyring_to_cred);
        if (ret < 0 && ret != -EEXIST) {
          key_ref = key_ref_error(ret);
          goto error;
        }
        put_cred(c);
        goto try_again;
      }
      k = __key_get(c->process_keyring);
      key_ref = make_key_ref(k, true);
      break;

    case KEY_ID_SESSION_KEYRING:
      if (!c->session_keyring) {
        ret = install_user_keyrings();
        if (ret < 0) goto error;
        if (lflags & KEY_LOOKUP_CREATE) ret = static_cast<int>(join_session_keyring(nullptr));
        else ret = install_session_keyring(c->user->session_keyring);
        if (ret < 0) goto error;
        put_cred(c);
        goto try_again;
      } else if (c->session_keyring == c->user->session_keyring && (lflags & KEY_LOOKUP_CREATE)) {
        ret = static_cast<int>(join_session_keyring(nullptr));
        if (ret < 0) goto error;
        put_cred(c);
        goto try_again;
      }
      k = __key_get(c->session_keyring);
      key_ref = make_key_ref(k, true);
      break;

    case KEY_ID_USER_KEYRING:
    case KEY_ID_USER_SESSION_KEYRING:
      if (!c->user->uid_keyring || !c->user->session_keyring) {
        ret = install_user_keyrings();
        if (ret < 0) goto error;
      }
      k = __key_get(id == KEY_ID_USER_KEYRING ? c->user->uid_keyring : c->user->session_keyring);
      key_ref = make_key_ref(k, true);
      break;

    case KEY_ID_GROUP_KEYRING:
      key_ref = key_ref_error(-EINVAL);
      goto error;

    case KEY_ID_REQKEY_AUTH_KEY:
      if (!c->auth_key) goto error;
      k = __key_get(c->auth_key);
      key_ref = make_key_ref(k, true);
      break;

    case KEY_ID_REQUESTOR_KEYRING: {
      if (!c->auth_key) goto error;
      key* auth = c->auth_key;
      down_read(&auth->sem);
      if (key_flag(auth, KEY_FLAG_REVOKED)) {
        key_ref = key_ref_error(-EKEYREVOKED);
        k = nullptr;
      } else {
        k = static_cast<request_key_auth*>(auth->payload)->dest_keyring;
        if (k) {
          __key_get(k);
          key_ref = make_key_ref(k, true);
        }
      }
      up_read(&auth->sem);
      if (!k) goto error;
      break;
    }

    default:
      if (id < 1) {
        key_ref = key_ref_error(-EINVAL);
        goto error;
      }
      k = key_lookup(id);
      if (IS_ERR(k)) {
        key_ref = key_ref_error(PTR_ERR(k));
        goto error;
      }
      key_ref = make_key_ref(k, false);
      {
        // A key reachable through the caller's own keyrings is possessed.
        key_ref_t skey = search_process_keyrings(k->type, k, match_key_identity, c);
        if (!key_ref_is_err(skey)) {
          key_put(k);
          key_ref = skey;
        }
      }
      break;
  }

  if (lflags & KEY_LOOKUP_FOR_UNLINK) goto error;

  if (!(lflags & KEY_LOOKUP_PARTIAL)) {
    ret = wait_for_key_construction(k, true);
    if (ret == -ERESTARTSYS) goto invalid_key;
    if (ret < 0 && perm) goto invalid_key;
    if (!key_flag(k, KEY_FLAG_INSTANTIATED)) {
      ret = -EIO;
      goto invalid_key;
    }
  } else if (perm) {
    ret = key_validate(k);
    if (ret < 0) goto invalid_key;
  }
  ret = key_task_permission(key_ref, c, perm);
  if (ret < 0) goto invalid_key;
  k->last_used = key_now();

error:
  put_cred(c);
  return key_ref;

invalid_key:
  key_put(key_ref_to_ptr(key_ref));
  key_ref = key_ref_error(ret);
  goto error;
}

long join_session_keyring(const char* name) {
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  const cred* old = current_cred();
  long ret;
  if (!name) {
    ret = install_session_keyring_to_cred(nw, nullptr);
    if (ret < 0) goto error;
    commit_creds(nw);
    return nw->session_keyring->serial;
  }
  mutex_lock(&key_session_mutex);
  {
    key* keyring = find_keyring_by_name(name, false);
    if (PTR_ERR(keyring) == -ENOKEY) {
      keyring = keyring_alloc(name, old->uid, old->gid, old,
                              KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK, KEY_ALLOC_IN_QUOTA, nullptr);
      if (IS_ERR(keyring)) {
        ret = PTR_ERR(keyring);
        goto error2;
      }
    } else if (IS_ERR(keyring)) {
      ret = PTR_ERR(keyring);
      goto error2;
    } else if (keyring == nw->session_keyring) {
      key_put(keyring);
      ret = 0;
      goto error2;
    }
    ret = install_session_keyring_to_cred(nw, keyring);
    if (ret < 0) {
      key_put(keyring);
      goto error2;
    }
    commit_creds(nw);
    mutex_unlock(&key_session_mutex);
    ret = keyring->serial;
    key_put(keyring);
    return ret;
  }
error2:
  mutex_unlock(&key_session_mutex);
error:
  abort_creds(nw);
  return ret;
}

void key_change_session_keyring(rcu_head* twork) {
  cred* nw = container_of(twork, cred, rcu);
  task_struct* me = get_current();
  if (me->flags & TASK_F_EXITING) {
    put_cred(nw);
    return;
  }
  const cred* old = current_cred();
  nw->uid = old->uid;
  nw->euid = old->euid;
  nw->suid = old->suid;
  nw->fsuid = old->fsuid;
  nw->gid = old->gid;
  nw->egid = old->egid;
  nw->sgid = old->sgid;
  nw->fsgid = old->fsgid;
  nw->user = get_uid(old->user);
  nw->user_ns = old->user_ns;
  nw->group_info = get_group_info(old->group_info);
  nw->securebits = old->securebits;
  nw->cap_inheritable = old->cap_inheritable;
  nw->cap_permitted = old->cap_permitted;
  nw->cap_effective = old->cap_effective;
  nw->cap_bset = old->cap_bset;
  nw->request_dest = old->request_dest;
  nw->thread_keyring = key_get(old->thread_keyring);
  nw->process_keyring = key_get(old->process_keyring);
  nw->rcu = {};
  commit_creds(nw);
}

}  // namespace zelvo
