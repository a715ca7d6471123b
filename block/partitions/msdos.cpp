// MBR partition tables: the four primary entries of sector 0 and the chain
// of extended boot records holding the logical partitions.
#include "check.h"

#include <zelvo/kernel.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 ENTRIES_OFFSET = 446;
constexpr u8 CHS_EXTENDED = 0x05, LBA_EXTENDED = 0x0F, ALT_EXTENDED = 0x85;
constexpr u8 EFI_PMBR = 0xEE, RAID_AUTODETECT = 0xFD, DM6_PARTITION = 0x54, EZD_PARTITION = 0x55;
// Chain links followed in a row without finding a data partition.
constexpr int MAX_EMPTY_LINKS = 100;

u32 get_le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

struct mbr_entry {
  u8 boot_ind;
  u8 sys_ind;
  u32 start;
  u32 size;
};

mbr_entry entry_at(const u8* sector, int i) {
  const u8* e = sector + ENTRIES_OFFSET + i * 16;
  return {e[0], e[4], get_le32(e + 8), get_le32(e + 12)};
}

bool is_extended(u8 type) { return type == CHS_EXTENDED || type == LBA_EXTENDED || type == ALT_EXTENDED; }
bool msdos_magic_present(const u8* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }
bool aix_own_type(u8 type) { return type == 0x82 || type == 0x83 || type == 0x8E || type == RAID_AUTODETECT || is_extended(type); }

// A FAT boot sector without a partition table.
bool fat_valid_media(u8 media) { return media >= 0xF8 || media == 0xF0; }
bool fat_boot_sector(const u8* sector) {
  u16 reserved = static_cast<u16>(sector[14] | sector[15] << 8);
  return reserved && sector[16] && fat_valid_media(sector[21]);
}

void set_info(parsed_partitions* state, int slot, u32 disksig) {
  if (slot >= state->limit) return;
  partition_slot* p = &state->parts[slot];
  snprintf(p->info.uuid, sizeof(p->info.uuid), "%08x-%02x", disksig, slot & 0xFF);
  p->info.volname[0] = 0;
  p->has_info = true;
}

// AIX disks carry a label of their own in sector 7.
bool aix_magic_present(parsed_partitions* state, const u8* sector) {
  if (memcmp(sector, "\xc9\xc2\xd4\xc1", 4)) return false;
  for (int i = 0; i < 4; ++i)
    if (aix_own_type(entry_at(sector, i).sys_ind)) return false;
  sector_handle sect;
  const u8* d = read_part_sector(state, 7, &sect);
  bool ret = d && !memcmp(d, "_LVM", 4);
  put_dev_sector(sect);
  return ret;
}

void parse_extended(parsed_partitions* state, u64 first_sector, u64 first_size, u32 disksig, u64 ssf) {
  u64 this_sector = first_sector, this_size = first_size;
  int loopct = 0;
  for (;;) {
    if (++loopct > MAX_EMPTY_LINKS) return;
    if (state->next >= state->limit) return;
    sector_handle sect;
    const u8* data = read_part_sector(state, this_sector, &sect);
    if (!data) return;
    if (!msdos_magic_present(data)) {
      put_dev_sector(sect);
      return;
    }
    for (int i = 0; i < 4; ++i) {
      mbr_entry e = entry_at(data, i);
      if (!e.size || is_extended(e.sys_ind)) continue;
      u64 offs = e.start * ssf, size = e.size * ssf;
      u64 next = this_sector + offs;
      // The third and fourth entries may hold garbage.
      if (i >= 2) {
        if (offs + size > this_size) continue;
        if (next < first_sector) continue;
        if (next + size > first_sector + first_size) continue;
      }
      put_partition(state, state->next, next, size);
      set_info(state, state->next, disksig);
      if (e.sys_ind == RAID_AUTODETECT && state->next < state->limit)
        state->parts[state->next].flags = ADDPART_FLAG_RAID;
      loopct = 0;
      if (++state->next == state->limit) {
        put_dev_sector(sect);
        return;
      }
    }
    int link = -1;
    for (int i = 0; i < 4; ++i) {
      mbr_entry e = entry_at(data, i);
      if (e.size && is_extended(e.sys_ind)) {
        link = i;
        break;
      }
    }
    if (link < 0) {
      put_dev_sector(sect);
      return;
    }
    mbr_entry e = entry_at(data, link);
    this_sector = first_sector + e.start * ssf;
    this_size = e.size * ssf;
    put_dev_sector(sect);
  }
}

}  // namespace

int msdos_partition(parsed_partitions* state) {
  u64 ssf = part_logical_block_size(state) / 512;
  if (!ssf) ssf = 1;
  if (!part_capacity(state)) {
    state->access_beyond_eod = true;
    return -1;
  }
  sector_handle sect;
  const u8* data = read_part_sector(state, 0, &sect);
  if (!data) return -1;
  if (aix_magic_present(state, data)) {
    put_dev_sector(sect);
    part_printf(state, " [AIX]");
    return 0;
  }
  if (!msdos_magic_present(data)) {
    put_dev_sector(sect);
    return 0;
  }
  for (int i = 0; i < 4; ++i) {
    if (entry_at(data, i).boot_ind & 0x7F) {
      bool fat = i == 0 && fat_boot_sector(data);
      put_dev_sector(sect);
      if (!fat) return 0;
      part_printf(state, "\n");
      return 1;
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (entry_at(data, i).sys_ind == EFI_PMBR) {
      put_dev_sector(sect);
      return 0;
    }
  }
  u32 disksig = get_le32(data + 440);
  state->next = 5;
  for (int slot = 1; slot <= 4; ++slot) {
    mbr_entry e = entry_at(data, slot - 1);
    if (!e.size) continue;
    u64 start = e.start * ssf, size = e.size * ssf;
    if (is_extended(e.sys_ind)) {
      // Only the container's first sectors, so that nothing else maps it.
      u64 n = ssf > 2 ? ssf : 2;
      put_partition(state, slot, start, size < n ? size : n);
      part_printf(state, " <");
      parse_extended(state, start, size, disksig, ssf);
      part_printf(state, " >");
      continue;
    }
    put_partition(state, slot, start, size);
    set_info(state, slot, disksig);
    if (e.sys_ind == RAID_AUTODETECT && slot < state->limit) state->parts[slot].flags = ADDPART_FLAG_RAID;
    if (e.sys_ind == DM6_PARTITION) part_printf(state, "[DM]");
    if (e.sys_ind == EZD_PARTITION) part_printf(state, "[EZD]");
  }
  part_printf(state, "\n");
  put_dev_sector(sect);
  return 1;
}

}  // namespace zelvo
