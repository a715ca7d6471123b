// Restarting the board: the chip's restart registers.
#include <asm/io.h>
#include <asm/vodedav.h>
#include <zelvo/reboot.h>

namespace zelvo {

namespace {

constexpr u32 RESET_ENABLE = 0x10404008;   // bit 3 arms the restart
constexpr u32 RESET_TRIGGER = 0x10404014;  // bit 31 restarts the chip

void vodedav_machine_restart(char*) {
  writel(1u << 3, KSEG1ADDR(RESET_ENABLE));
  writel(1u << 31, KSEG1ADDR(RESET_TRIGGER));
}

}  // namespace

void vodedav_reset_setup() { _machine_restart = vodedav_machine_restart; }

}  // namespace zelvo
