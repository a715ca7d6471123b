// The hardware random-number core with test generators: registration
// rules, the current generator and its choice by name, the attributes, and
// /dev/hwrng read by a MIPS program.
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/hw_random.h>
#include <zelvo/ktest.h>
#include <zelvo/miscdevice.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../base/ktest_base.h"

namespace zelvo {
namespace {

// Hands out the bytes 1, 2, 3, ... four at a time.
u8 next_byte;
int fetches, inits, cleanups;
int counting_read(hwrng*, u32* data) {
  ++fetches;
  u8* b = reinterpret_cast<u8*>(data);
  for (int i = 0; i < 4; ++i) b[i] = ++next_byte;
  return 4;
}
int bulk_read(hwrng*, void* data, size_t max, bool) {
  memset(data, 0xbb, max);
  return static_cast<int>(max);
}
int count_init(hwrng*) { return ++inits, 0; }
void count_cleanup(hwrng*) { ++cleanups; }

struct rng_device {
  device* dev = nullptr;
  explicit rng_device(device* d) : dev(d) {}
  long show(const char* name, char* page) {
    device_attribute* a = device_find_attribute(dev, name);
    return a ? a->show(dev, a, page) : -ENOENT;
  }
  long store(const char* name, const char* text) {
    device_attribute* a = device_find_attribute(dev, name);
    return a ? a->store(dev, a, text, strlen(text)) : -ENOENT;
  }
};

// The core's misc device, as an open of its node hands it to the driver.
device* rng_misc_device() {
  ktest::ramfs_mount m;
  inode* ino = new_inode(m.sb());
  init_special_inode(ino, S_IFCHR | 0600, MKDEV(MISC_MAJOR, RNG_MISCDEV_MINOR));
  file f = {};
  f.f_inode = ino;
  f.f_op = ino->i_fop;
  f.f_mode = FM_READ;
  device* dev = nullptr;
  if (!f.f_op->open(ino, &f)) {
    dev = static_cast<miscdevice*>(f.private_data)->dev;
    cdev_put(ino->i_cdev);
  }
  iput(ino);
  return dev;
}

KTEST(hwrng, generators_register_serve_reads_and_are_chosen_by_name) {
  ktest::ramfs_type();
  ktest::driver_model_up();
  chrdev_init();
  ktest::tasks_up();
  KASSERT_EQ(misc_init(), 0);
  hwrng a = {.name = "a", .init = count_init, .cleanup = count_cleanup, .data_read = counting_read};
  hwrng b = {.name = "b", .init = count_init, .cleanup = count_cleanup, .read = bulk_read};
  hwrng nameless = {.data_read = counting_read};
  hwrng no_read = {.name = "c"};
  hwrng a_again = {.name = "a", .data_read = counting_read};
  KEXPECT_EQ(hwrng_register(&nameless), -EINVAL);
  KEXPECT_EQ(hwrng_register(&no_read), -EINVAL);
  KASSERT_EQ(hwrng_register(&a), 0);
  KEXPECT_EQ(inits, 1);
  KEXPECT_EQ(hwrng_register(&a_again), -EEXIST);
  KASSERT_EQ(hwrng_register(&b), 0);
  KEXPECT_EQ(inits, 1);  // only listed

  ktest::exec_env env;
  {
    ktest::program_run run(env, "chr_hwrng", "read");
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
  KEXPECT_EQ(fetches, 2);

  char page[4096];
  rng_device rd(rng_misc_device());
  KASSERT(rd.dev != nullptr);
  KEXPECT_EQ(rd.show("rng_available", page), 5);
  KEXPECT_STREQ(page, "a b \n");
  rd.show("rng_current", page);
  KEXPECT_STREQ(page, "a\n");
  KEXPECT_EQ(rd.store("rng_current", "b\n"), -ENODEV);
  KEXPECT_EQ(rd.store("rng_current", "b"), 1);
  KEXPECT_EQ(cleanups, 1);
  rd.show("rng_current", page);
  KEXPECT_STREQ(page, "b\n");

  // The current one goes: the last registered one left takes over.
  hwrng_unregister(&b);
  rd.show("rng_current", page);
  KEXPECT_STREQ(page, "a\n");
  hwrng_unregister(&a);
  {
    ktest::program_run run(env, "chr_hwrng", "none");
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace zelvo
