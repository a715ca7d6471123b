// Integer ID maps. An idr maps small non-negative integers to pointers and
// hands out the lowest free integer at or above a start; an ida hands out
// bare numbers, one bit each, on the same tree.
//
// Changes to one map are serialised by the caller's lock; lookups and walks
// may run beside them inside an RCU read-side section.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr int IDR_BITS = 8;  // id bits resolved per level
inline constexpr int IDR_SIZE = 1 << IDR_BITS;
inline constexpr int IDR_MASK = IDR_SIZE - 1;
inline constexpr int MAX_IDR_SHIFT = 31;
inline constexpr int MAX_IDR_LEVEL = 4;
inline constexpr int MAX_IDR_FREE = 2 * MAX_IDR_LEVEL;  // layers kept in reserve

struct idr_layer {
  int prefix;  // the id of slot 0, bits below the layer's span cleared
  u32 bitmap[IDR_SIZE / 32];  // slot full: id in use, or whole subtree full
  idr_layer* ary[IDR_SIZE];
  int count;  // slots in use
  int layer;  // level: 0 for leaves
  rcu_head rcu_head;
};

struct idr {
  idr_layer* hint;  // leaf of the last allocation
  idr_layer* top;
  idr_layer* id_free;  // spare layers, chained through slot 0
  int layers;
  int id_free_cnt;
  spinlock lock;  // guards the spare layers only
};

void idr_init(idr* idp);
void idr_init_cache();

void* idr_find_slowpath(idr* idp, int id);

// The pointer stored at id, or null.
inline void* idr_lookup(idr* idp, int id) {
  idr_layer* hint = rcu_dereference(idp->hint);
  if (hint && (id & ~IDR_MASK) == hint->prefix) return rcu_dereference(hint->ary[id & IDR_MASK]);
  return idr_find_slowpath(idp, id);
}

// The lowest free id in [start, end) (end 0 or negative: no limit) now maps
// to ptr; -EINVAL, -ENOSPC or -ENOMEM.
int idr_alloc(idr* idp, void* ptr, int start, int end, gfp_t gfp_mask);
// Fills this CPU's reserve of layers for an idr_alloc under a spinlock.
void idr_preload(gfp_t gfp_mask);
// The old pointer, or ERR_PTR(-EINVAL) / ERR_PTR(-ENOENT).
void* idr_replace(idr* idp, void* ptr, int id);
void idr_remove(idr* idp, int id);
int idr_for_each(idr* idp, int (*fn)(int id, void* p, void* data), void* data);
void* idr_get_next(idr* idp, int* nextid);
void __idr_remove_all(idr* idp);
void idr_destroy(idr* idp);

// The two-step interface: fill the map's reserve outside the lock, then
// allocate under it, repeating while the result is -EAGAIN.
int __idr_pre_get(idr* idp, gfp_t gfp_mask);
int __idr_get_new_above(idr* idp, void* ptr, int starting_id, int* id);

inline constexpr int IDA_CHUNK_SIZE = 128;
inline constexpr int IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / 4 - 1;
inline constexpr int IDA_BITMAP_BITS = IDA_BITMAP_LONGS * 32;  // 992 numbers a chunk

struct ida_bitmap {
  s32 nr_busy;
  u32 bitmap[IDA_BITMAP_LONGS];
};

struct ida {
  idr idr;
  ida_bitmap* free_bitmap;  // one spare chunk
};

void ida_init(ida* ida);
int ida_pre_get(ida* ida, gfp_t gfp_mask);
int ida_get_new_above(ida* ida, int starting_id, int* p_id);
void ida_remove(ida* ida, int id);
void ida_destroy(ida* ida);
// The lowest free number in [start, end) (end 0: no limit), or -ENOMEM /
// -ENOSPC; all simple maps share one lock.
int ida_simple_get(ida* ida, int start, int end, gfp_t gfp_mask);
void ida_simple_remove(ida* ida, int id);

}  // namespace zelvo
