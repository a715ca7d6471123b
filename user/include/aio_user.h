/* The asynchronous I/O control block and completion event, as io_submit and
   io_getevents take them, for the test programs. */
#pragma once

struct iocb {
  unsigned long long data;
  unsigned key, reserved1;
  unsigned short opcode;
  short prio;
  unsigned fd;
  unsigned long long buf, nbytes;
  long long offset;
  unsigned long long reserved2;
  unsigned flags, resfd;
};
struct io_event {
  unsigned long long data, obj;
  long long res, res2;
};
