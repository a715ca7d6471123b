// Loop devices: block devices whose sectors live in a backing file.
#pragma once

#include <zelvo/blkdev.h>
#include <zelvo/cred.h>
#include <zelvo/spinlock.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>

namespace zelvo {

struct file;
struct task_struct;
struct loop_dev;

inline constexpr u32 LOOP_MAJOR = 7;
inline constexpr int LO_NAME_SIZE = 64;
inline constexpr int LO_KEY_SIZE = 32;
inline constexpr int MAX_LO_CRYPT = 20;

// Flags of a loop device.
inline constexpr u32 LO_FLAGS_READ_ONLY = 1;
inline constexpr u32 LO_FLAGS_AUTOCLEAR = 4;
inline constexpr u32 LO_FLAGS_PARTSCAN = 8;

// Transformation types.
inline constexpr u32 LO_CRYPT_NONE = 0;
inline constexpr u32 LO_CRYPT_XOR = 1;
// In the old status record, the type whose name field is the crypt name.
inline constexpr u32 LO_CRYPT_CRYPTOAPI = 18;

enum : int { Lo_unbound = 0, Lo_bound = 1, Lo_rundown = 2 };

// Transforms size bytes between the backing side (raw) and the bio side
// (loop); cmd 0 reads, 1 writes. 0 or an error.
using loop_transfer_fn = int (*)(loop_dev* lo, int cmd, u8* raw, u8* loop, u32 size, u64 real_block);

struct loop_status64;

struct loop_transfer_ops {
  int number;
  loop_transfer_fn transfer;
  int (*init)(loop_dev* lo, const loop_status64* info);
  int (*release)(loop_dev* lo);
  int (*ioctl)(loop_dev* lo, int cmd, u32 arg);
  module* owner;
};

struct loop_dev {
  int lo_number;
  int lo_refcnt;
  s64 lo_offset;
  s64 lo_sizelimit;
  u32 lo_flags;
  loop_transfer_fn transfer;
  char lo_file_name[LO_NAME_SIZE];
  char lo_crypt_name[LO_NAME_SIZE];
  u8 lo_encrypt_key[LO_KEY_SIZE];
  int lo_encrypt_key_size;
  loop_transfer_ops* lo_encryption;
  u32 lo_init[2];
  kuid_t lo_key_owner;
  int (*ioctl)(loop_dev* lo, int cmd, u32 arg);
  file* lo_backing_file;
  block_device* lo_device;
  u32 lo_blocksize;
  gfp_t old_gfp_mask;
  spinlock lo_lock;
  bio_list lo_bio_list;
  u32 lo_bio_count;
  int lo_state;
  mutex lo_ctl_mutex;
  task_struct* lo_thread;
  waitqueue_head lo_event;
  waitqueue_head lo_req_wait;
  blkdev_queue* lo_queue;
  gendisk* lo_disk;
};

int loop_register_transfer(loop_transfer_ops* funcs);
int loop_unregister_transfer(int number);
int loop_init();

}  // namespace zelvo
