// Error numbers, in the MIPS numbering that user programs see. Functions
// return them negated.
#pragma once

namespace zelvo {

enum : int {
  EPERM = 1,
  ENOENT = 2,
  ESRCH = 3,
  EINTR = 4,
  EIO = 5,
  ENXIO = 6,
  E2BIG = 7,
  ENOEXEC = 8,
  EBADF = 9,
  ECHILD = 10,
  EAGAIN = 11,
  ENOMEM = 12,
  EACCES = 13,
  EFAULT = 14,
  ENOTBLK = 15,
  EBUSY = 16,
  EEXIST = 17,
  EXDEV = 18,
  ENODEV = 19,
  ENOTDIR = 20,
  EISDIR = 21,
  EINVAL = 22,
  ENFILE = 23,
  EMFILE = 24,
  ENOTTY = 25,
  ETXTBSY = 26,
  EFBIG = 27,
  ENOSPC = 28,
  ESPIPE = 29,
  EROFS = 30,
  EMLINK = 31,
  EPIPE = 32,
  EDOM = 33,
  ERANGE = 34,
  EL3HLT = 39,
  EDEADLK = 45,
  EBADE = 50,
  EBADR = 51,
  ENODATA = 61,
  ETIME = 62,
  ENOLINK = 67,
  EBADMSG = 77,
  ENAMETOOLONG = 78,
  EOVERFLOW = 79,
  ELIBBAD = 84,
  ENOSYS = 89,
  ELOOP = 90,
  ENOTEMPTY = 93,
  EMSGSIZE = 97,
  EOPNOTSUPP = 122,
  ENOBUFS = 132,
  EUCLEAN = 135,
  EREMOTEIO = 140,
  ETIMEDOUT = 145,
  EINPROGRESS = 150,
  ESTALE = 151,
  ECANCELED = 158,
  ENOMEDIUM = 159,
  // Restart codes: the system-call exit turns them into a restart or EINTR;
  // they never reach user programs.
  ERESTARTSYS = 512,
  ERESTARTNOINTR = 513,
  ERESTARTNOHAND = 514,
  // A driver or line discipline does not handle the ioctl; ENOTTY at the top.
  ENOIOCTLCMD = 515,
  ERESTART_RESTARTBLOCK = 516,  // restart through the thread's restart record
  // Kernel-internal "not supported", which the alarm clocks return as is.
  ENOTSUPP = 524,
};

}  // namespace zelvo
