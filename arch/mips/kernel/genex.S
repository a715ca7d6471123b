/*
 * The general exception vector, the first-level entries of every exception
 * code and the common return paths. An entry saves the register frame
 * (below the interrupted kernel stack pointer when CU0 says the kernel was
 * running, else below this CPU's kernelsp), sets Status, and calls its C
 * handler with the frame and ret_from_exception as return address. Until
 * the frame exists only k0 and k1 ($26, $27) are touched. The return path
 * runs the work loop for frames of user mode and ends with ERET.
 */
        .set    noreorder
        .set    noat

#define PT_SIZE         176
#define PT_R(n)         (24 + 4 * (n))
#define PT_STATUS       152
#define PT_HI           156
#define PT_LO           160
#define PT_CAUSE        168
#define PT_EPC          172
#define PT_BVADDR       164
#define TI_FLAGS        8
#define TI_TP_VALUE     12
#define TI_CPU          16
#define CP0_BADVADDR    $8

#define CP0_CONTEXT     $4
#define CP0_STATUS      $12
#define CP0_CAUSE       $13
#define CP0_EPC         $14

/* Three SSNOPs and an EHB after each Status write. */
#define STATUS_HAZARD   sll $0, $0, 1; sll $0, $0, 1; sll $0, $0, 1; sll $0, $0, 3

        .text

/* Copied to ebase + 0x180: k1 = exception code * 4, then the table. */
        .globl  except_vec3_generic
except_vec3_generic:
        mfc0    $27, CP0_CAUSE
        andi    $27, $27, 0x7c
        lui     $26, %hi(exception_handlers)
        addu    $26, $26, $27
        lw      $26, %lo(exception_handlers)($26)
        jr      $26
        nop
        .globl  except_vec3_generic_end
except_vec3_generic_end:


        /* SAVE_FRAME_BASE */
        .macro  save_some
        mfc0    $26, CP0_STATUS
        sll     $26, $26, 3
        bltz    $26, 8f
        move    $27, $29
        mfc0    $27, CP0_CONTEXT
        srl     $27, $27, 23
        lui     $26, %hi(kernelsp)
        addu    $27, $27, $26
        lw      $27, %lo(kernelsp)($27)
8:      move    $26, $29
        addiu   $29, $27, -PT_SIZE
        sw      $26, PT_R(29)($29)
        sw      $3, PT_R(3)($29)
        sw      $0, PT_R(0)($29)
        mfc0    $3, CP0_STATUS
        sw      $2, PT_R(2)($29)
        sw      $3, PT_STATUS($29)
        sw      $4, PT_R(4)($29)
        mfc0    $3, CP0_CAUSE
        sw      $5, PT_R(5)($29)
        sw      $3, PT_CAUSE($29)
        sw      $6, PT_R(6)($29)
        mfc0    $3, CP0_EPC
        sw      $7, PT_R(7)($29)
        sw      $3, PT_EPC($29)
        sw      $25, PT_R(25)($29)
        sw      $28, PT_R(28)($29)
        sw      $31, PT_R(31)($29)
        ori     $28, $29, 0x1fff
        xori    $28, $28, 0x1fff
        .endm

        /* SAVE_FRAME_AT, SAVE_FRAME_TEMPS, SAVE_FRAME_STATICS */
        .macro  save_at_temps
        sw      $1, PT_R(1)($29)
        mfhi    $3
        sw      $3, PT_HI($29)
        mflo    $3
        sw      $3, PT_LO($29)
        sw      $8, PT_R(8)($29)
        sw      $9, PT_R(9)($29)
        sw      $10, PT_R(10)($29)
        sw      $11, PT_R(11)($29)
        sw      $12, PT_R(12)($29)
        sw      $13, PT_R(13)($29)
        sw      $14, PT_R(14)($29)
        sw      $15, PT_R(15)($29)
        sw      $24, PT_R(24)($29)
        .endm

        .macro  save_static
        sw      $16, PT_R(16)($29)
        sw      $17, PT_R(17)($29)
        sw      $18, PT_R(18)($29)
        sw      $19, PT_R(19)($29)
        sw      $20, PT_R(20)($29)
        sw      $21, PT_R(21)($29)
        sw      $22, PT_R(22)($29)
        sw      $23, PT_R(23)($29)
        sw      $30, PT_R(30)($29)
        .endm

        .macro  save_all
        save_some
        save_at_temps
        save_static
        .endm

        /* STATUS_KERNEL_IRQ_OFF / _ON / _KEEP */
        .macro  status_kernel bits, flip
        mfc0    $8, CP0_STATUS
        lui     $9, 0x1000
        ori     $9, $9, \bits
        or      $8, $8, $9
        xori    $8, $8, \flip
        mtc0    $8, CP0_STATUS
        STATUS_HAZARD
        .endm
        .macro  cli
        status_kernel 0x1f, 0x1f
        .endm
        .macro  sti
        status_kernel 0x1f, 0x1e
        .endm
        .macro  kmode
        status_kernel 0x1e, 0x1e
        .endm

        /* Interrupts off on the return path: only IE is cleared. */
        .macro  local_irq_disable
        mfc0    $8, CP0_STATUS
        ori     $8, $8, 1
        xori    $8, $8, 1
        mtc0    $8, CP0_STATUS
        STATUS_HAZARD
        .endm

        .macro  no_extra
        .endm
        .macro  store_badvaddr
        mfc0    $8, CP0_BADVADDR
        sw      $8, PT_BVADDR($29)
        .endm

        .macro  build_handler name, handler, status, extra
        .align  5
        .globl  handle_\name
        .ent    handle_\name
handle_\name:
        save_all
        .globl  handle_\name\()_int
handle_\name\()_int:
        \extra
        \status
        move    $4, $29
        lui     $31, %hi(ret_from_exception)
        addiu   $31, $31, %lo(ret_from_exception)
        j       \handler
        nop
        .end    handle_\name
        .endm

        build_handler adel, do_ade, kmode, store_badvaddr
        build_handler ades, do_ade, kmode, store_badvaddr
        build_handler ibe, do_be, cli, no_extra
        build_handler dbe, do_be, cli, no_extra
        build_handler bp, do_bp, sti, no_extra
        build_handler ri, do_ri, sti, no_extra
        build_handler cpu, do_cpu, sti, no_extra
        build_handler ov, do_ov, sti, no_extra
        build_handler tr, do_tr, sti, no_extra
        build_handler fpe, do_fpe_entry, sti, no_extra
        build_handler mdmx, do_mdmx, sti, no_extra
        build_handler watch, do_watch, cli, no_extra
        build_handler mcheck, do_mcheck_report, cli, no_extra
        build_handler mt, do_mt, sti, no_extra
        build_handler dsp, do_dsp, sti, no_extra
        build_handler reserved, do_reserved_report, sti, no_extra

/* The RDHWR fast path: RDHWR v1, $29 (the user thread pointer) is served
   without a frame; anything else, or this one in a delay slot, goes on to
   handle_ri. */
        .align  5
        .globl  handle_ri_rdhwr
        .ent    handle_ri_rdhwr
handle_ri_rdhwr:
        mfc0    $26, CP0_EPC
        lw      $26, 0($26)
        lui     $27, 0x7c03
        ori     $27, $27, 0xe83b
        bne     $26, $27, handle_ri
        nop
        mfc0    $27, CP0_CONTEXT
        srl     $27, $27, 23
        lui     $26, %hi(kernelsp)
        addu    $27, $27, $26
        lw      $27, %lo(kernelsp)($27)
        ori     $27, $27, 0x1fff
        xori    $27, $27, 0x1fff
        lw      $3, TI_TP_VALUE($27)
        mfc0    $26, CP0_EPC
        addiu   $26, $26, 4
        mtc0    $26, CP0_EPC
        .set    mips3
        eret
        .set    mips0
        .end    handle_ri_rdhwr

/* The interrupt entry used while cpu_wait is r4k_wait: an interrupt taken
   inside r4k_wait's 32 bytes resumes at its start, so the need-resched test
   runs again before WAIT. */
        .align  5
        .globl  rollback_handle_int
        .ent    rollback_handle_int
rollback_handle_int:
        mfc0    $26, CP0_EPC
        lui     $27, %hi(_ZN5zelvo8r4k_waitEv)
        addiu   $27, $27, %lo(_ZN5zelvo8r4k_waitEv)
        ori     $26, $26, 0x1f
        xori    $26, $26, 0x1f
        bne     $26, $27, handle_int
        nop
        mtc0    $26, CP0_EPC
        .end    rollback_handle_int

        .globl  handle_int
        .ent    handle_int
handle_int:
        save_all
        cli
        /* This CPU's frame of the interrupt being handled: the old one in
           s0, its slot in s1. */
        lw      $8, TI_CPU($28)
        sll     $8, $8, 2
        lui     $17, %hi(irq_regs)
        addiu   $17, $17, %lo(irq_regs)
        addu    $17, $17, $8
        lw      $16, 0($17)
        sw      $29, 0($17)
        lui     $31, %hi(ret_from_irq)
        addiu   $31, $31, %lo(ret_from_irq)
        j       plat_irq_dispatch
        nop
        .end    handle_int

/* handle_sys: a partial frame (the static registers only when traced, or
   for fork, clone and execve),
   interrupts on, EPC past the SYSCALL; o32_dispatch does the rest and says
   whether the traced path ran. */
        .align  5
        .globl  handle_sys
        .ent    handle_sys
handle_sys:
        save_some
        sti
        lw      $9, PT_EPC($29)
        addiu   $9, $9, 4
        sw      $9, PT_EPC($29)
        lw      $8, TI_FLAGS($28)
        lui     $9, 0x8000
        ori     $9, $9, 0x0008
        and     $8, $8, $9
        bnez    $8, 2f
        nop
        /* fork and clone copy the whole frame into the child; execve
           returns through the whole frame, the old program's on failure. */
        lw      $8, PT_R(2)($29)
        addiu   $9, $8, -4002
        beqz    $9, 2f
        addiu   $9, $8, -4011
        beqz    $9, 2f
        addiu   $9, $8, -4120
        bnez    $9, 1f
        nop
2:      save_static
1:      move    $4, $29
        jal     o32_dispatch
        nop
        bnez    $2, syscall_exit
        nop
        j       syscall_exit_partial
        nop
        .end    handle_sys

/* The return paths. */
        .globl  ret_from_irq
        .ent    ret_from_exception
ret_from_irq:
        sw      $16, 0($17)
        j       __ret_from_irq
        nop

        .globl  ret_from_exception
ret_from_exception:
        local_irq_disable
        .globl  __ret_from_irq
        .globl  resume_userspace_check
__ret_from_irq:
resume_userspace_check:
        lw      $8, PT_STATUS($29)
        andi    $8, $8, 0x10
        beqz    $8, restore_all         /* the kernel was interrupted */
        nop
        .globl  resume_userspace
resume_userspace:
        local_irq_disable
        lw      $6, TI_FLAGS($28)
        andi    $8, $6, 0x26
        beqz    $8, restore_all
        nop
        .globl  work_pending
work_pending:
        move    $4, $29
        jal     work_pending_c
        move    $5, $6
        j       restore_all
        nop

        .globl  syscall_exit
syscall_exit:
        local_irq_disable
        lw      $6, TI_FLAGS($28)
        lui     $9, 0x8000
        ori     $9, $9, 0x002e
        and     $8, $6, $9
        beqz    $8, restore_all
        nop
        .globl  syscall_exit_work
syscall_exit_work:
        move    $4, $29
        jal     syscall_exit_work_c
        move    $5, $6
        j       restore_all
        nop

        .globl  syscall_exit_partial
        .globl  o32_syscall_exit
syscall_exit_partial:
o32_syscall_exit:
        local_irq_disable
        lw      $6, TI_FLAGS($28)
        lui     $9, 0x8000
        ori     $9, $9, 0x002e
        and     $8, $6, $9
        beqz    $8, restore_partial
        nop
        save_static
        j       syscall_exit_work
        nop

        .globl  restore_all
restore_all:
        lw      $3, PT_LO($29)
        mtlo    $3
        lw      $3, PT_HI($29)
        mthi    $3
        lw      $8, PT_R(8)($29)
        lw      $9, PT_R(9)($29)
        lw      $10, PT_R(10)($29)
        lw      $11, PT_R(11)($29)
        lw      $12, PT_R(12)($29)
        lw      $13, PT_R(13)($29)
        lw      $14, PT_R(14)($29)
        lw      $15, PT_R(15)($29)
        lw      $24, PT_R(24)($29)
        lw      $1, PT_R(1)($29)
        lw      $16, PT_R(16)($29)
        lw      $17, PT_R(17)($29)
        lw      $18, PT_R(18)($29)
        lw      $19, PT_R(19)($29)
        lw      $20, PT_R(20)($29)
        lw      $21, PT_R(21)($29)
        lw      $22, PT_R(22)($29)
        lw      $23, PT_R(23)($29)
        lw      $30, PT_R(30)($29)
        /* restore_partial: the mask bits keep their current values, the
           rest of Status (EXL included) comes from the frame. */
        .globl  restore_partial
restore_partial:
        mfc0    $2, CP0_STATUS
        ori     $2, $2, 0x1f
        xori    $2, $2, 0x1f
        mtc0    $2, CP0_STATUS
        STATUS_HAZARD
        andi    $2, $2, 0xff00
        lw      $3, PT_STATUS($29)
        ori     $3, $3, 0xff00
        xori    $3, $3, 0xff00
        or      $3, $3, $2
        mtc0    $3, CP0_STATUS
        STATUS_HAZARD
        lw      $3, PT_EPC($29)
        mtc0    $3, CP0_EPC
        lw      $31, PT_R(31)($29)
        lw      $28, PT_R(28)($29)
        lw      $25, PT_R(25)($29)
        lw      $7, PT_R(7)($29)
        lw      $6, PT_R(6)($29)
        lw      $5, PT_R(5)($29)
        lw      $4, PT_R(4)($29)
        lw      $3, PT_R(3)($29)
        lw      $2, PT_R(2)($29)
        lw      $29, PT_R(29)($29)
        .set    mips3
        eret
        .set    mips0
        .end    ret_from_exception
