// The FAT on-disk format (boot sector, FSINFO, directory entries and
// long-name slots) and the user interface of FAT volumes (ioctls).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 MSDOS_SUPER_MAGIC = 0x4D44;
inline constexpr u32 MSDOS_ROOT_INO = 1;
inline constexpr u32 MSDOS_FSINFO_INO = 2;
inline constexpr u32 MSDOS_DIR_BITS = 5;  // log2 of a directory entry's size
inline constexpr u32 MSDOS_SLOTS = 21;    // long-name slots and the short entry of one name
inline constexpr u32 FAT_MAX_DIR_SIZE = 0x200000;
inline constexpr u32 FAT_MAX_UNI_CHARS = 255;
inline constexpr u32 FAT_LFN_LEN = 255;
inline constexpr int MSDOS_NAME = 11;

// Attribute bits.
inline constexpr u8 ATTR_NONE = 0;
inline constexpr u8 ATTR_RO = 1;
inline constexpr u8 ATTR_HIDDEN = 2;
inline constexpr u8 ATTR_SYS = 4;
inline constexpr u8 ATTR_VOLUME = 8;
inline constexpr u8 ATTR_DIR = 16;
inline constexpr u8 ATTR_ARCH = 32;
inline constexpr u8 ATTR_UNUSED = ATTR_VOLUME | ATTR_ARCH | ATTR_SYS | ATTR_HIDDEN;
inline constexpr u8 ATTR_EXT = ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME;

// Case flags of a short entry.
inline constexpr u8 CASE_LOWER_BASE = 8;
inline constexpr u8 CASE_LOWER_EXT = 16;

inline constexpr u8 DELETED_FLAG = 0xE5;
inline constexpr u8 IS_FREE_BYTE = 0x00;
inline constexpr u8 FAT_DELETED_E5 = 0x05;  // a real 0xE5 as the first name byte

// FAT entry values as the code handles them.
inline constexpr int FAT_ENT_FREE = 0;
inline constexpr int FAT_ENT_EOF = 0x0FFFFFFF;
inline constexpr u32 BAD_FAT12 = 0xFF7;
inline constexpr u32 BAD_FAT16 = 0xFFF7;
inline constexpr u32 BAD_FAT32 = 0x0FFFFFF7;
inline constexpr u32 EOF_FAT12 = 0xFFF;
inline constexpr u32 EOF_FAT16 = 0xFFFF;
inline constexpr u32 EOF_FAT32 = 0x0FFFFFFF;
inline constexpr u32 MAX_FAT12 = 0xFF4;
inline constexpr u32 MAX_FAT16 = 0xFFF4;
inline constexpr u32 MAX_FAT32 = 0x0FFFFFF6;
inline constexpr u32 FAT_START_ENT = 2;

// FSINFO.
inline constexpr u32 FAT_FSINFO_SIG1 = 0x41615252;
inline constexpr u32 FAT_FSINFO_SIG2 = 0x61417272;
inline constexpr u32 FSINFO_SIG1_OFF = 0x000;
inline constexpr u32 FSINFO_SIG2_OFF = 0x1E4;
inline constexpr u32 FSINFO_FREE_OFF = 0x1E8;
inline constexpr u32 FSINFO_NEXT_OFF = 0x1EC;

// Boot-sector fields.
inline constexpr u32 BS_SECTOR_SIZE = 0x0B;
inline constexpr u32 BS_SEC_PER_CLUS = 0x0D;
inline constexpr u32 BS_RESERVED = 0x0E;
inline constexpr u32 BS_FATS = 0x10;
inline constexpr u32 BS_DIR_ENTRIES = 0x11;
inline constexpr u32 BS_SECTORS = 0x13;
inline constexpr u32 BS_MEDIA = 0x15;
inline constexpr u32 BS_FAT_LENGTH = 0x16;
inline constexpr u32 BS_TOTAL_SECT = 0x20;
inline constexpr u32 BS_FAT32_LENGTH = 0x24;
inline constexpr u32 BS_STATE16 = 0x25;
inline constexpr u32 BS_ROOT_CLUSTER = 0x2C;
inline constexpr u32 BS_INFO_SECTOR = 0x30;
inline constexpr u32 BS_STATE32 = 0x41;
inline constexpr u8 FAT_STATE_DIRTY = 0x01;

// A directory entry.
struct fat_dir_entry {
  u8 name[MSDOS_NAME];
  u8 attr;
  u8 lcase;
  u8 ctime_cs;
  u16 ctime;
  u16 cdate;
  u16 adate;
  u16 starthi;
  u16 time;
  u16 date;
  u16 start;
  u32 size;
};
static_assert(sizeof(fat_dir_entry) == 32);

// A long-name slot.
struct fat_lfn_slot {
  u8 id;
  u8 name0_4[10];
  u8 attr;
  u8 reserved;
  u8 alias_checksum;
  u8 name5_10[12];
  u16 start;
  u8 name11_12[4];
} __attribute__((packed));
static_assert(sizeof(fat_lfn_slot) == 32);

// The record of the directory-listing ioctls.
struct __fat_dirent {
  s32 d_ino;
  s32 d_off;
  u16 d_reclen;
  char d_name[256];
};
static_assert(sizeof(__fat_dirent) == 268);

inline constexpr u32 VFAT_IOCTL_READDIR_BOTH = 0x42187201;
inline constexpr u32 VFAT_IOCTL_READDIR_SHORT = 0x42187202;
inline constexpr u32 FAT_IOCTL_GET_ATTRIBUTES = 0x40047210;
inline constexpr u32 FAT_IOCTL_SET_ATTRIBUTES = 0x80047211;

}  // namespace zelvo
