// Commit statistics of each journal and the file that shows them,
// /proc/fs/jbd2/<device>/info: how many transactions were committed and,
// averaged over them, how long each phase took and how big they were.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

#include "jbd2.h"

namespace zelvo {

namespace {

// /proc/fs/jbd2, made at start-up, or with the first journal after /proc
// itself came up.
proc_dir_entry* jbd2_proc_root;

// What one open info file shows: the journal's totals as they were when
// it was opened, so that one reading is consistent.
struct stats_reader {
  jbd2_journal* journal;
  jbd2_run_stats stats;
};

u32 average_ms(u32 total, u32 count) { return count ? jiffies_to_msecs(total / count) : 0; }

int info_show(seq_file* m, void*) {
  auto* r = static_cast<stats_reader*>(m->priv);
  const jbd2_run_stats& s = r->stats;
  u32 n = s.rs_transactions;
  seq_printf(m, "%lu transactions (%lu requested), each up to %u blocks\n", static_cast<unsigned long>(n),
             static_cast<unsigned long>(s.rs_requested), r->journal->j_max_credits);
  if (!n) return 0;
  seq_printf(m, "average: \n  %ums waiting for transaction\n", average_ms(s.rs_wait, n));
  seq_printf(m, "  %ums request delay\n", average_ms(s.rs_request_delay, s.rs_requested));
  seq_printf(m, "  %ums running transaction\n", average_ms(s.rs_running, n));
  seq_printf(m, "  %ums transaction was being locked\n", average_ms(s.rs_locked, n));
  seq_printf(m, "  %ums flushing data (in ordered mode)\n", average_ms(s.rs_flushing, n));
  seq_printf(m, "  %ums logging transaction\n", average_ms(s.rs_logging, n));
  // The live average, not the snapshot's: it is one 64-bit value.
  spin_lock(&r->journal->j_stats_lock);
  u64 avg_ns = r->journal->j_avg_commit_ns;
  spin_unlock(&r->journal->j_stats_lock);
  seq_printf(m, "  %lluus average transaction commit time\n", static_cast<unsigned long long>(avg_ns / 1000));
  seq_printf(m, "  %lu handles per transaction\n", static_cast<unsigned long>(s.rs_handle_count / n));
  seq_printf(m, "  %lu blocks per transaction\n", static_cast<unsigned long>(s.rs_blocks / n));
  seq_printf(m, "  %lu logged blocks per transaction\n", static_cast<unsigned long>(s.rs_blocks_logged / n));
  return 0;
}

int info_open(inode* ino, file* f) {
  auto* j = static_cast<jbd2_journal*>(PDE_DATA(ino));
  auto* r = static_cast<stats_reader*>(kmalloc(sizeof(stats_reader), GFP_KERNEL));
  if (!r) return -ENOMEM;
  r->journal = j;
  spin_lock(&j->j_stats_lock);
  r->stats = j->j_run_stats;
  spin_unlock(&j->j_stats_lock);
  int err = single_open(f, info_show, r);
  if (err) kfree(r);
  return err;
}

int info_release(inode* ino, file* f) {
  kfree(static_cast<seq_file*>(f->private_data)->priv);
  return single_release(ino, f);
}

const file_operations jbd2_seq_info_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = info_open,
    .release = info_release,
};

}  // namespace

void jbd2_proc_root_init() {
  if (!jbd2_proc_root) jbd2_proc_root = proc_mkdir("fs/jbd2", nullptr);
}

void jbd2_proc_root_exit() {
  if (jbd2_proc_root) remove_proc_entry("fs/jbd2", nullptr);
  jbd2_proc_root = nullptr;
}

void jbd2_stats_proc_init(jbd2_journal* j) {
  jbd2_proc_root_init();
  if (!jbd2_proc_root) return;
  j->j_proc_dir = proc_mkdir(j->j_dev_name, jbd2_proc_root);
  if (j->j_proc_dir) proc_create_data("info", 0444, j->j_proc_dir, &jbd2_seq_info_fops, j);
}

void jbd2_stats_proc_exit(jbd2_journal* j) {
  if (!j->j_proc_dir) return;
  remove_proc_entry("info", j->j_proc_dir);
  remove_proc_entry(j->j_dev_name, jbd2_proc_root);
  j->j_proc_dir = nullptr;
}

void jbd2_stats_add(jbd2_journal* j, const jbd2_run_stats* s, u64 commit_ns) {
  spin_lock(&j->j_stats_lock);
  jbd2_run_stats& t = j->j_run_stats;
  t.rs_transactions += s->rs_transactions;
  t.rs_requested += s->rs_requested;
  t.rs_wait += s->rs_wait;
  t.rs_request_delay += s->rs_request_delay;
  t.rs_running += s->rs_running;
  t.rs_locked += s->rs_locked;
  t.rs_flushing += s->rs_flushing;
  t.rs_logging += s->rs_logging;
  t.rs_handle_count += s->rs_handle_count;
  t.rs_blocks += s->rs_blocks;
  t.rs_blocks_logged += s->rs_blocks_logged;
  j->j_avg_commit_ns = j->j_avg_commit_ns ? (commit_ns + 3 * j->j_avg_commit_ns) / 4 : commit_ns;
  spin_unlock(&j->j_stats_lock);
}

}  // namespace zelvo
