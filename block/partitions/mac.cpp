// Apple partition maps: the driver descriptor in block 0 and one map entry
// per block of the map's own block size after it.
#include "check.h"

#include <zelvo/ctype.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u16 MAC_DRIVER_MAGIC = 0x4552;     // "ER"
constexpr u16 MAC_PARTITION_MAGIC = 0x504D;  // "PM"
constexpr u32 MAC_MAX_ENTRIES = 256;

u16 be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool raid_type(const u8* type) {
  const char* want = "Zelvo_RAID";
  for (int i = 0; i < 10; ++i)
    if (tolower(type[i]) != tolower(want[i])) return false;
  return true;
}

}  // namespace

int mac_partition(parsed_partitions* state) {
  sector_handle sect;
  const u8* data = read_part_sector(state, 0, &sect);
  if (!data) return -1;
  if (be16(data) != MAC_DRIVER_MAGIC) {
    put_dev_sector(sect);
    return 0;
  }
  u32 secsize = be16(data + 2);
  put_dev_sector(sect);
  // Entries are read one 512-byte sector at a time: a block size that is
  // not a whole number of sectors would let an entry straddle two of them.
  if (!secsize || secsize % 512) return 0;
  data = read_part_sector(state, secsize / 512, &sect);
  if (!data) return -1;
  if (be16(data) != MAC_PARTITION_MAGIC) {
    put_dev_sector(sect);
    return 0;
  }
  u32 blocks_in_map = be32(data + 4);
  put_dev_sector(sect);
  if (blocks_in_map >= MAC_MAX_ENTRIES) return 0;
  if (static_cast<int>(blocks_in_map) >= state->limit) blocks_in_map = static_cast<u32>(state->limit - 1);
  part_printf(state, " [mac]");
  u64 scale = secsize / 512;
  for (u32 slot = 1; slot <= blocks_in_map; ++slot) {
    u64 pos = static_cast<u64>(slot) * secsize;
    data = read_part_sector(state, pos / 512, &sect);
    if (!data) return -1;
    if (be16(data) != MAC_PARTITION_MAGIC) {
      put_dev_sector(sect);
      break;
    }
    put_partition(state, static_cast<int>(slot), be32(data + 8) * scale, be32(data + 12) * scale);
    if (raid_type(data + 48)) state->parts[slot].flags = ADDPART_FLAG_RAID;
    put_dev_sector(sect);
  }
  part_printf(state, "\n");
  return 1;
}

}  // namespace zelvo
