// Packet requests built by the kernel: a bounce buffer of pages under a
// bio, queueing at the head or tail of a device queue, and the midlayer's
// internal commands that wait for their answer.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_host.h>
#include <zelvo/elevator.h>
#include <zelvo/mm.h>
#include <asm/uaccess.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "scsi_priv.h"
#include "scsi_kbuf.h"

namespace zelvo {

namespace {

void kbuf_bio_end(bio* b, int) { bio_put(b); }

void execute_end_io(request* rq, int error) {
  rq->errors = rq->errors ? rq->errors : error;
  auto* done = static_cast<completion*>(rq->end_io_data);
  rq->end_io_data = nullptr;
  complete(done);
}

}  // namespace

int scsi_kbuf_alloc(scsi_kbuf* kb, u32 len) {
  memset(kb, 0, sizeof *kb);
  kb->len = len;
  kb->nr_pages = (len + PAGE_SIZE - 1) / PAGE_SIZE;
  if (!kb->nr_pages) return 0;
  if (kb->nr_pages > BIO_MAX_PAGES) return -ENOMEM;
  kb->pages = static_cast<page**>(kzalloc(kb->nr_pages * sizeof(page*), GFP_KERNEL));
  if (!kb->pages) return -ENOMEM;
  for (u32 i = 0; i < kb->nr_pages; ++i) {
    kb->pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!kb->pages[i]) {
      scsi_kbuf_free(kb);
      return -ENOMEM;
    }
  }
  return 0;
}

void scsi_kbuf_free(scsi_kbuf* kb) {
  for (u32 i = 0; i < kb->nr_pages && kb->pages; ++i) {
    if (kb->pages[i]) __free_pages(kb->pages[i], 0);
  }
  kfree(kb->pages);
  memset(kb, 0, sizeof *kb);
}

u8* scsi_kbuf_at(scsi_kbuf* kb, u32 off) {
  return static_cast<u8*>(page_address(kb->pages[off / PAGE_SIZE])) + off % PAGE_SIZE;
}

void scsi_kbuf_copy_in(scsi_kbuf* kb, const void* src, u32 len) {
  for (u32 off = 0; off < len;) {
    u32 n = min<u32>(PAGE_SIZE - off % PAGE_SIZE, len - off);
    memcpy(scsi_kbuf_at(kb, off), static_cast<const u8*>(src) + off, n);
    off += n;
  }
}

void scsi_kbuf_copy_out(scsi_kbuf* kb, void* dst, u32 len) {
  for (u32 off = 0; off < len;) {
    u32 n = min<u32>(PAGE_SIZE - off % PAGE_SIZE, len - off);
    memcpy(static_cast<u8*>(dst) + off, scsi_kbuf_at(kb, off), n);
    off += n;
  }
}

int scsi_kbuf_from_user(scsi_kbuf* kb, u32 kb_off, u32 uaddr, u32 len) {
  for (u32 done = 0; done < len;) {
    u32 off = kb_off + done;
    u32 n = min<u32>(PAGE_SIZE - off % PAGE_SIZE, len - done);
    if (copy_from_user(scsi_kbuf_at(kb, off), uaddr + done, n)) return -EFAULT;
    done += n;
  }
  return 0;
}

int scsi_kbuf_to_user(scsi_kbuf* kb, u32 kb_off, u32 uaddr, u32 len) {
  for (u32 done = 0; done < len;) {
    u32 off = kb_off + done;
    u32 n = min<u32>(PAGE_SIZE - off % PAGE_SIZE, len - done);
    if (copy_to_user(uaddr + done, scsi_kbuf_at(kb, off), n)) return -EFAULT;
    done += n;
  }
  return 0;
}

int scsi_kbuf_map(blkdev_queue* q, request* rq, scsi_kbuf* kb, bool write) {
  if (!kb->len) return 0;
  bio* b = bio_kmalloc(GFP_KERNEL, kb->nr_pages);
  if (!b) return -ENOMEM;
  for (u32 i = 0; i < kb->nr_pages; ++i) {
    u32 n = min<u32>(PAGE_SIZE, kb->len - i * PAGE_SIZE);
    if (bio_add_pc_page(q, b, kb->pages[i], n, 0) < static_cast<int>(n)) {
      bio_put(b);
      return -EINVAL;
    }
  }
  if (write) b->bi_rw |= IOF_WRITE;
  b->bi_end_io = kbuf_bio_end;
  blk_rq_bio_prep(q, rq, b);
  return 0;
}

void scsi_blk_execute_nowait(blkdev_queue* q, gendisk* disk, request* rq, bool at_head, rq_end_io_fn done) {
  rq->rq_disk = disk;
  rq->end_io = done;
  u32 flags = spin_lock_irqsave(q->queue_lock);
  if (blk_queue_dying(q)) {
    rq->errors = -ENXIO;
    spin_unlock_irqrestore(q->queue_lock, flags);
    done(rq, -ENXIO);
    return;
  }
  __elv_add_request(q, rq, at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK);
  __blk_run_queue(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
}

int scsi_blk_execute_wait(blkdev_queue* q, gendisk* disk, request* rq, bool at_head) {
  completion done;
  init_completion(&done);
  rq->end_io_data = &done;
  scsi_blk_execute_nowait(q, disk, rq, at_head, execute_end_io);
  wait_for_completion(&done);
  return rq->errors;
}

int scsi_execute(scsi_device* sdev, const u8* cmd, int data_direction, void* buffer, u32 bufflen, u8* sense,
                 int timeout, int retries, u32 flags, s32* resid) {
  bool write = data_direction == DMA_TO_DEVICE;
  request* rq = blk_get_request(sdev->request_queue, write ? WRITE : READ, GFP_KERNEL);
  if (!rq) return DRIVER_ERROR_FLAG << 24;
  scsi_kbuf kb;
  int ret = DRIVER_ERROR_FLAG << 24;
  if (scsi_kbuf_alloc(&kb, bufflen) == 0) {
    if (write && bufflen) scsi_kbuf_copy_in(&kb, buffer, bufflen);
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    if (scsi_kbuf_map(sdev->request_queue, rq, &kb, write) == 0) {
      rq->cmd_len = static_cast<u16>(scsi_command_size(cmd));
      memcpy(rq->cmd, cmd, rq->cmd_len);
      rq->sense = sense;
      rq->sense_len = 0;
      rq->retries = retries;
      rq->timeout = static_cast<u32>(timeout);
      rq->cmd_flags |= flags | IOF_QUIET | IOF_PREEMPT;
      scsi_blk_execute_wait(sdev->request_queue, nullptr, rq, true);
      if (!write && bufflen) scsi_kbuf_copy_out(&kb, buffer, bufflen);
      if (resid) *resid = static_cast<s32>(rq->resid_len);
      ret = rq->errors;
    }
    scsi_kbuf_free(&kb);
  }
  blk_put_request(rq);
  return ret;
}

int scsi_execute_req(scsi_device* sdev, const u8* cmd, int data_direction, void* buffer, u32 bufflen,
                     scsi_sense_hdr* sshdr, int timeout, int retries, s32* resid) {
  u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
  int result = scsi_execute(sdev, cmd, data_direction, buffer, bufflen, sense, timeout, retries, 0, resid);
  if (sshdr) scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, sshdr);
  return result;
}

int scsi_test_unit_ready(scsi_device* sdev, int timeout, int retries, scsi_sense_hdr* sshdr) {
  const u8 cmd[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
  scsi_sense_hdr local{};
  if (!sshdr) sshdr = &local;
  int result = 0;
  do {
    result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, sshdr, timeout, retries, nullptr);
    if (sdev->removable && scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION) sdev->changed = 1;
  } while (scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION && --retries > 0);
  return result;
}

}  // namespace zelvo
