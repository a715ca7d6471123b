// Suspending and resuming the EHCI root port with hub requests: a
// suspended port carries no traffic, resume signalling lasts 20 ms before
// the port runs again with a suspend change to report, a remote wake-up
// gets its resume timed by the driver, and the stick behind the port
// reads and writes as before.
#include <zelvo/completion.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

constexpr u8 RT_PORT = 0x23;  // class request to a hub's port

// Writes a pattern into sector lba of the stick's image behind the
// kernel's back and reads it through the disk: the whole URB path runs.
void stick_reads_pattern(stick_rig& rig, u32 lba, u8 seed) {
  u8 pattern[512], got[512];
  for (int i = 0; i < 512; ++i) pattern[i] = static_cast<u8>(i * 3 + seed);
  KASSERT_EQ(zs_ktest_usb_write_image(0, lba * 512ull, pattern, 512), 0);
  memset(got, 0, sizeof got);
  KEXPECT_EQ(rig.read_sector(lba, got), 0);
  KEXPECT_EQ(memcmp(got, pattern, 512), 0);
}

// A MIPS program suspends port 1 through the root hub's device file,
// resumes it and acknowledges the suspend change; the stick reads on.
KTEST(usb_ehci, a_program_suspends_and_resumes_the_root_port) {
  stick_rig rig;
  KASSERT(rig.ready);
  stick_reads_pattern(rig, 5, 1);
  u64 mark = log_mark();
  char minor[8];
  usb_device* root = rig.hcd->self.root_hub;
  snprintf(minor, sizeof minor, "%d", (root->bus->busnum - 1) * 128 + root->devnum - 1);
  exec_env env;
  env.round = usb_board_tick;
  program_run run(env, "usb_port_suspend", minor, "1");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  if (run.status) KEXPECT_STREQ(log_since(mark), "");
  KEXPECT_EQ(zs_ktest_usb_ehci_port_suspended(0), 0);
  stick_reads_pattern(rig, 6, 2);
}

// Hub requests to the root hub, as the hub driver sends them.
struct root_port {
  usb_device* root;
  u8* buf;
  explicit root_port(usb_hcd* hcd) : root(hcd->self.root_hub), buf(static_cast<u8*>(kzalloc(4, GFP_KERNEL))) {}
  ~root_port() { kfree(buf); }
  int set(u16 feature) {
    return usb_control_msg(root, usb_sndctrlpipe(root, 0), USB_REQ_SET_FEATURE, RT_PORT, feature, 1, nullptr, 0, 1000);
  }
  int clear(u16 feature) {
    return usb_control_msg(root, usb_sndctrlpipe(root, 0), USB_REQ_CLEAR_FEATURE, RT_PORT, feature, 1, nullptr, 0,
                           1000);
  }
  // Status in the low half, changes in the high half; 0 when it fails.
  u32 status() {
    memset(buf, 0, 4);
    int n = usb_control_msg(root, usb_rcvctrlpipe(root, 0), USB_REQ_GET_STATUS, USB_DIR_IN | RT_PORT, 0, 1, buf, 4,
                            1000);
    KEXPECT_EQ(n, 4);
    return n == 4 ? static_cast<u32>(buf[0] | buf[1] << 8 | buf[2] << 16 | buf[3] << 24) : 0;
  }
};

// Keeps the hub driver off the root port while a test drives it by hand,
// so that the suspend change stays for the test to see and take.
struct port_held {
  usb_device* root;
  explicit port_held(usb_device* r) : root(r) { usb_hub_hold_port(root, 1, true); }
  ~port_held() { usb_hub_hold_port(root, 1, false); }
};

constexpr u32 SUSPENDED = USB_PORT_STAT_SUSPEND, ENABLED = USB_PORT_STAT_ENABLE,
              C_SUSPEND = static_cast<u32>(USB_PORT_STAT_C_SUSPEND) << 16;

// Lets the board's clock run for ms milliseconds of jiffies.
void let_pass(u32 ms) {
  u32 until = jiffies + msecs_to_jiffies(ms);
  while (time_before(jiffies, until)) msleep(1);
}

// Suspend needs an enabled port; resume signalling is reported as suspend
// for its 20 ms and only then ends, with a suspend change that stays until
// it is acknowledged.
KTEST(usb_ehci, a_resumed_port_signals_for_20_ms_then_reports_a_suspend_change) {
  stick_rig rig;
  KASSERT(rig.ready);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  run_in_thread([&] {
    root_port port(rig.hcd);
    port_held held(port.root);
    KASSERT(port.buf != nullptr);
    KEXPECT_EQ(port.set(USB_PORT_FEAT_SUSPEND), 0);
    KEXPECT_EQ(zs_ktest_usb_ehci_port_suspended(0), 1);
    u32 st = port.status();
    KEXPECT_EQ(st & (SUSPENDED | ENABLED | C_SUSPEND), SUSPENDED | ENABLED);
    KEXPECT(ehci->suspended_ports & 1u);
    // A reset may not start while the port resumes; resume first.
    u32 start = jiffies;
    KEXPECT_EQ(port.clear(USB_PORT_FEAT_SUSPEND), 0);
    KEXPECT_EQ(port.set(USB_PORT_FEAT_RESET), -EPIPE);
    st = port.status();
    if (time_before(jiffies, start + msecs_to_jiffies(EHCI_RESUME_MSECS))) {
      KEXPECT_EQ(st & (SUSPENDED | C_SUSPEND), SUSPENDED);
      KEXPECT_EQ(zs_ktest_usb_ehci_port_suspended(0), 1);
    }
    let_pass(EHCI_RESUME_MSECS + 5);
    st = port.status();
    KEXPECT_EQ(st & (SUSPENDED | ENABLED | C_SUSPEND), ENABLED | C_SUSPEND);
    KEXPECT_EQ(zs_ktest_usb_ehci_port_suspended(0), 0);
    KEXPECT(!(ehci->suspended_ports & 1u));
    // The change stays until it is acknowledged.
    KEXPECT_EQ(port.status() & C_SUSPEND, C_SUSPEND);
    KEXPECT_EQ(port.clear(USB_PORT_FEAT_C_SUSPEND), 0);
    KEXPECT_EQ(port.status() & C_SUSPEND, 0u);
  }, 200000, usb_board_tick);
  stick_reads_pattern(rig, 7, 3);
}

// The stick wakes its suspended port: the interrupt handler sees the
// port change and times the resume (25 ms), the hub driver's status
// request after it ends the resume with a suspend change.
KTEST(usb_ehci, a_remote_wake_up_is_timed_and_ended_by_the_driver) {
  stick_rig rig;
  KASSERT(rig.ready);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  run_in_thread([&] {
    root_port port(rig.hcd);
    port_held held(port.root);
    KASSERT(port.buf != nullptr);
    KEXPECT_EQ(port.set(USB_PORT_FEAT_SUSPEND), 0);
    u32 start = jiffies;
    KEXPECT_EQ(zs_ktest_usb_ehci_remote_wakeup(0), 0);
    for (int i = 0; i < 20 && !(ehci->resuming_ports & 1u); ++i) msleep(1);
    KEXPECT(ehci->resuming_ports & 1u);
    KEXPECT(rig.hcd->self.resuming_ports & 1u);
    KEXPECT(ehci->reset_done[0] != 0);
    KEXPECT(!time_before(ehci->reset_done[0], start + msecs_to_jiffies(25)));
    let_pass(30);
    u32 st = port.status();
    KEXPECT_EQ(st & (SUSPENDED | ENABLED | C_SUSPEND), ENABLED | C_SUSPEND);
    KEXPECT_EQ(zs_ktest_usb_ehci_port_suspended(0), 0);
    KEXPECT_EQ(ehci->suspended_ports & 1u, 0u);
    KEXPECT_EQ(ehci->resuming_ports & 1u, 0u);
    KEXPECT_EQ(rig.hcd->self.resuming_ports & 1u, 0u);
    KEXPECT_EQ(port.clear(USB_PORT_FEAT_C_SUSPEND), 0);
  }, 200000, usb_board_tick);
  stick_reads_pattern(rig, 8, 4);
}

// Left to itself after a wake-up, the hub driver takes the suspend change
// off the port (else the root hub would report the port on every poll),
// and the stick behind it stays.
KTEST(usb_ehci, the_hub_driver_takes_the_suspend_change_of_a_wake_up) {
  stick_rig rig;
  KASSERT(rig.ready);
  run_in_thread([&] {
    root_port port(rig.hcd);
    KASSERT(port.buf != nullptr);
    KEXPECT_EQ(port.set(USB_PORT_FEAT_SUSPEND), 0);
    KEXPECT_EQ(zs_ktest_usb_ehci_remote_wakeup(0), 0);
    u32 st = 0;
    for (int i = 0; i < 100; ++i) {
      let_pass(10);
      st = port.status();
      if (!(st & (SUSPENDED | C_SUSPEND))) break;
    }
    KEXPECT_EQ(st & (SUSPENDED | ENABLED | C_SUSPEND), ENABLED);
  }, 200000, usb_board_tick);
  stick_reads_pattern(rig, 9, 5);
}

void complete_context(urb* u) { complete(static_cast<completion*>(u->context)); }

// A transfer queued while the port is suspended waits, untouched, through
// the suspend and the resume signalling, and goes through once the port
// runs again: the loopback device then returns the data.
KTEST(usb_ehci, a_transfer_queued_on_a_suspended_port_runs_after_the_resume) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT_EQ(zs_ktest_usb_testdev(0, 1), 0);
  KASSERT(rig.wait_for([&] { usb_device* d = rig.at(0); return d && d->actconfig; }));
  usb_device* udev = rig.at(0);
  constexpr int LEN = 1000;
  run_in_thread([&] {
    root_port port(rig.hcd);
    port_held held(port.root);
    u8* out = static_cast<u8*>(kmalloc(LEN, GFP_KERNEL));
    u8* in = static_cast<u8*>(kzalloc(LEN, GFP_KERNEL));
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KASSERT(port.buf && out && in && u);
    for (int i = 0; i < LEN; ++i) out[i] = static_cast<u8>(i * 5 + 1);
    completion done;
    init_completion(&done);
    usb_fill_bulk_urb(u, udev, usb_sndbulkpipe(udev, 1), out, LEN, complete_context, &done);
    KEXPECT_EQ(port.set(USB_PORT_FEAT_SUSPEND), 0);
    KEXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
    let_pass(10);
    KEXPECT(!completion_done(&done));
    KEXPECT_EQ(port.clear(USB_PORT_FEAT_SUSPEND), 0);
    let_pass(EHCI_RESUME_MSECS / 2);
    KEXPECT(!completion_done(&done));  // resume signalling: still nothing moves
    let_pass(EHCI_RESUME_MSECS);
    KEXPECT_EQ(port.status() & (SUSPENDED | C_SUSPEND), C_SUSPEND);
    wait_for_completion(&done);
    KEXPECT_EQ(u->status, 0);
    KEXPECT_EQ(u->actual_length, static_cast<u32>(LEN));
    int actual = 0;
    KEXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), in, LEN, &actual, 2000), 0);
    KEXPECT_EQ(actual, LEN);
    KEXPECT_EQ(memcmp(in, out, LEN), 0);
    KEXPECT_EQ(port.clear(USB_PORT_FEAT_C_SUSPEND), 0);
    usb_free_urb(u);
    kfree(out);
    kfree(in);
  }, 200000, usb_board_tick);
}

// Suspend needs a port that is enabled: an empty one refuses it.
KTEST(usb_ehci, an_empty_port_cannot_be_suspended) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  run_in_thread([&] {
    root_port port(rig.hcd);
    KASSERT(port.buf != nullptr);
    KEXPECT_EQ(port.set(USB_PORT_FEAT_SUSPEND), -EPIPE);
    KEXPECT_EQ(port.status() & SUSPENDED, 0u);
  }, 200000, usb_board_tick);
}

// Test mode takes selectors 1 to 5 from the high byte of the port number;
// a good one halts the controller, suspends the enabled port and leaves
// the selector in the port's register.
KTEST(usb_ehci, test_mode_halts_the_controller_and_sets_the_ports_selector) {
  struct {
    u16 selector;
    int result;
  } const cases[] = {{0, -EPIPE}, {6, -EPIPE}, {4, 0}};
  stick_rig rig;
  KASSERT(rig.ready);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  void __iomem* portsc = ehci_reg(ehci, EHCI_PORTSC);
  for (const auto& c : cases) {
    int result = 1;
    run_in_thread([&] {
      result = rig.hcd->driver->hub_control(rig.hcd, SetPortFeature, USB_PORT_FEAT_TEST,
                                            static_cast<u16>(c.selector << 8 | 1), nullptr, 0);
    }, 200000, usb_board_tick);
    KEXPECT_EQ(result, c.result);
    u32 port = readl(portsc);
    bool halted = readl(ehci_reg(ehci, EHCI_USBSTS)) & STS_HALT;
    KEXPECT_EQ(halted, c.result == 0);
    KEXPECT_EQ((port >> 16) & 0xf, c.result == 0 ? static_cast<u32>(c.selector) : 0u);
    KEXPECT_EQ(!!(port & PORT_SUSPEND), c.result == 0);
  }
}

}  // namespace
}  // namespace zelvo::ktest
