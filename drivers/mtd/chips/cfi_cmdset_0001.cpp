// The Intel/Sharp command-set driver: builds the mtd_device for chips that
// speak the Intel/Sharp extended (or standard) command set, with the erase
// regions of their query, and applies the per-chip fix-ups.
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/slab.h>

#include "cfi_intelext.h"
#include "cfi_intelext_ops.h"

namespace zelvo {

namespace {

void cfi_intelext_destroy(mtd_device* mtd);

chip_driver cfi_intelext_chipdrv = {nullptr, cfi_intelext_destroy, nullptr, "cfi_cmdset_0001", {}};

cfi_pri_intelext* mtd_extp(mtd_device* mtd) {
  return static_cast<cfi_pri_intelext*>(map_cfi(mtd_map(mtd))->command_set_data);
}

void fixup_convert_atmel_pri(mtd_device* mtd) {
  cfi_chip_set* cfi = map_cfi(mtd_map(mtd));
  cfi_pri_intelext* extp = mtd_extp(mtd);
  if (!extp) return;
  u8 atmel[9];
  memcpy(atmel, extp, sizeof(atmel));
  memset(reinterpret_cast<u8*>(extp) + 5, 0, 14);
  u8 features = atmel[5];
  printk(KERN_ERR "atmel Features: %02x\n", features);
  static const u8 to_bit[8] = {0, 1, 2, 9, 0xFF, 7, 4, 6};
  for (int i = 0; i < 8; ++i)
    if ((features & (1u << i)) && to_bit[i] != 0xFF) extp->feature_support |= 1u << to_bit[i];
  cfi->query->buffer_write_typ = 0;
  cfi->query->buffer_write_max = 0;
}

void fixup_at49bv640dx_lock(mtd_device* mtd) {
  if (cfi_pri_intelext* extp = mtd_extp(mtd)) extp->feature_support |= INTELEXT_INSTANT_LOCK;
  mtd->flags |= MTD_POWERUP_LOCK;
}

void fixup_use_write_buffers(mtd_device* mtd) {
  cfi_chip_set* cfi = map_cfi(mtd_map(mtd));
  if (cfi->query->buffer_write_typ) {
    printk(KERN_INFO "Using buffer write method\n");
    mtd->write = cfi_intelext_write_buffers;
    mtd->writev = cfi_intelext_writev;
  }
}

void fixup_st_m28w320ct(mtd_device* mtd) {
  cfi_chip_set* cfi = map_cfi(mtd_map(mtd));
  cfi->query->buffer_write_typ = 0;
  cfi->query->buffer_write_max = 0;
}

void fixup_st_m28w320cb(mtd_device* mtd) {
  cfi_chip_set* cfi = map_cfi(mtd_map(mtd));
  if (cfi->query->num_erase_regions < 2) return;
  cfi_set_erase_region(cfi->query, 1, (cfi_erase_region(cfi->query, 1) & 0xFFFF0000u) | 0x3E);
}

void fixup_unlock_powerup_lock(mtd_device* mtd) {
  cfi_pri_intelext* extp = mtd_extp(mtd);
  if (extp && (extp->feature_support & INTELEXT_INSTANT_LOCK)) {
    printk(KERN_INFO "Using auto-unlock on power-up/resume\n");
    mtd->flags |= MTD_POWERUP_LOCK;
  }
}

void fixup_use_fwh_lock(mtd_device* mtd) {
  printk(KERN_NOTICE "using fwh lock/unlock method\n");
  mtd->lock = fwh_lock_varsize;
  mtd->unlock = fwh_unlock_varsize;
}

void fixup_use_point(mtd_device* mtd) {
  if (!mtd->point) {
    mtd->point = cfi_intelext_point;
    mtd->unpoint = cfi_intelext_unpoint;
  }
}

const cfi_fixup_entry cfi_fixup_table[] = {
    {0x001F, CFI_ID_ANY, fixup_convert_atmel_pri},
    {0x001F, 0x02DE, fixup_at49bv640dx_lock},
    {0x001F, 0x02DB, fixup_at49bv640dx_lock},
    {CFI_ID_ANY, CFI_ID_ANY, fixup_use_write_buffers},
    {0x0020, 0x00BA, fixup_st_m28w320ct},
    {0x0020, 0x00BB, fixup_st_m28w320cb},
    {0x0089, CFI_ID_ANY, fixup_unlock_powerup_lock},
    {0, 0, nullptr},
};

const cfi_fixup_entry jedec_fixup_table[] = {
    {0x0089, 0x00AD, fixup_use_fwh_lock}, {0x0089, 0x00AC, fixup_use_fwh_lock},
    {0x0020, 0x002F, fixup_use_fwh_lock}, {0x0020, 0x0080, fixup_use_fwh_lock},
    {0x0020, 0x0081, fixup_use_fwh_lock}, {0, 0, nullptr},
};

const cfi_fixup_entry fixup_table[] = {
    {CFI_ID_ANY, CFI_ID_ANY, fixup_use_point},
    {0, 0, nullptr},
};

// The length the table needs, judged from what `need` bytes of it show;
// equal to `have` when the copy is complete.
u32 intelext_needed_length(const cfi_pri_intelext* extp, u32 have) {
  u32 need = sizeof(cfi_pri_intelext);
  const u8* extra = extp->extra;
  if (extp->num_protection_fields > 1) need += (extp->num_protection_fields - 1) * 10;
  if (extp->minor_version >= '1') {
    need += 2;
    if (need > have) return need;
    need += extra[need - 1 - sizeof(cfi_pri_intelext)];
  }
  if (extp->minor_version >= '3') {
    need += 1;
    if (need > have) return need;
    u32 regions = extra[need - 1 - sizeof(cfi_pri_intelext)];
    if (extp->minor_version >= '4') need += 2;
    for (u32 r = 0; r < regions; ++r) {
      need += 6;
      if (need > have) return need;
      u32 block_types = extra[need - 1 - sizeof(cfi_pri_intelext)];
      need += block_types * 8;
    }
    if (extp->minor_version >= '4') need += 6;
  }
  return need;
}

cfi_pri_intelext* read_pri_intelext(flash_map* map, u16 adr) {
  cfi_chip_set* cfi = map_cfi(map);
  u32 len = sizeof(cfi_pri_intelext);
  for (;;) {
    auto* extp = static_cast<cfi_pri_intelext*>(cfi_read_pri(map, adr, static_cast<u16>(len), "Intel/Sharp"));
    if (!extp) return nullptr;
    if (cfi->manufacturer_id == 0x89 && cfi->chip_id == 0x881C && extp->minor_version == '3')
      extp->minor_version = '1';
    if (extp->major_version != '1' || extp->minor_version < '0' || extp->minor_version > '5') {
      printk(KERN_ERR "  Unknown Intel/Sharp Extended Query version %c.%c.\n", extp->major_version,
             extp->minor_version);
      kfree(extp);
      return nullptr;
    }
    u32 need = intelext_needed_length(extp, len);
    if (need <= len) return extp;
    kfree(extp);
    if (need > 4096) {
      printk(KERN_ERR "%s: cfi_pri_intelext is too fat\n", "read_pri_intelext");
      return nullptr;
    }
    len = need;
  }
}

int cfi_intelext_reboot(notifier_block* nb, u32, void*) {
  mtd_device* mtd = container_of(nb, mtd_device, reboot_hook);
  cfi_intelext_reset(mtd);
  return 0;  // NOTIFY_DONE
}

void set_chip_times(cfi_chip_set* cfi, flash_chip* chip) {
  const cfi_query* q = cfi->query;
  chip->word_write_time = q->word_write_typ ? 1 << q->word_write_typ : 50000;
  chip->buffer_write_time = q->buffer_write_typ ? 1 << q->buffer_write_typ : 0;
  chip->erase_time = q->block_erase_typ ? 1000 << q->block_erase_typ : 2000000;
  chip->word_write_time_max =
      q->word_write_typ && q->word_write_max ? 1 << (q->word_write_typ + q->word_write_max) : 400000;
  chip->buffer_write_time_max =
      q->buffer_write_typ && q->buffer_write_max ? 1 << (q->buffer_write_typ + q->buffer_write_max) : 0;
  chip->erase_time_max =
      q->block_erase_typ && q->block_erase_max ? 1000 << (q->block_erase_typ + q->block_erase_max) : 16000000;
  chip->point_count = 0;
  init_waitqueue_head(&chip->wait);
}

void free_regions(mtd_device* mtd) {
  if (!mtd->erase_regions) return;
  for (int i = 0; i < mtd->numeraseregions; ++i) kfree(mtd->erase_regions[i].lockmap);
  kfree(mtd->erase_regions);
  mtd->erase_regions = nullptr;
}

// The erase regions of every chip, from the query's region descriptors.
bool build_erase_regions(flash_map* map, mtd_device* mtd) {
  cfi_chip_set* cfi = map_cfi(map);
  const int regions = cfi->query->num_erase_regions;
  const unsigned long devsize = (1ul << cfi->query->device_size) * cfi->interleave;
  mtd->numeraseregions = regions * cfi->chip_count;
  mtd->erase_regions =
      static_cast<mtd_erase_region*>(kzalloc(sizeof(mtd_erase_region) * mtd->numeraseregions, GFP_KERNEL));
  if (!mtd->erase_regions) {
    printk(KERN_ERR "Failed to allocate memory for MTD erase region info\n");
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
      r.lockmap = static_cast<unsigned long*>(kzalloc(blocks / 8 + 1, GFP_KERNEL));
      if (!r.lockmap) return false;
    }
    offset += static_cast<unsigned long>(size) * blocks;
  }
  if (offset != devsize) {
    printk(KERN_WARNING "Sum of regions (%lx) != total size of set of interleaved chips (%lx)\n", offset, devsize);
    return false;
  }
  for (int i = 0; i < mtd->numeraseregions; ++i)
    printk(KERN_DEBUG "erase region %d: offset=0x%llx,size=0x%x,blocks=%d\n", i,
           static_cast<unsigned long long>(mtd->erase_regions[i].offset), mtd->erase_regions[i].erasesize,
           mtd->erase_regions[i].numblocks);
  return true;
}

// The programming-region record of extended query 1.4 and later.
struct __attribute__((packed)) cfi_intelext_programming_regioninfo {
  u8 prog_reg_shift;
  u8 reserved1;
  u8 control_valid;
  u8 reserved2;
  u8 control_invalid;
  u8 reserved3;
};

int lowest_set_bit(u32 v) {
  int n = 0;
  while (!(v & 1)) v >>= 1, ++n;
  return n;
}

// A chip that programs in one hardware partition while others read or
// erase is served as one flash_chip per partition, the partitions of a
// physical chip sharing one flash_chip_shared record that says which of
// them owns the program/erase engine. The walk over the table's extra
// bytes follows the same steps as the length read_pri_intelext gave the
// copy, so it stays inside it. False when the set-up must give up.
bool cfi_intelext_partition_fixup(mtd_device* mtd) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  auto* extp = static_cast<cfi_pri_intelext*>(cfi->command_set_data);
  if (!extp || extp->major_version != '1' || extp->minor_version < '3' ||
      !(extp->feature_support & INTELEXT_SIMULTANEOUS_OPS))
    return true;
  const u8* extra = extp->extra;
  // A table that states no protection register has no further descriptors
  // either (not minus one of them).
  u32 offs = extp->num_protection_fields > 1 ? (extp->num_protection_fields - 1) * 10u : 0;
  offs += 2 + extra[offs + 1];  // burst-read information
  u32 regions = extra[offs++];
  if (extp->minor_version >= '4') offs += 2;
  u32 numparts = 0;
  for (u32 r = 0; r < regions; ++r) {
    numparts += extra[offs] | (u32{extra[offs + 1]} << 8);
    offs += 6 + extra[offs + 5] * 8u;
  }
  if (!numparts) numparts = 1;
  if (extp->minor_version >= '4') {
    auto* prinfo = reinterpret_cast<const cfi_intelext_programming_regioninfo*>(extra + offs);
    mtd->writesize = static_cast<u32>(cfi->interleave) << prinfo->prog_reg_shift;
    mtd->flags &= ~MTD_BIT_WRITEABLE;
    printk(KERN_DEBUG "%s: program region size/ctrl_valid/ctrl_inval = %d/%d/%d\n", map->name, mtd->writesize,
           cfi->interleave * prinfo->control_valid, cfi->interleave * prinfo->control_invalid);
  }
  int partshift = static_cast<int>(cfi->chip_shift) - lowest_set_bit(numparts);
  if (partshift < 0 || (1ul << partshift) < mtd->erasesize) {
    printk(KERN_ERR "%s: bad number of hw partitions (%d)\n", "cfi_intelext_partition_fixup",
           static_cast<int>(numparts));
    return false;
  }
  const int physical = cfi->chip_count;
  const int virtual_chips = physical * static_cast<int>(numparts);
  auto* newcfi = static_cast<cfi_chip_set*>(
      kmalloc(sizeof(cfi_chip_set) + sizeof(flash_chip) * virtual_chips, GFP_KERNEL));
  if (!newcfi) return false;
  auto* shared = static_cast<flash_chip_shared*>(kmalloc(sizeof(flash_chip_shared) * physical, GFP_KERNEL));
  if (!shared) {
    kfree(newcfi);
    return false;
  }
  memcpy(newcfi, cfi, sizeof(cfi_chip_set));
  newcfi->chip_count = virtual_chips;
  newcfi->chip_shift = static_cast<u32>(partshift);
  for (int i = 0; i < physical; ++i) {
    shared[i].writing = shared[i].erasing = nullptr;
    mutex_init(&shared[i].lock);
    for (u32 j = 0; j < numparts; ++j) {
      flash_chip* chip = &newcfi->chips[i * static_cast<int>(numparts) + static_cast<int>(j)];
      memcpy(static_cast<void*>(chip), &cfi->chips[i], sizeof(flash_chip));
      chip->start += j << partshift;
      chip->shared = &shared[i];
      init_waitqueue_head(&chip->wait);
      mutex_init(&chip->lock);
    }
  }
  printk(KERN_DEBUG "%s: %d set(s) of %d interleaved chips --> %d partitions of %d KiB\n", map->name, physical,
         cfi->interleave, virtual_chips, 1 << (partshift - 10));
  map->chip_set = newcfi;
  kfree(cfi);
  return true;
}

void cfi_intelext_destroy(mtd_device* mtd) {
  flash_map* map = mtd_map(mtd);
  cfi_chip_set* cfi = map_cfi(map);
  cfi_intelext_reset(mtd);
  unregister_reboot_notifier(&mtd->reboot_hook);
  // The partitions' shared records were allocated as one array.
  if (cfi->chip_count) kfree(cfi->chips[0].shared);
  kfree(cfi->command_set_data);
  kfree(cfi->query);
  kfree(cfi);
  map->chip_set = nullptr;
  free_regions(mtd);
}

}  // namespace

mtd_device* cfi_cmdset_0001(flash_map* map, int primary) {
  cfi_chip_set* cfi = map_cfi(map);
  auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
  if (!mtd) {
    printk(KERN_ERR "Failed to allocate memory for MTD device\n");
    return nullptr;
  }
  mtd->private_data = map;
  mtd->type = MTD_NORFLASH;
  mtd->flags = MTD_CAP_NORFLASH;
  mtd->name = map->name;
  mtd->writesize = 1;
  mtd->write_buffer_size = cfi->interleave << cfi->query->max_buffer_write_size;
  mtd->erase = cfi_intelext_erase_varsize;
  mtd->read = cfi_intelext_read;
  mtd->write = cfi_intelext_write_words;
  mtd->sync = cfi_intelext_sync;
  mtd->lock = cfi_intelext_lock;
  mtd->unlock = cfi_intelext_unlock;
  mtd->is_locked = cfi_intelext_is_locked;
  mtd->suspend = cfi_intelext_suspend;
  mtd->resume = cfi_intelext_resume;
  mtd->reboot_hook.notifier_call = cfi_intelext_reboot;

  if (cfi->probe_mode == CFI_MODE_CFI) {
    u16 adr = primary ? cfi->query->primary_table : cfi->query->alternate_table;
    cfi_pri_intelext* extp = read_pri_intelext(map, adr);
    if (!extp) {
      kfree(mtd);
      return nullptr;
    }
    cfi->command_set_data = extp;
    cfi_fixup(mtd, cfi_fixup_table);
    if (extp->suspend_cmd_support & 1) printk(KERN_NOTICE "cfi_cmdset_0001: Erase suspend on write enabled\n");
  } else {
    cfi_fixup(mtd, jedec_fixup_table);
  }
  cfi_fixup(mtd, fixup_table);

  for (int i = 0; i < cfi->chip_count; ++i) set_chip_times(cfi, &cfi->chips[i]);
  map->chip_driver = &cfi_intelext_chipdrv;
  mtd->size = static_cast<u64>(cfi->chip_count) << cfi->chip_shift;
  if (!build_erase_regions(map, mtd) || !cfi_intelext_partition_fixup(mtd)) {
    free_regions(mtd);
    kfree(cfi->command_set_data);
    cfi->command_set_data = nullptr;
    map->chip_driver = nullptr;
    kfree(mtd);
    return nullptr;
  }
  __module_get(cfi_intelext_chipdrv.owner);
  register_reboot_notifier(&mtd->reboot_hook);
  return mtd;
}
EXPORT_SYMBOL(cfi_cmdset_0001);

mtd_device* cfi_cmdset_0003(flash_map* map, int primary) { return cfi_cmdset_0001(map, primary); }
EXPORT_SYMBOL(cfi_cmdset_0003);
mtd_device* cfi_cmdset_0200(flash_map* map, int primary) { return cfi_cmdset_0001(map, primary); }
EXPORT_SYMBOL(cfi_cmdset_0200);

}  // namespace zelvo
