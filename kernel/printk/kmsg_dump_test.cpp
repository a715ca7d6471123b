// Log dumpers: which dumpers a reason reaches, and what they read.
#include <zelvo/errno.h>
#include <zelvo/kmsg_dump.h>
#include <zelvo/ktest.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "printk_internal.h"

namespace zelvo {
namespace {

struct recording_dumper {
  kmsg_dumper dumper{};
  int calls = 0;
  kmsg_dump_reason last = KMSG_DUMP_UNDEF;
  char lines[512] = {};
  char chunks[2][64] = {};
};

recording_dumper* recorder_of(kmsg_dumper* d) { return reinterpret_cast<recording_dumper*>(d); }

void record_lines(kmsg_dumper* d, kmsg_dump_reason reason) {
  recording_dumper* r = recorder_of(d);
  r->calls++;
  r->last = reason;
  size_t used = 0, len;
  while (kmsg_dump_get_line(d, false, r->lines + used, sizeof(r->lines) - used, &len)) used += len;
  r->lines[used] = 0;
}

void record_chunks(kmsg_dumper* d, kmsg_dump_reason) {
  recording_dumper* r = recorder_of(d);
  r->calls++;
  for (auto& chunk : r->chunks) {
    size_t len = 0;
    kmsg_dump_get_buffer(d, true, chunk, sizeof(chunk) - 1, &len);
    chunk[len] = 0;
  }
}

// Starts the dumpers' window at the end of the log, as a syslog clear does.
struct cleared_log {
  u64 seq = clear_seq;
  u32 idx = clear_idx;
  cleared_log() {
    spin_irqsave_guard guard(&logbuf_lock);
    clear_seq = log_next_seq;
    clear_idx = log_next_idx;
  }
  ~cleared_log() {
    clear_seq = seq;
    clear_idx = idx;
  }
};

KTEST(kmsg_dump, registration_errors) {
  kmsg_dumper none{};
  KEXPECT_EQ(kmsg_dump_register(&none), -EINVAL);
  recording_dumper r;
  r.dumper.dump = record_lines;
  KEXPECT_EQ(kmsg_dump_register(&r.dumper), 0);
  KEXPECT_EQ(kmsg_dump_register(&r.dumper), -EBUSY);
  KEXPECT_EQ(kmsg_dump_unregister(&r.dumper), 0);
  KEXPECT_EQ(kmsg_dump_unregister(&r.dumper), -EINVAL);
}

KTEST(kmsg_dump, reasons_reach_the_dumpers_that_want_them) {
  recording_dumper any, panics_only;
  any.dumper.dump = record_lines;
  panics_only.dumper.dump = record_lines;
  panics_only.dumper.max_reason = KMSG_DUMP_PANIC;
  kmsg_dump_register(&any.dumper);
  kmsg_dump_register(&panics_only.dumper);

  kmsg_dump(KMSG_DUMP_RESTART);  // not without printk.always_kmsg_dump
  KEXPECT_EQ(any.calls, 0);
  kmsg_dump(KMSG_DUMP_OOPS);
  KEXPECT_EQ(any.calls, 1);
  KEXPECT_EQ(any.last, KMSG_DUMP_OOPS);
  KEXPECT_EQ(panics_only.calls, 0);
  kmsg_dump(KMSG_DUMP_PANIC);
  KEXPECT_EQ(any.calls, 2);
  KEXPECT_EQ(panics_only.calls, 1);

  kmsg_dump_unregister(&any.dumper);
  kmsg_dump_unregister(&panics_only.dumper);
  kmsg_dump(KMSG_DUMP_PANIC);
  KEXPECT_EQ(any.calls, 2);
}

KTEST(kmsg_dump, lines_from_the_clear_mark_and_nothing_outside_a_dump) {
  cleared_log cleared;
  printk(KERN_INFO "first line\n");
  printk(KERN_ERR "second line\n");
  recording_dumper r;
  r.dumper.dump = record_lines;
  kmsg_dump_register(&r.dumper);
  kmsg_dump(KMSG_DUMP_PANIC);
  kmsg_dump_unregister(&r.dumper);
  KEXPECT_STREQ(r.lines, "first line\nsecond line\n");

  char line[64];
  size_t len = 99;
  KEXPECT(!kmsg_dump_get_line(&r.dumper, false, line, sizeof(line), &len));
  KEXPECT_EQ(len, 0u);
}

KTEST(kmsg_dump, buffers_come_newest_first_in_whole_records) {
  cleared_log cleared;
  printk(KERN_INFO "aaaaaaaaaaaaaaaaaaaa\n");  // each "<6>" + 20 + newline = 24 bytes
  printk(KERN_INFO "bbbbbbbbbbbbbbbbbbbb\n");
  printk(KERN_INFO "cccccccccccccccccccc\n");
  recording_dumper r;
  r.dumper.dump = record_chunks;
  kmsg_dump_register(&r.dumper);
  kmsg_dump(KMSG_DUMP_OOPS);
  kmsg_dump_unregister(&r.dumper);
  KEXPECT_STREQ(r.chunks[0], "<6>bbbbbbbbbbbbbbbbbbbb\n<6>cccccccccccccccccccc\n");
  KEXPECT_STREQ(r.chunks[1], "<6>aaaaaaaaaaaaaaaaaaaa\n");
}

}  // namespace
}  // namespace zelvo
