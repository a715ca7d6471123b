// Compiles with the kernel's flags: the control for includes_stdio.cpp.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <zelvo/string.h>
