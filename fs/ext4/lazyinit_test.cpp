// Background zeroing of inode tables: a volume mke2fs made with lazily
// initialised tables, their unused parts filled with junk, mounted
// read-write while the clock runs; the thread zeroes exactly the unused
// parts, marks the groups zeroed and ends. The zeroed volume is saved for
// e2fsck (the CTest check "ext4-fsck").
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/sched.h>
#include <zelvo/timer.h>

#include "../../kernel/ktest_tasks.h"
#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u8 junk = 0xA5;

// The image's geometry (1 KiB blocks, descriptors in block 2).
struct lazy_layout {
  const u8* bytes;
  u32 groups, desc_size, itable_blocks, inodes_per_block, inodes_per_group;
  explicit lazy_layout(const u8* b) : bytes(b) {
    const u8* es = b + 1024;
    u32 blocks = ext4_le32(es + s_block_count_lo);
    u32 per_group = ext4_le32(es + s_blocks_per_group);
    groups = (blocks - 1 + per_group - 1) / per_group;
    desc_size = ext4_le16(es + s_desc_size);
    inodes_per_group = ext4_le32(es + s_inodes_per_group);
    inodes_per_block = 1024 / ext4_le16(es + s_inode_size);
    itable_blocks = inodes_per_group / inodes_per_block;
  }
  const u8* desc(u32 g) const { return bytes + 2048 + g * desc_size; }
  u32 itable(u32 g) const { return ext4_le32(desc(g) + bg_inode_table_lo); }
  u16 flags(u32 g) const { return ext4_le16(desc(g) + bg_flags); }
  // Table blocks holding records ever used, as the descriptor says.
  u32 used_blocks(u32 g) const {
    if (flags(g) & bg_inode_uninit) return 0;
    u32 used = inodes_per_group - ext4_le16(desc(g) + bg_itable_free_tail_lo);
    return (used + inodes_per_block - 1) / inodes_per_block;
  }
};

// Fills the unused part of every table with junk: what a disk may hold
// where mke2fs wrote nothing.
void fill_unused_tables(u8* bytes) {
  lazy_layout l(bytes);
  for (u32 g = 0; g < l.groups; ++g)
    memset(bytes + (l.itable(g) + l.used_blocks(g)) * 1024, junk, (l.itable_blocks - l.used_blocks(g)) * 1024);
}

// Whether every group's unused table part is zero (when zeroed) and the
// group marked so, or all of it still junk and unmarked; the used part
// must be what the image had.
bool tables_are(const u8* disk, const u8* original, bool zeroed) {
  lazy_layout was(original), now(disk);
  for (u32 g = 0; g < was.groups; ++g) {
    if (!(now.flags(g) & bg_inode_zeroed) != !zeroed) return false;
    u32 used = was.used_blocks(g);
    u32 first = was.itable(g);
    if (memcmp(disk + first * 1024, original + first * 1024, used * 1024)) return false;
    for (u32 i = (first + used) * 1024; i < (first + was.itable_blocks) * 1024; ++i)
      if (disk[i] != (zeroed ? 0 : junk)) return false;
  }
  return true;
}

// Lets the clock run for ticks jiffies while other threads work.
void run_clock(s32 ticks) {
  KEXPECT(ktest::run_in_thread([ticks] { schedule_timeout_uninterruptible(ticks); }, ticks + 100000, ktest::tick_once));
}

KTEST(ext4_lazyinit, thread_zeroes_unused_inode_tables_and_ends) {
  static const struct {
    const char* options;
    bool zeroed;
    const char* saved;
  } cases[] = {{nullptr, true, "ext4_lazy-rw.img"},
               // No pause between groups.
               {"init_itable=0", true, nullptr},
               {"noinit_itable", false, nullptr}};
  for (const auto& c : cases) {
    ktest::ext4_image img("ext4_lazy.img");
    KASSERT(img.bytes != nullptr);
    fill_unused_tables(img.bytes);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
    KASSERT(m.mounted());
    ext4_sb_info* sbi = EXT4_SB(m.mnt->mnt_sb);
    KEXPECT_EQ(sbi->s_lazyinit_request != nullptr, c.zeroed);
    KEXPECT_EQ(ext4_lazyinit_task != nullptr, c.zeroed);
    u64 mark = ktest::log_mark();
    // Up to five seconds before the first group, then three groups.
    run_clock(10000);
    KEXPECT(strstr(ktest::log_since(mark), "EXT4-fs error") == nullptr);
    // Done: the request went and the thread with it.
    KEXPECT(sbi->s_lazyinit_request == nullptr);
    KEXPECT(ext4_lazyinit_task == nullptr);
    m.unmount();
    KEXPECT(tables_are(m.disk.durable, img.bytes, c.zeroed));
    if (c.saved) zs_ktest_save_file(c.saved, m.disk.durable, img.size);
  }
}

// Unmounting the only volume with a request lets the thread end; the next
// read-write mount starts a new one, a read-only mount none.
KTEST(ext4_lazyinit, unmount_ends_the_thread_and_a_mount_starts_another) {
  ktest::ext4_image img("ext4_lazy.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", MS_RDONLY);
  KASSERT(m.mounted());
  KEXPECT(ext4_lazyinit_task == nullptr);
  for (int round = 0; round < 2; ++round) {
    m.mount_again(0, "init_itable=100");
    KASSERT(m.mounted());
    KEXPECT(ext4_lazyinit_task != nullptr);
    m.unmount();
    run_clock(6000);
    KEXPECT(ext4_lazyinit_task == nullptr);
  }
}

// The thread does not sleep out its planned pause once the last volume is
// gone: with no clock passing at all, it ends as soon as it gets a turn.
KTEST(ext4_lazyinit, the_last_unmount_ends_the_thread_without_waiting_out_its_pause) {
  ktest::ext4_image img("ext4_lazy.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "init_itable=100");
  KASSERT(m.mounted());
  KASSERT(ext4_lazyinit_task != nullptr);
  // It runs, finds the volume's first run ahead and sleeps until then.
  task_struct* t = ext4_lazyinit_task;
  KEXPECT(ktest::run_in_thread([t] {
    ktest::driver_wait([t] { return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) == TASK_INTERRUPTIBLE; }, 1000);
  }));
  m.unmount();
  KEXPECT(ktest::run_in_thread([] { ktest::driver_wait([] { return ext4_lazyinit_task == nullptr; }, 1000); }));
  KEXPECT(ext4_lazyinit_task == nullptr);
}

}  // namespace
}  // namespace zelvo
