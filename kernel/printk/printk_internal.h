// State of the kernel log shared by the log buffer and the consoles.
#pragma once

#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

// Flags of a record (low 5 bits of its flags byte).
enum log_flags : u8 {
  LOGREC_NO_CONSOLE = 1,  // the text already reached the consoles
  LOGREC_NEWLINE = 2,     // the text ended with a newline
  LOGREC_PREFIX = 4,      // the text had a level marker
  LOGREC_CONT = 8,        // the text is a fragment of a line
};

// One record in the ring, followed by its text, dictionary and padding.
struct log_record {
  u64 ts_nsec;
  u16 len;
  u16 text_len;
  u16 dict_len;
  u8 facility;
  u8 flags_level;  // flags in bits 0-4, level in bits 5-7

  u8 flags() const { return flags_level & 0x1f; }
  u8 level() const { return flags_level >> 5; }
  void set_flags(u8 f) { flags_level = static_cast<u8>((flags_level & 0xe0) | (f & 0x1f)); }
  char* text() { return reinterpret_cast<char*>(this) + sizeof(log_record); }
  char* dict() { return text() + text_len; }
};
static_assert(sizeof(log_record) == 16);

inline constexpr u32 LOG_BUF_LEN_STATIC = 16384;
inline constexpr u32 LOG_LINE_MAX = 992;  // textbuf and cont; messages are cut to 991
inline constexpr u32 CONSOLE_TEXT_MAX = 1024;

extern char* log_buf;
extern u32 log_buf_len;
extern spinlock logbuf_lock;
extern u64 log_first_seq, log_next_seq;
extern u32 log_first_idx, log_next_idx;
extern u64 console_seq;
extern u32 console_idx;
extern u8 console_prev;
extern u64 syslog_seq;
extern u32 syslog_idx;
// The start of the read-all window of syslog and the log dumpers.
extern u64 clear_seq;
extern u32 clear_idx;
extern u64 seen_seq;
extern bool printk_time;
extern bool ignore_loglevel;
extern u32 new_log_buf_len;

// The line being built from fragments.
struct cont_buffer {
  char buf[LOG_LINE_MAX];
  u32 len;
  u32 cons;          // bytes already printed on the consoles
  uintptr_t owner;   // the task that wrote the fragments
  u64 ts_nsec;
  u8 level;
  u8 facility;
  u8 flags;
  bool flushed;
};
extern cont_buffer cont;

// The record at an index (after following a wrap marker) and the index after it.
log_record* log_from_idx(u32 idx);
u32 log_next(u32 idx);

// The caller holds logbuf_lock.
void log_store(int facility, int level, u8 flags, u64 ts_nsec, const char* dict, u16 dict_len, const char* text,
               u16 text_len);
bool cont_add(int facility, int level, const char* text, u32 len);
void cont_flush(u8 flags);

// Formats a record for readers; without a buffer only counts.
size_t msg_print_text(log_record* msg, u8 prev, bool syslog, char* buf, size_t size);
size_t print_prefix(const log_record* msg, bool syslog, char* buf);
size_t print_time(u64 ts, char* buf);

// Readers of the log sleep here (woken through wake_up_klogd).
struct waitqueue_head;
extern waitqueue_head log_wait;

// Consoles (console.cpp), called by vprintk_emit.
int console_trylock_for_printk(u32 cpu);

// The consoles the command line chose (console=, or a board's preferred
// console) and which of the choices a registered console took. The choice
// lasts for the boot; tests that make one put back what they found.
struct console_cmdline_entry {
  char name[8];
  int index;
  char* options;
};
inline constexpr int MAX_CMDLINECONSOLES = 8;
struct console_choice {
  console_cmdline_entry cmdline[MAX_CMDLINECONSOLES] = {};
  int selected = -1;
  int preferred = -1;
  int set_on_cmdline = 0;
};
console_choice console_choice_get();
void console_choice_set(const console_choice& choice);

}  // namespace zelvo
