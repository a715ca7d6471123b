// The board's devices: platform data records, flash chip selects and the
// partition table, and the board device's attributes.
#pragma once

#include <zelvo/mtd/partitions.h>
#include <zelvo/platform_device.h>
#include <zelvo/types.h>

namespace zelvo {

// Data of an Ethernet MAC device.
struct srvt_emac_platform_data {
  s32 phy_interface;  // 1 first MAC, 2 second
  s32 phy_id;         // -1: find the PHY on the bus; -2: no management bus
  u8 macaddr[6];
  u8 pad[2];
};
static_assert(sizeof(srvt_emac_platform_data) == 16);


// Data of a NAND chip-select device.
struct srvtnand_platform_data {
  s32 chip_select;
  s32 nr_parts;
  mtd_partition* parts;
};

// Data of a NOR flash device.
struct physmap_flash_data {
  u32 width;
  void (*set_vpp)(void* map, int on);
  u32 pfow_base;
  const char* probe_type;
  u32 nr_parts;
  mtd_partition* parts;
  const char* const* part_probe_types;
  void* reserved[2];
};

#ifdef ZELVO_TARGET
// The drivers read these records with the board's layout.
static_assert(sizeof(mtd_partition) == 32);
static_assert(sizeof(srvtnand_platform_data) == 12);
static_assert(sizeof(physmap_flash_data) == 36);
static_assert(sizeof(resource) == 28);
#endif

enum srvt_cs_type : u32 { CS_NONE = 0, CS_NOR = 1, CS_NAND = 2, CS_SPI = 3 };

struct srvt_cs_info {
  u32 type;
  u32 base;
  u32 size;
  u32 width;  // bytes
};

inline constexpr int NUM_CHIP_SELECTS = 6;
extern srvt_cs_info cs_info[NUM_CHIP_SELECTS];
extern u8 nandcs[NUM_CHIP_SELECTS];
extern u8 noflash;

// The fixed flash layout; the number of partitions.
int board_get_partition_map(mtd_partition** p);

int platform_devices_setup();
platform_device* srvt_new_usb_host(const char* name, int id, u32 offset, u32 irq);
int vodedav_mtd_setup();
void srvt_setup_cs(int cs, int nr_parts, mtd_partition* parts);
int nandcs_setup(char* str);
int noflash_setup(char* str);
int srvt_pdev_init();

// The board device "vodedav", once created.
extern platform_device* srvt_pdev;

// The memory-to-memory DMA hooks; no engine is driven on this board.
struct srvt_m2m_ops {
  int (*prepare_transfer)(void* desc);
  void (*start_transfer)(void* desc);
  int (*complete_transfer)(void* desc);
};
int srvt_mem_dma_prepare_transfer(void* desc);
void srvt_mem_dma_start_transfer(void* desc);
int srvt_mem_dma_complete_transfer(void* desc);
int srvt_mem_dma_simple_transfer(u32 dst, u32 src, u32 len);
int srvt_mem_dma_transfer(void* desc);
int srvt_mem_dma_init();

void bus_error_init();
void srvt_bogus_release(device* dev);

}  // namespace zelvo
