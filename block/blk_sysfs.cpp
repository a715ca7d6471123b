// The "queue" directory of a disk: its request queue's limits and settings
// as attribute files, some of them writable.
#include <zelvo/blkdev.h>

#include <zelvo/bug.h>
#include <zelvo/elevator.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

namespace zelvo {

namespace {

struct queue_sysfs_entry {
  attribute attr;
  ssize_t (*show)(blkdev_queue* q, char* page);
  ssize_t (*store)(blkdev_queue* q, const char* page, size_t count);
};

ssize_t queue_var_show(unsigned long var, char* page) { return snprintf(page, PAGE_SIZE, "%lu\n", var); }

// A strict unsigned decimal; the count, or -EINVAL.
ssize_t queue_var_store(unsigned long* var, const char* page, size_t count) {
  char buf[32];
  size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
  memcpy(buf, page, n);
  buf[n] = 0;
  if (_kstrtoul(buf, 10, var)) return -EINVAL;
  return static_cast<ssize_t>(count);
}

ssize_t queue_requests_show(blkdev_queue* q, char* page) { return queue_var_show(q->nr_requests, page); }

u32 rl_full_bit(int sync) { return sync ? 1u : 2u; }

ssize_t queue_requests_store(blkdev_queue* q, const char* page, size_t count) {
  if (!q->request_fn) return -EINVAL;
  unsigned long nr;
  ssize_t ret = queue_var_store(&nr, page, count);
  if (ret < 0) return ret;
  if (nr < 4) nr = 4;
  spin_lock_irq(q->queue_lock);
  q->nr_requests = static_cast<u32>(nr);
  blk_queue_congestion_threshold(q);
  request_list* rl = &q->root_rl;
  for (int sync = 0; sync < 2; ++sync) {
    u32 used = static_cast<u32>(rl->count[sync]);
    if (used >= q->nr_congestion_on) blk_set_queue_congested(q, sync);
    else if (used < q->nr_congestion_off) blk_clear_queue_congested(q, sync);
    if (used >= q->nr_requests) {
      rl->flags |= rl_full_bit(sync);
    } else {
      rl->flags &= ~rl_full_bit(sync);
      wake_up(&rl->wait[sync]);
    }
  }
  spin_unlock_irq(q->queue_lock);
  return ret;
}

ssize_t queue_ra_show(blkdev_queue* q, char* page) { return queue_var_show(q->backing_dev_info.ra_pages * 4, page); }
ssize_t queue_ra_store(blkdev_queue* q, const char* page, size_t count) {
  unsigned long kb;
  ssize_t ret = queue_var_store(&kb, page, count);
  if (ret >= 0) q->backing_dev_info.ra_pages = static_cast<u32>(kb / 4);
  return ret;
}

ssize_t queue_max_sectors_show(blkdev_queue* q, char* page) { return queue_var_show(queue_max_sectors(q) / 2, page); }
ssize_t queue_max_sectors_store(blkdev_queue* q, const char* page, size_t count) {
  unsigned long kb;
  ssize_t ret = queue_var_store(&kb, page, count);
  if (ret < 0) return ret;
  if (kb > queue_max_hw_sectors(q) / 2 || kb < PAGE_SIZE / 1024) return -EINVAL;
  spin_lock_irq(q->queue_lock);
  q->limits.max_sectors = static_cast<u32>(kb * 2);
  spin_unlock_irq(q->queue_lock);
  return ret;
}

ssize_t queue_max_hw_sectors_show(blkdev_queue* q, char* page) {
  return queue_var_show(queue_max_hw_sectors(q) / 2, page);
}
ssize_t queue_max_segments_show(blkdev_queue* q, char* page) { return queue_var_show(queue_max_segments(q), page); }
ssize_t queue_max_integrity_segments_show(blkdev_queue* q, char* page) {
  return queue_var_show(q->limits.max_integrity_segments, page);
}
ssize_t queue_max_segment_size_show(blkdev_queue* q, char* page) {
  return queue_var_show(q->limits.cluster ? queue_max_segment_size(q) : PAGE_SIZE, page);
}
ssize_t queue_logical_block_size_show(blkdev_queue* q, char* page) {
  u32 size = queue_logical_block_size(q);
  return queue_var_show(size ? size : 512, page);
}
ssize_t queue_physical_block_size_show(blkdev_queue* q, char* page) {
  return queue_var_show(q->limits.physical_block_size, page);
}
ssize_t queue_io_min_show(blkdev_queue* q, char* page) { return queue_var_show(q->limits.io_min, page); }
ssize_t queue_io_opt_show(blkdev_queue* q, char* page) { return queue_var_show(q->limits.io_opt, page); }
ssize_t queue_discard_granularity_show(blkdev_queue* q, char* page) {
  return queue_var_show(q->limits.discard_granularity, page);
}
ssize_t queue_discard_max_show(blkdev_queue* q, char* page) {
  return snprintf(page, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(q->limits.max_discard_sectors) << 9);
}
ssize_t queue_discard_zeroes_data_show(blkdev_queue* q, char* page) {
  return queue_var_show(q->limits.max_discard_sectors && q->limits.discard_zeroes_data, page);
}
ssize_t queue_write_same_max_show(blkdev_queue* q, char* page) {
  return snprintf(page, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(q->limits.max_write_same_sectors) << 9);
}

// A flag shown as 0 or 1 and set by any non-zero value, or inverted.
template <u32 Bit, bool Inverted> ssize_t queue_flag_show(blkdev_queue* q, char* page) {
  return queue_var_show(blk_queue_flag(q, Bit) != Inverted, page);
}
template <u32 Bit, bool Inverted> ssize_t queue_flag_store(blkdev_queue* q, const char* page, size_t count) {
  unsigned long val;
  ssize_t ret = queue_var_store(&val, page, count);
  if (ret < 0) return ret;
  spin_lock_irq(q->queue_lock);
  if ((val != 0) != Inverted) queue_flag_set(q, Bit);
  else queue_flag_clear(q, Bit);
  spin_unlock_irq(q->queue_lock);
  return ret;
}

ssize_t queue_nomerges_show(blkdev_queue* q, char* page) {
  return queue_var_show((blk_queue_flag(q, QF_NOMERGES) << 1) | blk_queue_flag(q, QF_NOXMERGES), page);
}
ssize_t queue_nomerges_store(blkdev_queue* q, const char* page, size_t count) {
  unsigned long nm;
  ssize_t ret = queue_var_store(&nm, page, count);
  if (ret < 0) return ret;
  spin_lock_irq(q->queue_lock);
  queue_flag_clear(q, QF_NOMERGES);
  queue_flag_clear(q, QF_NOXMERGES);
  if (nm == 2) queue_flag_set(q, QF_NOMERGES);
  else if (nm) queue_flag_set(q, QF_NOXMERGES);
  spin_unlock_irq(q->queue_lock);
  return ret;
}

ssize_t queue_rq_affinity_show(blkdev_queue* q, char* page) {
  return queue_var_show(static_cast<unsigned long>(blk_queue_flag(q, QF_SAME_COMP)) << blk_queue_flag(q, QF_SAME_FORCE),
                        page);
}
ssize_t queue_rq_affinity_store(blkdev_queue* q, const char* page, size_t count) {
  unsigned long val;
  ssize_t ret = queue_var_store(&val, page, count);
  if (ret < 0) return ret;
  spin_lock_irq(q->queue_lock);
  if (val == 2) {
    queue_flag_set(q, QF_SAME_COMP);
    queue_flag_set(q, QF_SAME_FORCE);
  } else if (val == 1) {
    queue_flag_set(q, QF_SAME_COMP);
    queue_flag_clear(q, QF_SAME_FORCE);
  } else if (val == 0) {
    queue_flag_clear(q, QF_SAME_COMP);
    queue_flag_clear(q, QF_SAME_FORCE);
  }
  spin_unlock_irq(q->queue_lock);
  return ret;
}

ssize_t queue_scheduler_show(blkdev_queue* q, char* page) { return elv_iosched_show(q, page); }
ssize_t queue_scheduler_store(blkdev_queue* q, const char* page, size_t count) {
  return elv_iosched_store(q, page, count);
}

queue_sysfs_entry queue_entries[] = {
    {{"nr_requests", 0644}, queue_requests_show, queue_requests_store},
    {{"read_ahead_kb", 0644}, queue_ra_show, queue_ra_store},
    {{"max_hw_sectors_kb", 0444}, queue_max_hw_sectors_show, nullptr},
    {{"max_sectors_kb", 0644}, queue_max_sectors_show, queue_max_sectors_store},
    {{"max_segments", 0444}, queue_max_segments_show, nullptr},
    {{"max_integrity_segments", 0444}, queue_max_integrity_segments_show, nullptr},
    {{"max_segment_size", 0444}, queue_max_segment_size_show, nullptr},
    {{"scheduler", 0644}, queue_scheduler_show, queue_scheduler_store},
    {{"hw_sector_size", 0444}, queue_logical_block_size_show, nullptr},
    {{"logical_block_size", 0444}, queue_logical_block_size_show, nullptr},
    {{"physical_block_size", 0444}, queue_physical_block_size_show, nullptr},
    {{"minimum_io_size", 0444}, queue_io_min_show, nullptr},
    {{"optimal_io_size", 0444}, queue_io_opt_show, nullptr},
    {{"discard_granularity", 0444}, queue_discard_granularity_show, nullptr},
    {{"discard_max_bytes", 0444}, queue_discard_max_show, nullptr},
    {{"discard_zeroes_data", 0444}, queue_discard_zeroes_data_show, nullptr},
    {{"write_same_max_bytes", 0444}, queue_write_same_max_show, nullptr},
    {{"rotational", 0644}, queue_flag_show<QF_NONROT, true>, queue_flag_store<QF_NONROT, true>},
    {{"nomerges", 0644}, queue_nomerges_show, queue_nomerges_store},
    {{"rq_affinity", 0644}, queue_rq_affinity_show, queue_rq_affinity_store},
    {{"iostats", 0644}, queue_flag_show<QF_IO_STAT, false>, queue_flag_store<QF_IO_STAT, false>},
    {{"add_random", 0644}, queue_flag_show<QF_ADD_RANDOM, false>, queue_flag_store<QF_ADD_RANDOM, false>},
};

constexpr u32 NR_QUEUE_ATTRS = sizeof(queue_entries) / sizeof(queue_entries[0]);
attribute* default_attrs[NR_QUEUE_ATTRS + 1];

blkdev_queue* kobj_to_queue(kobject* kobj) { return container_of(kobj, blkdev_queue, kobj); }

// Runs an attribute routine under sysfs_lock, unless the queue is dying.
template <typename Fn> ssize_t queue_attr_call(kobject* kobj, bool present, Fn fn) {
  if (!present) return -EIO;
  blkdev_queue* q = kobj_to_queue(kobj);
  mutex_lock(&q->sysfs_lock);
  ssize_t res = blk_queue_dying(q) ? -ENOENT : fn(q);
  mutex_unlock(&q->sysfs_lock);
  return res;
}

ssize_t queue_attr_show(kobject* kobj, attribute* attr, char* page) {
  auto* entry = container_of(attr, queue_sysfs_entry, attr);
  return queue_attr_call(kobj, entry->show != nullptr, [&](blkdev_queue* q) { return entry->show(q, page); });
}

ssize_t queue_attr_store(kobject* kobj, attribute* attr, const char* page, size_t length) {
  auto* entry = container_of(attr, queue_sysfs_entry, attr);
  return queue_attr_call(kobj, entry->store != nullptr,
                         [&](blkdev_queue* q) { return entry->store(q, page, length); });
}

const sysfs_ops queue_sysfs_ops = {.show = queue_attr_show, .store = queue_attr_store, .namespace_tag = nullptr};

// The directory does not own the queue, whose references are counted by
// the request path; removing the directory frees nothing.
void blk_queue_kobj_release(kobject*) {}

ktype blk_queue_ktype = {.release = blk_queue_kobj_release, .sysfs_ops = &queue_sysfs_ops,
                         .default_attrs = default_attrs, .child_ns_type = nullptr, .namespace_tag = nullptr};

}  // namespace

int blk_register_queue(gendisk* disk) {
  blkdev_queue* q = disk->queue;
  if (WARN_ON(!q)) return -ENXIO;
  if (!default_attrs[0])
    for (u32 i = 0; i < NR_QUEUE_ATTRS; ++i) default_attrs[i] = &queue_entries[i].attr;
  kobject_init(&q->kobj, &blk_queue_ktype);
  int ret = kobject_add(&q->kobj, &disk_to_dev(disk)->kobj, "%s", "queue");
  if (ret) {
    kobject_put(&q->kobj);
    return ret;
  }
  kobject_uevent(&q->kobj, KOBJ_ADD);
  if (q->request_fn && q->elevator) {
    mutex_lock(&q->sysfs_lock);
    ret = elv_register_queue(q);
    mutex_unlock(&q->sysfs_lock);
    if (ret) {
      kobject_uevent(&q->kobj, KOBJ_REMOVE);
      kobject_del(&q->kobj);
      kobject_put(&q->kobj);
      return ret;
    }
  }
  return 0;
}

void blk_unregister_queue(gendisk* disk) {
  blkdev_queue* q = disk->queue;
  if (WARN_ON(!q)) return;
  if (!q->kobj.state_in_sysfs) return;
  if (q->request_fn) {
    mutex_lock(&q->sysfs_lock);
    elv_unregister_queue(q);
    mutex_unlock(&q->sysfs_lock);
  }
  kobject_uevent(&q->kobj, KOBJ_REMOVE);
  kobject_del(&q->kobj);
  kobject_put(&q->kobj);
}

}  // namespace zelvo
