/*
 * The TLB slow paths, entered by a jump from the generated fast paths with
 * registers 1 and 2 restored and the fault in the CP0 registers: save the
 * register frame (on the task's kernel stack when the fault came from user
 * mode), switch to kernel mode with the exception level cleared, and call
 * do_page_fault(frame, write, BadVAddr), returning through
 * ret_from_exception, which finds the frame at the stack pointer.
 */
        .set    noreorder
        .set    noat

#define PT_R(n)         (24 + 4 * (n))
#define PT_STATUS       152
#define PT_HI           156
#define PT_LO           160
#define PT_BVADDR       164
#define PT_CAUSE        168
#define PT_EPC          172
#define PT_SIZE         176
#define THREAD_MASK     0x1fff

        .macro  save_all
        mfc0    $26, $12
        sll     $26, $26, 3             /* CU0: from kernel mode */
        bltz    $26, 1f
        addiu   $27, $29, -PT_SIZE      /* a frame below the kernel stack */
        mfc0    $27, $4                 /* from user: the CPU's kernelsp */
        lui     $26, %hi(kernelsp)
        srl     $27, $27, 23
        addu    $27, $27, $26
        lw      $27, %lo(kernelsp)($27)
        addiu   $27, $27, -PT_SIZE      /* the user frame below kernelsp */
1:      move    $26, $29
        move    $29, $27
        sw      $26, PT_R(29)($29)
        sw      $0, PT_R(0)($29)
        sw      $1, PT_R(1)($29)
        sw      $2, PT_R(2)($29)
        sw      $3, PT_R(3)($29)
        sw      $4, PT_R(4)($29)
        sw      $5, PT_R(5)($29)
        sw      $6, PT_R(6)($29)
        sw      $7, PT_R(7)($29)
        sw      $8, PT_R(8)($29)
        sw      $9, PT_R(9)($29)
        sw      $10, PT_R(10)($29)
        sw      $11, PT_R(11)($29)
        sw      $12, PT_R(12)($29)
        sw      $13, PT_R(13)($29)
        sw      $14, PT_R(14)($29)
        sw      $15, PT_R(15)($29)
        sw      $16, PT_R(16)($29)
        sw      $17, PT_R(17)($29)
        sw      $18, PT_R(18)($29)
        sw      $19, PT_R(19)($29)
        sw      $20, PT_R(20)($29)
        sw      $21, PT_R(21)($29)
        sw      $22, PT_R(22)($29)
        sw      $23, PT_R(23)($29)
        sw      $24, PT_R(24)($29)
        sw      $25, PT_R(25)($29)
        sw      $28, PT_R(28)($29)
        sw      $30, PT_R(30)($29)
        sw      $31, PT_R(31)($29)
        mfc0    $8, $12
        sw      $8, PT_STATUS($29)
        mfc0    $8, $13
        sw      $8, PT_CAUSE($29)
        mfc0    $8, $14
        sw      $8, PT_EPC($29)
        mfhi    $8
        sw      $8, PT_HI($29)
        mflo    $8
        sw      $8, PT_LO($29)
        ori     $28, $29, THREAD_MASK   /* thread_info at the stack's base */
        xori    $28, $28, THREAD_MASK
        .endm

        /* Kernel mode: CU0 on, KSU, ERL and EXL off, IE as it was. */
        .macro  kernel_mode
        mfc0    $8, $12
        lui     $9, 0x1000
        or      $8, $8, $9
        ori     $8, $8, 0x1e
        xori    $8, $8, 0x1e
        mtc0    $8, $12
        sll     $0, $0, 3
        .endm

        .macro  slow_path write
        save_all
        mfc0    $6, $8
        sw      $6, PT_BVADDR($29)
        kernel_mode
        move    $4, $29
        li      $5, \write
        lui     $31, %hi(ret_from_exception)
        addiu   $31, $31, %lo(ret_from_exception)
        j       do_page_fault
        nop                             /* its argument slots: the frame's pad */
        .endm

        .text
        .globl  tlb_do_page_fault_0
tlb_do_page_fault_0:
        slow_path 0

        .globl  tlb_do_page_fault_1
tlb_do_page_fault_1:
        slow_path 1

