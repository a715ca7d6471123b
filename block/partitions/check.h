// The state of one partition-table scan, shared by the scan driver and the
// table parsers: the slots they fill, the sectors they read and the line
// printed for the scan.
#pragma once

#include <zelvo/block_dev.h>
#include <zelvo/genhd.h>
#include <zelvo/types.h>

namespace zelvo {

struct block_device;
struct page;

struct partition_slot {
  u64 from;
  u64 size;
  int flags;
  bool has_info;
  partition_meta_info info;
};

struct parsed_partitions {
  block_device* bdev;
  char name[BDEVNAME_SIZE];  // label of partitions in the printed line
  partition_slot* parts;
  int next;
  int limit;
  bool access_beyond_eod;
  char* pp_buf;  // one page of text
};

// A sector read through the whole device's page cache, pinned until
// put_dev_sector.
struct sector_handle {
  page* v;
};

// The 512 bytes of sector n, or null when they cannot be read (beyond the
// device end: the scan's beyond-end flag is set).
u8* read_part_sector(parsed_partitions* state, u64 n, sector_handle* handle);
void put_dev_sector(sector_handle handle);
// Capacity of the scanned device in 512-byte sectors, and its logical
// block size in bytes (512 when the queue reports none).
u64 part_capacity(parsed_partitions* state);
u32 part_logical_block_size(parsed_partitions* state);

// Appends text to the printed line (truncated at its page).
void part_printf(parsed_partitions* state, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Records slot n and labels it in the printed line; slots at or beyond the
// limit are ignored.
inline void put_partition(parsed_partitions* p, int n, u64 from, u64 size) {
  if (n < p->limit) {
    p->parts[n].from = from;
    p->parts[n].size = size;
    part_printf(p, " %s%d", p->name, n);
  }
}

int efi_partition(parsed_partitions* state);
int msdos_partition(parsed_partitions* state);
int mac_partition(parsed_partitions* state);
// Takes GPT headers found only by their backup copy ("gpt" at boot).
extern bool force_gpt;

}  // namespace zelvo
