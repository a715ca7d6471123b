// Relay channels seen through a client's files in ramfs: opening, reads
// across padded sub-buffers, polls, the two writer modes, reset and close.
#include <zelvo/cpumask.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/poll.h>
#include <zelvo/string.h>

#include "../fs/ktest_user.h"
#include "relay_ktest.h"

namespace zelvo {
namespace {

using ktest::relay_client;
using ktest::relay_read;

u32 poll_mask(file* f) { return f->f_op->poll(f, nullptr); }

KTEST(relay, open_checks_sizes_and_creates_a_file_per_cpu) {
  struct bad_case {
    size_t subbuf_size, n_subbufs;
  } bad[] = {{0, 4}, {1000, 0}, {0x10000, 0x10000}};
  for (const auto& c : bad) {
    relay_client client;
    KEXPECT(client.open(c.subbuf_size, c.n_subbufs) == nullptr);
  }
  relay_client client;
  rchan* chan = client.open(1000, 4);
  KEXPECT(chan != nullptr);
  if (!chan) return;
  KEXPECT_EQ(chan->version, 7u);
  KEXPECT_EQ(chan->alloc_size, 4096u);
  int cpu;
  for_each_online_cpu(cpu) {
    char name[8];
    snprintf(name, sizeof name, "cpu%d", cpu);
    dentry* d = chan->buf[cpu] ? chan->buf[cpu]->dentry : nullptr;
    KEXPECT(d != nullptr);
    if (d) KEXPECT_STREQ(d->d_name.name, name);
  }
  KEXPECT_EQ(relay_late_setup_files(chan, "again", client.m.root()), -EEXIST);
  relay_close(chan);
  client.chan = nullptr;
  KEXPECT_EQ(ktest::relay_files_removed, cpumask_weight(cpu_online_mask));
}

KTEST(relay, late_files_get_the_bytes_written_before_them) {
  relay_client client;
  rchan* chan = relay_open(nullptr, nullptr, 100, 4, &client.cb, nullptr);
  client.chan = chan;
  KEXPECT(chan != nullptr);
  if (!chan) return;
  KEXPECT(client.buf()->dentry == nullptr);
  client.write('a', 60);
  client.write('b', 60);  // completes the first sub-buffer: 60 bytes
  KEXPECT_EQ(client.buf()->early_bytes, 60u);
  KEXPECT_EQ(relay_late_setup_files(chan, nullptr, client.m.root()), -EINVAL);
  KEXPECT_EQ(relay_late_setup_files(chan, "late", client.m.root()), 0);
  KEXPECT(client.buf()->dentry != nullptr);
  if (!client.buf()->dentry) return;
  KEXPECT_EQ(client.buf()->dentry->d_inode->i_size, 60);
  file* f = client.open_file();
  char out[200] = {};
  KEXPECT_EQ(relay_read(f, out, sizeof out), 120);
  KEXPECT(out[0] == 'a' && out[59] == 'a' && out[60] == 'b' && out[119] == 'b');
  KEXPECT_EQ(relay_late_setup_files(chan, "late", client.m.root()), -EEXIST);
  __fput_sync(f);
}

KTEST(relay, reads_skip_padding_and_poll_sees_completed_subbuffers) {
  relay_client client;
  rchan* chan = client.open(1000, 4);
  KEXPECT(chan != nullptr);
  if (!chan) return;
  file* f = client.open_file();
  char out[3000];
  KEXPECT_EQ(relay_read(f, out, sizeof out), 0);  // never blocks
  KEXPECT_EQ(poll_mask(f), 0u);

  client.write('a', 900);
  KEXPECT_EQ(poll_mask(f), 0u);  // a partial sub-buffer is not announced
  client.write('b', 200);        // 100 bytes of padding end the first
  KEXPECT_EQ(client.buf()->padding[0], 100u);
  KEXPECT_EQ(poll_mask(f), POLLIN | POLLRDNORM);
  KEXPECT_EQ(file_inode(f)->i_size, 900);

  memset(out, 0, sizeof out);
  KEXPECT_EQ(relay_read(f, out, 500), 500);
  KEXPECT_EQ(relay_read(f, out + 500, sizeof out - 500), 600);
  KEXPECT(out[0] == 'a' && out[899] == 'a' && out[900] == 'b' && out[1099] == 'b');
  KEXPECT_EQ(poll_mask(f), 0u);
  KEXPECT_EQ(relay_read(f, out, sizeof out), 0);

  client.write('c', 50);
  KEXPECT_EQ(relay_read(f, out, sizeof out), 50);  // partial data reads too
  KEXPECT_EQ(out[0], 'c');
  relay_flush(chan);
  KEXPECT_EQ(file_inode(f)->i_size, 900 + 250);
  KEXPECT_EQ(relay_read(f, out, sizeof out), 0);
  __fput_sync(f);
}

KTEST(relay, default_writer_stops_when_readers_are_behind) {
  relay_client client;
  rchan* chan = client.open(100, 4);
  KEXPECT(chan != nullptr);
  if (!chan) return;
  for (char c = 'a'; c <= 'd'; ++c) client.write(c, 100);
  KEXPECT_EQ(relay_buf_full(client.buf()), 0);
  client.write('e', 100);  // the fourth switch: no room left, stop
  KEXPECT_EQ(relay_buf_full(client.buf()), 1);
  KEXPECT_EQ(client.buf()->offset, 101u);
  client.write('g', 10);  // dropped
  KEXPECT_EQ(client.buf()->subbufs_produced, 4u);

  relay_subbufs_consumed(chan, static_cast<u32>(relay_current_cpu()), 1);
  client.write('h', 10);  // room again, in the oldest slot
  KEXPECT_EQ(client.buf()->offset, 10u);
  KEXPECT_EQ(static_cast<char*>(client.buf()->start)[0], 'h');
  relay_subbufs_consumed(chan, static_cast<u32>(relay_current_cpu()), 5);  // more than n: ignored
  KEXPECT_EQ(client.buf()->subbufs_consumed, 1u);
  relay_subbufs_consumed(chan, static_cast<u32>(relay_current_cpu()), 4);  // never beyond produced
  KEXPECT_EQ(client.buf()->subbufs_consumed, 4u);
}

int always_switch(rchan_buf*, void*, void*, size_t) { return 1; }

KTEST(relay, overwriting_writer_makes_the_reader_skip_to_the_oldest_intact) {
  relay_client client;
  client.cb.subbuf_start = always_switch;
  rchan* chan = client.open(100, 4);
  KEXPECT(chan != nullptr);
  if (!chan) return;
  file* f = client.open_file();
  for (char c = 'a'; c <= 'f'; ++c) client.write(c, 100);  // 'a' and 'b' overwritten
  char out[1000] = {};
  // 'c', 'd' and 'e' are complete; 'f' is the writer's, full and not yet
  // switched.
  KEXPECT_EQ(relay_read(f, out, sizeof out), 400);
  KEXPECT(out[0] == 'c' && out[100] == 'd' && out[200] == 'e' && out[300] == 'f');
  __fput_sync(f);
}

KTEST(relay, events_too_long_are_dropped_and_reported_at_close) {
  relay_client client;
  rchan* chan = client.open(100, 2);
  KEXPECT(chan != nullptr);
  if (!chan) return;
  client.write('x', 101);
  KEXPECT_EQ(client.buf()->offset, 0u);
  KEXPECT_EQ(chan->last_toobig, 101u);
  KEXPECT_EQ(relay_switch_subbuf(client.buf(), 50), 50u);
  u64 mark = ktest::log_mark();
  relay_close(chan);
  client.chan = nullptr;
  KEXPECT(strstr(ktest::log_since(mark), "relay: one or more items not logged [item size (101) > sub-buffer size (100)]") !=
          nullptr);
}

KTEST(relay, reset_empties_the_buffers) {
  relay_client client;
  rchan* chan = client.open(100, 4);
  KEXPECT(chan != nullptr);
  if (!chan) return;
  file* f = client.open_file();
  client.write('a', 80);
  client.write('b', 80);
  relay_reset(chan);
  KEXPECT_EQ(poll_mask(f), 0u);
  char out[400];
  KEXPECT_EQ(relay_read(f, out, sizeof out), 0);
  KEXPECT_EQ(client.buf()->padding[0], 0u);
  client.write('c', 30);
  KEXPECT_EQ(relay_read(f, out, sizeof out), 30);
  KEXPECT_EQ(out[0], 'c');
  __fput_sync(f);
}

KTEST(relay, open_files_outlive_the_channel_and_then_poll_an_error) {
  relay_client client;
  rchan* chan = client.open(100, 4);
  KEXPECT(chan != nullptr);
  if (!chan) return;
  file* f = client.open_file();
  client.write('a', 100);
  client.write('b', 40);
  relay_close(chan);
  client.chan = nullptr;
  KEXPECT_EQ(ktest::relay_files_removed, cpumask_weight(cpu_online_mask) - 1);  // the open one stays
  KEXPECT_EQ(poll_mask(f), POLLERR);
  char out[400] = {};
  KEXPECT_EQ(relay_read(f, out, sizeof out), 140);
  KEXPECT(out[0] == 'a' && out[139] == 'b');
  __fput_sync(f);
  KEXPECT_EQ(ktest::relay_files_removed, cpumask_weight(cpu_online_mask));
}

// A MIPS program polls and reads a buffer's file; the client writes its
// event only once the program waits in poll, and each round is a tick, so
// the buffer's timer wakes the program.
rchan* program_chan;
void write_when_polled() {
  ktest::tick_once();
  rchan_buf* buf = program_chan->buf[relay_current_cpu()];
  if (!waitqueue_active(&buf->read_wait) || buf->subbufs_produced) return;
  static const char event[] = "hello relay";
  __relay_write(program_chan, event, sizeof event - 1);
  relay_flush(program_chan);
}

KTEST(relay, program_polls_and_reads_a_buffer_file) {
  ktest::exec_env env;
  relay_client client;
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  program_chan = relay_open("relay", env.files.m.root(), 1000, 4, &client.cb, nullptr);
  KEXPECT(program_chan != nullptr);
  if (!program_chan) return;
  char name[16];
  snprintf(name, sizeof name, "/relay%d", relay_current_cpu());
  env.round = write_when_polled;
  ktest::program_run run(env, "relay_poll", name);
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
  relay_close(program_chan);
  program_chan = nullptr;
}

}  // namespace
}  // namespace zelvo
