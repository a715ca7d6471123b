// The device core: where devices land in /sys, their names, numbers and
// node names, the "uevent" file and the uevent variables, and the order of
// the shutdown walk.
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/genhd.h>
#include <zelvo/kmod.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../kernel/printk/log_capture.h"
#include "../../lib/kobject_test_util.h"
#include "ktest_sysfs_view.h"

namespace zelvo {

// The block layer registers its class with this (an initcall at boot).
int genhd_register_class();

namespace {

bus_type zt_bus = {.name = "zt_core", .dev_name = "zt"};

char* zt_devnode(device* dev, u16* mode) {
  if (mode && MINOR(dev->devt) == 2) *mode = 0666;
  return nullptr;
}

device_class zt_class = {.name = "zt_c", .devnode = zt_devnode};

void free_device(device* dev) { kfree(dev); }

void up() {
  ktest::driver_model_up();
  if (!zt_bus.p) KASSERT_EQ(bus_register(&zt_bus), 0);
  if (!zt_class.p) KASSERT_EQ(class_register(&zt_class), 0);
}

// A device on the test bus, named and numbered as asked (null name: the
// bus names it from the id).
device* bus_device(const char* name, u32 id = 0, device* parent = nullptr) {
  auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  dev->bus = &zt_bus;
  dev->id = id;
  dev->parent = parent;
  dev->release = free_device;
  if (name) dev_set_name(dev, "%s", name);
  return dev;
}

const char* path_of(device* dev) {
  static char path[256];
  char* p = kobject_get_path(&dev->kobj, GFP_KERNEL);
  strlcpy(path, p ? p : "", sizeof(path));
  kfree(p);
  return path;
}

KTEST(device_core, class_devices_sit_in_glue_directories) {
  up();
  ktest::sysfs_view sys;
  device* parent = bus_device("zt_parent");
  KASSERT_EQ(device_register(parent), 0);
  device* a = device_create(&zt_class, nullptr, 0, nullptr, "a");
  device* b = device_create(&zt_class, nullptr, 0, nullptr, "b");
  device* c = device_create(&zt_class, parent, 0, nullptr, "c");
  device* d = device_create(&zt_class, c, 0, nullptr, "d");
  KASSERT(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c) && !IS_ERR(d));
  const struct {
    device* dev;
    const char* path;
  } cases[] = {
      {a, "/devices/virtual/zt_c/a"},          // no parent
      {b, "/devices/virtual/zt_c/b"},          // the same glue directory again
      {c, "/devices/zt_parent/zt_c/c"},        // under a bus device
      {d, "/devices/zt_parent/zt_c/c/d"},      // under a class device: no glue
  };
  for (auto& t : cases) KEXPECT_STREQ(path_of(t.dev), t.path);
  KEXPECT_STREQ(sys.link("/class/zt_c/c"), "../../devices/zt_parent/zt_c/c");
  KEXPECT_STREQ(sys.link("/devices/zt_parent/zt_c/c/device"), "../../../zt_parent");
  KEXPECT_STREQ(sys.link("/devices/virtual/zt_c/a/subsystem"), "../../../../class/zt_c");
  KEXPECT(!sys.exists("/devices/virtual/zt_c/a/device"));
  device_unregister(a);
  KEXPECT(sys.exists("/devices/virtual/zt_c"));
  device_unregister(b);
  KEXPECT(!sys.exists("/devices/virtual/zt_c"));  // the last one takes the glue along
  device_unregister(d);
  device_unregister(c);
  KEXPECT(!sys.exists("/devices/zt_parent/zt_c"));
  device_unregister(parent);
}

KTEST(device_core, names_come_from_the_caller_or_the_bus) {
  up();
  auto* nameless = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  nameless->release = free_device;
  KEXPECT_EQ(device_register(nameless), -EINVAL);  // neither a name nor a bus name
  put_device(nameless);
  static device_class unregistered = {.name = "zt_unreg"};
  KEXPECT(PTR_ERR(device_create(&unregistered, nullptr, 0, nullptr, "zt_lost")) == -EINVAL);
  device* by_bus = bus_device(nullptr, 1);
  KEXPECT_EQ(device_register(by_bus), 0);
  KEXPECT_STREQ(dev_name(by_bus), "zt1");
  device_unregister(by_bus);
  device* initial = bus_device(nullptr);
  initial->init_name = "zt_initial";
  KEXPECT_EQ(device_register(initial), 0);
  KEXPECT_STREQ(dev_name(initial), "zt_initial");
  KEXPECT(initial->init_name == nullptr);
  device_unregister(initial);
}

KTEST(device_core, numbers_give_dev_files_links_and_node_names) {
  up();
  ktest::sysfs_view sys;
  device* plain = device_create(&zt_class, nullptr, MKDEV(240, 1), nullptr, "zt_num");
  device* open = device_create(&zt_class, nullptr, MKDEV(240, 2), nullptr, "zt_open");
  device* nested = device_create(&zt_class, nullptr, MKDEV(240, 3), nullptr, "zt!sub!node");
  device* none = device_create(&zt_class, nullptr, 0, nullptr, "zt_none");
  const struct {
    const char* path;
    const char* text;
  } files[] = {
      {"/class/zt_c/zt_num/dev", "240:1\n"},
      {"/class/zt_c/zt_num/uevent", "MAJOR=240\nMINOR=1\nDEVNAME=zt_num\n"},
      {"/class/zt_c/zt_open/uevent", "MAJOR=240\nMINOR=2\nDEVNAME=zt_open\nDEVMODE=0666\n"},
      {"/class/zt_c/zt!sub!node/uevent", "MAJOR=240\nMINOR=3\nDEVNAME=zt/sub/node\n"},
      {"/class/zt_c/zt_none/uevent", ""},
      {"/class/zt_c/zt_none/dev", "<-2>"},
  };
  for (auto& f : files) KEXPECT_STREQ(sys.text(f.path), f.text);
  KEXPECT_STREQ(sys.link("/dev/char/240:1"), "../../devices/virtual/zt_c/zt_num");
  u16 mode = 0;
  const char* tmp;
  KEXPECT_STREQ(device_get_devnode(nested, &mode, &tmp), "zt/sub/node");
  kfree(tmp);
  KEXPECT_EQ(mode, 0u);
  device* all[] = {plain, open, nested, none};
  for (device* dev : all) device_unregister(dev);
  KEXPECT(!sys.exists("/dev/char/240:1"));
}

KTEST(device_core, uevent_file_reads_variables_and_refuses_junk) {
  up();
  ktest::sysfs_view sys;
  auto* bare = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  bare->release = free_device;
  dev_set_name(bare, "zt_bare");
  KASSERT_EQ(device_register(bare), 0);
  KEXPECT_STREQ(sys.text("/devices/zt_bare/uevent"), "");  // neither bus nor class
  const struct {
    const char* text;
    s32 result;
  } writes[] = {
      {"change", 6}, {"add\n", 4}, {"bogus", -EINVAL}, {"\n", -EINVAL}, {"addx", -EINVAL},
      {"\xff\xfe\x01", -EINVAL},
  };
  for (auto& w : writes) KEXPECT_EQ(sys.store("/devices/zt_bare/uevent", w.text), w.result);
  device_unregister(bare);
}

KTEST(device_core, uevent_variables_reach_the_listener_and_the_helper_in_order) {
  up();
  kobject_test::uevent_listener listener;
  static char text[2048];
  while (listener.next(text, sizeof(text)) >= 0) {
  }
  strcpy(uevent_helper, "/sbin/zt-hotplug");
  device* dev = device_create(&zt_class, nullptr, MKDEV(240, 2), nullptr, "zt_ev");
  KASSERT(!IS_ERR(dev));
  int len = listener.next(text, sizeof(text));
  KASSERT(len > 0);
  const char* want[] = {"add@/devices/virtual/zt_c/zt_ev", "ACTION=add", "DEVPATH=/devices/virtual/zt_c/zt_ev",
                        "SUBSYSTEM=zt_c", "MAJOR=240", "MINOR=2", "DEVNAME=zt_ev", "DEVMODE=0666", "SEQNUM="};
  int at = 0;
  for (const char* w : want) {
    KEXPECT(at < len && strncmp(text + at, w, strlen(w)) == 0);
    at += static_cast<int>(strlen(text + at)) + 1;
  }
  const usermodehelper_request* r = usermodehelper_last_request();
  KEXPECT_STREQ(r->argv[1], "zt_c");
  for (int i = 1; i < 9; i++) KEXPECT(r->envp[i - 1] && strncmp(r->envp[i - 1], want[i], strlen(want[i])) == 0);
  uevent_helper[0] = 0;
  device_unregister(dev);
  len = listener.next(text, sizeof(text));
  KEXPECT(len > 0 && strcmp(text, "remove@/devices/virtual/zt_c/zt_ev") == 0);
}

KTEST(device_core, rename_and_move_carry_links_and_children) {
  up();
  ktest::sysfs_view sys;
  device* dev = device_create(&zt_class, nullptr, MKDEV(240, 5), nullptr, "zt_old");
  KASSERT(!IS_ERR(dev));
  KEXPECT_EQ(device_rename(dev, "zt_new"), 0);
  KEXPECT_STREQ(sys.link("/class/zt_c/zt_new"), "../../devices/virtual/zt_c/zt_new");
  KEXPECT(!sys.exists("/class/zt_c/zt_old"));
  KEXPECT_EQ(device_rename(nullptr, "x"), -EINVAL);
  device* parent = bus_device("zt_newparent");
  KASSERT_EQ(device_register(parent), 0);
  KEXPECT_EQ(device_move(dev, parent), 0);
  KEXPECT_STREQ(path_of(dev), "/devices/zt_newparent/zt_c/zt_new");
  KEXPECT(!sys.exists("/devices/virtual/zt_c"));  // the glue it left is gone
  KEXPECT_STREQ(sys.link("/devices/zt_newparent/zt_c/zt_new/device"), "../../../zt_newparent");
  KEXPECT(device_find_child(parent, nullptr, [](device*, void*) { return 1; }) == dev);
  put_device(dev);
  device_unregister(dev);
  device_unregister(parent);
}

// The order in which shutdown methods ran.
char shut_order[8];
int nshut;
void note_shutdown(device* dev) { shut_order[nshut++] = dev_name(dev)[3]; }

KTEST(device_core, shutdown_walks_the_newest_first_children_before_parents) {
  up();
  static device_driver drv = {.name = "zt_shut", .bus = &zt_bus, .shutdown = note_shutdown};
  KASSERT_EQ(driver_register(&drv), 0);
  nshut = 0;
  device* a = bus_device("zt_a");
  a->driver = &drv;  // bound without probing
  KASSERT_EQ(device_register(a), 0);
  device* b = bus_device("zt_b", 0, a);
  b->driver = &drv;
  KASSERT_EQ(device_register(b), 0);
  device* c = bus_device("zt_c_dev");
  c->driver = &drv;
  KASSERT_EQ(device_register(c), 0);
  device_shutdown();
  shut_order[nshut] = 0;
  KEXPECT_STREQ(shut_order, "cba");
  driver_unregister(&drv);
  device* all[] = {c, b, a};
  for (device* dev : all) device_unregister(dev);
}

KTEST(device_core, messages_name_driver_and_device) {
  up();
  u64 mark = ktest::log_mark();
  dev_err(nullptr, "zt lost %d\n", 7);
  device* dev = device_create(&zt_class, nullptr, 0, nullptr, "zt_msg");
  dev_warn(dev, "zt hello\n");
  KEXPECT(strstr(ktest::log_since(mark), "(NULL device *): zt lost 7\n") != nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "zt_c zt_msg: zt hello\n") != nullptr);
  log_record* rec = log_capture::last_record();
  KEXPECT_EQ(rec->level(), 4u);
  const char want[] = "SUBSYSTEM=zt_c\0DEVICE=+zt_c:zt_msg";
  KEXPECT_EQ(rec->dict_len, sizeof(want) - 1);
  KEXPECT(memcmp(rec->dict(), want, sizeof(want) - 1) == 0);
  device_unregister(dev);
  // A numbered block device names itself by letter and number.
  if (!block_class.p) genhd_register_class();
  device* disk = device_create(&block_class, nullptr, MKDEV(240, 11), nullptr, "ztmsgblk");
  KASSERT(!IS_ERR(disk));
  dev_err(disk, "zt block\n");
  rec = log_capture::last_record();
  const char block_dict[] = "SUBSYSTEM=block\0DEVICE=b240:11";
  KEXPECT_EQ(rec->dict_len, sizeof(block_dict) - 1);
  KEXPECT(memcmp(rec->dict(), block_dict, sizeof(block_dict) - 1) == 0);
  device_unregister(disk);
}

}  // namespace
}  // namespace zelvo
