// The chip: identification, the CPU-core settings, the product's features
// and the DRAM size the straps describe.
#include <asm/cpu.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/vodedav.h>
#include <zelvo/kernel.h>

namespace zelvo {

u32 srvt_sata_enabled = 1, srvt_enet_enabled = 1, srvt_enet1_enabled = 1, srvt_pci_enabled = 1;
u32 srvt_pcie_enabled, srvt_smp_enabled = 1, srvt_moca_enabled, srvt_usb_enabled = 1, srvt_pm_enabled = 1;

namespace {

constexpr u32 CORE_CONFIG_ULRI_BIT = 1u << 21;
constexpr u32 CORE_CONFIG_RIXI_BIT = 1u << 23;

}  // namespace

u32 bchip_read_id_word() { return __raw_readl(KSEG1ADDR(BCHIP_CHIP_ID_REG)); }

// Ids whose top nibble is set stand in bits 31-16, the others in bits 23-8.
u32 bchip_id(u32 id_word) { return (id_word & 0xf0000000u) ? id_word >> 16 : (id_word >> 8) & 0xffff; }

u32 bchip_core_block() { return (read_c0<CP0_CORE, 6>() & 0x1FFC0000u) | 0xA0000000u; }

void bchip_check_compat() {
  u32 word = bchip_read_id_word();
  u32 id = bchip_id(word);
  u32 rev = bchip_rev(word);
  u32 min_rev;
  if (id == BCHIP_CONFIGURED_ID)
    min_rev = 0x10;
  else if (id == BCHIP_COMPANION_ID)
    min_rev = 0;
  else
    tlx_die("PANIC: SVT%04x kernel cannot boot on SVT%04x chip.\n", BCHIP_CONFIGURED_ID, id);
  if (rev < min_rev)
    tlx_die("PANIC: This kernel requires SVT%04x rev >= %02X (P%02x)\n", id, min_rev + 0xA0, min_rev + 0x10);
}

void bchip_mips_setup() {
  u32 prid = read_c0<CP0_PRID>();
  if (prid == 0x0002A040 || prid == 0x0002A042 || prid == 0x0002A044 || prid == 0x0002A060) {
    u32 reg = bchip_core_block() + 0xC;
    __raw_writel(__raw_readl(reg) & ~(7u << 24), reg);
    __raw_readl(reg);
  }
  write_c0<CP0_CORE, 0>(read_c0<CP0_CORE, 0>() & ~CORE_CONFIG_ULRI_BIT);
  if (cpu_data[0].options & MIPS_CPU_RIXI) write_c0<CP0_CORE, 0>(read_c0<CP0_CORE, 0>() | CORE_CONFIG_RIXI_BIT);
}

void bchip_set_features() {
  srvt_enet_enabled = srvt_pm_enabled = srvt_sata_enabled = srvt_pci_enabled = 1;
  srvt_smp_enabled = srvt_enet1_enabled = srvt_usb_enabled = 1;
  u32 options = __raw_readl(KSEG1ADDR(BCHIP_PRODUCT_OPTIONS_REG));
  if (options & (1u << 14)) srvt_sata_enabled = 0;
  switch (options & 0xf) {
    case 1: srvt_pci_enabled = srvt_enet1_enabled = 0; break;
    case 3: srvt_enet1_enabled = srvt_smp_enabled = 0; break;
    case 4:
    case 6: srvt_enet1_enabled = 0; break;
    default: break;
  }
}

// The PCI Express set-up belongs to the PCI glue; this chip has no PCI
// Express, so nothing ever asks for it.
void bchip_early_setup() {}

u32 bchip_strap_ram_size() {
  static constexpr u32 devices[8] = {4, 2, 1, 0, 2, 1, 0, 0};
  static constexpr u32 device_mb[4] = {32, 64, 128, 256};
  u32 straps = __raw_readl(KSEG1ADDR(BCHIP_STRAPS_REG));
  return devices[(straps >> 13) & 7] * device_mb[(straps >> 21) & 3];
}

void bchip_sata3_init() {}

}  // namespace zelvo

namespace zelvo {

namespace {
char system_type[64];
}

const char* get_system_type() {
  u32 word = bchip_read_id_word();
  u32 cls = (word & 0xf0000000u) ? word >> 24 : (word & 0x0f000000u) ? word >> 20 : word >> 16;
  cls &= 0xff;
  const char* platform = cls == 0x35 ? "DTV" : cls == 0x76 ? "DVD" : "STB";
  snprintf(system_type, sizeof(system_type), "SVT%04x%02X %s platform", bchip_id(word), bchip_rev(word) + 0xA0,
           platform);
  return system_type;
}

}  // namespace zelvo
