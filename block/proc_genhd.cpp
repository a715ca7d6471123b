// /proc/partitions and /proc/diskstats: one record per added disk, listing
// the whole disk and its non-empty partitions.
#include "blk.h"

#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

void* disk_seqf_start(seq_file*, s64* pos) { return disk_at_index(*pos); }

void* show_partition_start(seq_file* seqf, s64* pos) {
  void* p = disk_seqf_start(seqf, pos);
  if (p && !*pos) seq_puts(seqf, "major minor  #blocks  name\n\n");
  return p;
}

void* disk_seqf_next(seq_file*, void* v, s64* pos) {
  put_disk(static_cast<gendisk*>(v));
  ++*pos;
  return disk_at_index(*pos);
}

void disk_seqf_stop(seq_file*, void* v) {
  if (v) put_disk(static_cast<gendisk*>(v));
}

// Calls fn on partition 0 and every non-empty partition in number order.
template <typename Fn> void for_each_listed_part(gendisk* disk, Fn fn) {
  disk_part_tbl* ptbl = disk->part_tbl;
  for (u32 i = 0; i < ptbl->len; ++i) {
    hd_struct* part = ptbl->part[i];
    if (part && (!i || part->nr_sects)) fn(part);
  }
}

int show_partition(seq_file* seqf, void* v) {
  auto* sgp = static_cast<gendisk*>(v);
  if (!get_capacity(sgp) || (!disk_max_parts(sgp) && (sgp->flags & GENHD_FL_REMOVABLE)) ||
      (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
    return 0;
  for_each_listed_part(sgp, [&](hd_struct* part) {
    char buf[BDEVNAME_SIZE];
    seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
               static_cast<unsigned long long>(part->nr_sects >> 1), disk_name(sgp, part->partno, buf));
  });
  return 0;
}

int diskstats_show(seq_file* seqf, void* v) {
  auto* gp = static_cast<gendisk*>(v);
  for_each_listed_part(gp, [&](hd_struct* hd) {
    char buf[BDEVNAME_SIZE];
    part_round_stats(smp_processor_id(), hd);
    const disk_stats& st = hd->dkstats;
    seq_printf(seqf, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", MAJOR(part_devt(hd)),
               MINOR(part_devt(hd)), disk_name(gp, hd->partno, buf), st.ios[0], st.merges[0], st.sectors[0],
               jiffies_to_msecs(static_cast<u32>(st.ticks[0])), st.ios[1], st.merges[1], st.sectors[1],
               jiffies_to_msecs(static_cast<u32>(st.ticks[1])),
               static_cast<u32>(atomic_read(&hd->in_flight[0]) + atomic_read(&hd->in_flight[1])),
               jiffies_to_msecs(static_cast<u32>(st.io_ticks)), jiffies_to_msecs(static_cast<u32>(st.time_in_queue)));
  });
  return 0;
}

int partitions_open(inode*, file* f) { return seq_open(f, &partitions_op); }
int diskstats_open(inode*, file* f) { return seq_open(f, &diskstats_op); }

const file_operations proc_partitions_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = partitions_open, .release = seq_release};
const file_operations proc_diskstats_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = diskstats_open, .release = seq_release};

int proc_genhd_init() {
  proc_create("diskstats", 0, nullptr, &proc_diskstats_operations);
  proc_create("partitions", 0, nullptr, &proc_partitions_operations);
  return 0;
}

}  // namespace

const seq_operations partitions_op = {
    .start = show_partition_start, .stop = disk_seqf_stop, .next = disk_seqf_next, .show = show_partition};
const seq_operations diskstats_op = {
    .start = disk_seqf_start, .stop = disk_seqf_stop, .next = disk_seqf_next, .show = diskstats_show};

device_initcall(proc_genhd_init);

}  // namespace zelvo
