// /dev/random and /dev/urandom: reads from the blocking and non-blocking
// pools, writes that stir both output pools, the entropy ioctls, and the
// tunables and identifiers under /proc/sys/kernel/random.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/poll.h>
#include <zelvo/random.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/sysctl.h>
#include <zelvo/wait.h>

#include "random_internal.h"

namespace zelvo {

namespace {

constexpr size_t MAX_RANDOM_READ = 512;
constexpr u32 WRITE_CHUNK = 64;

ssize_t random_read(file* f, u32 buf, size_t nbytes, s64*) {
  if (!nbytes) return 0;
  if (nbytes > MAX_RANDOM_READ) nbytes = MAX_RANDOM_READ;
  DEBUG_ENT("reading %zu bits\n", nbytes * 8);
  for (;;) {
    ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
    DEBUG_ENT("read got %zd bits (%zd still needed)\n", n * 8, (static_cast<ssize_t>(nbytes) - n) * 8);
    if (n) return n;
    if (f->f_flags & O_NONBLOCK) return -EAGAIN;
    DEBUG_ENT("sleeping?\n");
    wait_event_interruptible(&random_read_wait,
                             [] { return entropy_count(&input_pool) >= random_read_wakeup_thresh; });
    DEBUG_ENT("awake\n");
    if (signal_pending(get_current())) return -ERESTARTSYS;
  }
}

ssize_t urandom_read(file*, u32 buf, size_t nbytes, s64*) {
  return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

u32 random_poll(file* f, poll_table* wait) {
  poll_wait(f, &random_read_wait, wait);
  poll_wait(f, &random_write_wait, wait);
  u32 mask = 0;
  if (entropy_count(&input_pool) >= random_read_wakeup_thresh) mask |= POLLIN | POLLRDNORM;
  if (entropy_count(&input_pool) < random_write_wakeup_thresh) mask |= POLLOUT | POLLWRNORM;
  return mask;
}

// Mixes user bytes into the pool without crediting them; 0 or -EFAULT.
int write_pool(entropy_pool* r, u32 buf, size_t count) {
  u32 chunk[WRITE_CHUNK / 4];
  while (count > 0) {
    u32 bytes = count < WRITE_CHUNK ? static_cast<u32>(count) : WRITE_CHUNK;
    if (copy_from_user(chunk, buf, bytes)) return -EFAULT;
    count -= bytes;
    buf += bytes;
    mix_pool_bytes(r, chunk, static_cast<int>(bytes));
    _cond_resched();
  }
  return 0;
}

ssize_t random_write(file*, u32 buf, size_t count, s64*) {
  int ret = write_pool(&blocking_pool, buf, count);
  if (ret) return ret;
  ret = write_pool(&nonblocking_pool, buf, count);
  if (ret) return ret;
  return static_cast<ssize_t>(count);
}

s32 random_ioctl(file*, u32 cmd, u32 arg) {
  s32 ent_count, size;
  switch (cmd) {
    case RNDGETENTCNT:
      if (put_user(entropy_count(&input_pool), arg)) return -EFAULT;
      return 0;
    case RNDADDTOENTCNT:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      if (get_user(ent_count, arg)) return -EFAULT;
      credit_entropy_bits(&input_pool, ent_count);
      return 0;
    case RNDADDENTROPY: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      if (get_user(ent_count, arg)) return -EFAULT;
      if (ent_count < 0) return -EINVAL;
      if (get_user(size, arg + 4)) return -EFAULT;
      int ret = write_pool(&input_pool, arg + 8, static_cast<u32>(size));
      if (ret) return ret;
      credit_entropy_bits(&input_pool, ent_count);
      return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      rand_initialize();
      return 0;
    default:
      return -EINVAL;
  }
}

int random_fasync(int fd, file* f, int on) { return fasync_helper(fd, f, on, &random_fasync_list); }

// ---- /proc/sys/kernel/random -------------------------------------------------

int sysctl_poolsize = 128 * 32;
int min_read_thresh = 8, min_write_thresh = 0;
int max_read_thresh = 128 * 32, max_write_thresh = 128 * 32;
u8 sysctl_bootid[16];
spinlock bootid_spinlock;

// boot_id is made on its first read and kept; uuid is new on every read.
int proc_do_uuid(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  u8 tmp_uuid[16];
  auto* uuid = static_cast<u8*>(table->data);
  if (!uuid) {
    uuid = tmp_uuid;
    generate_random_uuid(uuid);
  } else {
    spin_lock(&bootid_spinlock);
    if (!uuid[8]) generate_random_uuid(uuid);
    spin_unlock(&bootid_spinlock);
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%pU", uuid);
  ctl_table fake = *table;
  fake.data = buf;
  fake.maxlen = sizeof buf;
  return proc_dostring(&fake, write, buffer, lenp, ppos);
}

ctl_table random_table[] = {
    {"poolsize", &sysctl_poolsize, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"entropy_avail", &input_pool.entropy_bits, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"read_wakeup_threshold", &random_read_wakeup_thresh, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &min_read_thresh, &max_read_thresh},
    {"write_wakeup_threshold", &random_write_wakeup_thresh, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
     nullptr, &min_write_thresh, &max_write_thresh},
    {"boot_id", sysctl_bootid, 16, 0444, nullptr, proc_do_uuid, nullptr, nullptr, nullptr},
    {"uuid", nullptr, 16, 0444, nullptr, proc_do_uuid, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

const file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

const file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

ctl_table_header* random_sysctl_init() { return register_sysctl("kernel/random", random_table); }

namespace {
int random_sysctl_initcall() { return random_sysctl_init() ? 0 : -ENOMEM; }
device_initcall(random_sysctl_initcall);
}  // namespace

}  // namespace zelvo
