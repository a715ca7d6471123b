// Dynamic POSIX clocks: a test driver's clock read through the id of an
// open descriptor of its device, refused once the driver unregisters it.
#include <zelvo/cdev.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/kdev_t.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>
#include <zelvo/poll.h>
#include <zelvo/posix-clock.h>
#include <zelvo/stat.h>

#include "posix_timers_ktest.h"
#include "../../fs/ktest_vfs.h"

namespace zelvo {
namespace {

struct test_clock {
  posix_clock clock;
  int released;
};
test_clock the_clock;

int tc_gettime(posix_clock*, timespec* ts) {
  *ts = {1234, 5678};
  return 0;
}
int tc_settime(posix_clock*, const timespec*) { return 0; }
void tc_release(posix_clock* pc) { container_of(pc, test_clock, clock)->released++; }

s32 clock_of(s32 fd) { return static_cast<s32>((~static_cast<u32>(fd) << 3) | 3); }

KTEST(posix_clock, read_through_the_descriptor_then_gone_with_its_driver) {
  ktest::timers_fixture fixture;
  chrdev_init();
  KASSERT(ktest::run_in_thread([] {
    ktest::ramfs_mount m;
    ktest::rooted_at root(m.mnt);
    ktest::own_files files;
    ktest::kernel_args args;
    the_clock = {};
    the_clock.clock.ops.clock_gettime = tc_gettime;
    the_clock.clock.ops.clock_settime = tc_settime;
    the_clock.clock.release = tc_release;
    dev_t dev = MKDEV(250, 0);
    KASSERT_EQ(posix_clock_register(&the_clock.clock, dev), 0);
    KASSERT_EQ(sys_mknod(args("/ptp0"), S_IFCHR | 0600, new_encode_dev(dev)), 0);
    s32 ro = sys_open(args("/ptp0"), O_RDONLY, 0);
    s32 rw = sys_open(args("/ptp0"), O_RDWR, 0);
    s32 plain = sys_open(args("/plain"), O_RDWR | O_CREAT, 0600);
    KASSERT(ro >= 0 && rw >= 0 && plain >= 0);

    timespec ts = {};
    KEXPECT_EQ(sys_clock_gettime(clock_of(ro), ktest::uaddr(&ts)), 0);
    KEXPECT_EQ(ts.tv_sec * 10000 + ts.tv_nsec, 1234 * 10000 + 5678);
    KEXPECT_EQ(sys_clock_getres(clock_of(ro), ktest::uaddr(&ts)), -EOPNOTSUPP);
    KEXPECT_EQ(sys_clock_settime(clock_of(ro), ktest::uaddr(&ts)), -EACCES);
    KEXPECT_EQ(sys_clock_settime(clock_of(rw), ktest::uaddr(&ts)), 0);
    KEXPECT_EQ(sys_clock_gettime(clock_of(plain), ktest::uaddr(&ts)), -EINVAL);
    KEXPECT_EQ(sys_clock_gettime(clock_of(99), ktest::uaddr(&ts)), -EINVAL);

    posix_clock_unregister(&the_clock.clock);
    KEXPECT_EQ(sys_clock_gettime(clock_of(ro), ktest::uaddr(&ts)), -ENODEV);
    file* f = fget(static_cast<u32>(ro));
    KEXPECT_EQ(f->f_op->poll(f, nullptr), POLLERR | POLLHUP);
    fput(f);
    KEXPECT_EQ(the_clock.released, 0);  // the descriptors still hold it
    sys_close(static_cast<u32>(ro));
    sys_close(static_cast<u32>(rw));
    sys_close(static_cast<u32>(plain));
  }));
  KEXPECT_EQ(the_clock.released, 1);
}

}  // namespace
}  // namespace zelvo
