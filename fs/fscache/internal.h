// What the files of FS-Cache share: the global lists and queues, the
// invariant checks, and the object and operation steps used across files.
#pragma once

#include <zelvo/bug.h>
#include <zelvo/config.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/fscache-cache.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/sysctl.h>
#include <zelvo/wait.h>

namespace zelvo {

struct kmem_cache;

extern rw_semaphore fscache_addremove_sem;
extern list_head fscache_cache_list;
extern list_head fscache_cache_tag_list;
extern list_head fscache_netfs_list;
extern fscache_cookie fscache_fsdef_index;
extern const fscache_cookie_def fscache_fsdef_netfs_def;
extern kobject* fscache_root;
extern workqueue* fscache_object_wq;
extern workqueue* fscache_op_wq;
extern u32 fscache_object_max_active;
extern u32 fscache_op_max_active;
extern u32 fscache_defer_lookup;
extern u32 fscache_defer_create;
extern u32 fscache_debug;
extern atomic_t fscache_object_debug_id;
extern atomic_t fscache_op_debug_id;
extern kmem_cache* fscache_cookie_jar;
extern waitqueue_head fscache_object_cong_wait[NR_CPUS];

// A broken invariant: two lines at error level, then the system stops.
[[noreturn]] void fscache_assert_failed(const char* file, int line);
[[noreturn]] void fscache_assert_cmp_failed(const char* file, int line, const char* fmt, unsigned long x,
                                            unsigned long y);

#define FSCACHE_ASSERT(X)                                           \
  do {                                                              \
    if (!(X)) ::zelvo::fscache_assert_failed(__FILE__, __LINE__);   \
  } while (0)
#define FSCACHE_ASSERTCMP(X, OP, Y)                                                                       \
  do {                                                                                                    \
    unsigned long _x = static_cast<unsigned long>(X), _y = static_cast<unsigned long>(Y);                 \
    if (!(_x OP _y)) ::zelvo::fscache_assert_cmp_failed(__FILE__, __LINE__, "%lx " #OP " %lx is false\n", \
                                                        _x, _y);                                          \
  } while (0)

inline bool fscache_test_bit(int nr, const u32* word) { return (__atomic_load_n(word, __ATOMIC_ACQUIRE) >> nr) & 1; }
inline void fscache_set_bit(int nr, u32* word) { __atomic_fetch_or(word, 1u << nr, __ATOMIC_ACQ_REL); }
inline void fscache_clear_bit(int nr, u32* word) { __atomic_fetch_and(word, ~(1u << nr), __ATOMIC_ACQ_REL); }
inline bool fscache_test_and_set_bit(int nr, u32* word) {
  return (__atomic_fetch_or(word, 1u << nr, __ATOMIC_ACQ_REL) >> nr) & 1;
}
inline bool fscache_test_and_clear_bit(int nr, u32* word) {
  return (__atomic_fetch_and(word, ~(1u << nr), __ATOMIC_ACQ_REL) >> nr) & 1;
}
// Clears a bit and wakes its waiters when it was set.
inline void fscache_clear_and_wake(int nr, u32* word) {
  if (fscache_test_and_clear_bit(nr, word)) wake_up_bit(word, nr);
}

// Waits until a bit of a flags word is clear (at once when it is).
inline int fscache_wait_on_bit(u32* word, int bit, wait_bit_action_t action, long mode) {
  if (!fscache_test_bit(bit, word)) return 0;
  return out_of_line_wait_on_bit(word, bit, action, static_cast<u32>(mode));
}

// ---- Cookies (cookie.cpp) ----
void __fscache_cookie_put(fscache_cookie* cookie);
inline void fscache_cookie_put(fscache_cookie* cookie) {
  FSCACHE_ASSERTCMP(atomic_read(&cookie->usage), >, 0);
  if (atomic_dec_return(&cookie->usage) == 0) __fscache_cookie_put(cookie);
}
inline void fscache_cookie_get(fscache_cookie* cookie) { atomic_inc(&cookie->usage); }
void fscache_cookie_init_once(void* data);

// ---- Caches (cache.cpp) ----
fscache_cache_tag* __fscache_lookup_cache_tag(const char* name);
void __fscache_release_cache_tag(fscache_cache_tag* tag);
fscache_cache* fscache_select_cache_for_object(fscache_cookie* cookie);

// ---- Objects (object.cpp) ----
void fscache_enqueue_object(fscache_object* object);
void fscache_raise_event(fscache_object* object, int event);
inline bool fscache_object_is_available(const fscache_object* object) {
  return object->state >= FSCACHE_OBJECT_AVAILABLE && object->state < FSCACHE_OBJECT_DYING;
}
inline bool fscache_object_is_dying(const fscache_object* object) { return object->state >= FSCACHE_OBJECT_DYING; }
inline bool fscache_cache_state_ioerror(const fscache_cache* cache) {
  return fscache_test_bit(FSCACHE_IOERROR, &cache->flags);
}
inline bool fscache_object_is_active(const fscache_object* object) {
  return fscache_object_is_available(object) && !fscache_cache_state_ioerror(object->cache);
}
// The first object of a cookie, or null.
inline fscache_object* fscache_first_object(fscache_cookie* cookie) {
  hlist_node* n = cookie->backing_objects.first;
  return n ? container_of(n, fscache_object, cookie_link) : nullptr;
}

// ---- Operations (operation.cpp) ----
int fscache_submit_exclusive_op(fscache_object* object, fscache_operation* op);
int fscache_submit_op(fscache_object* object, fscache_operation* op);
int fscache_cancel_op(fscache_operation* op, void (*do_cancel)(fscache_operation*));
void fscache_cancel_all_ops(fscache_object* object);
void fscache_abort_object(fscache_object* object);
void fscache_start_operations(fscache_object* object);
void fscache_operation_gc(work_struct* work);
void fscache_op_work_func(work_struct* work);
void fscache_invalidate_writes(fscache_cookie* cookie);

// ---- Start-up (main.cpp) ----
extern ctl_table fscache_sysctls[];  // object_max_active, operation_max_active
int fscache_max_active_sysctl(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
int fscache_proc_init();
int fscache_init();
void fscache_proc_cleanup();

}  // namespace zelvo
