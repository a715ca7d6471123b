// Log dumpers. Each registered dumper gets a read window over the log, from
// the clear mark to the newest record, while its dump operation runs.
#include <zelvo/errno.h>
#include <zelvo/kmsg_dump.h>
#include <zelvo/moduleparam.h>
#include <zelvo/rcupdate.h>
#include "printk_internal.h"

namespace zelvo {

namespace {

list_head dump_list = {&dump_list, &dump_list};
spinlock dump_list_lock;
bool always_kmsg_dump;
module_param_named_full("printk.always_kmsg_dump", always_kmsg_dump, always_kmsg_dump, bool, 0644);

// The list is walked without its lock (a dump may run while any lock is
// held), so a new entry is published only once its links are set.
void publish_tail(list_head* item, list_head* head) {
  list_head* last = head->prev;
  item->next = head;
  item->prev = last;
  __atomic_store_n(&last->next, item, __ATOMIC_RELEASE);
  head->prev = item;
}

list_head* next_entry(list_head* item) { return __atomic_load_n(&item->next, __ATOMIC_ACQUIRE); }

// Moves a position that the writer overwrote to the oldest record.
void catch_up(u64* seq, u32* idx) {
  if (*seq < log_first_seq) {
    *seq = log_first_seq;
    *idx = log_first_idx;
  }
}

}  // namespace

int kmsg_dump_register(kmsg_dumper* dumper) {
  if (!dumper->dump) return -EINVAL;
  spin_irqsave_guard guard(&dump_list_lock);
  if (dumper->registered) return -EBUSY;
  dumper->registered = true;
  publish_tail(&dumper->list, &dump_list);
  return 0;
}

int kmsg_dump_unregister(kmsg_dumper* dumper) {
  {
    spin_irqsave_guard guard(&dump_list_lock);
    if (!dumper->registered) return -EINVAL;
    dumper->registered = false;
    // Readers that stand on the entry still find their way on from it.
    __atomic_store_n(&dumper->list.prev->next, dumper->list.next, __ATOMIC_RELEASE);
    dumper->list.next->prev = dumper->list.prev;
  }
  synchronize_sched();
  return 0;
}

void kmsg_dump(kmsg_dump_reason reason) {
  if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump) return;
  for (list_head* item = next_entry(&dump_list); item != &dump_list; item = next_entry(item)) {
    kmsg_dumper* dumper = list_entry(item, kmsg_dumper, list);
    if (dumper->max_reason && reason > dumper->max_reason) continue;
    dumper->active = true;
    {
      spin_irqsave_guard guard(&logbuf_lock);
      dumper->cur_seq = clear_seq;
      dumper->cur_idx = clear_idx;
      dumper->next_seq = log_next_seq;
      dumper->next_idx = log_next_idx;
    }
    dumper->dump(dumper, reason);
    dumper->active = false;
  }
}

bool kmsg_dump_get_line_nolock(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len) {
  size_t l = 0;
  bool ret = false;
  if (dumper->active) {
    catch_up(&dumper->cur_seq, &dumper->cur_idx);
    if (dumper->cur_seq < log_next_seq) {
      l = msg_print_text(log_from_idx(dumper->cur_idx), 0, syslog, line, size);
      dumper->cur_idx = log_next(dumper->cur_idx);
      dumper->cur_seq++;
      ret = true;
    }
  }
  if (len) *len = l;
  return ret;
}

bool kmsg_dump_get_line(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len) {
  spin_irqsave_guard guard(&logbuf_lock);
  return kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
}

// Fills buf with the newest records of the window that fit, then ends the
// window before them, so that the next call returns the next older chunk.
// The fitting is measured with syslog prefixes in either form.
bool kmsg_dump_get_buffer(kmsg_dumper* dumper, bool syslog, char* buf, size_t size, size_t* len) {
  size_t l = 0;
  bool ret = false;
  if (dumper->active) {
    spin_irqsave_guard guard(&logbuf_lock);
    catch_up(&dumper->cur_seq, &dumper->cur_idx);
    if (dumper->cur_seq < dumper->next_seq) {
      u64 seq = dumper->cur_seq;
      u32 idx = dumper->cur_idx;
      size_t total = 0;
      for (u8 prev = 0; seq < dumper->next_seq; ++seq, idx = log_next(idx)) {
        log_record* msg = log_from_idx(idx);
        total += msg_print_text(msg, prev, true, nullptr, 0);
        prev = msg->flags();
      }
      seq = dumper->cur_seq;
      idx = dumper->cur_idx;
      for (u8 prev = 0; total > size && seq < dumper->next_seq; ++seq, idx = log_next(idx)) {
        log_record* msg = log_from_idx(idx);
        total -= msg_print_text(msg, prev, true, nullptr, 0);
        prev = msg->flags();
      }
      u64 first_seq = seq;
      u32 first_idx = idx;
      for (u8 prev = 0; l < size && seq < dumper->next_seq; ++seq, idx = log_next(idx)) {
        log_record* msg = log_from_idx(idx);
        l += msg_print_text(msg, prev, syslog, buf + l, size - l);
        prev = msg->flags();
      }
      dumper->next_seq = first_seq;
      dumper->next_idx = first_idx;
      ret = true;
    }
  }
  if (len) *len = l;
  return ret;
}

void kmsg_dump_rewind_nolock(kmsg_dumper* dumper) {
  dumper->cur_seq = clear_seq;
  dumper->cur_idx = clear_idx;
  dumper->next_seq = log_next_seq;
  dumper->next_idx = log_next_idx;
}

void kmsg_dump_rewind(kmsg_dumper* dumper) {
  spin_irqsave_guard guard(&logbuf_lock);
  kmsg_dump_rewind_nolock(dumper);
}

}  // namespace zelvo
