// The SCSI disk driver's record of one disk.
#pragma once

#include <zelvo/scsi_host.h>
#include <zelvo/async.h>
#include <zelvo/genhd.h>
#include <zelvo/kref.h>
#include <zelvo/mutex.h>

namespace zelvo {

struct scsi_disk {
  scsi_device* device;
  gendisk* disk;
  u64 capacity;  // in logical blocks
  u32 index;
  u32 max_medium_access_timeouts;
  u32 medium_access_timed_out;
  s32 openers;
  u8 media_present;
  u8 write_prot;
  u8 WCE;
  u8 RCD;
  u8 DPOFUA;
  u8 first_scan;
  u8 cache_override;   // WCE and RCD were set by hand: revalidation keeps them
  u8 protection_type;  // 0 none, 1-3 the protection the medium is formatted with
  u8 ATO;              // the application tag is owned by the application client
  u8 lbpme;            // thin provisioning enabled
  u8 lbprz;            // unmapped blocks read back as zeros
  u8 lbpvpd;           // the provisioning VPD page was read
  u8 lbpu, lbpws, lbpws10;  // UNMAP, WRITE SAME(16), WRITE SAME(10) may unmap
  u8 ws16;             // WRITE SAME(16) is supported
  u8 use_16_for_rw;    // more blocks than 32 bits count: READ(16) and WRITE(16)
  u8 provisioning_mode;  // SD_LBP_*: how discards are sent
  u32 max_unmap_blocks;
  u32 unmap_granularity;
  u32 unmap_alignment;
  u32 max_ws_blocks;
  zelvo::device* dev;  // class device in "scsi_disk", named like the unit
  // The bound driver holds one reference, every disk reference taken below
  // one more; the last drop frees the record, its index and name with it.
  kref ref;
};

inline constexpr u32 SCSI_DISK0_MAJOR = 8;
// Sixteen block majors carry the disks, sixteen disks of 16 minors each
// per major and round; past 256 disks the rounds go on in the minors'
// upper bits, up to what a 20-bit minor holds.
inline constexpr u32 SD_MAJORS = 16;
inline constexpr u32 SD_MINORS = 16;
inline constexpr u32 SD_MAX_DISKS = 1u << 20;
// The major of group g (0 to 15): 8, then 65 to 71, then 128 to 135.
u32 sd_major(u32 group);
// Where disk number index lives: its major and its first minor.
u32 sd_index_major(u32 index);
u32 sd_index_first_minor(u32 index);
inline constexpr u32 SD_TIMEOUT = 30 * 1000;
inline constexpr u32 SD_MOD_TIMEOUT = 75 * 1000;  // optical memory
inline constexpr u32 SD_MAX_RETRIES = 5;

// The unit's disk record while the driver is bound to it, else null; no
// reference is taken.
scsi_disk* scsi_disk_of(scsi_device* sdev);
// Disk references: each holds the record and the unit's device, so both
// outlive a removal of the unit until the reference is dropped. Null when
// there is no disk or the unit is being deleted. __scsi_disk_get is for a
// caller already holding sd_ref_mutex.
extern mutex sd_ref_mutex;
scsi_disk* __scsi_disk_get(gendisk* disk);
scsi_disk* scsi_disk_get(gendisk* disk);
scsi_disk* scsi_disk_get_from_dev(scsi_device* sdev);
void scsi_disk_put(scsi_disk* sdkp);
// The second half of every disk probe runs in this domain.
extern async_domain scsi_sd_probe_domain;
// Asks the unit again for its capacity, write protection and caches.
int sd_revalidate_disk(gendisk* disk);
// The files of the class "scsi_disk" (null-name terminated).
extern device_attribute* const sd_disk_class_attrs;
int init_sd();
// Logical blocks of the unit from 512-byte sectors and back.
inline u64 sd_sectors_to_blocks(const scsi_device* sdev, u64 sectors) {
  return sdev->sector_size == 256 ? sectors * 2 : sectors / (sdev->sector_size / 512);
}
inline u64 sd_blocks_to_sectors(const scsi_device* sdev, u64 blocks) {
  return sdev->sector_size == 256 ? blocks / 2 : blocks * (sdev->sector_size / 512);
}
// The capacity and block sizes from READ CAPACITY, set on the queue; a
// unit that answers neither form keeps a capacity of 0.
void sd_read_capacity(scsi_disk* sdkp);
// Waits for the unit to answer TEST UNIT READY, starting it when it says
// it needs starting; gives up after 100 s (5 s after a medium change).
void sd_spinup_disk(scsi_disk* sdkp);
// Whether READ CAPACITY(16) is asked before the 10-byte form.
bool sd_try_rc16_first(const scsi_device* sdev);
// A unit saying it has no medium (NOT READY or UNIT ATTENTION, ASC 0x3A):
// true, with the medium marked gone.
bool sd_media_not_present(scsi_disk* sdkp, const scsi_sense_hdr* sshdr);
void sd_set_media_not_present(scsi_disk* sdkp);
// How discards reach the disk.
enum : u8 { SD_LBP_FULL = 0, SD_LBP_UNMAP, SD_LBP_WS16, SD_LBP_WS10, SD_LBP_ZERO, SD_LBP_DISABLE };
// The queue's discard limits for mode, and its WRITE SAME limit, from what
// the disk reported.
void sd_config_discard(scsi_disk* sdkp, u8 mode);
void sd_config_write_same(scsi_disk* sdkp);
// Revalidation's questions about provisioning, block limits and rotation,
// and, after the mode pages, whether WRITE SAME(16) is supported; buffer
// holds 512 bytes.
void sd_read_provisioning_and_limits(scsi_disk* sdkp, u8* buffer);
void sd_read_write_same(scsi_disk* sdkp, u8* buffer);
// Revalidation's mode sense questions: the write-protect switch (the
// disk's read-only state follows it) and the cache settings WCE, RCD and
// DPOFUA; buffer holds 512 bytes.
void sd_read_write_protect_flag(scsi_disk* sdkp, u8* buffer);
void sd_read_cache_type(scsi_disk* sdkp, u8* buffer);
// For a disk formatted with protection: whether the application owns the
// application tag (ATO of the control page); set, never cleared here.
void sd_read_app_tag_own(scsi_disk* sdkp, u8* buffer);
// Power transitions of a disk, given the unit's bus device: 0, -ENODEV
// for a unit that is not online, -EIO when the cache could not be
// written, or the START STOP UNIT result. sd_pm_ops routes every sleep
// (suspend, power-off, runtime suspend) to the first and every wake-up
// (resume, restore, runtime resume) to the second.
int sd_suspend(device* dev);
int sd_resume(device* dev);
extern const dev_pm_ops sd_pm_ops;
// A result word and a sense header in the disk's messages, each line
// after "[sda] ", at the given level.
void sd_print_result(scsi_disk* sdkp, char level, int result);
void sd_print_sense_hdr(scsi_disk* sdkp, char level, const scsi_sense_hdr* sshdr);
// "sda", "sdz", "sdaa", ...: 0 or -EINVAL when buf is too short.
int sd_format_disk_name(const char* prefix, u32 index, char* buf, u32 buflen);

}  // namespace zelvo
