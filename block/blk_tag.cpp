// Queue tags: devices that take several commands at once know each by a
// small number. A tag map hands each started request the lowest free tag,
// finds the request again from its tag, keeps the top two tags for
// synchronous requests, and may be shared by the queues behind one host.
#include <zelvo/blkdev.h>

#include "blk.h"
#include <asm/bitops.h>
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/genhd.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32 tag_words(u32 depth) { return (depth + 31) / 32; }

int init_tag_map(blkdev_queue* q, blk_queue_tag* tags, int depth) {
  if (q && depth > static_cast<int>(q->nr_requests) * 2) {
    depth = static_cast<int>(q->nr_requests) * 2;
    printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", depth);
  }
  auto* index = static_cast<request**>(kzalloc(static_cast<size_t>(depth) * sizeof(request*), GFP_ATOMIC));
  if (!index) return -ENOMEM;
  auto* map = static_cast<u32*>(kzalloc(tag_words(static_cast<u32>(depth)) * sizeof(u32), GFP_ATOMIC));
  if (!map) {
    kfree(index);
    return -ENOMEM;
  }
  tags->real_max_depth = depth;
  tags->max_depth = depth;
  tags->tag_index = index;
  tags->tag_map = map;
  return 0;
}

blk_queue_tag* __blk_queue_init_tags(blkdev_queue* q, int depth) {
  auto* tags = static_cast<blk_queue_tag*>(kzalloc(sizeof(blk_queue_tag), GFP_ATOMIC));
  if (!tags) return nullptr;
  if (init_tag_map(q, tags, depth)) {
    kfree(tags);
    return nullptr;
  }
  atomic_set(&tags->refcnt, 1);
  return tags;
}

// Drops a reference; at the last one the map must be idle and is freed.
bool __blk_free_tags(blk_queue_tag* tags) {
  if (atomic_dec_return(&tags->refcnt) != 0) return false;
  BUG_ON(find_next_bit(tags->tag_map, static_cast<u32>(tags->max_depth), 0) < static_cast<u32>(tags->max_depth));
  kfree(tags->tag_index);
  kfree(tags->tag_map);
  kfree(tags);
  return true;
}

}  // namespace

blk_queue_tag* blk_init_tags(int depth) { return __blk_queue_init_tags(nullptr, depth); }

void blk_free_tags(blk_queue_tag* tags) { BUG_ON(!__blk_free_tags(tags)); }

void __blk_queue_free_tags(blkdev_queue* q) {
  blk_queue_tag* tags = q->queue_tags;
  if (!tags) return;
  __blk_free_tags(tags);
  q->queue_tags = nullptr;
  queue_flag_clear(q, QF_TAGGED);
}

void blk_queue_free_tags(blkdev_queue* q) { queue_flag_clear(q, QF_TAGGED); }

int blk_queue_init_tags(blkdev_queue* q, int depth, blk_queue_tag* tags) {
  BUG_ON(tags && q->queue_tags && tags != q->queue_tags);
  if (!tags && !q->queue_tags) {
    tags = __blk_queue_init_tags(q, depth);
    if (!tags) return -ENOMEM;
  } else if (q->queue_tags) {
    int rc = blk_queue_resize_tags(q, depth);
    if (rc) return rc;
    queue_flag_set(q, QF_TAGGED);
    return 0;
  } else {
    atomic_inc(&tags->refcnt);
  }
  queue_flag_set(q, QF_TAGGED);
  q->queue_tags = tags;
  INIT_LIST_HEAD(&q->tag_busy_list);
  return 0;
}

int blk_queue_resize_tags(blkdev_queue* q, int new_depth) {
  blk_queue_tag* bqt = q->queue_tags;
  if (!bqt) return -ENXIO;
  // Tags in flight above a lowered depth stay valid.
  if (new_depth <= bqt->real_max_depth) {
    bqt->max_depth = new_depth;
    return 0;
  }
  if (atomic_read(&bqt->refcnt) != 1) return -EBUSY;
  request** old_index = bqt->tag_index;
  u32* old_map = bqt->tag_map;
  int old_depth = bqt->real_max_depth;
  if (init_tag_map(q, bqt, new_depth)) {
    bqt->tag_index = old_index;
    bqt->tag_map = old_map;
    return -ENOMEM;
  }
  // The request limit may have clamped the new arrays below the old ones.
  int copy = old_depth < bqt->real_max_depth ? old_depth : bqt->real_max_depth;
  memcpy(bqt->tag_index, old_index, static_cast<size_t>(copy) * sizeof(request*));
  memcpy(bqt->tag_map, old_map, tag_words(static_cast<u32>(copy)) * sizeof(u32));
  kfree(old_index);
  kfree(old_map);
  return 0;
}

request* blk_queue_find_tag(blkdev_queue* q, int tag) {
  blk_queue_tag* bqt = q->queue_tags;
  if (!bqt || tag < 0 || tag >= bqt->real_max_depth) return nullptr;
  return bqt->tag_index[tag];
}

void blk_queue_end_tag(blkdev_queue* q, request* rq) {
  blk_queue_tag* bqt = q->queue_tags;
  int tag = rq->tag;
  BUG_ON(tag < 0 || tag >= bqt->real_max_depth);
  list_del_init(&rq->queuelist);
  rq->cmd_flags &= ~IOF_TAGGED;
  rq->tag = -1;
  if (unlikely(!bqt->tag_index[tag])) printk(KERN_ERR "%s: tag %d is missing\n", "blk_queue_end_tag", tag);
  bqt->tag_index[tag] = nullptr;
  if (unlikely(!(bqt->tag_map[tag / 32] & (1u << (tag % 32))))) {
    printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", tag);
    return;
  }
  // The bit guards the index slot: clear it after the slot, with release.
  smp_mb();
  clear_bit(static_cast<unsigned long>(tag), bqt->tag_map);
}

int blk_queue_start_tag(blkdev_queue* q, request* rq) {
  blk_queue_tag* bqt = q->queue_tags;
  if (unlikely(rq->cmd_flags & IOF_TAGGED)) {
    printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag",
           static_cast<void*>(rq), rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
    BUG();
  }
  u32 max_depth = static_cast<u32>(bqt->max_depth);
  if (!rq_is_sync(rq) && max_depth > 1) {
    max_depth = max_depth > 2 ? max_depth - 2 : 1;
    if (q->in_flight[BLK_RW_ASYNC] > max_depth) return 1;
  }
  u32 tag;
  do {
    tag = find_next_zero_bit(bqt->tag_map, max_depth, 0);
    if (tag >= max_depth) return 1;
  } while (test_and_set_bit_lock(tag, bqt->tag_map));
  rq->cmd_flags |= IOF_TAGGED;
  rq->tag = static_cast<int>(tag);
  bqt->tag_index[tag] = rq;
  blk_start_request(rq);
  list_add(&rq->queuelist, &q->tag_busy_list);
  return 0;
}

void blk_queue_invalidate_tags(blkdev_queue* q) {
  list_head* l = &q->tag_busy_list;
  for (list_head *pos = l->next, *next = pos->next; pos != l; pos = next, next = pos->next)
    blk_requeue_request(q, list_entry(pos, request, queuelist));
}

}  // namespace zelvo
