// The context switch on the board: s0-s8, the stack pointer and the return
// address go to prev's thread record and come back from next's; gp becomes
// next's thread information; this CPU's kernelsp word points to next's
// stack; Status comes from next except for the interrupt mask and IE.
#include <zelvo/sched.h>

#include <asm/cpu.h>
#include <asm/switch_to.h>

namespace zelvo {

#define THREAD_OFF(field) (__builtin_offsetof(task_struct, thread) + __builtin_offsetof(thread_struct, field))

task_struct* resume(task_struct* prev, task_struct* next, thread_info* next_ti, int prev_used_fpu) {
  // This board's CPU has no FPU, so prev never owns one.
  (void)prev_used_fpu;
  register task_struct* a0 asm("$4") = prev;
  register task_struct* a1 asm("$5") = next;
  register thread_info* a2 asm("$6") = next_ti;
  register task_struct* v0 asm("$2");
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t.set noat\n\t"
      "mfc0 $8, $12\n\t"
      "sw $8, %[st]($4)\n\t"
      "sw $16, %[r16]($4)\n\tsw $17, %[r17]($4)\n\tsw $18, %[r18]($4)\n\tsw $19, %[r19]($4)\n\t"
      "sw $20, %[r20]($4)\n\tsw $21, %[r21]($4)\n\tsw $22, %[r22]($4)\n\tsw $23, %[r23]($4)\n\t"
      "sw $29, %[r29]($4)\n\tsw $30, %[r30]($4)\n\t"
      "lui $9, %%hi(1f)\n\taddiu $9, $9, %%lo(1f)\n\tsw $9, %[r31]($4)\n\t"
      "move $28, $6\n\t"
      "lw $16, %[r16]($5)\n\tlw $17, %[r17]($5)\n\tlw $18, %[r18]($5)\n\tlw $19, %[r19]($5)\n\t"
      "lw $20, %[r20]($5)\n\tlw $21, %[r21]($5)\n\tlw $22, %[r22]($5)\n\tlw $23, %[r23]($5)\n\t"
      "lw $29, %[r29]($5)\n\tlw $30, %[r30]($5)\n\tlw $31, %[r31]($5)\n\t"
      // kernelsp[cpu] = next_ti + THREAD_SIZE - 32; Context >> 23 is 4 x cpu.
      "mfc0 $9, $4\n\tsrl $9, $9, 23\n\t"
      "lui $10, %%hi(kernelsp)\n\taddiu $10, $10, %%lo(kernelsp)\n\taddu $10, $10, $9\n\t"
      "addiu $11, $28, %[ksp]\n\tsw $11, 0($10)\n\t"
      "lw $9, %[st]($5)\n\t"
      "ori $10, $0, 0xff01\n\t"
      "and $8, $8, $10\n\t"
      "nor $10, $10, $0\n\t"
      "and $9, $9, $10\n\t"
      "or $9, $9, $8\n\t"
      "mtc0 $9, $12\n\t"
      "sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3\n\t"
      "move $2, $4\n\t"
      "jr $31\n\t"
      "nop\n"
      "1:\n\t"
      ".set pop"
      : "=r"(v0), "+r"(a0), "+r"(a1), "+r"(a2)
      : [st] "i"(THREAD_OFF(cp0_status)), [r16] "i"(THREAD_OFF(reg16)), [r17] "i"(THREAD_OFF(reg17)),
        [r18] "i"(THREAD_OFF(reg18)), [r19] "i"(THREAD_OFF(reg19)), [r20] "i"(THREAD_OFF(reg20)),
        [r21] "i"(THREAD_OFF(reg21)), [r22] "i"(THREAD_OFF(reg22)), [r23] "i"(THREAD_OFF(reg23)),
        [r29] "i"(THREAD_OFF(reg29)), [r30] "i"(THREAD_OFF(reg30)), [r31] "i"(THREAD_OFF(reg31)),
        [ksp] "i"(THREAD_SIZE - 32)
      : "$3", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", "hi", "lo",
        "memory");
  // Now in next's context: its watchpoints go into the CPU.
  if (test_ti_thread_flag(current_thread_info(), TIF_LOAD_WATCH)) mips_install_watch_registers();
  return v0;
}

// A new kernel thread's first instructions: resume left the previous task
// in v0. When the thread's function returns (it executed a program), the
// system-call exit leaves for user mode through the frame sp points at.
__asm__(
    "\t.text\n"
    "\t.globl ret_from_kernel_thread\n"
    "\t.type ret_from_kernel_thread, @function\n"
    "ret_from_kernel_thread:\n"
    "\tmove $4, $2\n"
    "\tjal kernel_thread_first_run\n"
    "\tj syscall_exit\n"
    "\t.size ret_from_kernel_thread, .-ret_from_kernel_thread\n");

// A new user task's first instructions: schedule_tail with the previous
// task, then the system-call exit on the copied frame (sp points at it).
__asm__(
    "\t.text\n"
    "\t.globl ret_from_fork\n"
    "\t.type ret_from_fork, @function\n"
    "ret_from_fork:\n"
    "\tmove $4, $2\n"
    "\tjal fork_first_run\n"
    "\tj syscall_exit\n"
    "\t.size ret_from_fork, .-ret_from_fork\n");

}  // namespace zelvo
