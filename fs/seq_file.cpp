// Sequential files: the engine that produces records into a kernel buffer
// and hands them to readers, with re-traversal after seeks.
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

namespace zelvo {

namespace {

constexpr u32 SEQ_FIRST_SIZE = PAGE_SIZE;

seq_file* seq_of(file* f) { return static_cast<seq_file*>(f->private_data); }

// Drops the buffer and allocates one twice the size; false on no memory
// (the buffer is then gone and the next use starts a fresh one).
bool grow_buffer(seq_file* m) {
  kfree(m->buf);
  m->count = 0;
  m->size <<= 1;
  m->buf = static_cast<char*>(kmalloc(m->size, GFP_KERNEL));
  return m->buf != nullptr;
}

bool ensure_buffer(seq_file* m) {
  if (m->buf) return true;
  m->size = SEQ_FIRST_SIZE;
  m->buf = static_cast<char*>(kmalloc(m->size, GFP_KERNEL));
  return m->buf != nullptr;
}

int error_of(void* p) { return IS_ERR(p) ? static_cast<int>(PTR_ERR(p)) : 0; }

// Rebuilds the buffer as if the file had been read from 0 up to offset:
// the record holding offset is left in the buffer, positioned at it.
int traverse(seq_file* m, s64 offset) {
  s64 pos = 0;
  s64 index = 0;
  int error = 0;
  m->version = 0;
  m->count = m->from = 0;
  if (!offset) {
    m->index = 0;
    return 0;
  }
  if (!ensure_buffer(m)) return -ENOMEM;
  void* p = m->op->start(m, &index);
  while (p) {
    error = error_of(p);
    if (error) break;
    error = m->op->show(m, p);
    if (error < 0) break;
    if (error) {
      error = 0;
      m->count = 0;
    }
    if (seq_has_overflowed(m)) {
      m->op->stop(m, p);
      return grow_buffer(m) ? -EAGAIN : -ENOMEM;
    }
    if (pos + m->count > offset) {
      m->from = static_cast<u32>(offset - pos);
      m->count -= m->from;
      m->index = index;
      break;
    }
    pos += m->count;
    m->count = 0;
    if (pos == offset) {
      ++index;
      m->index = index;
      break;
    }
    p = m->op->next(m, p, &index);
  }
  m->op->stop(m, p);
  m->index = index;
  return error;
}

// traverse, repeated while the buffer had to grow; on failure the state
// is reset to the start of the file (and so is the file position of a
// seek, f).
int traverse_to(seq_file* m, file* f, s64 offset) {
  int err;
  while ((err = traverse(m, offset)) == -EAGAIN) {
  }
  if (err) {
    m->read_pos = 0;
    m->version = 0;
    m->index = 0;
    m->count = 0;
    if (f) f->f_pos = 0;
  }
  return err;
}

// Produces records from m->index until one fits (step 5 of a read): 0 with
// the record in the buffer, 1 at the end or on a producer error (kept in
// *err), or -ENOMEM.
int produce_first(seq_file* m, s64* pos, void** pp, int* err) {
  void* p = m->op->start(m, pos);
  while (true) {
    *pp = p;
    *err = error_of(p);
    if (!p || *err) return 1;
    *err = m->op->show(m, p);
    if (*err < 0) return 1;
    if (*err) m->count = 0;
    if (!m->count) {
      p = m->op->next(m, p, pos);
      m->index = *pos;
      continue;
    }
    if (m->count < m->size) return 0;
    m->op->stop(m, p);
    if (!grow_buffer(m)) return -ENOMEM;
    m->version = 0;
    *pos = m->index;
    p = m->op->start(m, pos);
  }
}

}  // namespace

int seq_open(file* f, const seq_operations* op) {
  seq_file* p = seq_of(f);
  if (!p) {
    p = static_cast<seq_file*>(kmalloc(sizeof(*p), GFP_KERNEL));
    if (!p) return -ENOMEM;
    f->private_data = p;
  }
  memset(p, 0, sizeof(*p));
  mutex_init(&p->lock);
  p->op = op;
  f->f_version = 0;
  // Positional writes make no sense on generated text.
  f->f_mode &= ~FM_PWRITE;
  return 0;
}

int seq_release(inode*, file* f) {
  seq_file* m = seq_of(f);
  kfree(m->buf);
  kfree(m);
  return 0;
}

ssize_t seq_read(file* f, u32 buf, size_t size, s64* ppos) {
  seq_file* m = seq_of(f);
  size_t copied = 0;
  int err = 0;
  mutex_lock(&m->lock);
  m->version = f->f_version;
  if (*ppos != m->read_pos) {
    err = traverse_to(m, nullptr, *ppos);
    if (err) goto done;
    m->read_pos = *ppos;
  }
  if (!ensure_buffer(m)) {
    err = -ENOMEM;
    goto done;
  }
  if (m->count) {
    size_t n = min<size_t>(m->count, size);
    if (copy_to_user(buf, m->buf + m->from, static_cast<u32>(n))) {
      err = -EFAULT;
      goto done;
    }
    m->count -= static_cast<u32>(n);
    m->from += static_cast<u32>(n);
    size -= n;
    buf += static_cast<u32>(n);
    copied += n;
    if (!m->count) ++m->index;
    if (!size) goto done;
  }
  {
    s64 pos = m->index;
    void* p;
    m->from = 0;
    int r = produce_first(m, &pos, &p, &err);
    if (r < 0) {
      err = r;
      goto done;
    }
    if (r > 0) {
      m->op->stop(m, p);
      m->count = 0;
      goto done;
    }
    // Fill the rest of the request with whole records.
    while (m->count < size) {
      u32 offs = m->count;
      s64 next = pos;
      p = m->op->next(m, p, &next);
      if (!p || IS_ERR(p)) {
        err = error_of(p);
        break;
      }
      int shown = m->op->show(m, p);
      if (seq_has_overflowed(m) || shown) {
        m->count = offs;
        if (shown <= 0) break;
      }
      pos = next;
    }
    m->op->stop(m, p);
    size_t n = min<size_t>(m->count, size);
    if (copy_to_user(buf, m->buf, static_cast<u32>(n))) {
      err = -EFAULT;
      n = 0;
    }
    copied += n;
    m->count -= static_cast<u32>(n);
    if (m->count)
      m->from = static_cast<u32>(n);
    else
      ++pos;
    m->index = pos;
  }
done:
  if (copied) {
    *ppos += static_cast<s64>(copied);
    m->read_pos += static_cast<s64>(copied);
  }
  f->f_version = m->version;
  mutex_unlock(&m->lock);
  return copied ? static_cast<ssize_t>(copied) : err;
}

s64 seq_lseek(file* f, s64 offset, int whence) {
  seq_file* m = seq_of(f);
  s64 ret = -EINVAL;
  mutex_lock(&m->lock);
  m->version = f->f_version;
  if (whence == 1) offset += f->f_pos;
  if ((whence == 0 || whence == 1) && offset >= 0) {
    ret = offset;
    if (offset != m->read_pos) {
      int err = traverse_to(m, f, offset);
      if (err) {
        ret = err;
      } else {
        m->read_pos = offset;
        f->f_pos = offset;
      }
    }
  }
  f->f_version = m->version;
  mutex_unlock(&m->lock);
  return ret;
}

namespace {

void* single_start(seq_file*, s64* pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void* single_next(seq_file*, void*, s64* pos) {
  ++*pos;
  return nullptr;
}
void single_stop(seq_file*, void*) {}

}  // namespace

int single_open(file* f, int (*show)(seq_file*, void*), void* data) {
  auto* op = static_cast<seq_operations*>(kmalloc(sizeof(seq_operations), GFP_KERNEL));
  if (!op) return -ENOMEM;
  *op = {.start = single_start, .stop = single_stop, .next = single_next, .show = show};
  int res = seq_open(f, op);
  if (res) {
    kfree(op);
    return res;
  }
  seq_of(f)->priv = data;
  return 0;
}

int single_release(inode* inode, file* f) {
  const seq_operations* op = seq_of(f)->op;
  int res = seq_release(inode, f);
  kfree(op);
  return res;
}

void* __seq_open_private(file* f, const seq_operations* op, int psize) {
  void* priv = kzalloc(static_cast<size_t>(psize), GFP_KERNEL);
  if (!priv) return nullptr;
  if (seq_open(f, op)) {
    kfree(priv);
    return nullptr;
  }
  seq_of(f)->priv = priv;
  return priv;
}

int seq_open_private(file* f, const seq_operations* op, int psize) {
  return __seq_open_private(f, op, psize) ? 0 : -ENOMEM;
}

int seq_release_private(inode* inode, file* f) {
  kfree(seq_of(f)->priv);
  seq_of(f)->priv = nullptr;
  return seq_release(inode, f);
}

long seq_read_all(const seq_operations* ops, char* buf, size_t size) {
  seq_file m = {};
  m.buf = buf;
  m.size = static_cast<u32>(size);
  m.op = ops;
  s64 pos = 0;
  void* v = ops->start(&m, &pos);
  while (v && !IS_ERR(v)) {
    int shown = ops->show(&m, v);
    if (seq_has_overflowed(&m) || shown < 0) break;
    v = ops->next(&m, v, &pos);
  }
  ops->stop(&m, v);
  if (seq_has_overflowed(&m) || !size) return -1;
  buf[m.count] = 0;
  return static_cast<long>(m.count);
}

}  // namespace zelvo
