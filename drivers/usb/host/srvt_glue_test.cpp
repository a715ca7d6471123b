// The SoC glue's power hooks: suspend takes the controller's interrupt
// line, its accessibility and its clock share away and resume gives all
// three back with the stick still reading.
#include "../mass-storage/ktest_usb.h"

#include <asm/srvt_pm.h>
#include <zelvo/clk.h>
#include <zelvo/irqdesc.h>

namespace zelvo::ktest {
namespace {

s32 usb_clock_count() { return clk_get(nullptr, "usb")->refcnt; }

KTEST(usb_ehci, the_glue_suspends_and_resumes_a_controllers_line_access_and_clock) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_hcd* hcd = rig.hcd;
  irq_desc* desc = irq_to_desc(hcd->irq);
  KASSERT(desc != nullptr);
  u32 depth = desc->depth;
  s32 clocks = usb_clock_count();
  run_in_thread([&] {
    KEXPECT_EQ(srvt_usb_suspend(hcd), 0);
    KEXPECT_EQ(desc->depth, depth + 1);
    KEXPECT(!HCD_HW_ACCESSIBLE(hcd));
    KEXPECT_EQ(usb_clock_count(), clocks - 1);
    KEXPECT_EQ(srvt_usb_resume(hcd), 0);
  }, 200000, usb_board_tick);
  KEXPECT_EQ(desc->depth, depth);
  KEXPECT(HCD_HW_ACCESSIBLE(hcd));
  KEXPECT_EQ(usb_clock_count(), clocks);
  u8 pattern[512], got[512];
  for (int i = 0; i < 512; ++i) pattern[i] = static_cast<u8>(i * 11 + 5);
  KASSERT_EQ(zs_ktest_usb_write_image(0, 7 * 512ull, pattern, 512), 0);
  memset(got, 0, sizeof got);
  KEXPECT_EQ(rig.read_sector(7, got), 0);
  KEXPECT_EQ(memcmp(got, pattern, 512), 0);
}

}  // namespace
}  // namespace zelvo::ktest
