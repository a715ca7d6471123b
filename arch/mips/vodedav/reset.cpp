// Restarting and halting the board.
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/vodedav.h>
#include <zelvo/reboot.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

void (*_machine_halt)();
void (*pm_power_off)();

namespace {

constexpr u32 RESET_ENABLE = 0x10404008;   // bit 3 arms the restart
constexpr u32 RESET_TRIGGER = 0x10404014;  // bit 31 restarts the chip

void set_bits_and_read_back(u32 phys, u32 bits) {
  u32 addr = KSEG1ADDR(phys);
  __raw_writel(__raw_readl(addr) | bits, addr);
  __raw_readl(addr);
}

void srvt_machine_restart(char*) {
  smp_send_stop();
  udelay(10);
  set_bits_and_read_back(RESET_ENABLE, 1u << 3);
  set_bits_and_read_back(RESET_TRIGGER, 1u << 31);
  for (;;) checkpoint();
}

// Halt and power-off: the box has no switch for either, the CPU just spins.
// The simulated board is told that this spin is for good, so that its run
// ends here.
void srvt_machine_halt() {
#ifdef ZELVO_HOSTED
  zs_halt();
#endif
  for (;;) checkpoint();
}

}  // namespace

void vodedav_reset_setup() {
  _machine_restart = srvt_machine_restart;
  _machine_halt = srvt_machine_halt;
  pm_power_off = srvt_machine_halt;
}

}  // namespace zelvo
