// Placing interrupt QHs in the EHCI periodic schedule: each microframe
// holds at most uframe_periodic_max microseconds, a split transaction
// behind a hub gets two completion splits gap_uf microframes after its
// start split and never starts in microframe 6 or 7, and two devices
// behind one transaction translator never share its microframes. A
// program whose interrupt URB finds no room gets ENOSPC.
#include <zelvo/completion.h>
#include <zelvo/slab.h>

#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

template <typename F>
auto locked(ehci_hcd* ehci, F f) {
  u32 flags = spin_lock_irqsave(&ehci->lock);
  auto r = f();
  spin_unlock_irqrestore(&ehci->lock, flags);
  return r;
}

// What a stand-in interrupt QH asks of the schedule.
struct qh_need {
  u16 period;
  u8 usecs, c_usecs, gap_uf;
  usb_device* dev;  // behind a translator when c_usecs is set
};

// Stand-in interrupt QHs with no endpoint: they take schedule time and,
// behind a hub, their translator's microframes. They stay off the
// controller's list of interrupt QHs, so that its scan does not take them
// out for having no URBs; release() unlinks them and frees them once the
// controller has let go.
struct stand_ins {
  static constexpr int MAX = 96;
  ehci_rig& rig;
  ehci_hcd* ehci;
  ehci_qh* qhs[MAX] = {};
  int count = 0;
  explicit stand_ins(ehci_rig& r) : rig(r), ehci(hcd_to_ehci(r.hcd)) {}
  ~stand_ins() { release(); }

  // Under the lock: 0 and the QH placed, or the scheduler's error.
  int place(const qh_need& need, ehci_qh** placed = nullptr) {
    if (count == MAX) return -ENOMEM;
    ehci_qh* qh = ehci_qh_alloc(ehci, GFP_ATOMIC);
    if (!qh) return -ENOMEM;
    qh->is_periodic = true;
    qh->period = need.period;
    qh->usecs = need.usecs;
    qh->c_usecs = need.c_usecs;
    qh->gap_uf = need.gap_uf;
    qh->dev = need.dev;
    qh->start = QH_NOT_SCHEDULED;
    qh->hw->hw_info2 = 1u << 30;
    int rc = qh_schedule(ehci, qh);
    if (rc) {
      qh_destroy(ehci, qh);
      return rc;
    }
    list_del_init(&qh->intr_node);
    qhs[count++] = qh;
    if (placed) *placed = qh;
    return 0;
  }
  // Places QHs of each size in turn until no more fit: afterwards no
  // microframe has a microsecond left.
  void fill_budget(usb_device* dev) {
    static const u8 sizes[] = {100, 25, 5, 1};
    for (u8 usecs : sizes)
      while (locked(ehci, [&] { return place({1, usecs, 0, 0, dev}); }) == 0) {
      }
  }
  void release() {
    if (!count) return;
    locked(ehci, [&] {
      for (int i = 0; i < count; ++i) start_unlink_intr(ehci, qhs[i]);
      return 0;
    });
    bool idle = rig.wait_for([&] {
      return locked(ehci, [&] {
        for (int i = 0; i < count; ++i)
          if (qhs[i]->qh_state != QH_STATE_IDLE) return false;
        return true;
      });
    });
    KEXPECT(idle);
    if (!idle) return;  // leaked rather than freed under the controller
    locked(ehci, [&] {
      for (int i = 0; i < count; ++i) qh_destroy(ehci, qhs[i]);
      return 0;
    });
    count = 0;
  }
};

u32 start_mask(const ehci_qh* qh) { return qh->hw->hw_info2 & 0xff; }
u32 completion_mask(const ehci_qh* qh) { return (qh->hw->hw_info2 >> 8) & 0xff; }

// High-speed QHs polled once a frame, placed one after another with a
// budget of 100 microseconds a microframe: each takes the first
// microframe with room; once all are full even one microsecond more is
// refused, and unlinking gives the bus its time back.
KTEST(usb_periodic, high_speed_interrupt_qhs_share_microframes_within_the_budget) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  KASSERT_EQ(ehci->uframe_periodic_max, 100u);
  s32 bandwidth_before = rig.hcd->self.bandwidth_allocated;
  static const struct {
    const char* what;
    u8 usecs;
    int rc;
    u32 uframe;
  } rows[] = {
      {"50 us in the empty schedule", 50, 0, 0},
      {"60 us does not fit beside 50", 60, 0, 1},
      {"50 us fills microframe 0 exactly", 50, 0, 0},
      {"100 us", 100, 0, 2},
      {"100 us", 100, 0, 3},
      {"100 us", 100, 0, 4},
      {"100 us", 100, 0, 5},
      {"100 us", 100, 0, 6},
      {"100 us", 100, 0, 7},
      {"41 us: 60 are taken wherever there is room", 41, -ENOSPC, 0},
      {"40 us fills microframe 1", 40, 0, 1},
      {"1 us in a full schedule", 1, -ENOSPC, 0},
      {"101 us never fits", 101, -ENOSPC, 0},
  };
  stand_ins qhs(rig);
  for (const auto& row : rows) {
    ehci_qh* qh = nullptr;
    int rc = locked(ehci, [&] { return qhs.place({1, row.usecs, 0, 0, nullptr}, &qh); });
    KEXPECT_EQ(rc, row.rc);
    if (rc || !qh) continue;
    KEXPECT_EQ(start_mask(qh), 1u << row.uframe);
    KEXPECT_EQ(completion_mask(qh), 0u);
    KEXPECT_EQ(qh->start, 0u);
    if (start_mask(qh) != 1u << row.uframe) KEXPECT_STREQ(row.what, "");
  }
  // Every frame carries the QHs, each in its own microframe.
  KEXPECT_EQ(locked(ehci, [&] { return periodic_usecs(ehci, ehci->periodic_size / 2 + 5, 0); }), 100u);
  KEXPECT_EQ(locked(ehci, [&] { return periodic_usecs(ehci, ehci->periodic_size - 1, 1); }), 100u);
  qhs.release();
  KEXPECT_EQ(rig.hcd->self.bandwidth_allocated, bandwidth_before);
  KEXPECT_EQ(locked(ehci, [&] { return periodic_usecs(ehci, 0, 0); }), 0u);
  // An endpoint polled more often than once a frame (period 0) takes
  // every microframe of every frame.
  ehci_qh* every = nullptr;
  KEXPECT_EQ(locked(ehci, [&] { return qhs.place({0, 30, 0, 0, nullptr}, &every); }), 0);
  if (every) {
    KEXPECT_EQ(start_mask(every), 0xffu);
    KEXPECT_EQ(rig.hcd->self.bandwidth_allocated, bandwidth_before + 30 * 8);
  }
  KEXPECT_EQ(locked(ehci, [&] { return periodic_usecs(ehci, ehci->periodic_size - 1, 5); }), 30u);
  KEXPECT_EQ(locked(ehci, [&] { return qhs.place({1, 71, 0, 0, nullptr}); }), -ENOSPC);
  KEXPECT_EQ(locked(ehci, [&] { return qhs.place({1, 70, 0, 0, nullptr}); }), 0);
  qhs.release();
  KEXPECT_EQ(rig.hcd->self.bandwidth_allocated, bandwidth_before);
}

// Split interrupt QHs: completion splits in the two microframes gap_uf
// after the start split, a translator shared only by microframes nobody
// else behind it uses, and no start in microframe 6 or 7.
KTEST(usb_periodic, split_interrupt_qhs_keep_out_of_each_others_translator_microframes) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  // Devices 0 and 1 behind single-TT hubs A and B, 2 and 3 on two ports
  // of multi-TT hub M, 4 behind a hub of its own.
  usb_tt tts[4] = {};
  tts[2].multi = 1;
  usb_device devs[5] = {};
  devs[0].tt = &tts[0];
  devs[1].tt = &tts[1];
  devs[2].tt = devs[3].tt = &tts[2];
  devs[2].ttport = 1;
  devs[3].ttport = 2;
  devs[4].tt = &tts[3];
  static const struct {
    const char* what;
    int dev;  // index into devs
    u8 gap_uf;
    int rc;
    u32 uframe, c_mask;
  } rows[] = {
      {"first behind A", 0, 1, 0, 0, 0x06},
      {"second behind A skips A's microframes 0-2", 0, 1, 0, 3, 0x30},
      {"third behind A: 0-5 are A's, 6 and 7 may not start", 0, 1, -ENOSPC, 0, 0},
      {"first behind B is not held up by A", 1, 1, 0, 0, 0x06},
      {"a longer gap behind B", 1, 2, 0, 3, 0x60},
      {"port 1 of the multi-TT hub", 2, 3, 0, 0, 0x18},
      {"port 2 has a translator of its own", 3, 1, 0, 0, 0x06},
  };
  stand_ins qhs(rig);
  for (const auto& row : rows) {
    ehci_qh* qh = nullptr;
    int rc = locked(ehci, [&] { return qhs.place({1, 1, 10, row.gap_uf, &devs[row.dev]}, &qh); });
    KEXPECT_EQ(rc, row.rc);
    if (rc != row.rc) KEXPECT_STREQ(row.what, "");
    if (rc || !qh) continue;
    KEXPECT_EQ(start_mask(qh), 1u << row.uframe);
    KEXPECT_EQ(completion_mask(qh), row.c_mask);
    if (start_mask(qh) != 1u << row.uframe || completion_mask(qh) != row.c_mask) KEXPECT_STREQ(row.what, "");
  }
  // Whatever the translator, a start in microframe 6 or 7 would put the
  // completions in the next frame; a QH without splits may start there.
  locked(ehci, [&] {
    ehci_qh* probe = ehci_qh_alloc(ehci, GFP_ATOMIC);
    KEXPECT(probe != nullptr);
    if (!probe) return 0;
    probe->period = 1;
    probe->usecs = 1;
    probe->c_usecs = 10;
    probe->gap_uf = 1;
    probe->dev = &devs[4];
    u32 c_mask = 0xdead;
    KEXPECT_EQ(check_intr_schedule(ehci, 0, 6, probe, &c_mask), -ENOSPC);
    KEXPECT_EQ(check_intr_schedule(ehci, 0, 7, probe, &c_mask), -ENOSPC);
    KEXPECT_EQ(check_intr_schedule(ehci, 0, 5, probe, &c_mask), 0);
    KEXPECT_EQ(c_mask, 0xc0u);
    probe->c_usecs = 0;
    KEXPECT_EQ(check_intr_schedule(ehci, 0, 7, probe, &c_mask), 0);
    KEXPECT_EQ(c_mask, 0u);
    qh_destroy(ehci, probe);
    return 0;
  });
}

// The test device's minor under /dev/bus/usb.
void minor_of(usb_device* udev, char* out, size_t size) {
  snprintf(out, size, "%d", (udev->bus->busnum - 1) * 128 + udev->devnum - 1);
}

// Runs usb_intr_space against the device; want is "full" or "room".
void program_sees(usb_device* udev, const char* want, u64 mark) {
  char minor[8];
  minor_of(udev, minor, sizeof minor);
  exec_env env;
  env.round = usb_board_tick;
  program_run run(env, "usb_intr_space", minor, want);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  if (run.status) KEXPECT_STREQ(log_since(mark), "");
}

usb_device* plug_test_device(ehci_rig& rig, int where, bool high_speed) {
  if (zs_ktest_usb_testdev(where, high_speed)) return nullptr;
  if (!rig.wait_for([&] { usb_device* d = rig.at(where); return d && d->actconfig; })) return nullptr;
  return rig.at(where);
}

// A high-speed device's interrupt URB while every microframe is full: the
// program's SUBMITURB fails with ENOSPC; once the time is given back the
// same submission is polled.
KTEST(usb_periodic, a_program_gets_enospc_while_every_microframe_is_full) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* udev = plug_test_device(rig, 0, true);
  KASSERT(udev != nullptr);
  u64 mark = log_mark();
  stand_ins qhs(rig);
  qhs.fill_budget(nullptr);
  KEXPECT(qhs.count >= 8);
  program_sees(udev, "full", mark);
  qhs.release();
  u32 polls_before = 0, polls = 0;
  KASSERT_EQ(zs_ktest_usb_testdev_counts(0, nullptr, nullptr, &polls_before), 0);
  program_sees(udev, "room", mark);
  KASSERT_EQ(zs_ktest_usb_testdev_counts(0, nullptr, nullptr, &polls), 0);
  KEXPECT(polls > polls_before);
}

// A full-speed device behind the hub whose translator is busy in every
// microframe a split could use: the budget has room, but the program's
// interrupt URB fails with ENOSPC; with the translator free it is polled.
KTEST(usb_periodic, a_program_gets_enospc_while_its_translator_is_busy) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT_EQ(zs_ktest_usb_hub(0), 0);
  KASSERT(rig.wait_for([&] { return rig.child() && rig.child()->maxchild == 4; }));
  int where = ZS_USB_BEHIND_HUB(0, 2);
  usb_device* udev = plug_test_device(rig, where, false);
  KASSERT(udev != nullptr);
  KASSERT(udev->tt != nullptr);
  u64 mark = log_mark();
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  stand_ins qhs(rig);
  // Splits in microframes 0-2 and 3-5 of every frame leave no start
  // microframe whose splits miss them.
  for (int i = 0; i < 2; ++i)
    KEXPECT_EQ(locked(ehci, [&] { return qhs.place({1, 1, 2, 1, udev}); }), 0);
  KEXPECT_EQ(locked(ehci, [&] { return periodic_usecs(ehci, 0, 6); }), 0u);
  program_sees(udev, "full", mark);
  qhs.release();
  u32 polls_before = 0, polls = 0;
  KASSERT_EQ(zs_ktest_usb_testdev_counts(where, nullptr, nullptr, &polls_before), 0);
  program_sees(udev, "room", mark);
  KASSERT_EQ(zs_ktest_usb_testdev_counts(where, nullptr, nullptr, &polls), 0);
  KEXPECT(polls > polls_before);
}

// What an interrupt QH looked like while its URB was given back.
struct seen_qh {
  completion done;
  u32 info2 = 0;
  u8 usecs = 0, c_usecs = 0, gap_uf = 0;
};

void note_qh(urb* u) {
  auto* seen = static_cast<seen_qh*>(u->context);
  auto* qh = static_cast<ehci_qh*>(u->ep->hcpriv);
  seen->info2 = qh->hw->hw_info2;
  seen->usecs = qh->usecs;
  seen->c_usecs = qh->c_usecs;
  seen->gap_uf = qh->gap_uf;
  complete(&seen->done);
}

// The test device's 8-byte interrupt IN endpoint as the schedule sees it:
// at full speed behind the hub a start split of 1 microsecond and two
// completion splits gap_uf microframes later, gap_uf following from the
// transaction's full-speed time; at high speed one microframe of its own
// bus time and no splits.
KTEST(usb_periodic, an_interrupt_endpoint_gets_its_split_timing_from_its_speed) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT_EQ(zs_ktest_usb_hub(0), 0);
  KASSERT(rig.wait_for([&] { return rig.child() && rig.child()->maxchild == 4; }));
  usb_device* full = plug_test_device(rig, ZS_USB_BEHIND_HUB(0, 3), false);
  KASSERT(full != nullptr);
  static const struct {
    bool high;
  } rows[] = {{false}, {true}};
  for (const auto& row : rows) {
    usb_device* udev = full;
    if (row.high) {
      // The hub goes; a high-speed device takes the root port.
      zs_ktest_usb_unplug(0);
      KASSERT(rig.wait_for([&] { return rig.child() == nullptr; }));
      udev = plug_test_device(rig, 0, true);
      KASSERT(udev != nullptr);
    }
    seen_qh seen;
    init_completion(&seen.done);
    run_in_thread([&] {
      u8* report = static_cast<u8*>(kzalloc(8, GFP_KERNEL));
      urb* u = usb_alloc_urb(0, GFP_KERNEL);
      KASSERT(report && u);
      u32 pipe = usb_rcvintpipe(udev, 2);
      usb_fill_int_urb(u, udev, pipe, report, 8, note_qh, &seen, row.high ? 4 : 1);
      KEXPECT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
      wait_for_completion(&seen.done);
      KEXPECT_EQ(u->status, 0);
      usb_free_urb(u);
      kfree(report);
    }, 200000, usb_board_tick);
    u32 smask = seen.info2 & 0xff, cmask = (seen.info2 >> 8) & 0xff;
    KEXPECT_EQ(__builtin_popcount(smask), 1);
    u32 uframe = static_cast<u32>(__builtin_ctz(smask | 0x100));
    long hs_ns = usb_calc_bus_time(USB_SPEED_HIGH, 1, 0, 8);
    u32 hs_usecs = static_cast<u32>((hs_ns + 999) / 1000);
    if (row.high) {
      KEXPECT_EQ(cmask, 0u);
      KEXPECT_EQ(seen.usecs, hs_usecs);
      KEXPECT_EQ(seen.c_usecs, 0u);
      continue;
    }
    u32 gap = 1 + static_cast<u32>(usb_calc_bus_time(USB_SPEED_FULL, 1, 0, 8)) / 125000;
    KEXPECT_EQ(seen.gap_uf, gap);
    KEXPECT(uframe < 6);
    KEXPECT_EQ(cmask, 0x03u << (uframe + gap));
    KEXPECT_EQ(seen.usecs, 1u);
    KEXPECT_EQ(seen.c_usecs, hs_usecs + 1);
  }
}

}  // namespace
}  // namespace zelvo::ktest
