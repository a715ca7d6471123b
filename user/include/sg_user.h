/* The SCSI generic driver's SG_IO request, for the test programs. */
#pragma once

#include <rt_check.h>
#include <sysnum.h>

#define SG_IO 0x2285
#define SG_DXFER_NONE (-1)
#define SG_DXFER_TO_DEV (-2)
#define SG_DXFER_FROM_DEV (-3)

struct sg_io_hdr {
  int interface_id, dxfer_direction;
  unsigned char cmd_len, mx_sb_len;
  unsigned short iovec_count;
  unsigned dxfer_len;
  void* dxferp;
  const void* cmdp;
  void* sbp;
  unsigned timeout, flags;
  int pack_id;
  void* usr_ptr;
  unsigned char status, masked_status, msg_status, sb_len_wr;
  unsigned short host_status, driver_status;
  int resid;
  unsigned duration, info;
};

/* One command by SG_IO with data in the given direction and sense into
 * sense (cleared first); the ioctl's result, the reply in h. */
static inline long sg_cmd(long fd, int dir, const unsigned char* cdb, int cdb_len, void* data, unsigned len,
                          unsigned char* sense, unsigned sense_len, struct sg_io_hdr* h) {
  memset(h, 0, sizeof *h);
  memset(sense, 0, sense_len);
  h->interface_id = 'S';
  h->dxfer_direction = dir;
  h->cmd_len = (unsigned char)cdb_len;
  h->cmdp = cdb;
  h->dxferp = data;
  h->dxfer_len = len;
  h->sbp = sense;
  h->mx_sb_len = (unsigned char)sense_len;
  h->timeout = 20000;
  return rt_sys3(SYS_ioctl, fd, SG_IO, (long)h);
}
