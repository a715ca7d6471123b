// The compiler turns structure copies and clears into calls to memcpy,
// memset and memmove by their C names; the image has no C library, so these
// forward to the kernel's own routines.
#include <zelvo/string.h>

extern "C" {

void* memcpy(void* dst, const void* src, zelvo::size_t n) { return zelvo::memcpy(dst, src, n); }
void* memmove(void* dst, const void* src, zelvo::size_t n) { return zelvo::memmove(dst, src, n); }
void* memset(void* dst, int c, zelvo::size_t n) { return zelvo::memset(dst, c, n); }
int memcmp(const void* a, const void* b, zelvo::size_t n) { return zelvo::memcmp(a, b, n); }
}
