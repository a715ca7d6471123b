// Number allocation on the idr tree: each leaf slot (a chunk) points to a
// bitmap of 992 numbers. Layers come only from the map's own reserve and one
// spare bitmap is kept, so that allocation under a spinlock never sleeps.
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "idr_internal.h"

namespace zelvo {

namespace {

spinlock simple_ida_lock;

ida_bitmap* take_spare_bitmap(ida* ida) {
  spin_irqsave_guard guard(&ida->idr.lock);
  ida_bitmap* b = ida->free_bitmap;
  ida->free_bitmap = nullptr;
  return b;
}

// Keeps the bitmap as the spare when there is none, else frees it.
void free_bitmap(ida* ida, ida_bitmap* bitmap) {
  {
    spin_irqsave_guard guard(&ida->idr.lock);
    if (!ida->free_bitmap) {
      ida->free_bitmap = bitmap;
      bitmap = nullptr;
    }
  }
  kfree(bitmap);
}

int free_chunk_bitmap(int, void* bitmap, void*) {
  kfree(bitmap);
  return 0;
}

void ida_remove_warning(int id) { printk(KERN_WARNING "ida_remove called for id=%d which is not allocated.\n", id); }

}  // namespace

void ida_init(ida* ida) {
  *ida = {};
  idr_init(&ida->idr);
}

int ida_pre_get(ida* ida, gfp_t gfp_mask) {
  if (!__idr_pre_get(&ida->idr, gfp_mask)) return 0;
  if (!ida->free_bitmap) {
    auto* bitmap = static_cast<ida_bitmap*>(kmalloc(sizeof(ida_bitmap), gfp_mask));
    if (!bitmap) return 0;
    free_bitmap(ida, bitmap);
  }
  return 1;
}

int ida_get_new_above(ida* ida, int starting_id, int* p_id) {
  if (starting_id < 0) return -EINVAL;
  int chunk = starting_id / IDA_BITMAP_BITS;
  u32 offset = static_cast<u32>(starting_id % IDA_BITMAP_BITS);
  idr_layer* pa[MAX_IDR_LEVEL + 1];
  for (;;) {
    int t = idr_get_empty_slot(&ida->idr, chunk, pa, 0, &ida->idr);
    if (t < 0) return t == -ENOMEM ? -EAGAIN : t;
    if (s64{t} * IDA_BITMAP_BITS > idr_max(MAX_IDR_LEVEL)) return -ENOSPC;
    if (t != chunk) offset = 0;
    chunk = t;

    idr_layer* leaf = pa[0];
    auto* bitmap = reinterpret_cast<ida_bitmap*>(leaf->ary[chunk & IDR_MASK]);
    if (!bitmap) {
      bitmap = take_spare_bitmap(ida);
      if (!bitmap) return -EAGAIN;
      memset(bitmap, 0, sizeof(*bitmap));
      rcu_assign_pointer(leaf->ary[chunk & IDR_MASK], reinterpret_cast<idr_layer*>(bitmap));
      leaf->count++;
    }

    u32 bit = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
    if (bit == IDA_BITMAP_BITS) {
      chunk++;
      offset = 0;
      continue;
    }
    s64 id = s64{chunk} * IDA_BITMAP_BITS + bit;
    if (id > idr_max(MAX_IDR_LEVEL)) return -ENOSPC;
    __set_bit(bit, bitmap->bitmap);
    if (++bitmap->nr_busy == IDA_BITMAP_BITS) idr_mark_full(pa, chunk);
    *p_id = static_cast<int>(id);

    // Spare resources shrink by one layer after each success.
    if (ida->idr.id_free_cnt || ida->free_bitmap) {
      idr_layer* p = idr_get_from_free_list(&ida->idr);
      if (p) kmem_cache_free(idr_layer_cache, p);
    }
    return 0;
  }
}

void ida_remove(ida* ida, int id) {
  if (id < 0) {
    ida_remove_warning(id);
    return;
  }
  int chunk = id / IDA_BITMAP_BITS;
  u32 offset = static_cast<u32>(id % IDA_BITMAP_BITS);
  idr_layer* p = ida->idr.top;
  if (chunk > idr_max(ida->idr.layers)) p = nullptr;
  for (int shift = (ida->idr.layers - 1) * IDR_BITS; shift > 0 && p; shift -= IDR_BITS) {
    u32 n = static_cast<u32>(chunk >> shift) & IDR_MASK;
    __clear_bit(n, p->bitmap);
    p = p->ary[n];
  }
  if (!p) {
    ida_remove_warning(id);
    return;
  }
  u32 n = static_cast<u32>(chunk) & IDR_MASK;
  __clear_bit(n, p->bitmap);
  auto* bitmap = reinterpret_cast<ida_bitmap*>(p->ary[n]);
  if (!bitmap || !test_bit(offset, bitmap->bitmap)) {
    ida_remove_warning(id);
    return;
  }
  __clear_bit(offset, bitmap->bitmap);
  if (--bitmap->nr_busy == 0) {
    // idr_remove expects the slot marked in use; it clears the bit itself.
    __set_bit(n, p->bitmap);
    idr_remove(&ida->idr, chunk);
    free_bitmap(ida, bitmap);
  }
}

void ida_destroy(ida* ida) {
  // The chunk bitmaps belong to the map, unlike an idr's pointers.
  idr_for_each(&ida->idr, free_chunk_bitmap, nullptr);
  idr_destroy(&ida->idr);
  kfree(ida->free_bitmap);
  ida->free_bitmap = nullptr;
}

int ida_simple_get(ida* ida, int start, int end, gfp_t gfp_mask) {
  BUG_ON(start < 0);
  BUG_ON(end < 0);
  s64 max = end ? s64{end} - 1 : s64{0x80000000};
  BUG_ON(end && end < start);
  for (;;) {
    if (!ida_pre_get(ida, gfp_mask)) return -ENOMEM;
    int id, ret;
    {
      spin_irqsave_guard guard(&simple_ida_lock);
      ret = ida_get_new_above(ida, start, &id);
      if (!ret) {
        if (id > max) {
          ida_remove(ida, id);
          ret = -ENOSPC;
        } else {
          ret = id;
        }
      }
    }
    if (ret != -EAGAIN) return ret;
  }
}

void ida_simple_remove(ida* ida, int id) {
  BUG_ON(id < 0);
  spin_irqsave_guard guard(&simple_ida_lock);
  ida_remove(ida, id);
}

}  // namespace zelvo
