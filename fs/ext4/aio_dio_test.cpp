// Asynchronous direct writes into preallocated space, submitted through
// io_submit while the conversions of completed writes are held back: their
// data are on the disk, their blocks still unwritten and the requests
// still open. Neither a buffered write beside such a write nor a later
// unaligned asynchronous write may write zeros over its data. The volumes
// are saved for e2fsck (the CTest check "ext4-fsck").
#include <asm/uaccess.h>
#include <zelvo/aio.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/mman.h>
#include <zelvo/mutex.h>
#include <zelvo/open_calls.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>
#include <zelvo/workqueue.h>

#include "../../mm/ktest_mmap.h"
#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr u32 blocks = 8;  // one preallocated extent, within the 32 KiB zeroed whole
constexpr u32 file_bytes = blocks * PAGE_SIZE;

// The request record io_submit reads from user memory.
struct user_iocb {
  u64 aio_data;
  u32 aio_key, aio_reserved1;
  u16 aio_lio_opcode;
  s16 aio_reqprio;
  u32 aio_fildes;
  u64 aio_buf, aio_nbytes;
  s64 aio_offset;
  u64 aio_reserved2;
  u32 aio_flags, aio_resfd;
};
static_assert(sizeof(user_iocb) == 64);
constexpr u16 iocb_cmd_pwrite = 1;

// An aio context and a file descriptor of the calling test. The calls'
// records (context id, request records and pointers, events) are kernel
// memory passed as user addresses; the data come from user memory, one
// page per request, which direct I/O maps from the test's address space.
struct aio_writer {
  static constexpr u32 data_at = 0x400000, slots = 4;
  ktest::mm_fixture mm;
  u32 saved_fs = get_fs();
  u32 ctx = 0;
  int fd = -1;
  u32 submitted = 0;
  user_iocb recs[slots] = {};
  u32 rec_ptr = 0;
  io_event events[slots] = {};

  explicit aio_writer(file* f) {
    aio_setup();
    set_fs(KERNEL_DS);
    KASSERT(mm.map(data_at, slots * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == data_at);
    KASSERT(sys_io_setup(slots, __user_copy_kaddr(&ctx)) == 0);
    fd = get_unused_fd_flags(0);
    KASSERT(fd >= 0);
    fd_install(static_cast<u32>(fd), f);
  }
  ~aio_writer() {
    sys_io_destroy(ctx);
    sys_close(static_cast<u32>(fd));
    task_work_run();
    set_fs(saved_fs);
  }

  // Submits a write of len bytes of fill at pos: io_submit's result
  // (-EINVAL when the request does not fit the user memory).
  s32 submit(s64 pos, u32 len, u8 fill) {
    u32 slot = submitted++;
    u8* bytes = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (slot >= slots || len > PAGE_SIZE || !bytes) {
      kfree(bytes);
      return -EINVAL;
    }
    u32 data = data_at + slot * PAGE_SIZE;
    memset(bytes, fill, len);
    bool put = access_remote_vm(mm.mm, data, bytes, static_cast<int>(len), 1) == static_cast<int>(len);
    kfree(bytes);
    if (!put) return -EFAULT;
    user_iocb& rec = recs[slot];
    rec.aio_data = slot;
    rec.aio_lio_opcode = iocb_cmd_pwrite;
    rec.aio_fildes = static_cast<u32>(fd);
    rec.aio_buf = data;
    rec.aio_nbytes = len;
    rec.aio_offset = pos;
    rec_ptr = __user_copy_kaddr(&rec);
    return sys_io_submit(ctx, 1, __user_copy_kaddr(&rec_ptr));
  }

  // Waits for n completions: true when each reports len_of(slot) bytes.
  template <typename LenOf> bool completed(s32 n, LenOf len_of) {
    if (n > static_cast<s32>(slots) || sys_io_getevents(ctx, n, n, __user_copy_kaddr(events), 0) != n) return false;
    bool ok = true;
    for (s32 i = 0; i < n; ++i) ok = ok && events[i].res == static_cast<s64>(len_of(static_cast<u32>(events[i].data)));
    return ok;
  }
};

// A preallocated file of the blocks above, its space holding what an
// earlier file left there (on the media too); the extent's first block.
u64 preallocate(ktest::ext4_disk_mount& m, file* f) {
  KEXPECT_EQ(do_fallocate(f, 0, 0, file_bytes), 0);
  KEXPECT_EQ(vfs_fsync(f, 0), 0);
  ext4_ext_found space{};
  down_read(&EXT4_I(file_inode(f))->i_data_sem);
  KEXPECT_EQ(ext4_ext_lookup(file_inode(f), 0, &space), 1);
  up_read(&EXT4_I(file_inode(f))->i_data_sem);
  KEXPECT(space.unwritten && space.len == blocks);
  memset(m.disk.rd.data + space.pblk * PAGE_SIZE, 0x5A, file_bytes);
  memset(m.disk.durable + space.pblk * PAGE_SIZE, 0x5A, file_bytes);
  return space.pblk;
}

// After a fresh mount the file reads want: the offset of the first byte
// that differs (file_bytes when none does, 0 when it cannot be read).
u32 first_difference(ktest::ext4_disk_mount& m, const char* path, const u8* want) {
  m.mount_again(0);
  if (!m.mounted()) return 0;
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  file* f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return 0;
  u8* got = static_cast<u8*>(kzalloc(file_bytes, GFP_KERNEL));
  if (!got) {
    filp_close(f, nullptr);
    return 0;
  }
  KEXPECT_EQ(kernel_read(f, 0, reinterpret_cast<char*>(got), file_bytes), static_cast<int>(file_bytes));
  u32 at = 0;
  while (at < file_bytes && got[at] == want[at]) ++at;
  kfree(got);
  filp_close(f, nullptr);
  task_work_run();
  return at;
}

}  // namespace

// Without unlocked direct reads and without delayed allocation, a buffered
// write maps its block at once and may write zeros over a short unwritten
// extent around it rather than split it. A direct write into the same
// extent, its data on the disk and its conversion still to come, must
// keep its data: it split its block off as an unwritten extent of its own
// before the I/O, merged with nothing until its conversion, so that the
// buffered write's zeroing stays inside the extent after it. Once
// converted, the block joins the written extent it continues.
KTEST(ext4_aio, buffered_write_leaves_pending_direct_write_alone) {
  blk_test::workers_up();
  constexpr s64 direct_at = 5 * PAGE_SIZE, buffered_at = 6 * PAGE_SIZE + 10;
  constexpr u32 buffered_len = 50;
  ktest::ext4_image img("ext4_4k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, "nodelalloc");
  KASSERT(m.mounted());
  u8* want = static_cast<u8*>(kzalloc(file_bytes, GFP_KERNEL));
  KASSERT(want);
  memset(want + direct_at, 0x41, PAGE_SIZE);
  memset(want + buffered_at, 0x42, buffered_len);
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* buffered = filp_open("/pending", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(buffered));
    inode* ino = file_inode(buffered);
    u64 pblk = preallocate(m, buffered);
    file* direct = filp_open("/pending", O_RDWR | O_DIRECT, 0);
    KASSERT(!IS_ERR(direct));
    aio_writer aio(direct);
    ktest::held_conversions held(ino->i_sb);
    KEXPECT_EQ(aio.submit(direct_at, PAGE_SIZE, 0x41), 1);
    const u8* on_disk = m.disk.rd.data + pblk * PAGE_SIZE;
    KEXPECT(on_disk[direct_at] == 0x41 && on_disk[direct_at + PAGE_SIZE - 1] == 0x41);
    KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 1);
    constexpr u32 direct_block = direct_at / PAGE_SIZE;
    ext4_ext_found pending = ktest::extent_at(ino, direct_block);
    KEXPECT(pending.unwritten && pending.first == direct_block && pending.len == 1);
    KEXPECT(ktest::extent_at(ino, 0).unwritten && ktest::extent_at(ino, 0).len == direct_block);
    KEXPECT_EQ(kernel_write(buffered, reinterpret_cast<const char*>(want + buffered_at), buffered_len, buffered_at),
               static_cast<ssize_t>(buffered_len));
    KEXPECT(on_disk[direct_at] == 0x41 && on_disk[direct_at + PAGE_SIZE - 1] == 0x41);
    // The buffered write zeroed and converted the short extent after the
    // direct write's whole; the direct write's block is still apart.
    ext4_ext_found after = ktest::extent_at(ino, direct_block + 1);
    KEXPECT(!after.unwritten && after.first == direct_block + 1 && after.len == blocks - direct_block - 1);
    pending = ktest::extent_at(ino, direct_block);
    KEXPECT(pending.unwritten && pending.first == direct_block && pending.len == 1);
    held.release();
    KEXPECT(aio.completed(1, [](u32) { return PAGE_SIZE; }));
    KEXPECT_EQ(vfs_fsync(buffered, 0), 0);
    KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), 0);
    ext4_ext_found converted = ktest::extent_at(ino, direct_block);
    KEXPECT(!converted.unwritten && converted.first == direct_block && converted.len == blocks - direct_block);
    filp_close(buffered, nullptr);
    task_work_run();
  }
  KEXPECT_EQ(first_difference(m, "/pending", want), file_bytes);
  m.unmount();
  zs_ktest_save_file("ext4_4k-aio-beside-rw.img", m.disk.durable, img.size);
  kfree(want);
}

namespace {

// Stands by while the test submits an unaligned write that should wait
// for the held conversions: once that write holds the inode's aio mutex
// (or has returned without waiting), it notes whether the inode's mutex
// is free meanwhile and lets the conversions go.
struct waiter_check {
  work_struct work;
  inode* ino;
  ktest::held_conversions* held;
  bool returned = false;        // the write's submission came back
  bool waited_unlocked = false;  // it waited, the inode's mutex free
  static void run(work_struct* w) {
    waiter_check* c = container_of(w, waiter_check, work);
    while (!mutex_is_locked(ext4_aio_mutex(c->ino)) && !__atomic_load_n(&c->returned, __ATOMIC_ACQUIRE)) yield();
    if (!__atomic_load_n(&c->returned, __ATOMIC_ACQUIRE) && mutex_trylock(&c->ino->i_mutex)) {
      mutex_unlock(&c->ino->i_mutex);
      c->waited_unlocked = !__atomic_load_n(&c->returned, __ATOMIC_ACQUIRE);
    }
    c->held->let_go();
  }
};

}  // namespace

// Asynchronous direct writes covering part of a block of preallocated
// space: one waits until the conversions of earlier writes are done,
// without holding the inode's mutex meanwhile; an aligned one goes ahead
// at once. The bytes of both partial writes into one block read back, the
// rest of it as zeros. The last write finds its block written by then: its
// io_end is freed at completion all the same, and the volume unmounts.
KTEST(ext4_aio, unaligned_async_direct_write_waits_for_conversions) {
  blk_test::workers_up();
  static const struct {
    s64 at;
    u32 len;
    u8 fill;
  } writes[] = {
      {5 * PAGE_SIZE + 512, 512, 0x41},   // unaligned: goes ahead, nothing pending
      {2 * PAGE_SIZE, PAGE_SIZE, 0x43},   // aligned: goes ahead while the first converts
      {5 * PAGE_SIZE + 1536, 512, 0x42},  // unaligned, same block: waits
  };
  constexpr u32 count = sizeof writes / sizeof writes[0];
  ktest::ext4_image img("ext4_4k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  u8* want = static_cast<u8*>(kzalloc(file_bytes, GFP_KERNEL));
  KASSERT(want);
  for (const auto& w : writes) memset(want + w.at, w.fill, w.len);
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* buffered = filp_open("/unaligned", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(buffered));
    inode* ino = file_inode(buffered);
    preallocate(m, buffered);
    file* direct = filp_open("/unaligned", O_RDWR | O_DIRECT, 0);
    KASSERT(!IS_ERR(direct));
    aio_writer aio(direct);
    ktest::held_conversions held(ino->i_sb);
    for (u32 i = 0; i + 1 < count; ++i) KEXPECT_EQ(aio.submit(writes[i].at, writes[i].len, writes[i].fill), 1);
    KEXPECT_EQ(atomic_read(&EXT4_I(ino)->i_unwritten_pending), static_cast<int>(count - 1));
    waiter_check check;
    check.ino = ino;
    check.held = &held;
    INIT_WORK(&check.work, waiter_check::run);
    schedule_work(&check.work);
    const auto& last = writes[count - 1];
    KEXPECT_EQ(aio.submit(last.at, last.len, last.fill), 1);
    __atomic_store_n(&check.returned, true, __ATOMIC_RELEASE);
    flush_work(&check.work);
    KEXPECT(check.waited_unlocked);
    KEXPECT(aio.completed(count, [](u32 slot) { return writes[slot].len; }));
    KEXPECT_EQ(vfs_fsync(buffered, 0), 0);
    filp_close(buffered, nullptr);
    task_work_run();
  }
  KEXPECT_EQ(first_difference(m, "/unaligned", want), file_bytes);
  m.unmount();
  zs_ktest_save_file("ext4_4k-aio-unaligned-rw.img", m.disk.durable, img.size);
  kfree(want);
}

}  // namespace zelvo
