// The SCSI disk driver: a gendisk per direct-access unit, named sda, sdb,
// ...; its capacity and cache mode read from the unit; block requests
// turned into READ, WRITE and SYNCHRONIZE CACHE commands; and the count of
// good bytes when a command fails part way.
#include "sd.h"

#include <zelvo/kernel.h>
#include <zelvo/async.h>
#include <zelvo/utility.h>
#include <zelvo/block_dev.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/mempool.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/scsi_sg.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>

#include "scsi_priv.h"

namespace zelvo {

int scsi_cmd_blk_ioctl(block_device* bdev, u32 mode, u32 cmd, u32 arg);

namespace {

ida sd_index_ida;
spinlock sd_index_lock;

// The last reference to a disk's record: its index goes back to the
// allocator, and the gendisk is let go.
void sd_disk_release(kref* ref) {
  scsi_disk* sdkp = container_of(ref, scsi_disk, ref);
  gendisk* disk = sdkp->disk;
  ida_simple_remove(&sd_index_ida, sdkp->index);
  disk->private_data = nullptr;
  put_disk(disk);
  kfree(sdkp);
}

}  // namespace

device_class* sd_disk_class;

// Disk probes run here, so removal can wait for them alone.
async_domain scsi_sd_probe_domain = {{&scsi_sd_probe_domain.node, &scsi_sd_probe_domain.node},
                                     {&scsi_sd_probe_domain.domain, &scsi_sd_probe_domain.domain},
                                     1};

// ---- media ----

// A unit saying it has no medium (NOT READY or UNIT ATTENTION, ASC 0x3A):
// the medium is marked gone, and a removable unit loses its capacity.
bool sd_media_not_present(scsi_disk* sdkp, const scsi_sense_hdr* sshdr) {
  if (!scsi_sense_valid(sshdr)) return false;
  if (sshdr->sense_key != UNIT_ATTENTION && sshdr->sense_key != NOT_READY) return false;
  if (sshdr->asc != 0x3A) return false;
  scsi_device* sdev = sdkp->device;
  if (sdkp->media_present) sdev->changed = 1;
  if (sdev->removable) {
    sdkp->media_present = 0;
    sdkp->capacity = 0;
  }
  return true;
}

void sd_set_media_not_present(scsi_disk* sdkp) {
  scsi_sense_hdr absent{};
  absent.response_code = 0x70;
  absent.sense_key = NOT_READY;
  absent.asc = 0x3A;
  sd_media_not_present(sdkp, &absent);
}

namespace {

void sd_log(scsi_disk* sdkp, const char* fmt, const char* a = "", u64 n = 0) {
  char text[160];
  snprintf(text, sizeof text, fmt, a, static_cast<unsigned long long>(n));
  sdev_log('5', sdkp->device, "[%s] %s", sdkp->disk->disk_name, text);
}

void put_be(u8* p, u64 v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<u8>(v);
}

// ---- revalidation ----

}  // namespace

int sd_revalidate_disk(gendisk* disk) {
  auto* sdkp = static_cast<scsi_disk*>(disk->private_data);
  scsi_device* sdev = sdkp->device;
  if (!scsi_device_online(sdev)) return 0;
  auto* buffer = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
  if (!buffer) {
    sdev_log('4', sdev, "sd_revalidate_disk: Memory allocation failure.\n");
    return 0;
  }
  sd_spinup_disk(sdkp);
  // Without a medium only the settings below are brought up to date.
  if (sdkp->media_present) {
    sd_read_capacity(sdkp);
    sd_read_provisioning_and_limits(sdkp, buffer);
    sd_read_write_protect_flag(sdkp, buffer);
    if (!sdkp->cache_override) sd_read_cache_type(sdkp, buffer);
    sd_read_app_tag_own(sdkp, buffer);
    sd_read_write_same(sdkp, buffer);
  }
  sdkp->first_scan = 0;
  u32 flush = 0;
  if (sdkp->WCE) {
    flush |= IOF_FLUSH;
    if (sdkp->DPOFUA) flush |= IOF_FUA;
  }
  blk_queue_flush(sdev->request_queue, flush);
  set_capacity(disk, sd_blocks_to_sectors(sdev, sdkp->capacity));
  sd_config_write_same(sdkp);
  kfree(buffer);
  return 0;
}

namespace {

// ---- requests ----

int sd_setup_flush_cmnd(scsi_device* sdev, request* rq) {
  rq->timeout = 60 * HZ;
  rq->retries = SD_MAX_RETRIES;
  rq->cmd_type = REQ_TYPE_BLOCK_PC;
  memset(rq->cmd, 0, MAX_COMMAND_SIZE);
  rq->cmd[0] = SYNCHRONIZE_CACHE;
  rq->cmd_len = 10;
  return scsi_setup_blk_pc_cmnd(sdev, rq);
}

// WRITE SAME of the request's one logical block over its whole range; the
// request keeps its full length for completion.
int sd_setup_write_same_cmnd(scsi_device* sdev, scsi_disk* sdkp, request* rq) {
  if (sdev->no_write_same) return BLKPREP_KILL;
  u32 ssize = sdev->sector_size;
  u64 lba = sd_sectors_to_blocks(sdev, blk_rq_pos(rq));
  u32 count = static_cast<u32>(sd_sectors_to_blocks(sdev, blk_rq_sectors(rq)));
  u32 nr_bytes = blk_rq_bytes(rq);
  rq->__data_len = ssize;
  rq->timeout = 120 * HZ;
  memset(rq->cmd, 0, MAX_COMMAND_SIZE);
  if (sdkp->ws16 || lba > 0xFFFFFFFFull || count > 0xFFFF) {
    rq->cmd[0] = WRITE_SAME_16;
    put_be(rq->cmd + 2, lba, 8);
    put_be(rq->cmd + 10, count, 4);
    rq->cmd_len = 16;
  } else {
    rq->cmd[0] = WRITE_SAME;
    put_be(rq->cmd + 2, lba, 4);
    put_be(rq->cmd + 7, count, 2);
    rq->cmd_len = 10;
  }
  int ret = scsi_setup_blk_pc_cmnd(sdev, rq);
  rq->__data_len = nr_bytes;
  return ret;
}

// The discard's UNMAP parameter list, or the one block of zeros a WRITE
// SAME carries, goes in a page of its own that unpreparation frees.
u32 sd_build_discard_cdb(scsi_disk* sdkp, request* rq, u8* payload, u64 lba, u32 count) {
  u32 ssize = sdkp->device->sector_size;
  switch (sdkp->provisioning_mode) {
    case SD_LBP_UNMAP:
      rq->cmd[0] = UNMAP;
      rq->cmd[8] = 24;
      rq->cmd_len = 10;
      put_be(payload, 22, 2);       // data length after these two bytes
      put_be(payload + 2, 16, 2);   // one block descriptor
      put_be(payload + 8, lba, 8);
      put_be(payload + 16, count, 4);
      return 24;
    case SD_LBP_WS16:
      rq->cmd[0] = WRITE_SAME_16;
      rq->cmd[1] = 0x08;  // UNMAP
      put_be(rq->cmd + 2, lba, 8);
      put_be(rq->cmd + 10, count, 4);
      rq->cmd_len = 16;
      return ssize;
    case SD_LBP_WS10:
    case SD_LBP_ZERO:
      rq->cmd[0] = WRITE_SAME;
      if (sdkp->provisioning_mode == SD_LBP_WS10) rq->cmd[1] = 0x08;  // UNMAP
      put_be(rq->cmd + 2, lba, 4);
      put_be(rq->cmd + 7, count, 2);
      rq->cmd_len = 10;
      return ssize;
    default: return 0;
  }
}

int sd_setup_discard_cmnd(scsi_device* sdev, scsi_disk* sdkp, request* rq) {
  u64 lba = sd_sectors_to_blocks(sdev, blk_rq_pos(rq));
  u32 count = static_cast<u32>(sd_sectors_to_blocks(sdev, blk_rq_sectors(rq)));
  u32 nr_bytes = blk_rq_bytes(rq);
  rq->timeout = 30 * HZ;
  memset(rq->cmd, 0, MAX_COMMAND_SIZE);
  // The queue lock is held: no sleeping, and a later try when memory is short.
  page* pg = alloc_page(GFP_ATOMIC | __GFP_ZERO);
  if (!pg) return BLKPREP_DEFER;
  u32 len = sd_build_discard_cdb(sdkp, rq, static_cast<u8*>(page_address(pg)), lba, count);
  if (!len) {
    __free_page(pg);
    rq->buffer = nullptr;
    return BLKPREP_KILL;
  }
  blk_add_request_payload(rq, pg, len);
  int ret = scsi_setup_blk_pc_cmnd(sdev, rq);
  rq->buffer = page_address(pg);
  // Completion accounts the whole range, not the payload.
  rq->__data_len = nr_bytes;
  if (ret != BLKPREP_OK) {
    __free_page(pg);
    rq->buffer = nullptr;
  }
  return ret;
}

int sd_setup_rw(scsi_device* sdev, scsi_disk* sdkp, request* rq) {
  int ret = scsi_setup_fs_cmnd(sdev, rq);
  if (ret != BLKPREP_OK) return ret;
  auto* cmd = static_cast<scsi_cmnd*>(rq->special);
  u64 block = blk_rq_pos(rq);
  u32 this_count = blk_rq_sectors(rq);
  u32 ssize = sdev->sector_size;
  gendisk* disk = rq->rq_disk;
  if (!scsi_device_online(sdev) || block + this_count > get_capacity(disk)) return BLKPREP_KILL;
  if (sdev->changed) return BLKPREP_KILL;
  u32 per = ssize > 512 ? ssize / 512 : 1;
  if ((block % per) || (this_count % per)) {
    sdev_log('3', sdev, "Bad block number requested\n");
    return BLKPREP_KILL;
  }
  block = sd_sectors_to_blocks(sdev, block);
  this_count = static_cast<u32>(sd_sectors_to_blocks(sdev, this_count));
  bool write = rq_data_dir(rq) == WRITE;
  if (write && !sdev->writeable) return BLKPREP_KILL;
  cmd->sc_data_direction = write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
  u8 op = write ? WRITE_6 : READ_6;
  u8 fua = (rq->cmd_flags & IOF_FUA) ? 0x08 : 0;
  u8* cdb = cmd->cmnd;
  if (sdkp->use_16_for_rw) {
    cdb[0] = static_cast<u8>(op + 0x80);
    cdb[1] = fua;
    put_be(cdb + 2, block, 8);
    put_be(cdb + 10, this_count, 4);
    cmd->cmd_len = 16;
  } else if (this_count > 0xFF || block > 0x1FFFFF || sdev->use_10_for_rw) {
    if (this_count > 0xFFFF) this_count = 0xFFFF;
    cdb[0] = static_cast<u8>(op + 0x20);
    cdb[1] = fua;
    put_be(cdb + 2, block, 4);
    put_be(cdb + 7, this_count, 2);
    cmd->cmd_len = 10;
  } else {
    if (fua) {
      sdev_log('3', sdev, "FUA write on READ/WRITE(6) drive\n");
      return BLKPREP_KILL;
    }
    cdb[0] = op;
    put_be(cdb + 1, block & 0x1FFFFF, 3);
    cdb[4] = static_cast<u8>(this_count);
    cmd->cmd_len = 6;
  }
  cmd->sdb.length = this_count * ssize;
  cmd->transfersize = ssize;
  cmd->underflow = this_count << 9;
  cmd->allowed = SD_MAX_RETRIES;
  return BLKPREP_OK;
}

int sd_prep_fn(blkdev_queue* q, request* rq) {
  auto* sdev = static_cast<scsi_device*>(q->queuedata);
  scsi_disk* sdkp = scsi_disk_of(sdev);
  int ret;
  if ((rq->cmd_flags & IOF_DISCARD) && sdkp) ret = sd_setup_discard_cmnd(sdev, sdkp, rq);
  else if ((rq->cmd_flags & IOF_WRITE_SAME) && sdkp) ret = sd_setup_write_same_cmnd(sdev, sdkp, rq);
  else if (rq->cmd_flags & IOF_FLUSH) ret = sd_setup_flush_cmnd(sdev, rq);
  else if (rq->cmd_type == REQ_TYPE_BLOCK_PC) ret = scsi_setup_blk_pc_cmnd(sdev, rq);
  else if (rq->cmd_type != REQ_TYPE_FS || !sdkp) ret = BLKPREP_KILL;
  else ret = sd_setup_rw(sdev, sdkp, rq);
  return scsi_prep_return(q, rq, ret);
}

// A discard's payload page lives from preparation to here; the midlayer
// then releases the command's buffers.
void sd_unprep_fn(blkdev_queue* q, request* rq) {
  if ((rq->cmd_flags & IOF_DISCARD) && rq->buffer) {
    __free_page(virt_to_page(rq->buffer));
    rq->buffer = nullptr;
  }
  scsi_unprep_fn(q, rq);
}

// Bytes before the failing block reported in the sense data.
u32 sd_completed_bytes(scsi_cmnd* cmd) {
  request* rq = cmd->request;
  u32 ssize = cmd->device->sector_size;
  u64 bad = 0;
  if (rq->cmd_type != REQ_TYPE_FS || scsi_bufflen(cmd) <= ssize) return 0;
  if (!scsi_get_sense_info_fld(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &bad)) return 0;
  u64 start = sd_sectors_to_blocks(cmd->device, blk_rq_pos(rq));
  u64 end = start + scsi_bufflen(cmd) / ssize;
  if (bad < start || bad >= end) return 0;
  u64 good = (bad - start) * ssize;
  u32 transferred = scsi_bufflen(cmd) - static_cast<u32>(scsi_get_resid(cmd));
  return good < transferred ? static_cast<u32>(good) : transferred;
}

// A unit refusing WRITE SAME: discards through it stop, or plain WRITE
// SAME is switched off; the failure is not reported again.
void sd_write_same_refused(scsi_cmnd* cmd) {
  scsi_disk* sdkp = scsi_disk_of(cmd->device);
  if (!sdkp) return;
  if (cmd->cmnd[0] == UNMAP || (cmd->cmnd[1] & 0x08)) {
    sd_config_discard(sdkp, SD_LBP_DISABLE);
    return;
  }
  cmd->device->no_write_same = 1;
  sd_config_write_same(sdkp);
  cmd->request->cmd_flags |= IOF_QUIET;
}

int sd_done(scsi_cmnd* cmd) {
  u32 result = cmd->result;
  request* rq = cmd->request;
  bool whole_range = rq->cmd_flags & (IOF_DISCARD | IOF_WRITE_SAME);
  u32 good_bytes = result ? 0 : whole_range ? blk_rq_bytes(rq) : scsi_bufflen(cmd);
  if (whole_range) scsi_set_resid(cmd, result ? static_cast<s32>(blk_rq_bytes(rq)) : 0);
  if (!result) return static_cast<int>(good_bytes);
  scsi_sense_hdr sshdr;
  bool valid = scsi_command_normalize_sense(cmd, &sshdr);
  if (!(driver_byte(result) & DRIVER_SENSE_FLAG) && (!valid || scsi_sense_is_deferred(&sshdr)))
    return static_cast<int>(good_bytes);
  if (scsi_disk* sdkp = scsi_disk_of(cmd->device)) sdkp->medium_access_timed_out = 0;
  switch (sshdr.sense_key) {
    case HARDWARE_ERROR:
    case MEDIUM_ERROR: good_bytes = sd_completed_bytes(cmd); break;
    case RECOVERED_ERROR: good_bytes = scsi_bufflen(cmd); break;
    case NO_SENSE:
      scsi_print_sense("sd", cmd);
      cmd->result = 0;
      memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
      break;
    case ABORTED_COMMAND:
      if (sshdr.asc == 0x10) good_bytes = sd_completed_bytes(cmd);
      break;
    case ILLEGAL_REQUEST:
      if (sshdr.asc == 0x10) good_bytes = sd_completed_bytes(cmd);
      else if ((sshdr.asc == 0x20 || sshdr.asc == 0x24) &&
               (cmd->cmnd[0] == UNMAP || cmd->cmnd[0] == WRITE_SAME || cmd->cmnd[0] == WRITE_SAME_16))
        sd_write_same_refused(cmd);
      break;
    default: break;
  }
  return static_cast<int>(good_bytes);
}

bool is_medium_access(const u8* cdb) {
  switch (cdb[0]) {
    case READ_6: case WRITE_6: case READ_10: case WRITE_10: case VERIFY: case SYNCHRONIZE_CACHE:
    case WRITE_SAME: case UNMAP: case READ_16: case WRITE_16: case VERIFY_16: case WRITE_SAME_16:
    case READ_12: case WRITE_12: case VERIFY_12: return true;
    case VARIABLE_LENGTH_CMD: return cdb[9] == 0x09 || cdb[9] == 0x0A || cdb[9] == 0x0B || cdb[9] == 0x0D;
    default: return false;
  }
}

int sd_eh_action(scsi_cmnd* cmd, const u8* eh_cmnd, int eh_cmnd_len, int eh_disp) {
  scsi_disk* sdkp = scsi_disk_of(cmd->device);
  if (!sdkp || !scsi_device_online(cmd->device) || !is_medium_access(cmd->cmnd)) return eh_disp;
  if (host_byte(cmd->result) == HB_TIME_OUT && eh_disp == DISP_SUCCESS && eh_cmnd_len && eh_cmnd[0] == TEST_UNIT_READY)
    sdkp->medium_access_timed_out++;
  if (sdkp->medium_access_timed_out >= sdkp->max_medium_access_timeouts) {
    sdev_log('3', cmd->device, "Medium access timeout failure. Offlining disk!\n");
    scsi_device_set_state(cmd->device, SDEV_OFFLINE);
    return DISP_FAILED;
  }
  return eh_disp;
}

// ---- the disk ----

// Whether the unit still has its medium; a change since the last look is
// reported once.
u32 sd_check_events(gendisk* disk, u32) {
  auto* sdkp = static_cast<scsi_disk*>(disk->private_data);
  if (!sdkp) return 0;
  scsi_device* sdev = sdkp->device;
  // Polling is suspended: nothing is sent and no change is reported yet.
  if (atomic_read(&sdev->disk_events_disable_depth) > 0) return 0;
  if (!scsi_device_online(sdev)) {
    sd_set_media_not_present(sdkp);
  } else if (scsi_block_when_processing_errors(sdev)) {
    scsi_sense_hdr sshdr{};
    int result = scsi_test_unit_ready(sdev, SD_TIMEOUT, SD_MAX_RETRIES, &sshdr);
    if (host_byte(result)) {
      sd_set_media_not_present(sdkp);
    } else if (!sd_media_not_present(sdkp, &sshdr)) {
      if (!sdkp->media_present) sdev->changed = 1;
      sdkp->media_present = 1;
    }
  } else {
    sd_set_media_not_present(sdkp);
  }
  u32 events = sdev->changed ? DISK_EVENT_MEDIA_CHANGE : 0;
  sdev->changed = 0;
  return events;
}

// Whether the driver is still bound to the disk's unit: an opener of a
// removed unit keeps the record, but no command goes to the unit for it.
bool sd_bound(scsi_disk* sdkp) { return scsi_disk_of(sdkp->device) == sdkp; }

int sd_open(block_device* bdev, u32 mode) {
  scsi_disk* sdkp = scsi_disk_get(bdev->bd_disk);
  if (!sdkp) return -ENXIO;
  scsi_device* sdev = sdkp->device;
  int rc = -ENXIO;
  if (!scsi_block_when_processing_errors(sdev)) goto error_out;
  if (sdev->removable || sdkp->write_prot) check_disk_change(bdev);
  rc = -ENOMEDIUM;
  if (sdev->removable && !sdkp->media_present && !(mode & BLK_FMODE_NDELAY)) goto error_out;
  rc = -EROFS;
  if (sdkp->write_prot && (mode & BLK_FMODE_WRITE)) goto error_out;
  rc = -ENXIO;
  if (!scsi_device_online(sdev)) goto error_out;
  if (sdkp->openers++ == 0 && sdev->removable && scsi_block_when_processing_errors(sdev))
    scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT);
  return 0;
error_out:
  scsi_disk_put(sdkp);
  return rc;
}

void sd_release(gendisk* disk, u32) {
  auto* sdkp = static_cast<scsi_disk*>(disk->private_data);
  scsi_device* sdev = sdkp->device;
  if (--sdkp->openers == 0 && sdev->removable && sd_bound(sdkp) && scsi_block_when_processing_errors(sdev))
    scsi_set_medium_removal(sdev, SCSI_REMOVAL_ALLOW);
  scsi_disk_put(sdkp);
}

// A partition is refused what it may not be sent; a reset is served even
// to an open that must not block; the unit's address and bus number come
// from the midlayer (the block layer would answer 0 for them); everything
// else goes to the block layer's SCSI ioctls, and what those do not know
// to the midlayer (the adapter's description and parent, start, stop and
// the medium lock) and the host's driver.
int sd_ioctl(block_device* bdev, u32 mode, u32 cmd, u32 arg) {
  auto* sdkp = static_cast<scsi_disk*>(bdev->bd_disk->private_data);
  if (!sd_bound(sdkp)) return -ENXIO;
  scsi_device* sdev = sdkp->device;
  if (int rc = scsi_verify_blk_ioctl(bdev, cmd)) return rc;
  int rc = scsi_nonblockable_ioctl(sdev, cmd, arg, (mode & BLK_FMODE_NDELAY) != 0);
  // The reset's own refusals and failures are its answer: nothing later
  // knows the command and would turn them into -EINVAL.
  if (cmd == SG_SCSI_RESET) return rc;
  if (!scsi_block_when_processing_errors(sdev)) return rc;
  if (cmd == SCSI_IOCTL_GET_IDLUN || cmd == SCSI_IOCTL_GET_BUS_NUMBER) return scsi_ioctl(sdev, cmd, arg);
  rc = scsi_cmd_blk_ioctl(bdev, mode, cmd, arg);
  if (rc != -ENOTTY) return rc;
  // A command that neither the midlayer nor a host without an ioctl hook
  // knows stays unknown to the program (-ENOTTY), as the block layer said.
  rc = scsi_ioctl(sdev, cmd, arg);
  return rc == -EINVAL && !sdev->host->hostt->ioctl ? -ENOTTY : rc;
}

int sd_getgeo(block_device* bdev, disk_geometry* geo) {
  auto* sdkp = static_cast<scsi_disk*>(bdev->bd_disk->private_data);
  scsi_device* sdev = sdkp->device;
  u64 capacity = get_capacity(bdev->bd_disk);
  int geom[3] = {64, 32, static_cast<int>(capacity >> 11)};
  if (sdev->host->hostt->bios_param) sdev->host->hostt->bios_param(sdev, bdev, capacity, geom);
  else scsicam_bios_param(bdev, capacity, geom);
  geo->heads = static_cast<u8>(geom[0]);
  geo->sectors = static_cast<u8>(geom[1]);
  geo->cylinders = static_cast<u16>(geom[2]);
  return 0;
}

// A partition table reaches past the disk's end: the host's driver may be
// able to show more of it.
int sd_unlock_native_capacity(gendisk* disk) {
  scsi_device* sdev = static_cast<scsi_disk*>(disk->private_data)->device;
  if (sdev->host->hostt->unlock_native_capacity) sdev->host->hostt->unlock_native_capacity(sdev);
  return 0;
}

const block_device_operations sd_fops = {
    .open = sd_open,
    .release = sd_release,
    .ioctl = sd_ioctl,
    .unlock_native_capacity = sd_unlock_native_capacity,
    .revalidate_disk = sd_revalidate_disk,
    .getgeo = sd_getgeo,
    .check_events = sd_check_events,
};

// ---- shutdown ----

// SYNCHRONIZE CACHE, tried up to three times: 0, -ENODEV for a unit
// that is not online, -EIO when the cache could not be written.
int sd_sync_cache(scsi_disk* sdkp) {
  scsi_device* sdev = sdkp->device;
  if (!scsi_device_online(sdev)) return -ENODEV;
  const u8 cmd[10] = {SYNCHRONIZE_CACHE};
  int result = 0;
  scsi_sense_hdr sshdr{};
  for (int tries = 0; tries < 3; ++tries) {
    result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, &sshdr, 60 * HZ, SD_MAX_RETRIES, nullptr);
    if (!result) return 0;
  }
  sd_print_result(sdkp, '4', result);
  if ((driver_byte(result) & DRIVER_SENSE_FLAG) && scsi_sense_valid(&sshdr)) sd_print_sense_hdr(sdkp, '4', &sshdr);
  return -EIO;
}

// START STOP UNIT, starting or stopping the disk.
int sd_start_stop_device(scsi_disk* sdkp, bool start) {
  scsi_device* sdev = sdkp->device;
  if (!scsi_device_online(sdev)) return -ENODEV;
  u8 cmd[6] = {START_STOP};
  cmd[4] = static_cast<u8>(sdev->start_stop_pwr_cond ? (start ? 0x11 : 0x30) : (start ? 0x01 : 0x00));
  scsi_sense_hdr sshdr{};
  int result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, &sshdr, SD_TIMEOUT, SD_MAX_RETRIES, nullptr);
  if (result) {
    sdev_log('4', sdev, "[%s] START_STOP FAILED\n", sdkp->disk->disk_name);
    sd_print_result(sdkp, '4', result);
  }
  return result;
}

// The system goes down: what the write cache holds goes to the medium, and
// a disk the driver manages is stopped unless the system restarts.
void sd_shutdown(scsi_device* sdev) {
  scsi_disk* sdkp = scsi_disk_get_from_dev(sdev);
  if (!sdkp) return;
  if (sdkp->WCE && sdkp->media_present) {
    sd_log(sdkp, "Synchronizing SCSI cache\n");
    sd_sync_cache(sdkp);
  }
  if (system_state != SYSTEM_RESTART && sdev->manage_start_stop) {
    sd_log(sdkp, "Stopping disk\n");
    sd_start_stop_device(sdkp, false);
  }
  scsi_disk_put(sdkp);
}

// Going to sleep: the write cache goes to the medium (a failure keeps the
// disk awake and is returned), then a managed disk is stopped.
int sd_suspend_disk(scsi_disk* sdkp) {
  if (sdkp->WCE) {
    sd_log(sdkp, "Synchronizing SCSI cache\n");
    if (int ret = sd_sync_cache(sdkp)) return ret;
  }
  if (!sdkp->device->manage_start_stop) return 0;
  sd_log(sdkp, "Stopping disk\n");
  return sd_start_stop_device(sdkp, false);
}


}  // namespace

int sd_suspend(device* dev) {
  scsi_disk* sdkp = scsi_disk_get_from_dev(to_scsi_device(dev));
  if (!sdkp) return 0;
  int ret = sd_suspend_disk(sdkp);
  scsi_disk_put(sdkp);
  return ret;
}

// Waking: a managed disk is started again.
int sd_resume(device* dev) {
  scsi_disk* sdkp = scsi_disk_get_from_dev(to_scsi_device(dev));
  if (!sdkp) return 0;
  int ret = 0;
  if (sdkp->device->manage_start_stop) {
    sd_log(sdkp, "Starting disk\n");
    ret = sd_start_stop_device(sdkp, true);
  }
  scsi_disk_put(sdkp);
  return ret;
}

const dev_pm_ops sd_pm_ops = {
    .suspend = sd_suspend,
    .resume = sd_resume,
    .poweroff = sd_suspend,
    .restore = sd_resume,
    .runtime_suspend = sd_suspend,
    .runtime_resume = sd_resume,
};

namespace {

int sd_probe(scsi_device* sdev);
void sd_remove(scsi_device* sdev);
void sd_rescan(scsi_device* sdev) { sd_revalidate_disk(scsi_disk_of(sdev)->disk); }

scsi_driver sd_template = {
    .name = "sd",
    .probe = sd_probe,
    .remove = sd_remove,
    .done = sd_done,
    .eh_action = sd_eh_action,
    .rescan = sd_rescan,
    .shutdown = sd_shutdown,
    .pm = &sd_pm_ops,
};

// The second half of a probe, on an asynchronous worker: the unit is asked
// for its capacity and caches and the disk with its partitions appears. The
// probe domain keeps removal from freeing the record under it.
void sd_probe_async(void* data, async_cookie_t) {
  auto* sdkp = static_cast<scsi_disk*>(data);
  scsi_device* sdev = sdkp->device;
  gendisk* gd = sdkp->disk;
  gd->major = static_cast<int>(sd_index_major(sdkp->index));
  gd->first_minor = static_cast<int>(sd_index_first_minor(sdkp->index));
  gd->minors = SD_MINORS;
  gd->fops = &sd_fops;
  gd->private_data = sdkp;
  gd->queue = sdev->request_queue;
  sdev->sector_size = 512;
  sdkp->capacity = 0;
  sdkp->media_present = 1;
  sdkp->write_prot = 0;
  sdkp->cache_override = 0;
  sdkp->WCE = sdkp->RCD = sdkp->ATO = 0;
  sdkp->first_scan = 1;
  sdkp->max_medium_access_timeouts = 2;
  sd_revalidate_disk(gd);
  blk_queue_prep_rq(sdev->request_queue, sd_prep_fn);
  blk_queue_unprep_rq(sdev->request_queue, sd_unprep_fn);
  gd->driverfs_dev = nullptr;
  // Partitions past the fifteenth take numbers from the extended range.
  gd->flags |= GENHD_FL_EXT_DEVT;
  if (sdev->removable) {
    gd->flags |= GENHD_FL_REMOVABLE;
    gd->events |= DISK_EVENT_MEDIA_CHANGE;
  }
  add_disk(gd);
  sd_revalidate_disk(gd);
  sd_log(sdkp, "Attached SCSI %sdisk\n", sdev->removable ? "removable " : "");
}

// Claims a direct-access unit: the record, its name and class device now;
// the disk itself from an asynchronous worker.
int sd_probe(scsi_device* sdev) {
  if (sdev->type != TYPE_DISK && sdev->type != TYPE_MOD && sdev->type != TYPE_RBC) return -ENODEV;
  auto* sdkp = static_cast<scsi_disk*>(kzalloc(sizeof(scsi_disk), GFP_KERNEL));
  if (!sdkp) return -ENOMEM;
  gendisk* gd = alloc_disk(16);
  if (!gd) {
    kfree(sdkp);
    return -ENOMEM;
  }
  int index = ida_simple_get(&sd_index_ida, 0, SD_MAX_DISKS, GFP_KERNEL);
  int err = 0;
  if (index < 0) {
    sdev_log('4', sdev, "sd_probe: memory exhausted.\n");
    err = index;
  } else if (sd_format_disk_name("sd", static_cast<u32>(index), gd->disk_name, DISK_NAME_LEN)) {
    sdev_log('4', sdev, "SCSI disk (sd) name length exceeded.\n");
    ida_simple_remove(&sd_index_ida, static_cast<u32>(index));
    err = -EINVAL;
  }
  if (err) {
    put_disk(gd);
    kfree(sdkp);
    return err;
  }
  sdkp->device = sdev;
  sdkp->disk = gd;
  sdkp->index = static_cast<u32>(index);
  sdkp->openers = 0;
  kref_init(&sdkp->ref);  // the bound driver's, dropped by sd_remove
  atomic_set(&sdev->ioerr_cnt, 0);
  blk_queue_rq_timeout(sdev->request_queue, sdev->type == TYPE_MOD ? SD_MOD_TIMEOUT : SD_TIMEOUT);
  if (sd_disk_class) {
    device* cl = device_create(sd_disk_class, &sdev->sdev_gendev, 0, sdkp, "%s", sdev->name);
    sdkp->dev = IS_ERR(cl) ? nullptr : cl;
  }
  sdev->driver_data = sdkp;
  async_schedule_domain(sd_probe_async, sdkp, &scsi_sd_probe_domain);
  return 0;
}

void sd_remove(scsi_device* sdev) {
  // A probe still adding the disk finishes first.
  async_synchronize_full_domain(&scsi_sd_probe_domain);
  scsi_disk* sdkp = scsi_disk_of(sdev);
  if (!sdkp) return;
  if (sdkp->dev) device_unregister(sdkp->dev);
  sdkp->dev = nullptr;
  del_gendisk(sdkp->disk);
  blk_queue_prep_rq(sdev->request_queue, scsi_prep_fn);
  blk_queue_unprep_rq(sdev->request_queue, scsi_unprep_fn);
  sd_shutdown(sdev);
  // An open disk keeps its record, and with it its index and name, until
  // the last close: a disk arriving meanwhile must not take the name and
  // numbers of one still in use.
  mutex_guard guard(&sd_ref_mutex);
  sdev->driver_data = nullptr;
  kref_put(&sdkp->ref, sd_disk_release);
}

}  // namespace

scsi_disk* scsi_disk_of(scsi_device* sdev) { return static_cast<scsi_disk*>(sdev->driver_data); }

mutex sd_ref_mutex;

scsi_disk* __scsi_disk_get(gendisk* disk) {
  auto* sdkp = static_cast<scsi_disk*>(disk->private_data);
  if (!sdkp || scsi_device_get(sdkp->device)) return nullptr;
  kref_get(&sdkp->ref);
  return sdkp;
}

scsi_disk* scsi_disk_get(gendisk* disk) {
  mutex_guard guard(&sd_ref_mutex);
  return __scsi_disk_get(disk);
}

scsi_disk* scsi_disk_get_from_dev(scsi_device* sdev) {
  mutex_guard guard(&sd_ref_mutex);
  scsi_disk* sdkp = scsi_disk_of(sdev);
  return sdkp ? __scsi_disk_get(sdkp->disk) : nullptr;
}

void scsi_disk_put(scsi_disk* sdkp) {
  scsi_device* sdev = sdkp->device;
  mutex_guard guard(&sd_ref_mutex);
  kref_put(&sdkp->ref, sd_disk_release);
  scsi_device_put(sdev);
}

void sd_print_result(scsi_disk* sdkp, char level, int result) {
  char text[64];
  scsi_format_result(text, sizeof text, result);
  sdev_log(level, sdkp->device, "[%s] %s", sdkp->disk->disk_name, text);
}

void sd_print_sense_hdr(scsi_disk* sdkp, char level, const scsi_sense_hdr* sshdr) {
  char text[64];
  scsi_format_sense_hdr(text, sizeof text, sshdr);
  sdev_log(level, sdkp->device, "[%s] %s", sdkp->disk->disk_name, text);
  scsi_format_extd_sense(text, sizeof text, sshdr->asc, sshdr->ascq);
  sdev_log(level, sdkp->device, "[%s] %s", sdkp->disk->disk_name, text);
}

int sd_format_disk_name(const char* prefix, u32 index, char* buf, u32 buflen) {
  char letters[16];
  int n = 0;
  u32 base = 26;
  s64 i = index;
  do {
    letters[n++] = static_cast<char>('a' + i % base);
    i = i / base - 1;
  } while (i >= 0 && n < 15);
  u32 plen = static_cast<u32>(strlen(prefix));
  if (plen + static_cast<u32>(n) + 1 > buflen) return -EINVAL;
  memcpy(buf, prefix, plen);
  for (int k = 0; k < n; ++k) buf[plen + k] = letters[n - 1 - k];
  buf[plen + n] = 0;
  return 0;
}

u32 sd_major(u32 group) { return group == 0 ? SCSI_DISK0_MAJOR : group <= 7 ? 64 + group : 128 + group - 8; }

// Disks 0-15 on the first major, 16-31 on the second, and so on through
// the sixteen; disk 256 starts the next round on major 8 at minor 256.
u32 sd_index_major(u32 index) { return sd_major((index >> 4) & 15); }
u32 sd_index_first_minor(u32 index) { return ((index & 15) << 4) | (index & 0xFFF00); }

namespace {

bool sd_ready;

// The majors that registered, one bit each, so that only those are given back.
u32 sd_majors_held;

void sd_unregister_majors() {
  for (u32 i = 0; i < SD_MAJORS; ++i) {
    if (sd_majors_held & (1u << i)) unregister_blkdev(sd_major(i), "sd");
  }
  sd_majors_held = 0;
}

}  // namespace

// 32-byte CDBs do not fit a request's own CDB area; they come from here,
// with a reserve so that a disk under memory pressure still makes progress.
kmem_cache* sd_cdb_cache;
mempool_t* sd_cdb_pool;

int init_sd() {
  if (sd_ready) return 0;
  spin_lock_init(&sd_index_lock);
  ida_init(&sd_index_ida);
  for (u32 i = 0; i < SD_MAJORS; ++i) {
    if (register_blkdev(sd_major(i), "sd") == 0) sd_majors_held |= 1u << i;
  }
  if (!sd_majors_held) return -ENODEV;
  device_class* cls = class_create(nullptr, "scsi_disk");
  if (IS_ERR(cls)) {
    sd_unregister_majors();
    return static_cast<int>(PTR_ERR(cls));
  }
  cls->dev_attrs = sd_disk_class_attrs;
  sd_disk_class = cls;
  int err = -ENOMEM;
  sd_cdb_cache = kmem_cache_create("sd_ext_cdb", SD_EXT_CDB_SIZE, 0, 0, nullptr);
  if (!sd_cdb_cache) {
    printk(KERN_ERR "sd: can't init extended cdb cache\n");
    goto undo_class;
  }
  sd_cdb_pool = mempool_create(SD_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab, sd_cdb_cache);
  if (!sd_cdb_pool) {
    printk(KERN_ERR "sd: can't init extended cdb pool\n");
    goto undo_cache;
  }
  err = scsi_register_driver(&sd_template);
  if (err) goto undo_pool;
  sd_ready = true;
  return 0;

undo_pool:
  mempool_destroy(sd_cdb_pool);
  sd_cdb_pool = nullptr;
undo_cache:
  kmem_cache_destroy(sd_cdb_cache);
  sd_cdb_cache = nullptr;
undo_class:
  class_destroy(cls);
  sd_disk_class = nullptr;
  sd_unregister_majors();
  return err;
}

device_initcall(init_sd);

void exit_sd() {
  if (!sd_ready) return;
  scsi_unregister_driver(&sd_template);
  mempool_destroy(sd_cdb_pool);
  sd_cdb_pool = nullptr;
  kmem_cache_destroy(sd_cdb_cache);
  sd_cdb_cache = nullptr;
  class_destroy(sd_disk_class);
  sd_disk_class = nullptr;
  sd_unregister_majors();
  ida_destroy(&sd_index_ida);
  sd_ready = false;
}

}  // namespace zelvo
