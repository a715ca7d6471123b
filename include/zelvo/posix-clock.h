// Dynamic POSIX clocks: clocks that drivers provide as character devices.
// A program opens the device and uses the descriptor, as the clock id
// (~fd << 3) | 3, with the clock and timer calls; the device's own file
// operations reach the driver too. A clock stays safe to use while its
// driver goes: after posix_clock_unregister every operation but release
// fails with -ENODEV.
#pragma once

#include <zelvo/cdev.h>
#include <zelvo/kref.h>
#include <zelvo/posix-timers.h>
#include <zelvo/rwsem.h>

namespace zelvo {

struct file;
struct module;
struct poll_table;
struct posix_clock;
struct timex;
struct vm_area_struct;

// The driver's operations; any may be empty.
struct posix_clock_operations {
  module* owner;
  int (*clock_adjtime)(posix_clock* pc, timex* tx);
  int (*clock_gettime)(posix_clock* pc, timespec* ts);
  int (*clock_getres)(posix_clock* pc, timespec* ts);
  int (*clock_settime)(posix_clock* pc, const timespec* ts);
  int (*timer_create)(posix_clock* pc, k_itimer* kit);
  int (*timer_delete)(posix_clock* pc, k_itimer* kit);
  void (*timer_gettime)(posix_clock* pc, k_itimer* kit, itimerspec* tsp);
  int (*timer_settime)(posix_clock* pc, k_itimer* kit, int flags, itimerspec* tsp, itimerspec* old);
  int (*fasync)(posix_clock* pc, int fd, file* f, int on);
  s32 (*ioctl)(posix_clock* pc, u32 cmd, u32 arg);
  int (*mmap)(posix_clock* pc, vm_area_struct* vma);
  int (*open)(posix_clock* pc, u32 f_mode);
  u32 (*poll)(posix_clock* pc, file* f, poll_table* wait);
  int (*release)(posix_clock* pc);
  ssize_t (*read)(posix_clock* pc, u32 flags, u32 buf, size_t count);
};

// Embedded by the driver in its own record.
struct posix_clock {
  posix_clock_operations ops;
  cdev cdev;
  kref kref;
  rw_semaphore rwsem;  // read around each operation, written to unregister
  bool zombie;
  void (*release)(posix_clock* clk);  // when the last reference goes
};

// Adds the clock's device at devid: the result of cdev_add.
int posix_clock_register(posix_clock* clk, dev_t devid);
// Takes the device away; open descriptors keep the record until closed.
void posix_clock_unregister(posix_clock* clk);

}  // namespace zelvo
