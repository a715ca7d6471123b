/* Layout of the kernel image: loaded and entered at 0x80001000. */
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

SECTIONS
{
  . = 0x80001000;
  _text = .;
  .text : {
    _stext = .;
    *(.text.head)
    *(.text .text.*)
    __lock_text_start = .;
    __start_lock_text = .;
    *(lock_text)
    __stop_lock_text = .;
    __lock_text_end = .;
  }
  _etext = .;

  .rodata : { *(.rodata .rodata.*) }

  /* The build identifier, shown as /sys/kernel/notes. */
  .notes : {
    __start_notes = .;
    KEEP(*(.note.gnu.build-id))
    __stop_notes = .;
  }

  . = ALIGN(8);
  __ex_table : {
    __start___ex_table = .;
    KEEP(*(__ex_table))
    __stop___ex_table = .;
  }

  __param : {
    __start___param = .;
    KEEP(*(__param))
    __stop___param = .;
  }

  __modver : {
    __start___modver = .;
    KEEP(*(__modver))
    __stop___modver = .;
  }

  /* Constructors of objects initialised at run time, which the start-up
     code runs before the kernel starts. */
  . = ALIGN(4);
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  }

  . = ALIGN(8192);
  .data : {
    _sdata = .;
    *(.data..init_task)
    *(.data .data.*)
    *(.sdata .sdata.*)
  }
  _edata = .;

  . = ALIGN(4096);
  __init_begin = .;
  .init.text : {
    _sinittext = .;
    *(.init.text)
    _einittext = .;
  }
  .init.data : {
    *(.init.data)
    . = ALIGN(16);
    __setup_start = .;
    __start___setup = .;
    KEEP(*(__setup))
    __stop___setup = .;
    __setup_end = .;
    __initcall_start = .;
    __start_initcallearly = .;
    KEEP(*(initcallearly))
    __stop_initcallearly = .;
    __start_initcall0 = .;
    KEEP(*(initcall0))
    __stop_initcall0 = .;
    __start_initcall0s = .;
    KEEP(*(initcall0s))
    __stop_initcall0s = .;
    __start_initcall1 = .;
    KEEP(*(initcall1))
    __stop_initcall1 = .;
    __start_initcall1s = .;
    KEEP(*(initcall1s))
    __stop_initcall1s = .;
    __start_initcall2 = .;
    KEEP(*(initcall2))
    __stop_initcall2 = .;
    __start_initcall2s = .;
    KEEP(*(initcall2s))
    __stop_initcall2s = .;
    __start_initcall3 = .;
    KEEP(*(initcall3))
    __stop_initcall3 = .;
    __start_initcall3s = .;
    KEEP(*(initcall3s))
    __stop_initcall3s = .;
    __start_initcall4 = .;
    KEEP(*(initcall4))
    __stop_initcall4 = .;
    __start_initcall4s = .;
    KEEP(*(initcall4s))
    __stop_initcall4s = .;
    __start_initcall5 = .;
    KEEP(*(initcall5))
    __stop_initcall5 = .;
    __start_initcall5s = .;
    KEEP(*(initcall5s))
    __stop_initcall5s = .;
    __start_initcallrootfs = .;
    KEEP(*(initcallrootfs))
    __stop_initcallrootfs = .;
    __start_initcall6 = .;
    KEEP(*(initcall6))
    __stop_initcall6 = .;
    __start_initcall6s = .;
    KEEP(*(initcall6s))
    __stop_initcall6s = .;
    __start_initcall7 = .;
    KEEP(*(initcall7))
    __stop_initcall7 = .;
    __start_initcall7s = .;
    KEEP(*(initcall7s))
    __stop_initcall7s = .;
    __initcall_end = .;
    __con_initcall_start = .;
    __start_con_initcall = .;
    KEEP(*(con_initcall))
    __stop_con_initcall = .;
    __con_initcall_end = .;
  }
  . = ALIGN(4096);
  __init_end = .;

  .bss : {
    __bss_start = .;
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
  }
  _end = .;

  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.note.*) *(.eh_frame) *(.pdr) }
}
