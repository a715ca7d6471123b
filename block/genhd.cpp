// Lookups over the registered disks. The disk registry comes with the
// block layer; until then no disk is ever registered, so every lookup finds
// nothing and the partition listing is empty.
#include <zelvo/genhd.h>
#include <zelvo/kernel.h>

namespace zelvo {

dev_t blk_lookup_devt(const char*, int) { return 0; }

hd_struct* blk_find_part(bool (*)(hd_struct*, const void*), const void*) { return nullptr; }

hd_struct* disk_get_part(gendisk*, int) { return nullptr; }

void disk_put_part(hd_struct*) {}

dev_t part_devt(hd_struct*) { return 0; }

const char* __bdevname(dev_t dev, char* buf) {
  snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
  return buf;
}

void printk_all_partitions() {}

// No I/O scheduler can be chosen until the elevator code exists.
int load_default_elevator_module() { return 0; }

}  // namespace zelvo
