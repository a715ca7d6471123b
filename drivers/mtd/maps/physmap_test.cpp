// "physmap-flash" on the NOR flash model: a window probed and registered
// with the board's partitions, several windows refused beyond four, and the
// nesting programming-voltage switch.
#include <asm/srvt_board.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../chips/ktest_nor.h"
#include "../ktest_ram_mtd.h"
#include "physmap.h"

namespace zelvo {
namespace {

constexpr u32 KiB = 1024, MiB = 1024 * 1024;

int vpp_calls[4];
int nvpp;
void board_vpp(void*, int on) {
  if (nvpp < 4) vpp_calls[nvpp] = on;
  ++nvpp;
}

struct physmap_device {
  platform_device pdev = {};
  physmap_flash_data data = {};
  resource res[5] = {};

  physmap_device(u32 size, u32 windows = 1) {
    ktest::mtd_class_ready();
    ktest::nor_chip_drivers_ready();
    device_initialize(&pdev.dev);
    pdev.name = "physmap-flash";
    dev_set_name(&pdev.dev, "physmap-flash.0");
    // Registered, so that the flash devices can sit below it.
    KEXPECT_EQ(device_add(&pdev.dev), 0);
    for (u32 i = 0; i < windows; ++i)
      res[i] = {ZS_KTEST_NOR_BASE + i * size, ZS_KTEST_NOR_BASE + (i + 1) * size - 1, nullptr, IORESOURCE_MEM,
                nullptr, nullptr, nullptr};
    pdev.resource = res;
    pdev.num_resources = windows;
    data.width = 2;
    pdev.dev.platform_data = &data;
  }
  ~physmap_device() {
    physmap_flash_remove(&pdev);
    devres_release_all(&pdev.dev);
    device_del(&pdev.dev);
  }
  flash_map* map() {
    auto** state = static_cast<mtd_device**>(dev_get_drvdata(&pdev.dev));
    return state ? static_cast<flash_map*>(state[0]->private_data) : nullptr;
  }
};

mtd_device* registered(const char* name) {
  mtd_device* m = get_mtd_device_nm(name);
  if (IS_ERR(m)) return nullptr;
  put_mtd_device(m);
  return m;
}

KTEST(physmap, window_is_probed_and_registered_with_board_partitions) {
  KASSERT_EQ(zs_ktest_nor_setup("width=2 chip_kb=1024 block_kb=64"), 0);
  mtd_partition parts[] = {
      {"nor-boot", 256 * KiB, 0, MTD_WRITEABLE, nullptr},
      {"nor-data", MTDPART_SIZ_FULL, MTDPART_OFS_APPEND, 0, nullptr},
  };
  physmap_device dev(1 * MiB);
  dev.data.parts = parts;
  dev.data.nr_parts = 2;
  dev.data.set_vpp = board_vpp;
  u64 mark = ktest::log_mark();
  KASSERT_EQ(physmap_flash_probe(&dev.pdev), 0);
  KEXPECT(strstr(ktest::log_since(mark), "physmap platform flash device: 00100000 at 1c000000"));
  mtd_device* boot = registered("nor-boot");
  mtd_device* data = registered("nor-data");
  KASSERT(boot && data);
  KEXPECT_EQ(data->size, u64{768 * KiB});
  KEXPECT(!(boot->flags & MTD_WRITEABLE));

  const u8 bytes[6] = {1, 2, 3, 4, 5, 6};
  u32 retlen = 0;
  KEXPECT_EQ(mtd_write(data, 2, sizeof bytes, &retlen, bytes), 0);
  u8 stored[6];
  zs_ktest_nor_contents(256 * KiB + 2, stored, 6);
  KEXPECT(!memcmp(stored, bytes, 6));

  // The voltage goes on with the first user and off with the last.
  flash_map* map = dev.map();
  KASSERT(map);
  nvpp = 0;
  map->set_vpp(map, 1);
  map->set_vpp(map, 1);
  map->set_vpp(map, 0);
  map->set_vpp(map, 0);
  KEXPECT_EQ(nvpp, 2);
  KEXPECT(vpp_calls[0] == 1 && vpp_calls[1] == 0);

  physmap_flash_remove(&dev.pdev);
  KEXPECT(!registered("nor-boot"));
}

KTEST(physmap, unusable_devices_are_refused) {
  KASSERT_EQ(zs_ktest_nor_setup("width=2 chip_kb=64 block_kb=64"), 0);
  {
    physmap_device dev(64 * KiB, 5);
    KEXPECT_EQ(physmap_flash_probe(&dev.pdev), -EINVAL);
  }
  {
    physmap_device dev(64 * KiB, 0);
    KEXPECT_EQ(physmap_flash_probe(&dev.pdev), -EINVAL);
  }
  {
    physmap_device dev(64 * KiB);
    dev.data.probe_type = "no_such_probe";
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(physmap_flash_probe(&dev.pdev), -ENXIO);
    KEXPECT(strstr(ktest::log_since(mark), "map_probe failed"));
    KEXPECT(!dev_get_drvdata(&dev.pdev.dev));
  }
  {
    // Chips that do not answer the query end as a ROM.
    KASSERT_EQ(zs_ktest_nor_setup("width=2 chip_kb=64 block_kb=64 jedec_only=1"), 0);
    physmap_device dev(64 * KiB);
    KASSERT_EQ(physmap_flash_probe(&dev.pdev), 0);
    mtd_device* mtd = registered("physmap-flash.0");
    KASSERT(mtd);
    KEXPECT_EQ(mtd->type, MTD_ROM);
  }
}

}  // namespace
}  // namespace zelvo
