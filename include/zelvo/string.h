// Byte-string and memory functions of the kernel.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
char* strcat(char* dst, const char* src);
char* strncat(char* dst, const char* src, size_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strnchr(const char* s, size_t count, int c);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* s, const char* set);
char* strsep(char** cursor, const char* delims);
char* strstr(const char* s, const char* pat);
char* strnstr(const char* s, const char* pat, size_t len);
char* skip_spaces(const char* s);

size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
char* strim(char* s);
bool sysfs_streq(const char* a, const char* b);
int strtobool(const char* s, bool* result);
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t n);
int strnicmp(const char* a, const char* b, size_t n);

int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
void* memscan(void* s, int c, size_t n);
void* memchr_inv(const void* s, int c, size_t n);

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void __rmemcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
size_t __bzero(void* dst, u32 pattern, size_t n);

}  // namespace zelvo
