// Thread 1's reset and NMI entry and the stub at the boot-time vector, as
// they run on the board: both are copied into low memory at start-up (the
// reset entry to 0x80000000, the stub to 0x80000380), where the hardware
// enters them while Status.BEV is set. The copies are position independent:
// they reach the image only by jumping through a register.
#include <asm/cacheflush.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/vodedav.h>
#include <zelvo/string.h>

extern "C" char srvt_reset_nmi_vec[], srvt_reset_nmi_vec_end[], srvt_tp1_int_vec[], srvt_tp1_int_vec_end[];

namespace zelvo {

void vodedav_wr_vec(u32 dest, const char* start, const char* end) {
  u32 size = static_cast<u32>(end - start);
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(dest)), start, size);
  u32 src = static_cast<u32>(reinterpret_cast<uintptr_t>(start));
  _dma_cache_wback(src, size);
  local_flush_icache_range(dest, dest + size);
}

void srvt_nmi_handler_setup() {
  vodedav_wr_vec(0x80000000u, srvt_reset_nmi_vec, srvt_reset_nmi_vec_end);
  vodedav_wr_vec(0x80000380u, srvt_tp1_int_vec, srvt_tp1_int_vec_end);
}

}  // namespace zelvo

// The reset and NMI entry. A reset (Status.NMI clear) sets Status and the
// kernel segment's cacheability, clears the cache tags and invalidates the
// instruction cache, then goes on in the image. This core has no FPU, so
// its floating-point registers are not there to be cleared.
__asm__(R"(
        .text
        .set    push
        .set    noreorder
        .set    noat
        .globl  srvt_reset_nmi_vec
srvt_reset_nmi_vec:
        mfc0    $26, $12
        lui     $27, 0x8
        and     $27, $26, $27
        beqz    $27, 1f
        nop
        lui     $26, %hi(srvt_nmi_entry)
        addiu   $26, $26, %lo(srvt_nmi_entry)
        jr      $26
        nop
1:      lui     $26, 0x3000
        mtc0    $26, $12
        sll     $0, $0, 3
        mfc0    $26, $16
        ori     $26, $26, 7
        xori    $26, $26, 7
        ori     $26, $26, 3
        mtc0    $26, $16
        mtc0    $0, $28, 0
        mtc0    $0, $28, 1
        lui     $26, 0x8000
        ori     $27, $26, 0x8000
2:      cache   0, 0($26)
        addiu   $26, $26, 64
        bne     $26, $27, 2b
        nop
        lui     $26, %hi(srvt_reset_continue)
        addiu   $26, $26, %lo(srvt_reset_continue)
        jr      $26
        nop
        .globl  srvt_reset_nmi_vec_end
srvt_reset_nmi_vec_end:

/* While the boot-time vectors are in force an interrupt only leaves
   interrupts disabled. */
        .globl  srvt_tp1_int_vec
srvt_tp1_int_vec:
        mfc0    $26, $12
        ori     $26, $26, 1
        xori    $26, $26, 1
        mtc0    $26, $12
        sll     $0, $0, 3
        eret
        .globl  srvt_tp1_int_vec_end
srvt_tp1_int_vec_end:

/* The rest of the reset entry, in the image: the board hook, a temporary
   stack just below the boot-time vector, the upper-memory TLB entry, and
   the kernel proper on the stack CPU 0 prepared. */
srvt_reset_continue:
        lui     $29, 0x8000
        jal     vodedav_enable_xks01
        ori     $29, $29, 0x0380
        jal     _ZN5zelvo20srvt_upper_tlb_setupEv
        nop
        j       _ZN5zelvo19vodedav_tp1_reentryEv
        nop

/* The NMI entry: a register frame on the kernel stack (the interrupted one
   when CU0 says the kernel ran, else this CPU's kernelsp), the handler
   called with it, and everything restored on the way out. */
srvt_nmi_entry:
        mfc0    $26, $12
        sll     $26, $26, 3
        bltz    $26, 3f
        move    $27, $29
        mfc0    $27, $4
        srl     $27, $27, 23
        lui     $26, %hi(kernelsp)
        addu    $27, $27, $26
        lw      $27, %lo(kernelsp)($27)
3:      move    $26, $29
        addiu   $29, $27, -176
        sw      $26, 140($29)
        sw      $0, 24($29)
        sw      $1, 28($29)
        sw      $2, 32($29)
        sw      $3, 36($29)
        sw      $4, 40($29)
        sw      $5, 44($29)
        sw      $6, 48($29)
        sw      $7, 52($29)
        sw      $8, 56($29)
        sw      $9, 60($29)
        sw      $10, 64($29)
        sw      $11, 68($29)
        sw      $12, 72($29)
        sw      $13, 76($29)
        sw      $14, 80($29)
        sw      $15, 84($29)
        sw      $16, 88($29)
        sw      $17, 92($29)
        sw      $18, 96($29)
        sw      $19, 100($29)
        sw      $20, 104($29)
        sw      $21, 108($29)
        sw      $22, 112($29)
        sw      $23, 116($29)
        sw      $24, 120($29)
        sw      $25, 124($29)
        sw      $28, 136($29)
        sw      $30, 144($29)
        sw      $31, 148($29)
        mfhi    $8
        sw      $8, 156($29)
        mflo    $8
        sw      $8, 160($29)
        mfc0    $8, $12
        sw      $8, 152($29)
        mfc0    $8, $13
        sw      $8, 168($29)
        mfc0    $8, $14
        sw      $8, 172($29)
        ori     $28, $29, 0x1fff
        xori    $28, $28, 0x1fff
        mfc0    $8, $12
        lui     $9, 0x40
        ori     $9, $9, 7
        or      $8, $8, $9
        xor     $8, $8, $9
        mtc0    $8, $12
        sll     $0, $0, 3
        lui     $8, %hi(srvt_nmi_handler)
        lw      $8, %lo(srvt_nmi_handler)($8)
        jalr    $8
        move    $4, $29
        lw      $8, 152($29)
        mfc0    $9, $12
        andi    $9, $9, 0xff00
        lui     $10, 0xffff
        ori     $10, $10, 0x00ff
        and     $8, $8, $10
        or      $8, $8, $9
        mtc0    $8, $12
        lw      $8, 172($29)
        mtc0    $8, $14
        lw      $8, 156($29)
        mthi    $8
        lw      $8, 160($29)
        mtlo    $8
        lw      $1, 28($29)
        lw      $2, 32($29)
        lw      $3, 36($29)
        lw      $4, 40($29)
        lw      $5, 44($29)
        lw      $6, 48($29)
        lw      $7, 52($29)
        lw      $8, 56($29)
        lw      $9, 60($29)
        lw      $10, 64($29)
        lw      $11, 68($29)
        lw      $12, 72($29)
        lw      $13, 76($29)
        lw      $14, 80($29)
        lw      $15, 84($29)
        lw      $16, 88($29)
        lw      $17, 92($29)
        lw      $18, 96($29)
        lw      $19, 100($29)
        lw      $20, 104($29)
        lw      $21, 108($29)
        lw      $22, 112($29)
        lw      $23, 116($29)
        lw      $24, 120($29)
        lw      $25, 124($29)
        lw      $28, 136($29)
        lw      $30, 144($29)
        lw      $31, 148($29)
        lw      $29, 140($29)
        eret
        .set    pop
)");
