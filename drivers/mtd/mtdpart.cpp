// MTD partitions: each is a device of its own that forwards every
// operation to its master with its start added, keeps its own ECC and
// bad-block counters and is registered like any other device.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

struct mtd_part_device {
  mtd_device mtd;
  mtd_device* master;
  u64 part_offset;
  list_head list;
};

mutex mtd_partitions_mutex;
list_head mtd_partitions = {&mtd_partitions, &mtd_partitions};  // all masters' partitions, newest first

spinlock part_parser_lock;
list_head part_parsers = {&part_parsers, &part_parsers};

const char* const default_mtd_part_types[] = {"cmdlinepart", "ofpart", nullptr};

mtd_part_device* part_of(mtd_device* mtd) { return container_of(mtd, mtd_part_device, mtd); }
mtd_device* master_of(mtd_device* mtd) { return part_of(mtd)->master; }
s64 on_master(mtd_device* mtd, s64 ofs) { return ofs + static_cast<s64>(part_of(mtd)->part_offset); }

int part_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  mtd_device* master = master_of(mtd);
  mtd_ecc_counts before = master->ecc_counts;
  int res = master->read(master, on_master(mtd, from), len, retlen, buf);
  if (res == -EBADMSG)
    mtd->ecc_counts.failed += master->ecc_counts.failed - before.failed;
  else
    mtd->ecc_counts.corrected += master->ecc_counts.corrected - before.corrected;
  return res;
}

int part_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  return master_of(mtd)->write(master_of(mtd), on_master(mtd, to), len, retlen, buf);
}

int part_panic_write(mtd_device* mtd, s64 to, u32 len, u32* retlen, const u8* buf) {
  return master_of(mtd)->panic_write(master_of(mtd), on_master(mtd, to), len, retlen, buf);
}

int part_point(mtd_device* mtd, s64 from, u32 len, u32* retlen, void** virt, u64* phys) {
  return master_of(mtd)->point(master_of(mtd), on_master(mtd, from), len, retlen, virt, phys);
}

int part_unpoint(mtd_device* mtd, s64 from, u32 len) {
  return master_of(mtd)->unpoint(master_of(mtd), on_master(mtd, from), len);
}

unsigned long part_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset, unsigned long flags) {
  offset += static_cast<unsigned long>(part_of(mtd)->part_offset);
  return master_of(mtd)->get_unmapped_area(master_of(mtd), len, offset, flags);
}

// The window's bounds for an OOB transfer; 0 or -EINVAL.
int check_oob_bounds(mtd_device* mtd, s64 ofs, const mtd_oob_ops* ops, bool check_oob_area) {
  if (ofs < 0 || static_cast<u64>(ofs) >= mtd->size) return -EINVAL;
  if (ops->data_buffer && static_cast<u64>(ofs) + ops->length > mtd->size) return -EINVAL;
  if (check_oob_area && ops->oob_buffer) {
    u64 per_page = ops->mode == MTD_OPS_AUTO_OOB ? mtd->oob_available : mtd->oobsize;
    u64 pages = mtd->size / mtd->writesize - static_cast<u64>(ofs) / mtd->writesize;
    if (static_cast<u64>(ops->oob_offset) + ops->oob_length > pages * per_page) return -EINVAL;
  }
  return 0;
}

int part_read_oob(mtd_device* mtd, s64 from, mtd_oob_ops* ops) {
  int err = check_oob_bounds(mtd, from, ops, true);
  if (err) return err;
  int res = master_of(mtd)->read_oob(master_of(mtd), on_master(mtd, from), ops);
  if (res == -EUCLEAN) mtd->ecc_counts.corrected++;
  if (res == -EBADMSG) mtd->ecc_counts.failed++;
  return res;
}

int part_write_oob(mtd_device* mtd, s64 to, mtd_oob_ops* ops) {
  int err = check_oob_bounds(mtd, to, ops, false);
  if (err) return err;
  return master_of(mtd)->write_oob(master_of(mtd), on_master(mtd, to), ops);
}

int part_read_user_prot_reg(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  return master_of(mtd)->read_user_prot_reg(master_of(mtd), from, len, retlen, buf);
}
int part_read_fact_prot_reg(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  return master_of(mtd)->read_fact_prot_reg(master_of(mtd), from, len, retlen, buf);
}
int part_write_user_prot_reg(mtd_device* mtd, s64 to, u32 len, u32* retlen, u8* buf) {
  return master_of(mtd)->write_user_prot_reg(master_of(mtd), to, len, retlen, buf);
}
int part_lock_user_prot_reg(mtd_device* mtd, s64 from, u32 len) {
  return master_of(mtd)->lock_user_prot_reg(master_of(mtd), from, len);
}
int part_get_user_prot_info(mtd_device* mtd, mtd_otp_info* buf, u32 len) {
  return master_of(mtd)->get_user_prot_info(master_of(mtd), buf, len);
}
int part_get_fact_prot_info(mtd_device* mtd, mtd_otp_info* buf, u32 len) {
  return master_of(mtd)->get_fact_prot_info(master_of(mtd), buf, len);
}

int part_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, s64 to, u32* retlen) {
  return master_of(mtd)->writev(master_of(mtd), vecs, count, on_master(mtd, to), retlen);
}

// The request's addresses back in the partition's terms.
void translate_back(mtd_erase_request* request, u64 part_offset) {
  if (request->fail_address != MTD_FAIL_ADDR_UNKNOWN) request->fail_address -= part_offset;
  request->address -= part_offset;
}

int part_erase(mtd_device* mtd, mtd_erase_request* request) {
  u64 offset = part_of(mtd)->part_offset;
  request->address += offset;
  int ret = master_of(mtd)->erase(master_of(mtd), request);
  if (ret) translate_back(request, offset);
  return ret;
}

void part_sync(mtd_device* mtd) { master_of(mtd)->sync(master_of(mtd)); }
int part_suspend(mtd_device* mtd) { return master_of(mtd)->suspend(master_of(mtd)); }
void part_resume(mtd_device* mtd) { master_of(mtd)->resume(master_of(mtd)); }

int part_lock(mtd_device* mtd, s64 ofs, u64 len) {
  return master_of(mtd)->lock(master_of(mtd), on_master(mtd, ofs), len);
}
int part_unlock(mtd_device* mtd, s64 ofs, u64 len) {
  return master_of(mtd)->unlock(master_of(mtd), on_master(mtd, ofs), len);
}
int part_is_locked(mtd_device* mtd, s64 ofs, u64 len) {
  return master_of(mtd)->is_locked(master_of(mtd), on_master(mtd, ofs), len);
}

int part_block_isbad(mtd_device* mtd, s64 ofs) {
  return master_of(mtd)->block_isbad(master_of(mtd), on_master(mtd, ofs));
}

int part_block_markbad(mtd_device* mtd, s64 ofs) {
  int res = master_of(mtd)->block_markbad(master_of(mtd), on_master(mtd, ofs));
  if (!res) mtd->ecc_counts.bad_blocks++;
  return res;
}

void free_partition(mtd_part_device* part) {
  kfree(const_cast<char*>(part->mtd.name));
  kfree(part);
}

void fill_slots(mtd_device* slave, const mtd_device* master, int partno) {
  slave->erase = part_erase;
  slave->read = part_read;
  slave->write = part_write;
  if (master->panic_write) slave->panic_write = part_panic_write;
  if (master->point && master->unpoint) {
    slave->point = part_point;
    slave->unpoint = part_unpoint;
  }
  if (master->get_unmapped_area) slave->get_unmapped_area = part_get_unmapped_area;
  if (master->read_oob) slave->read_oob = part_read_oob;
  if (master->write_oob) slave->write_oob = part_write_oob;
  if (master->read_user_prot_reg) slave->read_user_prot_reg = part_read_user_prot_reg;
  if (master->read_fact_prot_reg) slave->read_fact_prot_reg = part_read_fact_prot_reg;
  if (master->write_user_prot_reg) slave->write_user_prot_reg = part_write_user_prot_reg;
  if (master->lock_user_prot_reg) slave->lock_user_prot_reg = part_lock_user_prot_reg;
  if (master->get_user_prot_info) slave->get_user_prot_info = part_get_user_prot_info;
  if (master->get_fact_prot_info) slave->get_fact_prot_info = part_get_fact_prot_info;
  if (master->sync) slave->sync = part_sync;
  if (!partno && !master->dev.class_ && master->suspend && master->resume) {
    slave->suspend = part_suspend;
    slave->resume = part_resume;
  }
  if (master->writev) slave->writev = part_writev;
  if (master->lock) slave->lock = part_lock;
  if (master->unlock) slave->unlock = part_unlock;
  if (master->is_locked) slave->is_locked = part_is_locked;
  if (master->block_isbad) slave->block_isbad = part_block_isbad;
  if (master->block_markbad) slave->block_markbad = part_block_markbad;
}

// The partition's start from the entry's offset or special value; false
// when a "retain" entry finds too little room (the partition is disabled).
bool place_partition(mtd_part_device* part, mtd_device* master, const mtd_partition* entry, int partno,
                     u64 cur_offset) {
  mtd_device* slave = &part->mtd;
  part->part_offset = entry->offset;
  if (entry->offset == MTDPART_OFS_APPEND) {
    part->part_offset = cur_offset;
  } else if (entry->offset == MTDPART_OFS_NXTBLK) {
    part->part_offset = cur_offset;
    u64 rem = cur_offset % master->erasesize;
    if (rem) {
      part->part_offset = cur_offset - rem + master->erasesize;
      printk(KERN_NOTICE "Moving partition %d: 0x%012llx -> 0x%012llx\n", partno,
             static_cast<unsigned long long>(cur_offset), static_cast<unsigned long long>(part->part_offset));
    }
  } else if (entry->offset == MTDPART_OFS_RETAIN) {
    part->part_offset = cur_offset;
    if (master->size >= cur_offset && master->size - cur_offset >= entry->size) {
      slave->size = master->size - cur_offset - entry->size;
    } else {
      u64 left = master->size >= cur_offset ? master->size - cur_offset : 0;
      printk(KERN_ERR "mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n", entry->name,
             static_cast<unsigned long long>(left), static_cast<unsigned long long>(entry->size));
      slave->size = 0;
      return false;
    }
  }
  return true;
}

// The largest erase size among the master's regions the window overlaps.
u32 partition_erasesize(const mtd_part_device* part, const mtd_device* master) {
  if (master->numeraseregions <= 1) return master->erasesize;
  const mtd_erase_region* regions = master->erase_regions;
  u64 start = part->part_offset, end = part->part_offset + part->mtd.size;
  int i = 0;
  while (i < master->numeraseregions - 1 && regions[i + 1].offset <= start) ++i;
  u32 largest = 0;
  for (; i < master->numeraseregions && regions[i].offset < end; ++i)
    if (regions[i].erasesize > largest) largest = regions[i].erasesize;
  if (!largest) largest = regions[i - 1].erasesize;
  BUG_ON(largest == 0);
  return largest;
}

void force_read_only_if_misaligned(mtd_device* slave, u64 start) {
  if (!(slave->flags & MTD_WRITEABLE)) return;
  if (start % slave->erasesize) {
    slave->flags &= ~MTD_WRITEABLE;
    printk(KERN_WARNING "mtd: partition \"%s\" doesn't start on an erase block boundary -- force read-only\n",
           slave->name);
  } else if (slave->size % slave->erasesize) {
    slave->flags &= ~MTD_WRITEABLE;
    printk(KERN_WARNING "mtd: partition \"%s\" doesn't end on an erase block -- force read-only\n", slave->name);
  }
}

void count_bad_blocks(mtd_device* slave, mtd_device* master, u64 start) {
  if (!master->block_isbad || !slave->size) return;
  for (u64 ofs = 0; ofs < slave->size; ofs += slave->erasesize)
    if (mtd_block_isbad(master, static_cast<s64>(start + ofs)) > 0) slave->ecc_counts.bad_blocks++;
}

mtd_part_device* allocate_partition(mtd_device* master, const mtd_partition* entry, int partno, u64 cur_offset) {
  auto* part = static_cast<mtd_part_device*>(kzalloc(sizeof(mtd_part_device), GFP_KERNEL));
  char* name = kstrdup(entry->name, GFP_KERNEL);
  if (!part || !name) {
    printk(KERN_ERR "memory allocation error while creating partitions for \"%s\"\n", master->name);
    kfree(name);
    kfree(part);
    return static_cast<mtd_part_device*>(ERR_PTR(-ENOMEM));
  }
  mtd_device* slave = &part->mtd;
  slave->type = master->type;
  slave->flags = master->flags & ~entry->mask_flags;
  slave->size = entry->size;
  slave->writesize = master->writesize;
  slave->write_buffer_size = master->write_buffer_size;
  slave->oobsize = master->oobsize;
  slave->oob_available = master->oob_available;
  slave->subpage_shift = master->subpage_shift;
  slave->owner = master->owner;
  slave->backing_device = master->backing_device;
  slave->dev.parent = master->dev.parent;
  slave->name = name;
  slave->index = -1;
  fill_slots(slave, master, partno);
  part->master = master;
  INIT_LIST_HEAD(&part->list);

  if (!place_partition(part, master, entry, partno, cur_offset)) return part;
  if (slave->size == MTDPART_SIZ_FULL) slave->size = master->size - part->part_offset;
  printk(KERN_NOTICE "0x%012llx-0x%012llx : \"%s\"\n", static_cast<unsigned long long>(part->part_offset),
         static_cast<unsigned long long>(part->part_offset + slave->size), slave->name);

  if (part->part_offset >= master->size) {
    part->part_offset = 0;
    slave->size = 0;
    printk(KERN_ERR "mtd: partition \"%s\" is out of reach -- disabled\n", entry->name);
    return part;
  }
  if (part->part_offset + slave->size > master->size) {
    slave->size = master->size - part->part_offset;
    printk(KERN_WARNING "mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
           entry->name, master->name, static_cast<unsigned long long>(slave->size));
  }
  slave->erasesize = partition_erasesize(part, master);
  force_read_only_if_misaligned(slave, part->part_offset);
  slave->ecc_layout = master->ecc_layout;
  slave->ecc_strength = master->ecc_strength;
  slave->bitflip_threshold = master->bitflip_threshold;
  count_bad_blocks(slave, master, part->part_offset);
  return part;
}

partition_parser* get_partition_parser(const char* name) {
  spin_lock(&part_parser_lock);
  partition_parser* p;
  partition_parser* found = nullptr;
  list_for_each_entry(p, &part_parsers, list) {
    if (!strcmp(p->name, name) && try_module_get(p->owner)) {
      found = p;
      break;
    }
  }
  spin_unlock(&part_parser_lock);
  return found;
}

}  // namespace

int add_mtd_partitions(mtd_device* master, const mtd_partition* parts, int nbparts) {
  printk(KERN_NOTICE "Creating %d MTD partitions on \"%s\":\n", nbparts, master->name);
  u64 cur_offset = 0;
  for (int i = 0; i < nbparts; ++i) {
    mtd_part_device* part = allocate_partition(master, &parts[i], i, cur_offset);
    if (IS_ERR(part)) return static_cast<int>(PTR_ERR(part));
    mutex_lock(&mtd_partitions_mutex);
    list_add(&part->list, &mtd_partitions);
    mutex_unlock(&mtd_partitions_mutex);
    add_mtd_device(&part->mtd);
    cur_offset = part->part_offset + part->mtd.size;
  }
  return 0;
}

int del_mtd_partitions(mtd_device* master) {
  mutex_guard guard(&mtd_partitions_mutex);
  int err = 0;
  mtd_part_device *part, *next;
  for (part = list_entry(mtd_partitions.next, mtd_part_device, list); &part->list != &mtd_partitions; part = next) {
    next = list_entry(part->list.next, mtd_part_device, list);
    if (part->master != master) continue;
    int ret = del_mtd_device(&part->mtd);
    if (ret < 0) {
      err = ret;
      continue;
    }
    list_del(&part->list);
    free_partition(part);
  }
  return err;
}

int mtd_add_partition(mtd_device* master, const char* name, s64 offset, s64 length) {
  if (offset == -1 || offset == -2) return -EINVAL;
  if (length == 0) length = static_cast<s64>(master->size) - offset;
  if (length <= 0) return -EINVAL;
  mtd_partition entry = {name, static_cast<u64>(length), static_cast<u64>(offset), 0, nullptr};
  mtd_part_device* part = allocate_partition(master, &entry, -1, static_cast<u64>(offset));
  if (IS_ERR(part)) return static_cast<int>(PTR_ERR(part));

  mutex_lock(&mtd_partitions_mutex);
  u64 first = static_cast<u64>(offset), last = static_cast<u64>(offset + length - 1);
  mtd_part_device* p;
  list_for_each_entry(p, &mtd_partitions, list) {
    if (p->master != master) continue;
    u64 start = p->part_offset, end = p->part_offset + p->mtd.size;
    // Any shared byte is refused, also when the new window encloses an old one.
    if (first < end && last >= start) {
      mutex_unlock(&mtd_partitions_mutex);
      free_partition(part);
      return -EINVAL;
    }
  }
  list_add(&part->list, &mtd_partitions);
  mutex_unlock(&mtd_partitions_mutex);
  add_mtd_device(&part->mtd);
  return 0;
}

int mtd_del_partition(mtd_device* master, int partno) {
  mutex_guard guard(&mtd_partitions_mutex);
  mtd_part_device* p;
  list_for_each_entry(p, &mtd_partitions, list) {
    if (p->master != master || p->mtd.index != partno) continue;
    int ret = del_mtd_device(&p->mtd);
    if (ret < 0) return ret;
    list_del(&p->list);
    free_partition(p);
    return 0;
  }
  return -EINVAL;
}

int register_mtd_parser(partition_parser* parser) {
  spin_lock(&part_parser_lock);
  list_add(&parser->list, &part_parsers);
  spin_unlock(&part_parser_lock);
  return 0;
}

int deregister_mtd_parser(partition_parser* parser) {
  spin_lock(&part_parser_lock);
  list_del(&parser->list);
  spin_unlock(&part_parser_lock);
  return 0;
}

int parse_mtd_partitions(mtd_device* master, const char* const* types, mtd_partition** pparts, void* data) {
  if (!types) types = default_mtd_part_types;
  int ret = 0;
  for (; *types; ++types) {
    partition_parser* parser = get_partition_parser(*types);
    if (!parser && !__request_module(true, "%s", *types)) parser = get_partition_parser(*types);
    if (!parser) continue;
    ret = parser->parse_fn(master, pparts, data);
    module_put(parser->owner);
    if (ret > 0) {
      printk(KERN_NOTICE "%d %s partitions found on MTD device %s\n", ret, parser->name, master->name);
      return ret;
    }
  }
  return ret;
}

int mtd_is_partition(const mtd_device* mtd) {
  mutex_guard guard(&mtd_partitions_mutex);
  mtd_part_device* p;
  list_for_each_entry(p, &mtd_partitions, list)
    if (&p->mtd == mtd) return 1;
  return 0;
}

u64 mtd_get_device_size(const mtd_device* mtd) {
  if (!mtd_is_partition(mtd)) return mtd->size;
  return container_of(const_cast<mtd_device*>(mtd), mtd_part_device, mtd)->master->size;
}

void mtd_erase_callback(mtd_erase_request* request) {
  if (request->target && request->target->erase == part_erase)
    translate_back(request, part_of(request->target)->part_offset);
  if (request->callback) request->callback(request);
}

}  // namespace zelvo
