// The fair-queueing scheduler on a timed test disk: disk-time shares by
// I/O priority, the idle class, synchronous reads preempting asynchronous
// writes, the tunables of the "iosched" directory, and switching the
// scheduler while requests are queued.
#include <zelvo/completion.h>
#include <zelvo/errno.h>
#include <zelvo/ioprio.h>
#include <zelvo/kthread.h>
#include <zelvo/pipe.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../../fs/sysfs/sysfs.h"
#include "../ktest_blk.h"
#include "../blk_test_disk.h"

namespace zelvo {
namespace {

using blk_test::ram_disk;

// One synchronous bio of a page, waited for.
struct waited_bio {
  completion done;
  int error = 0;
  static void end(bio* b, int err) {
    auto* w = static_cast<waited_bio*>(b->bi_private);
    w->error = err;
    complete(&w->done);
  }
  int run(ram_disk* rd, u32 rw, u64 sector, page* pg) {
    init_completion(&done);
    bio* b = bio_alloc(GFP_KERNEL, 1);
    b->bi_bdev = &rd->bdev;
    b->bi_sector = sector;
    b->bi_end_io = end;
    b->bi_private = this;
    bio_add_page(b, pg, PAGE_SIZE, 0);
    submit_bio(rw, b);
    wait_for_completion(&done);
    bio_put(b);
    return error;
  }
};

// A kernel thread reading its region of the disk page by page, from its
// start again at the end, at a given I/O priority; optionally in bursts
// separated by pauses.
struct reader {
  ram_disk* rd;
  u64 first, sectors;
  int ioprio;
  u32 burst = 0, pause_ms = 0;  // burst 0: no pauses
  u32 done = 0;                 // pages read
  bool in_burst = false;
  u32 served_in_others_burst = 0;  // filled in by the test
  task_struct* task = nullptr;

  static int fn(void* arg) {
    auto* r = static_cast<reader*>(arg);
    KEXPECT_EQ(set_task_ioprio(get_current(), r->ioprio), 0);
    page* pg = alloc_page(GFP_KERNEL);
    u64 pos = 0;
    waited_bio w;
    while (!kthread_should_stop()) {
      __atomic_store_n(&r->in_burst, true, __ATOMIC_RELEASE);
      for (u32 i = 0; (!r->burst || i < r->burst) && !kthread_should_stop(); ++i) {
        w.run(r->rd, READ, r->first + pos, pg);
        __atomic_add_fetch(&r->done, 1, __ATOMIC_RELAXED);
        pos = (pos + PAGE_SIZE / SECTOR_SIZE) % r->sectors;
      }
      __atomic_store_n(&r->in_burst, false, __ATOMIC_RELEASE);
      if (r->pause_ms && !kthread_should_stop()) msleep(r->pause_ms);
    }
    __free_page(pg);
    return 0;
  }
  void start() { task = kthread_run(fn, this, "cfq-reader"); }
  void stop() { kthread_stop(task); }
};

// The disk for these tests: 4 MiB, CFQ, 1 ms per request and 4 ms per seek.
struct cfq_disk : ram_disk {
  cfq_disk() : ram_disk(8192, "cfqd", "cfq") { set_timing(1, 0, 4); }
};

KTEST(cfq, readers_at_levels_0_and_7_share_disk_time_by_their_slices) {
  blk_test::workers_up();
  cfq_disk rd;
  reader hi, lo;
  hi = {&rd, 0, 4096, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0)};
  lo = {&rd, 4096, 4096, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7)};
  KASSERT(ktest::run_in_thread(
      [&] {
        hi.start();
        lo.start();
        msleep(2200);
        hi.stop();
        lo.stop();
      },
      10000000, ktest::tick_once));
  // Slices of 180 ms against 40 ms: about 4.5 times the pages.
  KEXPECT(lo.done > 50);
  KEXPECT(hi.done * 10 > lo.done * 35);
  KEXPECT(hi.done * 10 < lo.done * 55);
}

KTEST(cfq, idle_class_reader_runs_only_while_the_other_pauses) {
  blk_test::workers_up();
  cfq_disk rd;
  reader be, idle;
  be = {&rd, 0, 4096, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4), 100, 200};
  idle = {&rd, 4096, 4096, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)};
  u32 idle_during_bursts = 0, bursts = 0, idle_in_pauses = 0;
  KASSERT(ktest::run_in_thread(
      [&] {
        be.start();
        idle.start();
        // Sample each jiffy: pages the idle reader got while the other
        // was inside a burst, and while it paused.
        bool was_in_burst = false;
        u32 last = 0;
        for (int t = 0; t < 1500; ++t) {
          msleep(1);
          bool in_burst = __atomic_load_n(&be.in_burst, __ATOMIC_ACQUIRE);
          u32 now_done = __atomic_load_n(&idle.done, __ATOMIC_RELAXED);
          if (in_burst && was_in_burst) idle_during_bursts += now_done - last;
          else if (!in_burst) idle_in_pauses += now_done - last;
          if (in_burst && !was_in_burst) bursts++;
          was_in_burst = in_burst;
          last = now_done;
        }
        be.stop();
        idle.stop();
      },
      10000000, ktest::tick_once));
  KEXPECT(bursts >= 3);
  KEXPECT(idle_in_pauses > 50);
  // At most the request already on the disk when a burst starts.
  KEXPECT(idle_during_bursts <= 2 * bursts);
}

// Asynchronous writes queued deep; a synchronous read then waits only for
// what the disk already holds, not for the writes' slice.
KTEST(cfq, sync_read_preempts_queued_async_writes) {
  blk_test::workers_up();
  cfq_disk rd;
  KASSERT(ktest::run_in_thread(
      [&] {
        constexpr int NR = 48;
        static page* pages[NR];
        static blk_test::bio_result res[NR];
        for (int i = 0; i < NR; ++i) {
          pages[i] = alloc_page(GFP_KERNEL);
          res[i] = {};
          // Scattered so that none merge.
          submit_bio(WRITE, blk_test::page_bio(&rd, u64(i) * 64, pages[i], &res[i]));
        }
        msleep(3);
        int written_before = 0, written_after = 0;
        for (auto& r : res) written_before += r.calls;
        page* pg = alloc_page(GFP_KERNEL);
        waited_bio w;
        KEXPECT_EQ(w.run(&rd, READ, 6000, pg), 0);
        for (auto& r : res) written_after += r.calls;
        (void)KEXPECT(written_before < NR / 4);
        (void)KEXPECT(written_after - written_before <= 3);
        for (int t = 0; t < 2000; ++t) {
          int all = 0;
          for (auto& r : res) all += r.calls;
          if (all == NR) break;
          msleep(1);
        }
        for (int i = 0; i < NR; ++i) {
          KEXPECT_EQ(res[i].calls, 1);
          __free_page(pages[i]);
        }
        __free_page(pg);
      },
      10000000, ktest::tick_once));
}

struct iosched_dir {
  blkdev_queue* q;
  char page[PAGE_SIZE];
  kobject* kobj() { return &q->elevator->kobj; }
  attribute* find(const char* name) {
    for (const elv_fs_entry* const* a = q->elevator->type->elevator_attrs; *a; ++a)
      if (!strcmp((*a)->attr.name, name)) return const_cast<attribute*>(&(*a)->attr);
    return nullptr;
  }
  const char* show(const char* name) {
    ssize_t n = kobj()->ktype->sysfs_ops->show(kobj(), find(name), page);
    page[n < 0 ? 0 : n] = 0;
    return page;
  }
  ssize_t store(const char* name, const char* text) {
    return kobj()->ktype->sysfs_ops->store(kobj(), find(name), text, strlen(text));
  }
};

const block_device_operations cfq_test_fops = {};

KTEST(cfq, tunables_read_defaults_and_clamp_what_is_written) {
  ram_disk rd(64, "cfqt", "cfq");
  rd.disk->major = 8;
  rd.disk->first_minor = 48;
  rd.disk->fops = &cfq_test_fops;
  add_disk(rd.disk);
  KASSERT(rd.q->elevator->registered);
  static iosched_dir d;
  d.q = rd.q;
  static const struct {
    const char* name;
    const char* reads;
  } defaults[] = {
      {"quantum", "8\n"},          {"fifo_expire_sync", "125\n"}, {"fifo_expire_async", "250\n"},
      {"back_seek_max", "16384\n"}, {"back_seek_penalty", "2\n"},  {"slice_sync", "100\n"},
      {"slice_async", "40\n"},     {"slice_async_rq", "2\n"},     {"slice_idle", "8\n"},
      {"group_idle", "0\n"},       {"low_latency", "1\n"},        {"target_latency", "300\n"},
  };
  for (const auto& c : defaults) KEXPECT_STREQ(d.show(c.name), c.reads);
  static const struct {
    const char* name;
    const char* text;
    const char* reads;
  } writes[] = {
      {"quantum", "0", "1\n"},           // raised to the minimum
      {"low_latency", "5", "1\n"},       // above 1 becomes 1
      {"slice_idle", "0", "0\n"},        // idling off
      {"quantum", "x", "1\n"},           // no digits: 0, clamped
      {"back_seek_max", "junk", "0\n"},  // no digits, no minimum
      {"slice_sync", "250ms", "250\n"},  // parsing stops at the first non-digit
  };
  for (const auto& c : writes) {
    KEXPECT_EQ(d.store(c.name, c.text), static_cast<ssize_t>(strlen(c.text)));
    KEXPECT_STREQ(d.show(c.name), c.reads);
  }
  del_gendisk(rd.disk);
}

// Requests queued in CFQ when the queue switches to noop and back all
// complete, with their data.
KTEST(cfq, switching_scheduler_under_load_loses_no_request) {
  blk_test::workers_up();
  cfq_disk rd;
  reader r1, r2;
  r1 = {&rd, 0, 4096, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2)};
  r2 = {&rd, 4096, 4096, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 6)};
  KASSERT(ktest::run_in_thread(
      [&] {
        r1.start();
        r2.start();
        static const char* names[] = {"noop", "cfq", "noop", "cfq"};
        for (const char* name : names) {
          msleep(60);
          u32 before = r1.done + r2.done;
          KEXPECT_EQ(elevator_change(rd.q, name), 0);
          (void)KEXPECT_STREQ(rd.q->elevator->type->elevator_name, name);
          msleep(60);
          (void)KEXPECT(r1.done + r2.done > before);
        }
        r1.stop();
        r2.stop();
      },
      10000000, ktest::tick_once));
  KEXPECT_EQ(rd.q->nr_sorted, 0u);
  KEXPECT_EQ(rd.q->in_flight[0] + rd.q->in_flight[1], 0u);
}

// The same from MIPS programs: the tunables and the scheduler attribute
// through sysfs, and two processes at levels 0 and 7 reading the disk.
KTEST(cfq, programs_see_the_tunables_and_share_the_disk_by_priority) {
  blk_test::workers_up();
  ktest::block_devices_up();
  if (fs_type* t = get_fs_type("pipefs")) put_filesystem(t);
  else init_pipe_fs();
  if (fs_type* t = get_fs_type("sysfs")) put_filesystem(t);
  else register_filesystem(&sysfs_fs_type);
  cfq_disk rd;
  rd.disk->major = 8;
  rd.disk->first_minor = 112;
  rd.disk->fops = &cfq_test_fops;
  // Its partition scan reads the timed disk, which needs time to pass.
  KASSERT(ktest::run_in_thread([&] { add_disk(rd.disk); }, 1000000, ktest::tick_once));
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  {
    ktest::program_run run(env, "cfq_iosched", "tunables", "cfqd");
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
  {
    ktest::program_run run(env, "cfq_iosched", "shares", "2160");  // 8:112
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
  KASSERT(ktest::run_in_thread([&] { del_gendisk(rd.disk); }, 1000000, ktest::tick_once));
}

}  // namespace
}  // namespace zelvo
