// Loop devices: a per-device worker turns each bio into reads and writes of
// the backing file, optionally through a transformation of the data.
// Binding, status and unbinding come through the device's ioctls.
#include "loop.h"

#include <asm/uaccess.h>
#include <zelvo/block_dev.h>
#include <zelvo/capability.h>
#include <zelvo/completion.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched_calls.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

#include "loop_internal.h"

namespace zelvo {

// From read_write.h and binfmts.h, whose READ and WRITE collide with the
// bio flags.
ssize_t __kernel_write(file* f, const char* buf, size_t count, s64* pos);
ssize_t __kernel_writev(file* f, const iovec* iov, u32 nr_segs, s64* ppos);
ssize_t __kernel_readv(file* f, const iovec* iov, u32 nr_segs, s64* ppos);
int kernel_read(file* f, s64 offset, char* addr, u32 count);

namespace {

int transfer_none(loop_dev*, int cmd, u8* raw, u8* loop, u32 size, u64) {
  if (cmd == LO_READ) memcpy(loop, raw, size);
  else memcpy(raw, loop, size);
  cond_resched();
  return 0;
}

int transfer_xor(loop_dev* lo, int cmd, u8* raw, u8* loop, u32 size, u64) {
  const u8* in = cmd == LO_READ ? raw : loop;
  u8* out = cmd == LO_READ ? loop : raw;
  const u8* key = lo->lo_encrypt_key;
  u32 keysize = static_cast<u32>(lo->lo_encrypt_key_size);
  for (u32 i = 0; i < size; i++) out[i] = in[i] ^ key[(i & 511) % keysize];
  cond_resched();
  return 0;
}

int xor_init(loop_dev*, const loop_status64* info) { return info->lo_encrypt_key_size ? 0 : -EINVAL; }

loop_transfer_ops none_funcs = {.number = LO_CRYPT_NONE, .transfer = transfer_none, .init = nullptr,
                                .release = nullptr, .ioctl = nullptr, .owner = nullptr};
loop_transfer_ops xor_funcs = {.number = LO_CRYPT_XOR, .transfer = transfer_xor, .init = xor_init,
                               .release = nullptr, .ioctl = nullptr, .owner = nullptr};
loop_transfer_ops* xfer_funcs[MAX_LO_CRYPT] = {&none_funcs, &xor_funcs};

// Bytes of the backing file past the offset, capped at the size limit, in
// 512-byte sectors.
u64 get_size(s64 offset, s64 sizelimit, file* f) {
  s64 loopsize = i_size_read(f->f_mapping->host);
  if (offset > 0) loopsize -= offset;
  if (loopsize < 0) return 0;
  if (sizelimit > 0 && sizelimit < loopsize) loopsize = sizelimit;
  return static_cast<u64>(loopsize) >> 9;
}

int figure_loop_size(loop_dev* lo, s64 offset, s64 sizelimit) {
  u64 size = get_size(offset, sizelimit, lo->lo_backing_file);
  lo->lo_offset = offset;
  lo->lo_sizelimit = sizelimit;
  set_capacity(lo->lo_disk, size);
  bd_set_size(lo->lo_device, static_cast<s64>(size << 9));
  kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
  return 0;
}

bool uses_copy(loop_dev* lo) { return lo->transfer == transfer_none; }

// Writes one segment at pos, transformed through a bounce page unless the
// device copies plainly.
int lo_send_segment(loop_dev* lo, u8* data, u32 len, s64 pos, u8* bounce) {
  const u8* out = data;
  if (!uses_copy(lo)) {
    int ret = lo->transfer(lo, LO_WRITE, bounce, data, len, static_cast<u64>(pos) >> 9);
    if (ret) {
      printk(KERN_ERR "loop: Transfer error at byte offset %llu, length %i.\n", static_cast<unsigned long long>(pos),
             static_cast<int>(len));
      return ret > 0 ? -EIO : ret;
    }
    out = bounce;
  }
  s64 at = pos;
  ssize_t bw = __kernel_write(lo->lo_backing_file, reinterpret_cast<const char*>(out), len, &at);
  if (bw == static_cast<ssize_t>(len)) return 0;
  printk(KERN_ERR "loop: Write error at byte offset %llu, length %i.\n", static_cast<unsigned long long>(pos),
         static_cast<int>(len));
  return bw >= 0 ? -EIO : static_cast<int>(bw);
}

// The bio's segments as kernel I/O vectors: on the stack when there are
// few, else allocated (null when that fails).
struct bio_iovecs {
  static constexpr u32 ON_STACK = 16;
  iovec on_stack[ON_STACK];
  iovec* iov;
  u32 nr;
  u32 len = 0;
  explicit bio_iovecs(bio* b) : nr(b->bi_vcnt - b->bi_idx) {
    iov = nr <= ON_STACK ? on_stack : static_cast<iovec*>(kmalloc(nr * sizeof(iovec), GFP_NOIO));
    for (u32 i = 0; iov && i < nr; ++i) {
      biovec* bv = &b->bi_io_vec[b->bi_idx + i];
      iov[i] = {__user_copy_kaddr(static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset), bv->bv_len};
      len += bv->bv_len;
    }
  }
  ~bio_iovecs() {
    if (iov != on_stack) kfree(iov);
  }
  bio_iovecs(const bio_iovecs&) = delete;
  bio_iovecs& operator=(const bio_iovecs&) = delete;
};

// A plain copy to a file written through its asynchronous operation goes
// as one write of all the bio's segments: the file's per-write work is
// paid once per bio instead of once per page. -EINVAL when the file
// takes no such write.
int lo_send_whole(loop_dev* lo, bio* b, s64 pos) {
  bio_iovecs v(b);
  if (!v.iov) return -ENOMEM;
  u32 len = v.len;
  s64 at = pos;
  ssize_t bw = __kernel_writev(lo->lo_backing_file, v.iov, v.nr, &at);
  if (bw == static_cast<ssize_t>(len)) return 0;
  if (bw == -EINVAL) return -EINVAL;
  printk(KERN_ERR "loop: Write error at byte offset %llu, length %i.\n", static_cast<unsigned long long>(pos),
         static_cast<int>(len));
  return bw >= 0 ? -EIO : static_cast<int>(bw);
}

int lo_send(loop_dev* lo, bio* b, s64 pos) {
  if (uses_copy(lo) && b->bi_idx < b->bi_vcnt) {
    int ret = lo_send_whole(lo, b, pos);
    if (ret != -EINVAL) return ret;
  }
  u8* bounce = nullptr;
  if (!uses_copy(lo)) {
    bounce = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_NOIO));
    if (!bounce) {
      printk(KERN_ERR "loop: Failed to allocate temporary page for write.\n");
      return -ENOMEM;
    }
  }
  int ret = 0;
  for (u32 i = b->bi_idx; i < b->bi_vcnt && !ret; ++i) {
    biovec* bv = &b->bi_io_vec[i];
    ret = lo_send_segment(lo, static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset, bv->bv_len, pos, bounce);
    pos += bv->bv_len;
    cond_resched();
  }
  kfree(bounce);
  return ret;
}

// Reads one segment from pos; the bytes read (short at the end of the
// backing file) or an error.
int lo_receive_segment(loop_dev* lo, u8* data, u32 len, s64 pos, u8* bounce) {
  if (uses_copy(lo)) return kernel_read(lo->lo_backing_file, pos, reinterpret_cast<char*>(data), len);
  int got = kernel_read(lo->lo_backing_file, pos, reinterpret_cast<char*>(bounce), len);
  if (got <= 0) return got;
  if (lo->transfer(lo, LO_READ, bounce, data, static_cast<u32>(got), static_cast<u64>(pos) >> 9)) {
    printk(KERN_ERR "loop: transfer error block %ld\n", static_cast<long>(pos >> PAGE_SHIFT));
    return -EINVAL;
  }
  return got;
}

// A plain copy from a file read through its asynchronous operation fills
// all the bio's segments in one read, as lo_send_whole writes them: a read
// that falls short at the end of the backing file leaves -EAGAIN for the
// segment-by-segment path, which zeroes the rest. -EINVAL when the file
// takes no such read.
int lo_receive_whole(loop_dev* lo, bio* b, s64 pos) {
  bio_iovecs v(b);
  if (!v.iov) return -ENOMEM;
  s64 at = pos;
  ssize_t got = __kernel_readv(lo->lo_backing_file, v.iov, v.nr, &at);
  if (got == static_cast<ssize_t>(v.len)) return 0;
  return got >= 0 ? -EAGAIN : static_cast<int>(got);
}

// Reads the bio's segments. Reaching the end of the backing file zeroes
// the bio from the first byte that was not read on; what was read before
// stays.
int lo_receive(loop_dev* lo, bio* b, s64 pos) {
  if (uses_copy(lo) && b->bi_idx < b->bi_vcnt) {
    int ret = lo_receive_whole(lo, b, pos);
    if (ret != -EINVAL && ret != -EAGAIN) return ret;
  }
  u8* bounce = nullptr;
  if (!uses_copy(lo) && !(bounce = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_NOIO)))) return -ENOMEM;
  int ret = 0;
  bool at_end = false;
  for (u32 i = b->bi_idx; i < b->bi_vcnt; ++i) {
    biovec* bv = &b->bi_io_vec[i];
    u8* data = static_cast<u8*>(page_address(bv->bv_page)) + bv->bv_offset;
    u32 got = 0;
    if (!at_end) {
      int n = lo_receive_segment(lo, data, bv->bv_len, pos, bounce);
      if (n < 0) {
        ret = n;
        break;
      }
      got = static_cast<u32>(n);
      at_end = got < bv->bv_len;
    }
    memset(data + got, 0, bv->bv_len - got);
    pos += bv->bv_len;
  }
  kfree(bounce);
  return ret;
}

int lo_fsync_backing(loop_dev* lo) {
  int ret = vfs_fsync(lo->lo_backing_file, 0);
  return (ret && ret != -EINVAL) ? -EIO : 0;
}

int do_bio_filebacked(loop_dev* lo, bio* b) {
  s64 pos = (static_cast<s64>(b->bi_sector) << 9) + lo->lo_offset;
  if (!(b->bi_rw & IOF_WRITE)) return lo_receive(lo, b, pos);
  if (b->bi_rw & IOF_FLUSH) {
    int ret = lo_fsync_backing(lo);
    if (ret) return ret;
  }
  if (b->bi_rw & IOF_DISCARD) {
    file* f = lo->lo_backing_file;
    if (!f->f_op->fallocate || lo->lo_encrypt_key_size) return -EOPNOTSUPP;
    int ret = f->f_op->fallocate(f, 3, pos, b->bi_size);
    return (ret && ret != -EINVAL && ret != -EOPNOTSUPP) ? -EIO : ret;
  }
  int ret = lo_send(lo, b, pos);
  if (!ret && (b->bi_rw & IOF_FUA)) ret = lo_fsync_backing(lo);
  return ret;
}

void loop_save_gfp(loop_dev* lo, file* f) {
  address_space* mapping = f->f_mapping;
  lo->old_gfp_mask = mapping_gfp_mask(mapping);
  mapping_set_gfp_mask(mapping, lo->old_gfp_mask & ~(__GFP_IO | __GFP_FS));
}

// A request without a device, served in order with the bios: it replaces
// the backing file (or, without one, only shows that earlier bios are done).
void do_loop_switch(loop_dev* lo, loop_switch_request* p) {
  file* f = p->f;
  if (f) {
    file* old = lo->lo_backing_file;
    mapping_set_gfp_mask(old->f_mapping, lo->old_gfp_mask);
    lo->lo_backing_file = f;
    inode* host = f->f_mapping->host;
    lo->lo_blocksize = S_ISBLK(host->i_mode) ? host->i_bdev->bd_block_size : PAGE_SIZE;
    loop_save_gfp(lo, f);
  }
  complete(&p->wait);
}

void loop_make_request(blkdev_queue* q, bio* b) {
  auto* lo = static_cast<loop_dev*>(q->queuedata);
  bool write = b->bi_rw & IOF_WRITE;
  spin_lock_irq(&lo->lo_lock);
  if (lo->lo_state != Lo_bound || (write && (lo->lo_flags & LO_FLAGS_READ_ONLY))) {
    spin_unlock_irq(&lo->lo_lock);
    bio_endio(b, -EIO);
    return;
  }
  while (q->nr_congestion_on && lo->lo_bio_count >= q->nr_congestion_on) {
    spin_unlock_irq(&lo->lo_lock);
    wait_event(&lo->lo_req_wait, [lo, q] { return __atomic_load_n(&lo->lo_bio_count, __ATOMIC_ACQUIRE) < q->nr_congestion_off; });
    spin_lock_irq(&lo->lo_lock);
  }
  bio_list_add(&lo->lo_bio_list, b);
  lo->lo_bio_count++;
  wake_up(&lo->lo_event);
  spin_unlock_irq(&lo->lo_lock);
}

bio* loop_next_bio(loop_dev* lo) {
  spin_lock_irq(&lo->lo_lock);
  bio* b = bio_list_pop(&lo->lo_bio_list);
  if (b) {
    lo->lo_bio_count--;
    if (lo->lo_bio_count < lo->lo_queue->nr_congestion_off) wake_up(&lo->lo_req_wait);
  }
  spin_unlock_irq(&lo->lo_lock);
  return b;
}

int loop_thread(void* data) {
  auto* lo = static_cast<loop_dev*>(data);
  set_user_nice(get_current(), -20);
  while (!kthread_should_stop() || !bio_list_empty(&lo->lo_bio_list)) {
    wait_event_interruptible(&lo->lo_event,
                             [lo] { return !bio_list_empty(&lo->lo_bio_list) || kthread_should_stop(); });
    bio* b = loop_next_bio(lo);
    if (!b) continue;
    if (!b->bi_bdev) {
      do_loop_switch(lo, static_cast<loop_switch_request*>(b->bi_private));
      bio_put(b);
      continue;
    }
    bio_endio(b, do_bio_filebacked(lo, b));
  }
  return 0;
}

// Queues a switch request and waits until the worker has served it.
void loop_switch(loop_dev* lo, file* f) {
  loop_switch_request w;
  w.f = f;
  init_completion(&w.wait);
  bio* b = bio_alloc(GFP_KERNEL, 0);
  b->bi_bdev = nullptr;
  b->bi_private = &w;
  loop_make_request(lo->lo_queue, b);
  wait_for_completion(&w.wait);
}

}  // namespace

int loop_register_transfer(loop_transfer_ops* funcs) {
  u32 n = static_cast<u32>(funcs->number);
  if (n >= MAX_LO_CRYPT || xfer_funcs[n]) return -EINVAL;
  xfer_funcs[n] = funcs;
  return 0;
}

int loop_unregister_transfer(int number) {
  u32 n = static_cast<u32>(number);
  if (n == 0 || n >= MAX_LO_CRYPT || !xfer_funcs[n]) return -EINVAL;
  loop_transfer_ops* xfer = xfer_funcs[n];
  xfer_funcs[n] = nullptr;
  loop_release_users_of(xfer);
  return 0;
}

namespace loop_internal {

loop_transfer_ops* transfer_of_type(u32 type) { return type < MAX_LO_CRYPT ? xfer_funcs[type] : nullptr; }
loop_transfer_fn copy_transfer() { return transfer_none; }

int release_xfer(loop_dev* lo) {
  loop_transfer_ops* xfer = lo->lo_encryption;
  int err = 0;
  if (xfer) {
    if (xfer->release) err = xfer->release(lo);
    lo->transfer = nullptr;
    lo->lo_encryption = nullptr;
  }
  return err;
}

int init_xfer(loop_dev* lo, loop_transfer_ops* xfer, const loop_status64* i) {
  int err = 0;
  if (xfer) {
    if (xfer->init) err = xfer->init(lo, i);
    if (!err) lo->lo_encryption = xfer;
  }
  return err;
}

int figure_size(loop_dev* lo, s64 offset, s64 sizelimit) { return figure_loop_size(lo, offset, sizelimit); }
u64 backing_size(s64 offset, s64 sizelimit, file* f) { return get_size(offset, sizelimit, f); }

int start_worker(loop_dev* lo) {
  spin_lock_init(&lo->lo_lock);
  lo->lo_bio_list = {};
  lo->lo_bio_count = 0;
  blk_queue_make_request(lo->lo_queue, loop_make_request);
  lo->lo_queue->queuedata = lo;
  task_struct* t = kthread_create(loop_thread, lo, "loop%d", lo->lo_number);
  if (IS_ERR(t)) return static_cast<int>(PTR_ERR(t));
  lo->lo_thread = t;
  spin_lock_irq(&lo->lo_lock);
  lo->lo_state = Lo_bound;
  spin_unlock_irq(&lo->lo_lock);
  wake_up_process(t);
  return 0;
}

void stop_worker(loop_dev* lo) {
  spin_lock_irq(&lo->lo_lock);
  lo->lo_state = Lo_rundown;
  spin_unlock_irq(&lo->lo_lock);
  kthread_stop(lo->lo_thread);
  lo->lo_thread = nullptr;
}

void switch_file(loop_dev* lo, file* f) { loop_switch(lo, f); }
void save_gfp(loop_dev* lo, file* f) { loop_save_gfp(lo, f); }

}  // namespace loop_internal

}  // namespace zelvo
