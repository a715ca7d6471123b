// GUID partition tables: the protective MBR, the primary and alternate
// headers with their CRCs, and the entry array.
#include "check.h"

#include <zelvo/crc32.h>
#include <zelvo/ctype.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

bool force_gpt;

namespace {

// "gpt": take a GPT found only through its backup header, or without a
// protective MBR.
int force_gpt_fn(char*) {
  force_gpt = true;
  return 1;
}

constexpr u32 GPT_ENTRY_SIZE = 128;
constexpr u32 GPT_HEADER_MIN_SIZE = 92;
// The entry array is read whole into memory; no table written by a tool
// has more than a few hundred entries, so a larger one is refused rather
// than allocated.
constexpr u64 GPT_MAX_ENTRIES_BYTES = 1u << 20;

const u8 RAID_TYPE_GUID[16] = {0x0F, 0x88, 0x9D, 0xA1, 0xFC, 0x05, 0x3B, 0x4D,
                               0xA0, 0x06, 0x74, 0x3F, 0x0F, 0x84, 0x91, 0x1E};

u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u64 le64(const u8* p) { return le32(p) | static_cast<u64>(le32(p + 4)) << 32; }

struct gpt_header {
  u32 header_size;
  u32 header_crc32;
  u64 my_lba;
  u64 alternate_lba;
  u64 first_usable_lba;
  u64 last_usable_lba;
  u8 disk_guid[16];
  u64 partition_entry_lba;
  u32 num_partition_entries;
  u32 sizeof_partition_entry;
  u32 partition_entry_array_crc32;
};

gpt_header decode_header(const u8* b) {
  gpt_header h{};
  h.header_size = le32(b + 12);
  h.header_crc32 = le32(b + 16);
  h.my_lba = le64(b + 24);
  h.alternate_lba = le64(b + 32);
  h.first_usable_lba = le64(b + 40);
  h.last_usable_lba = le64(b + 48);
  memcpy(h.disk_guid, b + 56, 16);
  h.partition_entry_lba = le64(b + 72);
  h.num_partition_entries = le32(b + 80);
  h.sizeof_partition_entry = le32(b + 84);
  h.partition_entry_array_crc32 = le32(b + 88);
  return h;
}

u32 efi_crc32(const u8* p, size_t len) { return ~crc32_le(~0u, p, len); }

u64 sectors_per_block(parsed_partitions* state) {
  u64 ssz = part_logical_block_size(state) / 512;
  return ssz ? ssz : 1;
}

u64 last_lba(parsed_partitions* state) {
  return (part_capacity(state) * 512) / part_logical_block_size(state) - 1;
}

// Reads count bytes from lba on, 512 at a time; the bytes read (short at the
// device end or on a read error).
size_t read_lba(parsed_partitions* state, u64 lba, u8* buffer, size_t count) {
  u64 n = lba * sectors_per_block(state);
  size_t total = 0;
  if (!buffer || lba > last_lba(state)) return 0;
  while (count) {
    sector_handle sect;
    const u8* data = read_part_sector(state, n++, &sect);
    if (!data) break;
    size_t copy = count < 512 ? count : 512;
    memcpy(buffer, data, copy);
    put_dev_sector(sect);
    buffer += copy;
    total += copy;
    count -= copy;
  }
  return total;
}

bool pmbr_valid(const u8* mbr) {
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
  for (int i = 0; i < 4; ++i) {
    const u8* e = mbr + 446 + i * 16;
    if (e[4] == 0xEE && le32(e + 8) == 1) return true;
  }
  return false;
}

// A header and its entries as read and checked.
struct gpt_read {
  gpt_header h;
  u8* ptes;  // num_partition_entries * 128 bytes
};

// Reads and checks the header at lba and its entry array; false when it
// is not valid.
bool is_gpt_valid(parsed_partitions* state, u64 lba, gpt_read* out) {
  out->ptes = nullptr;
  if (lba > last_lba(state)) return false;
  u32 block = part_logical_block_size(state);
  auto* raw = static_cast<u8*>(kzalloc(block, GFP_KERNEL));
  if (!raw) return false;
  bool ok = read_lba(state, lba, raw, block) == block && !memcmp(raw, "EFI PART", 8);
  gpt_header h = decode_header(raw);
  ok = ok && h.header_size >= GPT_HEADER_MIN_SIZE && h.header_size <= block;
  if (ok) {
    raw[16] = raw[17] = raw[18] = raw[19] = 0;
    ok = efi_crc32(raw, h.header_size) == h.header_crc32;
  }
  kfree(raw);
  ok = ok && h.my_lba == lba && h.first_usable_lba <= last_lba(state) && h.last_usable_lba <= last_lba(state);
  ok = ok && h.sizeof_partition_entry == GPT_ENTRY_SIZE && h.num_partition_entries;
  if (!ok) return false;
  // The array size in 64 bits, bounded, so that a huge count can neither
  // wrap the product nor make the walk below pass what was read.
  u64 bytes = static_cast<u64>(h.num_partition_entries) * h.sizeof_partition_entry;
  if (bytes > GPT_MAX_ENTRIES_BYTES) return false;
  u32 array_size = static_cast<u32>(bytes);
  auto* ptes = static_cast<u8*>(kzalloc(array_size, GFP_KERNEL));
  if (!ptes) return false;
  if (read_lba(state, h.partition_entry_lba, ptes, array_size) != array_size ||
      efi_crc32(ptes, array_size) != h.partition_entry_array_crc32) {
    kfree(ptes);
    return false;
  }
  out->h = h;
  out->ptes = ptes;
  return true;
}

void warn_lba(const char* what, u64 a, u64 b) {
  printk(KERN_WARNING "%s", what);
  printk(KERN_WARNING "GPT:%lld != %lld\n", static_cast<long long>(a), static_cast<long long>(b));
}

// Reports every difference between two valid headers.
void compare_gpts(const gpt_header& pgpt, const gpt_header& agpt, u64 lastlba) {
  int error_found = 0;
  if (pgpt.my_lba != agpt.alternate_lba) {
    warn_lba("GPT:Primary header LBA != Alt. header alternate_lba\n", pgpt.my_lba, agpt.alternate_lba);
    error_found++;
  }
  if (pgpt.alternate_lba != agpt.my_lba) {
    warn_lba("GPT:Primary header alternate_lba != Alt. header my_lba\n", pgpt.alternate_lba, agpt.my_lba);
    error_found++;
  }
  if (pgpt.first_usable_lba != agpt.first_usable_lba) {
    warn_lba("GPT:first_usable_lbas don't match.\n", pgpt.first_usable_lba, agpt.first_usable_lba);
    error_found++;
  }
  if (pgpt.last_usable_lba != agpt.last_usable_lba) {
    warn_lba("GPT:last_usable_lbas don't match.\n", pgpt.last_usable_lba, agpt.last_usable_lba);
    error_found++;
  }
  if (memcmp(pgpt.disk_guid, agpt.disk_guid, 16)) {
    printk(KERN_WARNING "GPT:disk_guids don't match.\n");
    error_found++;
  }
  if (pgpt.num_partition_entries != agpt.num_partition_entries) {
    printk(KERN_WARNING "GPT:num_partition_entries don't match: 0x%x != 0x%x\n", pgpt.num_partition_entries,
           agpt.num_partition_entries);
    error_found++;
  }
  if (pgpt.sizeof_partition_entry != agpt.sizeof_partition_entry) {
    printk(KERN_WARNING "GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
           pgpt.sizeof_partition_entry, agpt.sizeof_partition_entry);
    error_found++;
  }
  if (pgpt.partition_entry_array_crc32 != agpt.partition_entry_array_crc32) {
    printk(KERN_WARNING "GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
           pgpt.partition_entry_array_crc32, agpt.partition_entry_array_crc32);
    error_found++;
  }
  if (pgpt.alternate_lba != lastlba) {
    warn_lba("GPT:Primary header thinks Alt. header is not at the end of the disk.\n", pgpt.alternate_lba, lastlba);
    error_found++;
  }
  if (agpt.my_lba != lastlba) {
    warn_lba("GPT:Alternate GPT header not at the end of the disk.\n", agpt.my_lba, lastlba);
    error_found++;
  }
  if (error_found) printk(KERN_WARNING "GPT: Use GNU Parted to correct GPT errors.\n");
}

// Finds the header to use: the primary when valid, else (only with the
// "gpt" switch) the alternate.
bool find_valid_gpt(parsed_partitions* state, gpt_read* use) {
  u64 lastlba = last_lba(state);
  if (!force_gpt) {
    auto* mbr = static_cast<u8*>(kzalloc(512, GFP_KERNEL));
    if (!mbr) return false;
    bool good = read_lba(state, 0, mbr, 512) == 512 && pmbr_valid(mbr);
    kfree(mbr);
    if (!good) return false;
  }
  gpt_read primary{}, alternate{};
  bool good_pgpt = is_gpt_valid(state, 1, &primary);
  bool good_agpt = false;
  if (good_pgpt) good_agpt = is_gpt_valid(state, primary.h.alternate_lba, &alternate);
  if (!good_agpt && force_gpt) good_agpt = is_gpt_valid(state, lastlba, &alternate);
  if (!good_pgpt && !force_gpt) {
    kfree(alternate.ptes);
    return false;
  }
  if (!good_pgpt && !good_agpt) return false;
  if (good_pgpt && good_agpt) compare_gpts(primary.h, alternate.h, lastlba);
  if (good_pgpt) {
    *use = primary;
    kfree(alternate.ptes);
    if (!good_agpt) printk(KERN_WARNING "Alternate GPT is invalid, using primary GPT.\n");
  } else {
    *use = alternate;
    printk(KERN_WARNING "Primary GPT is invalid, using alternate GPT.\n");
  }
  return true;
}

bool guid_is_zero(const u8* g) {
  for (int i = 0; i < 16; ++i)
    if (g[i]) return false;
  return true;
}

void guid_to_text(const u8* g, char* out, size_t size) {
  snprintf(out, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", le32(g), g[4] | g[5] << 8,
           g[6] | g[7] << 8, g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

}  // namespace

__setup("gpt", force_gpt_fn);

int efi_partition(parsed_partitions* state) {
  gpt_read gpt{};
  if (!find_valid_gpt(state, &gpt)) return 0;
  u64 ssz = sectors_per_block(state);
  u64 lastlba = last_lba(state);
  for (u32 i = 0; i < gpt.h.num_partition_entries && static_cast<int>(i) < state->limit - 1; ++i) {
    const u8* pte = gpt.ptes + i * GPT_ENTRY_SIZE;
    u64 first = le64(pte + 32), last = le64(pte + 40);
    if (guid_is_zero(pte) || first > lastlba || last > lastlba || last < first) continue;
    int slot = static_cast<int>(i) + 1;
    put_partition(state, slot, first * ssz, (last - first + 1) * ssz);
    partition_slot* p = &state->parts[slot];
    if (!memcmp(pte, RAID_TYPE_GUID, 16)) p->flags = ADDPART_FLAG_RAID;
    guid_to_text(pte + 16, p->info.uuid, sizeof(p->info.uuid));
    // The name's low bytes, printable ASCII kept and the rest shown as '!'.
    u32 label_max = sizeof(p->info.volname) - 1 < 36 ? sizeof(p->info.volname) - 1 : 36;
    for (u32 j = 0; j < label_max; ++j) {
      u8 c = pte[56 + j * 2];
      p->info.volname[j] = (c && !(isprint(c) && c < 0x80)) ? '!' : c;
    }
    p->info.volname[label_max] = 0;
    p->has_info = true;
  }
  kfree(gpt.ptes);
  part_printf(state, "\n");
  return 1;
}

}  // namespace zelvo
