// FUSE through a MIPS daemon of our own (user/programs/fuse_fs.c): one run
// per mode, each a mount served by the daemon and used by a client process
// through system calls, with the daemon misbehaving as the mode says.
#include "../ktest_daemon.h"
#include "../ktest_vfs.h"
#include "../ramfs/ramfs.h"
#include "../sysfs/ktest_sysfs.h"
#include "../../kernel/time/posix_timers_ktest.h"
#include "fuse_i.h"

#include <zelvo/exportfs.h>
#include <zelvo/fcntl.h>
#include <zelvo/filelock.h>
#include <zelvo/pagemap.h>
#include <zelvo/pipe.h>
#include <zelvo/slab.h>

namespace zelvo {
namespace {

// The daemon asks for SIGIO on its descriptor of the device.
void fasync_up() {
  static bool done;
  if (!done) fcntl_init();
  done = true;
}

// The daemon's client looks for the mount's backing device in sysfs. The
// file system is set up as the sysfs tests set it up (registered and
// mounted once), so that they still find it mounted when they run later.
void sysfs_up() { ktest::sysfs_test_mnt(); }

void run_mode(const char* mode) {
  fasync_up();
  sysfs_up();
  ktest::daemon_fs_up(fuse_init);
  ktest::run_daemon_program("fuse_fs", mode);
}

KTEST(fuse, daemon_serves_the_namespace_and_file_operations) { run_mode("basic"); }

KTEST(fuse, daemon_splices_its_messages_through_a_pipe) { run_mode("splice"); }

KTEST(fuse, older_minors_get_the_shorter_records) {
  run_mode("minor8");
  run_mode("minor11");
}

KTEST(fuse, init_of_major_6_refuses_every_call) { run_mode("major6"); }

KTEST(fuse, malformed_replies_are_refused_and_fail_the_caller) {
  run_mode("badlen");
  run_mode("baderr");
  run_mode("baddirent");
}

KTEST(fuse, daemon_death_aborts_its_requests) { run_mode("death"); }

KTEST(fuse, signal_during_a_slow_reply_sends_interrupt) { run_mode("slow"); }

KTEST(fuse, locks_ioctl_poll_and_fallocate_reach_the_daemon) {
  KASSERT_EQ(filelock_init(), 0);
  run_mode("fileops");
}

// The daemon answers a held page write once nothing else has arrived for
// a while (a poll with a time-out): the clock runs a millisecond a round.
KTEST(fuse, writes_through_the_page_cache_and_reads_ahead) {
  ktest::timers_fixture timers;
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  ktest::daemon_fs_up(fuse_init);
  ktest::run_daemon_program("fuse_fs", "pagecache", ktest::one_ms);
}

// Exit takes back every registration start-up made, so that a second
// start-up succeeds and serves a daemon as the first did.
KTEST(fuse, exit_undoes_start_up_which_then_runs_again) {
  ktest::daemon_fs_up(fuse_init);
  fuse_exit();
  static const char* const names[] = {"fuse", "fuseblk", "fusectl"};
  for (const char* name : names) {
    fs_type* t = get_fs_type(name);
    KEXPECT(t == nullptr);
    if (t) put_filesystem(t);
  }
  run_mode("basic");
}

KTEST(fuse, block_device_mount_sends_destroy_at_unmount) {
  ktest::loop_devices_up();
  run_mode("fuseblk");
}

KTEST(fuse, notifications_invalidate_store_and_retrieve) { run_mode("notify"); }

KTEST(fuse, control_files_show_tune_and_abort_the_connection) { run_mode("control"); }

// Handles carry the node id in two words and the generation; the parent
// adds its own three. Short room reports the size needed.
KTEST(fuse, file_handles_encode_node_and_generation) {
  auto* child = static_cast<fuse_inode*>(kzalloc(sizeof(fuse_inode), GFP_KERNEL));
  auto* parent = static_cast<fuse_inode*>(kzalloc(sizeof(fuse_inode), GFP_KERNEL));
  child->nodeid = 0x123456789ull;
  child->vfs_inode.i_generation = 7;
  parent->nodeid = 5;
  parent->vfs_inode.i_generation = 9;
  const export_operations& ops = fuse_export_operations;
  u32 fh[6] = {};
  int len = 2;
  KEXPECT_EQ(ops.encode_fh(&child->vfs_inode, fh, &len, nullptr), FILEID_INVALID);
  KEXPECT_EQ(len, 3);
  len = 5;
  KEXPECT_EQ(ops.encode_fh(&child->vfs_inode, fh, &len, &parent->vfs_inode), FILEID_INVALID);
  KEXPECT_EQ(len, 6);
  KEXPECT_EQ(ops.encode_fh(&child->vfs_inode, fh, &len, &parent->vfs_inode), 0x82);
  u32 want[6] = {1, 0x23456789, 7, 0, 5, 9};
  for (int k = 0; k < 6; ++k) KEXPECT_EQ(fh[k], want[k]);
  len = 3;
  KEXPECT_EQ(ops.encode_fh(&child->vfs_inode, fh, &len, nullptr), 0x81);
  KEXPECT_EQ(len, 3);
  // Types and lengths the decoders refuse before looking at the volume.
  fid id = {{0, 5, 9, 0}};
  KEXPECT(ops.fh_to_dentry(nullptr, &id, 3, 1) == nullptr);
  KEXPECT(ops.fh_to_dentry(nullptr, &id, 2, 0x81) == nullptr);
  KEXPECT(ops.fh_to_parent(nullptr, &id, 6, 0x81) == nullptr);
  KEXPECT(ops.fh_to_parent(nullptr, &id, 5, 0x82) == nullptr);
  kfree(child);
  kfree(parent);
}

KTEST(fuse, reply_lengths_against_the_expected_arguments) {
  u8 a[8], b[16];
  struct {
    bool argvar;
    u32 nbytes;
    int result;
    u32 last_size;
  } cases[] = {
      {false, 16 + 24, 0, 16},   {false, 16 + 23, -EINVAL, 16}, {false, 16 + 25, -EINVAL, 16},
      {true, 16 + 23, 0, 15},    {true, 16 + 8, 0, 0},          {true, 16 + 7, -EINVAL, 16},
      {true, 16 + 25, -EINVAL, 16},
  };
  for (const auto& c : cases) {
    fuse_out out = {};
    out.argvar = c.argvar;
    out.numargs = 2;
    out.args[0] = {8, a};
    out.args[1] = {16, b};
    KEXPECT_EQ(fuse_check_reply_len(&out, c.nbytes), c.result);
    KEXPECT_EQ(out.args[1].size, c.last_size);
  }
}

// A reply spliced in with the move flag: a pipe buffer that is a whole page
// of its own takes the place of the request's cached page; anything short
// of that is copied into the cached page. Either way the cache holds the
// reply's bytes.
KTEST(fuse, spliced_reply_pages_move_into_the_cache_or_are_copied) {
  ktest::daemon_fs_up(fuse_init);  // the request cache
  ktest::ramfs_mount m;
  inode* ino = ramfs_get_inode(m.sb(), nullptr, S_IFREG | 0644, 0);
  address_space* mapping = ino->i_mapping;
  auto* fc = static_cast<fuse_conn*>(kzalloc(sizeof(fuse_conn), GFP_KERNEL));
  spin_lock_init(&fc->lock);
  const pipe_buf_ops ops = {0,
                            generic_pipe_buf_map,
                            generic_pipe_buf_unmap,
                            generic_pipe_buf_confirm,
                            generic_pipe_buf_release,
                            generic_pipe_buf_steal,
                            generic_pipe_buf_get};
  struct {
    const char* what;
    bool move_flag, page_replace;
    u32 buffers;     // the page's data in one buffer or two halves
    bool held;       // the pipe's page has another holder
    bool old_dirty;  // the cached page may not be replaced
    bool moved;
  } cases[] = {
      {"whole page moved", true, true, 1, false, false, true},
      {"no move flag", false, true, 1, false, false, false},
      {"request without page replacement", true, false, 1, false, false, false},
      {"page in two buffers", true, true, 2, false, false, false},
      {"pipe page held elsewhere", true, true, 1, true, false, false},
      {"cached page dirty", true, true, 1, false, true, false},
  };
  for (const auto& c : cases) {
    page* old = find_or_create_page(mapping, 0, GFP_KERNEL);
    KASSERT(old != nullptr);
    memset(page_address(old), 0, PAGE_SIZE);
    if (c.old_dirty) set_page_flag(old, PG_dirty);
    page* fresh = alloc_page(GFP_KERNEL);
    KASSERT(fresh != nullptr);
    memset(page_address(fresh), 'm', PAGE_SIZE);
    pipe_buf bufs[2] = {};
    for (u32 b = 0; b < c.buffers; ++b) {
      if (b) get_page(fresh);
      bufs[b] = {fresh, b * PAGE_SIZE / c.buffers, PAGE_SIZE / c.buffers, &ops, 0, 0};
    }
    if (c.held) get_page(fresh);
    fuse_req* req = fuse_request_alloc(1);
    req->pages[0] = old;
    req->page_descs[0] = {PAGE_SIZE, 0};
    req->num_pages = 1;
    req->out_pages = true;
    req->page_replace = c.page_replace;
    pipe_info pipe = {};
    fuse_copy_state cs;
    fuse_copy_init_pipe(&cs, false, &pipe, bufs, c.buffers);
    cs.move_pages = c.move_flag && c.page_replace;
    cs.fc = fc;

    KEXPECT_EQ(fuse_copy_pages(&cs, req, PAGE_SIZE), 0);
    KEXPECT_EQ(req->pages[0] == fresh, c.moved);
    page* cached = find_get_page(mapping, 0);
    KASSERT(cached != nullptr);
    KEXPECT_EQ(cached == fresh, c.moved);
    KEXPECT(PageLocked(cached));
    const char* data = static_cast<const char*>(page_address(cached));
    u32 same = 0;
    while (same < PAGE_SIZE && data[same] == 'm') ++same;
    KEXPECT_EQ(same, PAGE_SIZE);
    page_cache_release(cached);

    for (u32 b = 0; b < c.buffers; ++b) ops.release(&pipe, &bufs[b]);
    if (c.held) put_page(fresh);
    if (c.old_dirty) clear_page_flag(old, PG_dirty);
    // The request's page: unlocked and released as its end does.
    unlock_page(req->pages[0]);
    page_cache_release(req->pages[0]);
    truncate_inode_pages(mapping, 0);
    fuse_request_free(req);
  }
  kfree(fc);
  iput(ino);
}

}  // namespace
}  // namespace zelvo
