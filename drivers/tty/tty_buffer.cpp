// Flip buffers: received bytes (with one flag byte each) travel from the
// driver, at any time and in any context, through a chain of buffers on the
// port to the line discipline, which a work item feeds no faster than the
// discipline says it can take.
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_ldisc.h>

#include "tty_internal.h"

namespace zelvo {

namespace {

constexpr int TTY_BUFFER_PAGE = 1792;   // the largest insert step: header and data fit one page
constexpr int TTY_BUFFER_LIMIT = 65536;  // data space one port may hold
constexpr int TTY_BUFFER_KEEP = 512;     // smaller buffers are recycled

void flush_to_ldisc(work_struct* work);

tty_buffer* tty_buffer_alloc(tty_port* port, int size) {
  tty_bufhead* buf = &port->buf;
  if (buf->memory_used + size > TTY_BUFFER_LIMIT) return nullptr;
  auto* p = static_cast<tty_buffer*>(kmalloc(sizeof(tty_buffer) + 2 * static_cast<size_t>(size), GFP_ATOMIC));
  if (!p) return nullptr;
  p->used = p->commit = p->read = 0;
  p->size = size;
  p->next = nullptr;
  p->char_buf_ptr = reinterpret_cast<u8*>(p + 1);
  p->flag_buf_ptr = p->char_buf_ptr + size;
  buf->memory_used += size;
  return p;
}

void tty_buffer_free(tty_port* port, tty_buffer* b) {
  tty_bufhead* buf = &port->buf;
  buf->memory_used -= b->size;
  WARN_ON(buf->memory_used < 0);
  if (b->size >= TTY_BUFFER_KEEP) {
    kfree(b);
  } else {
    b->next = buf->free;
    buf->free = b;
  }
}

// First fit from the free list, else a new buffer; the lock is held.
tty_buffer* tty_buffer_find(tty_port* port, int size) {
  tty_bufhead* buf = &port->buf;
  for (tty_buffer** tbh = &buf->free; *tbh; tbh = &(*tbh)->next) {
    tty_buffer* t = *tbh;
    if (t->size < size) continue;
    *tbh = t->next;
    t->next = nullptr;
    t->used = t->commit = t->read = 0;
    buf->memory_used += t->size;
    return t;
  }
  return tty_buffer_alloc(port, (size + 0xFF) & ~0xFF);
}

// Drops everything not handed over but the tail; the lock is held.
void __tty_buffer_flush(tty_port* port) {
  tty_bufhead* buf = &port->buf;
  if (!buf->head) return;
  while (buf->head->next) {
    tty_buffer* thead = buf->head;
    buf->head = thead->next;
    tty_buffer_free(port, thead);
  }
  WARN_ON(buf->head != buf->tail);
  buf->head->read = buf->head->commit;
}

int tty_buffer_request_room_locked(tty_port* port, int size) {
  tty_bufhead* buf = &port->buf;
  tty_buffer* b = buf->tail;
  int left = b ? b->size - b->used : 0;
  if (left >= size) return size;
  tty_buffer* n = tty_buffer_find(port, size);
  if (!n) return left;
  if (b) {
    b->next = n;
    b->commit = b->used;
  } else {
    buf->head = n;
  }
  buf->tail = n;
  return size;
}

void flush_to_ldisc(work_struct* work) {
  tty_port* port = container_of(work, tty_port, buf.work);
  tty_bufhead* buf = &port->buf;
  tty_struct* tty = port->itty;
  if (!tty) return;
  tty_ldisc* disc = tty_ldisc_ref(tty);
  if (!disc) return;
  u32 flags = spin_lock_irqsave(&buf->lock);
  if (!test_and_set_bit(TTYP_FLUSHING, &port->iflags)) {
    tty_buffer* head;
    while ((head = buf->head) != nullptr) {
      int count = head->commit - head->read;
      if (!count) {
        if (!head->next) break;
        buf->head = head->next;
        tty_buffer_free(port, head);
        continue;
      }
      if (test_bit(TTYP_FLUSHPENDING, &port->iflags)) break;
      if (!tty->receive_room) break;
      if (static_cast<u32>(count) > tty->receive_room) count = static_cast<int>(tty->receive_room);
      const u8* char_buf = head->char_buf_ptr + head->read;
      const u8* flag_buf = head->flag_buf_ptr + head->read;
      head->read += count;
      spin_unlock_irqrestore(&buf->lock, flags);
      disc->ops->receive_buf(tty, char_buf, flag_buf, count);
      flags = spin_lock_irqsave(&buf->lock);
    }
    clear_bit(TTYP_FLUSHING, &port->iflags);
  }
  if (test_bit(TTYP_FLUSHPENDING, &port->iflags)) {
    __tty_buffer_flush(port);
    clear_bit(TTYP_FLUSHPENDING, &port->iflags);
    wake_up(&tty->read_wait);
  }
  spin_unlock_irqrestore(&buf->lock, flags);
  tty_ldisc_deref(disc);
}

}  // namespace

void tty_buffer_init(tty_port* port) {
  tty_bufhead* buf = &port->buf;
  spin_lock_init(&buf->lock);
  buf->head = buf->tail = buf->free = nullptr;
  buf->memory_used = 0;
  INIT_WORK(&buf->work, flush_to_ldisc);
}

void tty_buffer_free_all(tty_port* port) {
  tty_bufhead* buf = &port->buf;
  while (tty_buffer* t = buf->head) {
    buf->head = t->next;
    kfree(t);
  }
  while (tty_buffer* t = buf->free) {
    buf->free = t->next;
    kfree(t);
  }
  buf->tail = nullptr;
  buf->memory_used = 0;
}

int tty_buffer_request_room(tty_port* port, size_t size) {
  u32 flags = spin_lock_irqsave(&port->buf.lock);
  int ret = tty_buffer_request_room_locked(port, static_cast<int>(size));
  spin_unlock_irqrestore(&port->buf.lock, flags);
  return ret;
}

namespace {

// Copies size bytes with flags from flags, or fixed_flag for every byte.
int tty_insert(tty_port* port, const u8* chars, const u8* flags, u8 fixed_flag, size_t size) {
  int copied = 0;
  while (size) {
    int goal = size < static_cast<size_t>(TTY_BUFFER_PAGE) ? static_cast<int>(size) : TTY_BUFFER_PAGE;
    int space = tty_buffer_request_room(port, static_cast<size_t>(goal));
    if (!space) break;
    tty_buffer* tb = port->buf.tail;
    memcpy(tb->char_buf_ptr + tb->used, chars, static_cast<size_t>(space));
    if (flags) {
      memcpy(tb->flag_buf_ptr + tb->used, flags, static_cast<size_t>(space));
      flags += space;
    } else {
      memset(tb->flag_buf_ptr + tb->used, fixed_flag, static_cast<size_t>(space));
    }
    tb->used += space;
    copied += space;
    chars += space;
    size -= static_cast<size_t>(space);
  }
  return copied;
}

}  // namespace

int tty_insert_flip_string_fixed_flag(tty_port* port, const u8* chars, u8 flag, size_t size) {
  return tty_insert(port, chars, nullptr, flag, size);
}

int tty_insert_flip_string_flags(tty_port* port, const u8* chars, const u8* flags, size_t size) {
  return tty_insert(port, chars, flags, TTY_NORMAL, size);
}

int tty_prepare_flip_string(tty_port* port, u8** chars, size_t size) {
  int space = tty_buffer_request_room(port, size);
  if (space) {
    tty_buffer* tb = port->buf.tail;
    *chars = tb->char_buf_ptr + tb->used;
    memset(tb->flag_buf_ptr + tb->used, TTY_NORMAL, static_cast<size_t>(space));
    tb->used += space;
  }
  return space;
}

int tty_prepare_flip_string_flags(tty_port* port, u8** chars, u8** flags, size_t size) {
  int space = tty_buffer_request_room(port, size);
  if (space) {
    tty_buffer* tb = port->buf.tail;
    *chars = tb->char_buf_ptr + tb->used;
    *flags = tb->flag_buf_ptr + tb->used;
    tb->used += space;
  }
  return space;
}

namespace {
void tty_buffer_commit(tty_port* port) {
  u32 flags = spin_lock_irqsave(&port->buf.lock);
  if (port->buf.tail) port->buf.tail->commit = port->buf.tail->used;
  spin_unlock_irqrestore(&port->buf.lock, flags);
}
}  // namespace

void tty_flip_buffer_push(tty_port* port) {
  tty_buffer_commit(port);
  if (port->low_latency)
    flush_to_ldisc(&port->buf.work);
  else
    schedule_work(&port->buf.work);
}

void tty_schedule_flip(tty_port* port) {
  WARN_ON(port->low_latency);
  tty_buffer_commit(port);
  schedule_work(&port->buf.work);
}

void tty_buffer_flush(tty_struct* tty) {
  tty_port* port = tty->port;
  if (!port) return;
  tty_bufhead* buf = &port->buf;
  u32 flags = spin_lock_irqsave(&buf->lock);
  if (test_bit(TTYP_FLUSHING, &port->iflags)) {
    set_bit(TTYP_FLUSHPENDING, &port->iflags);
    spin_unlock_irqrestore(&buf->lock, flags);
    wait_event(&tty->read_wait, [&] { return !test_bit(TTYP_FLUSHPENDING, &port->iflags); });
    return;
  }
  __tty_buffer_flush(port);
  spin_unlock_irqrestore(&buf->lock, flags);
}

void tty_flush_to_ldisc(tty_struct* tty) {
  if (tty->port && !tty->port->low_latency) flush_work(&tty->port->buf.work);
}

}  // namespace zelvo
