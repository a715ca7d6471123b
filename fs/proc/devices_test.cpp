// /proc/devices: the character regions of each hash slot under their
// heading, then the block heading after an empty line.
#include <zelvo/cdev.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_proc.h"

namespace zelvo {
namespace {

KTEST(proc_devices, regions_listed_per_slot_under_both_headings) {
  chrdev_init();
  ktest::proc_mnt();
  proc_dir_entry* de = nullptr;
  for (int tries = 0; tries < 2 && !de; ++tries) {
    for (proc_dir_entry* e = proc_root.subdir; e; e = e->next)
      if (!strcmp(e->name, "devices")) de = e;
    if (!de) proc_devices_init();
  }
  KASSERT(de != nullptr);
  // Two regions of major 120 and one of 375, which shares its slot: majors
  // of local use, since the console driver keeps 4 once it was started.
  KASSERT_EQ(register_chrdev_region(MKDEV(120, 64), 4, "ttyS"), 0);
  KASSERT_EQ(register_chrdev_region(MKDEV(375, 0), 1, "wide"), 0);
  KASSERT_EQ(register_chrdev_region(MKDEV(120, 0), 1, "tty0"), 0);
  constexpr size_t SIZE = 4096;
  char* text = static_cast<char*>(kzalloc(SIZE, GFP_KERNEL));
  {
    ktest::proc_open_file o(de);
    KEXPECT_EQ(o.open_result, 0);
    ssize_t n = o.read(text, SIZE - 1);
    KEXPECT(n > 0);
  }
  KEXPECT(!strncmp(text, "Character devices:\n", 19));
  KEXPECT(strstr(text, "\n120 tty0\n120 ttyS\n375 wide\n") != nullptr);
  const char* block = strstr(text, "\n\nBlock devices:\n");
  KEXPECT(block != nullptr);
  if (block) KEXPECT(strstr(block, "ttyS") == nullptr);
  kfree(text);
  unregister_chrdev_region(MKDEV(120, 64), 4);
  unregister_chrdev_region(MKDEV(375, 0), 1);
  unregister_chrdev_region(MKDEV(120, 0), 1);
}

}  // namespace
}  // namespace zelvo
