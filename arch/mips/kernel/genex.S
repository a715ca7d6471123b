/*
 * The general exception vector and the interrupt entry: the vector jumps to
 * the handler of the exception code in Cause; the interrupt entry saves the
 * whole register frame, dispatches with interrupts off and returns with
 * ERET. Until the frame exists only k0 and k1 ($26, $27) are touched.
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
#define TI_CPU          16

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

        .globl  handle_int
        .ent    handle_int
handle_int:
        /* SAVE_FRAME_BASE: below the kernel stack pointer when CU0 says the
           kernel was interrupted, else below this CPU's kernelsp. */
        mfc0    $26, CP0_STATUS
        sll     $26, $26, 3
        bltz    $26, 1f
        move    $27, $29
        mfc0    $27, CP0_CONTEXT
        srl     $27, $27, 23
        lui     $26, %hi(kernelsp)
        addu    $27, $27, $26
        lw      $27, %lo(kernelsp)($27)
1:      move    $26, $29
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
        /* SAVE_FRAME_AT, SAVE_FRAME_TEMPS, SAVE_FRAME_STATICS */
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
        sw      $16, PT_R(16)($29)
        sw      $17, PT_R(17)($29)
        sw      $18, PT_R(18)($29)
        sw      $19, PT_R(19)($29)
        sw      $20, PT_R(20)($29)
        sw      $21, PT_R(21)($29)
        sw      $22, PT_R(22)($29)
        sw      $23, PT_R(23)($29)
        sw      $30, PT_R(30)($29)
        /* STATUS_KERNEL_IRQ_OFF */
        mfc0    $8, CP0_STATUS
        lui     $9, 0x1000
        ori     $9, $9, 0x1f
        or      $8, $8, $9
        xori    $8, $8, 0x1f
        mtc0    $8, CP0_STATUS
        STATUS_HAZARD
        /* This CPU's frame of the interrupt being handled: the old one in
           s0, its slot in s1. */
        lw      $8, TI_CPU($28)
        sll     $8, $8, 2
        lui     $17, %hi(irq_regs)
        addiu   $17, $17, %lo(irq_regs)
        addu    $17, $17, $8
        lw      $16, 0($17)
        sw      $29, 0($17)
        jal     plat_irq_dispatch
        nop
        .globl  ret_from_irq
ret_from_irq:
        sw      $16, 0($17)
        /* restore_all: the interrupted context was the kernel's. */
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
        .end    handle_int
