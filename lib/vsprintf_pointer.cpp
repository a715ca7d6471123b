// The %p conversions: plain pointers and the extensions selected by the
// letters after the p. Each extension renders into a stack buffer of its own
// and, unless it is numeric, prints that text through string() so that the
// caller's width, precision and alignment apply to all of it.
#include <zelvo/capability.h>
#include <zelvo/ctype.h>
#include <zelvo/ioport.h>
#include <zelvo/kallsyms.h>
#include <zelvo/kernel.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

#include "vsprintf_internal.h"

namespace zelvo {

int kptr_restrict;

namespace printf_engine {

namespace {

constexpr s16 default_pointer_width = 8;  // 32-bit kernel addresses
constexpr s16 special_pointer_width = 10;
constexpr u64 near_null_limit = 16;       // ZERO_SIZE_PTR and below

unsigned long address_of(const void* p) { return static_cast<unsigned long>(pointer_value(p)); }

void plain_pointer(printbuf& out, u64 value, conversion_spec spec) {
  spec.flags |= SMALL;
  if (spec.field_width == -1) {
    spec.field_width = (spec.flags & SPECIAL) ? special_pointer_width : default_pointer_width;
    spec.flags |= ZEROPAD;
  }
  spec.base = 16;
  number(out, value, spec);
}

void symbol_string(printbuf& out, const void* ptr, conversion_spec spec, char ext) {
  char sym[KSYM_SYMBOL_LEN];
  unsigned long address = address_of(ptr);
  if (ext == 'B') sprint_backtrace(sym, address);
  else if (ext == 'S' || ext == 'F') sprint_symbol(sym, address);
  else sprint_symbol_no_offset(sym, address);
  string(out, sym, spec);
}

// Appends into a fixed scratch text; stops at its end.
struct scratch {
  char* p;
  char* end;

  void add(const char* s, conversion_spec spec) {
    printbuf b{p, static_cast<size_t>(end - p), 0};
    string(b, s, spec);
    advance(b);
  }
  void add_number(u64 v, conversion_spec spec) {
    printbuf b{p, static_cast<size_t>(end - p), 0};
    number(b, v, spec);
    advance(b);
  }
  void advance(const printbuf& b) { p += b.pos < b.size ? b.pos : b.size; }
};

void resource_string(printbuf& out, const resource* res, conversion_spec spec, bool raw) {
  constexpr conversion_spec io_spec{0, SPECIAL | SMALL | ZEROPAD, 16, NO_QUALIFIER, 6, -1};
  constexpr conversion_spec mem_spec{0, SPECIAL | SMALL | ZEROPAD, 16, NO_QUALIFIER, 10, -1};
  constexpr conversion_spec bus_spec{0, SMALL | ZEROPAD, 16, NO_QUALIFIER, 2, -1};
  constexpr conversion_spec dec_spec{0, 0, 10, NO_QUALIFIER, -1, -1};
  constexpr conversion_spec str_spec{0, LEFT, 10, NO_QUALIFIER, -1, 10};
  constexpr conversion_spec flag_spec{0, SPECIAL | SMALL, 16, NO_QUALIFIER, -1, -1};

  char text[59];  // "[mem 0x........-0x........ 64bit pref window disabled]"
  scratch sc{text, text + sizeof(text) - 1};
  const conversion_spec* numbers;
  bool decode = !raw;

  *sc.p++ = '[';
  if (res->flags & IORESOURCE_IO) {
    sc.add("io  ", str_spec);
    numbers = &io_spec;
  } else if (res->flags & IORESOURCE_MEM) {
    sc.add("mem ", str_spec);
    numbers = &mem_spec;
  } else if (res->flags & IORESOURCE_IRQ) {
    sc.add("irq ", str_spec);
    numbers = &dec_spec;
  } else if (res->flags & IORESOURCE_DMA) {
    sc.add("dma ", str_spec);
    numbers = &dec_spec;
  } else if (res->flags & IORESOURCE_BUS) {
    sc.add("bus ", str_spec);
    numbers = &bus_spec;
  } else {
    sc.add("??? ", str_spec);
    numbers = &mem_spec;
    decode = false;
  }
  sc.add_number(res->start, *numbers);
  if (res->start != res->end) {
    if (sc.p < sc.end) *sc.p++ = '-';
    sc.add_number(res->end, *numbers);
  }
  if (decode) {
    if (res->flags & IORESOURCE_MEM_64) sc.add(" 64bit", str_spec);
    if (res->flags & IORESOURCE_PREFETCH) sc.add(" pref", str_spec);
    if (res->flags & IORESOURCE_WINDOW) sc.add(" window", str_spec);
    if (res->flags & IORESOURCE_DISABLED) sc.add(" disabled", str_spec);
  } else {
    sc.add(" flags ", str_spec);
    sc.add_number(res->flags, flag_spec);
  }
  if (sc.p < sc.end) *sc.p++ = ']';
  *sc.p = 0;
  string(out, text, spec);
}

void hex_string(printbuf& out, const u8* addr, conversion_spec spec, char ext) {
  if (spec.field_width == 0) return;
  if (pointer_value(addr) <= near_null_limit) {
    string(out, nullptr, spec);
    return;
  }
  int len = spec.field_width > 0 ? min<int>(spec.field_width, 64) : 1;
  char separator;
  switch (ext) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
  }
  // Only whole digit pairs are written, and nothing is counted beyond the
  // space there is.
  for (int i = 0; i < len && out.pos + 1 < out.size; ++i) {
    out.put(hex_asc_hi(addr[i]));
    out.put(hex_asc_lo(addr[i]));
    if (out.pos < out.size && separator && i != len - 1) out.put(separator);
  }
}

void mac_address_string(printbuf& out, const u8* addr, conversion_spec spec, const char* fmt) {
  char text[sizeof("xx:xx:xx:xx:xx:xx")];
  char* p = text;
  char separator = ':';
  bool reversed = false;
  if (fmt[1] == 'F') separator = '-';
  else if (fmt[1] == 'R') reversed = true;
  for (int i = 0; i < 6; ++i) {
    p = hex_byte_pack(p, addr[reversed ? 5 - i : i]);
    if (fmt[0] == 'M' && i != 5) *p++ = separator;
  }
  *p = 0;
  string(out, text, spec);
}

// Dotted IPv4 text of four bytes; fmt is "I4", "i4" with an optional order
// letter after it.
char* ip4_string(char* p, const u8* addr, const char* fmt) {
  int index = 0, step = 1;
  if (fmt[2] == 'h' || fmt[2] == 'l') {  // host order of this little-endian CPU
    index = 3;
    step = -1;
  }
  bool leading_zeros = fmt[0] == 'i';
  for (int i = 0; i < 4; ++i, index += step) {
    char digits[3];
    int n = static_cast<int>(put_dec_trunc8(digits, addr[index]) - digits);
    if (leading_zeros) {
      if (n < 3) *p++ = '0';
      if (n < 2) *p++ = '0';
    }
    while (n) *p++ = digits[--n];
    if (i < 3) *p++ = '.';
  }
  *p = 0;
  return p;
}

char* ip6_string(char* p, const u8* addr, const char* fmt) {
  for (int i = 0; i < 8; ++i) {
    p = hex_byte_pack(p, addr[2 * i]);
    p = hex_byte_pack(p, addr[2 * i + 1]);
    if (fmt[0] == 'I' && i != 7) *p++ = ':';
  }
  *p = 0;
  return p;
}

bool ipv6_v4mapped(const u8* a) {
  for (int i = 0; i < 10; ++i)
    if (a[i]) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

bool ipv6_isatap(const u8* a) { return (a[8] | 0x02) == 0x02 && a[9] == 0 && a[10] == 0x5e && a[11] == 0xfe; }

// A 16-bit word in hex without leading zeros.
char* put_hex_word(char* p, u16 word) {
  u8 hi = static_cast<u8>(word >> 8), lo = static_cast<u8>(word);
  if (hi) {
    if (hi > 0x0f) p = hex_byte_pack(p, hi);
    else *p++ = hex_asc_lo(hi);
    return hex_byte_pack(p, lo);
  }
  if (lo > 0x0f) return hex_byte_pack(p, lo);
  *p++ = hex_asc_lo(lo);
  return p;
}

char* ip6_compressed_string(char* p, const u8* addr) {
  bool use_ipv4 = ipv6_v4mapped(addr) || ipv6_isatap(addr);
  int range = use_ipv4 ? 6 : 8;
  u16 words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<u16>(addr[2 * i] << 8 | addr[2 * i + 1]);

  // The first longest run of zero words; a single zero is not compressed.
  int longest = 1, colonpos = -1;
  for (int i = 0; i < range; ++i) {
    int run = 0;
    while (i + run < range && !words[i + run]) ++run;
    if (run > longest) {
      longest = run;
      colonpos = i;
    }
  }

  bool needcolon = false;
  for (int i = 0; i < range; ++i) {
    if (i == colonpos) {
      if (needcolon || i == 0) *p++ = ':';
      *p++ = ':';
      needcolon = false;
      i += longest - 1;
      continue;
    }
    if (needcolon) *p++ = ':';
    p = put_hex_word(p, words[i]);
    needcolon = true;
  }
  if (use_ipv4) {
    if (needcolon) *p++ = ':';
    p = ip4_string(p, addr + 12, "I4");
  }
  *p = 0;
  return p;
}

void ip6_addr_string(printbuf& out, const u8* addr, conversion_spec spec, const char* fmt) {
  char text[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
  if (fmt[0] == 'I' && fmt[2] == 'c') ip6_compressed_string(text, addr);
  else ip6_string(text, addr, fmt);
  string(out, text, spec);
}

void ip4_addr_string(printbuf& out, const u8* addr, conversion_spec spec, const char* fmt) {
  char text[sizeof("255.255.255.255")];
  ip4_string(text, addr, fmt);
  string(out, text, spec);
}

void uuid_string(printbuf& out, const u8* addr, conversion_spec spec, const char* fmt) {
  static const u8 stored_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static const u8 le_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  char text[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
  const u8* index = stored_order;
  bool upper = false;
  switch (fmt[1]) {
    case 'L': upper = true; [[fallthrough]];
    case 'l': index = le_order; break;
    case 'B': upper = true; break;
    default: break;
  }
  char* p = text;
  for (int i = 0; i < 16; ++i) {
    p = hex_byte_pack(p, addr[index[i]]);
    if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
  }
  *p = 0;
  if (upper)
    for (p = text; *p; ++p) *p = static_cast<char>(toupper(*p));
  string(out, text, spec);
}

void restricted_pointer(printbuf& out, const void* ptr, conversion_spec spec) {
  if (kptr_restrict && in_irq_serving_context()) {
    if (spec.field_width == -1) spec.field_width = default_pointer_width;
    string(out, "pK-error", spec);
    return;
  }
  u64 value = pointer_value(ptr);
  if (!ptr) value = 0;
  if (kptr_restrict >= 2 || (kptr_restrict == 1 && !has_capability_noaudit(get_current(), CAP_SYSLOG))) value = 0;
  plain_pointer(out, value, spec);
}

void nested(printbuf& out, const nested_format* vf) {
  va_list va;
  va_copy(va, *vf->va);
  int n = vsnprintf(out.here(), out.room(), vf->fmt, va);
  va_end(va);
  out.pos += static_cast<size_t>(n);
}

void feature_mask(printbuf& out, const u64* features, conversion_spec spec) {
  spec.flags |= SPECIAL | SMALL | ZEROPAD;
  if (spec.field_width == -1) spec.field_width = 2 + 2 * sizeof(u64);
  spec.base = 16;
  number(out, *features, spec);
}

// Physical addresses are 32 bits on this board.
void phys_address(printbuf& out, const u32* addr, conversion_spec spec) {
  spec.flags |= SPECIAL | SMALL | ZEROPAD;
  spec.field_width = 2 + 2 * sizeof(u32);
  spec.base = 16;
  number(out, *addr, spec);
}

}  // namespace

void pointer(printbuf& out, const char* fmt, const void* ptr, conversion_spec spec) {
  auto* bytes = static_cast<const u8*>(ptr);
  bool width_zero_hex = fmt[0] == 'h' && spec.field_width == 0;
  if (!ptr && fmt[0] != 'K' && !width_zero_hex) {
    if (spec.field_width == -1) spec.field_width = default_pointer_width;
    string(out, "(null)", spec);
    return;
  }

  switch (fmt[0]) {
    case 'F':
    case 'f':
    case 'S':
    case 's':
    case 'B': symbol_string(out, ptr, spec, fmt[0]); return;
    case 'R':
    case 'r': resource_string(out, static_cast<const resource*>(ptr), spec, fmt[0] == 'r'); return;
    case 'M':
    case 'm': mac_address_string(out, bytes, spec, fmt); return;
    case 'I':
    case 'i':
      if (fmt[1] == '6') {
        ip6_addr_string(out, bytes, spec, fmt);
        return;
      }
      if (fmt[1] == '4') {
        ip4_addr_string(out, bytes, spec, fmt);
        return;
      }
      break;
    case 'U': uuid_string(out, bytes, spec, fmt); return;
    case 'V': nested(out, static_cast<const nested_format*>(ptr)); return;
    case 'K': restricted_pointer(out, ptr, spec); return;
    case 'N':
      if (fmt[1] == 'F') {
        feature_mask(out, static_cast<const u64*>(ptr), spec);
        return;
      }
      break;
    case 'a': phys_address(out, static_cast<const u32*>(ptr), spec); return;
    case 'h': hex_string(out, bytes, spec, fmt[1]); return;
    default: break;
  }
  plain_pointer(out, pointer_value(ptr), spec);
}

}  // namespace printf_engine

}  // namespace zelvo
