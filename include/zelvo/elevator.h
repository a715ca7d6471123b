// I/O schedulers ("elevators"): the registry of scheduler types, the
// per-queue instance with its back-merge hash, and the wrappers through
// which the request path calls the scheduler.
#pragma once

#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/sysfs.h>
#include <zelvo/types.h>

namespace zelvo {

struct bio;
struct blkdev_queue;
struct request;
struct elevator_instance;
struct io_cq;
struct kmem_cache;
struct module;
struct rb_root;

// Merge answers.
inline constexpr int ELEVATOR_NO_MERGE = 0;
inline constexpr int ELEVATOR_FRONT_MERGE = 1;
inline constexpr int ELEVATOR_BACK_MERGE = 2;

// Insertion positions.
inline constexpr int ELEVATOR_INSERT_FRONT = 1;
inline constexpr int ELEVATOR_INSERT_BACK = 2;
inline constexpr int ELEVATOR_INSERT_SORT = 3;
inline constexpr int ELEVATOR_INSERT_REQUEUE = 4;
inline constexpr int ELEVATOR_INSERT_FLUSH = 5;
inline constexpr int ELEVATOR_INSERT_SORT_MERGE = 6;

// Answers of may_queue.
inline constexpr int ELV_MQUEUE_MAY = 0;
inline constexpr int ELV_MQUEUE_NO = 1;
inline constexpr int ELV_MQUEUE_MUST = 2;

// A scheduler tunable: a file of the queue's "iosched" directory.
struct elv_fs_entry {
  attribute attr;
  ssize_t (*show)(elevator_instance* e, char* page, const elv_fs_entry* entry);
  ssize_t (*store)(elevator_instance* e, const char* page, size_t count, const elv_fs_entry* entry);
};

struct elevator_type {
  kmem_cache* icq_cache;
  int (*elevator_merge_fn)(blkdev_queue* q, request** rq, bio* b);
  void (*elevator_merged_fn)(blkdev_queue* q, request* rq, int type);
  void (*elevator_merge_req_fn)(blkdev_queue* q, request* rq, request* next);
  int (*elevator_allow_merge_fn)(blkdev_queue* q, request* rq, bio* b);
  void (*elevator_bio_merged_fn)(blkdev_queue* q, request* rq, bio* b);
  int (*elevator_dispatch_fn)(blkdev_queue* q, int force);
  void (*elevator_add_req_fn)(blkdev_queue* q, request* rq);
  void (*elevator_activate_req_fn)(blkdev_queue* q, request* rq);
  void (*elevator_deactivate_req_fn)(blkdev_queue* q, request* rq);
  void (*elevator_completed_req_fn)(blkdev_queue* q, request* rq);
  request* (*elevator_former_req_fn)(blkdev_queue* q, request* rq);
  request* (*elevator_latter_req_fn)(blkdev_queue* q, request* rq);
  void (*elevator_init_icq_fn)(io_cq* icq);
  void (*elevator_exit_icq_fn)(io_cq* icq);
  int (*elevator_set_req_fn)(blkdev_queue* q, request* rq, bio* b, u32 gfp);
  void (*elevator_put_req_fn)(request* rq);
  int (*elevator_may_queue_fn)(blkdev_queue* q, int rw);
  int (*elevator_init_fn)(blkdev_queue* q);
  void (*elevator_exit_fn)(elevator_instance* e);
  u32 icq_size;
  u32 icq_align;
  const elv_fs_entry* const* elevator_attrs;  // null-terminated
  char elevator_name[16];
  module* elevator_owner;
  char icq_cache_name[21];
  list_head list;
};

inline constexpr u32 ELV_HASH_BITS = 6;
inline constexpr u32 ELV_HASH_ENTRIES = 1u << ELV_HASH_BITS;

struct elevator_instance {
  elevator_type* type;
  void* elevator_data;
  kobject kobj;
  mutex sysfs_lock;
  u32 registered : 1;
  hlist_head hash[ELV_HASH_ENTRIES];
};

int elv_register(elevator_type* e);
void elv_unregister(elevator_type* e);
elevator_type* elevator_find(const char* name);
int elevator_init(blkdev_queue* q, const char* name);
void elevator_exit(elevator_instance* e);
// Switches the queue to the named scheduler; 0 or a negative error.
int elevator_change(blkdev_queue* q, const char* name);
// The "scheduler" queue attribute: the schedulers with the queue's in
// brackets, and a write that switches.
ssize_t elv_iosched_show(blkdev_queue* q, char* buf);
ssize_t elv_iosched_store(blkdev_queue* q, const char* name, size_t count);

int elv_merge(blkdev_queue* q, request** req, bio* b);
void elv_merged_request(blkdev_queue* q, request* rq, int type);
void elv_merge_requests(blkdev_queue* q, request* rq, request* next);
void elv_bio_merged(blkdev_queue* q, request* rq, bio* b);
bool elv_rq_merge_ok(request* rq, bio* b);
void __elv_add_request(blkdev_queue* q, request* rq, int where);
void elv_add_request(blkdev_queue* q, request* rq, int where);
void elv_requeue_request(blkdev_queue* q, request* rq);
void elv_drain_elevator(blkdev_queue* q);
void elv_completed_request(blkdev_queue* q, request* rq);
void elv_activate_rq(blkdev_queue* q, request* rq);
void elv_abort_queue(blkdev_queue* q);
int elv_dispatch(blkdev_queue* q, int force);
request* elv_former_request(blkdev_queue* q, request* rq);
request* elv_latter_request(blkdev_queue* q, request* rq);
int elv_set_request(blkdev_queue* q, request* rq, bio* b, u32 gfp);
void elv_put_request(blkdev_queue* q, request* rq);
int elv_may_queue(blkdev_queue* q, int rw);
void elv_dispatch_sort(blkdev_queue* q, request* rq);
void elv_dispatch_add_tail(blkdev_queue* q, request* rq);
void elv_rqhash_del(blkdev_queue* q, request* rq);

// Sort trees of requests keyed by start sector, for schedulers.
void elv_rb_add(rb_root* root, request* rq);
void elv_rb_del(rb_root* root, request* rq);
request* elv_rb_find(rb_root* root, u64 sector);
request* elv_rb_former_request(blkdev_queue* q, request* rq);
request* elv_rb_latter_request(blkdev_queue* q, request* rq);
#define rb_entry_rq(node) container_of(node, ::zelvo::request, rb_node)

// The "iosched" directory of a registered queue, with the tunables.
int elv_register_queue(blkdev_queue* q);
void elv_kobject_init(elevator_instance* e);
void elv_unregister_queue(blkdev_queue* q);
request* elv_rqhash_find(blkdev_queue* q, u64 offset);

}  // namespace zelvo
