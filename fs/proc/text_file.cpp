// /proc files whose whole text one function writes into a buffer: the text
// is produced as one record, so a text cut off by the end of the buffer is
// produced again into a larger one.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

#include "internal.h"

namespace zelvo {

namespace {

const proc_text_ops* text_ops(const inode* i) { return static_cast<const proc_text_ops*>(PDE_DATA(i)); }

int text_show(seq_file* m, void*) {
  auto* ops = static_cast<const proc_text_ops*>(m->priv);
  int room = static_cast<int>(m->size - m->count);
  int len = ops->show(m->buf + m->count, room);
  // The writers stop one byte short of the end: a text that reaches it may
  // have been cut.
  if (len < 0 || len >= room - 1) {
    m->count = m->size;
    return 0;
  }
  m->count += static_cast<u32>(len);
  return 0;
}

int text_open(inode* i, file* f) { return single_open(f, text_show, const_cast<proc_text_ops*>(text_ops(i))); }

ssize_t text_write(file* f, u32 buf, size_t count, s64*) {
  const proc_text_ops* ops = text_ops(file_inode(f));
  if (!ops->store) return -EIO;
  return ops->store(buf, count);
}

const file_operations text_fops = {
    .llseek = seq_lseek, .read = seq_read, .write = text_write, .open = text_open, .release = single_release};

}  // namespace

proc_dir_entry* proc_create_text(const char* name, u16 mode, const proc_text_ops* ops) {
  return proc_create_data(name, mode, nullptr, &text_fops, const_cast<proc_text_ops*>(ops));
}

}  // namespace zelvo
