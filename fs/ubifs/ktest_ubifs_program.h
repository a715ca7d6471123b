// Test helper of the UBIFS program tests: installs a MIPS program of
// user/programs into the root of the calling task.
#pragma once

#include <zelvo/file.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_user.h"

namespace zelvo::ktest {

// Copies user/programs/<name>.c to path under the current root.
inline bool install_program(const char* name, const char* path) {
  const u8* bytes = nullptr;
  u32 size = 0;
  if (!find_user_image(name, &bytes, &size)) return false;
  auto* copy = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  if (!copy) return false;
  memcpy(copy, bytes, size);
  file* f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  bool ok = !IS_ERR(f);
  if (ok) {
    s64 pos = 0;
    ok = __kernel_write(f, copy, size, &pos) == static_cast<ssize_t>(size);
    __fput_sync(f);
  }
  kfree(copy);
  return ok;
}

}  // namespace zelvo::ktest
