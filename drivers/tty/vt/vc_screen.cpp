// The screen-dump devices (major 7): vcsN gives the glyph bytes of console
// N, vcsaN the cells with a four-byte header of size and cursor; vcs and
// vcsa follow the foreground console. Pollers learn of screen changes.
#include <asm/uaccess.h>
#include <zelvo/cdev.h>
#include <zelvo/console.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mm.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/poll.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

#include "vt_internal.h"

namespace zelvo {

namespace {

constexpr u32 VCS_MAJOR = 7;
constexpr u32 CON_BUF_SIZE = 4096;
constexpr s32 POLL_PRI_BAND = 5;

device_class* vc_class;

struct vcs_poll_data {
  notifier_block notifier;
  u32 cons_num;
  bool seen_last_update;
  waitqueue_head waitq;
  fasync_struct* fasync;
};

u32 minor_of(file* f) { return MINOR(file_inode(f)->i_rdev); }
bool is_attr(file* f) { return minor_of(f) & 128; }

// The console of the minor; viewed when the minor follows the foreground.
vc_data* vcs_vc(file* f, int* viewed) {
  u32 currcons = minor_of(f) & 127;
  WARN_CONSOLE_UNLOCKED();
  if (currcons == 0) {
    if (viewed) *viewed = 1;
    return vc_cons[fg_console].d;
  }
  if (viewed) *viewed = 0;
  return vc_cons_allocated(currcons - 1) ? vc_cons[currcons - 1].d : nullptr;
}

int vcs_size(file* f) {
  vc_data* vc = vcs_vc(f, nullptr);
  if (!vc) return -ENXIO;
  int size = static_cast<int>(vc->vc_rows * vc->vc_cols);
  if (is_attr(f)) size = 2 * size + 4;
  return size;
}

int vcs_notifier(notifier_block* nb, u32 code, void* _param) {
  if (code != VT_UPDATE) return NOTIFY_DONE;
  vt_notifier_param* param = static_cast<vt_notifier_param*>(_param);
  vcs_poll_data* poll = container_of(nb, vcs_poll_data, notifier);
  u32 currcons = poll->cons_num;
  if (currcons == 0)
    currcons = static_cast<u32>(fg_console);
  else
    currcons--;
  if (currcons != param->vc->vc_num) return NOTIFY_DONE;
  poll->seen_last_update = false;
  wake_up_interruptible(&poll->waitq);
  kill_fasync(&poll->fasync, SIGIO, __SI_POLL | POLL_PRI_BAND);
  return NOTIFY_OK;
}

void vcs_poll_data_free(vcs_poll_data* poll) {
  unregister_vt_notifier(&poll->notifier);
  kfree(poll);
}

vcs_poll_data* vcs_poll_data_get(file* f) {
  vcs_poll_data* poll = static_cast<vcs_poll_data*>(f->private_data);
  if (poll) return poll;
  poll = static_cast<vcs_poll_data*>(kzalloc(sizeof *poll, GFP_KERNEL));
  if (!poll) return nullptr;
  poll->cons_num = minor_of(f) & 127;
  init_waitqueue_head(&poll->waitq);
  poll->notifier.notifier_call = vcs_notifier;
  if (register_vt_notifier(&poll->notifier) != 0) {
    kfree(poll);
    return nullptr;
  }
  spin_lock(&f->f_lock);
  if (!f->private_data) {
    f->private_data = poll;
  } else {
    vcs_poll_data* other = static_cast<vcs_poll_data*>(f->private_data);
    spin_unlock(&f->f_lock);
    vcs_poll_data_free(poll);
    return other;
  }
  spin_unlock(&f->f_lock);
  return poll;
}

// Walks the cells of a console from a cell index on, following rows
// through screen_pos (a display driver may keep its rows apart).
struct cell_walk {
  vc_data* vc;
  int viewed;
  u32 cell, col;
  u16* org;
  cell_walk(vc_data* v, int vw, u32 c)
      : vc(v), viewed(vw), cell(c), col(c % v->vc_cols), org(screen_pos(v, static_cast<int>(c * 2), vw)) {}
  void next() {
    ++cell;
    ++org;
    if (++col == vc->vc_cols) {
      col = 0;
      org = screen_pos(vc, static_cast<int>(cell * 2), viewed);
    }
  }
};

s64 vcs_lseek(file* f, s64 offset, int orig) {
  console_lock();
  int size = vcs_size(f);
  console_unlock();
  if (size < 0) return size;
  switch (orig) {
    case 0:
      break;
    case 1:
      offset += f->f_pos;
      break;
    case 2:
      offset += size;
      break;
    default:
      return -EINVAL;
  }
  if (offset < 0 || offset > size) return -EINVAL;
  f->f_pos = offset;
  return offset;
}

ssize_t vcs_read(file* f, u32 buf, size_t count, s64* ppos) {
  u8* con_buf = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!con_buf) return -ENOMEM;
  s64 pos = *ppos;
  bool attr = is_attr(f);
  ssize_t read = 0;
  ssize_t ret;
  int viewed;
  console_lock();
  vc_data* vc = vcs_vc(f, &viewed);
  ret = -ENXIO;
  if (!vc) goto unlock_out;
  ret = -EINVAL;
  if (pos < 0) goto unlock_out;
  {
    vcs_poll_data* poll = static_cast<vcs_poll_data*>(f->private_data);
    if (count && poll) poll->seen_last_update = true;
  }
  ret = 0;
  while (count) {
    int size = vcs_size(f);
    if (size < 0) {
      if (read) break;
      ret = size;
      goto unlock_out;
    }
    vc = vcs_vc(f, &viewed);
    if (pos >= size) break;
    if (count > static_cast<size_t>(size - pos)) count = static_cast<size_t>(size - pos);
    u32 this_round = count > CON_BUF_SIZE ? CON_BUF_SIZE : static_cast<u32>(count);
    u32 p = static_cast<u32>(pos);
    u8* con_buf0 = con_buf;
    u32 orig_count = this_round;
    if (!attr) {
      cell_walk w(vc, viewed, p);
      for (u32 i = 0; i < this_round; ++i, w.next()) *con_buf0++ = static_cast<u8>(vcs_scr_readw(vc, w.org) & 0xff);
    } else {
      u32 left = this_round;
      if (p < 4) {
        u8 header[4];
        header[0] = static_cast<u8>(vc->vc_rows);
        header[1] = static_cast<u8>(vc->vc_cols);
        getconsxy(vc, header + 2);
        while (p < 4 && left) {
          --left;
          *con_buf0++ = header[p++];
        }
      }
      if (left) {
        p -= 4;
        cell_walk w(vc, viewed, p / 2);
        if (p & 1) {
          // Start at the attribute byte of a cell.
          *con_buf0++ = static_cast<u8>(vcs_scr_readw(vc, w.org) >> 8);
          left--;
          w.next();
        }
        for (; left > 1; left -= 2, w.next()) {
          u16 cw = vcs_scr_readw(vc, w.org);
          *con_buf0++ = static_cast<u8>(cw & 0xff);
          *con_buf0++ = static_cast<u8>(cw >> 8);
        }
        if (left) *con_buf0++ = static_cast<u8>(vcs_scr_readw(vc, w.org) & 0xff);
      }
    }
    console_unlock();
    u32 missing = copy_to_user(buf, con_buf, orig_count);
    console_lock();
    if (missing) {
      read += orig_count - missing;
      ret = -EFAULT;
      break;
    }
    buf += orig_count;
    pos += orig_count;
    read += orig_count;
    count -= orig_count;
  }
  *ppos += read;
  if (read) ret = read;
unlock_out:
  console_unlock();
  kfree(con_buf);
  return ret;
}

ssize_t vcs_write(file* f, u32 buf, size_t count, s64* ppos) {
  u8* con_buf = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!con_buf) return -ENOMEM;
  s64 pos = *ppos;
  bool attr = is_attr(f);
  ssize_t written = 0;
  ssize_t ret;
  int viewed;
  console_lock();
  vc_data* vc = vcs_vc(f, &viewed);
  int size = vcs_size(f);
  ret = -ENXIO;
  if (!vc) goto unlock_out;
  ret = -EINVAL;
  if (pos < 0 || pos > size) goto unlock_out;
  if (count > static_cast<size_t>(size - pos)) count = static_cast<size_t>(size - pos);
  ret = 0;
  while (count) {
    u32 this_round = count > CON_BUF_SIZE ? CON_BUF_SIZE : static_cast<u32>(count);
    console_unlock();
    u32 missing = copy_from_user(con_buf, buf, this_round);
    console_lock();
    if (missing) {
      this_round -= missing;
      if (!this_round) {
        if (!written) ret = -EFAULT;
        break;
      }
    }
    size = vcs_size(f);
    if (size < 0) {
      if (written) break;
      ret = size;
      goto unlock_out;
    }
    vc = vcs_vc(f, &viewed);
    if (pos >= size) break;
    if (this_round > static_cast<u32>(size - pos)) this_round = static_cast<u32>(size - pos);
    u32 p = static_cast<u32>(pos);
    u32 orig_count = this_round;
    u8* con_buf0 = con_buf;
    u16* first = nullptr;
    u16* last = nullptr;
    auto store = [&](cell_walk& w, u16 value) {
      vcs_scr_writew(vc, value, w.org);
      if (!first) first = w.org;
      last = w.org;
      w.next();
    };
    if (!attr) {
      cell_walk w(vc, viewed, p);
      for (; this_round > 0; this_round--) store(w, static_cast<u16>((vcs_scr_readw(vc, w.org) & 0xff00) | *con_buf0++));
    } else {
      if (p < 4) {
        u8 header[4];
        getconsxy(vc, header + 2);
        while (p < 4 && this_round > 0) {
          this_round--;
          header[p++] = *con_buf0++;
        }
        if (!viewed) putconsxy(vc, header + 2);
      }
      if (this_round) {
        p -= 4;
        cell_walk w(vc, viewed, p / 2);
        if (p & 1) {
          // A first odd byte is an attribute.
          store(w, static_cast<u16>((vcs_scr_readw(vc, w.org) & 0xff) | (*con_buf0++ << 8)));
          this_round--;
        }
        for (; this_round > 1; this_round -= 2, con_buf0 += 2) store(w, static_cast<u16>(con_buf0[0] | (con_buf0[1] << 8)));
        if (this_round) store(w, static_cast<u16>((vcs_scr_readw(vc, w.org) & 0xff00) | *con_buf0));
      }
    }
    count -= orig_count;
    written += orig_count;
    buf += orig_count;
    pos += orig_count;
    if (first && last >= first) update_region(vc, vc_addr(first), static_cast<int>(last - first + 1));
  }
  *ppos += written;
  ret = written;
  if (written) vcs_scr_updated(vc);
unlock_out:
  console_unlock();
  kfree(con_buf);
  return ret;
}

u32 vcs_poll(file* f, poll_table* wait) {
  vcs_poll_data* poll = vcs_poll_data_get(f);
  u32 ret = DEFAULT_POLLMASK | POLLERR | POLLPRI;
  if (poll) {
    poll_wait(f, &poll->waitq, wait);
    if (poll->seen_last_update) ret = DEFAULT_POLLMASK;
  }
  return ret;
}

int vcs_fasync(int fd, file* f, int on) {
  vcs_poll_data* poll = static_cast<vcs_poll_data*>(f->private_data);
  if (!poll) {
    if (!on) return 0;
    poll = vcs_poll_data_get(f);
    if (!poll) return -ENOMEM;
  }
  return fasync_helper(fd, f, on, &poll->fasync);
}

int vcs_open(inode* ino, file*) {
  u32 currcons = MINOR(ino->i_rdev) & 127;
  int ret = 0;
  console_lock();
  if (currcons && !vc_cons_allocated(currcons - 1)) ret = -ENXIO;
  console_unlock();
  return ret;
}

int vcs_release(inode*, file* f) {
  vcs_poll_data* poll = static_cast<vcs_poll_data*>(f->private_data);
  if (poll) vcs_poll_data_free(poll);
  return 0;
}

file_operations vcs_fops_init() {
  file_operations ops = {};
  ops.llseek = vcs_lseek;
  ops.read = vcs_read;
  ops.write = vcs_write;
  ops.poll = vcs_poll;
  ops.fasync = vcs_fasync;
  ops.open = vcs_open;
  ops.release = vcs_release;
  return ops;
}

}  // namespace

const file_operations vcs_fops = vcs_fops_init();

void vcs_make_sysfs(int index) {
  if (!vc_class) return;
  u32 i = static_cast<u32>(index);
  device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, i + 1), nullptr, "vcs%u", i + 1);
  device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, i + 129), nullptr, "vcsa%u", i + 1);
}

void vcs_remove_sysfs(int index) {
  if (!vc_class) return;
  u32 i = static_cast<u32>(index);
  device_destroy(vc_class, MKDEV(VCS_MAJOR, i + 1));
  device_destroy(vc_class, MKDEV(VCS_MAJOR, i + 129));
}

void vcs_init() {
  if (__register_chrdev(VCS_MAJOR, 0, 256, "vcs", &vcs_fops) < 0) panic("unable to get major %d for vcs device", VCS_MAJOR);
  device_class* cls = class_create(nullptr, "vc");
  vc_class = IS_ERR(cls) ? nullptr : cls;
  if (!vc_class) return;
  device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
  device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa");
  for (int i = 0; i < MAX_NR_CONSOLES; i++)
    if (vc_cons[i].d) vcs_make_sysfs(i);
}

}  // namespace zelvo
