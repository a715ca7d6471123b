// The flash chips on the external bus's chip selects, and the fixed flash
// partition layout.
#include <asm/io.h>
#include <asm/srvt_board.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>

namespace zelvo {

srvt_cs_info cs_info[NUM_CHIP_SELECTS];
u8 nandcs[NUM_CHIP_SELECTS];
u8 noflash;

namespace {

const char type_names[4][8] = {"NONE", "NOR", "NAND", "SPI"};

constexpr u32 EBI_CS_BASE = 0x10000800;    // base word of chip select c at + 8c
constexpr u32 EBI_CS_CONFIG = 0x10000804;  // configuration word at + 8c
constexpr u32 NAND_CS_NAND_SEL = 0x10002814;

mtd_partition fixed_partition_map[] = {
    {"rootfs", 0x1F200000, 0, 0, nullptr},   {"kernel", 0x400000, 0x1F200000, 0, nullptr},
    {"boot", 0x400000, 0x1F600000, 0, nullptr}, {"splash", 0x200000, 0x1FA00000, 0, nullptr},
    {"tlx", 0x100000, 0x1FC00000, 0, nullptr},  {"mac", 0x80000, 0x1FD00000, 0, nullptr},
    {"env", 0x80000, 0x1FD80000, 0, nullptr},   {"nvm", 0x100000, 0x1FE00000, 0, nullptr},
    {"data", 0x1FC00000, 0x20000000, 0, nullptr},
};

int nand_instances, nor_instances;

srvt_cs_info read_chip_select(int c) {
  srvt_cs_info info = {CS_NONE, 0, 0, 1};
  u32 base = __raw_readl(KSEG1ADDR(EBI_CS_BASE + 8 * c));
  u32 k = base & 0xf;
  info.base = base & ~((1u << (k + 13)) - 1);
  info.size = 0x2000u << k;
  u32 config = __raw_readl(KSEG1ADDR(EBI_CS_CONFIG + 8 * c));
  info.width = (config & (1u << 4)) ? 2 : 1;
  if (config & 1) info.type = CS_NOR;
  if (__raw_readl(KSEG1ADDR(NAND_CS_NAND_SEL)) & (1u << (8 + c))) info.type = CS_NAND;
  if (info.type != CS_NAND && nandcs[c]) info.type = CS_NAND;
  return info;
}

void setup_nand(int cs, int nr_parts, mtd_partition* parts) {
  platform_device* pdev = platform_device_alloc("srvtnand", nand_instances++);
  srvtnand_platform_data data = {cs, nr_parts, parts};
  if (!pdev || platform_device_add_data(pdev, &data, sizeof(data)) || platform_device_add(pdev))
    platform_device_put(pdev);
}

void setup_nor(int cs, int nr_parts, mtd_partition* parts) {
  platform_device* pdev = platform_device_alloc("physmap-flash", nor_instances++);
  const srvt_cs_info& info = cs_info[cs];
  resource res = {info.base, info.base + info.size - 1, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr};
  physmap_flash_data data = {};
  data.width = info.width;
  data.nr_parts = static_cast<u32>(nr_parts);
  data.parts = parts;
  if (!pdev || platform_device_add_resources(pdev, &res, 1) || platform_device_add_data(pdev, &data, sizeof(data)) ||
      platform_device_add(pdev))
    platform_device_put(pdev);
}

}  // namespace

int board_get_partition_map(mtd_partition** p) {
  *p = fixed_partition_map;
  return static_cast<int>(sizeof(fixed_partition_map) / sizeof(fixed_partition_map[0]));
}

void srvt_setup_cs(int cs, int nr_parts, mtd_partition* parts) {
  switch (cs_info[cs].type) {
    case CS_NAND: setup_nand(cs, nr_parts, parts); break;
    case CS_NOR: setup_nor(cs, nr_parts, parts); break;
    case CS_SPI: break;
    default: BUG();
  }
}

int vodedav_mtd_setup() {
  if (noflash) return 0;
  mtd_partition* parts = nullptr;
  int nr_parts = board_get_partition_map(&parts);
  if (nr_parts <= 0) {
    nr_parts = 0;
    parts = nullptr;
  }
  nandcs[0] = 1;
  for (int c = 0; c < NUM_CHIP_SELECTS; ++c) cs_info[c] = read_chip_select(c);
  printk(KERN_INFO "EBI CS%d: setting up %s flash (primary)\n", 0, "NAND");
  srvt_setup_cs(0, nr_parts, parts);
  for (int c = 1; c < NUM_CHIP_SELECTS; ++c) {
    if (cs_info[c].type == CS_NONE) continue;
    printk(KERN_INFO "EBI CS%d: setting up %s flash\n", c, type_names[cs_info[c].type & 3]);
    srvt_setup_cs(c, 0, nullptr);
  }
  return 0;
}
late_initcall(vodedav_mtd_setup);

int nandcs_setup(char* str) {
  if (!str || !*str) return 0;
  int ints[6];
  get_options(str + 1, 6, ints);
  for (int i = 1; i <= ints[0] && i < 6; ++i)
    if (ints[i] >= 0 && ints[i] < NUM_CHIP_SELECTS) nandcs[ints[i]] = 1;
  return 0;
}
__setup("nandcs", nandcs_setup);

int noflash_setup(char*) {
  noflash = 1;
  return 0;
}
__setup("noflash", noflash_setup);

}  // namespace zelvo
