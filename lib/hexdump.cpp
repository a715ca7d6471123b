// Hexadecimal digits, hex strings and hex-dump lines.
#include <zelvo/ctype.h>
#include <zelvo/hexdump.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace zelvo {

const char hex_asc[] = "0123456789abcdef";

int hex_to_bin(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  u8 lower = tolower(ch);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

int hex2bin(u8* dst, const char* src, size_t count) {
  while (count--) {
    int hi = hex_to_bin(*src++);
    if (hi < 0) return -1;  // also at the terminator: nothing is read past it
    int lo = hex_to_bin(*src++);
    if (lo < 0) return -1;
    *dst++ = static_cast<u8>(hi << 4 | lo);
  }
  return 0;
}

namespace {

constexpr size_t max_row = 32;
// 32 bytes in hex with separators, two blanks, 32 ASCII characters, terminator.
constexpr size_t dump_line_size = max_row * 3 + 2 + max_row + 1;

// Groups of 2, 4 or 8 bytes, read as native integers; returns the ASCII
// column.
size_t dump_groups(const u8* data, size_t len, int groupsize, char* linebuf, size_t linebuflen, size_t& lx) {
  size_t ngroups = len / static_cast<size_t>(groupsize);
  for (size_t j = 0; j < ngroups; ++j) {
    const char* sep = j ? " " : "";
    const u8* at = data + j * static_cast<size_t>(groupsize);
    size_t room = linebuflen - lx;
    if (groupsize == 8) {
      u64 v;
      memcpy(&v, at, sizeof(v));
      lx += static_cast<size_t>(scnprintf(linebuf + lx, room, "%s%16.16llx", sep, static_cast<unsigned long long>(v)));
    } else if (groupsize == 4) {
      u32 v;
      memcpy(&v, at, sizeof(v));
      lx += static_cast<size_t>(scnprintf(linebuf + lx, room, "%s%8.8x", sep, v));
    } else {
      u16 v;
      memcpy(&v, at, sizeof(v));
      lx += static_cast<size_t>(scnprintf(linebuf + lx, room, "%s%4.4x", sep, v));
    }
  }
  return (2 * static_cast<size_t>(groupsize) + 1) * ngroups + 2;
}

// Single bytes: two digits and a blank each while three characters fit;
// the last blank is dropped. The ASCII column lines up with full rows.
size_t dump_bytes(const u8* data, size_t len, int rowsize, char* linebuf, size_t linebuflen, size_t& lx) {
  size_t j = 0;
  for (; j < len && lx + 3 <= linebuflen; ++j) {
    linebuf[lx++] = hex_asc_hi(data[j]);
    linebuf[lx++] = hex_asc_lo(data[j]);
    linebuf[lx++] = ' ';
  }
  if (j) --lx;
  return 3 * static_cast<size_t>(rowsize) + 2;
}

}  // namespace

void hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                        size_t linebuflen, bool ascii) {
  auto* data = static_cast<const u8*>(buf);
  if (!linebuflen) return;
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  size_t lx = 0;
  if (!len) {
    linebuf[0] = 0;
    return;
  }
  if (len > static_cast<size_t>(rowsize)) len = static_cast<size_t>(rowsize);
  if (groupsize != 2 && groupsize != 4 && groupsize != 8) groupsize = 1;
  if (len % static_cast<size_t>(groupsize)) groupsize = 1;

  size_t ascii_column = groupsize == 1 ? dump_bytes(data, len, rowsize, linebuf, linebuflen, lx)
                                       : dump_groups(data, len, groupsize, linebuf, linebuflen, lx);
  if (ascii) {
    while (lx < linebuflen - 1 && lx < ascii_column - 1) linebuf[lx++] = ' ';
    for (size_t j = 0; j < len && lx + 2 < linebuflen; ++j) {
      u8 ch = data[j];
      linebuf[lx++] = isascii(ch) && isprint(ch) ? static_cast<char>(ch) : '.';
    }
  }
  linebuf[lx < linebuflen ? lx : linebuflen - 1] = 0;
}

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
                    const void* buf, size_t len, bool ascii) {
  auto* data = static_cast<const u8*>(buf);
  char linebuf[dump_line_size];
  if (rowsize != 16 && rowsize != 32) rowsize = 16;
  size_t row = static_cast<size_t>(rowsize);
  for (size_t i = 0; i < len; i += row) {
    size_t linelen = len - i < row ? len - i : row;
    hex_dump_to_buffer(data + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
    switch (prefix_type) {
      case DUMP_PREFIX_ADDRESS: printk("%s%s%p: %s\n", level, prefix_str, data + i, linebuf); break;
      case DUMP_PREFIX_OFFSET: printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned>(i), linebuf); break;
      default: printk("%s%s%s\n", level, prefix_str, linebuf); break;
    }
  }
}

void print_hex_dump_bytes(const char* prefix_str, int prefix_type, const void* buf, size_t len) {
  print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}

}  // namespace zelvo
