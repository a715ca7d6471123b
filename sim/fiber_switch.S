# Native stack switch for sim::Context (x86-64 System V).
#
# sim_fiber_switch(void** save_sp, void* new_sp): pushes the callee-saved
# registers, stores the stack pointer through save_sp, loads new_sp and pops
# the other context's registers. A new context's stack is prepared so that
# its first switch "returns" into sim_fiber_boot with r12 = argument and
# r13 = function.

        .text
        .globl  sim_fiber_switch
        .type   sim_fiber_switch, @function
sim_fiber_switch:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .size   sim_fiber_switch, .-sim_fiber_switch

        .globl  sim_fiber_boot
        .type   sim_fiber_boot, @function
sim_fiber_boot:
        movq    %r12, %rdi
        callq   *%r13
        ud2
        .size   sim_fiber_boot, .-sim_fiber_boot

        .section .note.GNU-stack,"",@progbits
