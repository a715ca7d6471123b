// What the files of the key management share among themselves.
#pragma once

#include <zelvo/key.h>
#include <zelvo/timekeeping.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct kmem_cache;

extern kmem_cache* key_jar;
extern rb_root key_serial_tree;
extern spinlock key_serial_lock;
extern rb_root key_user_tree;
extern spinlock key_user_lock;
extern key_user root_key_user;
extern mutex key_construction_mutex;
extern list_head key_types_list;
extern rw_semaphore key_types_sem;
extern work_struct key_gc_work;
extern u32 key_gc_flags;
extern key_type* key_gc_dead_keytype;
extern s32 key_gc_next_run;

inline constexpr u32 KEY_GC_REAP_KEYTYPE = 1;  // bit 1 of key_gc_flags
inline constexpr u32 KEY_GC_REAPING_KEYTYPE = 2;
inline constexpr u32 KEY_GC_KEY_EXPIRED = 0;

void key_garbage_collector(work_struct* work);
void key_gc_keytype(key_type* ktype);

// Wall-clock seconds, the time base of expiry and last use.
inline s32 key_now() { return static_cast<s32>(get_seconds()); }

inline bool key_flag(const key* k, u32 bit) { return k->flags & (1u << bit); }

// The limits that apply to a user's record.
inline u32 key_maxkeys(kuid_t uid) {
  return static_cast<u32>(uid_eq(uid, GLOBAL_ROOT_UID) ? key_quota_root_maxkeys : key_quota_maxkeys);
}
inline u32 key_maxbytes(kuid_t uid) {
  return static_cast<u32>(uid_eq(uid, GLOBAL_ROOT_UID) ? key_quota_root_maxbytes : key_quota_maxbytes);
}

// Steps of a link, shared by the record layer and the request machinery.
int __key_link_begin(key* keyring, const key_type* type, const char* description, unsigned long* prep);
int __key_link_check_live_key(key* keyring, key* k);
void __key_link(key* keyring, key* k, unsigned long* prep);
void __key_link_end(key* keyring, const key_type* type, unsigned long prep);
int __key_instantiate_and_link(key* k, key_preparsed_payload* prep, key* keyring, key* authkey,
                               unsigned long* link_prep);

// A key is dead for the keyrings once its type went away, it was
// invalidated, or it expired at or before limit.
inline bool key_is_dead(const key* k, s32 limit) {
  return key_flag(k, KEY_FLAG_DEAD) || key_flag(k, KEY_FLAG_INVALIDATED) || (k->expiry > 0 && k->expiry <= limit);
}

inline key* __key_get(key* k) {
  atomic_inc(&k->usage);
  return k;
}

// Whether any link of the keyring is dead by key_is_dead.
bool keyring_has_dead_link(key* keyring, s32 limit);

// The credentials' keyring of requests made by an upcall's program.
key* get_user_session_keyring(const cred* c);

int call_sbin_request_key(key_construction* cons, const char* op, void* aux);
int key_task_permission_checked(key_ref_t key_ref, key_perm_t perm);

// Copies a type name from user space into buf: -EINVAL for empty or 32
// bytes and more, -EPERM for internal names, -EFAULT on a fault.
int key_get_type_from_user(char* buf, u32 utype, u32 len);

}  // namespace zelvo
