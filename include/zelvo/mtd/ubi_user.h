// The records and request numbers of the UBI character devices as user
// programs see them: the control device (attach, detach), the UBI device
// (create, remove, resize, rename volumes) and the volume devices (update,
// LEB change, erase, map, unmap, property). Packed, processor byte order.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr int UBI_VOL_NUM_AUTO = -1;
inline constexpr int UBI_DEV_NUM_AUTO = -1;
inline constexpr int UBI_MAX_RNVOL = 32;

inline constexpr u32 DEV_CREATE_VOLUME = 0x80986F00;
inline constexpr u32 DEV_REMOVE_VOLUME = 0x80046F01;
inline constexpr u32 DEV_RESIZE_VOLUME = 0x800C6F02;
inline constexpr u32 DEV_RENAME_VOLUMES = 0x91106F03;
inline constexpr u32 CTRL_ATTACH = 0x80186F40;
inline constexpr u32 CTRL_DETACH = 0x80046F41;
inline constexpr u32 VOL_START_UPDATE = 0x80084F00;
inline constexpr u32 VOL_ERASE_LEB = 0x80044F01;
inline constexpr u32 VOL_CHANGE_LEB = 0x80044F02;
inline constexpr u32 VOL_MAP_LEB = 0x80084F03;
inline constexpr u32 VOL_UNMAP_LEB = 0x80044F04;
inline constexpr u32 VOL_IS_MAPPED = 0x40044F05;
inline constexpr u32 VOL_SET_PROPERTY = 0x80104F06;

inline constexpr u8 PROPERTY_DIRECT_WRITE = 1;

struct [[gnu::packed]] ubi_attach_request {
  s32 ubi_num;
  s32 mtd_num;
  s32 vid_hdr_offset;
  s16 max_beb_per1024;
  u8 padding[10];
};
static_assert(sizeof(ubi_attach_request) == 24);

struct [[gnu::packed]] ubi_mkvol_req {
  s32 vol_id;
  s32 alignment;
  s64 bytes;
  s8 vol_type;
  s8 padding1;
  s16 name_len;
  u8 padding2[4];
  char name[128];
};
static_assert(sizeof(ubi_mkvol_req) == 152);

struct [[gnu::packed]] ubi_resize_request {
  s64 bytes;
  s32 vol_id;
};
static_assert(sizeof(ubi_resize_request) == 12);

struct [[gnu::packed]] ubi_rename_entry_req {
  s32 vol_id;
  s16 name_len;
  u8 padding[2];
  char name[128];
};

struct [[gnu::packed]] ubi_rename_request {
  s32 count;
  u8 padding1[12];
  ubi_rename_entry_req ents[UBI_MAX_RNVOL];
};
static_assert(sizeof(ubi_rename_request) == 4368);

struct [[gnu::packed]] ubi_change_request {
  s32 lnum;
  s32 bytes;
  s8 dtype;
  u8 padding[7];
};
static_assert(sizeof(ubi_change_request) == 16);

struct [[gnu::packed]] ubi_map_request {
  s32 lnum;
  s8 dtype;
  u8 padding[3];
};
static_assert(sizeof(ubi_map_request) == 8);

struct [[gnu::packed]] ubi_property_request {
  u8 property;
  u8 padding[7];
  u64 value;
};
static_assert(sizeof(ubi_property_request) == 16);

}  // namespace zelvo
