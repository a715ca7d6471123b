// The board: its configuration variables, filled at start-up from the
// chip's option register and the firmware environment, and its set-up
// entry points.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct mm_struct;
struct page;
struct vm_area_struct;

// ---- Board configuration ---------------------------------------------------
extern u32 srvt_sata_enabled, srvt_enet_enabled, srvt_enet1_enabled, srvt_pci_enabled, srvt_pcie_enabled;
extern u32 srvt_smp_enabled, srvt_moca_enabled, srvt_usb_enabled, srvt_pm_enabled;
extern u32 srvt_enet_no_mdio, srvt_docsis_platform;
extern u32 srvt_dram0_size_mb, srvt_dram1_size_mb, srvt_dram1_zelvo_mb;
extern char srvt_tlx_boardname[64];
extern char srvt_mtd_flash_type[64];
extern u32 srvt_mtd_flash_size_mb;
extern u32 srvt_mtd_rootfs_start, srvt_mtd_rootfs_len, srvt_mtd_kernel_start, srvt_mtd_kernel_len;
extern u32 srvt_mtd_ocap_start, srvt_mtd_ocap_len;
extern u8 srvt_primary_macaddr[6];

// The firmware's own command line, as the board start-up left it.
inline constexpr u32 CL_SIZE = 4096;
extern char arcs_cmdline[CL_SIZE];

// ---- Chip ------------------------------------------------------------------
inline constexpr u32 BCHIP_CHIP_ID_REG = 0x10404000;
inline constexpr u32 BCHIP_STRAPS_REG = 0x1040401C;
inline constexpr u32 BCHIP_PRODUCT_OPTIONS_REG = 0x1040402C;
// The chip this image is built for, and the companion chip it also accepts.
inline constexpr u32 BCHIP_CONFIGURED_ID = 0x7405;
inline constexpr u32 BCHIP_COMPANION_ID = 0x7406;

// The 16-bit chip id and the revision of an identification word.
u32 bchip_id(u32 id_word);
inline u32 bchip_rev(u32 id_word) { return id_word & 0xff; }
// The identification word as the chip reports it.
u32 bchip_read_id_word();

void bchip_check_compat();
void bchip_mips_setup();
void bchip_set_features();
void bchip_early_setup();
u32 bchip_strap_ram_size();
void bchip_usb_init();
void bchip_sata3_init();

// Base of the SoC core's register block (CP0 22 select 6), uncached.
u32 bchip_core_block();

// ---- Firmware environment and early set-up --------------------------------
void prom_init();
void prom_free_prom_memory();
void prom_putchar(char c);
void board_pinmux_setup();
void board_get_ram_size(u32* dram0_mb, u32* dram1_mb);
[[noreturn]] void tlx_die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int hex(char c);
const char* get_system_type();

struct srvt_ocap_info {
  s32 start;
  s32 len;
  s32 docsis_platform;
};
void srvt_get_ocap_info(srvt_ocap_info* info);

// The pieces of prom_init, in their order.
void prom_read_environment();
void prom_setup_early_console();
void prom_edit_cmdline();
void prom_declare_memory();

// ---- Reserved memory and direct mappings -----------------------------------
void srvt_free_bootmem(u32 start, u32 size);
int bmem_find_region(u32 addr, u32 size);
int bmem_region_info(int idx, u32* start, u32* size);
// The get_user_pages hook: 0 when addr of mm maps a frame of a reserved
// region, whose page (referenced) is stored in *slot when slot is given;
// -EFAULT otherwise, and the caller takes its normal path.
int bmem_get_page(mm_struct* mm, vm_area_struct* vma, u32 addr, page** slot);
// The wired upper-memory entry: EntryLo0, EntryLo1, EntryHi, PageMask.
extern const u32 uppermem_mappings[4];
void srvt_upper_tlb_setup();
void plat_wired_tlb_setup();
int __uncached_access(u32 file_flags, u32 phys);

// ---- Clocks and power ------------------------------------------------------
extern u32 srvt_cpu_khz, srvt_adj_cpu_khz;
extern u32 srvt_pm_flags;

// ---- Board devices -----------------------------------------------------------
void plat_mem_setup();
int srvt_alloc_macaddr(u8* dst);
u64 pbk_cs_read();
void vodedav_reset_setup();

}  // namespace zelvo

namespace zelvo {
// The "bmem" option's handler, and a return to the state before any option.
int bmem_setup(char* str);
// Publishes the valid regions as "bmem.N" in the memory resource tree; 0.
int bmem_region_setup();
void bmem_clear_regions();
}  // namespace zelvo
