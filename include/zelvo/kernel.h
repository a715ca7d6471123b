// Formatted printing into buffers.
#pragma once

#include <stdarg.h>

#include <zelvo/types.h>

namespace zelvo {

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace zelvo
