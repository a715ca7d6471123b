# Native stack switch of the kernel's context switch (x86-64 System V).
#
# sim_stack_switch(uint32_t* save_sp, uint64_t new_sp): pushes the
# callee-saved registers, stores the low 32 bits of the stack pointer (its
# kernel address: the window is 4 GiB aligned) through save_sp unless it is
# null, loads new_sp and pops the registers saved there. A stack that never
# ran is prepared so that its first switch "returns" into sim_stack_start
# with r12 = the kernel's start function.

        .text
        .globl  sim_stack_switch
        .type   sim_stack_switch, @function
sim_stack_switch:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        testq   %rdi, %rdi
        jz      1f
        movl    %esp, (%rdi)
1:      movq    %rsi, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .size   sim_stack_switch, .-sim_stack_switch

        .globl  sim_stack_start
        .type   sim_stack_start, @function
sim_stack_start:
        movq    %r12, %rdi
        callq   sim_stack_started
        ud2
        .size   sim_stack_start, .-sim_stack_start

        .section .note.GNU-stack,"",@progbits
