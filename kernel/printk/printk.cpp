// The kernel log: messages stored as records in one ring buffer, fragments
// joined into lines, and the records handed to the consoles.
#include <asm/irqflags.h>
#include <zelvo/racy.h>
#include <zelvo/smp.h>
#include <zelvo/bootmem.h>
#include <zelvo/console.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/log2.h>
#include <zelvo/moduleparam.h>
#include <zelvo/panic.h>
#include <zelvo/sched_clock.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>
#include <zelvo/module.h>

#include "printk_internal.h"

namespace zelvo {

int console_printk[4] = {7, 4, 1, 7};

alignas(8) static char __log_buf[LOG_BUF_LEN_STATIC];
char* log_buf = __log_buf;
u32 log_buf_len = LOG_BUF_LEN_STATIC;
spinlock logbuf_lock;
u64 log_first_seq, log_next_seq;
u32 log_first_idx, log_next_idx;
u64 syslog_seq;
u32 syslog_idx;
u64 clear_seq;
u32 clear_idx;
cont_buffer cont;
bool printk_time;
bool ignore_loglevel;
u32 new_log_buf_len;
int printk_delay_msec;

module_param_named_full("printk.time", printk_time, printk_time, bool, 0644);
module_param_named_full("printk.ignore_loglevel", ignore_loglevel, ignore_loglevel, bool, 0644);

namespace {

char textbuf[LOG_LINE_MAX];
constexpr u32 NO_CPU = ~0u;
u32 logbuf_cpu = NO_CPU;
bool recursion_bug;
constexpr char recursion_msg[] = "BUG: recent printk recursion!";

// The running task, for the ownership of a line being built.
uintptr_t current_owner() { return reinterpret_cast<uintptr_t>(current_thread_info()); }

// The free room before the oldest record when the next one needs size bytes.
bool log_has_room(u32 size) {
  u32 free;
  if (log_next_idx > log_first_idx) free = max(log_buf_len - log_next_idx, log_first_idx);
  else free = log_first_idx - log_next_idx;
  return free > size + sizeof(log_record);
}

}  // namespace

log_record* log_from_idx(u32 idx) {
  auto* msg = reinterpret_cast<log_record*>(log_buf + idx);
  // A zero length marks the wrap: the record is at the buffer's start.
  if (!msg->len) msg = reinterpret_cast<log_record*>(log_buf);
  return msg;
}

u32 log_next(u32 idx) {
  auto* msg = reinterpret_cast<log_record*>(log_buf + idx);
  if (!msg->len) return reinterpret_cast<log_record*>(log_buf)->len;
  return idx + msg->len;
}

void log_store(int facility, int level, u8 flags, u64 ts_nsec, const char* dict, u16 dict_len, const char* text,
               u16 text_len) {
  u32 size = (sizeof(log_record) + text_len + dict_len + 7) & ~7u;
  while (log_first_seq < log_next_seq && !log_has_room(size)) {
    log_first_idx = log_next(log_first_idx);
    log_first_seq++;
  }
  if (log_next_idx + size + sizeof(log_record) >= log_buf_len) {
    memset(log_buf + log_next_idx, 0, sizeof(log_record));
    log_next_idx = 0;
  }
  auto* msg = reinterpret_cast<log_record*>(log_buf + log_next_idx);
  msg->text_len = text_len;
  msg->dict_len = dict_len;
  memcpy(msg->text(), text, text_len);
  if (dict_len) memcpy(msg->dict(), dict, dict_len);
  msg->facility = static_cast<u8>(facility);
  msg->flags_level = static_cast<u8>((flags & 0x1f) | ((level & 7) << 5));
  msg->ts_nsec = ts_nsec ? ts_nsec : local_clock();
  u32 used = sizeof(log_record) + text_len + dict_len;
  memset(reinterpret_cast<char*>(msg) + used, 0, size - used);
  msg->len = static_cast<u16>(size);
  log_next_idx += size;
  log_next_seq++;
}

void cont_flush(u8 flags) {
  if (cont.flushed || !cont.len) return;
  if (cont.cons) {
    // The consoles print the rest from cont; the record must not reach them.
    log_store(cont.facility, cont.level, flags | LOGREC_NO_CONSOLE, cont.ts_nsec, nullptr, 0, cont.buf,
              static_cast<u16>(cont.len));
    cont.flags = flags;
    cont.flushed = true;
  } else {
    log_store(cont.facility, cont.level, flags, 0, nullptr, 0, cont.buf, static_cast<u16>(cont.len));
    cont.len = 0;
  }
}

bool cont_add(int facility, int level, const char* text, u32 len) {
  if (cont.len && cont.flushed) return false;
  if (cont.len + len > sizeof(cont.buf)) {
    cont_flush(LOGREC_CONT);
    return false;
  }
  if (!cont.len) {
    cont.facility = static_cast<u8>(facility);
    cont.level = static_cast<u8>(level);
    cont.owner = current_owner();
    cont.ts_nsec = local_clock();
    cont.flags = 0;
    cont.cons = 0;
    cont.flushed = false;
  }
  memcpy(cont.buf + cont.len, text, len);
  cont.len += len;
  if (cont.len > (sizeof(cont.buf) * 80) / 100) cont_flush(LOGREC_CONT);
  return true;
}

size_t print_time(u64 ts, char* buf) {
  if (!printk_time) return 0;
  unsigned long secs = static_cast<unsigned long>(ts / 1000000000);
  unsigned long usecs = static_cast<unsigned long>(ts % 1000000000) / 1000;
  char tmp[32];
  if (!buf) return static_cast<size_t>(snprintf(tmp, sizeof(tmp), "[%5lu.000000] ", secs));
  return static_cast<size_t>(snprintf(buf, 32, "[%5lu.%06lu] ", secs, usecs));
}

size_t print_prefix(const log_record* msg, bool syslog, char* buf) {
  size_t len = 0;
  unsigned prio = msg->facility * 8u + msg->level();
  if (syslog) {
    if (buf) {
      len += static_cast<size_t>(snprintf(buf, 8, "<%u>", prio));
    } else {
      len += 3;
      if (prio > 999) len += 3;
      else if (prio > 99) len += 2;
      else if (prio > 9) len++;
    }
  }
  len += print_time(msg->ts_nsec, buf ? buf + len : nullptr);
  return len;
}

size_t msg_print_text(log_record* msg, u8 prev, bool syslog, char* buf, size_t size) {
  const char* text = msg->text();
  size_t text_size = msg->text_len;
  bool prefix = true;
  bool newline = true;
  size_t len = 0;

  if ((prev & LOGREC_CONT) && !(msg->flags() & LOGREC_PREFIX)) prefix = false;
  if (msg->flags() & LOGREC_CONT) {
    if ((prev & LOGREC_CONT) && !(prev & LOGREC_NEWLINE)) prefix = false;
    if (!(msg->flags() & LOGREC_NEWLINE)) newline = false;
  }

  do {
    const char* next = static_cast<const char*>(memchr(text, '\n', text_size));
    size_t text_len;
    if (next) {
      text_len = static_cast<size_t>(next - text);
      next++;
      text_size -= static_cast<size_t>(next - text);
    } else {
      text_len = text_size;
    }
    if (buf) {
      if (print_prefix(msg, syslog, nullptr) + text_len + 1 >= size - len) break;
      if (prefix) len += print_prefix(msg, syslog, buf + len);
      memcpy(buf + len, text, text_len);
      len += text_len;
      if (next || newline) buf[len++] = '\n';
    } else {
      if (prefix) len += print_prefix(msg, syslog, nullptr);
      len += text_len;
      if (next || newline) len++;
    }
    prefix = true;
    text = next;
  } while (text);
  return len;
}

int vprintk_emit(int facility, int level, const char* dict, size_t dict_len, const char* fmt, va_list args) {
  for (int m = printk_delay_msec; m > 0; m--) udelay(1000);
  int printed_len = 0;
  u32 flags = arch_local_irq_save();
  u32 this_cpu = smp_processor_id();

  // Unlocked: only this CPU can have stored its own number there.
  if (unlikely(racy_read(logbuf_cpu) == this_cpu)) {
    if (!oops_in_progress) {
      recursion_bug = true;
      arch_local_irq_restore(flags);
      return 0;
    }
    // An oops: break the locks so that the crash message gets out.
    spin_lock_init(&logbuf_lock);
    console_sem_reinit();
  }

  spin_lock(&logbuf_lock);
  logbuf_cpu = this_cpu;

  if (recursion_bug) {
    recursion_bug = false;
    u16 len = sizeof(recursion_msg) - 1;
    log_store(0, 2, LOGREC_PREFIX | LOGREC_NEWLINE, 0, nullptr, 0, recursion_msg, len);
    printed_len += len;
  }

  int n = vsnprintf(textbuf, sizeof(textbuf), fmt, args);
  size_t text_len = n < 0 ? 0 : min(static_cast<size_t>(n), sizeof(textbuf) - 1);
  char* text = textbuf;
  u8 lflags = 0;
  if (text_len && text[text_len - 1] == '\n') {
    text_len--;
    lflags |= LOGREC_NEWLINE;
  }

  if (facility == 0 && text_len >= 2 && text[0] == KERN_SOH[0]) {
    char kind = text[1];
    if (kind >= '0' && kind <= '7') {
      if (level == -1) level = kind - '0';
      lflags |= LOGREC_PREFIX;
      text += 2;
      text_len -= 2;
    } else if (kind == 'd') {
      lflags |= LOGREC_PREFIX;
      text += 2;
      text_len -= 2;
    }
  }

  if (level == -1) level = default_message_loglevel;
  if (dict) lflags |= LOGREC_PREFIX | LOGREC_NEWLINE;

  u32 len = static_cast<u32>(text_len);
  if (!(lflags & LOGREC_NEWLINE)) {
    // A fragment: an unfinished line of another task, or one before a new
    // level marker, is complete now.
    if (cont.len && !cont.flushed && ((lflags & LOGREC_PREFIX) || cont.owner != current_owner()))
      cont_flush(LOGREC_NEWLINE);
    if (!cont_add(facility, level, text, len))
      log_store(facility, level, lflags | LOGREC_CONT, 0, dict, static_cast<u16>(dict_len), text,
                static_cast<u16>(len));
  } else {
    bool stored = false;
    if (cont.len && cont.owner == current_owner()) {
      if (!(lflags & LOGREC_PREFIX)) stored = cont_add(facility, level, text, len);
      cont_flush(LOGREC_NEWLINE);
    }
    if (!stored)
      log_store(facility, level, lflags, 0, dict, static_cast<u16>(dict_len), text, static_cast<u16>(len));
  }
  printed_len += static_cast<int>(len);

  // The consoles print the new records now if the lock is free; otherwise
  // its holder prints them before it lets go.
  bool print = console_trylock_for_printk(this_cpu);
  logbuf_cpu = NO_CPU;
  spin_unlock(&logbuf_lock);
  if (print) console_unlock();

  arch_local_irq_restore(flags);
  return printed_len;
}

int printk_emit(int facility, int level, const char* dict, size_t dict_len, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(facility, level, dict, dict_len, fmt, args);
  va_end(args);
  return r;
}

int vprintk(const char* fmt, va_list args) { return vprintk_emit(0, -1, nullptr, 0, fmt, args); }

int printk(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(0, -1, nullptr, 0, fmt, args);
  va_end(args);
  return r;
}

// ---- Boot options ----------------------------------------------------------

namespace {

int log_buf_len_setup(char* str) {
  if (!str) return -EINVAL;
  u32 size = static_cast<u32>(memparse(str, &str));
  if (size) size = roundup_pow_of_two(size);
  if (size > log_buf_len) new_log_buf_len = size;
  return 0;
}
early_param("log_buf_len", log_buf_len_setup);

int ignore_loglevel_setup(char*) {
  ignore_loglevel = true;
  printk(KERN_INFO "debug: ignoring loglevel setting.\n");
  return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

}  // namespace

void setup_log_buf(int early) {
  if (!new_log_buf_len) return;
  char* new_buf = static_cast<char*>(__alloc_bootmem_nopanic(new_log_buf_len, 32, 16u << 20));
  if (!new_buf) {
    printk(KERN_ERR "log_buf_len: %ld bytes not available\n", static_cast<long>(new_log_buf_len));
    return;
  }
  u32 flags = spin_lock_irqsave(&logbuf_lock);
  log_buf_len = new_log_buf_len;
  log_buf = new_buf;
  new_log_buf_len = 0;
  u32 free = LOG_BUF_LEN_STATIC - log_next_idx;
  memcpy(log_buf, __log_buf, LOG_BUF_LEN_STATIC);
  spin_unlock_irqrestore(&logbuf_lock, flags);

  printk(KERN_INFO "log_buf_len: %d\n", static_cast<int>(log_buf_len));
  printk(KERN_INFO "early log buf free: %d(%d%%)\n", static_cast<int>(free),
         static_cast<int>(free * 100 / LOG_BUF_LEN_STATIC));
}

// For driver modules.
EXPORT_SYMBOL(printk);

}  // namespace zelvo

