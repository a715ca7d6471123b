// Board start-up driven through the firmware's environment and the chip's
// registers: these tests hold on every board file.
#include <asm/bootinfo.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/tlx.h>
#include <asm/vodedav.h>
#include <zelvo/kernel.h>
#include <zelvo/console.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "../../../drivers/tty/serial/8250_early_internal.h"
#include "../../../kernel/printk/log_capture.h"

namespace zelvo {
namespace {

// The memory map and the DRAM size are global start-up state: each test
// starts from an empty map and puts the old one back.
struct map_guard {
  boot_mem_map_t saved_map = boot_mem_map;
  int saved_usermem = usermem;
  u32 saved_dram0 = srvt_dram0_size_mb;
  map_guard() {
    boot_mem_map.nr_map = 0;
    usermem = 0;
    bmem_clear_regions();
  }
  ~map_guard() {
    boot_mem_map = saved_map;
    usermem = saved_usermem;
    srvt_dram0_size_mb = saved_dram0;
    bmem_clear_regions();
  }
};

KTEST(board, environment_sets_the_configuration) {
  tlx_init(tlx_handle, tlx_entry);
  if (tlx_seal != TLX_SEAL) {
    u64 seq = log_capture::mark();
    prom_read_environment();
    KEXPECT(log_capture::contains(log_capture::since(seq), "none present, using defaults."));
    return;
  }
  u8 saved_mac[6];
  memcpy(saved_mac, srvt_primary_macaddr, 6);
  u32 saved_dram0 = srvt_dram0_size_mb, saved_docsis = srvt_docsis_platform, saved_mdio = srvt_enet_no_mdio;
  char dram0[16];
  tlx_getenv("DRAM0_SIZE", dram0, sizeof(dram0));

  tlx_setenv("ETH0_HWADDR", "02-11-22-33-44-55");
  tlx_setenv("DRAM0_SIZE", "0x200");
  tlx_setenv("TLX_BOARDNAME", "SVTBRD7405_MSG");
  srvt_docsis_platform = srvt_enet_no_mdio = 0;
  prom_read_environment();
  static const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (int i = 0; i < 6; ++i) KEXPECT_EQ(srvt_primary_macaddr[i], mac[i]);
  KEXPECT_EQ(srvt_dram0_size_mb, 512u);
  KEXPECT_EQ(srvt_docsis_platform, 1u);
  KEXPECT_EQ(srvt_enet_no_mdio, 1u);
  KEXPECT_STREQ(srvt_tlx_boardname, "SVTBRD7405_MSG");

  // Malformed values change nothing; a lower-case prefix is not the reference board.
  tlx_setenv("ETH0_HWADDR", "02:11:22:33:44");
  tlx_setenv("DRAM0_SIZE", "512M");
  tlx_setenv("TLX_BOARDNAME", "svtbrd7405");
  srvt_docsis_platform = srvt_enet_no_mdio = 0;
  prom_read_environment();
  KEXPECT_EQ(memcmp(srvt_primary_macaddr, mac, 6), 0);
  KEXPECT_EQ(srvt_dram0_size_mb, 512u);
  KEXPECT_EQ(srvt_docsis_platform, 0u);

  tlx_setenv("ETH0_HWADDR", "00:10:18:5A:3C:01");
  tlx_setenv("DRAM0_SIZE", dram0);
  tlx_setenv("TLX_BOARDNAME", "SVTBRD7405");
  memcpy(srvt_primary_macaddr, saved_mac, 6);
  srvt_dram0_size_mb = saved_dram0;
  srvt_docsis_platform = saved_docsis;
  srvt_enet_no_mdio = saved_mdio;
}

KTEST(board, straps_describe_the_dram) {
  u32 straps = __raw_readl(KSEG1ADDR(BCHIP_STRAPS_REG));
  static const u32 devices[8] = {4, 2, 1, 0, 2, 1, 0, 0};
  static const u32 sizes[4] = {32, 64, 128, 256};
  KEXPECT_EQ(bchip_strap_ram_size(), devices[(straps >> 13) & 7] * sizes[(straps >> 21) & 3]);
  u32 dram0 = 0, dram1 = 0;
  board_get_ram_size(&dram0, &dram1);
  KEXPECT_EQ(dram0, bchip_strap_ram_size());
}

KTEST(board, memory_regions_follow_dram0) {
  struct row {
    u32 dram0_mb;
    int entries;
    u32 upper_size;
  };
  static const row rows[] = {{64, 1, 0}, {256, 1, 0}, {512, 2, 256u << 20}, {768, 2, 256u << 20}};
  for (const row& r : rows) {
    map_guard guard;
    srvt_dram0_size_mb = r.dram0_mb;
    u64 seq = log_capture::mark();
    prom_declare_memory();
    KEXPECT_EQ(boot_mem_map.nr_map, r.entries);
    KEXPECT_EQ(boot_mem_map.map[0].size, (r.dram0_mb < 256 ? r.dram0_mb : 256) << 20);
    if (r.entries == 2) {
      KEXPECT_EQ(boot_mem_map.map[1].addr, 0x20000000u);
      KEXPECT_EQ(boot_mem_map.map[1].size, r.upper_size);
      // The wired entry maps 0xC0000000 to physical 0x20000000 in the host
      // window too, when the board has DRAM there (its straps say how much).
      KEXPECT_EQ(read_c0<CP0_WIRED>(), 1u);
      if (bchip_strap_ram_size() <= 256) continue;
      *from_kaddr<volatile u32>(0xC0000000u) = 0x5a5a1234;
      KEXPECT_EQ(*from_kaddr<volatile u32>(0xD0000000u), 0x5a5a1234u);
    }
    KEXPECT_EQ(log_capture::contains(log_capture::since(seq), "Reducing DRAM0 to 512 MB"), r.dram0_mb > 512);
  }
}

KTEST(board, chip_identity_and_system_type) {
  u32 word = bchip_read_id_word();
  char expected[64];
  snprintf(expected, sizeof(expected), "SVT%04x%02X STB platform", bchip_id(word), bchip_rev(word) + 0xA0);
  KEXPECT_STREQ(get_system_type(), expected);
  bchip_check_compat();  // returns: the board's chip is accepted
  KEXPECT_EQ(hex('f'), 15);
  KEXPECT_EQ(hex('G'), -1);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// The divisor latch of a UART: the early console programs it for 115200 baud.
u32 uart_divisor(u32 base) {
  u32 lcr = __raw_readl(KSEG1ADDR(base + 12));
  __raw_writel(lcr | 0x80, KSEG1ADDR(base + 12));
  u32 div = __raw_readl(KSEG1ADDR(base)) | __raw_readl(KSEG1ADDR(base + 4)) << 8;
  __raw_writel(lcr, KSEG1ADDR(base + 12));
  return div;
}

console* uart_console() {
  for (console* c = console_drivers; c; c = c->next)
    if (!strcmp(c->name, "uart")) return c;
  return nullptr;
}

void clear_divisor(u32 base) {
  __raw_writel(0x80, KSEG1ADDR(base + 12));
  __raw_writel(0, KSEG1ADDR(base));
  __raw_writel(0, KSEG1ADDR(base + 4));
  __raw_writel(0x03, KSEG1ADDR(base + 12));
}

KTEST(board, firmware_line_chooses_the_early_uart) {
  struct row {
    const char* line;
    u32 uart;
  };
  static const row rows[] = {{"console=ttyS2,115200", 0x10400B80}, {"quiet console=ttyS1", 0x10400B40},
                             {"console=ttyS3", 0x10400B00},        {"console=tty0", 0x10400B00},
                             {"", 0x10400B00}};
  char saved[CL_SIZE];
  strlcpy(saved, arcs_cmdline, sizeof(saved));
  bool had_uart_console = uart_console() != nullptr;
  for (const row& r : rows) {
    for (u32 base = 0x10400B00; base <= 0x10400B80; base += 0x40) clear_divisor(base);
    strlcpy(arcs_cmdline, r.line, sizeof(arcs_cmdline));
    early_device = {};  // each row is the first set-up of a boot
    prom_setup_early_console();
    for (u32 base = 0x10400B00; base <= 0x10400B80; base += 0x40)
      KEXPECT_EQ(uart_divisor(base), base == r.uart ? (81000000u + 8 * 115200) / (16 * 115200) : 0u);
  }
  strlcpy(arcs_cmdline, "", sizeof(arcs_cmdline));
  prom_setup_early_console();
  strlcpy(arcs_cmdline, saved, sizeof(arcs_cmdline));
  // The console tests that follow expect no console left behind.
  if (!had_uart_console) unregister_console(uart_console());
}

KTEST(board, firmware_line_edits) {
  char saved[CL_SIZE];
  strlcpy(saved, arcs_cmdline, sizeof(saved));
  u32 saved_memc1 = srvt_dram1_zelvo_mb;
  strlcpy(arcs_cmdline, "ubiroot memc1=64M", sizeof(arcs_cmdline));
  prom_edit_cmdline();
  KEXPECT_STREQ(arcs_cmdline, "ubiroot memc1=64M ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs");
  KEXPECT_EQ(srvt_dram1_zelvo_mb, 64u);
  strlcpy(arcs_cmdline, saved, sizeof(arcs_cmdline));
  srvt_dram1_zelvo_mb = saved_memc1;
}

}  // namespace
}  // namespace zelvo
