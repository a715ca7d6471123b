// Event devices: one node per input device ("input/event<n>"), from which
// programs read time-stamped 16-byte records, to which they write events to
// inject, and on which they query and change the device through ioctls.
// Every open file is a client with its own ring of records.
#include <asm/uaccess.h>
#include <zelvo/cdev.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/read_write.h>
#include <zelvo/init.h>
#include <zelvo/input.h>
#include <zelvo/input_ff.h>
#include <zelvo/input_mt.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/wait.h>

#include "input_internal.h"
#include "evdev.h"

namespace zelvo {

namespace {

constexpr int EVDEV_MINOR_BASE = 64;
constexpr u32 EVDEV_MINORS = 32;
constexpr u32 EVDEV_MIN_BUFFER_SIZE = 64;
constexpr u32 EVDEV_BUF_PACKETS = 8;
constexpr int EV_VERSION = 0x010001;

constexpr int CLOCK_REALTIME_ID = 0, CLOCK_MONOTONIC_ID = 1;

struct evdev_client;

struct evdev {
  int open;
  input_handle handle;
  waitqueue_head wait;
  evdev_client* grab;
  list_head client_list;
  spinlock client_lock;  // guards changes of client_list
  mutex mtx;
  device dev;
  cdev cdev;
  bool exist;
};

struct evdev_client {
  u32 head;
  u32 tail;
  u32 packet_head;  // records before it form complete packets
  spinlock buffer_lock;
  fasync_struct* fasync;
  evdev* ev;
  list_head node;
  int clkid;
  u32 bufsize;
  event_record buffer[];
};

// Under the client's buffer lock.
void pass_event(evdev_client* client, const event_record* event) {
  u32 mask = client->bufsize - 1;
  client->buffer[client->head++] = *event;
  client->head &= mask;
  if (client->head == client->tail) {
    // The ring is full: the unread records give way to one marker, and
    // nothing can be read until the next complete packet.
    client->tail = (client->head - 2) & mask;
    client->buffer[client->tail] = {event->sec, event->usec, static_cast<u16>(EV_SYN), static_cast<u16>(SYN_DROPPED),
                                    0};
    client->packet_head = client->tail;
  }
  if (event->type == EV_SYN && event->code == SYN_REPORT) {
    client->packet_head = client->head;
    kill_fasync(&client->fasync, SIGIO, POLL_IN);
  }
}

void evdev_pass_values(evdev_client* client, const event_value* vals, u32 count, ktime_t mono, ktime_t real) {
  evdev* ev = client->ev;
  ktime_t t = client->clkid == CLOCK_MONOTONIC_ID ? mono : real;
  event_record event = {t.sec, t.nsec / 1000, 0, 0, 0};
  bool wakeup = false;
  spin_lock(&client->buffer_lock);
  for (const event_value* v = vals; v != vals + count; ++v) {
    event.type = v->type;
    event.code = v->code;
    event.value = v->value;
    pass_event(client, &event);
    if (v->type == EV_SYN && v->code == SYN_REPORT) wakeup = true;
  }
  spin_unlock(&client->buffer_lock);
  if (wakeup) wake_up_interruptible(&ev->wait);
}

// The handler's events operation, under the device's event lock: one time
// stamp for the whole batch.
void evdev_events(input_handle* handle, const event_value* vals, u32 count) {
  evdev* ev = static_cast<evdev*>(handle->priv);
  ktime_t mono = ktime_get();
  ktime_t real = ktime_sub(mono, ktime_get_monotonic_offset());
  rcu_read_lock();
  evdev_client* client = __atomic_load_n(&ev->grab, __ATOMIC_ACQUIRE);
  if (client) {
    evdev_pass_values(client, vals, count, mono, real);
  } else {
    list_for_each_entry_rcu(client, &ev->client_list, node) evdev_pass_values(client, vals, count, mono, real);
  }
  rcu_read_unlock();
}

void evdev_event(input_handle* handle, u32 type, u32 code, int value) {
  event_value v = {static_cast<u16>(type), static_cast<u16>(code), value};
  evdev_events(handle, &v, 1);
}

int evdev_fasync(int fd, file* f, int on) {
  evdev_client* client = static_cast<evdev_client*>(f->private_data);
  return fasync_helper(fd, f, on, &client->fasync);
}

int evdev_flush(file* f, void*) {
  evdev_client* client = static_cast<evdev_client*>(f->private_data);
  evdev* ev = client->ev;
  if (mutex_lock_interruptible(&ev->mtx)) return -EINTR;
  int retval = ev->exist ? input_flush_device(&ev->handle, f) : -ENODEV;
  mutex_unlock(&ev->mtx);
  return retval;
}

void evdev_free(device* dev) {
  evdev* ev = container_of(dev, evdev, dev);
  put_device(&ev->handle.dev->dev);
  kfree(ev);
}

// Under the evdev's mutex.
int evdev_grab(evdev* ev, evdev_client* client) {
  if (ev->grab) return -EBUSY;
  int error = input_grab_device(&ev->handle);
  if (error) return error;
  __atomic_store_n(&ev->grab, client, __ATOMIC_RELEASE);
  return 0;
}

int evdev_ungrab(evdev* ev, evdev_client* client) {
  if (ev->grab != client) return -EINVAL;
  __atomic_store_n(&ev->grab, nullptr, __ATOMIC_RELEASE);
  synchronize_rcu();
  input_release_device(&ev->handle);
  return 0;
}

void evdev_attach_client(evdev* ev, evdev_client* client) {
  spin_lock(&ev->client_lock);
  list_add_tail_rcu(&client->node, &ev->client_list);
  spin_unlock(&ev->client_lock);
}

void evdev_detach_client(evdev* ev, evdev_client* client) {
  spin_lock(&ev->client_lock);
  list_del_rcu(&client->node);
  spin_unlock(&ev->client_lock);
  synchronize_rcu();
}

int evdev_open_device(evdev* ev) {
  if (mutex_lock_interruptible(&ev->mtx)) return -EINTR;
  int retval = 0;
  if (!ev->exist) {
    retval = -ENODEV;
  } else if (!ev->open++) {
    retval = input_open_device(&ev->handle);
    if (retval) ev->open--;
  }
  mutex_unlock(&ev->mtx);
  return retval;
}

void evdev_close_device(evdev* ev) {
  mutex_lock(&ev->mtx);
  if (ev->exist && !--ev->open) input_close_device(&ev->handle);
  mutex_unlock(&ev->mtx);
}

// Wakes every reader and tells asynchronous ones the device is gone.
void evdev_hangup(evdev* ev) {
  spin_lock(&ev->client_lock);
  evdev_client* client;
  list_for_each_entry(client, &ev->client_list, node) kill_fasync(&client->fasync, SIGIO, POLL_HUP);
  spin_unlock(&ev->client_lock);
  wake_up_interruptible(&ev->wait);
}

int evdev_release(inode*, file* f) {
  evdev_client* client = static_cast<evdev_client*>(f->private_data);
  evdev* ev = client->ev;
  mutex_lock(&ev->mtx);
  evdev_ungrab(ev, client);
  mutex_unlock(&ev->mtx);
  evdev_detach_client(ev, client);
  kfree(client);
  evdev_close_device(ev);
  return 0;
}

u32 evdev_compute_buffer_size(const input_dev* dev) {
  u32 n_events = dev->hint_events_per_packet * EVDEV_BUF_PACKETS;
  if (n_events < EVDEV_MIN_BUFFER_SIZE) n_events = EVDEV_MIN_BUFFER_SIZE;
  u32 size = 1;
  while (size < n_events) size <<= 1;
  return size;
}

int evdev_open(inode* inode, file* f) {
  evdev* ev = container_of(inode->i_cdev, evdev, cdev);
  u32 bufsize = evdev_compute_buffer_size(ev->handle.dev);
  evdev_client* client =
      static_cast<evdev_client*>(kzalloc(sizeof(evdev_client) + bufsize * sizeof(event_record), GFP_KERNEL));
  if (!client) return -ENOMEM;
  client->bufsize = bufsize;
  spin_lock_init(&client->buffer_lock);
  client->ev = ev;
  evdev_attach_client(ev, client);
  int error = evdev_open_device(ev);
  if (error) {
    evdev_detach_client(ev, client);
    kfree(client);
    return error;
  }
  f->private_data = client;
  nonseekable_open(inode, f);
  return 0;
}

ssize_t evdev_write(file* f, u32 buffer, size_t count, s64*) {
  evdev_client* client = static_cast<evdev_client*>(f->private_data);
  evdev* ev = client->ev;
  if (count != 0 && count < sizeof(event_record)) return -EINVAL;
  if (mutex_lock_interruptible(&ev->mtx)) return -EINTR;
  ssize_t retval = 0;
  if (!ev->exist) {
    retval = -ENODEV;
  } else {
    while (static_cast<size_t>(retval) + sizeof(event_record) <= count) {
      event_record event;
      if (input_event_from_user(buffer + static_cast<u32>(retval), &event)) {
        retval = -EFAULT;
        break;
      }
      retval += sizeof(event_record);
      input_inject_event(&ev->handle, event.type, event.code, event.value);
    }
  }
  mutex_unlock(&ev->mtx);
  return retval;
}

bool evdev_fetch_next_event(evdev_client* client, event_record* event) {
  u32 flags = spin_lock_irqsave(&client->buffer_lock);
  bool have_event = client->packet_head != client->tail;
  if (have_event) {
    *event = client->buffer[client->tail++];
    client->tail &= client->bufsize - 1;
  }
  spin_unlock_irqrestore(&client->buffer_lock, flags);
  return have_event;
}

bool evdev_readable(evdev_client* client) {
  return __atomic_load_n(&client->packet_head, __ATOMIC_ACQUIRE) != __atomic_load_n(&client->tail, __ATOMIC_ACQUIRE);
}

bool evdev_exists(evdev* ev) { return __atomic_load_n(&ev->exist, __ATOMIC_ACQUIRE); }

ssize_t evdev_read(file* f, u32 buffer, size_t count, s64*) {
  evdev_client* client = static_cast<evdev_client*>(f->private_data);
  evdev* ev = client->ev;
  if (count != 0 && count < sizeof(event_record)) return -EINVAL;
  size_t read = 0;
  for (;;) {
    if (!evdev_exists(ev)) return -ENODEV;
    if (!evdev_readable(client) && (f->f_flags & O_NONBLOCK)) return -EAGAIN;
    // A read of nothing only reports the state.
    if (count == 0) break;
    event_record event;
    while (read + sizeof(event_record) <= count && evdev_fetch_next_event(client, &event)) {
      if (input_event_to_user(buffer + static_cast<u32>(read), &event)) return -EFAULT;
      read += sizeof(event_record);
    }
    if (read) break;
    if (!(f->f_flags & O_NONBLOCK)) {
      int error = wait_event_interruptible(&ev->wait, [&] { return evdev_readable(client) || !evdev_exists(ev); });
      if (error) return error;
    }
  }
  return static_cast<ssize_t>(read);
}

u32 evdev_poll(file* f, poll_table* wait) {
  evdev_client* client = static_cast<evdev_client*>(f->private_data);
  evdev* ev = client->ev;
  poll_wait(f, &ev->wait, wait);
  u32 mask = evdev_exists(ev) ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
  if (evdev_readable(client)) mask |= POLLIN | POLLRDNORM;
  return mask;
}

// ---- Ioctls ------------------------------------------------------------------------------

// Request numbers: direction in bits 29-31, size in 16-28, group in 8-15.
constexpr u32 IOC_NONE = 1, IOC_READ = 2, IOC_WRITE = 4;
constexpr u32 ioc(u32 dir, u32 nr, u32 size) { return (dir << 29) | (size << 16) | ('E' << 8) | nr; }
constexpr u32 ioc_dir(u32 cmd) { return cmd >> 29; }
constexpr u32 ioc_size(u32 cmd) { return (cmd >> 16) & 0x1fff; }
constexpr u32 ioc_type(u32 cmd) { return (cmd >> 8) & 0xff; }
constexpr u32 ioc_nr(u32 cmd) { return cmd & 0xff; }

constexpr u32 EVIOCGVERSION = ioc(IOC_READ, 0x01, 4);
constexpr u32 EVIOCGID = ioc(IOC_READ, 0x02, 8);
constexpr u32 EVIOCGREP = ioc(IOC_READ, 0x03, 8);
constexpr u32 EVIOCSREP = ioc(IOC_WRITE, 0x03, 8);
constexpr u32 EVIOCGKEYCODE = ioc(IOC_READ, 0x04, 8);
constexpr u32 EVIOCSKEYCODE = ioc(IOC_WRITE, 0x04, 8);
constexpr u32 EVIOCGKEYCODE_V2 = ioc(IOC_READ, 0x04, 40);
constexpr u32 EVIOCSKEYCODE_V2 = ioc(IOC_WRITE, 0x04, 40);
constexpr u32 EVIOCRMFF = ioc(IOC_WRITE, 0x81, 4);
constexpr u32 EVIOCGEFFECTS = ioc(IOC_READ, 0x84, 4);
constexpr u32 EVIOCGRAB = ioc(IOC_WRITE, 0x90, 4);
constexpr u32 EVIOCSCLOCKID = ioc(IOC_WRITE, 0xa0, 4);
static_assert(EVIOCGVERSION == 0x40044501 && EVIOCSKEYCODE_V2 == 0x80284504 && EVIOCSCLOCKID == 0x800445A0);

// Old programs passed a bit count where the buffer size belongs.
constexpr u32 OLD_KEY_MAX = 0x1ff;

int bits_to_user(const u32* bits, u32 maxbit, u32 maxlen, u32 p) {
  u32 len = bits_to_words(maxbit) * sizeof(u32);
  if (len > maxlen) len = maxlen;
  return copy_to_user(p, bits, len) ? -EFAULT : static_cast<int>(len);
}

int str_to_user(const char* str, u32 maxlen, u32 p) {
  if (!str) return -ENOENT;
  u32 len = static_cast<u32>(strlen(str)) + 1;
  if (len > maxlen) len = maxlen;
  // Through a copy in kernel memory: a driver's text may live anywhere in
  // the image.
  char* copy = static_cast<char*>(kmalloc(len ? len : 1, GFP_KERNEL));
  if (!copy) return -ENOMEM;
  memcpy(copy, str, len);
  int ret = copy_to_user(p, copy, len) ? -EFAULT : static_cast<int>(len);
  kfree(copy);
  return ret;
}

u32 keymax_warn_time;
bool keymax_warned;

int handle_eviocgbit(input_dev* dev, u32 type, u32 size, u32 p) {
  // Type 0 asks for the event types themselves, any other for its codes.
  const u32* bits = nullptr;
  u32 len = 0;
  if (type == 0) {
    bits = dev->evbit;
    len = EV_MAX;
  } else {
    input_cap_bitmap caps[INPUT_CAP_BITMAPS];
    input_cap_bitmaps(dev, caps);
    for (const auto& c : caps)
      if (c.type == type) {
        bits = c.bits;
        len = c.max;
      }
    if (!bits) return -EINVAL;
  }
  if (type == EV_KEY && size == OLD_KEY_MAX) {
    len = OLD_KEY_MAX;
    if (!keymax_warned || static_cast<s32>(jiffies - keymax_warn_time) >= static_cast<s32>(msecs_to_jiffies(10000))) {
      keymax_warned = true;
      keymax_warn_time = jiffies;
      printk(KERN_WARNING
             "evdev: (EVIOCGBIT): Suspicious buffer size %u, limiting output to %zu bytes. See Zelvo "
             "Documentation/input/event-bitmaps.txt\n",
             OLD_KEY_MAX, static_cast<size_t>(bits_to_words(OLD_KEY_MAX) * sizeof(u32)));
    }
  }
  return bits_to_user(bits, len, size, p);
}

int evdev_handle_get_keycode(input_dev* dev, u32 p) {
  keymap_entry ke = {};
  ke.len = sizeof(u32);
  u32 scancode;
  if (get_user(scancode, p)) return -EFAULT;
  memcpy(ke.scancode, &scancode, sizeof(scancode));
  int error = input_get_keycode(dev, &ke);
  if (error) return error;
  if (put_user(ke.keycode, p + 4)) return -EFAULT;
  return 0;
}

int evdev_handle_get_keycode_v2(input_dev* dev, u32 p) {
  keymap_entry ke;
  if (copy_from_user(&ke, p, sizeof(ke))) return -EFAULT;
  // The length sits in the record: a driver must never read past the bytes.
  if (ke.len > sizeof(ke.scancode)) return -EINVAL;
  int error = input_get_keycode(dev, &ke);
  if (error) return error;
  if (copy_to_user(p, &ke, sizeof(ke))) return -EFAULT;
  return 0;
}

int evdev_handle_set_keycode(input_dev* dev, u32 p) {
  keymap_entry ke = {};
  ke.len = sizeof(u32);
  u32 scancode;
  if (get_user(scancode, p)) return -EFAULT;
  if (get_user(ke.keycode, p + 4)) return -EFAULT;
  memcpy(ke.scancode, &scancode, sizeof(scancode));
  return input_set_keycode(dev, &ke);
}

int evdev_handle_set_keycode_v2(input_dev* dev, u32 p) {
  keymap_entry ke;
  if (copy_from_user(&ke, p, sizeof(ke))) return -EFAULT;
  if (ke.len > sizeof(ke.scancode)) return -EINVAL;
  return input_set_keycode(dev, &ke);
}

int evdev_handle_mt_request(input_dev* dev, u32 size, u32 p) {
  const mt_state* mt = dev->mt;
  // The code word itself must fit the buffer, or the values would be
  // written past it.
  if (size < sizeof(u32)) return -EINVAL;
  u32 code;
  if (get_user(code, p)) return -EFAULT;
  if (!mt || code < ABS_MT_FIRST || code > ABS_MT_LAST) return -EINVAL;
  s32 max_slots = static_cast<s32>((size - sizeof(u32)) / sizeof(s32));
  for (s32 i = 0; i < mt->num_slots && i < max_slots; i++) {
    if (put_user(input_mt_get_value(&mt->slots[i], code), p + 4 + 4 * static_cast<u32>(i))) return -EFAULT;
  }
  return 0;
}

int evdev_do_ioctl(file* f, u32 cmd, u32 p, evdev_client* client) {
  evdev* ev = client->ev;
  input_dev* dev = ev->handle.dev;
  switch (cmd) {
    case EVIOCGVERSION:
      return put_user(EV_VERSION, p);
    case EVIOCGID:
      return copy_to_user(p, &dev->id, sizeof(input_id)) ? -EFAULT : 0;
    case EVIOCGREP:
      if (!input_test(dev->evbit, EV_REP)) return -ENOSYS;
      if (put_user(dev->rep[REP_DELAY], p) || put_user(dev->rep[REP_PERIOD], p + 4)) return -EFAULT;
      return 0;
    case EVIOCSREP: {
      if (!input_test(dev->evbit, EV_REP)) return -ENOSYS;
      s32 u[2];
      if (get_user(u[0], p) || get_user(u[1], p + 4)) return -EFAULT;
      input_inject_event(&ev->handle, EV_REP, REP_DELAY, u[0]);
      input_inject_event(&ev->handle, EV_REP, REP_PERIOD, u[1]);
      return 0;
    }
    case EVIOCRMFF:
      return input_ff_erase(dev, static_cast<int>(p), f);
    case EVIOCGEFFECTS: {
      s32 i = input_test(dev->evbit, EV_FF) && dev->ff ? dev->ff->max_effects : 0;
      return put_user(i, p);
    }
    case EVIOCGRAB:
      return p ? evdev_grab(ev, client) : evdev_ungrab(ev, client);
    case EVIOCSCLOCKID: {
      s32 i;
      if (get_user(i, p)) return -EFAULT;
      if (i != CLOCK_REALTIME_ID && i != CLOCK_MONOTONIC_ID) return -EINVAL;
      client->clkid = i;
      return 0;
    }
    case EVIOCGKEYCODE:
      return evdev_handle_get_keycode(dev, p);
    case EVIOCSKEYCODE:
      return evdev_handle_set_keycode(dev, p);
    case EVIOCGKEYCODE_V2:
      return evdev_handle_get_keycode_v2(dev, p);
    case EVIOCSKEYCODE_V2:
      return evdev_handle_set_keycode_v2(dev, p);
    default:
      break;
  }

  // The requests whose size field carries the length of the buffer.
  if (ioc_type(cmd) != 'E') return -EINVAL;
  u32 size = ioc_size(cmd);
  u32 nr = ioc_nr(cmd);
  if (ioc_dir(cmd) == IOC_READ) {
    switch (nr) {
      case 0x06:
        return str_to_user(dev->name, size, p);
      case 0x07:
        return str_to_user(dev->phys, size, p);
      case 0x08:
        return str_to_user(dev->uniq, size, p);
      case 0x09:
        return bits_to_user(dev->propbit, INPUT_PROP_MAX, size, p);
      case 0x0a:
        return evdev_handle_mt_request(dev, size, p);
      case 0x18:
        return bits_to_user(dev->key, KEY_MAX, size, p);
      case 0x19:
        return bits_to_user(dev->led, LED_MAX, size, p);
      case 0x1a:
        return bits_to_user(dev->snd, SND_MAX, size, p);
      case 0x1b:
        return bits_to_user(dev->sw, SW_MAX, size, p);
      default:
        break;
    }
    if ((nr & ~0x1fu) == 0x20) return handle_eviocgbit(dev, nr & 0x1f, size, p);
    if ((nr & ~0x3fu) == 0x40) {
      if (!dev->absinfo) return -EINVAL;
      u32 flags = spin_lock_irqsave(&dev->event_lock);
      axis_info abs = dev->absinfo[nr & 0x3f];
      spin_unlock_irqrestore(&dev->event_lock, flags);
      u32 len = size < sizeof(abs) ? size : static_cast<u32>(sizeof(abs));
      return copy_to_user(p, &abs, len) ? -EFAULT : 0;
    }
  }
  if (ioc_dir(cmd) == IOC_WRITE) {
    if (nr == 0x80) {
      ff_effect_desc effect;
      if (input_ff_effect_from_user(p, size, &effect)) return -EFAULT;
      int error = input_ff_upload(dev, &effect, f);
      // The id goes back whether or not the upload worked.
      if (put_user(effect.id, p + 2)) return -EFAULT;
      return error;
    }
    if ((nr & ~0x3fu) == 0xc0) {
      u32 t = nr & 0x3f;
      if (!dev->absinfo) return -EINVAL;
      // Fields the caller's record does not reach become 0.
      axis_info abs = {};
      u32 len = size < sizeof(abs) ? size : static_cast<u32>(sizeof(abs));
      if (copy_from_user(&abs, p, len)) return -EFAULT;
      // The number of slots cannot change under the driver.
      if (t == ABS_MT_SLOT) return -EINVAL;
      u32 flags = spin_lock_irqsave(&dev->event_lock);
      dev->absinfo[t] = abs;
      spin_unlock_irqrestore(&dev->event_lock, flags);
      return 0;
    }
  }
  return -EINVAL;
}

s32 evdev_ioctl(file* f, u32 cmd, u32 arg) {
  evdev_client* client = static_cast<evdev_client*>(f->private_data);
  evdev* ev = client->ev;
  if (mutex_lock_interruptible(&ev->mtx)) return -EINTR;
  int retval = ev->exist ? evdev_do_ioctl(f, cmd, arg, client) : -ENODEV;
  mutex_unlock(&ev->mtx);
  return retval;
}

const file_operations evdev_fops = {
    .llseek = no_llseek,
    .read = evdev_read,
    .write = evdev_write,
    .poll = evdev_poll,
    .unlocked_ioctl = evdev_ioctl,
    .open = evdev_open,
    .flush = evdev_flush,
    .release = evdev_release,
    .fasync = evdev_fasync,
};

void evdev_cleanup(evdev* ev) {
  mutex_lock(&ev->mtx);
  __atomic_store_n(&ev->exist, false, __ATOMIC_RELEASE);
  mutex_unlock(&ev->mtx);
  evdev_hangup(ev);
  cdev_del(&ev->cdev);
  // The device goes away under open files: they hold no handle any more.
  if (ev->open) {
    input_flush_device(&ev->handle, nullptr);
    input_close_device(&ev->handle);
  }
}

int evdev_connect(input_handler* handler, input_dev* dev, const input_device_id*) {
  int minor = input_get_new_minor(EVDEV_MINOR_BASE, EVDEV_MINORS, true);
  if (minor < 0) {
    printk(KERN_ERR "evdev: failed to reserve new minor: %d\n", minor);
    return minor;
  }
  evdev* ev = static_cast<evdev*>(kzalloc(sizeof(evdev), GFP_KERNEL));
  int error = -ENOMEM;
  if (!ev) goto err_free_minor;
  INIT_LIST_HEAD(&ev->client_list);
  spin_lock_init(&ev->client_lock);
  mutex_init(&ev->mtx);
  init_waitqueue_head(&ev->wait);
  ev->exist = true;
  {
    int dev_no = minor < EVDEV_MINOR_BASE + static_cast<int>(EVDEV_MINORS) ? minor - EVDEV_MINOR_BASE : minor;
    dev_set_name(&ev->dev, "event%d", dev_no);
  }
  ev->handle.dev = to_input_dev(get_device(&dev->dev));
  ev->handle.name = dev_name(&ev->dev);
  ev->handle.handler = handler;
  ev->handle.priv = ev;
  ev->dev.devt = MKDEV(INPUT_MAJOR, static_cast<u32>(minor));
  ev->dev.class_ = &input_class;
  ev->dev.parent = &dev->dev;
  ev->dev.release = evdev_free;
  device_initialize(&ev->dev);

  error = input_register_handle(&ev->handle);
  if (error) goto err_free_evdev;
  cdev_init(&ev->cdev, &evdev_fops);
  ev->cdev.kobj.parent = &ev->dev.kobj;
  error = cdev_add(&ev->cdev, ev->dev.devt, 1);
  if (error) goto err_unregister_handle;
  error = device_add(&ev->dev);
  if (error) goto err_cleanup_evdev;
  return 0;

err_cleanup_evdev:
  evdev_cleanup(ev);
err_unregister_handle:
  input_unregister_handle(&ev->handle);
err_free_evdev:
  put_device(&ev->dev);
err_free_minor:
  input_free_minor(static_cast<u32>(minor));
  return error;
}

void evdev_disconnect(input_handle* handle) {
  evdev* ev = static_cast<evdev*>(handle->priv);
  device_del(&ev->dev);
  evdev_cleanup(ev);
  input_free_minor(MINOR(ev->dev.devt));
  input_unregister_handle(handle);
  put_device(&ev->dev);
}

// Matches every input device.
const input_device_id evdev_ids[] = {
    {.driver_info = 1},
    {},
};

input_handler evdev_handler = {
    .priv = nullptr,
    .event = evdev_event,
    .events = evdev_events,
    .filter = nullptr,
    .match = nullptr,
    .connect = evdev_connect,
    .disconnect = evdev_disconnect,
    .start = nullptr,
    .legacy_minors = true,
    .minor = EVDEV_MINOR_BASE,
    .name = "evdev",
    .id_table = evdev_ids,
    .h_list = {},
    .node = {},
};

bool evdev_registered;

}  // namespace

int evdev_init() {
  if (evdev_registered) return 0;
  int err = input_register_handler(&evdev_handler);
  if (!err) evdev_registered = true;
  return err;
}

void evdev_exit() {
  if (!evdev_registered) return;
  input_unregister_handler(&evdev_handler);
  evdev_registered = false;
}

}  // namespace zelvo
