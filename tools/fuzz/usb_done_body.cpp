// "fuzz_usb_done": a full-speed stick on the OHCI companion, and for each
// input a one-sector read whose done queue the controller model damages by
// the input's records (five bytes each: a selector, the head pointer or a
// word of the first two TDs, and a word XORed into it). The driver must
// end the command, successfully or with an error, and never crash, hang
// or touch memory outside its buffers.
#include "../../drivers/usb/mass-storage/ktest_usb.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo::ktest {

KTEST(fuzz_usb_done, damaged_done_queues) {
  stick_rig rig(true);
  KASSERT(rig.ready);
  constexpr u32 MAX_INPUT = 64;
  u8 in[MAX_INPUT];
  u8 buf[512];
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    zs_ktest_usb_ohci_done_damage(0, in, static_cast<u32>(len));
    // -1 only when the command never ended: that is a hang.
    if (rig.read_sector(7, buf) == -1) __builtin_trap();
    zs_ktest_usb_ohci_done_damage(0, nullptr, 0);
    zs_fuzz_input_done();
  }
}

}  // namespace zelvo::ktest
