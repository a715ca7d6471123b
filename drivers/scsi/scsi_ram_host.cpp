// The software SCSI host: a direct-access target answering the commands the
// disk and generic drivers send, with its medium in RAM pages.
#include "scsi_ram_host.h"

#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 RAM_SECTOR = 512;

scsi_ram_host* ram_of(scsi_cmnd* cmd) { return *static_cast<scsi_ram_host**>(shost_priv(cmd->device->host)); }

void put_be(u8* p, u64 v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<u8>(v);
}
u64 get_be(const u8* p, int n) {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Fixed-format sense with the information field when info is given.
void set_sense(scsi_cmnd* cmd, u8 key, u8 asc, u8 ascq, const u64* info = nullptr) {
  u8* sb = cmd->sense_buffer;
  memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
  sb[0] = 0x70;
  sb[2] = key;
  sb[7] = 10;
  sb[12] = asc;
  sb[13] = ascq;
  if (info) {
    sb[0] |= 0x80;
    put_be(sb + 3, *info, 4);
  }
  cmd->result = SAM_STAT_CHECK_CONDITION;
}

void reply(scsi_cmnd* cmd, const u8* data, u32 len) {
  u32 alloc = scsi_bufflen(cmd);
  u32 n = len < alloc ? len : alloc;
  scsi_sg_copy_from_buffer(cmd, data, n, 0);
  scsi_set_resid(cmd, static_cast<s32>(alloc - n));
}

void inquiry(scsi_ram_host* rh, scsi_cmnd* cmd) {
  const u8* cdb = cmd->cmnd;
  u8 buf[96] = {};
  if (cdb[1] & 0x01) {
    buf[1] = cdb[2];
    switch (cdb[2]) {
      case 0x00: {
        static const u8 pages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1};
        buf[3] = sizeof pages;
        memcpy(buf + 4, pages, sizeof pages);
        return reply(cmd, buf, 4 + sizeof pages);
      }
      case 0x80:
        buf[3] = 8;
        memcpy(buf + 4, "ZRAM0001", 8);
        return reply(cmd, buf, 12);
      case 0x83:
        buf[3] = 12;
        buf[4] = 0x01;  // binary code set
        buf[5] = 0x03;  // NAA designator of the logical unit
        buf[7] = 8;
        put_be(buf + 8, 0x5000000000000001ull, 8);
        return reply(cmd, buf, 16);
      case 0xB0:
        buf[3] = 0x3C;
        put_be(buf + 8, 0x400, 4);  // maximum transfer length in blocks
        return reply(cmd, buf, 64);
      case 0xB1:
        buf[3] = 0x3C;
        put_be(buf + 4, 1, 2);  // non-rotating medium
        return reply(cmd, buf, 64);
      default: return set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0x00);
    }
  }
  if (cdb[2]) return set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0x00);
  buf[0] = TYPE_DISK;
  if (rh->removable) buf[1] = 0x80;
  buf[2] = 0x05;  // SPC-3
  buf[3] = 0x02;
  buf[4] = 96 - 5;
  buf[7] = 0x02;  // command queueing
  memcpy(buf + 8, "ZELVO   ", 8);
  memcpy(buf + 16, "RAM DISK        ", 16);
  memcpy(buf + 32, "0001", 4);
  reply(cmd, buf, 96);
}

// MODE SENSE in either form: the header (write protection, DPO and FUA),
// one block descriptor when asked for and DBD is clear, then the caching page, the
// control page, or an RBC unit's device parameters page as asked.
void mode_sense(scsi_ram_host* rh, scsi_cmnd* cmd, bool ten) {
  const u8* cdb = cmd->cmnd;
  if (ten ? rh->refuse_mode_sense_10 : rh->refuse_mode_sense_6) return set_sense(cmd, ILLEGAL_REQUEST, 0x20, 0x00);
  ten ? rh->nr_mode_sense_10++ : rh->nr_mode_sense_6++;
  if (rh->mode_reply) return reply(cmd, rh->mode_reply, rh->mode_reply_len);
  u8 page = cdb[2] & 0x3F;
  u32 alloc = ten ? static_cast<u32>(get_be(cdb + 7, 2)) : cdb[4];
  if (page == 0x3F && (rh->refuse_all_pages || alloc < rh->all_pages_min_len))
    return set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0x00);
  if (page == 0x00 && rh->refuse_page_0) return set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0x00);
  // Page 0 (vendor specific) is answered with the header alone.
  if (page != 0x00 && page != 0x06 && page != 0x08 && page != 0x3F && page != 0x0A)
    return set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0x00);
  u8 buf[96] = {};
  u32 hdr = ten ? 8 : 4;
  u32 len = hdr;
  u32 bd = rh->block_descriptor && !(cdb[1] & 0x08) ? 8 : 0;
  if (bd) {
    put_be(buf + len, rh->nr_sectors, 4);
    put_be(buf + len + 4, RAM_SECTOR, 4);
    len += bd;
  }
  if (page == 0x08 || page == 0x3F) {
    u8* p = buf + len;
    p[0] = 0x08;
    p[1] = 0x12;
    p[2] = rh->write_cache_off ? 0 : 0x04;  // WCE
    len += 20;
  }
  if (page == 0x0A || page == 0x3F) {
    u8* p = buf + len;
    p[0] = 0x0A;
    p[1] = 0x0A;
    if (rh->app_tag_own) p[5] = 0x80;  // ATO
    len += 12;
  }
  if (page == 0x06) {
    u8* p = buf + len;
    p[0] = 0x06;
    p[1] = 0x0B;
    p[2] = rh->write_cache_off ? 0x01 : 0;  // WCD
    len += 13;
  }
  u8 specific = static_cast<u8>((rh->write_protect ? 0x80 : 0) | 0x10);  // DPO and FUA supported
  if (ten) {
    put_be(buf, len - 2, 2);
    buf[3] = specific;
    put_be(buf + 6, bd, 2);
  } else {
    buf[0] = static_cast<u8>(len - 1);
    buf[2] = specific;
    buf[3] = static_cast<u8>(bd);
  }
  reply(cmd, buf, len);
}

void medium_rw(scsi_ram_host* rh, scsi_cmnd* cmd, u64 lba, u32 count, bool write) {
  if (lba + count > rh->nr_sectors) return set_sense(cmd, ILLEGAL_REQUEST, 0x21, 0x00);
  u32 bytes = count * RAM_SECTOR;
  if (bytes > scsi_bufflen(cmd)) bytes = scsi_bufflen(cmd);
  u32 good = bytes;
  bool bad = !write && rh->medium_error_lba >= lba && rh->medium_error_lba < lba + count;
  if (bad) good = static_cast<u32>(rh->medium_error_lba - lba) * RAM_SECTOR;
  u8 chunk[RAM_SECTOR];
  for (u32 off = 0; off < good; off += RAM_SECTOR) {
    u64 pos = lba * RAM_SECTOR + off;
    if (write) {
      scsi_sg_copy_to_buffer(cmd, chunk, RAM_SECTOR, off);
      scsi_ram_host_write(rh, pos, chunk, RAM_SECTOR);
    } else {
      scsi_ram_host_read(rh, pos, chunk, RAM_SECTOR);
      scsi_sg_copy_from_buffer(cmd, chunk, RAM_SECTOR, off);
    }
  }
  scsi_set_resid(cmd, static_cast<s32>(scsi_bufflen(cmd) - good));
  if (bad) set_sense(cmd, MEDIUM_ERROR, 0x11, 0x00, &rh->medium_error_lba);
}

// One block of data written over count blocks from lba; with the UNMAP bit
// the blocks are released, and released blocks read back as zeros.
void write_same(scsi_ram_host* rh, scsi_cmnd* cmd, u64 lba, u32 count) {
  if (lba + count > rh->nr_sectors) return set_sense(cmd, ILLEGAL_REQUEST, 0x21, 0x00);
  u8 block[RAM_SECTOR] = {};
  bool unmap = cmd->cmnd[1] & 0x08;
  if (unmap) rh->nr_unmap++;
  else scsi_sg_copy_to_buffer(cmd, block, RAM_SECTOR, 0);
  for (u32 i = 0; i < count; ++i) scsi_ram_host_write(rh, (lba + i) * RAM_SECTOR, block, RAM_SECTOR);
  rh->nr_write_same++;
}

// UNMAP: the parameter list's block descriptors, each zeroed; a list that
// does not fit its own lengths or a range past the end is refused whole.
void unmap(scsi_ram_host* rh, scsi_cmnd* cmd) {
  u8 list[8 + 16 * 4] = {};
  u32 len = static_cast<u32>(get_be(cmd->cmnd + 7, 2));
  if (len > scsi_bufflen(cmd)) len = scsi_bufflen(cmd);
  if (len > sizeof list) len = sizeof list;
  scsi_sg_copy_to_buffer(cmd, list, len, 0);
  u32 desc_len = static_cast<u32>(get_be(list + 2, 2));
  if (len < 8 || desc_len % 16 || 8 + desc_len > len) return set_sense(cmd, ILLEGAL_REQUEST, 0x26, 0x00);
  for (u32 off = 8; off < 8 + desc_len; off += 16) {
    u64 lba = get_be(list + off, 8);
    u32 count = static_cast<u32>(get_be(list + off + 8, 4));
    if (lba + count > rh->nr_sectors || lba + count < lba) return set_sense(cmd, ILLEGAL_REQUEST, 0x21, 0x00);
  }
  u8 zeros[RAM_SECTOR] = {};
  for (u32 off = 8; off < 8 + desc_len; off += 16) {
    u64 lba = get_be(list + off, 8);
    u32 count = static_cast<u32>(get_be(list + off + 8, 4));
    for (u32 i = 0; i < count; ++i) scsi_ram_host_write(rh, (lba + i) * RAM_SECTOR, zeros, RAM_SECTOR);
  }
  rh->nr_unmap++;
}

u64 reported_last_block(const scsi_ram_host* rh) { return (rh->reported_blocks ? rh->reported_blocks : rh->nr_sectors) - 1; }

bool is_medium_access(u8 op) {
  return op == READ_6 || op == WRITE_6 || op == READ_10 || op == WRITE_10 || op == READ_16 || op == WRITE_16;
}

void execute(scsi_ram_host* rh, scsi_cmnd* cmd) {
  const u8* cdb = cmd->cmnd;
  cmd->result = 0;
  if (rh->unit_attention && cdb[0] != INQUIRY && cdb[0] != REQUEST_SENSE) {
    rh->unit_attention = false;
    return set_sense(cmd, UNIT_ATTENTION, 0x29, 0x00);
  }
  if (is_medium_access(cdb[0]) && rh->unit_attention_left) {
    if (rh->unit_attention_left > 0) rh->unit_attention_left--;
    return set_sense(cmd, UNIT_ATTENTION, 0x29, 0x00);
  }
  if (rh->no_medium && cdb[0] != INQUIRY && cdb[0] != REQUEST_SENSE && cdb[0] != ALLOW_MEDIUM_REMOVAL &&
      cdb[0] != REPORT_LUNS)
    return set_sense(cmd, NOT_READY, 0x3A, 0x00);
  switch (cdb[0]) {
    case TEST_UNIT_READY:
      if (rh->not_ready_left > 0) {
        rh->not_ready_left--;
        return set_sense(cmd, NOT_READY, 0x04, rh->not_ready_ascq);
      }
      return;
    case START_STOP:
      if (cdb[4] & 0x01) rh->nr_start_stop++;
      return;
    case ALLOW_MEDIUM_REMOVAL:
      if (rh->refuse_lock) return set_sense(cmd, ILLEGAL_REQUEST, 0x20, 0x00);
      rh->nr_lock_changes++;
      rh->locked = cdb[4] & 1;
      return;
    case INQUIRY: return inquiry(rh, cmd);
    case REQUEST_SENSE: {
      u8 sense[18] = {0x70, 0, NO_SENSE, 0, 0, 0, 0, 10};
      return reply(cmd, sense, sizeof sense);
    }
    case READ_CAPACITY: {
      rh->nr_read_capacity_10++;
      if (rh->rc_unit_attention_left > 0) {
        rh->rc_unit_attention_left--;
        return set_sense(cmd, UNIT_ATTENTION, 0x29, 0x00);
      }
      u8 buf[8];
      u64 last = reported_last_block(rh);
      put_be(buf, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
      put_be(buf + 4, rh->reported_block_len, 4);
      return reply(cmd, buf, 8);
    }
    case SERVICE_ACTION_IN:
      if ((cdb[1] & 0x1F) == SAI_READ_CAPACITY_16) {
        rh->nr_read_capacity_16++;
        if (rh->refuse_read_capacity_16) return set_sense(cmd, ILLEGAL_REQUEST, 0x20, 0x00);
        u8 buf[32] = {};
        put_be(buf, reported_last_block(rh), 8);
        put_be(buf + 8, rh->reported_block_len, 4);
        buf[12] = rh->rc16_protection;
        buf[13] = rh->rc16_exponent;
        u32 alloc = static_cast<u32>(get_be(cdb + 10, 4));
        return reply(cmd, buf, alloc < 32 ? alloc : 32);
      }
      return set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0x00);
    case MODE_SENSE: return mode_sense(rh, cmd, false);
    case MODE_SENSE_10: return mode_sense(rh, cmd, true);
    case SYNCHRONIZE_CACHE: rh->nr_sync_cache++; return;
    case REPORT_LUNS: {
      u8 buf[16] = {};
      put_be(buf, 8, 4);
      return reply(cmd, buf, 16);
    }
    case READ_6:
    case WRITE_6: {
      u32 count = cdb[4] ? cdb[4] : 256;
      return medium_rw(rh, cmd, get_be(cdb + 1, 3) & 0x1FFFFF, count, cdb[0] == WRITE_6);
    }
    case READ_10:
    case WRITE_10:
      return medium_rw(rh, cmd, get_be(cdb + 2, 4), static_cast<u32>(get_be(cdb + 7, 2)), cdb[0] == WRITE_10);
    case READ_16:
    case WRITE_16:
      return medium_rw(rh, cmd, get_be(cdb + 2, 8), static_cast<u32>(get_be(cdb + 10, 4)), cdb[0] == WRITE_16);
    case WRITE_SAME: return write_same(rh, cmd, get_be(cdb + 2, 4), static_cast<u32>(get_be(cdb + 7, 2)));
    case WRITE_SAME_16: return write_same(rh, cmd, get_be(cdb + 2, 8), static_cast<u32>(get_be(cdb + 10, 4)));
    case UNMAP:
      if (rh->refuse_unmap) return set_sense(cmd, ILLEGAL_REQUEST, 0x20, 0x00);
      return unmap(rh, cmd);
    default: return set_sense(cmd, ILLEGAL_REQUEST, 0x20, 0x00);
  }
}

int ram_queuecommand(scsi_host*, scsi_cmnd* cmd) {
  scsi_ram_host* rh = ram_of(cmd);
  if (rh->busy_left > 0) {
    rh->busy_left--;
    rh->busy_at = jiffies;
    return MLQUEUE_HOST_BUSY;
  }
  if (rh->busy_at && !rh->accepted_at) rh->accepted_at = jiffies;
  rh->nr_commands++;
  rh->last_opcode = cmd->cmnd[0];
  memset(rh->last_cdb, 0, sizeof rh->last_cdb);
  memcpy(rh->last_cdb, cmd->cmnd, min<u32>(cmd->cmd_len, sizeof rh->last_cdb));
  if (is_medium_access(cmd->cmnd[0]) && rh->queue_full_left) {
    if (rh->queue_full_left > 0) rh->queue_full_left--;
    cmd->result = SAM_STAT_TASK_SET_FULL;
    cmd->scsi_done(cmd);
    return 0;
  }
  if (is_medium_access(cmd->cmnd[0]) && rh->busy_status_left) {
    if (rh->busy_status_left > 0) rh->busy_status_left--;
    cmd->result = SAM_STAT_BUSY;
    cmd->scsi_done(cmd);
    return 0;
  }
  if (is_medium_access(cmd->cmnd[0]) && rh->timeouts_left) {
    if (rh->timeouts_left > 0) rh->timeouts_left--;
    rh->swallowed = cmd;
    return 0;
  }
  if (rh->hold && is_medium_access(cmd->cmnd[0]) && rh->nr_held < 8) {
    rh->held[rh->nr_held++] = cmd;
    return 0;
  }
  execute(rh, cmd);
  cmd->scsi_done(cmd);
  return 0;
}

int ram_abort(scsi_cmnd* cmd) {
  scsi_ram_host* rh = ram_of(cmd);
  rh->nr_aborts++;
  if (rh->swallowed == cmd) rh->swallowed = nullptr;
  return DISP_SUCCESS;
}

int ram_reset(scsi_cmnd* cmd) {
  scsi_ram_host* rh = ram_of(cmd);
  rh->nr_resets++;
  rh->swallowed = nullptr;
  return DISP_SUCCESS;
}

int ram_host_reset(scsi_host* shost, int type) {
  (*static_cast<scsi_ram_host**>(shost_priv(shost)))->last_host_reset = type;
  return 0;
}

// /proc/scsi/scsi_ram/N: the host's medium and what it has served; writes
// are counted and otherwise ignored.
int ram_proc_info(scsi_host* shost, char* buffer, char** start, s64 offset, int length, int write) {
  scsi_ram_host* rh = *static_cast<scsi_ram_host**>(shost_priv(shost));
  if (write) {
    rh->proc_bytes_written += static_cast<u32>(length);
    return length;
  }
  int len = snprintf(buffer, PAGE_SIZE, "Host scsi%u: scsi_ram\nSectors: %llu\nCommands: %u\n", shost->host_no,
                     static_cast<unsigned long long>(rh->nr_sectors), rh->nr_commands);
  if (offset >= len) return 0;
  *start = buffer + offset;
  return min(len - static_cast<int>(offset), length);
}

// The disk at 0:0, and the adapter's own unit at its id (scanning skips
// that id, so only scsi_get_host_dev makes it).
int ram_slave_alloc(scsi_device* sdev) {
  bool ours = sdev->id == 0 || sdev->id == u32(sdev->host->this_id);
  return ours && sdev->lun == 0 ? 0 : -ENXIO;
}

const scsi_host_template ram_template = {
    .name = "scsi_ram",
    .queuecommand = ram_queuecommand,
    .eh_abort_handler = ram_abort,
    .eh_device_reset_handler = ram_reset,
    .eh_bus_reset_handler = ram_reset,
    .eh_host_reset_handler = ram_reset,
    .slave_alloc = ram_slave_alloc,
    .proc_info = ram_proc_info,
    .proc_name = "scsi_ram",
    .can_queue = 16,
    .this_id = 7,
    .sg_tablesize = 128,
    .max_sectors = 1024,
    .cmd_per_lun = 4,
    .skip_settle_delay = 1,
    .host_reset = ram_host_reset,
};

int ram_change_queue_depth(scsi_device* sdev, int depth, int reason) {
  scsi_ram_host* rh = *static_cast<scsi_ram_host**>(shost_priv(sdev->host));
  rh->nr_depth_changes++;
  rh->last_depth_reason = reason;
  int tagged = sdev->ordered_tags ? MSG_ORDERED_TAG : sdev->simple_tags ? MSG_SIMPLE_TAG : 0;
  scsi_adjust_queue_depth(sdev, tagged, depth);
  return sdev->queue_depth;
}

const scsi_host_template ram_depth_template = [] {
  scsi_host_template t = ram_template;
  t.change_queue_depth = ram_change_queue_depth;
  // A template of its own needs a /proc directory of its own.
  t.proc_name = "scsi_ram_depth";
  return t;
}();

}  // namespace

void scsi_ram_host_read(scsi_ram_host* rh, u64 offset, void* buf, u32 len) {
  for (u32 done = 0; done < len;) {
    u64 pos = offset + done;
    u32 n = min<u32>(PAGE_SIZE - pos % PAGE_SIZE, len - done);
    memcpy(static_cast<u8*>(buf) + done, static_cast<u8*>(page_address(rh->pages[pos / PAGE_SIZE])) + pos % PAGE_SIZE, n);
    done += n;
  }
}

void scsi_ram_host_write(scsi_ram_host* rh, u64 offset, const void* buf, u32 len) {
  for (u32 done = 0; done < len;) {
    u64 pos = offset + done;
    u32 n = min<u32>(PAGE_SIZE - pos % PAGE_SIZE, len - done);
    memcpy(static_cast<u8*>(page_address(rh->pages[pos / PAGE_SIZE])) + pos % PAGE_SIZE, static_cast<const u8*>(buf) + done, n);
    done += n;
  }
}

void scsi_ram_host_release(scsi_ram_host* rh) {
  u32 n = rh->nr_held;
  rh->nr_held = 0;
  for (u32 i = 0; i < n; ++i) {
    execute(rh, rh->held[i]);
    rh->held[i]->scsi_done(rh->held[i]);
  }
}

scsi_ram_host* scsi_ram_host_create(u64 sectors, bool removable, bool tunable_depth) {
  auto* rh = static_cast<scsi_ram_host*>(kzalloc(sizeof(scsi_ram_host), GFP_KERNEL));
  if (!rh) return nullptr;
  rh->removable = removable;
  rh->nr_sectors = sectors;
  rh->medium_error_lba = SCSI_RAM_NO_ERROR;
  rh->reported_block_len = RAM_SECTOR;
  rh->nr_pages = static_cast<u32>((sectors * RAM_SECTOR + PAGE_SIZE - 1) / PAGE_SIZE);
  rh->pages = static_cast<page**>(kzalloc(rh->nr_pages * sizeof(page*), GFP_KERNEL));
  for (u32 i = 0; rh->pages && i < rh->nr_pages; ++i) rh->pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
  rh->shost = scsi_host_alloc(tunable_depth ? &ram_depth_template : &ram_template, sizeof(scsi_ram_host*));
  *static_cast<scsi_ram_host**>(shost_priv(rh->shost)) = rh;
  rh->shost->max_id = 8;
  rh->shost->max_cmd_len = 16;
  if (scsi_add_host(rh->shost, nullptr)) {
    scsi_ram_host_destroy(rh);
    return nullptr;
  }
  scsi_scan_host(rh->shost);
  return rh;
}

void scsi_ram_host_destroy(scsi_ram_host* rh) {
  if (rh->shost) {
    scsi_remove_host(rh->shost);
    scsi_host_put(rh->shost);
  }
  for (u32 i = 0; rh->pages && i < rh->nr_pages; ++i) {
    if (rh->pages[i]) __free_pages(rh->pages[i], 0);
  }
  kfree(rh->pages);
  kfree(rh);
}

}  // namespace zelvo
