// A software SCSI host with one RAM-backed disk at 0:0:0, for running the
// midlayer, the disk and the generic drivers without hardware. Faults are
// injected through the record: commands that never complete, a medium
// error at one LBA and a pending unit attention.
#pragma once

#include <zelvo/scsi_host.h>

namespace zelvo {

struct page;

struct scsi_ram_host {
  scsi_host* shost;
  bool removable;
  page** pages;  // the medium, one page per 8 sectors
  u32 nr_pages;
  u64 nr_sectors;
  // Faults.
  s32 timeouts_left;      // medium commands to swallow; -1 swallows all
  u64 medium_error_lba;   // reads covering it fail there; ~0 for none
  bool unit_attention;    // the next command reports power-on/reset
  s32 unit_attention_left;  // medium commands answered with a unit attention; -1 all
  s32 busy_left;          // commands refused with a busy host first
  s32 busy_status_left;   // medium commands answered with BUSY status; -1 all
  s32 queue_full_left;    // medium commands answered with TASK SET FULL; -1 all
  bool hold;              // keep commands until scsi_ram_host_release
  bool no_medium;         // a removable unit with its medium taken out
  bool refuse_read_capacity_16;  // READ CAPACITY(16) is an unknown command
  bool refuse_unmap;      // UNMAP is an unknown command
  bool refuse_lock;       // PREVENT/ALLOW MEDIUM REMOVAL is an unknown command
  bool refuse_mode_sense_6;   // MODE SENSE(6) is an unknown command
  bool refuse_mode_sense_10;  // MODE SENSE(10) is an unknown command
  bool write_protect;     // the mode parameter header says write-protected
  bool write_cache_off;   // the caching and RBC pages say write cache off
  bool block_descriptor;  // MODE SENSE answers carry one unless DBD is set
  bool app_tag_own;       // the control page's ATO bit
  bool refuse_all_pages;  // MODE SENSE of page 0x3F is refused
  u32 all_pages_min_len;  // ... or refused when asked for fewer bytes
  bool refuse_page_0;     // MODE SENSE of page 0 is refused
  const u8* mode_reply;   // when set, the answer to every MODE SENSE, as it stands
  u32 mode_reply_len;
  // What READ CAPACITY reports instead of the medium: a block count
  // (0: the medium's), a block length, and the long form's protection
  // byte (12) and physical-block exponent (byte 13).
  u64 reported_blocks;
  u32 reported_block_len;
  u8 rc16_protection;
  u8 rc16_exponent;
  s32 rc_unit_attention_left;  // READ CAPACITY answered with power-on/reset first
  s32 not_ready_left;     // TEST UNIT READY answered NOT READY, ASC 0x04 with:
  u8 not_ready_ascq;
  u32 nr_start_stop;      // START STOP UNIT commands that start the unit
  u32 nr_lock_changes;    // PREVENT/ALLOW MEDIUM REMOVAL commands seen
  bool locked;            // removal prevented
  scsi_cmnd* held[8];
  u32 nr_held;
  u32 busy_at, accepted_at;  // jiffies of the last busy answer and of the next acceptance
  // What the target saw.
  u32 nr_sync_cache;
  u32 nr_write_same;
  u32 nr_unmap;           // UNMAP and WRITE SAME with the UNMAP bit
  u32 nr_depth_changes;   // calls of change_queue_depth (on a host that has it)
  int last_depth_reason;  // and the reason of the last one
  u32 nr_aborts;
  u32 nr_resets;
  s32 last_host_reset;  // type of the last host_reset write
  u32 nr_commands;
  u32 proc_bytes_written;  // text written to the host's /proc/scsi file
  u32 nr_read_capacity_10, nr_read_capacity_16;
  u32 nr_mode_sense_6, nr_mode_sense_10;  // answered, not refused
  u8 last_opcode;
  u8 last_cdb[16];
  scsi_cmnd* swallowed;  // the command the target is sitting on
};

// Registers and scans a host whose disk holds sectors 512-byte sectors; a
// removable one reports so in INQUIRY. A host with tunable_depth lets the
// midlayer change the unit's queue depth.
scsi_ram_host* scsi_ram_host_create(u64 sectors, bool removable = false, bool tunable_depth = false);
void scsi_ram_host_destroy(scsi_ram_host* rh);
// Bytes of the medium, for checks.
void scsi_ram_host_read(scsi_ram_host* rh, u64 offset, void* buf, u32 len);
void scsi_ram_host_write(scsi_ram_host* rh, u64 offset, const void* buf, u32 len);
// Serves and completes the commands held so far.
void scsi_ram_host_release(scsi_ram_host* rh);

inline constexpr u64 SCSI_RAM_NO_ERROR = ~0ull;

}  // namespace zelvo
