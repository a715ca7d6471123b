// I/O vectors: the kernel copy of a message's vectors, and copies between
// kernel buffers and the user segments they name, consuming them or from
// a byte offset, optionally summing the bytes on the way.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>

namespace zelvo {

namespace {

// The largest byte count a message may carry: a signed 32-bit count.
constexpr u32 MAX_MSG_BYTES = 0x7FFFFFFF;

}  // namespace

int verify_iovec(const user_msghdr* um, msghdr* m, iovec* iov, sockaddr_storage* address, int mode) {
  m->msg_name = nullptr;
  m->msg_namelen = um->msg_namelen;
  if (um->msg_namelen) {
    if (mode == VERIFY_READ) {
      int err = move_addr_to_kernel(um->msg_name, um->msg_namelen, address);
      if (err < 0) return err;
    }
    m->msg_name = address;
  }
  if (um->msg_iovlen && copy_from_user(iov, um->msg_iov, um->msg_iovlen * sizeof(iovec))) return -EFAULT;
  m->msg_iov = iov;
  m->msg_iovlen = um->msg_iovlen;
  u32 total = 0;
  for (u32 i = 0; i < um->msg_iovlen; ++i) {
    u32 room = MAX_MSG_BYTES - total;
    if (iov[i].iov_len > room) iov[i].iov_len = room;
    total += iov[i].iov_len;
  }
  return static_cast<int>(total);
}

int memcpy_fromiovec(u8* kdata, iovec* iov, int len) {
  while (len > 0) {
    if (iov->iov_len) {
      u32 copy = iov->iov_len < static_cast<u32>(len) ? iov->iov_len : static_cast<u32>(len);
      if (copy_from_user(kdata, iov->iov_base, copy)) return -EFAULT;
      len -= static_cast<int>(copy);
      kdata += copy;
      iov->iov_base += copy;
      iov->iov_len -= copy;
    }
    iov++;
  }
  return 0;
}

int memcpy_toiovec(iovec* iov, const u8* kdata, int len) {
  while (len > 0) {
    if (iov->iov_len) {
      u32 copy = iov->iov_len < static_cast<u32>(len) ? iov->iov_len : static_cast<u32>(len);
      if (copy_to_user(iov->iov_base, kdata, copy)) return -EFAULT;
      kdata += copy;
      len -= static_cast<int>(copy);
      iov->iov_len -= copy;
      iov->iov_base += copy;
    }
    iov++;
  }
  return 0;
}

namespace {

// Skips the whole segments that offset covers; the offset into the
// segment returned.
const iovec* iovec_seek(const iovec* iov, int* offset) {
  while (*offset >= static_cast<int>(iov->iov_len)) {
    *offset -= static_cast<int>(iov->iov_len);
    iov++;
  }
  return iov;
}

}  // namespace

int memcpy_toiovecend(const iovec* iov, const u8* kdata, int offset, int len) {
  iov = iovec_seek(iov, &offset);
  for (; len > 0; offset = 0, ++iov) {
    u32 copy = iov->iov_len - static_cast<u32>(offset);
    if (copy > static_cast<u32>(len)) copy = static_cast<u32>(len);
    if (copy_to_user(iov->iov_base + static_cast<u32>(offset), kdata, copy)) return -EFAULT;
    kdata += copy;
    len -= static_cast<int>(copy);
  }
  return 0;
}

int memcpy_fromiovecend(u8* kdata, const iovec* iov, int offset, int len) {
  iov = iovec_seek(iov, &offset);
  for (; len > 0; offset = 0, ++iov) {
    u32 copy = iov->iov_len - static_cast<u32>(offset);
    if (copy > static_cast<u32>(len)) copy = static_cast<u32>(len);
    if (copy_from_user(kdata, iov->iov_base + static_cast<u32>(offset), copy)) return -EFAULT;
    kdata += copy;
    len -= static_cast<int>(copy);
  }
  return 0;
}

int csum_partial_copy_fromiovecend(u8* kdata, const iovec* iov, int offset, int len, u32* csump) {
  // The bytes are gathered first and summed as one block: a segment ending
  // inside a 16-bit word then needs no special care, and the running sum
  // changes only when every byte arrived.
  int err = memcpy_fromiovecend(kdata, iov, offset, len);
  if (err) return err;
  *csump = csum_partial(kdata, len, *csump);
  return 0;
}

}  // namespace zelvo
