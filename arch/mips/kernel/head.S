/*
 * The image's entry. The boot firmware jumps here with a0 = firmware
 * handle, a1, a2 = firmware call entry, a3 = hand-off seal.
 */
        .set    noreorder
        .set    noat

        .section .text.head, "ax"
        .globl  __kernel_entry
__kernel_entry:
        j       kernel_entry
        nop

        .text
        .globl  kernel_entry
        .ent    kernel_entry
kernel_entry:
        /* Save the hand-off before anything can disturb it. */
        lui     $8, %hi(tlx_handle)
        sw      $4, %lo(tlx_handle)($8)
        lui     $8, %hi(tlx_entry)
        sw      $6, %lo(tlx_entry)($8)
        lui     $8, %hi(tlx_seal)
        sw      $7, %lo(tlx_seal)($8)

        /* The board hook is C code: keep a0..a3 in callee-saved registers. */
        move    $16, $4
        move    $17, $5
        move    $18, $6
        move    $19, $7
        jal     vodedav_enable_xks01
        nop

        /* Kernel mode, CU0 on, IE/EXL/ERL/KSU off. */
        mfc0    $8, $12
        lui     $9, 0x1000
        ori     $9, $9, 0x1f
        or      $8, $8, $9
        xori    $8, $8, 0x1f
        mtc0    $8, $12
        sll     $0, $0, 3               /* hazard barrier */

        /* Continue at the linked address. */
        lui     $8, %hi(1f)
        addiu   $8, $8, %lo(1f)
        jr      $8
        nop
1:
        /* Clear the BSS, up to and including the last word before _end. */
        lui     $8, %hi(__bss_start)
        addiu   $8, $8, %lo(__bss_start)
        lui     $9, %hi(_end)
        addiu   $9, $9, %lo(_end)
        beq     $8, $9, 3f
        addiu   $9, $9, -4
2:
        sw      $0, 0($8)
        bne     $8, $9, 2b
        addiu   $8, $8, 4
3:
        lui     $8, %hi(fw_arg0)
        sw      $16, %lo(fw_arg0)($8)
        lui     $8, %hi(fw_arg1)
        sw      $17, %lo(fw_arg1)($8)
        lui     $8, %hi(fw_arg2)
        sw      $18, %lo(fw_arg2)($8)
        lui     $8, %hi(fw_arg3)
        sw      $19, %lo(fw_arg3)($8)

        mtc0    $0, $4                  /* Context: CPU 0 */

        /* gp = the initial task, sp = 208 bytes below its stack's top. */
        lui     $28, %hi(init_thread_union)
        addiu   $28, $28, %lo(init_thread_union)
        addiu   $29, $28, 0x1f30
        mfc0    $8, $4
        srl     $8, $8, 23
        lui     $9, %hi(kernelsp)
        addiu   $9, $9, %lo(kernelsp)
        addu    $9, $9, $8
        sw      $29, 0($9)

        /* Objects initialised at run time get their values first, as
           they have them from the start in the hosted build. */
        addiu   $29, $29, -16
        jal     run_static_constructors
        nop
        j       start_kernel
        nop
        .end    kernel_entry
