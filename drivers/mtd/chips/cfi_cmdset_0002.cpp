// The AMD/Fujitsu command-set driver: set-up from the vendor query table,
// the fix-ups for parts whose tables are wrong, and the device's slots.
// The operations themselves are in cfi_amdstd_ops.cpp.
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/slab.h>

#include "cfi_amdstd.h"
#include "cfi_intelext_ops.h"

namespace zelvo {

namespace {

void cfi_amdstd_destroy(mtd_device* mtd);

chip_driver cfi_amdstd_chipdrv = {nullptr, cfi_amdstd_destroy, nullptr, "cfi_cmdset_0002", {}};

cfi_chip_set* mtd_cfi(mtd_device* mtd) { return amd_map_cfi(static_cast<flash_map*>(mtd->private_data)); }
cfi_pri_amdstd* mtd_extp(mtd_device* mtd) { return static_cast<cfi_pri_amdstd*>(mtd_cfi(mtd)->command_set_data); }

void fixup_convert_atmel_pri(mtd_device* mtd) {
  cfi_chip_set* cfi = mtd_cfi(mtd);
  cfi_pri_amdstd* extp = mtd_extp(mtd);
  u8 atmel[9];
  memcpy(atmel, extp, sizeof atmel);
  memset(reinterpret_cast<u8*>(extp) + 5, 0, sizeof(cfi_pri_amdstd) - 5);
  // Atmel's layout: signature, version, features, bottom-boot flag, ...
  u8 features = atmel[5], bottom_boot = atmel[6];
  if (features & 0x02) extp->erase_suspend = 2;
  bool top = !bottom_boot;
  if (cfi->chip_id == 0x00D6) top = !top;
  extp->top_bottom = top ? 3 : 2;
  cfi->query->buffer_write_typ = 0;
  cfi->query->buffer_write_max = 0;
}

void fixup_amd_bootblock(mtd_device* mtd) {
  cfi_chip_set* cfi = mtd_cfi(mtd);
  cfi_pri_amdstd* extp = mtd_extp(mtd);
  if (((extp->major_version << 8) | extp->minor_version) >= 0x3131) return;
  if (cfi->manufacturer_id == 0x00C2 && (cfi->chip_id == 0x00BA || cfi->chip_id == 0x22BA)) {
    extp->top_bottom = 2;
  } else if (cfi->chip_id & 0x80) {
    printk(KERN_WARNING "%s: JEDEC Device ID is 0x%02X. Assuming broken CFI table.\n",
           static_cast<flash_map*>(mtd->private_data)->name, cfi->chip_id);
    extp->top_bottom = 3;
  } else {
    extp->top_bottom = 2;
  }
}

void fixup_use_secsi(mtd_device* mtd) {
  mtd->read_fact_prot_reg = cfi_amdstd_secsi_read;
  mtd->read_user_prot_reg = cfi_amdstd_secsi_read;
}

void fixup_s29gl064n_sectors(mtd_device* mtd) {
  cfi_chip_set* cfi = mtd_cfi(mtd);
  u32 r = cfi_erase_region(cfi->query, 0);
  if ((r & 0xFFFF) == 0x003F) {
    cfi_set_erase_region(cfi->query, 0, r | 0x40);
    printk(KERN_WARNING "%s: Bad S29GL064N CFI data; adjust from 64 to 128 sectors\n", mtd->name);
  }
}

void fixup_s29gl032n_sectors(mtd_device* mtd) {
  cfi_chip_set* cfi = mtd_cfi(mtd);
  if (cfi->query->num_erase_regions < 2) return;
  u32 r = cfi_erase_region(cfi->query, 1);
  if ((r & 0xFFFF) == 0x007E) {
    cfi_set_erase_region(cfi->query, 1, r & ~0x40u);
    printk(KERN_WARNING "%s: Bad S29GL032N CFI data; adjust from 127 to 63 sectors\n", mtd->name);
  }
}

void fixup_s29ns512p_sectors(mtd_device* mtd) {
  cfi_set_erase_region(mtd_cfi(mtd)->query, 0, 0x020001FF);
  printk(KERN_WARNING "%s: Bad S29NS512P CFI data; adjust to 512 sectors\n", mtd->name);
}

void fixup_sst39vf(mtd_device* mtd) {
  cfi_chip_set* cfi = mtd_cfi(mtd);
  cfi->query->num_erase_regions = 1;
  cfi->unlock_addr_1 = 0x5555;
  cfi->unlock_addr_2 = 0x2AAA;
}

void fixup_sst39vf_rev_b(mtd_device* mtd) {
  cfi_chip_set* cfi = mtd_cfi(mtd);
  cfi->query->num_erase_regions = 1;
  cfi->unlock_addr_1 = 0x555;
  cfi->unlock_addr_2 = 0x2AA;
  cfi->sector_erase_cmd = cfi_build_cmd(0x50, static_cast<flash_map*>(mtd->private_data), cfi);
}

void fixup_sst38vf640x_sectorsize(mtd_device* mtd) {
  fixup_sst39vf_rev_b(mtd);
  cfi_set_erase_region(mtd_cfi(mtd)->query, 0, 0x002003FF);
  printk(KERN_WARNING "%s: Bad 38VF640x CFI data; adjusting sector size from 64 to 8KiB\n", mtd->name);
}

void fixup_use_write_buffers(mtd_device* mtd) {
  if (mtd_cfi(mtd)->query->buffer_write_typ) mtd->write = cfi_amdstd_write_buffers;
}

void fixup_use_fwh_lock(mtd_device* mtd) {
  printk(KERN_NOTICE "using fwh lock/unlock method\n");
  mtd->lock = fwh_lock_varsize;
  mtd->unlock = fwh_unlock_varsize;
}

void fixup_use_erase_chip(mtd_device* mtd) {
  cfi_chip_set* cfi = mtd_cfi(mtd);
  if (cfi->query->num_erase_regions == 1 && (cfi_erase_region(cfi->query, 0) & 0xFFFF) == 0)
    mtd->erase = cfi_amdstd_erase_chip;
}

void fixup_use_atmel_lock(mtd_device* mtd) {
  mtd->lock = cfi_atmel_lock;
  mtd->unlock = cfi_atmel_unlock;
  mtd->flags |= MTD_POWERUP_LOCK;
}

const cfi_fixup_entry cfi_fixup_table[] = {
    {0x001F, CFI_ID_ANY, fixup_convert_atmel_pri},
    {0x0001, CFI_ID_ANY, fixup_amd_bootblock},
    {0x0037, CFI_ID_ANY, fixup_amd_bootblock},
    {0x00C2, CFI_ID_ANY, fixup_amd_bootblock},
    {0x0001, 0x0050, fixup_use_secsi},
    {0x0001, 0x0053, fixup_use_secsi},
    {0x0001, 0x0055, fixup_use_secsi},
    {0x0001, 0x0056, fixup_use_secsi},
    {0x0001, 0x005C, fixup_use_secsi},
    {0x0001, 0x005F, fixup_use_secsi},
    {0x0001, 0x0C01, fixup_s29gl064n_sectors},
    {0x0001, 0x1301, fixup_s29gl064n_sectors},
    {0x0001, 0x1A00, fixup_s29gl032n_sectors},
    {0x0001, 0x1A01, fixup_s29gl032n_sectors},
    {0x0001, 0x3F00, fixup_s29ns512p_sectors},
    {0x00BF, 0x536A, fixup_sst38vf640x_sectorsize},
    {0x00BF, 0x536B, fixup_sst38vf640x_sectorsize},
    {0x00BF, 0x536C, fixup_sst38vf640x_sectorsize},
    {0x00BF, 0x536D, fixup_sst38vf640x_sectorsize},
    {CFI_ID_ANY, CFI_ID_ANY, fixup_use_write_buffers},
    {0, 0, nullptr},
};

const cfi_fixup_entry cfi_nopri_fixup_table[] = {
    {0x00BF, 0x234A, fixup_sst39vf},      {0x00BF, 0x234B, fixup_sst39vf},
    {0x00BF, 0x235A, fixup_sst39vf},      {0x00BF, 0x235B, fixup_sst39vf},
    {0x00BF, 0x235C, fixup_sst39vf_rev_b}, {0x00BF, 0x235D, fixup_sst39vf_rev_b},
    {0x00BF, 0x236C, fixup_sst39vf_rev_b}, {0x00BF, 0x236D, fixup_sst39vf_rev_b},
    {0, 0, nullptr},
};

const cfi_fixup_entry jedec_fixup_table[] = {
    {0x00BF, 0x0060, fixup_use_fwh_lock},
    {0x00BF, 0x0050, fixup_use_fwh_lock},
    {0x00BF, 0x005A, fixup_use_fwh_lock},
    {0, 0, nullptr},
};

const cfi_fixup_entry fixup_table[] = {
    {CFI_ID_ANY, CFI_ID_ANY, fixup_use_erase_chip},
    {0x001F, 0x00D6, fixup_use_atmel_lock},
    {0, 0, nullptr},
};

int cfi_amdstd_reboot(notifier_block* nb, u32, void*) {
  cfi_amdstd_reset(container_of(nb, mtd_device, reboot_hook));
  return 0;
}

// Reads and checks the vendor table; false ends the set-up.
bool read_pri_amdstd(flash_map* map, mtd_device* mtd, int primary) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  u16 adr = primary ? cfi->query->primary_table : cfi->query->alternate_table;
  auto* extp = static_cast<cfi_pri_amdstd*>(cfi_read_pri(map, adr, sizeof(cfi_pri_amdstd), "Amd/Fujitsu"));
  if (!extp) return true;
  if (cfi->manufacturer_id == 0x00EC && ((extp->major_version == '0' && extp->minor_version == '0') ||
                                         (extp->major_version == '3' && extp->minor_version == '3'))) {
    printk(KERN_NOTICE "  Fixing Samsung's Amd/Fujitsu Extended Query version to 1.%c\n", extp->minor_version);
    extp->major_version = '1';
  }
  if (cfi->manufacturer_id == 0x00BF && (cfi->chip_id >> 4) == 0x536) {
    extp->major_version = '1';
    extp->minor_version = '0';
  }
  if (extp->major_version != '1' || extp->minor_version < '0' || extp->minor_version > '5') {
    printk(KERN_ERR "  Unknown Amd/Fujitsu Extended Query version %c.%c (%#02x/%#02x).\n", extp->major_version,
           extp->minor_version, extp->major_version, extp->minor_version);
    kfree(extp);
    return false;
  }
  printk(KERN_INFO "  Amd/Fujitsu Extended Query version %c.%c.\n", extp->major_version, extp->minor_version);
  cfi->command_set_data = extp;
  cfi_fixup(mtd, cfi_fixup_table);

  int bootloc = extp->top_bottom;
  if (bootloc < 2 || bootloc > 5) {
    printk(KERN_WARNING "%s: CFI contains unrecognised boot bank location (%d). Assuming bottom.\n", map->name,
           bootloc);
    bootloc = 2;
  }
  int regions = cfi->query->num_erase_regions;
  if (bootloc == 3 && regions > 1) {
    printk(KERN_WARNING "%s: Swapping erase regions for top-boot CFI table.\n", map->name);
    for (int i = 0; i < regions / 2; ++i) {
      u32 a = cfi_erase_region(cfi->query, i), b = cfi_erase_region(cfi->query, regions - 1 - i);
      cfi_set_erase_region(cfi->query, i, b);
      cfi_set_erase_region(cfi->query, regions - 1 - i, a);
    }
  }
  cfi->unlock_addr_1 = 0x555;
  cfi->unlock_addr_2 = 0x2AA;
  return true;
}

// The erase regions of every chip; false (after its message) on failure.
bool build_erase_regions(flash_map* map, mtd_device* mtd) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  const int regions = cfi->query->num_erase_regions;
  const unsigned long devsize = (1ul << cfi->query->device_size) * cfi->interleave;
  mtd->numeraseregions = regions * cfi->chip_count;
  mtd->erase_regions =
      static_cast<mtd_erase_region*>(kzalloc(sizeof(mtd_erase_region) * mtd->numeraseregions, GFP_KERNEL));
  if (!mtd->erase_regions) {
    printk(KERN_WARNING "Failed to allocate memory for MTD erase region info\n");
    return false;
  }
  unsigned long offset = 0;
  for (int i = 0; i < regions; ++i) {
    u32 desc = cfi_erase_region(cfi->query, i);
    u32 size = ((desc >> 8) & ~0xFFu) * cfi->interleave;
    u32 blocks = (desc & 0xFFFF) + 1;
    if (mtd->erasesize < size) mtd->erasesize = size;
    for (int j = 0; j < cfi->chip_count; ++j) {
      mtd_erase_region& r = mtd->erase_regions[j * regions + i];
      r.offset = static_cast<u64>(j) * devsize + offset;
      r.erasesize = size;
      r.numblocks = blocks;
    }
    offset += static_cast<unsigned long>(size) * blocks;
  }
  if (offset != devsize) {
    printk(KERN_WARNING "Sum of regions (%lx) != total size of set of interleaved chips (%lx)\n", offset, devsize);
    return false;
  }
  return true;
}

void cfi_amdstd_destroy(mtd_device* mtd) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  cfi_chip_set* cfi = amd_map_cfi(map);
  cfi_amdstd_reset(mtd);
  unregister_reboot_notifier(&mtd->reboot_hook);
  kfree(cfi->command_set_data);
  kfree(cfi->query);
  kfree(cfi);
  map->chip_set = nullptr;
  kfree(mtd->erase_regions);
}

}  // namespace

mtd_device* cfi_cmdset_0002(flash_map* map, int primary) {
  cfi_chip_set* cfi = amd_map_cfi(map);
  auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
  if (!mtd) {
    printk(KERN_WARNING "Failed to allocate memory for MTD device\n");
    return nullptr;
  }
  mtd->private_data = map;
  mtd->type = MTD_NORFLASH;
  mtd->flags = MTD_CAP_NORFLASH;
  mtd->name = map->name;
  mtd->writesize = 1;
  mtd->write_buffer_size = cfi->interleave << cfi->query->max_buffer_write_size;
  mtd->erase = cfi_amdstd_erase_varsize;
  mtd->write = cfi_amdstd_write_words;
  mtd->read = cfi_amdstd_read;
  mtd->panic_write = cfi_amdstd_panic_write;
  mtd->sync = cfi_amdstd_sync;
  mtd->suspend = cfi_amdstd_suspend;
  mtd->resume = cfi_amdstd_resume;
  mtd->reboot_hook.notifier_call = cfi_amdstd_reboot;

  if (cfi->probe_mode == CFI_MODE_CFI) {
    if (!read_pri_amdstd(map, mtd, primary)) {
      kfree(mtd);
      return nullptr;
    }
    cfi_fixup(mtd, cfi_nopri_fixup_table);
    if (!cfi->unlock_addr_1 || !cfi->unlock_addr_2) {
      kfree(mtd);
      return nullptr;
    }
  } else {
    cfi_fixup(mtd, jedec_fixup_table);
  }
  cfi_fixup(mtd, fixup_table);

  for (int i = 0; i < cfi->chip_count; ++i) {
    flash_chip* chip = &cfi->chips[i];
    chip->word_write_time = 1 << cfi->query->word_write_typ;
    chip->buffer_write_time = 1 << cfi->query->buffer_write_typ;
    chip->erase_time = 1 << cfi->query->block_erase_typ;
    chip->point_count = 0;
    init_waitqueue_head(&chip->wait);
  }
  map->chip_driver = &cfi_amdstd_chipdrv;
  printk(KERN_NOTICE "number of %s chips: %d\n", cfi->probe_mode == CFI_MODE_CFI ? "CFI" : "JEDEC", cfi->chip_count);
  mtd->size = static_cast<u64>(cfi->chip_count) << cfi->chip_shift;
  if (!build_erase_regions(map, mtd)) {
    kfree(mtd->erase_regions);
    kfree(cfi->command_set_data);
    cfi->command_set_data = nullptr;
    map->chip_driver = nullptr;
    kfree(mtd);
    return nullptr;
  }
  __module_get(cfi_amdstd_chipdrv.owner);
  register_reboot_notifier(&mtd->reboot_hook);
  return mtd;
}
EXPORT_SYMBOL(cfi_cmdset_0002);

mtd_device* cfi_cmdset_0006(flash_map* map, int primary) { return cfi_cmdset_0002(map, primary); }
EXPORT_SYMBOL(cfi_cmdset_0006);
mtd_device* cfi_cmdset_0701(flash_map* map, int primary) { return cfi_cmdset_0002(map, primary); }
EXPORT_SYMBOL(cfi_cmdset_0701);

}  // namespace zelvo
