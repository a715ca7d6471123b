// Keys and keyrings: small named records that carry secrets or other data
// for processes and kernel services, their types, the per-user quota
// records, and the calls through which kernel code creates, finds and
// requests them.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/rbtree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/uidgid.h>

namespace zelvo {

struct cred;
struct key;
struct seq_file;
struct task_struct;
struct ctl_table;

using key_serial_t = s32;
using key_perm_t = u32;

// Permission bits, repeated in each byte of the permission word.
inline constexpr key_perm_t KEY_VIEW = 0x01, KEY_READ = 0x02, KEY_WRITE = 0x04, KEY_SEARCH = 0x08, KEY_LINK = 0x10,
                            KEY_SETATTR = 0x20, KEY_ALL = 0x3F;
inline constexpr key_perm_t KEY_POS_VIEW = 0x01000000, KEY_POS_READ = 0x02000000, KEY_POS_WRITE = 0x04000000,
                            KEY_POS_SEARCH = 0x08000000, KEY_POS_LINK = 0x10000000, KEY_POS_SETATTR = 0x20000000,
                            KEY_POS_ALL = 0x3F000000;
inline constexpr key_perm_t KEY_USR_VIEW = 0x00010000, KEY_USR_READ = 0x00020000, KEY_USR_WRITE = 0x00040000,
                            KEY_USR_SEARCH = 0x00080000, KEY_USR_LINK = 0x00100000, KEY_USR_SETATTR = 0x00200000,
                            KEY_USR_ALL = 0x003F0000;
inline constexpr key_perm_t KEY_PERM_UNDEF = 0xFFFFFFFF;

// State bits of key::flags.
inline constexpr u32 KEY_FLAG_INSTANTIATED = 0, KEY_FLAG_DEAD = 1, KEY_FLAG_REVOKED = 2, KEY_FLAG_IN_QUOTA = 3,
                     KEY_FLAG_USER_CONSTRUCT = 4, KEY_FLAG_NEGATIVE = 5, KEY_FLAG_ROOT_CAN_CLEAR = 6,
                     KEY_FLAG_INVALIDATED = 7;

// Allocation flags.
inline constexpr u32 KEY_ALLOC_IN_QUOTA = 0, KEY_ALLOC_QUOTA_OVERRUN = 1, KEY_ALLOC_NOT_IN_QUOTA = 2;

// Key ids that name keyrings of the caller.
inline constexpr key_serial_t KEY_ID_THREAD_KEYRING = -1, KEY_ID_PROCESS_KEYRING = -2,
                              KEY_ID_SESSION_KEYRING = -3, KEY_ID_USER_KEYRING = -4,
                              KEY_ID_USER_SESSION_KEYRING = -5, KEY_ID_GROUP_KEYRING = -6,
                              KEY_ID_REQKEY_AUTH_KEY = -7, KEY_ID_REQUESTOR_KEYRING = -8;

// Default destinations of requested keys (cred::request_dest).
inline constexpr int KEY_REQKEY_DEFL_NO_CHANGE = -1, KEY_REQKEY_DEFL_DEFAULT = 0,
                     KEY_REQKEY_DEFL_THREAD_KEYRING = 1, KEY_REQKEY_DEFL_PROCESS_KEYRING = 2,
                     KEY_REQKEY_DEFL_SESSION_KEYRING = 3, KEY_REQKEY_DEFL_USER_KEYRING = 4,
                     KEY_REQKEY_DEFL_USER_SESSION_KEYRING = 5, KEY_REQKEY_DEFL_GROUP_KEYRING = 6,
                     KEY_REQKEY_DEFL_REQUESTOR_KEYRING = 7;

// A key pointer whose bit 0 says the key was reached through one of the
// caller's own keyrings (it is possessed).
struct key_ref_t {
  uintptr_t v;
};
inline key_ref_t make_key_ref(const key* k, bool possessed) {
  return {reinterpret_cast<uintptr_t>(k) | (possessed ? 1u : 0u)};
}
inline key* key_ref_to_ptr(key_ref_t r) { return reinterpret_cast<key*>(r.v & ~uintptr_t{1}); }
inline bool is_key_possessed(key_ref_t r) { return r.v & 1; }
inline bool key_ref_is_err(key_ref_t r) { return r.v >= static_cast<uintptr_t>(-4095); }
inline long key_ref_err(key_ref_t r) { return static_cast<long>(r.v); }
inline key_ref_t key_ref_error(long err) { return {static_cast<uintptr_t>(err)}; }

// The arguments a type's preparse, instantiate and update operations see.
struct key_preparsed_payload {
  char* description;
  void* type_data[2];
  void* payload;
  const void* data;
  size_t datalen;
  size_t quotalen;
};

struct key_match_data;

// One type of key; any operation may be absent.
struct key_type {
  const char* name;
  size_t def_datalen;
  int (*vet_description)(const char* description);
  int (*preparse)(key_preparsed_payload* prep);
  void (*free_preparse)(key_preparsed_payload* prep);
  int (*instantiate)(key* k, key_preparsed_payload* prep);
  int (*update)(key* k, key_preparsed_payload* prep);
  int (*match)(const key* k, const void* description);
  void (*revoke)(key* k);
  void (*destroy)(key* k);
  void (*describe)(const key* k, seq_file* m);
  long (*read)(const key* k, u32 buffer, size_t buflen);
  int (*request_key)(struct key_construction* cons, const char* op, void* aux);
  list_head link;
};

// Per-user quota record.
struct key_user {
  rb_node tree_link;
  mutex cons_lock;
  spinlock lock;
  atomic_t usage;
  atomic_t key_count;
  atomic_t instantiated_count;
  kuid_t uid;
  u32 quota_keys;
  u32 quota_bytes;
};

struct key {
  atomic_t usage;
  key_serial_t serial;
  union {
    rb_node serial_node;       // in key_serial_tree
    list_head graveyard_link;  // the collector's list once out of the tree
  };
  key_type* type;
  rw_semaphore sem;
  key_user* user;
  void* security;
  s32 expiry;     // wall-clock second, 0 for never
  s32 last_used;  // wall-clock second of the last search, link or lookup
  kuid_t uid;
  kgid_t gid;
  key_perm_t perm;
  u16 quotalen;
  u16 datalen;
  u32 flags;
  char* description;
  union {
    list_head link;  // keyrings: in the keyring-name hash
    long reject_error;  // negative keys: the error to report
    void* type_data[2];
  };
  void* payload;
};

// Handed to a key type's constructor.
struct key_construction {
  key* constructed_key;
  key* auth_key;
};

extern key_type key_type_keyring;
extern key_type key_type_dead;
extern key_type key_type_user;
extern key_type key_type_logon;

extern int key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes;
extern int key_gc_delay;
extern ctl_table key_sysctls[];

// ---- Records -------------------------------------------------------------

key* key_alloc(key_type* type, const char* desc, kuid_t uid, kgid_t gid, const cred* c, key_perm_t perm,
               u32 flags);
int key_payload_reserve(key* k, size_t datalen);
int key_instantiate_and_link(key* k, const void* data, size_t datalen, key* keyring, key* authkey);
int key_reject_and_link(key* k, u32 timeout, u32 error, key* keyring, key* authkey);
inline int key_negate_and_link(key* k, u32 timeout, key* keyring, key* authkey) {
  return key_reject_and_link(k, timeout, 161 /* ENOKEY */, keyring, authkey);
}
int key_update(key_ref_t key_ref, const void* payload, size_t plen);
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char* type, const char* description,
                               const void* payload, size_t plen, key_perm_t perm, u32 flags);
void key_revoke(key* k);
void key_invalidate(key* k);
void key_set_timeout(key* k, u32 timeout);
key* key_get(key* k);  // null is accepted
void key_put(key* k);  // null is accepted
key* key_lookup(key_serial_t id);
key_type* key_type_lookup(const char* type);
void key_type_put(key_type* ktype);
int register_key_type(key_type* ktype);
void unregister_key_type(key_type* ktype);
key_user* key_user_lookup(kuid_t uid);
void key_user_put(key_user* user);
void key_schedule_gc(s32 gc_at);
void key_schedule_gc_links();
void key_init();

inline bool key_is_instantiated(const key* k);
int key_task_permission(key_ref_t key_ref, const cred* c, key_perm_t perm);
int key_validate(const key* k);

// ---- Keyrings ------------------------------------------------------------

key* keyring_alloc(const char* description, kuid_t uid, kgid_t gid, const cred* c, key_perm_t perm, u32 flags,
                   key* dest);
int key_link(key* keyring, key* k);
int key_unlink(key* keyring, key* k);
int keyring_clear(key* keyring);
key_ref_t keyring_search(key_ref_t keyring, key_type* type, const char* description);
key_ref_t keyring_search_aux(key_ref_t keyring_ref, const cred* c, key_type* type, const void* description,
                             int (*match)(const key*, const void*), bool no_state_check);
key_ref_t __keyring_search_one(key_ref_t keyring_ref, const key_type* type, const char* description,
                               key_perm_t perm);
key* find_keyring_by_name(const char* name, bool skip_perm_check);
void keyring_gc(key* keyring, s32 limit);

// ---- Process keyrings and requests --------------------------------------

inline constexpr u32 KEY_LOOKUP_CREATE = 1, KEY_LOOKUP_PARTIAL = 2, KEY_LOOKUP_FOR_UNLINK = 4;

int install_thread_keyring_to_cred(cred* nw);
int install_process_keyring_to_cred(cred* nw);
int install_session_keyring_to_cred(cred* c, key* keyring);
int install_user_keyrings();
key_ref_t lookup_user_key(key_serial_t id, u32 flags, key_perm_t perm);
key_ref_t search_my_process_keyrings(key_type* type, const void* description,
                                     int (*match)(const key*, const void*), bool no_state_check,
                                     const cred* c);
key_ref_t search_process_keyrings(key_type* type, const void* description, int (*match)(const key*, const void*),
                                  const cred* c);
long join_session_keyring(const char* name);
void key_change_session_keyring(struct rcu_head* twork);
void key_fsuid_changed(task_struct* task);
void key_fsgid_changed(task_struct* task);

key* request_key(key_type* type, const char* description, const char* callout_info);
key* request_key_async(key_type* type, const char* description, const void* callout_info, size_t callout_len);
key* request_key_async_with_auxdata(key_type* type, const char* description, const void* callout_info,
                                    size_t callout_len, void* aux);
key* request_key_with_auxdata(key_type* type, const char* description, const void* callout_info,
                              size_t callout_len, void* aux);
key* request_key_and_link(key_type* type, const char* description, const void* callout_info, size_t callout_len,
                          void* aux, key* dest_keyring, u32 flags);
int wait_for_key_construction(key* k, bool intr);
void complete_request_key(key_construction* cons, int error);

// The payload of an authorisation key.
struct request_key_auth {
  key* target;
  key* dest_keyring;
  const cred* cred;
  void* callout_info;
  size_t callout_len;
  s32 pid;
};
extern key_type key_type_request_key_auth;
key* request_key_auth_new(key* target, const void* callout_info, size_t callout_len, key* dest_keyring);
key* key_get_instantiation_authkey(key_serial_t target_id);

// ---- User-defined payloads ------------------------------------------------

struct user_key_payload {
  rcu_head rcu;
  u16 datalen;
  char data[];
};
int user_instantiate(key* k, key_preparsed_payload* prep);
int user_update(key* k, key_preparsed_payload* prep);
int user_match(const key* k, const void* description);
void user_revoke(key* k);
void user_destroy(key* k);
void user_describe(const key* k, seq_file* m);
long user_read(const key* k, u32 buffer, size_t buflen);

// ---- System calls --------------------------------------------------------

s32 sys_add_key(u32 type, u32 description, u32 payload, u32 plen, s32 ringid);
s32 sys_request_key(u32 type, u32 description, u32 callout, s32 destringid);
s32 sys_keyctl(s32 option, u32 arg2, u32 arg3, u32 arg4, u32 arg5);

inline bool key_is_instantiated(const key* k) {
  return (k->flags & (1u << KEY_FLAG_INSTANTIATED)) && !(k->flags & (1u << KEY_FLAG_NEGATIVE));
}

}  // namespace zelvo
