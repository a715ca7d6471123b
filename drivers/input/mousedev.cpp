// Mouse devices: pointing devices of every kind (relative mice, tablets and
// touchscreens, touchpads) read as a PS/2 mouse. Each gets "input/mouse<n>";
// "input/mice" merges them all. Readers get PS/2 packets; command bytes
// written get the mouse's replies, including the sample-rate sequences that
// switch a reader to the wheel or the five-button protocol.
#include <asm/uaccess.h>
#include <zelvo/cdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/read_write.h>
#include <zelvo/init.h>
#include <zelvo/input.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

#include "mousedev.h"

namespace zelvo {

u32 mousedev_xres = 1024;
u32 mousedev_yres = 768;
u32 mousedev_tap_time = 200;
module_param_named_full("mousedev.xres", xres, mousedev_xres, uint, 0644);
module_param_named_full("mousedev.yres", yres, mousedev_yres, uint, 0644);
module_param_named_full("mousedev.tap_time", tap_time, mousedev_tap_time, uint, 0644);

namespace {

constexpr int MOUSEDEV_MINOR_BASE = 32;
constexpr u32 MOUSEDEV_MINORS = 31;
constexpr int MOUSEDEV_MIX = 63;
constexpr u32 PACKET_QUEUE_LEN = 16;
constexpr int FRACTION_DENOM = 128;

enum mousedev_emul { MOUSEDEV_EMUL_PS2 = 0, MOUSEDEV_EMUL_IMPS = 1, MOUSEDEV_EMUL_EXPS = 2 };

struct mousedev_hw_data {
  int dx, dy, dz;
  int x, y;
  bool abs_event;
  u32 buttons;  // bit 0 left, 1 right, 2 middle, 3 side, 4 extra
};

struct mousedev_client;

struct mousedev {
  int open;
  input_handle handle;
  waitqueue_head wait;
  list_head client_list;
  spinlock client_lock;
  mutex mtx;
  device dev;
  cdev cdev;
  bool exist;
  bool is_mixdev;
  list_head mixdev_node;
  bool opened_by_mixdev;
  mousedev_hw_data packet;
  u32 pkt_count;
  int old_x[4], old_y[4];
  int frac_dx, frac_dy;
  u32 touch;  // jiffies at the start of the touch; 0 = no touch
};

struct mousedev_motion {
  int dx, dy, dz;
  u32 buttons;
};

struct mousedev_client {
  fasync_struct* fasync;
  mousedev* md;
  list_head node;
  mousedev_motion packets[PACKET_QUEUE_LEN];
  u32 head, tail;
  spinlock packet_lock;
  int pos_x, pos_y;
  s8 ps2[6];
  u8 ready, buffer, bufsiz;
  u8 imexseq, impsseq;
  int mode;
  u32 last_buttons;
};

constexpr u8 mousedev_imps_seq[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
constexpr u8 mousedev_imex_seq[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};
constexpr u32 MOUSEDEV_SEQ_LEN = sizeof(mousedev_imps_seq);

mousedev* mousedev_mix;
list_head mousedev_mix_list = {&mousedev_mix_list, &mousedev_mix_list};

int& fx(mousedev* md, u32 i) { return md->old_x[(md->pkt_count - i) & 3]; }
int& fy(mousedev* md, u32 i) { return md->old_y[(md->pkt_count - i) & 3]; }

void set_button(u32* buttons, u32 index) { __atomic_fetch_or(buttons, 1u << index, __ATOMIC_RELAXED); }
void clear_button(u32* buttons, u32 index) { __atomic_fetch_and(buttons, ~(1u << index), __ATOMIC_RELAXED); }
u32 read_buttons(const u32* buttons) { return __atomic_load_n(buttons, __ATOMIC_RELAXED); }

// The x range of the pad scales both axes, so that motion is the same in
// every direction.
int touchpad_size(input_dev* dev) {
  if (!dev->absinfo) return 256 * 2;
  int size = dev->absinfo[ABS_X].maximum - dev->absinfo[ABS_X].minimum;
  return size == 0 ? 256 * 2 : size;
}

void mousedev_touchpad_event(input_dev* dev, mousedev* md, u32 code, int value) {
  // In 64 bits: the scaled difference of two far positions overflows 32.
  switch (code) {
    case ABS_X:
      fx(md, 0) = value;
      if (md->touch && md->pkt_count >= 2) {
        s64 tmp = static_cast<s64>(value - fx(md, 2)) * 256 * FRACTION_DENOM / touchpad_size(dev);
        tmp += md->frac_dx;
        md->packet.dx = static_cast<int>(tmp / FRACTION_DENOM);
        md->frac_dx = static_cast<int>(tmp - static_cast<s64>(md->packet.dx) * FRACTION_DENOM);
      }
      break;
    case ABS_Y:
      fy(md, 0) = value;
      if (md->touch && md->pkt_count >= 2) {
        s64 tmp = -(static_cast<s64>(value - fy(md, 2)) * 256 * FRACTION_DENOM) / touchpad_size(dev);
        tmp += md->frac_dy;
        md->packet.dy = static_cast<int>(tmp / FRACTION_DENOM);
        md->frac_dy = static_cast<int>(tmp - static_cast<s64>(md->packet.dy) * FRACTION_DENOM);
      }
      break;
    default:
      break;
  }
}

// An absolute position scaled to the virtual screen, in 64 bits.
int scale_abs(int value, int min, int max, u32 res) {
  int size = max - min;
  if (size == 0) size = res ? static_cast<int>(res) : 1;
  if (value < min) value = min;
  if (value > max) value = max;
  return static_cast<int>(static_cast<s64>(value - min) * res / size);
}

void mousedev_abs_event(input_dev* dev, mousedev* md, u32 code, int value) {
  if (!dev->absinfo) return;
  switch (code) {
    case ABS_X:
      md->packet.x = scale_abs(value, dev->absinfo[ABS_X].minimum, dev->absinfo[ABS_X].maximum, mousedev_xres);
      md->packet.abs_event = true;
      break;
    case ABS_Y:
      md->packet.y = static_cast<int>(mousedev_yres) -
                     scale_abs(value, dev->absinfo[ABS_Y].minimum, dev->absinfo[ABS_Y].maximum, mousedev_yres);
      md->packet.abs_event = true;
      break;
    default:
      break;
  }
}

void mousedev_rel_event(mousedev* md, u32 code, int value) {
  switch (code) {
    case REL_X:
      md->packet.dx += value;
      break;
    case REL_Y:
      md->packet.dy -= value;
      break;
    case REL_WHEEL:
      md->packet.dz -= value;
      break;
    default:
      break;
  }
}

void mousedev_key_event(mousedev* md, u32 code, int value) {
  u32 index;
  switch (code) {
    case BTN_TOUCH:
    case BTN_0:
    case BTN_LEFT:
      index = 0;
      break;
    case BTN_STYLUS:
    case BTN_1:
    case BTN_RIGHT:
      index = 1;
      break;
    case BTN_2:
    case BTN_FORWARD:
    case BTN_STYLUS2:
    case BTN_MIDDLE:
      index = 2;
      break;
    case BTN_3:
    case BTN_BACK:
    case BTN_SIDE:
      index = 3;
      break;
    case BTN_4:
    case BTN_EXTRA:
      index = 4;
      break;
    default:
      return;
  }
  if (value) {
    set_button(&md->packet.buttons, index);
    set_button(&mousedev_mix->packet.buttons, index);
  } else {
    clear_button(&md->packet.buttons, index);
    clear_button(&mousedev_mix->packet.buttons, index);
  }
}

void mousedev_notify_readers(mousedev* md, const mousedev_hw_data* packet) {
  bool wake_readers = false;
  rcu_read_lock();
  mousedev_client* client;
  list_for_each_entry_rcu(client, &md->client_list, node) {
    spin_lock(&client->packet_lock);
    u32 buttons = read_buttons(&md->packet.buttons);
    mousedev_motion* p = &client->packets[client->head];
    if (client->ready && p->buttons != buttons) {
      u32 new_head = (client->head + 1) % PACKET_QUEUE_LEN;
      // A full queue merges into the newest entry rather than dropping.
      if (new_head != client->tail) {
        client->head = new_head;
        p = &client->packets[new_head];
        *p = {};
      }
    }
    if (packet->abs_event) {
      p->dx += packet->x - client->pos_x;
      p->dy += packet->y - client->pos_y;
      client->pos_x = packet->x;
      client->pos_y = packet->y;
    }
    int xres = static_cast<int>(mousedev_xres), yres = static_cast<int>(mousedev_yres);
    client->pos_x += packet->dx;
    client->pos_x = client->pos_x < 0 ? 0 : (client->pos_x >= xres ? xres : client->pos_x);
    client->pos_y += packet->dy;
    client->pos_y = client->pos_y < 0 ? 0 : (client->pos_y >= yres ? yres : client->pos_y);
    p->dx += packet->dx;
    p->dy += packet->dy;
    p->dz += packet->dz;
    p->buttons = buttons;
    if (p->dx || p->dy || p->dz || p->buttons != client->last_buttons) client->ready = 1;
    spin_unlock(&client->packet_lock);
    if (client->ready) {
      kill_fasync(&client->fasync, SIGIO, POLL_IN);
      wake_readers = true;
    }
  }
  rcu_read_unlock();
  if (wake_readers) wake_up_interruptible(&md->wait);
}

void mousedev_touchpad_touch(mousedev* md, int value) {
  if (!value) {
    if (md->touch && static_cast<s32>(jiffies - (md->touch + msecs_to_jiffies(mousedev_tap_time))) < 0) {
      // A short touch is a click of the left button, without motion.
      set_button(&md->packet.buttons, 0);
      set_button(&mousedev_mix->packet.buttons, 0);
      mousedev_notify_readers(md, &mousedev_mix->packet);
      mousedev_notify_readers(mousedev_mix, &mousedev_mix->packet);
      clear_button(&md->packet.buttons, 0);
      clear_button(&mousedev_mix->packet.buttons, 0);
    }
    md->touch = md->pkt_count = 0;
    md->frac_dx = 0;
    md->frac_dy = 0;
  } else if (!md->touch) {
    md->touch = jiffies ? jiffies : 1;  // 0 means no touch
  }
}

void mousedev_event(input_handle* handle, u32 type, u32 code, int value) {
  mousedev* md = static_cast<mousedev*>(handle->priv);
  input_dev* dev = handle->dev;
  switch (type) {
    case EV_ABS:
      // Joysticks are not pointers.
      if (input_test(dev->keybit, BTN_TRIGGER)) return;
      if (input_test(dev->keybit, BTN_TOOL_FINGER))
        mousedev_touchpad_event(dev, md, code, value);
      else
        mousedev_abs_event(dev, md, code, value);
      break;
    case EV_REL:
      mousedev_rel_event(md, code, value);
      break;
    case EV_KEY:
      if (value == 2) break;
      if (code == BTN_TOUCH && input_test(dev->keybit, BTN_TOOL_FINGER))
        mousedev_touchpad_touch(md, value);
      else
        mousedev_key_event(md, code, value);
      break;
    case EV_SYN:
      if (code != SYN_REPORT) break;
      if (md->touch) {
        md->pkt_count++;
        // Equal positions in later packets still average correctly.
        fx(md, 0) = fx(md, 1);
        fy(md, 0) = fy(md, 1);
      }
      mousedev_notify_readers(md, &md->packet);
      mousedev_notify_readers(mousedev_mix, &md->packet);
      md->packet.dx = md->packet.dy = md->packet.dz = 0;
      md->packet.abs_event = false;
      break;
    default:
      break;
  }
}

int mousedev_fasync(int fd, file* f, int on) {
  mousedev_client* client = static_cast<mousedev_client*>(f->private_data);
  return fasync_helper(fd, f, on, &client->fasync);
}

void mousedev_free(device* dev) {
  mousedev* md = container_of(dev, mousedev, dev);
  if (md->handle.dev) put_device(&md->handle.dev->dev);
  kfree(md);
}

int mousedev_open_device(mousedev* md);
void mousedev_close_device(mousedev* md);

// Under the mixer's mutex: its first opener opens every device.
void mixdev_open_devices() {
  if (mousedev_mix->open++) return;
  mousedev* md;
  list_for_each_entry(md, &mousedev_mix_list, mixdev_node) {
    if (!md->opened_by_mixdev) {
      if (mousedev_open_device(md)) continue;
      md->opened_by_mixdev = true;
    }
  }
}

void mixdev_close_devices() {
  if (--mousedev_mix->open) return;
  mousedev* md;
  list_for_each_entry(md, &mousedev_mix_list, mixdev_node) {
    if (md->opened_by_mixdev) {
      md->opened_by_mixdev = false;
      mousedev_close_device(md);
    }
  }
}

int mousedev_open_device(mousedev* md) {
  if (mutex_lock_interruptible(&md->mtx)) return -EINTR;
  int retval = 0;
  if (md->is_mixdev) {
    mixdev_open_devices();
  } else if (!md->exist) {
    retval = -ENODEV;
  } else if (!md->open++) {
    retval = input_open_device(&md->handle);
    if (retval) md->open--;
  }
  mutex_unlock(&md->mtx);
  return retval;
}

void mousedev_close_device(mousedev* md) {
  mutex_lock(&md->mtx);
  if (md->is_mixdev)
    mixdev_close_devices();
  else if (md->exist && !--md->open)
    input_close_device(&md->handle);
  mutex_unlock(&md->mtx);
}

void mousedev_attach_client(mousedev* md, mousedev_client* client) {
  spin_lock(&md->client_lock);
  list_add_tail_rcu(&client->node, &md->client_list);
  spin_unlock(&md->client_lock);
}

void mousedev_detach_client(mousedev* md, mousedev_client* client) {
  spin_lock(&md->client_lock);
  list_del_rcu(&client->node);
  spin_unlock(&md->client_lock);
  synchronize_rcu();
}

int mousedev_release(inode*, file* f) {
  mousedev_client* client = static_cast<mousedev_client*>(f->private_data);
  mousedev* md = client->md;
  mousedev_detach_client(md, client);
  kfree(client);
  mousedev_close_device(md);
  return 0;
}

int mousedev_open(inode* inode, file* f) {
  mousedev* md = container_of(inode->i_cdev, mousedev, cdev);
  mousedev_client* client = static_cast<mousedev_client*>(kzalloc(sizeof(mousedev_client), GFP_KERNEL));
  if (!client) return -ENOMEM;
  spin_lock_init(&client->packet_lock);
  client->pos_x = static_cast<int>(mousedev_xres / 2);
  client->pos_y = static_cast<int>(mousedev_yres / 2);
  client->md = md;
  mousedev_attach_client(md, client);
  int error = mousedev_open_device(md);
  if (error) {
    mousedev_detach_client(md, client);
    kfree(client);
    return error;
  }
  f->private_data = client;
  return 0;
}

int limit_delta(int delta, int limit) { return delta > limit ? limit : (delta < -limit ? -limit : delta); }

// A PS/2 packet from the oldest entry, in the reader's protocol. Under the
// reader's lock.
void mousedev_packet(mousedev_client* client, s8* ps2_data) {
  mousedev_motion* p = &client->packets[client->tail];
  ps2_data[0] = static_cast<s8>(0x08 | ((p->dx < 0) << 4) | ((p->dy < 0) << 5) | (p->buttons & 0x07));
  ps2_data[1] = static_cast<s8>(limit_delta(p->dx, 127));
  ps2_data[2] = static_cast<s8>(limit_delta(p->dy, 127));
  p->dx -= ps2_data[1];
  p->dy -= ps2_data[2];
  switch (client->mode) {
    case MOUSEDEV_EMUL_EXPS:
      ps2_data[3] = static_cast<s8>(limit_delta(p->dz, 7));
      p->dz -= ps2_data[3];
      ps2_data[3] = static_cast<s8>((ps2_data[3] & 0x0f) | ((p->buttons & 0x18) << 1));
      client->bufsiz = 4;
      break;
    case MOUSEDEV_EMUL_IMPS:
      ps2_data[0] = static_cast<s8>(ps2_data[0] | ((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
      ps2_data[3] = static_cast<s8>(limit_delta(p->dz, 127));
      p->dz -= ps2_data[3];
      client->bufsiz = 4;
      break;
    default:
      ps2_data[0] = static_cast<s8>(ps2_data[0] | ((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
      p->dz = 0;
      client->bufsiz = 3;
      break;
  }
  if (!p->dx && !p->dy && !p->dz) {
    if (client->tail == client->head) {
      client->ready = 0;
      client->last_buttons = p->buttons;
    } else {
      client->tail = (client->tail + 1) % PACKET_QUEUE_LEN;
    }
  }
}

void mousedev_generate_response(mousedev_client* client, u8 c) {
  client->ps2[0] = static_cast<s8>(0xfa);  // acknowledge
  switch (c) {
    case 0xeb:  // read data
      mousedev_packet(client, &client->ps2[1]);
      client->bufsiz++;  // the acknowledge
      break;
    case 0xf2:  // get id
      client->ps2[1] = static_cast<s8>(client->mode == MOUSEDEV_EMUL_EXPS ? 4 : client->mode == MOUSEDEV_EMUL_IMPS ? 3 : 0);
      client->bufsiz = 2;
      break;
    case 0xe9:  // status request
      client->ps2[1] = 0x60;
      client->ps2[2] = 3;
      client->ps2[3] = static_cast<s8>(200);
      client->bufsiz = 4;
      break;
    case 0xff:  // reset
      client->impsseq = client->imexseq = 0;
      client->mode = MOUSEDEV_EMUL_PS2;
      client->ps2[1] = static_cast<s8>(0xaa);
      client->ps2[2] = 0x00;
      client->bufsiz = 3;
      break;
    default:
      client->bufsiz = 1;
      break;
  }
  client->buffer = client->bufsiz;
}

ssize_t mousedev_write(file* f, u32 buffer, size_t count, s64*) {
  mousedev_client* client = static_cast<mousedev_client*>(f->private_data);
  for (size_t i = 0; i < count; i++) {
    u8 c;
    if (get_user(c, buffer + static_cast<u32>(i))) return -EFAULT;
    u32 flags = spin_lock_irqsave(&client->packet_lock);
    if (c == mousedev_imex_seq[client->imexseq]) {
      if (++client->imexseq == MOUSEDEV_SEQ_LEN) {
        client->imexseq = 0;
        client->mode = MOUSEDEV_EMUL_EXPS;
      }
    } else {
      client->imexseq = 0;
    }
    if (c == mousedev_imps_seq[client->impsseq]) {
      if (++client->impsseq == MOUSEDEV_SEQ_LEN) {
        client->impsseq = 0;
        client->mode = MOUSEDEV_EMUL_IMPS;
      }
    } else {
      client->impsseq = 0;
    }
    mousedev_generate_response(client, c);
    spin_unlock_irqrestore(&client->packet_lock, flags);
  }
  kill_fasync(&client->fasync, SIGIO, POLL_IN);
  wake_up_interruptible(&client->md->wait);
  return static_cast<ssize_t>(count);
}

bool mousedev_exists(mousedev* md) { return __atomic_load_n(&md->exist, __ATOMIC_ACQUIRE); }
bool mousedev_pending(mousedev_client* client) {
  return __atomic_load_n(&client->ready, __ATOMIC_ACQUIRE) || __atomic_load_n(&client->buffer, __ATOMIC_ACQUIRE);
}

ssize_t mousedev_read(file* f, u32 buffer, size_t count, s64*) {
  mousedev_client* client = static_cast<mousedev_client*>(f->private_data);
  mousedev* md = client->md;
  if (!mousedev_pending(client)) {
    if (!mousedev_exists(md)) return -ENODEV;
    if (f->f_flags & O_NONBLOCK) return -EAGAIN;
    int retval = wait_event_interruptible(&md->wait, [&] { return !mousedev_exists(md) || mousedev_pending(client); });
    if (retval) return retval;
  }
  if (!mousedev_exists(md)) return -ENODEV;
  s8 data[sizeof(client->ps2)];
  u32 flags = spin_lock_irqsave(&client->packet_lock);
  if (!client->buffer && client->ready) {
    mousedev_packet(client, client->ps2);
    client->buffer = client->bufsiz;
  }
  if (count > client->buffer) count = client->buffer;
  memcpy(data, client->ps2 + client->bufsiz - client->buffer, count);
  client->buffer = static_cast<u8>(client->buffer - count);
  spin_unlock_irqrestore(&client->packet_lock, flags);
  if (copy_to_user(buffer, data, static_cast<u32>(count))) return -EFAULT;
  return static_cast<ssize_t>(count);
}

u32 mousedev_poll(file* f, poll_table* wait) {
  mousedev_client* client = static_cast<mousedev_client*>(f->private_data);
  mousedev* md = client->md;
  poll_wait(f, &md->wait, wait);
  u32 mask = mousedev_exists(md) ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
  if (mousedev_pending(client)) mask |= POLLIN | POLLRDNORM;
  return mask;
}

const file_operations mousedev_fops = {
    .llseek = noop_llseek,
    .read = mousedev_read,
    .write = mousedev_write,
    .poll = mousedev_poll,
    .open = mousedev_open,
    .release = mousedev_release,
    .fasync = mousedev_fasync,
};

void mousedev_cleanup(mousedev* md) {
  mutex_lock(&md->mtx);
  __atomic_store_n(&md->exist, false, __ATOMIC_RELEASE);
  mutex_unlock(&md->mtx);
  spin_lock(&md->client_lock);
  mousedev_client* client;
  list_for_each_entry(client, &md->client_list, node) kill_fasync(&client->fasync, SIGIO, POLL_HUP);
  spin_unlock(&md->client_lock);
  wake_up_interruptible(&md->wait);
  cdev_del(&md->cdev);
  // The device goes away under open files: they hold no handle any more.
  if (!md->is_mixdev && md->open) input_close_device(&md->handle);
}

mousedev* mousedev_create(input_dev* dev, input_handler* handler, bool mixdev) {
  int minor = mixdev ? input_get_new_minor(MOUSEDEV_MIX, 1, false)
                     : input_get_new_minor(MOUSEDEV_MINOR_BASE, MOUSEDEV_MINORS, true);
  if (minor < 0) {
    if (mixdev)
      printk(KERN_ERR "mousedev: failed to reserve mixdev minor: %d\n", minor);
    else
      printk(KERN_ERR "mousedev: failed to reserve new minor: %d\n", minor);
    return static_cast<mousedev*>(ERR_PTR(minor));
  }
  int error = -ENOMEM;
  mousedev* md = static_cast<mousedev*>(kzalloc(sizeof(mousedev), GFP_KERNEL));
  if (!md) goto err_free_minor;
  INIT_LIST_HEAD(&md->client_list);
  INIT_LIST_HEAD(&md->mixdev_node);
  spin_lock_init(&md->client_lock);
  mutex_init(&md->mtx);
  init_waitqueue_head(&md->wait);
  if (mixdev) {
    dev_set_name(&md->dev, "mice");
  } else {
    int dev_no = minor < MOUSEDEV_MINOR_BASE + static_cast<int>(MOUSEDEV_MINORS) ? minor - MOUSEDEV_MINOR_BASE : minor;
    dev_set_name(&md->dev, "mouse%d", dev_no);
  }
  md->exist = true;
  md->is_mixdev = mixdev;
  if (dev) md->handle.dev = to_input_dev(get_device(&dev->dev));
  md->handle.name = dev_name(&md->dev);
  md->handle.handler = handler;
  md->handle.priv = md;
  md->dev.class_ = &input_class;
  if (dev) md->dev.parent = &dev->dev;
  md->dev.devt = MKDEV(INPUT_MAJOR, static_cast<u32>(minor));
  md->dev.release = mousedev_free;
  device_initialize(&md->dev);
  if (!mixdev) {
    error = input_register_handle(&md->handle);
    if (error) goto err_free_mousedev;
  }
  cdev_init(&md->cdev, &mousedev_fops);
  md->cdev.kobj.parent = &md->dev.kobj;
  error = cdev_add(&md->cdev, md->dev.devt, 1);
  if (error) goto err_unregister_handle;
  error = device_add(&md->dev);
  if (error) goto err_cleanup_mousedev;
  return md;

err_cleanup_mousedev:
  mousedev_cleanup(md);
err_unregister_handle:
  if (!mixdev) input_unregister_handle(&md->handle);
err_free_mousedev:
  put_device(&md->dev);
err_free_minor:
  input_free_minor(static_cast<u32>(minor));
  return static_cast<mousedev*>(ERR_PTR(error));
}

void mousedev_destroy(mousedev* md) {
  device_del(&md->dev);
  mousedev_cleanup(md);
  input_free_minor(MINOR(md->dev.devt));
  if (!md->is_mixdev) input_unregister_handle(&md->handle);
  put_device(&md->dev);
}

int mixdev_add_device(mousedev* md) {
  if (mutex_lock_interruptible(&mousedev_mix->mtx)) return -EINTR;
  int retval = 0;
  if (mousedev_mix->open) {
    retval = mousedev_open_device(md);
    if (retval) goto out;
    md->opened_by_mixdev = true;
  }
  get_device(&md->dev);
  list_add_tail(&md->mixdev_node, &mousedev_mix_list);
out:
  mutex_unlock(&mousedev_mix->mtx);
  return retval;
}

void mixdev_remove_device(mousedev* md) {
  mutex_lock(&mousedev_mix->mtx);
  if (md->opened_by_mixdev) {
    md->opened_by_mixdev = false;
    mousedev_close_device(md);
  }
  list_del_init(&md->mixdev_node);
  mutex_unlock(&mousedev_mix->mtx);
  put_device(&md->dev);
}

int mousedev_connect(input_handler* handler, input_dev* dev, const input_device_id*) {
  mousedev* md = mousedev_create(dev, handler, false);
  if (IS_ERR(md)) return static_cast<int>(PTR_ERR(md));
  int error = mixdev_add_device(md);
  if (error) {
    mousedev_destroy(md);
    return error;
  }
  return 0;
}

void mousedev_disconnect(input_handle* handle) {
  mousedev* md = static_cast<mousedev*>(handle->priv);
  mixdev_remove_device(md);
  mousedev_destroy(md);
}

// A match record asking for the key type and the given capabilities.
constexpr input_device_id pointer_id(u32 ev, u32 rel, u32 abs, u32 key) {
  input_device_id id = {};
  id.evbit[0] = (1u << EV_KEY) | ev;
  id.relbit[0] = rel;
  id.absbit[0] = abs;
  id.keybit[key / 32] = 1u << (key % 32);
  id.driver_info = 1;
  return id;
}
constexpr input_device_id wheel_id() {
  input_device_id id = {};
  id.evbit[0] = (1u << EV_KEY) | (1u << EV_REL);
  id.relbit[0] = 1u << REL_WHEEL;
  id.driver_info = 1;
  return id;
}

const input_device_id mousedev_ids[] = {
    pointer_id(1u << EV_REL, (1u << REL_X) | (1u << REL_Y), 0, BTN_LEFT),  // mice
    wheel_id(),                                                            // wheel-only devices
    pointer_id(1u << EV_ABS, 0, (1u << ABS_X) | (1u << ABS_Y), BTN_TOUCH),  // tablets, touchscreens
    pointer_id(1u << EV_ABS, 0, (1u << ABS_X) | (1u << ABS_Y) | (1u << ABS_PRESSURE) | (1u << ABS_TOOL_WIDTH),
               BTN_TOOL_FINGER),                                            // touchpads
    pointer_id(1u << EV_ABS, 0, (1u << ABS_X) | (1u << ABS_Y), BTN_LEFT),  // absolute mice
    {},
};

input_handler mousedev_handler = {
    .priv = nullptr,
    .event = mousedev_event,
    .events = nullptr,
    .filter = nullptr,
    .match = nullptr,
    .connect = mousedev_connect,
    .disconnect = mousedev_disconnect,
    .start = nullptr,
    .legacy_minors = true,
    .minor = MOUSEDEV_MINOR_BASE,
    .name = "mousedev",
    .id_table = mousedev_ids,
    .h_list = {},
    .node = {},
};

}  // namespace

int mousedev_init() {
  if (mousedev_mix) return 0;
  mousedev* mix = mousedev_create(nullptr, &mousedev_handler, true);
  if (IS_ERR(mix)) return static_cast<int>(PTR_ERR(mix));
  mousedev_mix = mix;
  int error = input_register_handler(&mousedev_handler);
  if (error) {
    mousedev_destroy(mix);
    mousedev_mix = nullptr;
    return error;
  }
  printk(KERN_INFO "mousedev: PS/2 mouse device common for all mice\n");
  return 0;
}

void mousedev_exit() {
  if (!mousedev_mix) return;
  input_unregister_handler(&mousedev_handler);
  mousedev_destroy(mousedev_mix);
  mousedev_mix = nullptr;
}

}  // namespace zelvo
