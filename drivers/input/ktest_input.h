// Test support: a keyboard-like input device that tests drive with key
// events and that records every event sent to it (LEDs, sound, autorepeat).
#pragma once

#include <asm/uaccess.h>
#include <zelvo/cdev.h>
#include <zelvo/fs.h>
#include <zelvo/input.h>
#include <zelvo/ktest.h>
#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "../../kernel/irq/test_lines.h"
#include "../../kernel/ktest_tasks.h"
#include "../base/ktest_base.h"

namespace zelvo::ktest_input {

// Key codes above the console keyboard's range: test devices with only
// these keys get no console handle, so their presses type nothing.
inline constexpr u32 KEY_A = 0x2c0, KEY_B = 0x2c1;

// The input core's start-up with what it stands on: tasks and timekeeping,
// the driver model, /proc and the character-device regions.
inline void input_up() {
  ktest::tasks_up();  // timekeeping for the records' time stamps
  irq_test::init_once();
  if (!boot_tvec_bases.tv1[0].next) init_timers();  // the repeat timers' wheel
  ktest::driver_model_up();
  if (!get_fs_type("proc")) proc_root_init();
  chrdev_init();
  KASSERT_EQ(input_init(), 0);
}

struct test_keyboard {
  input_dev* dev = nullptr;
  struct record {
    u32 type, code;
    int value;
  };
  record log[64] = {};
  u32 logged = 0;
  u32 scancodes[16] = {};  // scancode table: scancode n gives key code scancodes[n]

  struct options {
    bool at = false;    // the AT controller's identity, with raw scancodes
    bool leds = true;
    bool bell = false;
    bool tone = false;
    bool repeat = false;
    u32 extra_key = 0;  // one more key code beyond the first 256
    bool braille = false;  // the braille dot keys 0x1F1 to 0x1F8
  };

  static int on_event(input_dev* d, u32 type, u32 code, int value) {
    test_keyboard* t = static_cast<test_keyboard*>(input_get_drvdata(d));
    if (t->logged < 64) t->log[t->logged++] = {type, code, value};
    return 0;
  }

  explicit test_keyboard(options o) {
    input_up();
    dev = input_allocate_device();
    KASSERT(dev);
    input_set_drvdata(dev, this);
    dev->name = "test keyboard";
    if (o.at) {
      dev->id = {BUS_I8042, 1, 1, 0};
      input_set_capability(dev, EV_MSC, MSC_RAW);
    }
    for (u32 k = 1; k < 256; ++k) input_set_capability(dev, EV_KEY, k);
    if (o.extra_key) input_set_capability(dev, EV_KEY, o.extra_key);
    if (o.braille)
      for (u32 k = 0x1F1; k <= 0x1F8; ++k) input_set_capability(dev, EV_KEY, k);
    if (o.leds)
      for (u32 l = LED_NUML; l <= LED_SCROLLL; ++l) input_set_capability(dev, EV_LED, l);
    if (o.bell) input_set_capability(dev, EV_SND, SND_BELL);
    if (o.tone) input_set_capability(dev, EV_SND, SND_TONE);
    if (o.repeat) input_set(dev->evbit, EV_REP);
    for (u32 i = 0; i < 16; ++i) scancodes[i] = 16 + i;
    dev->keycode = scancodes;
    dev->keycodemax = 16;
    dev->keycodesize = 4;
    dev->event = on_event;
    KASSERT_EQ(input_register_device(dev), 0);
  }
  ~test_keyboard() { input_unregister_device(dev); }
  test_keyboard(const test_keyboard&) = delete;
  test_keyboard& operator=(const test_keyboard&) = delete;

  void key(u32 code, int value) {
    input_event(dev, EV_KEY, code, value);
    input_sync(dev);
  }
  void press(u32 code) { key(code, 1); }
  void release(u32 code) { key(code, 0); }
  void tap(u32 code) {
    press(code);
    release(code);
  }
  // The last value recorded for an event, or -1 when none came.
  int last(u32 type, u32 code) const {
    for (u32 i = logged; i-- > 0;)
      if (log[i].type == type && log[i].code == code) return log[i].value;
    return -1;
  }
  void forget() { logged = 0; }
};

// A device a test gives capabilities before it registers it through the
// exported calls, as a driver would; its event operation records what is
// passed to the device.
struct test_device {
  input_dev* dev = nullptr;
  bool registered = false;
  event_value sent[64] = {};
  u32 nsent = 0;
  int open_error = 0;
  u32 opens = 0, closes = 0;

  static int on_event(input_dev* d, u32 type, u32 code, int value) {
    auto* t = static_cast<test_device*>(input_get_drvdata(d));
    if (t->nsent < 64) t->sent[t->nsent++] = {static_cast<u16>(type), static_cast<u16>(code), value};
    return 0;
  }
  static int on_open(input_dev* d) {
    auto* t = static_cast<test_device*>(input_get_drvdata(d));
    t->opens++;
    return t->open_error;
  }
  static void on_close(input_dev* d) { static_cast<test_device*>(input_get_drvdata(d))->closes++; }

  explicit test_device(const char* name = "test device") {
    input_up();
    dev = input_allocate_device();
    KASSERT(dev);
    input_set_drvdata(dev, this);
    dev->name = name;
    dev->event = on_event;
    dev->open = on_open;
    dev->close = on_close;
  }
  int add() {
    int err = input_register_device(dev);
    registered = err == 0;
    return err;
  }
  // Unplugged: the device goes as a driver's remove would take it.
  void remove() {
    if (registered) input_unregister_device(dev);
    else if (dev) input_free_device(dev);
    dev = nullptr;
    registered = false;
  }
  ~test_device() { remove(); }
  test_device(const test_device&) = delete;
  test_device& operator=(const test_device&) = delete;

  void ev(u32 type, u32 code, int value) { input_event(dev, type, code, value); }
  void sync() { input_sync(dev); }
};

// A handler that attaches to one device only and records the batches its
// handle receives.
struct recorder {
  input_handler handler = {};
  input_device_id ids[2] = {};
  input_handle* handle = nullptr;
  input_dev* target = nullptr;
  event_value got[256] = {};
  u32 count = 0;
  u32 batches = 0;
  u32 batch_len[64] = {};
  u32 starts = 0;
  bool open_on_connect = true;
  bool opened = false;  // the test closes and opens by hand and keeps this
  // Values with this code are swallowed when the recorder is a filter.
  u32 swallow_code = 0xffff;

  static bool match(input_handler* h, input_dev* dev) { return static_cast<recorder*>(h->priv)->target == dev; }
  static int connect(input_handler* h, input_dev* dev, const input_device_id*) {
    auto* r = static_cast<recorder*>(h->priv);
    auto* handle = static_cast<input_handle*>(kzalloc(sizeof(input_handle), GFP_KERNEL));
    if (!handle) return -ENOMEM;
    handle->dev = dev;
    handle->handler = h;
    handle->name = h->name;
    handle->priv = r;
    int err = input_register_handle(handle);
    if (!err && r->open_on_connect) {
      err = input_open_device(handle);
      if (err) input_unregister_handle(handle);
      r->opened = err == 0;
    }
    if (err) {
      kfree(handle);
      return err;
    }
    r->handle = handle;
    return 0;
  }
  static void disconnect(input_handle* handle) {
    auto* r = static_cast<recorder*>(handle->priv);
    // Unregistration zeroes the open count; the handle still counts as a user.
    if (r->opened) input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
    r->handle = nullptr;
  }
  static void events(input_handle* handle, const event_value* vals, u32 n) {
    auto* r = static_cast<recorder*>(handle->priv);
    if (r->batches < 64) r->batch_len[r->batches] = n;
    r->batches++;
    for (u32 i = 0; i < n && r->count < 256; ++i) r->got[r->count++] = vals[i];
  }
  static bool filter(input_handle* handle, u32, u32 code, int) {
    return code == static_cast<recorder*>(handle->priv)->swallow_code;
  }
  static void start(input_handle* handle) { static_cast<recorder*>(handle->priv)->starts++; }

  explicit recorder(input_dev* dev, const char* name = "recorder", bool as_filter = false) : target(dev) {
    ids[0].driver_info = 1;
    handler.priv = this;
    handler.events = events;
    handler.filter = as_filter ? filter : nullptr;
    handler.match = match;
    handler.connect = connect;
    handler.disconnect = disconnect;
    handler.start = start;
    handler.name = name;
    handler.id_table = ids;
    KASSERT_EQ(input_register_handler(&handler), 0);
  }
  ~recorder() { input_unregister_handler(&handler); }
  recorder(const recorder&) = delete;
  recorder& operator=(const recorder&) = delete;

  void forget() {
    count = 0;
    batches = 0;
  }
  // The values received as "type code value;" texts, for one comparison.
  const char* text() {
    static char buf[1024];
    int len = 0;
    buf[0] = 0;
    for (u32 i = 0; i < count && len < 1000; ++i)
      len += scnprintf(buf + len, sizeof buf - static_cast<size_t>(len), "%u %u %d;", got[i].type, got[i].code,
                       got[i].value);
    return buf;
  }
};

// Runs a test's body in a kernel thread: the nodes' operations copy to and
// from their callers' stacks, which must be kernel stacks.
template <typename Body> void in_kthread(Body body) {
  input_up();
  KEXPECT(ktest::run_in_thread(body));
}

// An open file of a handler's node (character major 13), opened through
// the character-device layer as an open of the node would.
struct node_file {
  inode ino = {};
  file f = {};
  int err = 0;
  bool closed = false;

  explicit node_file(u32 minor, u32 flags = O_RDWR) {
    ino.i_rdev = MKDEV(INPUT_MAJOR, minor);
    INIT_LIST_HEAD(&ino.i_devices);
    f.f_op = &def_chr_fops;
    f.f_inode = &ino;
    f.f_flags = flags;
    spin_lock_init(&f.f_lock);
    atomic_set(&f.f_count, 1);
    err = chrdev_open(&ino, &f);
  }
  // As the last close of the file would: flush, release, drop the device.
  void close() {
    if (closed) return;
    closed = true;
    if (!err) {
      if (f.f_op->flush) f.f_op->flush(&f, nullptr);
      f.f_op->release(&ino, &f);
    }
    cdev* c = ino.i_cdev;
    cd_forget(&ino);
    if (!err) cdev_put(c);
  }
  ~node_file() { close(); }
  node_file(const node_file&) = delete;
  node_file& operator=(const node_file&) = delete;

  // Buffers go through kernel memory: a test's locals may live outside
  // the memory user copies reach.
  ssize_t read(void* buf, size_t n) {
    void* k = kzalloc(n ? n : 1, GFP_KERNEL);
    ssize_t r = f.f_op->read(&f, __user_copy_kaddr(k), n, &f.f_pos);
    if (r > 0) memcpy(buf, k, static_cast<size_t>(r));
    kfree(k);
    return r;
  }
  ssize_t write(const void* buf, size_t n) {
    void* k = kmalloc(n ? n : 1, GFP_KERNEL);
    memcpy(k, buf, n);
    ssize_t r = f.f_op->write(&f, __user_copy_kaddr(k), n, &f.f_pos);
    kfree(k);
    return r;
  }
  s32 ioctl(u32 cmd, u32 arg) { return f.f_op->unlocked_ioctl(&f, cmd, arg); }
  // The argument's size is the request's size field.
  s32 ioctl_on(u32 cmd, void* p) {
    u32 size = (cmd >> 16) & 0x1fff;
    void* k = kmalloc(size ? size : 1, GFP_KERNEL);
    memcpy(k, p, size);
    s32 r = ioctl(cmd, __user_copy_kaddr(k));
    memcpy(p, k, size);
    kfree(k);
    return r;
  }
  u32 poll() { return f.f_op->poll(&f, nullptr); }
  void nonblocking(bool on) { f.f_flags = on ? f.f_flags | O_NONBLOCK : f.f_flags & ~O_NONBLOCK; }
};

// The handle a handler holds on a device, found by the handler's name.
inline input_handle* handle_of(input_dev* dev, const char* handler_name) {
  input_handle* h;
  list_for_each_entry(h, &dev->h_list, d_node)
    if (strcmp(h->handler->name, handler_name) == 0) return h;
  return nullptr;
}

// The minor of a handler's node on the device (its handle's name is the
// node's name, e.g. "event3"), or -1.
inline int node_minor(input_dev* dev, const char* handler_name, int base, const char* prefix) {
  input_handle* h = handle_of(dev, handler_name);
  if (!h) return -1;
  size_t n = strlen(prefix);
  if (strncmp(h->name, prefix, n) != 0) return -1;
  int no = 0;
  for (const char* p = h->name + n; *p; ++p) no = no * 10 + (*p - '0');
  return no < 256 ? base + no : no;
}

// Hands a batch to one handle as the core would, under the device's event
// lock: for the cases a driver cannot produce through the core, such as a
// batch without a closing sync.
inline void deliver(input_handle* h, const event_value* vals, u32 n) {
  u32 flags = spin_lock_irqsave(&h->dev->event_lock);
  h->handler->events(h, vals, n);
  spin_unlock_irqrestore(&h->dev->event_lock, flags);
}

}  // namespace zelvo::ktest_input
