/* A second thread of the calling process: clone with the address space,
 * descriptors, handlers and thread group shared, on a stack of its own,
 * running fn and then exiting that thread alone. The thread's id, or the
 * negated error. */
#pragma once

#include <sysnum.h>

static inline long rt_thread_start(void (*fn)(void), void* stack_top) {
  register long v0 __asm__("$2") = SYS_clone;
  register long a0 __asm__("$4") = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000; /* VM FS FILES SIGHAND THREAD */
  register long a1 __asm__("$5") = (long)stack_top;
  register long a2 __asm__("$6") = 0;
  register long a3 __asm__("$7") = 0;
  register void (*t9)(void) __asm__("$25") = fn;
  __asm__ volatile(
      "syscall\n"
      "bnez $7, 1f\n"
      "bnez $2, 1f\n"
      "jalr $25\n"
      "li $2, 4001\n"
      "li $4, 0\n"
      "syscall\n"
      "1:\n"
      : "+r"(v0), "+r"(a3)
      : "r"(a0), "r"(a1), "r"(a2), "r"(t9)
      : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$31", "memory");
  return a3 ? -v0 : v0;
}
