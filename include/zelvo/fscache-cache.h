// FS-Cache for cache backends: caches and their tags, the objects that
// stand for cookies in a cache and the state machine that drives them, and
// the operations that read and write pages.
#pragma once

#include <zelvo/fscache.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct fscache_cache;
struct fscache_object;
struct fscache_operation;
struct fscache_retrieval;
struct fscache_storage;
struct kobject;
struct pagevec;

// A name by which a file system may ask for a cache.
struct fscache_cache_tag {
  list_head link;
  fscache_cache* cache;
  u32 flags;  // bit 0: a cache uses the tag
  atomic_t usage;
  char name[1];  // more bytes follow in the same allocation
};
inline constexpr int FSCACHE_TAG_RESERVED = 0;

// Bits of a cache's flags.
inline constexpr int FSCACHE_IOERROR = 0;
inline constexpr int FSCACHE_CACHE_WITHDRAWN = 1;

struct fscache_backend_ops {
  const char* name;
  fscache_object* (*new_object)(fscache_cache* cache, fscache_cookie* cookie);
  int (*find_object)(fscache_object* object);
  void (*find_done)(fscache_object* object);
  fscache_object* (*get_ref)(fscache_object* object);
  void* reserved5;
  void* reserved6;
  void (*store_aux)(fscache_object* object);
  void (*invalidate)(fscache_operation* op);
  void (*discard_object)(fscache_object* object);
  void (*put_ref)(fscache_object* object);
  void (*sync)(fscache_cache* cache);
  int (*size_changed)(fscache_object* object);
  void* reserved13;
  int (*read_page)(fscache_retrieval* op, page* pg, gfp_t gfp);
  int (*read_pages)(fscache_retrieval* op, list_head* pages, u32* nr_pages, gfp_t gfp);
  int (*prepare_page)(fscache_retrieval* op, page* pg, gfp_t gfp);
  int (*prepare_pages)(fscache_retrieval* op, list_head* pages, u32* nr_pages, gfp_t gfp);
  int (*store_page)(fscache_storage* op, page* pg);
  void (*forget_page)(fscache_object* object, page* pg);  // releases the cookie's lock
  void (*detach_pages)(fscache_cache* cache);
};

struct fscache_cache {
  const fscache_backend_ops* ops;
  fscache_cache_tag* tag;
  kobject* kobj;
  list_head link;
  char identifier[36];
  work_struct op_gc;
  list_head object_list;
  list_head op_gc_list;
  spinlock object_list_lock;
  spinlock op_gc_list_lock;
  atomic_t object_count;
  fscache_object* fsdef;
  u32 flags;
};

// Object states, in their order.
enum fscache_object_state : u32 {
  FSCACHE_OBJECT_INIT,
  FSCACHE_OBJECT_LOOKING_UP,
  FSCACHE_OBJECT_CREATING,
  FSCACHE_OBJECT_AVAILABLE,
  FSCACHE_OBJECT_ACTIVE,
  FSCACHE_OBJECT_INVALIDATING,
  FSCACHE_OBJECT_UPDATING,
  FSCACHE_OBJECT_DYING,
  FSCACHE_OBJECT_LC_DYING,
  FSCACHE_OBJECT_ABORT_INIT,
  FSCACHE_OBJECT_RELEASING,
  FSCACHE_OBJECT_RECYCLING,
  FSCACHE_OBJECT_WITHDRAWING,
  FSCACHE_OBJECT_DEAD,
  FSCACHE_OBJECT__NSTATES
};
extern const char* const fscache_object_states[FSCACHE_OBJECT__NSTATES];
extern const char* const fscache_object_states_short[FSCACHE_OBJECT__NSTATES];

// Events (bit numbers of an object's events and event mask).
enum {
  FSCACHE_OBJECT_EV_REQUEUE,
  FSCACHE_OBJECT_EV_UPDATE,
  FSCACHE_OBJECT_EV_INVALIDATE,
  FSCACHE_OBJECT_EV_CLEARED,
  FSCACHE_OBJECT_EV_ERROR,
  FSCACHE_OBJECT_EV_RELEASE,
  FSCACHE_OBJECT_EV_RETIRE,
  FSCACHE_OBJECT_EV_WITHDRAW,
};

// Bit of an object's flags: a write operation is pending or running.
inline constexpr int FSCACHE_OBJECT_PENDING_WRITE = 1;

struct fscache_object {
  u32 state;
  int debug_id;
  int n_children;
  int n_ops;
  int n_obj_ops;
  int n_in_progress;
  int n_exclusive;
  atomic_t n_reads;
  spinlock lock;
  u32 event_mask;
  u32 events;
  u32 flags;
  list_head cache_link;
  hlist_node cookie_link;
  fscache_cache* cache;
  fscache_cookie* cookie;
  fscache_object* parent;
  work_struct work;
  list_head dependents;
  list_head dep_link;
  list_head pending_ops;
  u32 store_limit;
  s64 store_limit_l;
};

// Operation flags: the type in bits 0-3, then single bits.
inline constexpr u32 FSCACHE_OP_TYPE = 0xf;
inline constexpr u32 FSCACHE_OP_ASYNC = 1;     // the processor runs from the operation workqueue
inline constexpr u32 FSCACHE_OP_MYTHREAD = 2;  // the submitter does the work
inline constexpr int FSCACHE_OP_WAITING = 4;
inline constexpr int FSCACHE_OP_EXCLUSIVE = 5;
inline constexpr int FSCACHE_OP_DEC_READ_CNT = 6;

enum fscache_operation_state : u32 {
  FSCACHE_OP_ST_BLANK,
  FSCACHE_OP_ST_INITIALISED,
  FSCACHE_OP_ST_PENDING,
  FSCACHE_OP_ST_IN_PROGRESS,
  FSCACHE_OP_ST_COMPLETE,
  FSCACHE_OP_ST_CANCELLED,
  FSCACHE_OP_ST_DEAD,
};

using fscache_operation_processor_t = void (*)(fscache_operation* op);
using fscache_operation_release_t = void (*)(fscache_operation* op);

struct fscache_operation {
  work_struct work;
  list_head pend_link;
  fscache_object* object;
  u32 flags;
  u32 state;
  atomic_t usage;
  u32 debug_id;
  fscache_operation_processor_t processor;
  fscache_operation_release_t release;
};

// A read or allocation request.
struct fscache_retrieval {
  fscache_operation op;
  address_space* mapping;
  fscache_rw_complete_t end_io_func;
  void* context;
  list_head to_do;
  int n_pages;
};

// The write operation of an object.
struct fscache_storage {
  fscache_operation op;
  u32 store_limit;
};

// ---- Caches ----
void fscache_init_cache(fscache_cache* cache, const fscache_backend_ops* ops, const char* idfmt, ...)
    __attribute__((format(printf, 3, 4)));
int fscache_add_cache(fscache_cache* cache, fscache_object* fsdef, const char* tagname);
void fscache_withdraw_cache(fscache_cache* cache);
void fscache_io_error(fscache_cache* cache);
fscache_checkaux fscache_check_aux(fscache_object* object, const void* data, u16 datalen);
int fscache_wait_bit(u32* word);
int fscache_wait_bit_interruptible(u32* word);

// The queue on which cache withdrawal waits; backends wake it when objects
// go away.
extern waitqueue_head fscache_cache_cleared_wq;

// ---- Objects ----
void fscache_object_work_func(work_struct* work);
void fscache_object_lookup_negative(fscache_object* object);
void fscache_obtained_object(fscache_object* object);
bool fscache_object_sleep_till_congested(s32* timeoutp);
void fscache_withdrawing_object(fscache_cache* cache, fscache_object* object);

// What a backend does to a new object before new_object returns it.
void fscache_object_init(fscache_object* object, fscache_cookie* cookie, fscache_cache* cache);

// ---- Operations ----
void fscache_operation_init(fscache_operation* op, fscache_operation_processor_t processor,
                            fscache_operation_release_t release);
void fscache_enqueue_operation(fscache_operation* op);
void fscache_op_complete(fscache_operation* op, bool cancelled);
void fscache_put_operation(fscache_operation* op);
void fscache_mark_page_cached(fscache_retrieval* op, page* pg);
void fscache_mark_pages_cached(fscache_retrieval* op, pagevec* pv);

// A page of a retrieval is done with (read, reserved or refused).
inline void fscache_retrieval_complete(fscache_retrieval* op, int n_pages) {
  op->n_pages -= n_pages;
  if (op->n_pages <= 0) fscache_op_complete(&op->op, false);
}

}  // namespace zelvo
