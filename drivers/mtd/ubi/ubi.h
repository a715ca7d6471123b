// UBI's records and the operations its files share: the device and volume
// records, wear-levelling entries and works, the per-LEB locks, the records
// that live while a device is attached, and the entry points of each layer
// (flash I/O, volume table, attach scan, eraseblock association, wear
// levelling, volumes, updates, devices).
#pragma once

#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/list.h>
#include <zelvo/math64.h>
#include <zelvo/string.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/rbtree.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

#include "media.h"

namespace zelvo {

struct task_struct;
struct kmem_cache;

inline constexpr int UBI_MAX_VOLUMES = 128;
inline constexpr int UBI_INTERNAL_VOL_START = 0x7FFFEFFF;
inline constexpr int UBI_LAYOUT_VOLUME_ID = UBI_INTERNAL_VOL_START;
inline constexpr int UBI_LAYOUT_VOLUME_EBS = 2;
inline constexpr int UBI_INT_VOL_COUNT = 1;
inline constexpr int UBI_MAX_ERASECOUNTER = 0x7FFFFFFF;
inline constexpr int UBI_PROT_QUEUE_LEN = 10;
inline constexpr int UBI_WL_THRESHOLD = 4096;
inline constexpr int UBI_LEB_UNMAPPED = -1;
inline constexpr int UBI_ALL = -1;  // any volume or LEB, for flushes
inline constexpr int UBI_IO_RETRIES = 3;
inline constexpr int UBI_RSVD_PEBS_WL = 1;
inline constexpr int UBI_DEFAULT_BEB_PER1024 = 20;
inline constexpr int UBI_MAX_BEB_PER1024 = 768;
inline constexpr const char UBI_LAYOUT_VOLUME_NAME[] = "layout volume";

// Results of the header and data readers (never seen by UBI's users).
enum {
  UBI_IO_PEB_EMPTY = 1,
  UBI_IO_PEB_EMPTY_BITFLIPS = 2,
  UBI_IO_BAD_HDR = 3,
  UBI_IO_BAD_HDR_EBADMSG = 4,
  UBI_IO_BITFLIPS = 5,
};

// Results of copying a LEB for wear levelling.
enum {
  MOVE_CANCEL_RACE = 1,
  MOVE_SOURCE_RD_ERR = 2,
  MOVE_TARGET_RD_ERR = 3,
  MOVE_TARGET_WR_ERR = 4,
  MOVE_TARGET_BITFLIPS = 5,
  MOVE_RETRY = 6,
};

struct ubi_device;
struct ubi_volume;

struct ubi_wl_entry {
  union {
    rb_node rb;
    list_head list;
  } u;
  int ec;
  int pnum;
};

struct ubi_work {
  list_head list;
  int (*func)(ubi_device* ubi, ubi_work* wrk, int cancel);
  ubi_wl_entry* e;
  int vol_id;
  int lnum;
  int torture;
  int anchor;
};

struct ubi_ltree_entry {
  rb_node rb;
  int vol_id;
  int lnum;
  int users;
  rw_semaphore mutex;
};

struct ubi_volume {
  device dev;
  cdev cdev_;
  ubi_device* ubi;
  int vol_id;
  int ref_count;
  int readers;
  int writers;
  int exclusive;

  int reserved_pebs;
  int vol_type;
  int usable_leb_size;
  int used_ebs;
  int last_eb_bytes;
  s64 used_bytes;
  int alignment;
  int data_pad;
  int name_len;
  char name[UBI_VOL_NAME_MAX + 1];

  int upd_ebs;
  int ch_lnum;
  s64 upd_bytes;
  s64 upd_received;
  void* upd_buf;

  int* eba_tbl;
  unsigned checked : 1;
  unsigned corrupted : 1;
  unsigned upd_marker : 1;
  unsigned updating : 1;
  unsigned changing_leb : 1;
  unsigned direct_writes : 1;
};

struct ubi_device {
  cdev cdev_;
  device dev;
  int ubi_num;
  char ubi_name[sizeof("ubi") + 5];
  int vol_count;
  ubi_volume* volumes[UBI_MAX_VOLUMES + UBI_INT_VOL_COUNT];
  spinlock volumes_lock;
  int ref_count;
  int image_seq;

  int rsvd_pebs;
  int avail_pebs;
  int beb_rsvd_pebs;
  int beb_rsvd_level;
  int bad_peb_limit;

  int autoresize_vol_id;
  int vtbl_slots;
  int vtbl_size;
  ubi_media::vtbl_record* vtbl;
  mutex device_mutex;

  int max_ec;
  int mean_ec;

  u64 global_sqnum;
  spinlock ltree_lock;
  rb_root ltree;
  mutex alc_mutex;

  rb_root used;
  rb_root erroneous;
  rb_root free;
  int free_count;
  rb_root scrub;
  list_head pq[UBI_PROT_QUEUE_LEN];
  int pq_head;
  spinlock wl_lock;
  mutex move_mutex;
  rw_semaphore work_sem;
  int wl_scheduled;
  ubi_wl_entry** lookuptbl;
  ubi_wl_entry* move_from;
  ubi_wl_entry* move_to;
  int move_to_put;
  list_head works;
  int works_count;
  task_struct* bgt_thread;
  int thread_enabled;
  char bgt_name[sizeof("ubi_bgt") + 5 + 1];

  s64 flash_size;
  int peb_count;
  int peb_size;
  int bad_peb_count;
  int good_peb_count;
  int corr_peb_count;
  int erroneous_peb_count;
  int max_erroneous;
  int min_io_size;
  int hdrs_min_io_size;
  int ro_mode;
  int leb_size;
  int leb_start;
  int ec_hdr_alsize;
  int vid_hdr_alsize;
  int vid_hdr_offset;
  int vid_hdr_aloffset;
  int vid_hdr_shift;
  unsigned bad_allowed : 1;
  unsigned nor_flash : 1;
  int max_write_size;
  mtd_device* mtd;

  void* peb_buf;
  mutex buf_mutex;
  mutex ckvol_mutex;
  u32 dbg_switches;  // never set: the self-checks stay off
};

// ---- Attach-time records ------------------------------------------------------

struct ubi_ainf_peb {
  int ec;
  int pnum;
  int vol_id;
  int lnum;
  unsigned scrub : 1;
  unsigned copy_flag : 1;
  u64 sqnum;
  union {
    rb_node rb;
    list_head list;
  } u;
};

struct ubi_ainf_volume {
  int vol_id;
  int highest_lnum;
  int leb_count;
  int vol_type;
  int used_ebs;
  int last_data_size;
  int data_pad;
  int compat;
  rb_node rb;
  rb_root root;
};

struct ubi_attach_info {
  rb_root volumes;
  list_head corr;
  list_head free;
  list_head erase;
  list_head alien;
  int corr_peb_count;
  int empty_peb_count;
  int alien_peb_count;
  int bad_peb_count;
  int maybe_bad_peb_count;
  int vols_found;
  int highest_vol_id;
  int is_empty;
  int min_ec;
  int max_ec;
  u64 max_sqnum;
  int mean_ec;
  s64 ec_sum;
  int ec_count;
  kmem_cache* aeb_slab_cache;
};

// ---- Helpers -------------------------------------------------------------------

inline u64 ubi_div_u64(u64 dividend, u32 divisor) { return div64_u64(dividend, divisor); }
inline u64 ubi_div_u64_rem(u64 dividend, u32 divisor, u32* rem) {
  u64 q = div64_u64(dividend, divisor);
  *rem = static_cast<u32>(dividend - q * divisor);
  return q;
}

// ---- Messages ----------------------------------------------------------------

#define ubi_msg(fmt, ...) ::zelvo::printk(KERN_NOTICE "UBI: " fmt "\n", ##__VA_ARGS__)
#define ubi_warn(fmt, ...) ::zelvo::printk(KERN_WARNING "UBI warning: %s: " fmt "\n", __func__, ##__VA_ARGS__)
#define ubi_err(fmt, ...) ::zelvo::printk(KERN_ERR "UBI error: %s: " fmt "\n", __func__, ##__VA_ARGS__)
#define ubi_assert(expr)                                                                        \
  do {                                                                                          \
    if (!(expr)) ::zelvo::ubi_assert_failed(__func__, __LINE__);                               \
  } while (0)

void ubi_assert_failed(const char* func, unsigned line);
void ubi_dump_stack();

// ---- Shared state -----------------------------------------------------------------

extern ubi_device* ubi_devices[UBI_MAX_DEVICES];
extern spinlock ubi_devices_lock;
extern mutex ubi_devices_mutex;
extern blocking_notifier_head ubi_notifiers;
extern device_class ubi_class;
extern kmem_cache* ubi_wl_entry_slab;
extern const file_operations ubi_vol_cdev_operations;
extern const file_operations ubi_cdev_operations;
extern const file_operations ubi_ctrl_cdev_operations;

inline bool ubi_is_layout_vol(int vol_id) { return vol_id == UBI_LAYOUT_VOLUME_ID; }
inline int vol_id2idx(const ubi_device* ubi, int vol_id) {
  return vol_id >= UBI_INTERNAL_VOL_START ? vol_id - UBI_INTERNAL_VOL_START + ubi->vtbl_slots : vol_id;
}
inline int idx2vol_id(const ubi_device* ubi, int idx) {
  return idx >= ubi->vtbl_slots ? idx - ubi->vtbl_slots + UBI_INTERNAL_VOL_START : idx;
}
inline u32 ubi_crc32(const void* p, size_t len);

// VID header buffers: vid_hdr_alsize bytes, the header vid_hdr_shift in.
ubi_media::vid_hdr* ubi_zalloc_vid_hdr(const ubi_device* ubi);
void ubi_free_vid_hdr(const ubi_device* ubi, ubi_media::vid_hdr* vid);
ubi_media::ec_hdr* ubi_zalloc_ec_hdr(const ubi_device* ubi);

// ---- Flash I/O (io.cpp) ---------------------------------------------------------

int ubi_io_read(const ubi_device* ubi, void* buf, int pnum, int offset, int len);
inline int ubi_io_read_data(const ubi_device* ubi, void* buf, int pnum, int offset, int len) {
  return ubi_io_read(ubi, buf, pnum, offset + ubi->leb_start, len);
}
int ubi_io_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len);
inline int ubi_io_write_data(ubi_device* ubi, const void* buf, int pnum, int offset, int len) {
  return ubi_io_write(ubi, buf, pnum, offset + ubi->leb_start, len);
}
int ubi_io_sync_erase(ubi_device* ubi, int pnum, int torture);
int ubi_io_is_bad(const ubi_device* ubi, int pnum);
int ubi_io_mark_bad(const ubi_device* ubi, int pnum);
int ubi_io_read_ec_hdr(ubi_device* ubi, int pnum, ubi_media::ec_hdr* ec_hdr, int verbose);
int ubi_io_write_ec_hdr(ubi_device* ubi, int pnum, ubi_media::ec_hdr* ec_hdr);
int ubi_io_read_vid_hdr(ubi_device* ubi, int pnum, ubi_media::vid_hdr* vid_hdr, int verbose);
int ubi_io_write_vid_hdr(ubi_device* ubi, int pnum, ubi_media::vid_hdr* vid_hdr);
void ubi_dump_ec_hdr(const ubi_media::ec_hdr* ec_hdr);
void ubi_dump_vid_hdr(const ubi_media::vid_hdr* vid_hdr);
void ubi_dump_vol_info(const ubi_volume* vol);
void ubi_dump_vtbl_record(const ubi_media::vtbl_record* r, int idx);
void ubi_dump_av(const ubi_ainf_volume* av);
void ubi_dump_aeb(const ubi_ainf_peb* aeb, int type);
void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len);

// ---- Volume table (vtbl.cpp) --------------------------------------------------------

int ubi_read_volume_table(ubi_device* ubi, ubi_attach_info* ai);
int ubi_change_vtbl_record(ubi_device* ubi, int idx, const ubi_media::vtbl_record* vtbl_rec);
struct ubi_rename_entry {
  int new_name_len;
  char new_name[UBI_VOL_NAME_MAX + 1];
  int remove;
  ubi_volume_desc* desc;
  list_head list;
};
int ubi_vtbl_rename_volumes(ubi_device* ubi, list_head* rename_list);
extern const ubi_media::vtbl_record ubi_empty_vtbl_record;

// ---- Attach scan (attach.cpp) ---------------------------------------------------------

int ubi_attach(ubi_device* ubi, int force_scan);
int ubi_add_to_av(ubi_device* ubi, ubi_attach_info* ai, int pnum, int ec, const ubi_media::vid_hdr* vid_hdr,
                  int bitflips);
ubi_ainf_volume* ubi_find_av(const ubi_attach_info* ai, int vol_id);
void ubi_remove_av(ubi_attach_info* ai, ubi_ainf_volume* av);
ubi_ainf_peb* ubi_early_get_peb(ubi_device* ubi, ubi_attach_info* ai);
void ubi_calculate_reserved(ubi_device* ubi);
void ubi_update_reserved(ubi_device* ubi);
int ubi_calc_data_len(const ubi_device* ubi, const void* buf, int length);
int ubi_check_volume(ubi_device* ubi, int vol_id);
int ubi_check_pattern(const void* buf, u8 patt, int size);

// ---- Eraseblock association (eba.cpp) ---------------------------------------------------

u64 ubi_next_sqnum(ubi_device* ubi);
void ubi_ro_mode(ubi_device* ubi);
int ubi_eba_unmap_leb(ubi_device* ubi, ubi_volume* vol, int lnum);
int ubi_eba_read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf, int offset, int len, int check);
int ubi_eba_write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int offset, int len);
int ubi_eba_write_leb_st(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len, int used_ebs);
int ubi_eba_atomic_leb_change(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf, int len);
int ubi_eba_copy_leb(ubi_device* ubi, int from, int to, ubi_media::vid_hdr* vid_hdr);
int ubi_eba_init(ubi_device* ubi, ubi_attach_info* ai);

// ---- Wear levelling (wl.cpp) ------------------------------------------------------------

int ubi_wl_get_peb(ubi_device* ubi);
int ubi_wl_put_peb(ubi_device* ubi, int vol_id, int lnum, int pnum, int torture);
int ubi_wl_flush(ubi_device* ubi, int vol_id, int lnum);
int ubi_wl_scrub_peb(ubi_device* ubi, int pnum);
int ubi_wl_init(ubi_device* ubi, ubi_attach_info* ai);
void ubi_wl_close(ubi_device* ubi);
int ubi_thread(void* u);

// ---- Volumes (vmt.cpp) --------------------------------------------------------------------

struct ubi_mkvol_req;
int ubi_create_volume(ubi_device* ubi, ubi_mkvol_req* req);
int ubi_remove_volume(ubi_volume_desc* desc, int no_vtbl);
int ubi_resize_volume(ubi_volume_desc* desc, int reserved_pebs);
int ubi_rename_volumes(ubi_device* ubi, list_head* rename_list);
int ubi_add_volume(ubi_device* ubi, ubi_volume* vol);
void ubi_free_volume(ubi_device* ubi, ubi_volume* vol);

// ---- Updates (upd.cpp) --------------------------------------------------------------------

struct ubi_change_request;
int ubi_start_update(ubi_device* ubi, ubi_volume* vol, s64 bytes);
int ubi_more_update_data(ubi_device* ubi, ubi_volume* vol, u32 buf, int count);
int ubi_start_leb_change(ubi_device* ubi, ubi_volume* vol, const ubi_change_request* req);
int ubi_more_leb_change_data(ubi_device* ubi, ubi_volume* vol, u32 buf, int count);

// ---- Devices (build.cpp) ------------------------------------------------------------------

int ubi_attach_mtd_dev(mtd_device* mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024);
int ubi_detach_mtd_dev(int ubi_num, int anyway);
ubi_device* ubi_get_device(int ubi_num);
void ubi_put_device(ubi_device* ubi);
ubi_device* ubi_get_by_major(int major);
int ubi_major2num(int major);
int ubi_volume_notify(ubi_device* ubi, ubi_volume* vol, int ntype);
int ubi_notify_all(ubi_device* ubi, int ntype, notifier_block* nb);
int ubi_enumerate_volumes(notifier_block* nb);
int ubi_mtd_param_parse(const char* val);
// The stored "ubi.mtd=" entries (for tests).
int ubi_mtd_param_count();
void ubi_mtd_param_get(int i, const char** name, int* vid_hdr_offs, int* max_beb_per1024);
void ubi_mtd_param_reset();
// The class, the control device and the entry cache: once, before any attach.
int ubi_init_core();
int ubi_init();
int ubi_ctrl_register();
void ubi_ctrl_deregister();
// The control device's number.
dev_t ubi_ctrl_devt();
void ubi_exit();

}  // namespace zelvo

#include <zelvo/crc32.h>

inline zelvo::u32 zelvo::ubi_crc32(const void* p, size_t len) { return crc32_le(ubi_media::CRC32_INIT, p, len); }
