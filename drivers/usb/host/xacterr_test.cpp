// Transaction errors on the EHCI async schedule: a descriptor whose error
// counter runs out (three unanswered tries) is set going again by the
// driver, up to 32 times, before its URB fails with EPROTO; data that
// gets through after retries arrives once and whole, and the endpoint
// works on after a failure.
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

usb_device* plug_testdev(ehci_rig& rig) {
  if (zs_ktest_usb_testdev(0, 1) != 0) return nullptr;
  if (!rig.wait_for([&] { usb_device* d = rig.at(0); return d && d->actconfig; })) return nullptr;
  return rig.at(0);
}

// Sends len bytes to the loopback endpoint and reads them back; the
// transfer in the given direction runs into errors unanswered
// transactions first. Returns that transfer's status.
int loop_back(usb_device* udev, u8* out, u8* in, int len, bool errors_on_in, int errors, int* moved) {
  int actual = 0;
  if (!errors_on_in) zs_ktest_usb_ehci_xact_errors(0, errors);
  int rc = usb_bulk_msg(udev, usb_sndbulkpipe(udev, 1), out, len, &actual, 2000);
  if (!errors_on_in) {
    *moved = actual;
    if (rc) return rc;
  } else if (rc || actual != len) {
    return -EIO;  // the clean stage must not fail
  }
  if (errors_on_in) zs_ktest_usb_ehci_xact_errors(0, errors);
  rc = usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), in, len, &actual, 2000);
  if (errors_on_in) *moved = actual;
  return rc;
}

KTEST(usb_ehci, transaction_errors_are_retried_32_times_before_the_urb_fails) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* udev = plug_testdev(rig);
  KASSERT(udev != nullptr);
  constexpr int LEN = 1000;  // two packets of the 512-byte endpoint
  // Each descriptor halts after three unanswered tries; 32 software
  // retries make 33 halts, 99 unanswered transactions, the limit.
  static const struct {
    const char* what;
    bool on_in;
    int errors;
    int status;
  } rows[] = {
      {"no errors", false, 0, 0},
      {"two errors: the error counter copes alone", false, 2, 0},
      {"five halts on the way out", false, 15, 0},
      {"five halts on the way in", true, 15, 0},
      {"32 retries, then through on the last try", false, 98, 0},
      {"33 halts on the way out", false, 99, -EPROTO},
      {"33 halts on the way in", true, 99, -EPROTO},
  };
  run_in_thread([&] {
    u8* out = static_cast<u8*>(kmalloc(LEN, GFP_KERNEL));
    u8* in = static_cast<u8*>(kmalloc(LEN, GFP_KERNEL));
    KASSERT(out && in);
    for (const auto& row : rows) {
      for (int i = 0; i < LEN; ++i) out[i] = static_cast<u8>(i * 7 + row.errors);
      memset(in, 0, LEN);
      int moved = -1;
      int rc = loop_back(udev, out, in, LEN, row.on_in, row.errors, &moved);
      KEXPECT_EQ(rc, row.status);
      // Every injected error was met: none was left over for later.
      KEXPECT_EQ(zs_ktest_usb_ehci_xact_errors(0, 0), 0);
      if (rc == 0) {
        KEXPECT_EQ(moved, LEN);
        KEXPECT_EQ(memcmp(in, out, LEN), 0);
      } else {
        KEXPECT_EQ(moved, 0);
      }
      if (rc != row.status) KEXPECT_STREQ(row.what, "");
      // A failed IN leaves the data in the device: drain it.
      if (row.on_in && rc) {
        int actual = 0;
        KEXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), in, LEN, &actual, 2000), 0);
        KEXPECT_EQ(actual, LEN);
      }
    }
    // The endpoint carries on after the failures.
    int moved = -1;
    KEXPECT_EQ(loop_back(udev, out, in, LEN, false, 0, &moved), 0);
    KEXPECT_EQ(memcmp(in, out, LEN), 0);
    kfree(out);
    kfree(in);
  }, 200000, usb_board_tick);
}

// What a program sees through the device file: a bulk write whose
// descriptor halts 33 times fails with EPROTO and delivers nothing; one
// that gets through on the last retry moves all its data.
KTEST(usb_ehci, a_program_sees_eproto_once_the_retries_run_out) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* udev = plug_testdev(rig);
  KASSERT(udev != nullptr);
  char minor[8];
  snprintf(minor, sizeof minor, "%d", (udev->bus->busnum - 1) * 128 + udev->devnum - 1);
  static const struct {
    int errors;
    const char* want;
  } rows[] = {{99, "fails"}, {98, "retried"}};
  for (const auto& row : rows) {
    u64 mark = log_mark();
    KEXPECT_EQ(zs_ktest_usb_ehci_xact_errors(0, row.errors), 0);
    exec_env env;
    env.round = usb_board_tick;
    program_run run(env, "usb_bulk_errors", minor, row.want);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
    if (run.status) KEXPECT_STREQ(log_since(mark), "");
    KEXPECT_EQ(zs_ktest_usb_ehci_xact_errors(0, 0), 0);
  }
}

}  // namespace
}  // namespace zelvo::ktest
