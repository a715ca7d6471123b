// The kernel log: records, continuation lines and the text readers see.
#include <zelvo/ktest.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "log_capture.h"

namespace zelvo {
namespace {

bool text_is(log_record* msg, const char* text) {
  size_t len = strlen(text);
  return msg->text_len == len && memcmp(msg->text(), text, len) == 0;
}

// Ends any line a previous test left open.
void finish_line() {
  if (cont.len && !cont.flushed) printk("\n");
}

KTEST(printk, level_marker_and_newline_make_a_whole_record) {
  finish_line();
  KEXPECT_EQ(printk(KERN_ERR "abc\n"), 3);
  log_record* msg = log_capture::last_record();
  KEXPECT(text_is(msg, "abc"));
  KEXPECT_EQ(msg->level(), 3);
  KEXPECT_EQ(msg->flags(), LOGREC_NEWLINE | LOGREC_PREFIX);

  printk(KERN_DEFAULT "dflt\n");
  KEXPECT_EQ(log_capture::last_record()->level(), 4);
  printk("\001x not a marker\n");
  KEXPECT(text_is(log_capture::last_record(), "\001x not a marker"));
}

KTEST(printk, fragments_of_one_task_join_into_one_line) {
  finish_line();
  u64 seq = log_capture::mark();
  printk("abc");
  KEXPECT_EQ(cont.len, 3u);
  KEXPECT_EQ(cont.level, 4);
  KEXPECT_EQ(log_capture::mark(), seq);  // still being built
  printk("def\n");
  log_record* msg = log_capture::last_record();
  KEXPECT(text_is(msg, "abcdef"));
  KEXPECT_EQ(msg->flags() & LOGREC_NEWLINE, LOGREC_NEWLINE);
  KEXPECT_EQ(cont.len, 0u);
}

KTEST(printk, a_fragment_of_another_task_completes_the_open_line) {
  finish_line();
  // Only stores records: no console prints part of the line meanwhile.
  bool online = cpu_online(0);
  set_cpu_online(0, false);
  u64 seq = log_capture::mark();
  printk("abc");
  cont.owner ^= 0x10000;  // as if another task had written it
  printk("X");
  printk("\n");
  set_cpu_online(0, online);
  KEXPECT_STREQ(log_capture::since(seq), "abc\nX\n");
  spin_irqsave_guard guard(&logbuf_lock);
  u32 idx = log_first_idx;
  for (u64 s = log_first_seq; s < seq; s++) idx = log_next(idx);
  KEXPECT_EQ(log_from_idx(idx)->flags() & LOGREC_NEWLINE, LOGREC_NEWLINE);
}

KTEST(printk, a_long_fragment_is_flushed_at_once) {
  finish_line();
  static char big[801];
  memset(big, 'x', 800);
  printk("%s", big);
  log_record* msg = log_capture::last_record();
  KEXPECT_EQ(msg->text_len, 800);
  KEXPECT_EQ(msg->flags() & LOGREC_CONT, LOGREC_CONT);
  KEXPECT_EQ(cont.len, 0u);
  printk("\n");
}

KTEST(printk, a_full_buffer_drops_the_oldest_records_and_never_splits_one) {
  finish_line();
  u64 first = log_first_seq;
  for (int i = 0; i < 400; i++) printk(KERN_INFO "filling the log buffer, record %d\n", i);
  KEXPECT(log_first_seq > first);
  spin_irqsave_guard guard(&logbuf_lock);
  u32 idx = log_first_idx;
  u64 n = 0;
  for (u64 s = log_first_seq; s < log_next_seq; s++, n++) {
    log_record* msg = log_from_idx(idx);
    u32 at = static_cast<u32>(reinterpret_cast<char*>(msg) - log_buf);
    KASSERT(at + msg->len <= log_buf_len);
    KASSERT(msg->len % 8 == 0);
    idx = log_next(idx);
  }
  KEXPECT_EQ(idx, log_next_idx);
  KEXPECT(n > 200);
}

KTEST(printk, console_and_syslog_prefixes) {
  finish_line();
  char buf[128];
  {
    spin_irqsave_guard guard(&logbuf_lock);
    log_store(0, 6, LOGREC_NEWLINE | LOGREC_PREFIX, 1234567890123ull, nullptr, 0, "a\nb", 3);
  }
  log_record* msg = log_capture::last_record();
  buf[msg_print_text(msg, 0, false, buf, sizeof(buf))] = 0;
  KEXPECT_STREQ(buf, "a\nb\n");

  printk_time = true;
  buf[msg_print_text(msg, 0, false, buf, sizeof(buf))] = 0;
  KEXPECT_STREQ(buf, "[ 1234.567890] a\n[ 1234.567890] b\n");
  size_t len = msg_print_text(msg, 0, true, buf, sizeof(buf));
  buf[len] = 0;
  KEXPECT_STREQ(buf, "<6>[ 1234.567890] a\n<6>[ 1234.567890] b\n");
  KEXPECT_EQ(msg_print_text(msg, 0, true, nullptr, 0), len);
  printk_time = false;

  // A buffer too small for the next line stops before it.
  KEXPECT_EQ(msg_print_text(msg, 0, false, buf, 4), 2u);
}

KTEST(printk, log_buf_len_rounds_up_and_only_grows) {
  char line[64];
  const struct {
    const char* option;
    u32 size;
  } cases[] = {{"log_buf_len=64k", 65536}, {"log_buf_len=10000", 0}, {"log_buf_len=20000", 32768}};
  for (auto& c : cases) {
    new_log_buf_len = 0;
    strlcpy(line, c.option, sizeof(line));
    parse_early_options(line);
    KEXPECT_EQ(new_log_buf_len, c.size);
  }
  new_log_buf_len = 0;
}

KTEST(printk, a_log_buffer_that_cannot_be_had_keeps_the_static_one) {
  char* before = log_buf;
  new_log_buf_len = 1u << 30;
  u64 seq = log_capture::mark();
  setup_log_buf(0);
  KEXPECT(log_buf == before);
  KEXPECT(log_capture::contains(log_capture::since(seq), "log_buf_len: 1073741824 bytes not available\n"));
  KEXPECT_EQ(log_capture::last_record()->level(), 3);
  new_log_buf_len = 0;
}

// With boot memory there, the larger buffer replaces the static one and
// keeps what was logged before the switch.
KTEST(early_printk, log_buffer_grows_once_from_boot_memory_keeping_the_records) {
  char* before = log_buf;
  u64 seq = log_capture::mark();
  printk(KERN_INFO "before the switch\n");
  new_log_buf_len = 32768;
  setup_log_buf(0);
  KEXPECT(log_buf != before);
  KEXPECT_EQ(log_buf_len, 32768u);
  KEXPECT_EQ(new_log_buf_len, 0u);
  const char* log = log_capture::since(seq);
  KEXPECT(log_capture::contains(log, "before the switch\n"));
  KEXPECT(log_capture::contains(log, "log_buf_len: 32768\n"));
  KEXPECT(log_capture::contains(log, "early log buf free: "));

  char* grown = log_buf;
  setup_log_buf(0);  // nothing asked for: nothing changes
  KEXPECT(log_buf == grown);
}

}  // namespace
}  // namespace zelvo
