/* The small runtime of the test programs: output and exit through the
 * system calls, and the memory and string functions the compiler may call. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The one platform call: writes len bytes to standard output. */
void rt_write(const char* s, unsigned len);
void rt_exit(int status) __attribute__((noreturn));

/* Any system call by its number (sysnum.h): the result, or the negated
 * error number when the call failed. */
long rt_syscall(long nr, long a, long b, long c, long d, long e, long f);

/* The pipe call, whose two descriptors come back in two registers: the
 * read end in fds[0], the write end in fds[1]; 0 or the negated error. */
int rt_pipe(int fds[2]);

void rt_puts(const char* s);
void rt_putu(unsigned long long v);
void rt_puti(long long v);
void rt_putx(unsigned v);
void rt_nl(void);

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);

#ifdef __cplusplus
}
#endif
