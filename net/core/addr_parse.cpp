// Parsers of IPv4, IPv6 and hardware addresses written as text, for option
// strings, procfs writes and configuration messages.
#include <zelvo/net/addr_parse.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// What a character of the text is to the IP parsers.
enum char_class : u32 {
  CH_END = 1u << 16,    // the delimiter, a NUL, the end of the length, or a stray one
  CH_COLON = 1u << 17,
  CH_DOT = 1u << 18,
  CH_XDIGIT = 1u << 19,  // the low 4 bits hold the value
  CH_DIGIT = 1u << 20,   // with CH_XDIGIT
  CH_INVALID = 0,
};

// Reads the text one character at a time within its length.
struct text_cursor {
  const char* s;
  int left;
  int delim;

  u32 classify() const {
    if (left <= 0) return CH_END;
    char c = *s;
    if (c == '\0' || (delim != -1 && c == static_cast<char>(delim))) return CH_END;
    if (c == ':') return CH_COLON;
    if (c == '.') return CH_DOT;
    int v = hex_to_bin(c);
    if (v >= 0) return CH_XDIGIT | (v < 10 ? CH_DIGIT : 0) | static_cast<u32>(v);
    return delim == -1 ? CH_END : CH_INVALID;
  }
  void step() {
    ++s;
    --left;
  }
};

int text_length(const char* src, int srclen) { return srclen < 0 ? static_cast<int>(strlen(src)) : srclen; }

// Four dotted parts into out; 1 or 0, the cursor left where it stopped.
int parse_ipv4(text_cursor& t, u8 out[4]) {
  int parts = 0, digits = 0;
  u32 value = 0;
  for (;; t.step()) {
    u32 c = t.classify();
    if (c & CH_DIGIT) {
      value = value * 10 + (c & 0xF);
      if (value > 255) return 0;
      ++digits;
      continue;
    }
    if (!(c & (CH_DOT | CH_COLON | CH_END)) || digits == 0) return 0;
    out[parts++] = static_cast<u8>(value);
    value = 0;
    digits = 0;
    if (c & CH_DOT) {
      if (parts == 4) return 0;
      continue;
    }
    return parts == 4;
  }
}

// What the IPv6 parser accepts next.
enum v6_allow : u32 {
  A_XDIGIT = 1,
  A_COLON = 2,          // a colon after a group
  A_SECOND_COLON = 4,   // the colon that makes "::"
  A_END = 8,
  A_DOT = 16,
};

struct ipv6_parse {
  u8 buf[16] = {};
  int out = 0;   // bytes stored
  int gap = -1;  // where "::" stands, or -1
  u32 group = 0;
  int digits = 0;
  const char* group_start = nullptr;

  void store_group() {
    buf[out++] = static_cast<u8>(group >> 8);
    buf[out++] = static_cast<u8>(group);
    group = 0;
    digits = 0;
  }
  // What may follow a hex digit of the current group.
  u32 after_digit() const {
    u32 allow = 0;
    bool fills = out + 2 == 16;
    if (digits < 4) allow |= A_XDIGIT;
    if (!fills) allow |= A_COLON;
    if (gap >= 0 || fills) allow |= A_END;
    if ((gap >= 0 && out < 12) || out == 12) allow |= A_DOT;
    return allow;
  }
  // A double colon may follow the group: none yet and room for a zero group.
  bool may_open_gap() const { return gap < 0 && 16 - (out + 2) > 2; }
  void finish(u8* dst) const {
    if (gap < 0) {
      memcpy(dst, buf, 16);
      return;
    }
    int tail = out - gap;
    u8 res[16] = {};
    memcpy(res, buf, static_cast<size_t>(gap));
    memcpy(res + 16 - tail, buf + gap, static_cast<size_t>(tail));
    memcpy(dst, res, 16);
  }
};

}  // namespace

int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end) {
  text_cursor t{src, text_length(src, srclen), delim};
  u8 addr[4];
  int ok = parse_ipv4(t, addr);
  if (ok) memcpy(dst, addr, 4);
  if (end) *end = t.s;
  return ok;
}

int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end) {
  text_cursor t{src, text_length(src, srclen), delim};
  ipv6_parse p;
  u32 allow = A_XDIGIT | A_COLON;
  bool leading = true;  // before any group: a colon can only open "::"
  int ok = 0;
  for (;; t.step()) {
    u32 c = t.classify();
    if (c & CH_XDIGIT) {
      if (!(allow & A_XDIGIT)) break;
      if (p.digits == 0) p.group_start = t.s;
      p.group = p.group << 4 | (c & 0xF);
      ++p.digits;
      leading = false;
      allow = p.after_digit();
      continue;
    }
    if (c & CH_COLON) {
      if (leading) {
        if (!(allow & A_COLON)) break;
        leading = false;
        allow = A_SECOND_COLON;
        continue;
      }
      if (allow & A_SECOND_COLON) {
        p.gap = p.out;
        allow = A_XDIGIT | A_END;
        continue;
      }
      if (!(allow & A_COLON)) break;
      bool gap_next = p.may_open_gap();
      p.store_group();
      allow = A_XDIGIT | (gap_next ? A_SECOND_COLON : 0);
      continue;
    }
    if (c & CH_DOT) {
      if (!(allow & A_DOT)) break;
      text_cursor tail{p.group_start, t.left + static_cast<int>(t.s - p.group_start), delim};
      u8 v4[4];
      ok = parse_ipv4(tail, v4);
      t = tail;
      if (ok) {
        memcpy(p.buf + p.out, v4, 4);
        p.out += 4;
        p.finish(dst);
      }
      break;
    }
    if (c & CH_END) {
      if (!(allow & A_END)) break;
      if (p.digits) p.store_group();
      p.finish(dst);
      ok = 1;
      break;
    }
    break;
  }
  if (end) *end = t.s;
  return ok;
}

int mac_pton(const char* s, u8* mac) {
  if (strnlen(s, 17) < 17) return 0;
  u8 out[6];
  for (int i = 0; i < 6; ++i) {
    const char* p = s + 3 * i;
    int hi = hex_to_bin(p[0]), lo = hex_to_bin(p[1]);
    if (hi < 0 || lo < 0 || (i < 5 && p[2] != ':')) return 0;
    out[i] = static_cast<u8>(hi << 4 | lo);
  }
  memcpy(mac, out, 6);
  return 1;
}

}  // namespace zelvo
