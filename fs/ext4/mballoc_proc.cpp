// /proc/fs/ext4/<device>/mb_groups: one line per group with its free
// clusters, fragments, first free cluster and the count of free chunks of
// each order, as the allocator sees them (groups not built yet are built).
#include <zelvo/kernel.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

#include "mballoc.h"

namespace zelvo {

namespace {

constexpr u32 shown_orders = 14;

// The iterator value is group + 1, so that group 0 is not a null pointer.
void* groups_start(seq_file* m, s64* pos) {
  auto* sb = static_cast<super_block*>(m->priv);
  if (*pos < 0 || *pos >= EXT4_SB(sb)->s_groups_count) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(*pos + 1));
}

void* groups_next(seq_file* m, void*, s64* pos) {
  ++*pos;
  return groups_start(m, pos);
}

void groups_stop(seq_file*, void*) {}

int groups_show(seq_file* m, void* v) {
  auto* sb = static_cast<super_block*>(m->priv);
  u32 group = static_cast<u32>(reinterpret_cast<uintptr_t>(v)) - 1;
  if (group == 0) {
    seq_printf(m, "#%-5s: %-5s %-5s %-5s [", "group", "free", "frags", "first");
    for (u32 k = 0; k < shown_orders; ++k) {
      char name[8];
      snprintf(name, sizeof name, "2^%u", k);
      seq_printf(m, " %-5s", name);
    }
    seq_printf(m, " ]\n");
  }
  ext4_groupinfo* grp = ext4_get_group_info(sb, group);
  ext4_buddy e4b;
  bool loaded = false;
  if (mb_group_test(grp, group_need_init)) {
    if (ext4_mb_load_buddy(sb, group, &e4b)) {
      seq_printf(m, "#%-5u: I/O error\n", group);
      return 0;
    }
    loaded = true;
  }
  ext4_lock_group(sb, group);
  ext4_groupinfo copy = *grp;
  ext4_unlock_group(sb, group);
  if (loaded) ext4_mb_unload_buddy(&e4b);
  seq_printf(m, "#%-5u: %-5u %-5u %-5u [", group, static_cast<u32>(copy.free_clusters),
             static_cast<u32>(copy.fragments), static_cast<u32>(copy.first_free));
  u32 top = sb->s_blocksize_bits + 1;
  for (u32 k = 0; k < shown_orders; ++k)
    seq_printf(m, " %-5u", k <= top ? static_cast<u32>(copy.order_counts[k]) : 0u);
  seq_printf(m, " ]\n");
  return 0;
}

const seq_operations ext4_mb_seq_groups_ops = {
    .start = groups_start, .stop = groups_stop, .next = groups_next, .show = groups_show};

int ext4_mb_seq_groups_open(inode* inode, file* f) {
  int err = seq_open(f, &ext4_mb_seq_groups_ops);
  if (!err) static_cast<seq_file*>(f->private_data)->priv = PDE_DATA(inode);
  return err;
}

const file_operations ext4_mb_seq_groups_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ext4_mb_seq_groups_open,
    .release = seq_release,
};

}  // namespace

void ext4_mb_proc_init(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (sbi->s_proc_dir) proc_create_data("mb_groups", 0444, sbi->s_proc_dir, &ext4_mb_seq_groups_fops, sb);
}

void ext4_mb_proc_release(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (sbi->s_proc_dir) remove_proc_entry("mb_groups", sbi->s_proc_dir);
}

}  // namespace zelvo
