// The seam between the hosted kernel and the simulated board.
//
// Included by both worlds, so it holds fixed-width types only. The kernel
// calls down through it for what the hardware does; the board calls up
// through it to enter the kernel. Each function is named after the hardware
// operation it stands for, not after the kernel's use of it. The target build
// never includes this header: there the same operations are instructions.
#pragma once

#include <stdint.h>

// The host address at which the 4 GiB kernel window starts: kernel address A
// is the host pointer ZS_KWIN_BASE + A. Fixed, so that converting is one add.
// The thread sanitizer keeps its shadow where AddressSanitizer lets
// programs map, and lets them map low where AddressSanitizer does not.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZS_KWIN_BASE 0x001000000000ull
#endif
#endif
#ifndef ZS_KWIN_BASE
#define ZS_KWIN_BASE 0x200000000000ull
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Down: the processor that runs the caller -----------------------------

// MFC0 / MTC0 on the calling CPU.
uint32_t zs_mfc0(uint32_t reg, uint32_t sel);
void zs_mtc0(uint32_t reg, uint32_t sel, uint32_t value);

// TLBP, TLBR, TLBWI and TLBWR on the calling CPU's TLB, through its CP0
// registers (Index, EntryHi, EntryLo0/1, PageMask, Random). A write that
// would make two entries match one address is refused with a machine check:
// the writes return its exception code (24) with Status.TS set, else 0.
void zs_tlbp(void);
void zs_tlbr(void);
uint32_t zs_tlbwi(void);
uint32_t zs_tlbwr(void);

// A load or store of 1, 2 or 4 bytes at a physical address that decodes to
// register space: the board's device models answer.
uint32_t zs_bus_read(uint32_t phys, uint32_t width);
void zs_bus_write(uint32_t phys, uint32_t width, uint32_t value);

// JALR to code at a 32-bit address that is not native kernel code, with the
// o32 argument registers a0..a3; returns v0. A registered native entry (the
// boot firmware's) is called; MIPS code in RAM (code the kernel generated)
// runs in the interpreter, in kernel mode with interrupts held off, until it
// returns to ra.
uint32_t zs_jalr(uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

// The register file of the CPU that reached a native entry. The CPU goes on
// with these registers at pc when the entry's function returns.
struct zs_regs {
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint32_t pc;
};

// Registers fn as native code at the KSEG0 address kaddr (a word of RAM):
// interpreted code that jumps there calls fn with the CPU's registers, pc
// set to ra.
void zs_native_entry(uint32_t kaddr, void (*fn)(struct zs_regs* regs));

// ERET by a native entry for the CPU it serves: Status.EXL (or ERL) and the
// load link are cleared and regs->pc becomes EPC (or ErrorEPC).
void zs_eret_to(struct zs_regs* regs);

// Loads the stack pointer with sp, inside the stack [base, base + size), and
// calls fn there. The current stack is abandoned: this never returns.
__attribute__((noreturn)) void zs_stack_jump(uint32_t base, uint32_t size, uint32_t sp, void (*fn)(void));

// The register half of a context switch: saves the callee-saved registers
// and the return address on the current stack and stores the stack pointer
// (a kernel address) at *save_sp, then loads the stack pointer sp, inside the
// stack [base, base + size), and continues there. With start null, the code
// that saved sp resumes: this call returns there. Otherwise the stack has
// never run and start is called on it, below sp; it must never return. A
// null save_sp abandons the current stack: it is never resumed.
void zs_switch_stack(uint32_t* save_sp, uint32_t sp, uint32_t base, uint32_t size, void (*start)(void));

// A check point: the board may deliver an interrupt or run the other CPU here.
// Busy-waits and the interrupt-enable paths pass one.
void zs_checkpoint(void);

// The name of the host function that holds a host code address (the hosted
// kernel's code is native, outside its own symbol table): the function's
// name without scopes or parameters into name (at most name_size bytes with
// the terminating NUL), the address's offset in it and its size. 0 when the
// address is in no known function.
int zs_host_symbol(uint64_t address, char* name, uint32_t name_size, uint64_t* offset, uint64_t* size);

// A branch to itself that the calling CPU never leaves for good (the board's
// halt and power-off: the box just sits there). The board ends its run at
// once, with status 0.
void zs_halt(void);

// WAIT on the calling CPU: the processor idles until an interrupt is
// pending, then goes on (it is taken at the check point this also is).
void zs_wait(void);

// A delay loop of the given number of turns, about 2 CPU cycles each: the
// board's clock moves on by that much, with check points along the way.
void zs_delay(uint32_t loops);

// Marks kernel memory unusable (freed) or usable again for the sanitizers of
// the hosted build; no effect on the board itself.
void zs_poison(uint32_t kaddr, uint32_t size);
void zs_unpoison(uint32_t kaddr, uint32_t size);

// A store of a kernel page-table entry for the mapped kernel address vaddr
// (0xC0000000 and up, page aligned): valid entries map the RAM frame at
// phys there, others leave the page unmapped, so that the kernel's own
// pointers to it work or fault as they would through the TLB.
void zs_kernel_pte_store(uint32_t vaddr, uint32_t phys, uint32_t valid);

// A load or store of 1, 2 or 4 naturally aligned bytes at the virtual
// address vaddr by the calling CPU in kernel mode, as the instruction at the
// kernel address epc (a word that holds no code) would make it: KSEG0 and
// KSEG1 map directly, the other segments through the CPU's TLB. When the
// translation fails (TLB miss, invalid entry, or a clean entry for a store)
// the CPU takes that TLB exception for the instruction at epc (EPC, Cause,
// BadVAddr, EntryHi, Context; the refill vector for a miss) and runs the
// kernel's handlers until they return with ERET: to epc, and the access is
// tried again, or to epc + 4, the instruction's fix-up, and the call
// returns 1 with nothing loaded or stored. Returns 0 once the access is
// done; a store breaks the load links on the word as the processor's does.
uint32_t zs_mapped_load(uint32_t vaddr, uint32_t width, uint32_t epc, uint32_t* value);
uint32_t zs_mapped_store(uint32_t vaddr, uint32_t width, uint32_t value, uint32_t epc);
// A copy loop of n bytes from src to dst in kernel mode, every load and
// store standing for the instruction at epc: each end is translated as
// zs_mapped_load and zs_mapped_store translate it, once per page it
// touches, with faults taken and served the same way. When the handlers
// return to the fix-up the loop stops at the start of that page's run;
// returns the bytes not copied (0 when all were) and sets *store_fault when
// the access that stopped it was a store. Device memory on either end is
// reached by word or byte accesses, as the loop's instructions would.
uint32_t zs_mapped_copy(uint32_t dst, uint32_t src, uint32_t n, uint32_t epc, uint32_t* store_fault);
// A store loop of the low byte of byte over n bytes at dst, translated and
// faulting as zs_mapped_copy's stores; returns the bytes not stored.
uint32_t zs_mapped_fill(uint32_t dst, uint32_t byte, uint32_t n, uint32_t epc);
// An atomic compare-and-exchange of the aligned word at vaddr, translated as
// a store (the LL/SC pair of the instruction at epc): the word found goes to
// *found, and expected is replaced by desired only if they match. Faults as
// zs_mapped_store does (1, nothing stored); 0 once done.
uint32_t zs_mapped_cmpxchg(uint32_t vaddr, uint32_t expected, uint32_t desired, uint32_t epc, uint32_t* found);

// ERET on the calling CPU: clears Status.ERL when set, else Status.EXL, and
// breaks the load link. Native code that took an exception at a check point
// goes on after that check point (its EPC is ZS_NATIVE_EPC).
void zs_eret(void);

// The EPC of an exception taken by native code at a check point: a word
// between the exception vectors and the image that holds no code.
#define ZS_NATIVE_EPC 0x80000ffcu

// The word that stands for the kernel's user-memory accesses (the epc of
// zs_mapped_load and zs_mapped_store) in the hosted build; its fix-up is the
// next word. Both lie in the same gap as ZS_NATIVE_EPC.
#define ZS_UACCESS_EPC 0x80000ff4u

// ---- Up: the board enters the kernel --------------------------------------

// The image's entry, with the argument registers as the firmware left them.
__attribute__((noreturn)) void kernel_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

// The reset vector (0x80000000) of a hardware thread that software released
// from reset (thread 1, CP0 22 select 2 bit 0): entered on that thread, in
// its reset state (Status.BEV and ERL set, Status.NMI clear), on a small
// stack of the board's own, as the hardware enters it with no stack. The
// kernel's reset code moves to the stack it prepared; it never returns.
void kernel_reset_vector(void);

// The general exception vector (ebase + 0x180), for an exception taken by
// native code: the board has done the exception entry on the calling CPU
// (Status.EXL set, EPC = ZS_NATIVE_EPC, Cause.ExcCode) and calls this on the
// interrupted code's stack; the kernel returns through zs_eret. So far the
// board raises only interrupts (code 0) this way, at check points where
// Status lets them in (IE set, EXL and ERL clear) and Cause.IP & Status.IM
// is not zero.
void kernel_general_exception(void);

// Names the task whose kernel stack is based at the kernel address base
// (its thread_info) into out, as "pid N (name)": the board's report of a
// stack run down into its reserve says whose stack it was. Called on that
// stack, which still has its reserve's room.
void kernel_stack_owner(uint32_t base, char* out, uint32_t size);

#ifdef __cplusplus
}
#endif

// The alias window at the top of the kernel's mapped segment. A TLB write
// (zs_tlbwi, zs_tlbwr) of a pair of 4 KB pages inside it also maps, in the
// kernel window, each valid half onto the RAM frame it names, and unmaps
// the pages of the entry it replaced there, so that native code reads and
// writes through such a mapping as the CPU does. Only entries written by
// the kernel are mirrored this way; mapped kernel space below the window
// follows zs_kernel_pte_store instead.
#define ZS_TLB_ALIAS_BASE 0xFFFD0000u
#define ZS_TLB_ALIAS_SIZE 0x10000u
