// /proc/crypto as the crypto tests read it.
#pragma once

#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../fs/proc/ktest_proc.h"

namespace zelvo::ktest {

// The whole text of /proc/crypto in a block of size bytes from kzalloc (the
// caller frees it), or none when the file cannot be read.
inline char* read_proc_crypto(unsigned int size) {
  proc_dir_entry* de = nullptr;
  for (proc_dir_entry* p = proc_root.subdir; p; p = p->next)
    if (!strcmp(p->name, "crypto")) de = p;
  if (!de) return nullptr;
  auto* text = static_cast<char*>(kzalloc(size, GFP_KERNEL));
  ssize_t n = -1;
  {
    proc_open_file f(de);
    if (!f.open_result) n = f.read(text, size - 1);
  }
  if (n <= 0) {
    kfree(text);
    return nullptr;
  }
  text[n] = '\0';
  return text;
}

}  // namespace zelvo::ktest
