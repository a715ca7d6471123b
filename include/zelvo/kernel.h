// Formatted printing and scanning, number parsing and the small text
// helpers every subsystem uses.
#pragma once

#include <stdarg.h>

#include <zelvo/gfp.h>
#include <zelvo/types.h>

namespace zelvo {

// ---- Formatted printing ----------------------------------------------------

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vsprintf(char* buf, const char* fmt, va_list args);
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
char* kvasprintf(gfp_t gfp, const char* fmt, va_list args);
char* kasprintf(gfp_t gfp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Decimal digits of num into buf without terminator; the digit count, or 0
// (nothing written) when they do not fit in size bytes.
int num_to_str(char* buf, int size, unsigned long long num);

// A format and its arguments, printed in place by %pV.
struct nested_format {
  const char* fmt;
  va_list* va;
};

// How much %pK reveals: 0 everything, 1 only to holders of the log-reading
// capability, 2 nothing.
extern int kptr_restrict;

// ---- Formatted scanning and number parsing ---------------------------------

int vsscanf(const char* input, const char* fmt, va_list args);
int sscanf(const char* input, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));

unsigned long long simple_strtoull(const char* s, char** end, unsigned base);
unsigned long simple_strtoul(const char* s, char** end, unsigned base);
long simple_strtol(const char* s, char** end, unsigned base);
long long simple_strtoll(const char* s, char** end, unsigned base);

int kstrtoull(const char* s, unsigned base, unsigned long long* result);
int kstrtoll(const char* s, unsigned base, long long* result);
int _kstrtoul(const char* s, unsigned base, unsigned long* result);
int _kstrtol(const char* s, unsigned base, long* result);
int kstrtouint(const char* s, unsigned base, unsigned* result);
int kstrtoint(const char* s, unsigned base, int* result);
int kstrtou16(const char* s, unsigned base, u16* result);
int kstrtos16(const char* s, unsigned base, s16* result);
int kstrtou8(const char* s, unsigned base, u8* result);
int kstrtos8(const char* s, unsigned base, s8* result);

// The ranges of unsigned long and long are those of the build: 32 bits on
// the board.
inline int kstrtoul(const char* s, unsigned base, unsigned long* result) { return _kstrtoul(s, base, result); }
inline int kstrtol(const char* s, unsigned base, long* result) { return _kstrtol(s, base, result); }

// ---- Option and argument parsing -------------------------------------------

int get_option(char** cursor, int* value);
char* get_options(const char* str, int nints, int* ints);
unsigned long long memparse(const char* s, char** end);

char** argv_split(gfp_t gfp, const char* str, int* argcp);
void argv_free(char** argv);

// ---- Hexadecimal digits ----------------------------------------------------

extern const char hex_asc[];

inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }

// Writes the two lower-case digits of a byte, high nibble first; returns the
// position after them.
inline char* hex_byte_pack(char* p, u8 byte) {
  *p++ = hex_asc_hi(byte);
  *p++ = hex_asc_lo(byte);
  return p;
}

int hex_to_bin(char ch);
int hex2bin(u8* dst, const char* src, size_t count);

}  // namespace zelvo
