// The board's first steps: binding the firmware, the chip check, the
// feature flags, the firmware environment, the early serial console, the
// firmware command line and the DRAM regions.
#include <asm/bootinfo.h>
#include <asm/smp-ops.h>
#include <asm/tlx.h>
#include <asm/vodedav.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/kseg0.h>
#include <zelvo/printk.h>
#include <zelvo/serial_8250.h>
#include <zelvo/string.h>

namespace zelvo {

u32 srvt_enet_no_mdio, srvt_docsis_platform;
u32 srvt_dram0_size_mb, srvt_dram1_size_mb, srvt_dram1_zelvo_mb;
char srvt_tlx_boardname[64];
char srvt_mtd_flash_type[64];
u32 srvt_mtd_flash_size_mb;
u32 srvt_mtd_rootfs_start, srvt_mtd_rootfs_len, srvt_mtd_kernel_start, srvt_mtd_kernel_len;
u32 srvt_mtd_ocap_start, srvt_mtd_ocap_len;
u8 srvt_primary_macaddr[6] = {0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
char arcs_cmdline[CL_SIZE];

namespace {

constexpr u32 ENV_VALUE_SIZE = 4096;
struct env_buffer {
  char text[ENV_VALUE_SIZE];
};
// The firmware writes the values into it, so it lives in simulated RAM.
KSEG0_OBJECT(env_buffer, env_value_buffer);

constexpr u32 UART_REGISTER_WINDOW = 0x10000000;
constexpr u32 UART_OFFSETS[] = {0x400B00, 0x400B40, 0x400B80};

// Six pairs of hex digits, each followed by one separator of any kind. A
// value that ends before the sixth pair is refused: the digits are not read
// past its end.
void parse_macaddr(const char* s) {
  constexpr size_t MAC_TEXT_LEN = 17;
  if (strnlen(s, MAC_TEXT_LEN) < MAC_TEXT_LEN) return;
  u8 mac[6];
  for (int i = 0; i < 6; ++i) {
    int hi = hex(s[i * 3]);
    int lo = hi < 0 ? -1 : hex(s[i * 3 + 1]);
    if (lo < 0) return;
    mac[i] = static_cast<u8>(hi << 4 | lo);
  }
  memcpy(srvt_primary_macaddr, mac, sizeof(mac));
}

// The whole text must be the number, else the variable keeps its value.
void parse_number(const char* s, unsigned base, u32* out) {
  char* end;
  unsigned long v = simple_strtoul(s, &end, base);
  if (*end == 0) *out = static_cast<u32>(v);
}

void apply_boardname(const char* s) {
  if (strncmp(s, "SVTBRD7", 7) == 0) srvt_docsis_platform = 1;
  if (strstr(s, "_MSG")) srvt_enet_no_mdio = 1;
  strlcpy(srvt_tlx_boardname, s, sizeof(srvt_tlx_boardname));
}

struct env_var {
  const char* name;
  void (*apply)(const char* value, u32* number);
  u32* number;
};

void apply_mac(const char* v, u32*) { parse_macaddr(v); }
void apply_decimal(const char* v, u32* n) { parse_number(v, 0, n); }
void apply_hex(const char* v, u32* n) { parse_number(v, 16, n); }
void apply_name(const char* v, u32*) { apply_boardname(v); }
void apply_boot_flags(const char* v, u32*) { strlcpy(arcs_cmdline, v, sizeof(arcs_cmdline)); }
void apply_flash_type(const char* v, u32*) { strlcpy(srvt_mtd_flash_type, v, sizeof(srvt_mtd_flash_type)); }

const env_var env_vars[] = {
    {"ETH0_HWADDR", apply_mac, nullptr},
    {"DRAM0_SIZE", apply_decimal, &srvt_dram0_size_mb},
    {"DRAM1_SIZE", apply_decimal, &srvt_dram1_size_mb},
    {"TLX_BOARDNAME", apply_name, nullptr},
    {"BOOT_FLAGS", apply_boot_flags, nullptr},
    {"ZELVO_FFS_STARTAD", apply_hex, &srvt_mtd_rootfs_start},
    {"ZELVO_FFS_SIZE", apply_hex, &srvt_mtd_rootfs_len},
    {"ZELVO_PART_STARTAD", apply_hex, &srvt_mtd_kernel_start},
    {"ZELVO_PART_SIZE", apply_hex, &srvt_mtd_kernel_len},
    {"OCAP_PART_STARTAD", apply_hex, &srvt_mtd_ocap_start},
    {"OCAP_PART_SIZE", apply_hex, &srvt_mtd_ocap_len},
    {"FLASH_SIZE", apply_decimal, &srvt_mtd_flash_size_mb},
    {"FLASH_TYPE", apply_flash_type, nullptr},
};

}  // namespace

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void prom_read_environment() {
  printk(KERN_INFO "Fetching vars from bootloader... ");
  if (tlx_seal != TLX_SEAL) {
    printk("none present, using defaults.\n");
    return;
  }
  int found = 0;
  for (const env_var& v : env_vars) {
    char* env_value = env_value_buffer->text;
    if (tlx_getenv(v.name, env_value, ENV_VALUE_SIZE) != 0) continue;
    env_value[ENV_VALUE_SIZE - 1] = 0;
    ++found;
    v.apply(env_value, v.number);
  }
  printk("found %d vars.\n", found);
}

// The first "console=" of the firmware line names the UART by the first
// digit 0 to 3 after it; index 3 has no UART and falls back to 0.
void prom_setup_early_console() {
  int index = 0;
  const char* p = strstr(arcs_cmdline, "console=");
  for (; p && *p && *p != ' '; ++p) {
    if (*p >= '0' && *p <= '3') {
      index = *p - '0';
      break;
    }
  }
  if (index == 3) index = 0;
  char options[64];
  snprintf(options, sizeof(options), "uart,mmio32,0x%08lx,115200n8",
           static_cast<unsigned long>(UART_REGISTER_WINDOW + UART_OFFSETS[index]));
  setup_early_serial8250_console(options);
}

void prom_edit_cmdline() {
  if (strstr(arcs_cmdline, "ubiroot"))
    strlcat(arcs_cmdline, " ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs", sizeof(arcs_cmdline));
  if (const char* p = strstr(arcs_cmdline, "memc1="))
    srvt_dram1_zelvo_mb = static_cast<u32>(memparse(p + 6, nullptr) >> 20);
}

void prom_declare_memory() {
  u32 s = srvt_dram0_size_mb;
  add_memory_region(0, (s < 256 ? s : 256) << 20, BOOT_MEM_RAM);
  if (s > 256) {
    srvt_upper_tlb_setup();
    u32 upper = s - 256 < 256 ? s - 256 : 256;
    add_memory_region(0x20000000, upper << 20, BOOT_MEM_RAM);
  }
  if (s > 512) printk(KERN_WARNING "Reducing DRAM0 to %lu MB; consider using SRVT_UPPER_MEMORY or HIGHMEM\n", 512ul);
}

void prom_init() {
  tlx_init(tlx_handle, tlx_entry);
  bchip_check_compat();
  board_pinmux_setup();
  bchip_mips_setup();
  root_mountflags &= ~MS_RDONLY;
  ROOT_DEV = 0x800001;  // major 8, minor 1: the first partition of the first SCSI disk
  bchip_set_features();
  prom_read_environment();
  prom_setup_early_console();
  prom_edit_cmdline();
  printk(KERN_INFO "Options: sata=%d enet=%d emac_1=%d no_mdio=%d docsis=%d pci=%d smp=%d moca=%d usb=%d\n",
         srvt_sata_enabled, srvt_enet_enabled, srvt_enet1_enabled, srvt_enet_no_mdio, srvt_docsis_platform,
         srvt_pci_enabled, srvt_smp_enabled, srvt_moca_enabled, srvt_usb_enabled);
  bchip_early_setup();
  board_get_ram_size(&srvt_dram0_size_mb, &srvt_dram1_size_mb);
  prom_declare_memory();
  register_smp_ops(&vodedav_smp_ops);
}

void prom_free_prom_memory() {}
void prom_putchar(char) {}
void board_pinmux_setup() {}

void srvt_get_ocap_info(srvt_ocap_info* info) {
  info->start = static_cast<s32>(srvt_mtd_ocap_start);
  info->len = static_cast<s32>(srvt_mtd_ocap_len);
  info->docsis_platform = static_cast<s32>(srvt_docsis_platform);
}

}  // namespace zelvo
