// UBI's on-flash records: the erase-counter header at the start of every
// PEB, the volume-identifier header of a PEB that carries a LEB, and the
// records of the volume table. All integers are big-endian; each record is
// kept as its raw bytes, read and written field by field.
#pragma once

#include <zelvo/types.h>

namespace zelvo::ubi_media {

inline u32 get_be32(const u8* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
inline u16 get_be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
inline u64 get_be64(const u8* p) { return static_cast<u64>(get_be32(p)) << 32 | get_be32(p + 4); }
inline void put_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}
inline void put_be16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
inline void put_be64(u8* p, u64 v) {
  put_be32(p, static_cast<u32>(v >> 32));
  put_be32(p + 4, static_cast<u32>(v));
}

inline constexpr u32 EC_HDR_MAGIC = 0x55424923;   // "UBI#"
inline constexpr u32 VID_HDR_MAGIC = 0x55424921;  // "UBI!"
inline constexpr int UBI_VERSION = 1;
inline constexpr int HDR_SIZE = 64;
inline constexpr int HDR_CRC_OFFSET = 60;
inline constexpr u32 CRC32_INIT = 0xFFFFFFFF;

// On-flash volume types and internal-volume compatibility.
inline constexpr u8 VID_DYNAMIC = 1;
inline constexpr u8 VID_STATIC = 2;
inline constexpr u8 COMPAT_DELETE = 1;
inline constexpr u8 COMPAT_RO = 2;
inline constexpr u8 COMPAT_PRESERVE = 4;
inline constexpr u8 COMPAT_REJECT = 5;

// Erase-counter header.
struct ec_hdr {
  u8 raw[HDR_SIZE];

  u32 magic() const { return get_be32(raw); }
  u8 version() const { return raw[4]; }
  u64 ec() const { return get_be64(raw + 8); }
  u32 vid_hdr_offset() const { return get_be32(raw + 16); }
  u32 data_offset() const { return get_be32(raw + 20); }
  u32 image_seq() const { return get_be32(raw + 24); }
  u32 hdr_crc() const { return get_be32(raw + 60); }

  void set_ec(u64 v) { put_be64(raw + 8, v); }
};

// Volume-identifier header.
struct vid_hdr {
  u8 raw[HDR_SIZE];

  u32 magic() const { return get_be32(raw); }
  u8 version() const { return raw[4]; }
  u8 vol_type() const { return raw[5]; }
  u8 copy_flag() const { return raw[6]; }
  u8 compat() const { return raw[7]; }
  u32 vol_id() const { return get_be32(raw + 8); }
  u32 lnum() const { return get_be32(raw + 12); }
  u32 data_size() const { return get_be32(raw + 20); }
  u32 used_ebs() const { return get_be32(raw + 24); }
  u32 data_pad() const { return get_be32(raw + 28); }
  u32 data_crc() const { return get_be32(raw + 32); }
  u64 sqnum() const { return get_be64(raw + 40); }
  u32 hdr_crc() const { return get_be32(raw + 60); }

  void set_vol_type(u8 v) { raw[5] = v; }
  void set_copy_flag(u8 v) { raw[6] = v; }
  void set_compat(u8 v) { raw[7] = v; }
  void set_vol_id(u32 v) { put_be32(raw + 8, v); }
  void set_lnum(u32 v) { put_be32(raw + 12, v); }
  void set_data_size(u32 v) { put_be32(raw + 20, v); }
  void set_used_ebs(u32 v) { put_be32(raw + 24, v); }
  void set_data_pad(u32 v) { put_be32(raw + 28, v); }
  void set_data_crc(u32 v) { put_be32(raw + 32, v); }
  void set_sqnum(u64 v) { put_be64(raw + 40, v); }
};

// One record of the volume table.
inline constexpr int VTBL_RECORD_SIZE = 172;
inline constexpr int VTBL_RECORD_SIZE_CRC = 168;
inline constexpr u8 VTBL_AUTORESIZE_FLG = 1;

struct vtbl_record {
  u8 raw[VTBL_RECORD_SIZE];

  u32 reserved_pebs() const { return get_be32(raw); }
  u32 alignment() const { return get_be32(raw + 4); }
  u32 data_pad() const { return get_be32(raw + 8); }
  u8 vol_type() const { return raw[12]; }
  u8 upd_marker() const { return raw[13]; }
  u16 name_len() const { return get_be16(raw + 14); }
  const char* name() const { return reinterpret_cast<const char*>(raw + 16); }
  char* name() { return reinterpret_cast<char*>(raw + 16); }
  u8 flags() const { return raw[144]; }
  u32 crc() const { return get_be32(raw + 168); }

  void set_reserved_pebs(u32 v) { put_be32(raw, v); }
  void set_alignment(u32 v) { put_be32(raw + 4, v); }
  void set_data_pad(u32 v) { put_be32(raw + 8, v); }
  void set_vol_type(u8 v) { raw[12] = v; }
  void set_upd_marker(u8 v) { raw[13] = v; }
  void set_name_len(u16 v) { put_be16(raw + 14, v); }
  void set_flags(u8 v) { raw[144] = v; }
  void set_crc(u32 v) { put_be32(raw + 168, v); }
};
static_assert(sizeof(vtbl_record) == VTBL_RECORD_SIZE);
static_assert(sizeof(ec_hdr) == HDR_SIZE && sizeof(vid_hdr) == HDR_SIZE);

}  // namespace zelvo::ubi_media
