// The cacheflush system call: lets a program that wrote code make it
// visible to its instruction fetches (or push data out for a device).
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>

namespace zelvo {

s32 sys_cacheflush(u32 addr, u32 bytes, u32 cache) {
  if (!bytes) return 0;
  // The length is checked too, so that a range wrapping past the top of
  // the address space is refused.
  if ((addr | bytes | (addr + bytes)) & get_fs()) return -EFAULT;
  return srvt_cacheflush(addr, bytes, cache);
}

}  // namespace zelvo
