// The firmware binding against the board's firmware model.
#include <asm/bootinfo.h>
#include <asm/tlx.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>

namespace zelvo {
namespace {

tlx_iocb last_block() {
  tlx_iocb b;
  zs_ktest_fw_last_block(reinterpret_cast<u8*>(&b));
  return b;
}

u64 sign_extended(const void* p) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(to_kaddr(p)))); }

// Rebinds the firmware as the entry code did, whatever a test changed.
struct rebind_on_exit {
  ~rebind_on_exit() { tlx_init(tlx_handle, tlx_entry); }
};

// The runner starts unbound, as the kernel is before start-up binds the
// firmware: every test that calls it binds it as start-up does.
void bind_firmware() { tlx_init(tlx_handle, tlx_entry); }

KTEST(tlx, getenv_block_encoding) {
  bind_firmware();
  char value[64];
  KEXPECT_EQ(tlx_getenv("DRAM0_SIZE", value, sizeof(value)), 0);
  KEXPECT_STREQ(value, "512");

  tlx_iocb b = last_block();
  KEXPECT_EQ(b.command, 22u);
  KEXPECT_EQ(b.status, 0u);
  KEXPECT_EQ(b.handle, 0u);
  KEXPECT_EQ(b.param_size, 40u);
  KEXPECT_EQ(b.params[0], 0u);
  KEXPECT_EQ(b.params[1] >> 32, 0xffffffffu);  // a KSEG0 address, sign-extended
  KEXPECT_EQ(b.params[2], 10u);                // computed length, zero-extended
  KEXPECT_EQ(b.params[3], sign_extended(value));
  KEXPECT_EQ(b.params[4], 64u);
}

KTEST(tlx, getenv_unknown_name_returns_firmware_status) {
  bind_firmware();
  char value[16] = "stale";
  s32 r = tlx_getenv("NO_SUCH_VARIABLE", value, sizeof(value));
  KEXPECT(r < 0);
  KEXPECT_EQ(value[0], 0);
}

KTEST(tlx, negative_64bit_status_is_an_error_even_with_positive_low_word) {
  bind_firmware();
  zs_ktest_fw_force_status(static_cast<s64>(0xffffffff00000005ull));
  // Without the error the result would be the console handle (0x10).
  KEXPECT_EQ(tlx_getstdhandle(TLX_STDHANDLE_CONSOLE), 5);
  KEXPECT_EQ(tlx_getstdhandle(TLX_STDHANDLE_CONSOLE), 0x10);
}

KTEST(tlx, write_puts_offset_zero_and_returns_length) {
  bind_firmware();
  s32 h = tlx_getstdhandle(TLX_STDHANDLE_CONSOLE);
  KASSERT(h >= 0);
  u32 before = zs_ktest_fw_console_size();
  char text[] = "from the kernel\n";
  KEXPECT_EQ(tlx_write(h, text, 16), 16);
  tlx_iocb b = last_block();
  KEXPECT_EQ(b.command, 14u);
  KEXPECT_EQ(b.handle, static_cast<u64>(h));
  KEXPECT_EQ(b.params[0], 0u);
  KEXPECT_EQ(b.params[1], sign_extended(text));
  KEXPECT_EQ(b.params[2], 16u);
  KEXPECT_EQ(zs_ktest_fw_console_size(), before + 16);
}

KTEST(tlx, literal_strings_reach_the_firmware) {
  bind_firmware();
  // A name that lives outside simulated RAM in the hosted build still
  // arrives whole.
  char value[8];
  KEXPECT_EQ(tlx_getenv("FLASH_TYPE", value, sizeof(value)), 0);
  KEXPECT_STREQ(value, "NAND");
}

KTEST(tlx, widening_rules_of_cpu_control_and_exit) {
  bind_firmware();
  tlx_cpu_start(1, 0x80002000, 0xA, 0xFFFFFFFF, 0xC);
  tlx_iocb b = last_block();
  KEXPECT_EQ(b.command, 3u);
  KEXPECT_EQ(b.param_size, 48u);
  KEXPECT_EQ(b.params[0], 1u);
  KEXPECT_EQ(b.params[1], 1u);
  KEXPECT_EQ(b.params[2], 0xffffffff80002000ull);
  KEXPECT_EQ(b.params[3], 0xffffffffffffffffull);  // b goes to +24
  KEXPECT_EQ(b.params[4], 0xAu);                   // a goes to +32
  KEXPECT_EQ(b.params[5], 0xCu);

  // An exit that the firmware refuses returns its status instead of ending.
  zs_ktest_fw_force_status(-9);
  KEXPECT_EQ(tlx_exit(7, -2), -9);
  b = last_block();
  KEXPECT_EQ(b.command, 1u);
  KEXPECT_EQ(b.flags, 1u);
  KEXPECT_EQ(b.param_size, 8u);
  KEXPECT_EQ(b.params[0], 0xfffffffffffffffeull);
}

KTEST(tlx, ioctl_stores_returned_length_whatever_the_status) {
  bind_firmware();
  char buf[8];
  s32 returned = -1;
  s32 r = tlx_ioctl(0x10, 0x80000001u, buf, sizeof(buf), &returned, 0x100000000ull);
  KEXPECT(r < 0);  // the model offers no ioctls
  KEXPECT_EQ(returned, 0);
  tlx_iocb b = last_block();
  KEXPECT_EQ(b.params[0], 0x100000000ull);
  KEXPECT_EQ(b.params[4], 0x80000001u);  // the ioctl number is zero-extended
}

KTEST(tlx, no_entry_reaches_no_firmware) {
  rebind_on_exit rebind;
  tlx_init(0, 0);
  tlx_iocb b{};
  KEXPECT_EQ(tlx_iocb_dispatch(&b), -1);
  char value[8] = "stale";
  KEXPECT_EQ(tlx_getenv("DRAM0_SIZE", value, sizeof(value)), 0);
  KEXPECT_EQ(value[0], 0);
  KEXPECT_EQ(tlx_getticks(), 0u);
  KEXPECT_EQ(tlx_exit(0, 0), 0);
  KEXPECT_EQ(tlx_getstdhandle(0), 0);
  KEXPECT_EQ(tlx_open("console"), 0);
  KEXPECT_EQ(tlx_close(3), 0);
  KEXPECT_EQ(tlx_inpstat(3), 0);
  KEXPECT_EQ(tlx_setenv("A", "B"), 0);
}

KTEST(tlx, dispatch_passes_the_block_through) {
  bind_firmware();
  tlx_iocb b{};
  b.command = TLX_CMD_GETTICKS;
  b.param_size = TLX_PARAMS_SINGLE;
  KEXPECT_EQ(tlx_iocb_dispatch(&b), 0);
  KEXPECT_EQ(b.status, 0u);
  u64 t1 = tlx_getticks();
  KEXPECT(t1 >= b.params[0]);
}

}  // namespace
}  // namespace zelvo
