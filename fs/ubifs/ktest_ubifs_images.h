// Test support: the UBIFS test images embedded by tools/ubifs (a UBI image
// of a mkfs.ubifs file system per compressor, and the ustar archive of the
// directory they were made from), and a walk over that archive.
#pragma once

#include <zelvo/string.h>
#include <zelvo/types.h>

namespace zelvo::ktest {

// "lzo", "zlib", "none", "favor_lzo" (UBI images) or "staging.tar".
bool find_ubifs_image(const char* name, const u8** bytes, u32* size);

// One member of a ustar archive.
struct tar_member {
  char name[256];  // without the leading "./"
  char type;       // '0' file, '2' symbolic link, '5' directory, '6' FIFO
  u32 mode;
  u32 size;
  const u8* data;
  char link[101];
};

// Calls fn(member) for every member but the archive's root; stops at the
// first non-zero result and returns it, or returns 0 (-1 for a malformed
// archive).
template <typename Fn> int for_each_tar_member(const u8* tar, u32 size, Fn fn) {
  auto octal = [](const u8* p, int n) {
    u32 v = 0;
    for (int i = 0; i < n && p[i] >= '0' && p[i] <= '7'; i++) v = v * 8 + (p[i] - '0');
    return v;
  };
  for (u32 off = 0; off + 512 <= size;) {
    const u8* h = tar + off;
    if (!h[0]) return 0;
    if (memcmp(h + 257, "ustar", 5)) return -1;
    tar_member m = {};
    char prefix[156] = {}, name[101] = {};
    memcpy(prefix, h + 345, 155);
    memcpy(name, h + 0, 100);
    char full[256] = {};
    if (prefix[0]) {
      strlcpy(full, prefix, sizeof(full));
      strlcat(full, "/", sizeof(full));
    }
    strlcat(full, name, sizeof(full));
    const char* n = full;
    if (n[0] == '.' && n[1] == '/') n += 2;
    strlcpy(m.name, n, sizeof(m.name));
    size_t len = strlen(m.name);
    if (len && m.name[len - 1] == '/') m.name[len - 1] = 0;
    m.type = static_cast<char>(h[156]);
    m.mode = octal(h + 100, 8);
    m.size = octal(h + 124, 12);
    m.data = h + 512;
    memcpy(m.link, h + 157, 100);
    off += 512 + (m.size + 511) / 512 * 512;
    if (off > size) return -1;
    if (!m.name[0] || !strcmp(m.name, ".")) continue;
    int r = fn(m);
    if (r) return r;
  }
  return 0;
}

}  // namespace zelvo::ktest
