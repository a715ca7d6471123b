// Key records: allocation with quota charging and serial numbers, the
// per-user quota records, instantiation, update, revocation, expiry and
// invalidation, the table of key types and start-up.
#include "internal.h"

#include <asm/bitops.h>

#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/wait.h>

namespace zelvo {

kmem_cache* key_jar;
rb_root key_serial_tree;
spinlock key_serial_lock;
rb_root key_user_tree;
spinlock key_user_lock;
mutex key_construction_mutex;
list_head key_types_list = {&key_types_list, &key_types_list};
rw_semaphore key_types_sem;

int key_quota_maxkeys = 200;
int key_quota_maxbytes = 20000;
int key_quota_root_maxkeys = 200;
int key_quota_root_maxbytes = 20000;

// The record of uid 0: it stands for the two keys start-up considers made.
key_user root_key_user = {
    .tree_link = {},
    .cons_lock = {},
    .lock = {},
    .usage = {3},
    .key_count = {2},
    .instantiated_count = {2},
    .uid = GLOBAL_ROOT_UID,
    .quota_keys = 0,
    .quota_bytes = 0,
};

// The type every key of an unregistered type takes.
key_type key_type_dead = {.name = "dead"};

namespace {

// ---- Per-user records ----------------------------------------------------

key_user* user_tree_find(kuid_t uid, rb_node*** linkp, rb_node** parentp) {
  rb_node** p = &key_user_tree.rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    auto* user = container_of(parent, key_user, tree_link);
    if (uid.val < user->uid.val) p = &(*p)->rb_left;
    else if (uid.val > user->uid.val) p = &(*p)->rb_right;
    else return user;
  }
  *linkp = p;
  *parentp = parent;
  return nullptr;
}

// ---- Serial numbers ------------------------------------------------------

// Gives k a serial number no other key has and links it into the tree.
void key_alloc_serial(key* k) {
  do {
    get_random_bytes(&k->serial, sizeof(k->serial));
    k->serial >>= 1;
  } while (k->serial < 3);

  spin_lock(&key_serial_lock);
attempt_insertion:
  rb_node* parent = nullptr;
  rb_node** p = &key_serial_tree.rb_node;
  while (*p) {
    parent = *p;
    key* xkey = container_of(parent, key, serial_node);
    if (k->serial < xkey->serial) p = &(*p)->rb_left;
    else if (k->serial > xkey->serial) p = &(*p)->rb_right;
    else goto serial_exists;
  }
  rb_link_node(&k->serial_node, parent, p);
  rb_insert_color(&k->serial_node, &key_serial_tree);
  spin_unlock(&key_serial_lock);
  return;

serial_exists:
  // The proposal is taken: try the numbers above it, from the colliding
  // node along its successors.
  for (;;) {
    k->serial = static_cast<s32>(static_cast<u32>(k->serial) + 1);
    if (k->serial < 3) {
      k->serial = 3;
      goto attempt_insertion;
    }
    parent = rb_next(parent);
    if (!parent) goto attempt_insertion;
    key* xkey = container_of(parent, key, serial_node);
    if (k->serial < xkey->serial) goto attempt_insertion;
  }
}

// Drops the charge of a key that could not be made.
void key_uncharge(key_user* user, u32 quotalen) {
  spin_lock(&user->lock);
  user->quota_keys--;
  user->quota_bytes -= quotalen;
  spin_unlock(&user->lock);
}

}  // namespace

key_user* key_user_lookup(kuid_t uid) {
  key_user* candidate = nullptr;
  for (;;) {
    spin_lock(&key_user_lock);
    rb_node** link;
    rb_node* parent;
    key_user* user = user_tree_find(uid, &link, &parent);
    if (user) {
      atomic_inc(&user->usage);
      spin_unlock(&key_user_lock);
      kfree(candidate);
      return user;
    }
    if (candidate) {
      atomic_set(&candidate->usage, 1);
      atomic_set(&candidate->key_count, 0);
      atomic_set(&candidate->instantiated_count, 0);
      candidate->uid = uid;
      candidate->quota_keys = 0;
      candidate->quota_bytes = 0;
      mutex_init(&candidate->cons_lock);
      rb_link_node(&candidate->tree_link, parent, link);
      rb_insert_color(&candidate->tree_link, &key_user_tree);
      spin_unlock(&key_user_lock);
      return candidate;
    }
    spin_unlock(&key_user_lock);
    candidate = static_cast<key_user*>(kzalloc(sizeof(key_user), GFP_KERNEL));
    if (!candidate) return nullptr;
  }
}

void key_user_put(key_user* user) {
  if (atomic_dec_return(&user->usage) != 0) return;
  spin_lock(&key_user_lock);
  if (atomic_read(&user->usage) == 0) {
    rb_erase(&user->tree_link, &key_user_tree);
    spin_unlock(&key_user_lock);
    if (user != &root_key_user) kfree(user);
    return;
  }
  spin_unlock(&key_user_lock);
}

key* key_alloc(key_type* type, const char* desc, kuid_t uid, kgid_t gid, const cred*, key_perm_t perm, u32 flags) {
  if (!desc || !*desc) return static_cast<key*>(ERR_PTR(-EINVAL));
  if (type->vet_description) {
    int ret = type->vet_description(desc);
    if (ret < 0) return static_cast<key*>(ERR_PTR(ret));
  }
  size_t desclen = strlen(desc) + 1;
  u32 quotalen = static_cast<u32>(desclen + type->def_datalen);

  key_user* user = key_user_lookup(uid);
  if (!user) return static_cast<key*>(ERR_PTR(-ENOMEM));

  if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
    u32 maxkeys = key_maxkeys(uid), maxbytes = key_maxbytes(uid);
    spin_lock(&user->lock);
    if (!(flags & KEY_ALLOC_QUOTA_OVERRUN)) {
      if (user->quota_keys + 1 >= maxkeys || user->quota_bytes + quotalen >= maxbytes ||
          user->quota_bytes + quotalen < user->quota_bytes) {
        spin_unlock(&user->lock);
        key_user_put(user);
        return static_cast<key*>(ERR_PTR(-EDQUOT));
      }
    }
    user->quota_keys++;
    user->quota_bytes += quotalen;
    spin_unlock(&user->lock);
  }

  auto* k = static_cast<key*>(kmem_cache_alloc(key_jar, GFP_KERNEL));
  char* description = k ? static_cast<char*>(kmalloc(desclen, GFP_KERNEL)) : nullptr;
  if (!description) {
    if (k) kmem_cache_free(key_jar, k);
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) key_uncharge(user, quotalen);
    key_user_put(user);
    return static_cast<key*>(ERR_PTR(-ENOMEM));
  }
  memset(k, 0, sizeof(*k));
  memcpy(description, desc, desclen);
  atomic_set(&k->usage, 1);
  init_rwsem(&k->sem);
  k->type = type;
  k->user = user;
  k->quotalen = static_cast<u16>(quotalen);
  k->datalen = static_cast<u16>(type->def_datalen);
  k->uid = uid;
  k->gid = gid;
  k->perm = perm;
  k->flags = flags & KEY_ALLOC_NOT_IN_QUOTA ? 0 : 1u << KEY_FLAG_IN_QUOTA;
  k->description = description;
  atomic_inc(&user->key_count);
  key_alloc_serial(k);
  return k;
}

int key_payload_reserve(key* k, size_t datalen) {
  int delta = static_cast<int>(datalen) - k->datalen;
  int ret = 0;
  if (delta != 0 && key_flag(k, KEY_FLAG_IN_QUOTA)) {
    u32 maxbytes = key_maxbytes(k->user->uid);
    spin_lock(&k->user->lock);
    u32 grown = k->user->quota_bytes + static_cast<u32>(delta);
    if (delta > 0 && (grown >= maxbytes || grown < k->user->quota_bytes)) {
      ret = -EDQUOT;
    } else {
      k->user->quota_bytes = grown;
      k->quotalen = static_cast<u16>(k->quotalen + delta);
    }
    spin_unlock(&k->user->lock);
  }
  if (ret == 0) k->datalen = static_cast<u16>(datalen);
  return ret;
}

// Instantiates under key_construction_mutex, linking into keyring with a
// link already begun, and revokes the authorisation key on success.
int __key_instantiate_and_link(key* k, key_preparsed_payload* prep, key* keyring, key* authkey,
                               unsigned long* link_prep) {
  int ret = -EBUSY;
  bool awaken = false;
  mutex_lock(&key_construction_mutex);
  if (!key_flag(k, KEY_FLAG_INSTANTIATED)) {
    ret = k->type->instantiate(k, prep);
    if (ret == 0) {
      atomic_inc(&k->user->instantiated_count);
      set_bit(KEY_FLAG_INSTANTIATED, &k->flags);
      if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags)) awaken = true;
      if (keyring) __key_link(keyring, k, link_prep);
      if (authkey) key_revoke(authkey);
    }
  }
  mutex_unlock(&key_construction_mutex);
  if (awaken) wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT);
  return ret;
}

int key_instantiate_and_link(key* k, const void* data, size_t datalen, key* keyring, key* authkey) {
  key_preparsed_payload prep = {};
  prep.data = data;
  prep.datalen = datalen;
  prep.quotalen = k->type->def_datalen;
  int ret = k->type->preparse ? k->type->preparse(&prep) : 0;
  if (ret == 0) {
    unsigned long link_prep = 0;
    if (keyring) ret = __key_link_begin(keyring, k->type, k->description, &link_prep);
    if (ret == 0) {
      ret = __key_instantiate_and_link(k, &prep, keyring, authkey, &link_prep);
      if (keyring) __key_link_end(keyring, k->type, link_prep);
    }
  }
  if (k->type->preparse && k->type->free_preparse) k->type->free_preparse(&prep);
  return ret;
}

int key_reject_and_link(key* k, u32 timeout, u32 error, key* keyring, key* authkey) {
  unsigned long link_prep = 0;
  int link_ret = 0;
  if (keyring) link_ret = __key_link_begin(keyring, k->type, k->description, &link_prep);

  int ret = -EBUSY;
  bool awaken = false;
  mutex_lock(&key_construction_mutex);
  if (!key_flag(k, KEY_FLAG_INSTANTIATED)) {
    atomic_inc(&k->user->instantiated_count);
    set_bit(KEY_FLAG_NEGATIVE, &k->flags);
    set_bit(KEY_FLAG_INSTANTIATED, &k->flags);
    k->reject_error = -static_cast<long>(error);
    k->expiry = key_now() + static_cast<s32>(timeout);
    key_schedule_gc(k->expiry + key_gc_delay);
    if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags)) awaken = true;
    ret = 0;
    if (keyring && link_ret == 0) __key_link(keyring, k, &link_prep);
    if (authkey) key_revoke(authkey);
  }
  mutex_unlock(&key_construction_mutex);
  if (keyring && link_ret == 0) __key_link_end(keyring, k->type, link_prep);
  if (awaken) wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT);
  return ret == 0 ? link_ret : ret;
}

namespace {

// Runs the type's update under the key's semaphore; a successful update
// makes a negative key positive.
int __key_update(key* k, key_preparsed_payload* prep) {
  down_write(&k->sem);
  int ret = k->type->update(k, prep);
  if (ret == 0) clear_bit(KEY_FLAG_NEGATIVE, &k->flags);
  up_write(&k->sem);
  return ret;
}

}  // namespace

int key_update(key_ref_t key_ref, const void* payload, size_t plen) {
  key* k = key_ref_to_ptr(key_ref);
  if (key_task_permission(key_ref, current_cred(), KEY_WRITE) < 0) return -EACCES;
  if (!k->type->update) return -EOPNOTSUPP;
  key_preparsed_payload prep = {};
  prep.data = payload;
  prep.datalen = plen;
  prep.quotalen = k->type->def_datalen;
  int ret = 0;
  if (k->type->preparse) ret = k->type->preparse(&prep);
  if (ret == 0) ret = __key_update(k, &prep);
  if (k->type->free_preparse) k->type->free_preparse(&prep);
  return ret;
}

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char* type, const char* description,
                               const void* payload, size_t plen, key_perm_t perm, u32 flags) {
  key_type* ktype = key_type_lookup(type);
  if (IS_ERR(ktype)) return key_ref_error(-ENODEV);
  key* keyring = key_ref_to_ptr(keyring_ref);
  key_ref_t ref = key_ref_error(-EINVAL);
  key_preparsed_payload prep = {};
  unsigned long link_prep = 0;
  int ret;

  if (!ktype->match || !ktype->instantiate || (!description && !ktype->preparse)) goto error_put_type;
  if (keyring->type != &key_type_keyring) {
    ref = key_ref_error(-ENOTDIR);
    goto error_put_type;
  }
  prep.data = payload;
  prep.datalen = plen;
  prep.quotalen = ktype->def_datalen;
  if (ktype->preparse) {
    ret = ktype->preparse(&prep);
    if (ret < 0) {
      ref = key_ref_error(ret);
      goto error_free_prep;
    }
    if (!description) description = prep.description;
    if (!description) goto error_free_prep;
  }

  ret = __key_link_begin(keyring, ktype, description, &link_prep);
  if (ret < 0) {
    ref = key_ref_error(ret);
    goto error_free_prep;
  }
  ret = key_task_permission(keyring_ref, current_cred(), KEY_WRITE);
  if (ret < 0) {
    ref = key_ref_error(ret);
    goto error_link_end;
  }

  // An updatable type replaces the payload of a matching key in place.
  if (ktype->update) {
    ref = __keyring_search_one(keyring_ref, ktype, description, 0);
    if (!key_ref_is_err(ref)) {
      __key_link_end(keyring, ktype, link_prep);
      key* found = key_ref_to_ptr(ref);
      if (key_task_permission(ref, current_cred(), KEY_WRITE) < 0) ret = -EACCES;
      else ret = __key_update(found, &prep);
      if (ret < 0) {
        key_put(found);
        ref = key_ref_error(ret);
      }
      goto error_free_prep;
    }
  }

  {
    if (perm == KEY_PERM_UNDEF) {
      perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
      if (ktype->read) perm |= KEY_POS_READ;
      if (ktype == &key_type_keyring || ktype->update) perm |= KEY_POS_WRITE;
    }
    const cred* c = current_cred();
    key* k = key_alloc(ktype, description, c->fsuid, c->fsgid, c, perm, flags);
    if (IS_ERR(k)) {
      ref = key_ref_error(PTR_ERR(k));
      goto error_link_end;
    }
    ret = __key_instantiate_and_link(k, &prep, keyring, nullptr, &link_prep);
    if (ret < 0) {
      key_put(k);
      ref = key_ref_error(ret);
      goto error_link_end;
    }
    ref = make_key_ref(k, is_key_possessed(keyring_ref));
  }

error_link_end:
  __key_link_end(keyring, ktype, link_prep);
error_free_prep:
  if (ktype->preparse && ktype->free_preparse) ktype->free_preparse(&prep);
error_put_type:
  key_type_put(ktype);
  return ref;
}

void key_revoke(key* k) {
  down_write(&k->sem);
  if (!test_and_set_bit(KEY_FLAG_REVOKED, &k->flags) && k->type->revoke) k->type->revoke(k);
  s32 now = key_now();
  if (k->expiry == 0 || k->expiry > now) {
    k->expiry = now;
    key_schedule_gc(k->expiry + key_gc_delay);
  }
  up_write(&k->sem);
}

void key_invalidate(key* k) {
  if (key_flag(k, KEY_FLAG_INVALIDATED)) return;
  down_write(&k->sem);
  if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &k->flags)) key_schedule_gc_links();
  up_write(&k->sem);
}

void key_set_timeout(key* k, u32 timeout) {
  down_write(&k->sem);
  s32 expiry = timeout ? key_now() + static_cast<s32>(timeout) : 0;
  k->expiry = expiry;
  key_schedule_gc(k->expiry + key_gc_delay);
  up_write(&k->sem);
}

key* key_get(key* k) {
  if (k) atomic_inc(&k->usage);
  return k;
}

void key_put(key* k) {
  if (!k) return;
  if (atomic_dec_return(&k->usage) == 0) schedule_work(&key_gc_work);
}

key* key_lookup(key_serial_t id) {
  spin_lock(&key_serial_lock);
  rb_node* n = key_serial_tree.rb_node;
  key* found = nullptr;
  while (n) {
    key* k = container_of(n, key, serial_node);
    if (id < k->serial) n = n->rb_left;
    else if (id > k->serial) n = n->rb_right;
    else {
      if (atomic_read(&k->usage) != 0) found = __key_get(k);
      break;
    }
  }
  spin_unlock(&key_serial_lock);
  return found ? found : static_cast<key*>(ERR_PTR(-ENOKEY));
}

key_type* key_type_lookup(const char* type) {
  down_read(&key_types_sem);
  key_type* ktype;
  list_for_each_entry(ktype, &key_types_list, link) {
    if (strcmp(ktype->name, type) == 0) return ktype;
  }
  up_read(&key_types_sem);
  return static_cast<key_type*>(ERR_PTR(-ENOKEY));
}

void key_type_put(key_type*) { up_read(&key_types_sem); }

int register_key_type(key_type* ktype) {
  down_write(&key_types_sem);
  key_type* p;
  list_for_each_entry(p, &key_types_list, link) {
    if (strcmp(p->name, ktype->name) == 0) {
      up_write(&key_types_sem);
      return -EEXIST;
    }
  }
  list_add(&ktype->link, &key_types_list);
  printk(KERN_NOTICE "Key type %s registered\n", ktype->name);
  up_write(&key_types_sem);
  return 0;
}

void unregister_key_type(key_type* ktype) {
  down_write(&key_types_sem);
  list_del_init(&ktype->link);
  downgrade_write(&key_types_sem);
  key_gc_keytype(ktype);
  printk(KERN_NOTICE "Key type %s unregistered\n", ktype->name);
  up_read(&key_types_sem);
}

namespace {

int zero = 0;
int one = 1;
int int_max = 2147483647;

}  // namespace

ctl_table key_sysctls[] = {
    {"maxkeys", &key_quota_maxkeys, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, &int_max},
    {"maxbytes", &key_quota_maxbytes, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, &int_max},
    {"root_maxkeys", &key_quota_root_maxkeys, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one,
     &int_max},
    {"root_maxbytes", &key_quota_root_maxbytes, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one,
     &int_max},
    {"gc_delay", &key_gc_delay, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, &int_max},
    {},
};

void key_init() {
  key_jar = kmem_cache_create("key_jar", sizeof(key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  INIT_WORK(&key_gc_work, key_garbage_collector);
  list_add_tail(&key_type_keyring.link, &key_types_list);
  list_add_tail(&key_type_dead.link, &key_types_list);
  list_add_tail(&key_type_user.link, &key_types_list);
  list_add_tail(&key_type_logon.link, &key_types_list);
  mutex_init(&root_key_user.cons_lock);
  rb_link_node(&root_key_user.tree_link, nullptr, &key_user_tree.rb_node);
  rb_insert_color(&root_key_user.tree_link, &key_user_tree);
}

}  // namespace zelvo
