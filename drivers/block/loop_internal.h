// What the loop driver's files share: the user-visible status records,
// switch requests and the worker and transformation steps.
#pragma once

#include "loop.h"
#include <zelvo/completion.h>

namespace zelvo {

// Directions of a transfer.
inline constexpr int LO_READ = 0;
inline constexpr int LO_WRITE = 1;

struct loop_status64 {
  u64 lo_device;
  u64 lo_inode;
  u64 lo_rdevice;
  u64 lo_offset;
  u64 lo_sizelimit;
  u32 lo_number;
  u32 lo_encrypt_type;
  u32 lo_encrypt_key_size;
  u32 lo_flags;
  u8 lo_file_name[LO_NAME_SIZE];
  u8 lo_crypt_name[LO_NAME_SIZE];
  u8 lo_encrypt_key[LO_KEY_SIZE];
  u64 lo_init[2];
};
static_assert(sizeof(loop_status64) == 232);

struct loop_status_old {
  s32 lo_number;
  u32 lo_device;
  u32 lo_inode;
  u32 lo_rdevice;
  s32 lo_offset;
  s32 lo_encrypt_type;
  s32 lo_encrypt_key_size;
  s32 lo_flags;
  char lo_name[LO_NAME_SIZE];
  u8 lo_encrypt_key[LO_KEY_SIZE];
  u32 lo_init[2];
  u8 reserved[4];
};
static_assert(sizeof(loop_status_old) == 140);

struct loop_switch_request {
  file* f;
  completion wait;
};

// Releases the transformation from every device that uses it.
void loop_release_users_of(loop_transfer_ops* xfer);

namespace loop_internal {
loop_transfer_ops* transfer_of_type(u32 type);
loop_transfer_fn copy_transfer();
int release_xfer(loop_dev* lo);
int init_xfer(loop_dev* lo, loop_transfer_ops* xfer, const loop_status64* info);
int figure_size(loop_dev* lo, s64 offset, s64 sizelimit);
u64 backing_size(s64 offset, s64 sizelimit, file* f);
// Makes the queue bio-based, starts "loop%d" and marks the device bound.
int start_worker(loop_dev* lo);
// Marks the device running down and stops its worker after the queued bios.
void stop_worker(loop_dev* lo);
// Serves a switch request in order with the bios.
void switch_file(loop_dev* lo, file* f);
void save_gfp(loop_dev* lo, file* f);
}  // namespace loop_internal

}  // namespace zelvo
