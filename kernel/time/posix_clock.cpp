// Dynamic POSIX clocks: the character-device side (open, release and the
// forwarded file operations) and the clock operations for the ids that
// name an open clock descriptor. Every operation holds the clock's rwsem
// for reading and refuses a clock whose driver has unregistered it.
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/poll.h>
#include <zelvo/posix-clock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

void delete_clock(kref* kref) {
  posix_clock* clk = container_of(kref, posix_clock, kref);
  if (clk->release) clk->release(clk);
}

// The file's clock with its rwsem read-held, or null when it is a zombie.
posix_clock* get_posix_clock(file* fp) {
  auto* clk = static_cast<posix_clock*>(fp->private_data);
  down_read(&clk->rwsem);
  if (!clk->zombie) return clk;
  up_read(&clk->rwsem);
  return nullptr;
}

void put_posix_clock(posix_clock* clk) { up_read(&clk->rwsem); }

ssize_t posix_clock_read(file* fp, u32 buf, size_t count, s64*) {
  posix_clock* clk = get_posix_clock(fp);
  if (!clk) return -ENODEV;
  ssize_t err = clk->ops.read ? clk->ops.read(clk, fp->f_flags, buf, count) : -EINVAL;
  put_posix_clock(clk);
  return err;
}

// An unregistered clock reports an error condition and a hang-up, like a
// device that went away.
u32 posix_clock_poll(file* fp, poll_table* wait) {
  posix_clock* clk = get_posix_clock(fp);
  if (!clk) return POLLERR | POLLHUP;
  u32 result = clk->ops.poll ? clk->ops.poll(clk, fp, wait) : 0;
  put_posix_clock(clk);
  return result;
}

int posix_clock_fasync(int fd, file* fp, int on) {
  posix_clock* clk = get_posix_clock(fp);
  if (!clk) return -ENODEV;
  int err = clk->ops.fasync ? clk->ops.fasync(clk, fd, fp, on) : 0;
  put_posix_clock(clk);
  return err;
}

int posix_clock_mmap(file* fp, vm_area_struct* vma) {
  posix_clock* clk = get_posix_clock(fp);
  if (!clk) return -ENODEV;
  int err = clk->ops.mmap ? clk->ops.mmap(clk, vma) : -ENODEV;
  put_posix_clock(clk);
  return err;
}

s32 posix_clock_ioctl(file* fp, u32 cmd, u32 arg) {
  posix_clock* clk = get_posix_clock(fp);
  if (!clk) return -ENODEV;
  s32 err = clk->ops.ioctl ? clk->ops.ioctl(clk, cmd, arg) : -ENOTTY;
  put_posix_clock(clk);
  return err;
}

int posix_clock_open(inode* ino, file* fp) {
  posix_clock* clk = container_of(ino->i_cdev, posix_clock, cdev);
  down_read(&clk->rwsem);
  int err = clk->zombie ? -ENODEV : 0;
  if (!err && clk->ops.open) err = clk->ops.open(clk, fp->f_mode);
  if (!err) {
    kref_get(&clk->kref);
    fp->private_data = clk;
  }
  up_read(&clk->rwsem);
  return err;
}

int posix_clock_release(inode*, file* fp) {
  auto* clk = static_cast<posix_clock*>(fp->private_data);
  int err = clk->ops.release ? clk->ops.release(clk) : 0;
  kref_put(&clk->kref, delete_clock);
  fp->private_data = nullptr;
  return err;
}

s64 posix_clock_no_llseek(file*, s64, int) { return -ESPIPE; }

const file_operations posix_clock_file_operations = {
    .llseek = posix_clock_no_llseek,
    .read = posix_clock_read,
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .mmap = posix_clock_mmap,
    .open = posix_clock_open,
    .release = posix_clock_release,
    .fasync = posix_clock_fasync,
};

// ---- Clock ids of descriptors ----------------------------------------------------

struct posix_clock_desc {
  file* fp;
  posix_clock* clk;
};

int get_clock_desc(s32 id, posix_clock_desc* cd) {
  file* fp = fget(static_cast<u32>(CPUCLOCK_PID(id)));
  if (!fp) return -EINVAL;
  if (fp->f_op->open != posix_clock_open || !fp->private_data) {
    fput(fp);
    return -EINVAL;
  }
  cd->fp = fp;
  cd->clk = get_posix_clock(fp);
  if (!cd->clk) {
    fput(fp);
    return -ENODEV;
  }
  return 0;
}

void put_clock_desc(posix_clock_desc* cd) {
  put_posix_clock(cd->clk);
  fput(cd->fp);
}

// Runs op on the clock of id; setting needs a descriptor open for writing.
template <typename Op> int with_clock(s32 id, bool writes, Op op) {
  posix_clock_desc cd;
  int err = get_clock_desc(id, &cd);
  if (err) return err;
  if (writes && !(cd.fp->f_mode & FM_WRITE)) err = -EACCES;
  else err = op(cd.clk);
  put_clock_desc(&cd);
  return err;
}

int pc_clock_adjtime(s32 id, timex* tx) {
  return with_clock(id, true, [tx](posix_clock* clk) {
    return clk->ops.clock_adjtime ? clk->ops.clock_adjtime(clk, tx) : -EOPNOTSUPP;
  });
}

int pc_clock_gettime(s32 id, timespec* ts) {
  return with_clock(id, false, [ts](posix_clock* clk) {
    return clk->ops.clock_gettime ? clk->ops.clock_gettime(clk, ts) : -EOPNOTSUPP;
  });
}

int pc_clock_getres(s32 id, timespec* ts) {
  return with_clock(id, false, [ts](posix_clock* clk) {
    return clk->ops.clock_getres ? clk->ops.clock_getres(clk, ts) : -EOPNOTSUPP;
  });
}

int pc_clock_settime(s32 id, const timespec* ts) {
  return with_clock(id, true, [ts](posix_clock* clk) {
    return clk->ops.clock_settime ? clk->ops.clock_settime(clk, ts) : -EOPNOTSUPP;
  });
}

int pc_timer_create(k_itimer* kit) {
  return with_clock(kit->it_clock, false, [kit](posix_clock* clk) {
    return clk->ops.timer_create ? clk->ops.timer_create(clk, kit) : -EOPNOTSUPP;
  });
}

int pc_timer_delete(k_itimer* kit) {
  return with_clock(kit->it_clock, false, [kit](posix_clock* clk) {
    return clk->ops.timer_delete ? clk->ops.timer_delete(clk, kit) : -EOPNOTSUPP;
  });
}

void pc_timer_gettime(k_itimer* kit, itimerspec* ts) {
  memset(ts, 0, sizeof *ts);
  with_clock(kit->it_clock, false, [kit, ts](posix_clock* clk) {
    if (clk->ops.timer_gettime) clk->ops.timer_gettime(clk, kit, ts);
    return 0;
  });
}

int pc_timer_settime(k_itimer* kit, int flags, itimerspec* ts, itimerspec* old) {
  return with_clock(kit->it_clock, false, [kit, flags, ts, old](posix_clock* clk) {
    return clk->ops.timer_settime ? clk->ops.timer_settime(clk, kit, flags, ts, old) : -EOPNOTSUPP;
  });
}

}  // namespace

int posix_clock_register(posix_clock* clk, dev_t devid) {
  kref_init(&clk->kref);
  init_rwsem(&clk->rwsem);
  cdev_init(&clk->cdev, &posix_clock_file_operations);
  clk->cdev.owner = clk->ops.owner;
  return cdev_add(&clk->cdev, devid, 1);
}

void posix_clock_unregister(posix_clock* clk) {
  cdev_del(&clk->cdev);
  down_write(&clk->rwsem);
  clk->zombie = true;
  up_write(&clk->rwsem);
  kref_put(&clk->kref, delete_clock);
}

const k_clock clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .timer_create = pc_timer_create,
    .nsleep = nullptr,
    .nsleep_restart = nullptr,
    .timer_set = pc_timer_settime,
    .timer_del = pc_timer_delete,
    .timer_get = pc_timer_gettime,
};

}  // namespace zelvo
