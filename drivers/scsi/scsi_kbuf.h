// Kernel bounce buffers for packet commands: whole pages, mapped under one
// bio of a request, filled from and copied to kernel or user memory.
#pragma once

#include <zelvo/scsi_host.h>

namespace zelvo {

struct page;

struct scsi_kbuf {
  page** pages;
  u32 nr_pages;
  u32 len;
};

// 0, or -ENOMEM (also for lengths above what one bio carries).
int scsi_kbuf_alloc(scsi_kbuf* kb, u32 len);
void scsi_kbuf_free(scsi_kbuf* kb);
u8* scsi_kbuf_at(scsi_kbuf* kb, u32 off);
void scsi_kbuf_copy_in(scsi_kbuf* kb, const void* src, u32 len);
void scsi_kbuf_copy_out(scsi_kbuf* kb, void* dst, u32 len);
// 0 or -EFAULT.
int scsi_kbuf_from_user(scsi_kbuf* kb, u32 kb_off, u32 uaddr, u32 len);
int scsi_kbuf_to_user(scsi_kbuf* kb, u32 kb_off, u32 uaddr, u32 len);
// Attaches the buffer to a packet request (nothing for an empty buffer).
int scsi_kbuf_map(blkdev_queue* q, request* rq, scsi_kbuf* kb, bool write);

}  // namespace zelvo
