// Keyrings: the "keyring" key type, whose payload is a copy-on-write list
// of links to other keys; linking with cycle detection, unlinking,
// clearing, the depth-limited search, the keyring-name hash and the
// collector's pruning.
#include "internal.h"

#include <asm/bitops.h>

#include <asm/uaccess.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u16 KEYRING_GROW = 4;
constexpr u16 KEYRING_MAX_LINKS = 1020;
constexpr u16 NO_DEL_KEY = 0xFFFF;
constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;
constexpr int KEYRING_NAME_HASH_SIZE = 32;

struct keyring_list {
  rcu_head rcu;
  u16 maxkeys;
  u16 nkeys;
  u16 delkey;
  key* keys[];
};

keyring_list* alloc_list(u16 max) {
  auto* l = static_cast<keyring_list*>(kmalloc(sizeof(keyring_list) + max * sizeof(key*), GFP_KERNEL));
  if (!l) return nullptr;
  l->maxkeys = max;
  l->nkeys = 0;
  l->delkey = NO_DEL_KEY;
  return l;
}

keyring_list* klist_of(const key* keyring) {
  return static_cast<keyring_list*>(rcu_dereference(const_cast<key*>(keyring)->payload));
}

list_head keyring_name_hash[KEYRING_NAME_HASH_SIZE];
rwlock keyring_name_lock;
rw_semaphore keyring_serialise_link_sem;

int keyring_hash(const char* desc) {
  unsigned bucket = 0;
  for (; *desc; ++desc) bucket += static_cast<u8>(*desc);
  return static_cast<int>(bucket & (KEYRING_NAME_HASH_SIZE - 1));
}

// Disposal of a replaced list: drops the key in its delkey slot.
void keyring_unlink_rcu_disposal(rcu_head* rcu) {
  auto* l = container_of(rcu, keyring_list, rcu);
  if (l->delkey != NO_DEL_KEY) key_put(l->keys[l->delkey]);
  kfree(l);
}

// Disposal of a detached list: drops every link.
void keyring_clear_rcu_disposal(rcu_head* rcu) {
  auto* l = container_of(rcu, keyring_list, rcu);
  for (int i = l->nkeys - 1; i >= 0; --i) key_put(l->keys[i]);
  kfree(l);
}

int keyring_instantiate(key* keyring, key_preparsed_payload* prep) {
  if (prep->datalen != 0) return -EINVAL;
  if (keyring->description) {
    write_lock(&keyring_name_lock);
    list_head* bucket = &keyring_name_hash[keyring_hash(keyring->description)];
    if (!bucket->next) INIT_LIST_HEAD(bucket);
    list_add_tail(&keyring->link, bucket);
    write_unlock(&keyring_name_lock);
  }
  return 0;
}

int keyring_match(const key* keyring, const void* description) {
  return keyring->description && strcmp(keyring->description, static_cast<const char*>(description)) == 0;
}

void keyring_revoke(key* keyring) {
  keyring_list* l = klist_of(keyring);
  key_payload_reserve(keyring, 0);
  if (l) {
    rcu_assign_pointer(keyring->payload, static_cast<void*>(nullptr));
    call_rcu(&l->rcu, keyring_clear_rcu_disposal);
  }
}

void keyring_destroy(key* keyring) {
  if (keyring->description) {
    write_lock(&keyring_name_lock);
    if (keyring->link.next && keyring->link.next != &keyring->link) list_del(&keyring->link);
    write_unlock(&keyring_name_lock);
  }
  keyring_list* l = klist_of(keyring);
  if (l) {
    for (int i = l->nkeys - 1; i >= 0; --i) key_put(l->keys[i]);
    kfree(l);
  }
}

void keyring_describe(const key* keyring, seq_file* m) {
  seq_puts(m, keyring->description ? keyring->description : "[anon]");
  if (key_is_instantiated(keyring)) {
    rcu_read_lock();
    keyring_list* l = klist_of(keyring);
    if (l) seq_printf(m, ": %u/%u", l->nkeys, l->maxkeys);
    else seq_puts(m, ": empty");
    rcu_read_unlock();
  }
}

long keyring_read(const key* keyring, u32 buffer, size_t buflen) {
  keyring_list* l = klist_of(keyring);
  if (!l) return 0;
  u32 qty = 4u * l->nkeys;
  if (buffer && buflen > 0) {
    size_t left = buflen;
    for (int i = 0; i < l->nkeys && left > 0; ++i) {
      s32 serial = l->keys[i]->serial;
      u32 n = left < 4 ? static_cast<u32>(left) : 4;
      if (copy_to_user(buffer + 4u * i, &serial, n)) return -EFAULT;
      left -= n;
    }
  }
  return qty;
}

}  // namespace

key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 16,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = keyring_instantiate,
    .update = nullptr,
    .match = keyring_match,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
    .request_key = nullptr,
    .link = {},
};

// ---- Permission and validity -----------------------------------------------

int key_task_permission(key_ref_t key_ref, const cred* c, key_perm_t perm) {
  const key* k = key_ref_to_ptr(key_ref);
  key_perm_t kperm;
  if (uid_eq(k->uid, c->fsuid)) {
    kperm = k->perm >> 16;
  } else if (gid_valid(k->gid) && (k->perm & 0x0000FF00) &&
             (gid_eq(k->gid, c->fsgid) || (c->group_info && groups_search(c->group_info, k->gid)))) {
    kperm = k->perm >> 8;
  } else {
    kperm = k->perm;
  }
  if (is_key_possessed(key_ref)) kperm |= k->perm >> 24;
  kperm &= perm & KEY_ALL;
  return kperm == (perm & KEY_ALL) ? 0 : -EACCES;
}

int key_validate(const key* k) {
  if (key_flag(k, KEY_FLAG_INVALIDATED)) return -ENOKEY;
  if (key_flag(k, KEY_FLAG_REVOKED) || key_flag(k, KEY_FLAG_DEAD)) return -EKEYREVOKED;
  if (k->expiry && k->expiry <= key_now()) return -EKEYEXPIRED;
  return 0;
}

// ---- Allocation ------------------------------------------------------------

key* keyring_alloc(const char* description, kuid_t uid, kgid_t gid, const cred* c, key_perm_t perm, u32 flags,
                   key* dest) {
  key* keyring = key_alloc(&key_type_keyring, description, uid, gid, c, perm, flags);
  if (IS_ERR(keyring)) return keyring;
  int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
  if (ret < 0) {
    key_put(keyring);
    return static_cast<key*>(ERR_PTR(ret));
  }
  return keyring;
}

// ---- Linking ---------------------------------------------------------------

int __key_link_begin(key* keyring, const key_type* type, const char* description, unsigned long* prep) {
  *prep = 0;
  if (keyring->type != &key_type_keyring) return -ENOTDIR;
  down_write(&keyring->sem);
  int ret = -EKEYREVOKED;
  if (key_flag(keyring, KEY_FLAG_REVOKED)) goto error_krsem;
  if (type == &key_type_keyring) down_write(&keyring_serialise_link_sem);

  {
    keyring_list* klist = klist_of(keyring);
    if (klist && klist->nkeys > 0) {
      int lru = -1;
      s32 lru_time = 0;
      for (int loop = klist->nkeys - 1; loop >= 0; --loop) {
        key* k = klist->keys[loop];
        if (k->type == type && strcmp(k->description, description) == 0) {
          klist->delkey = static_cast<u16>(loop);
          return 0;  // displaces a link of the same name: no charge
        }
        if (lru < 0 || k->last_used < lru_time) {
          lru = loop;
          lru_time = k->last_used;
        }
      }
      if (klist->nkeys == klist->maxkeys && klist->maxkeys >= KEYRING_MAX_LINKS) {
        klist->delkey = static_cast<u16>(lru);
        return 0;
      }
    }

    ret = key_payload_reserve(keyring, keyring->datalen + 4u);
    if (ret < 0) goto error_sem;

    if (klist && klist->nkeys < klist->maxkeys) {
      klist->delkey = klist->nkeys;
      *prep = 1;
      return 0;
    }
    u16 max = klist ? static_cast<u16>(klist->maxkeys + KEYRING_GROW) : KEYRING_GROW;
    if (max > KEYRING_MAX_LINKS) max = KEYRING_MAX_LINKS;
    keyring_list* nklist = alloc_list(max);
    if (!nklist) {
      key_payload_reserve(keyring, keyring->datalen - 4u);
      ret = -ENOMEM;
      goto error_sem;
    }
    if (klist) {
      memcpy(nklist->keys, klist->keys, klist->nkeys * sizeof(key*));
      nklist->delkey = klist->nkeys;
      nklist->nkeys = static_cast<u16>(klist->nkeys + 1);
      klist->delkey = NO_DEL_KEY;
    } else {
      nklist->delkey = 0;
      nklist->nkeys = 1;
    }
    nklist->keys[nklist->delkey] = nullptr;
    *prep = reinterpret_cast<unsigned long>(nklist) | 1;
    return 0;
  }

error_sem:
  if (type == &key_type_keyring) up_write(&keyring_serialise_link_sem);
error_krsem:
  up_write(&keyring->sem);
  return ret;
}

namespace {

// Whether A is reachable from B (or is B): -EDEADLK, -ELOOP past the
// depth of the stack, else 0.
int keyring_detect_cycle(key* A, key* B) {
  struct {
    keyring_list* keylist;
    int kix;
  } stack[KEYRING_SEARCH_MAX_DEPTH];
  int sp = 0;
  if (A == B) return -EDEADLK;
  rcu_read_lock();
  key* subtree = B;
  keyring_list* keylist;
  int kix;
  int ret = 0;
descend:
  if (key_flag(subtree, KEY_FLAG_REVOKED)) goto not_this_keyring;
  keylist = klist_of(subtree);
  if (!keylist) goto not_this_keyring;
  kix = 0;
ascend:
  for (; kix < keylist->nkeys; ++kix) {
    key* k = keylist->keys[kix];
    if (k == A) {
      ret = -EDEADLK;
      goto out;
    }
    if (k->type == &key_type_keyring) {
      if (sp >= KEYRING_SEARCH_MAX_DEPTH) {
        ret = -ELOOP;
        goto out;
      }
      stack[sp].keylist = keylist;
      stack[sp].kix = kix;
      sp++;
      subtree = k;
      goto descend;
    }
  }
not_this_keyring:
  if (sp > 0) {
    sp--;
    keylist = stack[sp].keylist;
    kix = stack[sp].kix + 1;
    goto ascend;
  }
out:
  rcu_read_unlock();
  return ret;
}

}  // namespace

int __key_link_check_live_key(key* keyring, key* k) {
  if (k->type == &key_type_keyring) return keyring_detect_cycle(keyring, k);
  return 0;
}

void __key_link(key* keyring, key* k, unsigned long* prep) {
  __key_get(k);
  s32 now = key_now();
  k->last_used = now;
  keyring->last_used = now;

  keyring_list* klist = klist_of(keyring);
  if (*prep & ~1ul) {
    auto* nklist = reinterpret_cast<keyring_list*>(*prep & ~1ul);
    *prep = 0;
    nklist->keys[nklist->delkey] = k;
    rcu_assign_pointer(keyring->payload, static_cast<void*>(nklist));
    if (klist) call_rcu(&klist->rcu, keyring_unlink_rcu_disposal);
  } else if (klist->delkey < klist->nkeys) {
    key* discard = klist->keys[klist->delkey];
    rcu_assign_pointer(klist->keys[klist->delkey], k);
    klist->delkey = NO_DEL_KEY;
    key_put(discard);
  } else {
    klist->keys[klist->delkey] = k;
    klist->delkey = NO_DEL_KEY;
    smp_mb();
    klist->nkeys++;
    *prep = 0;
  }
}

void __key_link_end(key* keyring, const key_type* type, unsigned long prep) {
  if (type == &key_type_keyring) up_write(&keyring_serialise_link_sem);
  // A prepared slot or list that was not used is given back.
  if (prep & 1) key_payload_reserve(keyring, keyring->datalen - 4u);
  if (prep & ~1ul) kfree(reinterpret_cast<keyring_list*>(prep & ~1ul));
  else if (keyring_list* klist = klist_of(keyring)) klist->delkey = NO_DEL_KEY;
  up_write(&keyring->sem);
}

int key_link(key* keyring, key* k) {
  unsigned long prep;
  int ret = __key_link_begin(keyring, k->type, k->description, &prep);
  if (ret == 0) {
    ret = __key_link_check_live_key(keyring, k);
    if (ret == 0) __key_link(keyring, k, &prep);
    __key_link_end(keyring, k->type, prep);
  }
  return ret;
}

int key_unlink(key* keyring, key* k) {
  if (keyring->type != &key_type_keyring) return -ENOTDIR;
  down_write(&keyring->sem);
  keyring_list* klist = klist_of(keyring);
  int loop = -1;
  if (klist)
    for (int i = 0; i < klist->nkeys; ++i)
      if (klist->keys[i] == k) {
        loop = i;
        break;
      }
  if (loop < 0) {
    up_write(&keyring->sem);
    return -ENOENT;
  }
  keyring_list* nklist = alloc_list(klist->maxkeys);
  if (!nklist) {
    up_write(&keyring->sem);
    return -ENOMEM;
  }
  nklist->nkeys = static_cast<u16>(klist->nkeys - 1);
  memcpy(nklist->keys, klist->keys, loop * sizeof(key*));
  memcpy(&nklist->keys[loop], &klist->keys[loop + 1], (klist->nkeys - loop - 1) * sizeof(key*));
  key_payload_reserve(keyring, keyring->datalen - 4u);
  rcu_assign_pointer(keyring->payload, static_cast<void*>(nklist));
  up_write(&keyring->sem);
  klist->delkey = static_cast<u16>(loop);
  call_rcu(&klist->rcu, keyring_unlink_rcu_disposal);
  return 0;
}

int keyring_clear(key* keyring) {
  if (keyring->type != &key_type_keyring) return -ENOTDIR;
  down_write(&keyring->sem);
  keyring_list* klist = klist_of(keyring);
  if (klist) {
    key_payload_reserve(keyring, key_type_keyring.def_datalen);
    rcu_assign_pointer(keyring->payload, static_cast<void*>(nullptr));
  }
  up_write(&keyring->sem);
  if (klist) call_rcu(&klist->rcu, keyring_clear_rcu_disposal);
  return 0;
}

// ---- Search ----------------------------------------------------------------

key_ref_t keyring_search_aux(key_ref_t keyring_ref, const cred* c, key_type* type, const void* description,
                             int (*match)(const key*, const void*), bool no_state_check) {
  struct {
    key* keyring;
    keyring_list* keylist;
    int kix;
  } stack[KEYRING_SEARCH_MAX_DEPTH];
  key* keyring = key_ref_to_ptr(keyring_ref);
  bool possessed = is_key_possessed(keyring_ref);

  int err = key_task_permission(keyring_ref, c, KEY_SEARCH);
  if (err < 0) return key_ref_error(err);
  if (keyring->type != &key_type_keyring) return key_ref_error(-ENOTDIR);

  rcu_read_lock();
  s32 now = key_now();
  key_ref_t err_ref = key_ref_error(-EAGAIN);
  int sp = 0;
  key* k = nullptr;
  keyring_list* keylist;
  int kix;

  if (keyring->type == type && match(keyring, description)) {
    k = keyring;
    if (no_state_check) goto found;
    if (key_flag(keyring, KEY_FLAG_REVOKED)) goto error;
    if (k->expiry && now >= k->expiry) goto error;
    if (key_flag(keyring, KEY_FLAG_NEGATIVE)) {
      err_ref = key_ref_error(keyring->reject_error);
      goto error;
    }
    goto found;
  }
  if (key_flag(keyring, KEY_FLAG_INVALIDATED) || key_flag(keyring, KEY_FLAG_REVOKED) ||
      key_flag(keyring, KEY_FLAG_NEGATIVE) || (keyring->expiry && now >= keyring->expiry))
    goto error;

descend:
  if (key_flag(keyring, KEY_FLAG_INVALIDATED) || key_flag(keyring, KEY_FLAG_REVOKED)) goto not_this_keyring;
  keylist = klist_of(keyring);
  if (!keylist) goto not_this_keyring;
  for (kix = 0; kix < keylist->nkeys; ++kix) {
    k = keylist->keys[kix];
    if (k->type != type) continue;
    if (!no_state_check) {
      if (key_flag(k, KEY_FLAG_INVALIDATED) || key_flag(k, KEY_FLAG_REVOKED)) continue;
      if (k->expiry && now >= k->expiry) continue;
    }
    if (!match(k, description)) continue;
    if (key_task_permission(make_key_ref(k, possessed), c, KEY_SEARCH) < 0) continue;
    if (no_state_check) goto found;
    if (key_flag(k, KEY_FLAG_NEGATIVE)) {
      err_ref = key_ref_error(k->reject_error);
      continue;
    }
    goto found;
  }
  kix = 0;
ascend:
  for (; kix < keylist->nkeys; ++kix) {
    k = keylist->keys[kix];
    if (k->type != &key_type_keyring) continue;
    if (sp >= KEYRING_SEARCH_MAX_DEPTH) continue;
    if (key_task_permission(make_key_ref(k, possessed), c, KEY_SEARCH) < 0) continue;
    stack[sp].keyring = keyring;
    stack[sp].keylist = keylist;
    stack[sp].kix = kix;
    sp++;
    keyring = k;
    goto descend;
  }
not_this_keyring:
  if (sp > 0) {
    sp--;
    keyring = stack[sp].keyring;
    keylist = stack[sp].keylist;
    kix = stack[sp].kix + 1;
    goto ascend;
  }
  goto error;

found:
  __key_get(k);
  k->last_used = now;
  keyring->last_used = now;
  while (sp > 0) stack[--sp].keyring->last_used = now;
  err_ref = make_key_ref(k, possessed);
error:
  rcu_read_unlock();
  return err_ref;
}

key_ref_t keyring_search(key_ref_t keyring, key_type* type, const char* description) {
  if (!type->match) return key_ref_error(-ENOKEY);
  return keyring_search_aux(keyring, current_cred(), type, description, type->match, false);
}

key_ref_t __keyring_search_one(key_ref_t keyring_ref, const key_type* type, const char* description,
                               key_perm_t perm) {
  key* keyring = key_ref_to_ptr(keyring_ref);
  bool possessed = is_key_possessed(keyring_ref);
  rcu_read_lock();
  keyring_list* klist = klist_of(keyring);
  if (klist) {
    for (int loop = 0; loop < klist->nkeys; ++loop) {
      key* k = klist->keys[loop];
      if (k->type == type && (!k->type->match || k->type->match(k, description)) &&
          key_task_permission(make_key_ref(k, possessed), current_cred(), perm) == 0 &&
          !key_flag(k, KEY_FLAG_INVALIDATED) && !key_flag(k, KEY_FLAG_REVOKED)) {
        __key_get(k);
        k->last_used = keyring->last_used = key_now();
        rcu_read_unlock();
        return make_key_ref(k, possessed);
      }
    }
  }
  rcu_read_unlock();
  return key_ref_error(-ENOKEY);
}

key* find_keyring_by_name(const char* name, bool skip_perm_check) {
  if (!name) return static_cast<key*>(ERR_PTR(-EINVAL));
  key* found = static_cast<key*>(ERR_PTR(-ENOKEY));
  read_lock(&keyring_name_lock);
  list_head* bucket = &keyring_name_hash[keyring_hash(name)];
  if (bucket->next) {
    key* keyring;
    list_for_each_entry(keyring, bucket, link) {
      if (key_flag(keyring, KEY_FLAG_REVOKED)) continue;
      if (strcmp(keyring->description, name) != 0) continue;
      if (!skip_perm_check && key_task_permission(make_key_ref(keyring, false), current_cred(), KEY_SEARCH) < 0)
        continue;
      int c = atomic_read(&keyring->usage);
      if (c == 0) continue;
      atomic_inc(&keyring->usage);
      keyring->last_used = key_now();
      found = keyring;
      break;
    }
  }
  read_unlock(&keyring_name_lock);
  return found;
}

// ---- Collection ------------------------------------------------------------

bool keyring_has_dead_link(key* keyring, s32 limit) {
  rcu_read_lock();
  keyring_list* klist = klist_of(keyring);
  bool dead = false;
  if (klist)
    for (int i = 0; i < klist->nkeys && !dead; ++i) dead = key_is_dead(klist->keys[i], limit);
  rcu_read_unlock();
  return dead;
}

void keyring_gc(key* keyring, s32 limit) {
  down_write(&keyring->sem);
  keyring_list* klist = klist_of(keyring);
  if (!klist) goto no_klist;
  {
    int keep = 0;
    for (int loop = klist->nkeys - 1; loop >= 0; --loop)
      if (!key_is_dead(klist->keys[loop], limit)) keep++;
    if (keep == klist->nkeys) goto just_return;

    u16 max = static_cast<u16>(((keep + KEYRING_GROW - 1) / KEYRING_GROW) * KEYRING_GROW);
    keyring_list* nklist = nullptr;
    if (keep) {
      nklist = alloc_list(max);
      if (!nklist) goto nomem;
      for (int loop = klist->nkeys - 1; loop >= 0; --loop) {
        key* k = klist->keys[loop];
        if (key_is_dead(k, limit)) continue;
        if (nklist->nkeys >= max) {
          // Keys came back to life meanwhile: give up this time.
          for (int i = 0; i < nklist->nkeys; ++i) key_put(nklist->keys[i]);
          kfree(nklist);
          goto just_return;
        }
        nklist->keys[nklist->nkeys++] = __key_get(k);
      }
    }
    key_payload_reserve(keyring, key_type_keyring.def_datalen + 4u * keep);
    rcu_assign_pointer(keyring->payload, static_cast<void*>(nklist));
    up_write(&keyring->sem);
    call_rcu(&klist->rcu, keyring_clear_rcu_disposal);
    return;
  }
nomem:
no_klist:
just_return:
  up_write(&keyring->sem);
}

}  // namespace zelvo
