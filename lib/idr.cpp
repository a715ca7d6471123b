// Integer ID maps: a tree of 256-slot layers whose leaves hold the pointers;
// a full bit per slot lets allocation skip full subtrees with one bit search
// per level. Removed layers are freed after a grace period, so that a
// lock-free reader still holding one never sees it reused.
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/config.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>

#include "idr_internal.h"

namespace zelvo {

kmem_cache* idr_layer_cache;

namespace {

// Layers reserved by idr_preload on each CPU, chained through slot 0.
struct layer_list {
  idr_layer* head;
  int count;
};
layer_list idr_preload_lists[NR_CPUS];

int layer_prefix(int id, int layer) { return id & ~idr_max(layer + 1); }

bool layer_full(const idr_layer* p) { return __bitmap_full(p->bitmap, IDR_SIZE); }

idr_layer* layer_of_rcu(rcu_head* head) {
  return reinterpret_cast<idr_layer*>(reinterpret_cast<char*>(head) - __builtin_offsetof(idr_layer, rcu_head));
}

void idr_layer_rcu_free(rcu_head* head) { kmem_cache_free(idr_layer_cache, layer_of_rcu(head)); }

void free_layer(idr* idp, idr_layer* p) {
  if (idp->hint == p) RCU_INIT_POINTER(idp->hint, nullptr);
  call_rcu(&p->rcu_head, idr_layer_rcu_free);
}

void push_free_locked(idr* idp, idr_layer* p) {
  p->ary[0] = idp->id_free;
  idp->id_free = p;
  idp->id_free_cnt++;
}

void move_to_free_list(idr* idp, idr_layer* p) {
  spin_irqsave_guard guard(&idp->lock);
  push_free_locked(idp, p);
}

idr_layer* pop_preloaded() {
  layer_list* list = &idr_preload_lists[smp_processor_id()];
  idr_layer* p = list->head;
  if (p) {
    list->head = p->ary[0];
    list->count--;
    p->ary[0] = nullptr;
  }
  return p;
}

// A zero-filled layer: only from the map's reserve when layer_idr is set;
// otherwise from the cache quietly, then this CPU's preload reserve, then
// the cache again, letting the allocator report the failure.
idr_layer* idr_layer_alloc(gfp_t gfp_mask, idr* layer_idr) {
  if (layer_idr) return idr_get_from_free_list(layer_idr);
  auto* p = static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp_mask | __GFP_NOWARN));
  if (p) return p;
  if (!in_irq_serving_context()) {
    p = pop_preloaded();
    if (p) return p;
  }
  return static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
}

// Gives back the layers that a failed growth stacked above the old top.
void undo_growth(idr* idp, idr_layer* p) {
  spin_irqsave_guard guard(&idp->lock);
  while (p && p != idp->top) {
    idr_layer* below = p->ary[0];
    p->ary[0] = nullptr;
    p->count = 0;
    bitmap_clear(p->bitmap, 0, IDR_SIZE);
    push_free_locked(idp, p);
    p = below;
  }
}

// Descends from the top to the lowest free leaf slot at or above *start.
// The id; -EAGAIN when the tree must grow to cover *start (updated); or
// -ENOMEM / -ENOSPC.
int sub_alloc(idr* idp, s64* start, idr_layer** pa, gfp_t gfp_mask, idr* layer_idr) {
  s64 id = *start;
restart:
  idr_layer* p = idp->top;
  int l = idp->layers;
  pa[l--] = nullptr;
  for (;;) {
    int shift = l * IDR_BITS;
    u32 n = static_cast<u32>(id >> shift) & IDR_MASK;
    u32 m = find_next_zero_bit(p->bitmap, IDR_SIZE, n);
    if (m == IDR_SIZE) {
      // This layer is full from n on: go on at the parent's next slot.
      l++;
      s64 old_id = id;
      id = (id | ((s64{1} << (l * IDR_BITS)) - 1)) + 1;
      if (id > idr_max(idp->layers)) {
        if (id > idr_max(MAX_IDR_LEVEL)) return -ENOSPC;
        *start = id;
        return -EAGAIN;
      }
      p = pa[l];
      if ((old_id >> ((l + 1) * IDR_BITS)) != (id >> ((l + 1) * IDR_BITS))) goto restart;
      continue;
    }
    if (m != n) id = ((id >> shift) - n + m) << shift;
    if (id > idr_max(MAX_IDR_LEVEL)) return -ENOSPC;
    if (l == 0) break;
    if (!p->ary[m]) {
      idr_layer* child = idr_layer_alloc(gfp_mask, layer_idr);
      if (!child) return -ENOMEM;
      child->layer = l - 1;
      child->prefix = layer_prefix(static_cast<int>(id), child->layer);
      rcu_assign_pointer(p->ary[m], child);
      p->count++;
    }
    pa[l--] = p;
    p = p->ary[m];
  }
  pa[l] = p;
  return static_cast<int>(id);
}

void idr_remove_warning(int id) {
  printk(KERN_WARNING "idr_remove called for id=%d which is not allocated.\n", id);
}

// Clears id's leaf slot and frees the layers that it leaves empty.
void sub_remove(idr* idp, int id) {
  idr_layer** path[MAX_IDR_LEVEL + 2];  // slot addresses, top's first
  idr_layer*** pp = path;
  *pp = nullptr;
  *++pp = &idp->top;
  idr_layer* p = idp->top;
  for (int shift = (idp->layers - 1) * IDR_BITS; shift > 0 && p; shift -= IDR_BITS) {
    u32 n = static_cast<u32>(id >> shift) & IDR_MASK;
    __clear_bit(n, p->bitmap);
    *++pp = &p->ary[n];
    p = p->ary[n];
  }
  u32 n = static_cast<u32>(id) & IDR_MASK;
  if (!p || !test_bit(n, p->bitmap)) {
    idr_remove_warning(id);
    return;
  }
  __clear_bit(n, p->bitmap);
  RCU_INIT_POINTER(p->ary[n], nullptr);
  idr_layer* to_free = nullptr;
  while (*pp && !--(**pp)->count) {
    if (to_free) free_layer(idp, to_free);
    to_free = **pp;
    RCU_INIT_POINTER(**pp, nullptr);
    pp--;
  }
  if (!*pp) idp->layers = 0;
  if (to_free) free_layer(idp, to_free);
}

// Replaces a multi-level top that only uses slot 0 by that child.
void shrink_top(idr* idp) {
  idr_layer* top = idp->top;
  if (!top || idp->layers <= 1 || top->count != 1 || !top->ary[0]) return;
  rcu_assign_pointer(idp->top, top->ary[0]);
  idp->layers--;
  top->count = 0;
  bitmap_clear(top->bitmap, 0, IDR_SIZE);
  free_layer(idp, top);
}

void free_subtree(idr* idp, idr_layer* p) {
  if (p->layer > 0)
    for (idr_layer* child : p->ary)
      if (child) free_subtree(idp, child);
  free_layer(idp, p);
}

int for_each_in(idr_layer* p, int base, int (*fn)(int, void*, void*), void* data) {
  int shift = p->layer * IDR_BITS;
  for (int i = 0; i < IDR_SIZE; i++) {
    idr_layer* child = rcu_dereference(p->ary[i]);
    if (!child) continue;
    s64 id = base + (s64{i} << shift);
    if (id > idr_max(MAX_IDR_LEVEL)) break;
    int error = p->layer ? for_each_in(child, static_cast<int>(id), fn, data) : fn(static_cast<int>(id), child, data);
    if (error) return error;
  }
  return 0;
}

// The first non-null leaf slot at or above *id in the subtree of p, whose
// first id is base; *id is set to it.
void* next_in(idr_layer* p, s64 base, s64* id) {
  int shift = p->layer * IDR_BITS;
  for (s64 i = (*id - base) >> shift; i < IDR_SIZE; i++) {
    idr_layer* child = rcu_dereference(p->ary[i]);
    s64 slot_base = base + (i << shift);
    if (slot_base > idr_max(MAX_IDR_LEVEL)) break;
    if (!child) continue;
    if (!p->layer) {
      *id = slot_base;
      return child;
    }
    if (*id < slot_base) *id = slot_base;
    if (void* found = next_in(child, slot_base, id)) return found;
  }
  return nullptr;
}

}  // namespace

idr_layer* idr_get_from_free_list(idr* idp) {
  spin_irqsave_guard guard(&idp->lock);
  idr_layer* p = idp->id_free;
  if (p) {
    idp->id_free = p->ary[0];
    idp->id_free_cnt--;
    p->ary[0] = nullptr;
  }
  return p;
}

int idr_get_empty_slot(idr* idp, int start, idr_layer** pa, gfp_t gfp_mask, idr* layer_idr) {
  s64 id = start;
  for (;;) {
    idr_layer* p = idp->top;
    int layers = idp->layers;
    if (!p) {
      p = idr_layer_alloc(gfp_mask, layer_idr);
      if (!p) return -ENOMEM;
      p->layer = 0;
      layers = 1;
    }
    while (id > idr_max(layers)) {
      layers++;
      if (!p->count) {
        // An empty top only needs relabelling one level higher.
        WARN_ON_ONCE(p->prefix);
        p->layer++;
        continue;
      }
      idr_layer* grown = idr_layer_alloc(gfp_mask, layer_idr);
      if (!grown) {
        undo_growth(idp, p);
        return -ENOMEM;
      }
      grown->ary[0] = p;
      grown->count = 1;
      grown->layer = layers - 1;
      // Growth stacks layers above slot 0, so every new one starts at id 0.
      grown->prefix = 0;
      if (layer_full(p)) __set_bit(0, grown->bitmap);
      p = grown;
    }
    rcu_assign_pointer(idp->top, p);
    idp->layers = layers;
    int v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
    if (v != -EAGAIN) return v;
  }
}

void idr_mark_full(idr_layer** pa, int id) {
  __set_bit(static_cast<u32>(id) & IDR_MASK, pa[0]->bitmap);
  for (idr_layer** p = pa; layer_full(*p) && p[1]; p++) {
    id >>= IDR_BITS;
    __set_bit(static_cast<u32>(id) & IDR_MASK, p[1]->bitmap);
  }
}

void idr_init_cache() {
  if (!idr_layer_cache) idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(idr_layer), 0, SLAB_PANIC, nullptr);
}

void idr_init(idr* idp) {
  *idp = idr{};
  spin_lock_init(&idp->lock);
}

namespace {

void fill_slot(idr* idp, void* ptr, int id, idr_layer** pa) {
  rcu_assign_pointer(idp->hint, pa[0]);
  rcu_assign_pointer(pa[0]->ary[id & IDR_MASK], static_cast<idr_layer*>(ptr));
  pa[0]->count++;
  idr_mark_full(pa, id);
}

}  // namespace

int idr_alloc(idr* idp, void* ptr, int start, int end, gfp_t gfp_mask) {
  int max = end > 0 ? end - 1 : idr_max(MAX_IDR_LEVEL);
  if (WARN_ON_ONCE(start < 0)) return -EINVAL;
  if (max < start) return -ENOSPC;
  idr_layer* pa[MAX_IDR_LEVEL + 1];
  int id = idr_get_empty_slot(idp, start, pa, gfp_mask, nullptr);
  if (id < 0) return id;
  if (id > max) return -ENOSPC;
  fill_slot(idp, ptr, id, pa);
  return id;
}

void idr_preload(gfp_t gfp_mask) {
  WARN_ON_ONCE(in_irq_serving_context());
  layer_list* list = &idr_preload_lists[smp_processor_id()];
  while (list->count < MAX_IDR_FREE) {
    auto* p = static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
    if (!p) break;
    p->ary[0] = list->head;
    list->head = p;
    list->count++;
  }
}

int __idr_pre_get(idr* idp, gfp_t gfp_mask) {
  while (idp->id_free_cnt < MAX_IDR_FREE) {
    auto* p = static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
    if (!p) return 0;
    move_to_free_list(idp, p);
  }
  return 1;
}

int __idr_get_new_above(idr* idp, void* ptr, int starting_id, int* id) {
  if (starting_id < 0) return -EINVAL;
  idr_layer* pa[MAX_IDR_LEVEL + 1];
  int rv = idr_get_empty_slot(idp, starting_id, pa, 0, idp);
  if (rv < 0) return rv == -ENOMEM ? -EAGAIN : rv;
  fill_slot(idp, ptr, rv, pa);
  *id = rv;
  return 0;
}

void* idr_find_slowpath(idr* idp, int id) {
  if (id < 0) return nullptr;
  idr_layer* p = rcu_dereference(idp->top);
  if (!p) return nullptr;
  int shift = (p->layer + 1) * IDR_BITS;
  if (id > idr_max(p->layer + 1)) return nullptr;
  while (shift > 0 && p) {
    shift -= IDR_BITS;
    BUG_ON(shift != p->layer * IDR_BITS);
    p = rcu_dereference(p->ary[(id >> shift) & IDR_MASK]);
  }
  return p;
}

void* idr_replace(idr* idp, void* ptr, int id) {
  if (id < 0) return ERR_PTR(-EINVAL);
  idr_layer* p = idp->top;
  if (!p) return ERR_PTR(-EINVAL);
  if (id > idr_max(p->layer + 1)) return ERR_PTR(-EINVAL);
  for (int shift = p->layer * IDR_BITS; shift > 0; shift -= IDR_BITS) {
    p = p->ary[(id >> shift) & IDR_MASK];
    if (!p) return ERR_PTR(-ENOENT);
  }
  u32 n = static_cast<u32>(id) & IDR_MASK;
  if (!test_bit(n, p->bitmap)) return ERR_PTR(-ENOENT);
  void* old = p->ary[n];
  rcu_assign_pointer(p->ary[n], static_cast<idr_layer*>(ptr));
  return old;
}

void idr_remove(idr* idp, int id) {
  if (id < 0) return;
  // An id beyond the tree would be taken modulo its span and hit another.
  if (id > idr_max(idp->layers)) {
    idr_remove_warning(id);
    return;
  }
  sub_remove(idp, id);
  shrink_top(idp);
  while (idp->id_free_cnt >= MAX_IDR_FREE) kmem_cache_free(idr_layer_cache, idr_get_from_free_list(idp));
}

int idr_for_each(idr* idp, int (*fn)(int id, void* p, void* data), void* data) {
  idr_layer* top = rcu_dereference(idp->top);
  return top ? for_each_in(top, 0, fn, data) : 0;
}

void* idr_get_next(idr* idp, int* nextid) {
  idr_layer* top = rcu_dereference(idp->top);
  s64 id = *nextid < 0 ? 0 : *nextid;
  if (!top || id > idr_max(top->layer + 1)) return nullptr;
  void* p = next_in(top, 0, &id);
  if (p) *nextid = static_cast<int>(id);
  return p;
}

void __idr_remove_all(idr* idp) {
  idr_layer* top = idp->top;
  RCU_INIT_POINTER(idp->top, nullptr);
  if (top) free_subtree(idp, top);
  idp->layers = 0;
}

void idr_destroy(idr* idp) {
  __idr_remove_all(idp);
  while (idp->id_free_cnt) kmem_cache_free(idr_layer_cache, idr_get_from_free_list(idp));
}

}  // namespace zelvo
