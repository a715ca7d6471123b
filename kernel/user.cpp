// Per-user accounting records and their hash by uid; the initial user
// namespace.
#include <zelvo/cred.h>
#include <zelvo/dec_and_lock.h>
#include <zelvo/key.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

user_namespace init_user_ns = {.parent = nullptr, .owner = GLOBAL_ROOT_UID};

// The record of uid 0, referenced by init_cred; it is never freed.
user_struct root_user = {
    .count = {1},
    .processes = {1},
    .files = {0},
    .sigpending = {0},
    .inotify_watches = {0},
    .inotify_devs = {0},
    .epoll_watches = {0},
    .locked_shm = 0,
    .uid_keyring = nullptr,
    .session_keyring = nullptr,
    .uidhash_node = {nullptr, nullptr},
    .uid = GLOBAL_ROOT_UID,
};

kmem_cache* uid_cachep;

namespace {

constexpr u32 UIDHASH_BITS = 7;
constexpr u32 UIDHASH_SZ = 1u << UIDHASH_BITS;

hlist_head uidhash_table[UIDHASH_SZ];
// Guards the hash; taken with interrupts disabled.
spinlock uidhash_lock;

hlist_head* uidhashentry(kuid_t uid) {
  u32 v = uid.val;
  return &uidhash_table[((v >> UIDHASH_BITS) + v) & (UIDHASH_SZ - 1)];
}

// The record with that uid, referenced, or null; under uidhash_lock.
user_struct* uid_hash_find(kuid_t uid, hlist_head* head) {
  user_struct* up;
  hlist_for_each_entry(up, head, uidhash_node) {
    if (uid_eq(up->uid, uid)) {
      atomic_inc(&up->count);
      return up;
    }
  }
  return nullptr;
}

// Unhashes and frees a record whose count fell to 0; called with
// uidhash_lock held and interrupts disabled, restores flags.
void free_user(user_struct* up, u32 flags) {
  hlist_del_init(&up->uidhash_node);
  spin_unlock(&uidhash_lock);
  arch_local_irq_restore(flags);
  key_put(up->uid_keyring);
  key_put(up->session_keyring);
  kmem_cache_free(uid_cachep, up);
}

}  // namespace

user_struct* find_user(kuid_t uid) {
  u32 flags = spin_lock_irqsave(&uidhash_lock);
  user_struct* up = uid_hash_find(uid, uidhashentry(uid));
  spin_unlock_irqrestore(&uidhash_lock, flags);
  return up;
}

void free_uid(user_struct* up) {
  if (!up) return;
  u32 flags = arch_local_irq_save();
  if (_atomic_dec_and_lock(&up->count, &uidhash_lock)) free_user(up, flags);
  else arch_local_irq_restore(flags);
}

user_struct* alloc_uid(kuid_t uid) {
  hlist_head* head = uidhashentry(uid);
  spin_lock_irq(&uidhash_lock);
  user_struct* up = uid_hash_find(uid, head);
  spin_unlock_irq(&uidhash_lock);
  if (up) return up;

  auto* nw = static_cast<user_struct*>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
  if (!nw) return nullptr;
  nw->uid = uid;
  atomic_set(&nw->count, 1);

  // Another CPU may have added the user meanwhile: its record wins.
  spin_lock_irq(&uidhash_lock);
  up = uid_hash_find(uid, head);
  if (up) {
    spin_unlock_irq(&uidhash_lock);
    key_put(nw->uid_keyring);
    key_put(nw->session_keyring);
    kmem_cache_free(uid_cachep, nw);
    return up;
  }
  hlist_add_head(&nw->uidhash_node, head);
  spin_unlock_irq(&uidhash_lock);
  return nw;
}

int uid_cache_init() {
  uid_cachep = kmem_cache_create("uid_cache", sizeof(user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  for (auto& head : uidhash_table) INIT_HLIST_HEAD(&head);
  spin_lock_irq(&uidhash_lock);
  hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
  spin_unlock_irq(&uidhash_lock);
  return 0;
}

device_initcall(uid_cache_init);

}  // namespace zelvo
