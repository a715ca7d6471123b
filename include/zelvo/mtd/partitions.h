// MTD partitions: windows of a master device registered as devices of their
// own, and the named parsers that find partition tables on a master.
#pragma once

#include <zelvo/list.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/types.h>

namespace zelvo {

struct nand_ecclayout;

// Special offsets of a table entry.
inline constexpr u64 MTDPART_OFS_NXTBLK = static_cast<u64>(-2);  // next erase block after the previous
inline constexpr u64 MTDPART_OFS_APPEND = static_cast<u64>(-1);  // directly after the previous
inline constexpr u64 MTDPART_OFS_RETAIN = static_cast<u64>(-3);  // leave `size` bytes at the end
inline constexpr u64 MTDPART_SIZ_FULL = 0;

struct mtd_partition {
  const char* name;
  u64 size;
  u64 offset;
  u32 mask_flags;
  nand_ecclayout* ecc_layout;
};

struct partition_parser {
  list_head list;
  module* owner;
  const char* name;
  int (*parse_fn)(mtd_device* master, mtd_partition** parts, void* data);
};

int add_mtd_partitions(mtd_device* master, const mtd_partition* parts, int nbparts);
int del_mtd_partitions(mtd_device* master);
int mtd_add_partition(mtd_device* master, const char* name, s64 offset, s64 length);
int mtd_del_partition(mtd_device* master, int partno);
int register_mtd_parser(partition_parser* parser);
int deregister_mtd_parser(partition_parser* parser);
int parse_mtd_partitions(mtd_device* master, const char* const* types, mtd_partition** pparts, void* data);
int mtd_is_partition(const mtd_device* mtd);
u64 mtd_get_device_size(const mtd_device* mtd);

}  // namespace zelvo
