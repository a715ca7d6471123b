// Relay channels: the channels, their per-CPU buffers and the switching of
// sub-buffers. The file operations are in relay_file.cpp.
#include <asm/irqflags.h>
#include <asm/kpgtable.h>
#include <zelvo/cpumask.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/vmalloc.h>

#include "relay_internal.h"

namespace zelvo {

namespace {

list_head relay_channels = {&relay_channels, &relay_channels};
mutex relay_channels_mutex;

// Defaults for the slots a client leaves empty.
int subbuf_start_default(rchan_buf* buf, void*, void*, size_t) { return !relay_buf_full(buf); }
void buf_mapped_default(rchan_buf*, file*) {}
void buf_unmapped_default(rchan_buf*, file*) {}
dentry* create_buf_file_default(const char*, dentry*, u16, rchan_buf*, int*) { return nullptr; }
int remove_buf_file_default(dentry*) { return -EINVAL; }

rchan_callbacks default_channel_callbacks = {subbuf_start_default, buf_mapped_default, buf_unmapped_default,
                                             create_buf_file_default, remove_buf_file_default};

void setup_callbacks(rchan* chan, rchan_callbacks* cb) {
  if (!cb) {
    chan->cb = &default_channel_callbacks;
    return;
  }
  if (!cb->subbuf_start) cb->subbuf_start = subbuf_start_default;
  if (!cb->buf_mapped) cb->buf_mapped = buf_mapped_default;
  if (!cb->buf_unmapped) cb->buf_unmapped = buf_unmapped_default;
  if (!cb->create_buf_file) cb->create_buf_file = create_buf_file_default;
  if (!cb->remove_buf_file) cb->remove_buf_file = remove_buf_file_default;
  chan->cb = cb;
}

// The last channel reference frees the channel.
void relay_destroy_channel(kref* k) { kfree(container_of(k, rchan, kref)); }

// The page-pointer array comes from the page-sized allocator when it fits
// in one page, else from the virtual allocator.
bool page_array_is_small(u32 n_pages) { return n_pages * sizeof(page*) <= PAGE_SIZE; }

void free_page_array(page** array, u32 n_pages) {
  if (page_array_is_small(n_pages))
    kfree(array);
  else
    vfree(array);
}

// Pages of a buffer, mapped into one contiguous kernel range and cleared.
void* relay_alloc_buf(rchan_buf* buf, size_t size) {
  u32 n_pages = static_cast<u32>(size >> PAGE_SHIFT);
  size_t array_size = n_pages * sizeof(page*);
  buf->page_array = static_cast<page**>(page_array_is_small(n_pages) ? kzalloc(array_size, GFP_KERNEL)
                                                                       : vzalloc(array_size));
  if (!buf->page_array) return nullptr;
  u32 i = 0;
  for (; i < n_pages; ++i) {
    buf->page_array[i] = alloc_page(GFP_KERNEL);
    if (!buf->page_array[i]) break;
    set_page_private(buf->page_array[i], reinterpret_cast<unsigned long>(buf));
  }
  void* mem = i == n_pages ? vmap(buf->page_array, n_pages, VM_MAP, PAGE_KERNEL) : nullptr;
  if (mem) {
    memset(mem, 0, size);
    buf->page_count = n_pages;
    return mem;
  }
  while (i--) {
    set_page_private(buf->page_array[i], 0);
    __free_page(buf->page_array[i]);
  }
  free_page_array(buf->page_array, n_pages);
  buf->page_array = nullptr;
  return nullptr;
}

rchan_buf* relay_create_buf(rchan* chan) {
  if (chan->n_subbufs > 0x3fffffff) return nullptr;
  auto* buf = static_cast<rchan_buf*>(kzalloc(sizeof(rchan_buf), GFP_KERNEL));
  if (!buf) return nullptr;
  buf->padding = static_cast<size_t*>(kmalloc(chan->n_subbufs * sizeof(size_t), GFP_KERNEL));
  if (buf->padding) buf->start = relay_alloc_buf(buf, chan->alloc_size);
  if (!buf->start) {
    kfree(buf->padding);
    kfree(buf);
    return nullptr;
  }
  buf->chan = chan;
  kref_get(&chan->kref);
  return buf;
}

// Frees a buffer whose last reference is gone. Pages still held by pipes
// (splice) outlive it, so they are cut loose from it first.
void relay_destroy_buf(rchan_buf* buf) {
  rchan* chan = buf->chan;
  vunmap(buf->start);
  for (u32 i = 0; i < buf->page_count; ++i) {
    set_page_private(buf->page_array[i], 0);
    __free_page(buf->page_array[i]);
  }
  free_page_array(buf->page_array, buf->page_count);
  chan->buf[buf->cpu] = nullptr;
  kfree(buf->padding);
  kfree(buf);
  kref_put(&chan->kref, relay_destroy_channel);
}

void relay_remove_buf(kref* k) {
  rchan_buf* buf = container_of(k, rchan_buf, kref);
  if (buf->dentry) buf->chan->cb->remove_buf_file(buf->dentry);
  relay_destroy_buf(buf);
}

// Readers are woken from the buffer's timer, never by the writer directly.
void wakeup_readers(unsigned long data) {
  auto* buf = reinterpret_cast<rchan_buf*>(data);
  wake_up_interruptible(&buf->read_wait);
}

void __relay_reset(rchan_buf* buf, bool init) {
  if (init) {
    __init_waitqueue_head(&buf->read_wait, "&buf->read_wait", nullptr);
    kref_init(&buf->kref);
    setup_timer(&buf->timer, wakeup_readers, reinterpret_cast<unsigned long>(buf));
  } else {
    del_timer_sync(&buf->timer);
  }
  buf->subbufs_produced = 0;
  buf->subbufs_consumed = 0;
  buf->bytes_consumed = 0;
  buf->finalized = 0;
  buf->data = buf->start;
  buf->offset = 0;
  for (size_t i = 0; i < buf->chan->n_subbufs; ++i) buf->padding[i] = 0;
  buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

void relay_close_buf(rchan_buf* buf) {
  buf->finalized = 1;
  del_timer_sync(&buf->timer);
  relay_buf_put(buf);
}

dentry* relay_create_buf_file(rchan* chan, rchan_buf* buf, u32 cpu) {
  char name[RELAY_NAME_MAX + 1];
  snprintf(name, sizeof name, "%s%u", chan->base_filename, cpu);
  return chan->cb->create_buf_file(name, chan->parent, 0400, buf, &chan->is_global);
}

// A CPU's buffer at open, with its file when the channel has a name; null
// on failure, with the buffer released.
rchan_buf* relay_open_buf(rchan* chan, u32 cpu) {
  if (chan->is_global) return chan->buf[0];
  rchan_buf* buf = relay_create_buf(chan);
  if (!buf) return nullptr;
  if (chan->has_base_filename) {
    dentry* d = relay_create_buf_file(chan, buf, cpu);
    if (!d) {
      relay_destroy_buf(buf);
      return nullptr;
    }
    buf->dentry = d;
    i_size_write(d->d_inode, static_cast<s64>(buf->early_bytes));
  }
  buf->cpu = cpu;
  __relay_reset(buf, true);
  if (chan->is_global) {
    chan->buf[0] = buf;
    buf->cpu = 0;
  }
  return buf;
}

// Makes room for a completed sub-buffer's bytes in the file's size.
void account_produced(rchan_buf* buf, size_t bytes) {
  if (buf->dentry)
    i_size_write(buf->dentry->d_inode, buf->dentry->d_inode->i_size + static_cast<s64>(bytes));
  else
    buf->early_bytes += bytes;
}

struct file_install {
  rchan_buf* buf;
  dentry* d;
};

void install_buf_file(void* info) {
  auto* fi = static_cast<file_install*>(info);
  fi->buf->dentry = fi->d;
  i_size_write(fi->d->d_inode, static_cast<s64>(fi->buf->early_bytes));
}

}  // namespace

int relay_current_cpu() { return smp_processor_id(); }

void relay_buf_put(rchan_buf* buf) { kref_put(&buf->kref, relay_remove_buf); }

int relay_buf_full(rchan_buf* buf) {
  size_t ready = buf->subbufs_produced - buf->subbufs_consumed;
  return ready >= buf->chan->n_subbufs ? 1 : 0;
}

rchan* relay_open(const char* base_filename, dentry* parent, size_t subbuf_size, size_t n_subbufs,
                  rchan_callbacks* cb, void* private_data) {
  if (!subbuf_size || !n_subbufs) return nullptr;
  if (subbuf_size > 0xffffffffu / n_subbufs) return nullptr;
  auto* chan = static_cast<rchan*>(kzalloc(sizeof(rchan), GFP_KERNEL));
  if (!chan) return nullptr;
  chan->version = RELAY_CHANNEL_VERSION;
  chan->n_subbufs = n_subbufs;
  chan->subbuf_size = subbuf_size;
  chan->alloc_size = (subbuf_size * n_subbufs + PAGE_SIZE - 1) & ~static_cast<size_t>(PAGE_SIZE - 1);
  chan->parent = parent;
  chan->private_data = private_data;
  if (base_filename) {
    chan->has_base_filename = 1;
    strlcpy(chan->base_filename, base_filename, sizeof chan->base_filename);
  }
  setup_callbacks(chan, cb);
  kref_init(&chan->kref);

  mutex_lock(&relay_channels_mutex);
  int cpu;
  for_each_online_cpu(cpu) {
    rchan_buf* buf = relay_open_buf(chan, static_cast<u32>(cpu));
    if (!buf) goto free_bufs;
    chan->buf[cpu] = buf;
  }
  list_add(&chan->list, &relay_channels);
  mutex_unlock(&relay_channels_mutex);
  return chan;

free_bufs:
  // A global channel shares one buffer: close it once.
  for (u32 i = 0; i < RELAY_NR_CPUS; ++i) {
    rchan_buf* buf = chan->buf[i];
    if (!buf || (i && buf == chan->buf[0])) continue;
    relay_close_buf(buf);
  }
  kref_put(&chan->kref, relay_destroy_channel);
  mutex_unlock(&relay_channels_mutex);
  return nullptr;
}

size_t relay_switch_subbuf(rchan_buf* buf, size_t length) {
  rchan* chan = buf->chan;
  if (length > chan->subbuf_size) {
    chan->last_toobig = length;
    return 0;
  }
  if (buf->offset != chan->subbuf_size + 1) {
    buf->prev_padding = chan->subbuf_size - buf->offset;
    size_t old_index = buf->subbufs_produced % chan->n_subbufs;
    buf->padding[old_index] = buf->prev_padding;
    buf->subbufs_produced++;
    account_produced(buf, chan->subbuf_size - buf->padding[old_index]);
    smp_mb();
    if (waitqueue_active(&buf->read_wait)) mod_timer(&buf->timer, jiffies + 1);
  }
  void* old = buf->data;
  size_t new_index = buf->subbufs_produced % chan->n_subbufs;
  void* next = static_cast<char*>(buf->start) + new_index * chan->subbuf_size;
  buf->offset = 0;
  if (!chan->cb->subbuf_start(buf, next, old, buf->prev_padding)) {
    buf->offset = chan->subbuf_size + 1;
    return 0;
  }
  buf->data = next;
  buf->padding[new_index] = 0;
  if (buf->offset + length > chan->subbuf_size) {
    chan->last_toobig = length;
    return 0;
  }
  return length;
}

void relay_subbufs_consumed(rchan* chan, u32 cpu, size_t subbufs_consumed) {
  if (!chan || cpu >= RELAY_NR_CPUS || !chan->buf[cpu] || subbufs_consumed > chan->n_subbufs) return;
  rchan_buf* buf = chan->buf[cpu];
  if (buf->subbufs_consumed + subbufs_consumed > buf->subbufs_produced)
    buf->subbufs_consumed = buf->subbufs_produced;
  else
    buf->subbufs_consumed += subbufs_consumed;
}

void relay_reset(rchan* chan) {
  if (!chan) return;
  if (chan->is_global && chan->buf[0]) {
    __relay_reset(chan->buf[0], false);
    return;
  }
  mutex_lock(&relay_channels_mutex);
  int cpu;
  for_each_online_cpu(cpu) {
    if (chan->buf[cpu]) __relay_reset(chan->buf[cpu], false);
  }
  mutex_unlock(&relay_channels_mutex);
}

void relay_flush(rchan* chan) {
  if (!chan) return;
  if (chan->is_global && chan->buf[0]) {
    relay_switch_subbuf(chan->buf[0], 0);
    return;
  }
  mutex_lock(&relay_channels_mutex);
  int cpu;
  for_each_online_cpu(cpu) {
    if (chan->buf[cpu]) relay_switch_subbuf(chan->buf[cpu], 0);
  }
  mutex_unlock(&relay_channels_mutex);
}

void relay_close(rchan* chan) {
  if (!chan) return;
  mutex_lock(&relay_channels_mutex);
  if (chan->is_global && chan->buf[0]) {
    relay_close_buf(chan->buf[0]);
  } else {
    for (u32 cpu = 0; cpu < RELAY_NR_CPUS; ++cpu)
      if (chan->buf[cpu]) relay_close_buf(chan->buf[cpu]);
  }
  if (chan->last_toobig)
    printk(KERN_WARNING "relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
           static_cast<ssize_t>(chan->last_toobig), static_cast<ssize_t>(chan->subbuf_size));
  list_del(&chan->list);
  kref_put(&chan->kref, relay_destroy_channel);
  mutex_unlock(&relay_channels_mutex);
}

int relay_late_setup_files(rchan* chan, const char* base_filename, dentry* parent) {
  if (!chan || !base_filename) return -EINVAL;
  char name[RELAY_NAME_MAX + 1];
  strlcpy(name, base_filename, sizeof name);
  int err = 0;
  mutex_lock(&relay_channels_mutex);
  if (chan->has_base_filename) {
    mutex_unlock(&relay_channels_mutex);
    return -EEXIST;
  }
  chan->has_base_filename = 1;
  chan->parent = parent;
  strlcpy(chan->base_filename, name, sizeof chan->base_filename);
  int cpu;
  for_each_online_cpu(cpu) {
    rchan_buf* buf = chan->buf[cpu];
    if (!buf) {
      static bool warned;
      if (!warned) {
        warned = true;
        printk(KERN_ERR "CPU has no buffer!\n");
      }
      err = -EINVAL;
      break;
    }
    file_install fi = {buf, relay_create_buf_file(chan, buf, static_cast<u32>(cpu))};
    if (!fi.d) {
      err = -EINVAL;
      break;
    }
    // The buffer's size is its own CPU's to change: install there.
    if (cpu == smp_processor_id()) {
      u32 flags = arch_local_irq_save();
      install_buf_file(&fi);
      arch_local_irq_restore(flags);
    } else {
      err = smp_call_function_single(cpu, install_buf_file, &fi, 1);
      if (err) break;
    }
  }
  mutex_unlock(&relay_channels_mutex);
  return err;
}

int relay_init() { return 0; }
early_initcall(relay_init);

EXPORT_SYMBOL(relay_open);
EXPORT_SYMBOL(relay_close);
EXPORT_SYMBOL(relay_reset);
EXPORT_SYMBOL(relay_flush);
EXPORT_SYMBOL(relay_late_setup_files);
EXPORT_SYMBOL(relay_switch_subbuf);
EXPORT_SYMBOL(relay_subbufs_consumed);
EXPORT_SYMBOL(relay_buf_full);
EXPORT_SYMBOL(relay_file_operations);

}  // namespace zelvo
